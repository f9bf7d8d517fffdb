"""Builds the parameter memory of a simulated device with 200 data-storage
parameters (a reset: page 1, the Data Storage object with its index list
chained over three parts, the process-data sources) in two ways, and prints
the times and their ratio, measured in one run:

  engine   SimCore._reset: the object model with the device-memory engine
  python   the same steps written in plain Python (a SimCore subclass whose
           _reset, _setPdLen and _resetPdValues are Python)

Both ask the same front-end object (the test suite's FakeSimIodd over its
small IODD model), so the front end's work is the same on both sides. It is
measured twice:

  encoder      the fake front end's encoder (bit fields packed with
               bitstring), as a reset really runs
  quick front  the front end's answers taken from a cache, so that what is
               left is the reset's own work

Before timing, both must build the same memory.

Run: PYTHONPATH=tests python bench/bench_sim_memory.py [resets] [rounds]
"""
import statistics
import struct
import sys
import time
from types import SimpleNamespace

from _common import base_driver
from fakes.base_driver import DRIVERS, sim_base_class
from fakes.frontend import FakeSimIodd
from fakes.iodd_model import FIRST_PARAMETER, SmallModel
from velmora.base import _KorvaneBase as K
from velmora.base import _Pellune as P

PARAMETERS = 200


# ---------------------------------------------------------------------------
# The reset in plain Python.
# ---------------------------------------------------------------------------
def py_cycle_octet(t):
    base, offset = (0.1, 0.4, 1.6), 0
    for i in range(3):
        m = round((t - offset) / base[i])
        if m <= 63 or i == 2:
            break
        offset += 64 * base[i]
    if m > 63:
        return 0xFF
    return (i << 6) + m


IDENT = [(16, "Velmora"), (17, "ulvatri"), (18, "IODD-less Simulator"), (19, "simNoIODD"),
         (20, "Simulation without IODD"), (21, "12345678"), (22, "N001"), (23, None),
         (24, "sim")]


class PyCore(P.SimCore):
    def _reset(self):
        iodd = self.iodd
        page1 = iodd._getDefaultValue(0, 0, True, False, False)
        names = iodd.getRecordFieldNames(0, sort=False)
        page1[names[4]] = int(str(int(float(iodd._revision) * 10)), 16)
        identity = iodd._identity
        minCycle, sio = None, False
        if identity:
            vendorId, deviceId = identity["vendorId"], identity["deviceId"]
            msc = iodd._msequencecap
            isdu = (msc & 1) != 0 if msc else len(iodd._variables) >= 3
            profile = iodd._commnetprofile
            if profile:
                layer = profile["TransportLayers"]["PhysicalLayer"]
                minCycle, sio = float(layer["minCycleTime"]) / 1000, layer["sioSupported"]
            pdIn, pdOut = iodd._pdInLen, iodd._pdOutLen
        else:
            vendorId, deviceId, msc, isdu = 0x7A31, 3, 1, True
            minCycle, sio, pdIn, pdOut = 2.4, True, 16, 16
        for i in range(2):
            page1[names[8 - i]] = (vendorId >> (8 * i)) & 255
        for i in range(3):
            page1[names[11 - i]] = (deviceId >> (8 * i)) & 255
        page1[names[3]] = msc if msc else (1 if isdu else 0)
        if minCycle:
            page1[names[2]] = page1[names[1]] = py_cycle_octet(minCycle)
        page1[names[5]] = K.Korvane.encodePdLength(pdIn, sio)
        page1[names[6]] = K.Korvane.encodePdLength(pdOut)
        memory = {0: iodd._getWriteData(0, 0, page1, True, doLog=False)[0].bytes}
        if not iodd.ioddFile:
            for index, text in IDENT:
                value = text if text is not None else self.baseDrv.getDriverVersion()
                memory[index] = iodd._getWriteData(index, 0, value, doLog=False)[0].bytes
        if iodd._dsIndexes:
            size, parts, part, partIndex, count, pos = 0, {}, b"", 3, 0, 0
            chain = iodd._simDsListIndexes
            for index, subindex in iodd._dsIndexes:
                count += 1
                if count > 70:
                    nxt = chain[pos] if pos < len(chain) else chain[-1] + pos + 1 - len(chain)
                    pos += 1
                    part += struct.pack(">H", nxt)
                    parts[partIndex] = part
                    part, partIndex = b"", nxt
                    count -= 70
                size += iodd._getSizeBytes(index, subindex)
                part += struct.pack(">HB", index, subindex)
            parts[partIndex] = part + b"\x00\x00"
            parts[3] = {"DS Command": 0, "State Property": 0, "Data Storage Size": size,
                        "Parameter Checksum": 0, "Index List": parts[3]}
            for index, value in parts.items():
                memory[index] = iodd._getWriteData(index, 0, value, allowUndefinedValues=True,
                                                   doLog=False)[0].bytes
        if not identity:
            iodd._pdInLen, iodd._pdOutLen, iodd._msequencecap = pdIn, pdOut, msc
        self.data.clear()
        self.data.update(memory)
        self._blockWriteData.clear()
        self._dsUploadReq = False
        self._dsState = self._blockparamState = self.ParamState.INACTIVE
        self.vendorId, self.deviceId, self._isduSupport = vendorId, deviceId, isdu
        self._setPdLen()
        self._digitalInput = 0

    def _setPdLen(self, pdDef=None):
        if not pdDef:
            inBits, outBits = self.iodd._pdInLen, self.iodd._pdOutLen
        else:
            inBits = pdDef["in"]["bitLen"] if pdDef["in"] else 0
            outBits = pdDef["out"]["bitLen"] if pdDef["out"] else 0
        self.pdInByteLength = (inBits + 7) // 8
        self.pdOutByteLength = (outBits + 7) // 8
        self._resetPdValues()

    def _resetPdValues(self):
        self.pdIndex = -1
        pdIn = [bytearray(self.pdInByteLength)] if self.pdInByteLength else []
        pdOut = bytearray(self.pdOutByteLength) if self.pdOutByteLength else None
        self.pdIn = pdIn
        if self.pluggedin():
            self.master.core.pdOut[self.port] = pdOut


