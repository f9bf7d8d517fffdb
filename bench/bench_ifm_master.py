"""The ifm master driver's own cost per operation, measured in one run next
to a bare loopback HTTP round trip.

Round trip: one POST of an IoT-core read request to a loopback echo master
(an HTTP/1.1 server in a process of its own, keeping the connection open,
answering every request with the same small JSON document) through a bare
urllib3 pool, the answer parsed with json.loads; the median of the
requests.

Own cost: each operation of an ifm master driver (a small concrete master:
``_commAddr`` and ``_sendRcv`` set, as the IP and USB masters set them) over
a send/receive function that answers at once with a canned reply, best of
several runs:

  value      master._getTlgValue(adr, stat): a master-bound read
  read       master.read(0, 16): an ISDU read, the value decoded
  multi      master.readMultiData(coll, None) of a collection of 8 ports
             with both kinds (process data and pin-2 input): one
             "getdatamulti" request (counted), the answer of 16 items
             looked up

  ds read    master._readDataStorage(0) of a 2,063-octet image in chunks
             of 256 (the TMG image, its own codec's figures in
             bench_tmg_ds.py), per chunk; the requests are counted
             (ceil(size / chunk size) "getblobdata")
  ds write   master._writeDataStorage(0, image) of the same image, per
             chunk, the 1 s and 10 ms pauses set aside (time.sleep of the
             module replaced by a no-op)

Goal: each under 10% of the round trip.

Run: python bench/bench_ifm_master.py [requests]
"""

import base64
import json
import statistics
import sys
import time
from types import SimpleNamespace

import urllib3

from _common import best_per_call, http_echo_master, start_echo, stop_echo

from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base._KorvaneBase import IoddBaseDriver

HOST = "127.0.0.1"
ADR = "/iolinkmaster/port[1]/iolinkdevice/iolreadacyclic"
REQUEST = '{"code":"request","cid":7317,"adr":"%s","data":{"index":16,"subindex":0}}' % ADR
ANSWER = '{"cid":7317,"data":{"value":"69666D20656C656374726F6E6963"},"adr":"%s","code":200}' % ADR

ECHO_MASTER = http_echo_master(ANSWER)


class FrontEnd:
    def __init__(self):
        self._logger = Brandolt.Logger(2)


class Base(K.IfmBaseDriver):
    @staticmethod
    def driverName():
        return "IFM-IP"

    def isValid(self):
        return True


class Master(K.IfmMasterDriver):
    @staticmethod
    def driverName():
        return "IFM-IP"

    def __init__(self, sendRcv):
        super().__init__(Base(), HOST, {}, False, 0)
        self._commAddr = HOST
        self._sendRcv = sendRcv


MULTI = json.dumps({"cid": 7317, "code": 200, "data": {
    **{"iolinkmaster/port[%d]/iolinkdevice/pdin" % n: {"code": 200, "data": "0A1B%02X" % n}
       for n in range(1, 9)},
    **{"iolinkmaster/port[%d]/pin2in" % n: {"code": 200, "data": n % 2} for n in range(1, 9)}}})
SENT = []


def canned(address, request, stat, auth, noLock, timeout):
    if "getdatamulti" in request:
        SENT.append(request)
        return MULTI
    return ANSWER


DS = "/iolinkmaster/port[1]/datastorage/"
IMAGE = bytes((7 * i) & 0xFF for i in range(2063))
CHUNK = 256


def ds_reply(request):
    """The answer of a master holding IMAGE to a data-storage request."""
    req = json.loads(request)
    service = req["adr"][len(DS):]
    if service == "chunksize/getdata":
        data = {"value": CHUNK}
    elif service == "size/getdata":
        data = {"value": len(IMAGE)}
    elif service == "getblobdata":
        pos, length = req["data"]["pos"], req["data"]["length"]
        data = {"data": base64.b64encode(IMAGE[pos:pos + length]).decode()}
    else:
        data = None
    answer = {"cid": 7317, "adr": req["adr"], "code": 200}
    if data is not None:
        answer["data"] = data
    return json.dumps(answer)


