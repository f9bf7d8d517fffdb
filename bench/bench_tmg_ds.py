"""The data-storage image of TMG masters, encoded and decoded through the
engine and in plain Python, measured in one run.

A full image: 2,048 octets of parameter content (64 entries, 28 octets of
Data each, the most a device's data storage holds), in the standard form
(2,063 octets) and the V3 form (2,067 octets); decoded from the 9 chunks of
250 octets in which an upload brings it.

  engine     TmgMasterDriver._genDataStorageData(...) and
             TmgMasterDriver._processDataStorageData(9, chunks): the fields
             checked, the index list checked against the values, the object
             codec of the master framework, the check value, the record
  python     the same in plain Python with the same checks, the check value
             byte at a time as the algorithm is usually written (shifts and
             exclusive ors per octet)
  python tbl the same with a table-driven check value (one look-up per
             octet), the fastest plain-Python form of it

All must give the same image and the same record before anything is timed.
Each figure is the best of the rounds; the ratio is engine / plain Python.

Run: python bench/bench_tmg_ds.py [rounds]
"""
import random
import struct
import sys
import time

from _common import py_decode_ds as decode_ds, py_encode_ds_join as py_encode_ds, random_ds
from velmora.base import Brandolt
from velmora.base._Korvane import TmgMasterDriver as T

ENTRIES = 64
DATA = 28
CHUNK = 250


# ---------------------------------------------------------------------------
# Plain Python.
# ---------------------------------------------------------------------------
def crc_bytewise(data, crc=0xFFFF):
    for b in data:
        crc &= 0xFFFF
        x = (crc >> 8) ^ b
        x ^= x >> 4
        crc = (crc << 8) ^ (x << 12) ^ (x << 5) ^ x
    return crc & 0xFFFF


def _octet(v):
    crc = v << 8
    for _ in range(8):
        crc = ((crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
    return crc


TABLE = [_octet(v) for v in range(256)]


def crc_table(data, crc=0xFFFF):
    crc &= 0xFFFF
    for b in data:
        crc = ((crc << 8) & 0xFFFF) ^ TABLE[(crc >> 8) ^ b]
    return crc


def too_short(n, end):
    return Brandolt.DriverException("Data storage too short: %d/%d Bytes" % (n, end))


def py_decode_ds(dsbytes, endian):
    return decode_ds(dsbytes, endian, too_short)


def make_py(crc16):
    def encode(vid, did, chksum, indexList, dsdata, ds0, isV3=False):
        for value, top, name in ((vid, 0xFFFF, "vendor ID"), (did, 0xFFFFFF, "device ID"),
                                 (chksum, 0xFFFFFFFF, "checksum")):
            if not 0 <= value <= top:
                raise ValueError("%s %r does not fit its field" % (name, value))
        listed = {tuple(pair) for pair in indexList}
        for index, inner in dsdata.items():
            for subindex in inner:
                if (index, subindex) not in listed:
                    raise ValueError("data-storage value not in the index list")
        content = py_encode_ds(indexList, dsdata, ">H" if isV3 else "<H")
        fields = struct.pack(">IH", chksum, vid) + did.to_bytes(3, "big")
        if isV3:
            body = struct.pack("<H", len(content)) + fields + bytes(3) + content
            return struct.pack("<H", crc16(body, 0)) + b"\x41\x1f\x01" + body
        body = struct.pack("<H", len(content) + 13) + fields + bytes(2) + content
        return struct.pack("<H", crc16(body, 0xFFFF)) + body

    def decode(numChunks, chunks, isV3=False):
        if numChunks == 0:
            return 0, 0, 0, [], {}, 0
        for i in range(numChunks):
            if i not in chunks:
                raise Brandolt.DriverException("Missing data storage chunk: %d" % i)
        image = b"".join(chunks[i] for i in range(numChunks))
        o, h, start, endian, first = (3, 19, 19, "big", 0) if isV3 else \
            (0, 2, 15, "little", 0xFFFF)
        size = int.from_bytes(image[o + 2:o + 4], "little")
        if len(image) - h != size:
            raise Brandolt.DriverException("Wrong data storage size: %d/%d"
                                           % (len(image) - h, size))
        chksum = int.from_bytes(image[o + 4:o + 8], "big")
        vid = int.from_bytes(image[o + 8:o + 10], "big")
        did = int.from_bytes(image[o + 10:o + 13], "big")
        if size == 0 or vid == 0:
            return 0, 0, 0, [], {}, 0
        if int.from_bytes(image[0:2], "little") != crc16(image[o + 2:], first):
            raise Brandolt.DriverException("Data storage check failed.")
        if isV3 and image[2:5] != b"\x41\x1f\x01":
            raise Brandolt.DriverException("Data storage unknown header.")
        indexList, dsdata = py_decode_ds(image[start:], endian)
        return vid, did, chksum, indexList, dsdata, None

    return encode, decode


# ---------------------------------------------------------------------------
# Timing.
# ---------------------------------------------------------------------------
def best_us(fn, args, rounds, inner=50):
    best = float("inf")
    for _ in range(rounds):
        t = time.perf_counter()
        for _ in range(inner):
            fn(*args)
        best = min(best, (time.perf_counter() - t) / inner)
    return best * 1e6


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    rng = random.Random(37)
    indexList, dsdata = random_ds(rng, ENTRIES, lambda: DATA)
    record = (0x0310, 0x020304, 0x11223344, indexList, dsdata, 0)
    twins = {"python": make_py(crc_bytewise), "python tbl": make_py(crc_table)}

    print("%-10s %-8s %12s %12s %10s" % ("form", "step", "kind", "us", "engine/x"))
    for isV3 in (False, True):
        form = "V3" if isV3 else "standard"
        image = T._genDataStorageData(*record, isV3)
        chunks = {k: image[i:i + CHUNK] for k, i in enumerate(range(0, len(image), CHUNK))}
        n = len(chunks)
        for encode, decode in twins.values():
            assert encode(*record, isV3) == image
            assert decode(n, chunks, isV3) == T._processDataStorageData(n, chunks, isV3)
        assert T._processDataStorageData(n, chunks, isV3)[:5] == record[:5]
        steps = {"encode": (T._genDataStorageData, (*record, isV3), 0),
                 "decode": (T._processDataStorageData, (n, chunks, isV3), 1)}
        for step, (fn, args, which) in steps.items():
            engine = best_us(fn, args, rounds)
            print("%-10s %-8s %12s %12.2f %10s" % (form, step, "engine", engine, ""))
            for name, pair in twins.items():
                t = best_us(pair[which], args, rounds, inner=5)
                print("%-10s %-8s %12s %12.2f %10.3f" % (form, step, name, t, engine / t))
        print("%-10s image %d octets in %d chunks" % (form, len(image), n))


if __name__ == "__main__":
    main()