# ---------------------------------------------------------------------------
# The device and a front end that answers from a cache.
# ---------------------------------------------------------------------------
def device():
    return FakeSimIodd.described(
        model=SmallModel(parameters=PARAMETERS),
        dsIndexes=[(FIRST_PARAMETER + k, 0) for k in range(PARAMETERS)],
        simDsListIndexes=[0x4000, 0x4001])


class QuickIodd(FakeSimIodd):
    """The same device, its encoder and lookups answered from a cache and
    nothing journalled."""

    def __init__(self, source):
        vars(self).update(vars(source))
        self._names = source.getRecordFieldNames(0)
        self._page1 = source._getDefaultValue(0, 0, True, False, False)
        self._sizes = {k: source._getSizeBytes(*k) for k in source._dsIndexes}
        self._written = {}

    def _log(self, *call):
        pass

    def _getDefaultValue(self, index, subIdx=0, *flags):
        return dict(self._page1)

    def getRecordFieldNames(self, index, sort=False):
        return self._names

    def _getSizeBytes(self, index, subIdx=0):
        return self._sizes[index, subIdx]

    def _getWriteData(self, index, subIdx, value, *args, **kw):
        answer = self._written.get(index)
        if answer is None:
            answer = self._written[index] = [SimpleNamespace(
                bytes=self.model.encode(index, subIdx, value, True))]
        return answer


def timed(core, resets):
    start = time.perf_counter()
    for _ in range(resets):
        core._reset()
    return (time.perf_counter() - start) / resets


def main():
    resets = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    with base_driver(DRIVERS, sim_base_class()) as base:
        rows = []
        for label, make in [("encoder", device), ("quick front", lambda: QuickIodd(device()))]:
            engine = P.SimCore(None, None, make(), base)
            python = PyCore(None, None, make(), base)
            assert engine.data == python.data and len(engine.data) == 4, label
            assert (engine.vendorId, engine.pdInByteLength, engine.pdIn) == \
                (python.vendorId, python.pdInByteLength, python.pdIn)
            for core in (engine, python):  # warm up
                timed(core, max(1, resets // 10))
            t_engine, t_python = [], []
            for _ in range(rounds):
                t_engine.append(timed(engine, resets))
                t_python.append(timed(python, resets))
            rows.append((label, statistics.median(t_python), statistics.median(t_engine)))
        print("reset of a device with %d data-storage parameters, median of %d rounds of %d"
              % (PARAMETERS, rounds, resets))
        print("%-12s %12s %12s %8s" % ("front end", "python", "engine", "ratio"))
        for label, py, eng in rows:
            print("%-12s %9.1f us %9.1f us %7.2fx" % (label, py * 1e6, eng * 1e6, py / eng))


if __name__ == "__main__":
    main()
