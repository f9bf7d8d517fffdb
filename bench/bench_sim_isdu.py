"""Reads one record item of a simulated device by ISDU 100,000 times, in three
ways, and prints the time per read and the ratios, measured in one run:

  engine           SimCore.read: the object model, the item cut out by the
                   device-memory engine
  python bitstring the same read written in plain Python (a SimCore subclass),
                   the item cut out with bitstring as the front end's code does
  python int       the same, the item cut out with int arithmetic instead

The item is the 12-bit "Threshold" of the small model's 32-bit record (index
64, subindex 1), which crosses a byte border. Every read makes the whole
ISDU read: validity, BLOB-channel test, description look-ups, access rights,
the entry, the extraction, the receive statistics under the base driver's
lock. All three ask the same front-end object, measured twice:

  fake        the test suite's FakeSimIodd, which journals every call
  quick front the descriptions answered from a cache, nothing journalled, so
              that what is left is the read's own work

Before timing, the three must give the same answers for every item of the
record, of the array and of a non-byte-aligned layout.

Run: PYTHONPATH=tests python bench/bench_sim_isdu.py [reads] [rounds]
"""
import statistics
import sys
import time

from bitstring import BitArray

from _common import base_driver
from fakes.base_driver import DRIVERS, sim_base_class
from fakes.frontend import FakeSimIodd, QuickSimIodd as QuickIodd
from fakes.iodd_model import ARRAY_INDEX, NIBBLES_INDEX, RECORD_INDEX
from velmora.base import Brandolt
from velmora.base import _Pellune as P

STORED = {RECORD_INDEX: b"\xab\xcd\x12\x34", ARRAY_INDEX: b"\x01\x02\x03\x04",
          NIBBLES_INDEX: b"\xab\xcd"}


# ---------------------------------------------------------------------------
# The read in plain Python.
# ---------------------------------------------------------------------------
def cut_bitstring(entry, var, subvar, subIdx):
    if var["type"] == "ArrayT":
        bitLen = var["array"]["bitLen"]
        bitOffs = (var["array"]["count"] - subIdx) * bitLen
        if bitOffs < 0:
            return None
    else:
        bitOffs, bitLen = subvar["bitOffs"], subvar["bitLen"]
    bits = BitArray(entry)
    total = var["bitLen"]
    if len(bits) < total:
        bits.prepend(BitArray.from_zeros(total - len(bits)))
    bitLenByte = (bitLen + 7) // 8 * 8
    bitEnd = total - bitOffs
    bitStart = bitEnd - bitLenByte
    if bitLenByte > bitLen:
        if bitStart < 0:
            bits.prepend(BitArray.from_zeros(-bitStart))
            bitEnd -= bitStart
            bitStart = 0
        bits.set(0, range(bitStart, bitEnd - bitLen))
    return bits[bitStart:bitEnd].bytes


