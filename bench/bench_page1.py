"""Decodes one million Direct Parameter pages 1 (16 octets each) in three ways
and prints the times and their ratios against pure Python, measured in one
run:

  python   the same decoding written in plain Python: the page-1 dictionary
           with its length dictionaries, texts and M-sequence capability,
           and the 4-tuple around it
  face     Korvane.parseDirectParameterPage, the Python face: the engine's
           figures turned into the same dictionaries (the M-sequence
           capability through Brandolt.parseMseqCapability)
  engine   the page-1 engine alone (private function _decodePage1): the
           decoded figures as one flat tuple, no dictionaries
  face-ms  the face again with Brandolt.parseMseqCapability bound to a
           built-in that answers at once, to show what the M-sequence
           capability decoder (a call into Brandolt per page) costs of it

Then the single-octet length codecs Korvane.parsePdLength and
Korvane.encodePdLength against plain-Python twins, as ns per call and the
ratio C++ / Python.

Before timing, the face and the plain-Python decoder must agree on every
page of a sample.

Run: python bench/bench_page1.py [pages] [rounds]
"""
import random
import sys
import time

from _common import py_parseMseqCapability as py_mseq
from velmora.base import Brandolt as B
from velmora.base import _KorvaneBase as K


# ---------------------------------------------------------------------------
# The decoding in plain Python.
# ---------------------------------------------------------------------------
def py_cycle_ms(cycleTime):
    multiplier = cycleTime & 0x3F
    base = (cycleTime >> 6) & 3
    if cycleTime == 0:
        return None, "none"
    if base > 2:
        return -1, "invalid (" + str(cycleTime) + ")"
    if base == 0:
        ms = 0.1 * multiplier
    elif base == 1:
        ms = 0.4 * multiplier + 6.4
    else:
        ms = 32 + 1.6 * multiplier
    return ms, format(ms, ".1f") + "ms"


def py_pd_length(pdLen, isPdIn=False):
    field = pdLen & 0x1F
    if pdLen & 0x80:
        d = {"Type": str(field + 1) + " octets", "Byte Length": field + 1}
        bits = (field + 1) * 8
    elif field > 0:
        d = {"Type": str(field) + " bits", "Byte Length": (field + 7) // 8}
        bits = field
    else:
        d = {"Type": "none", "Byte Length": 0}
        bits = 0
    if isPdIn:
        d["SIO Supported"] = (pdLen & 0x40) != 0
    return d, bits


def py_encode_pd_length(pdLen, sio=False):
    if not pdLen:
        return 0
    if not 0 <= pdLen <= 256:
        raise ValueError("process data length of %s bits cannot be coded (1 to 256 bits)"
                         % (pdLen,))
    value = pdLen if pdLen <= 16 else 128 + (pdLen + 7) // 8 - 1
    if sio:
        value += 64
    return value


def py_page(page):
    if isinstance(page, str):
        page = [ord(c) for c in page]
    if len(page) < 12:
        raise B.DriverException("Invalid data length")
    pdIn = py_pd_length(page[5], True)[0]
    pdOut = py_pd_length(page[6])[0]
    ms, text = py_cycle_ms(page[1])
    d = {
        "Device ID": int.from_bytes(page[9:12], "big"),
        "Vendor ID": int.from_bytes(page[7:9], "big"),
        "IO-Link Version ID": str(page[4] >> 4) + "." + str(page[4] & 15),
        "Master Cycle Time": text,
        "Min Cycle Time": py_cycle_ms(page[2])[1],
        "Process Data Input Length": pdIn,
        "Process Data Output Length": pdOut,
    }
    d["Frame Capability"] = py_mseq(page[3], pdIn["Byte Length"], pdOut["Byte Length"])
    return d, pdIn["Byte Length"], pdOut["Byte Length"], ms


# ---------------------------------------------------------------------------
def run(decode, pages):
    t = time.perf_counter()
    for p in pages:
        decode(p)
    return time.perf_counter() - t


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    rng = random.Random(12)
    raw = rng.randbytes(16 * n)
    pages = [raw[i:i + 16] for i in range(0, 16 * n, 16)]

    face = K.Korvane.parseDirectParameterPage
    for p in pages[:20000]:
        assert face(p) == py_page(p), p.hex()

    ways = [("python", py_page), ("face", face), ("engine", K._decodePage1)]
    best = {name: min(run(fn, pages) for _ in range(rounds)) for name, fn in ways}
    decoder = B.parseMseqCapability
    B.parseMseqCapability = max
    try:
        best["face-ms"] = min(run(face, pages) for _ in range(rounds))
    finally:
        B.parseMseqCapability = decoder
    base = best["python"]
    print(f"{n} pages of 16 octets, best of {rounds} rounds")
    print(f"{'way':<10}{'total s':>10}{'ns/page':>10}{'x python':>10}")
    for name, dt in best.items():
        print(f"{name:<10}{dt:>10.3f}{dt / n * 1e9:>10.1f}{base / dt:>10.2f}")
    print(f"face / python: {best['face'] / base:.2f}")

    # The single-octet length codecs against their plain-Python twins: every
    # input and output octet, and every length of 0 to 256 bits with and
    # without the SIO flag.
    octets = [(o, flag) for o in range(256) for flag in (False, True)]
    lengths = [(b, flag) for b in range(257) for flag in (False, True)]
    parse, encode = K.Korvane.parsePdLength, K.Korvane.encodePdLength
    assert all(parse(o, f) == py_pd_length(o, f) for o, f in octets)
    assert all(encode(b, f) == py_encode_pd_length(b, f) for b, f in lengths)

    def run_pairs(fn, pairs, times):
        t = time.perf_counter()
        for _ in range(times):
            for a, f in pairs:
                fn(a, f)
        return time.perf_counter() - t

    times = max(1, n // 2000)
    print()
    print(f"{'codec':<16}{'C++ ns':>10}{'python ns':>11}{'C++ / python':>14}")
    for label, fn, twin, pairs in (("parsePdLength", parse, py_pd_length, octets),
                                   ("encodePdLength", encode, py_encode_pd_length, lengths)):
        calls = times * len(pairs)
        c = min(run_pairs(fn, pairs, times) for _ in range(rounds)) / calls * 1e9
        p = min(run_pairs(twin, pairs, times) for _ in range(rounds)) / calls * 1e9
        print(f"{label:<16}{c:>10.1f}{p:>11.1f}{c / p:>14.2f}")


if __name__ == "__main__":
    main()