class CannedDs:
    """A send/receive function answering data-storage requests from replies
    worked out once per request text."""

    def __init__(self):
        self.replies = {}

    def __call__(self, address, request, stat, auth, noLock, timeout):
        reply = self.replies.get(request)
        if reply is None:
            reply = self.replies[request] = ds_reply(request)
        return reply


def round_trip(requests):
    server, port, pinned = start_echo(ECHO_MASTER, HOST)
    pool = urllib3.PoolManager(maxsize=2, timeout=10.0, block=True)
    url = "http://%s:%d/" % (HOST, port)
    headers = {"Content-Type": "application/json"}
    times = []
    try:
        clock = time.perf_counter_ns
        for i in range(requests + 300):
            t = clock()
            answer = json.loads(pool.request("POST", url, body=REQUEST, headers=headers).data)
            if i >= 300:
                times.append(clock() - t)
            assert answer["code"] == 200
    finally:
        stop_echo(server)
        pool.clear()
    return statistics.median(times), pinned


def main(requests=5000):
    Brandolt.CommonDriverManager.iodd = FrontEnd()
    IoddBaseDriver.globalStat = Brandolt.Statistics([Base])
    median, pinned = round_trip(requests)
    print("Round trip: %d requests to an echo master on %s in its own process%s: median %.1f us"
          % (requests, HOST, ", each side on a CPU of its own" if pinned else "",
             median / 1000))

    master = Master(canned)
    stat = SimpleNamespace(receiveDuration=Brandolt.StatSec())
    assert master.read(0, 16) == b"ifm electronic"
    F = K.MultiDataFunc
    ports = list(range(8))
    coll = [[F.READ_PROCESS_DATA, master.prepareMultiData(F.READ_PROCESS_DATA, None, ports)[0],
             ports],
            [F.READ_DIGITAL_INPUT, master.prepareMultiData(F.READ_DIGITAL_INPUT, None, ports)[0],
             ports]]
    result = master.readMultiData(coll, None)
    assert len(SENT) == 1 and len(result["processData"]) == len(result["digitalInput"]) == 8
    print("readMultiData of 8 ports, both kinds: %d request" % len(SENT))
    kinds = {
        "value": lambda: master._getTlgValue(ADR, stat),
        "read": lambda: master.read(0, 16),
        "multi": lambda: master.readMultiData(coll, None),
    }
    cost = best_per_call(kinds)

    ds = CannedDs()
    ds_master = Master(ds)
    chunks = -(-len(IMAGE) // CHUNK)
    counted = []
    ds_master._sendRcv = lambda a, r, *rest: counted.append(r) or ds(a, r, *rest)
    count, read = ds_master._readDataStorage(0)
    blobs = sum('"adr":"%sgetblobdata"' % DS in r for r in counted)
    assert count == blobs == chunks and b"".join(read[i] for i in range(count)) == IMAGE
    print("reading a %d-octet image in chunks of %d: %d getblobdata requests (ceil: %d)"
          % (len(IMAGE), CHUNK, blobs, chunks))
    ds_master._sendRcv = ds
    K.time = SimpleNamespace(sleep=lambda s: None, time=time.time, monotonic=time.monotonic)
    try:
        ds_master._writeDataStorage(0, IMAGE)
        ds_cost = best_per_call({"ds read": lambda: ds_master._readDataStorage(0),
                                 "ds write": lambda: ds_master._writeDataStorage(0, IMAGE)},
                                n=2000)
    finally:
        K.time = time
    for kind in ds_cost:
        cost[kind] = ds_cost[kind] / chunks
    print("own cost per operation over a canned reply (best of 7 runs; ds per chunk):")
    for kind in cost:
        print("%-8s %7.0f ns: %.2f%% of the median round trip (goal: under 10%%)"
              % (kind, cost[kind], cost[kind] / median * 100))


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:2]))