def cut_int(entry, var, subvar, subIdx):
    if var["type"] == "ArrayT":
        bitLen = var["array"]["bitLen"]
        bitOffs = (var["array"]["count"] - subIdx) * bitLen
        if bitOffs < 0:
            return None
    else:
        bitOffs, bitLen = subvar["bitOffs"], subvar["bitLen"]
    total = var["bitLen"]
    bits = 8 * len(entry)
    value = int.from_bytes(entry, "big")
    if bits < total:
        bits = total
    end = total - bitOffs
    item = (value >> (bits - end)) & ((1 << bitLen) - 1)
    return item.to_bytes((bitLen + 7) // 8, "big")


class PyCore(P.SimCore):
    cut = staticmethod(cut_bitstring)

    def _hasBlobCh(self):
        profiles = self.iodd.profiles
        return profiles.has(48) or profiles.has(49)

    def _isBlobCh(self, index, subIdx):
        return index == 50 and subIdx == 0 and self._hasBlobCh()

    def read(self, index, subIdx=0, simAccessRightsCheck=True, data=None):
        self.checkValid()
        start = time.time()
        if self._isBlobCh(index, subIdx):
            return self._readBlobCh()
        iodd = self.iodd
        if not iodd._getIndexVar(index):
            raise Brandolt.IOLinkException("Index not available", iodd)
        var, subvar = iodd._getVariableEx(index, subIdx, True)[:2]
        if subIdx > 0 and (not var["subIdxSupport"]
                           or var["type"] not in ("RecordT", "ArrayT")):
            raise Brandolt.IOLinkException("Subindex not available", iodd)
        if simAccessRightsCheck:
            rw = var["rw"]
            if rw == "wo" or (subIdx > 0 and rw == "rw" and subvar is not None
                              and subvar.get("rw") == "wo"):
                raise Brandolt.IOLinkException("Access denied", iodd)
        if index == 3 and subIdx in (0, 4):
            self._updateDSchecksum()
        if index == 49 and subIdx == 0 and self._hasBlobCh():
            bid = self._blobId
            data = (bid + 65536 if bid < 0 else bid).to_bytes(2, "big")
        if data is None:
            entry = self.data.get(index)
        elif isinstance(data, dict):
            entry = data.get(index)
        else:
            entry = data
        if isinstance(entry, dict):
            answer = entry.get(1 if subIdx == 0 and list(entry) == [1] else subIdx)
        elif subIdx > 0 and entry is not None:
            answer = self.cut(entry, var, subvar, subIdx)
            if answer is None:
                raise Brandolt.IOLinkException("Subindex not available", iodd)
        else:
            answer = entry
        if answer is None and (self.readDefaultIfEmpty or self.readZeroIfEmpty):
            value = iodd._getDefaultValue(index, subIdx, self.readZeroIfEmpty)
            answer = iodd._getWriteData(index, subIdx, value, True, doLog=False)[0].bytes
        duration = time.time() - start
        with self.baseDrv._threadLock:
            self.stat.receiveDuration.add(duration)
        return answer


class IntCore(PyCore):
    cut = staticmethod(cut_int)


# ---------------------------------------------------------------------------
def timed(core, reads):
    read = core.read
    start = time.perf_counter()
    for _ in range(reads):
        read(RECORD_INDEX, 1)
    return (time.perf_counter() - start) / reads


def main():
    reads = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with base_driver(DRIVERS, sim_base_class()) as base:
        rows = []
        for label, make in [("fake", FakeSimIodd), ("quick front", QuickIodd)]:
            cores = [cls(None, None, make(), base) for cls in (P.SimCore, PyCore, IntCore)]
            for core in cores:
                core.data.update(STORED)
            for index, subs in [(RECORD_INDEX, 3), (ARRAY_INDEX, 4), (NIBBLES_INDEX, 3)]:
                for sub in range(subs + 1):
                    answers = [core.read(index, sub, False) for core in cores]
                    assert answers[0] == answers[1] == answers[2], (label, index, sub, answers)
            assert cores[0].read(RECORD_INDEX, 1) == b"\x0a\xbc"
            for core in cores:  # warm up
                timed(core, max(1, reads // 10))
            times = [[], [], []]
            for _ in range(rounds):
                for t, core in zip(times, cores):
                    core.iodd.calls.clear()
                    t.append(timed(core, reads))
            rows.append((label, *(statistics.median(t) for t in times)))
        print("ISDU read of a 12-bit record item, median of %d rounds of %d reads"
              % (rounds, reads))
        print("%-12s %10s %16s %10s %10s %10s" % ("front end", "engine", "python bitstring",
                                                  "python int", "ratio bs", "ratio int"))
        for label, eng, bs, pyint in rows:
            print("%-12s %7.2f us %13.2f us %7.2f us %9.2fx %9.2fx"
                  % (label, eng * 1e6, bs * 1e6, pyint * 1e6, bs / eng, pyint / eng))


if __name__ == "__main__":
    main()
