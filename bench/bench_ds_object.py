"""Encodes and decodes a data-storage object of 2,000 entries (Data of 0 to
32 octets, big-endian Index) in three ways and prints the times and their
ratios against the plain Python codec, measured in one run:

  python       the codec written in plain Python the straightforward way:
               struct.pack per field and bytes += per entry; int.from_bytes
               and slices to decode
  python join  the same encoder collecting the entries with b"".join
  engine       IoddMasterDriver._encodeDS / _decodeDS (the C++ engine under
               the static operations)

All three must give the same object and the same decoded pair. Each figure
is the best of several rounds.

Run: python bench/bench_ds_object.py [entries]
"""
import random
import struct
import sys
import time

from _common import py_decode_ds, py_encode_ds_join, random_ds
from velmora.base._KorvaneBase import IoddMasterDriver as M


def py_encode(indexList, dsdata, endian):
    result = b""
    for index, subindex in indexList:
        data = dsdata[index][subindex]
        result += struct.pack(endian, index) + struct.pack("B", subindex) + \
            struct.pack("B", len(data)) + data
    return result


py_encode_join = py_encode_ds_join


def py_decode(dsbytes, endian):
    return py_decode_ds(dsbytes, endian, lambda n, end: ValueError("Data storage too short"))


def best(fn, args, rounds):
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    rng = random.Random(2000)
    indexList, dsdata = random_ds(rng, n, lambda: rng.randrange(33))

    obj = M._encodeDS(indexList, dsdata, ">H")
    assert py_encode(indexList, dsdata, ">H") == obj == py_encode_join(indexList, dsdata, ">H")
    assert py_decode(obj, "big") == M._decodeDS(obj, "big") == (indexList, dsdata)

    rounds = 50
    enc_args, dec_args = (indexList, dsdata, ">H"), (obj, "big")
    rows = [
        ("python", best(py_encode, enc_args, rounds), best(py_decode, dec_args, rounds)),
        ("python join", best(py_encode_join, enc_args, rounds), None),
        ("engine", best(M._encodeDS, enc_args, rounds), best(M._decodeDS, dec_args, rounds)),
    ]
    enc0, dec0 = rows[0][1], rows[0][2]
    print(f"{n} entries, {len(obj)} octets, best of {rounds} rounds")
    print(f"{'way':<13}{'encode us':>11}{'x python':>10}{'decode us':>11}{'x python':>10}")
    for name, enc, dec in rows:
        dec_cols = f"{dec * 1e6:>11.1f}{dec0 / dec:>10.2f}" if dec is not None else ""
        print(f"{name:<13}{enc * 1e6:>11.1f}{enc0 / enc:>10.2f}{dec_cols}")
    print(f"engine against python join, encode: {rows[1][1] / rows[2][1]:.2f}x")


if __name__ == "__main__":
    main()
