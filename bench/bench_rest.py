"""REST requests, measured in one run.

Exchange: one request to a loopback echo master (an HTTP/1.1 server in a
process of its own, keeping the connection open, answering a GET of one of
its pages with that page and every other GET and POST with the same small
JSON document), in turn:

  urllib3   a bare urllib3 pool: request("POST", url, body, headers) of the
            same path and body text, the answer's data decoded and parsed
            with json.loads
  driver    RestCommDriver._getTlg(address, base._sendRcv, path, None,
            data=value): the body encoded as compact JSON, the base driver's
            send function (the master's lock, the trace lines, the
            connection flag, the answer check), the answer decoded and
            checked for an error object
  stat      the same feeding a master statistics record

Master operations, each beside bare urllib3 requests of the same paths and
bodies (the answers decoded and parsed with json.loads), on a
RestIpMasterDriver of that echo master:

  getPortMode   getPortMode(0): the port's configuration read through the
                master's request wrappers, its words mapped onto the
                framework's modes
  read          RestIp.read(16): the device driver's ISDU read through the
                master (parameter 16 with "?format=byteArray")
  readPD        RestIp.readProcessData(): the input process data of the
                port through the master (the cache keeps the other parts
                for a second only and each read asks for the value again)
  block         readMultiData of a block read of 16 parameters (one POST
                of the block request, the answer matched to the entries)
  getDS         getDataStorage(0) of a 2 kB copy: the GET of the copy and the
                checksum read, the entries decoded (the codec alone:
                bench/bench_ds_object.py)

The kinds take turns request by request, in another order each round, and
the medians are compared (goal: the driver under 10% above the bare pool).

Own cost: the same _getTlg on a send stand-in that answers at once, beside
a plain-Python twin doing the same work (encoding, the call, decoding, the
error check, the statistics sample), best of several runs.

Run: python bench/bench_rest.py [requests] [rounds]
"""

import base64
import json
import statistics
import sys
import time
from types import SimpleNamespace

from _common import (best_per_call, http_echo_master, print_medians, rounds_in_turn,
                     start_echo, stop_echo)

import urllib3

from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base._KorvaneBase import IoddBaseDriver

HOST = "127.0.0.1"
PATH = "/iolink/v1/devices/master1port1/parameters/16/value"
VALUE = {"value": [1, 2, 3, 4, 5, 6, 7, 8]}
BODY = json.dumps(VALUE, separators=(",", ":"))
ANSWER_TEXT = '{"value":[16,32,48,64],"state":"OK"}'
ANSWER = json.loads(ANSWER_TEXT)
ROOT = "/iolink/v1/"
CONFIG = ROOT + "masters/1/ports/1/configuration"
PARAM = ROOT + "devices/master1port1/parameters/16/value?format=byteArray"
PD = ROOT + "devices/master1port1/processdata/getdata/value?format=byteArray"
BLOCK = ROOT + "devices/master1port1/blockparametrization?format=byteArray"
DS = ROOT + "masters/1/ports/1/datastorage"
CHECKSUM = ROOT + "devices/master1port1/parameters/3/subindices/4/value?format=byteArray"
BLOCK_REQUEST = {"direction": "read",
                 "parameters": [{"identifier": {"index": i}} for i in range(16, 32)]}
DS_ENTRIES = b"".join(i.to_bytes(2, "little") + bytes([0, 120]) + bytes([i]) * 120
                      for i in range(16, 32))
PAGES = {
    BLOCK: [{"identifier": {"index": i}, "result": {"parameterExchangeResult": "READ_SUCCESS",
                                                    "content": {"value": [i, i]}}}
            for i in range(16, 32)],
    DS: {"header": {"vendorId": 888, "deviceId": 4321},
         "content": base64.b64encode(DS_ENTRIES).decode()},
    CHECKSUM: {"value": [0, 0, 0, 42]},
    PARAM: {"value": list(b"Gateway Works")},
    PD: {"iolink": {"valid": True, "value": [1, 2]}, "iqValue": False},
    ROOT + "gateway/identification": {"vendorName": "V", "macAddress": "00:02:72:00:00:01"},
    ROOT + "masters/1/identification": {"vendorName": "V", "vendorId": 1, "productName": "M"},
    CONFIG: {"mode": "IOLINK_AUTOSTART", "iqConfiguration": "DIGITAL_INPUT"},
    ROOT + "masters/1/capabilities": {"numberOfPorts": 1},
    ROOT + "masters/1/ports/1/status": {"statusInfo": "DEVICE_ONLINE"},
    ROOT + "devices/master1port1/parameters/0/value?format=byteArray": {
        "value": [0, 0x1E, 0x1E, 1, 0x11, 0x81, 0x80, 0, 1, 0, 0, 2, 0, 0, 0, 0]},
}

ECHO_MASTER = http_echo_master(ANSWER_TEXT, PAGES)


class FrontEnd:
    def __init__(self):
        self._logger = Brandolt.Logger(2)


def py_getTlg(address, sendRcvFnc, adr, stat, data=None, auth=None, iodd=None, noLock=False,
              timeout=0, req=None):
    """RestCommDriver._getTlg in plain Python."""
    start = time.time()
    if data is not None and not isinstance(data, str):
        if isinstance(data, (bytes, bytearray)):
            data = list(data)
        data = json.dumps(data, separators=(",", ":"))
    answer = sendRcvFnc(address, adr, data, stat, auth, noLock, timeout, req=req)
    if answer:
        try:
            answer = json.loads(answer)
        except ValueError:
            raise Brandolt.RequestException("Request failed for %s: Invalid JSON data" % address,
                                            0) from None
    else:
        answer = None
    if stat:
        stat.receiveDuration.add(time.time() - start)
    if isinstance(answer, dict) and answer.get("code"):
        raise Brandolt.RequestException("Request failed for %s: %s (%s)"
                                        % (address, answer.get("text"), answer["code"]),
                                        answer["code"])
    return answer


def stand_in(address, adr, data, stat=None, auth=None, noLock=False, timeout=0, wait=0,
             req=None):
    return ANSWER_TEXT


# The master operations: (kind, the bare twin's kind, its requests (method,
# path, body), what the twin answers, what the operation answers).
OPERATIONS = [
    ("getPortMode", "GET config", [("GET", CONFIG, None)], [PAGES[CONFIG]],
     K.IoddMasterDriver.Mode.OPERATE),
    ("read", "GET param", [("GET", PARAM, None)], [PAGES[PARAM]], b"Gateway Works"),
    ("readPD", "GET pd", [("GET", PD, None)], [PAGES[PD]], b"\x01\x02"),
    ("block", "POST block", [("POST", BLOCK, BLOCK_REQUEST)], [PAGES[BLOCK]],
     {"variable": {i: bytearray([i, i]) for i in range(16, 32)}}),
    ("getDS", "GET ds", [("GET", DS, None), ("GET", CHECKSUM, None)],
     [PAGES[DS], PAGES[CHECKSUM]],
     (888, 4321, 42, [(i, 0) for i in range(16, 32)],
      {i: {0: bytes([i]) * 120} for i in range(16, 32)}, None)),
]
EXPECTED = {"urllib3": ANSWER, "driver": ANSWER, "stat": ANSWER}
for kind, bare, _, pages, value in OPERATIONS:
    EXPECTED.update({kind: value, bare: pages})


def check(name, answer):
    if answer != EXPECTED[name]:
        raise AssertionError("%s: wrong answer %r" % (name, answer))


def main(requests=6000, rounds=6):
    Brandolt.CommonDriverManager.iodd = FrontEnd()
    IoddBaseDriver.globalStat = Brandolt.Statistics([K.RestIpBaseDriver])
    server, port, pinned = start_echo(ECHO_MASTER, HOST)
    address = "%s:%d" % (HOST, port)
    base = None
    pool = urllib3.PoolManager(maxsize=10, timeout=10.0, block=True)
    try:
        base = K.RestIpBaseDriver(options={"interfaces": {"addr": HOST, "netmask": "/8"},
                                           "eventReadLatest": 1})
        stat = base._getStat(address, -1)
        url = "http://" + address + PATH
        headers = {"Content-Type": "application/json"}
        master = K.RestIpMasterDriver(base, address, {"eventCheckPeriod": 0}, True)
        device = K.RestIp(master, 0, None)
        device.connect()
        block = None
        for i in range(16, 32):
            _, block = master.prepareMultiData(K.MultiDataFunc.READ, block, 0, i, 0)
        kinds = [
            ("urllib3", lambda: json.loads(
                pool.request("POST", url, body=BODY, headers=headers).data.decode("utf-8"))),
            ("driver", lambda: K.RestCommDriver._getTlg(address, base._sendRcv, PATH, None,
                                                        data=VALUE)),
            ("stat", lambda: K.RestCommDriver._getTlg(address, base._sendRcv, PATH, stat,
                                                      data=VALUE)),
            ("getPortMode", lambda: master.getPortMode(0)),
            ("read", lambda: device.read(16)),
            ("readPD", lambda: device.readProcessData()),
            ("block", lambda: master.readMultiData([], block)),
            ("getDS", lambda: master.getDataStorage(0)),
        ]
        for _, bare, requests_, _, _ in OPERATIONS:
            kinds.append((bare, lambda r=requests_: [json.loads(
                pool.request(m, "http://" + address + path,
                             body=None if b is None else json.dumps(b, separators=(",", ":")),
                             headers=headers).data.decode("utf-8")) for m, path, b in r]))
        times = rounds_in_turn(kinds, rounds, requests // rounds, 300, check)
        device.disconnect()
        master.disconnect()
    finally:
        stop_echo(server)
        pool.clear()
        if base is not None:
            base.close()

    median = statistics.median(times["urllib3"])
    print("Exchange: %d requests per kind, %d rounds, echo master on %s in its own process%s"
          % (len(times["urllib3"]), rounds, HOST,
             ", each side on a CPU of its own" if pinned else ""))
    print_medians(times, median)
    for kind in ("driver", "stat"):
        print("%s adds %.1f%% to the bare urllib3 request (median; goal: under 10%%)"
              % (kind, (statistics.median(times[kind]) / median - 1) * 100))
    for kind, bare, requests_, _, _ in OPERATIONS:
        print("%s adds %.1f%% to bare urllib3 requests (%s) (median; goal: under 10%%)"
              % (kind, (statistics.median(times[kind]) / statistics.median(times[bare]) - 1)
                 * 100, ", ".join("%s %s" % (m, p) for m, p, _ in requests_)))

    rec = SimpleNamespace(receiveDuration=Brandolt.StatMs())
    cost = best_per_call({
        "python": lambda: py_getTlg(HOST, stand_in, PATH, rec, data=VALUE),
        "driver": lambda: K.RestCommDriver._getTlg(HOST, stand_in, PATH, rec, data=VALUE),
        "bytes-py": lambda: py_getTlg(HOST, stand_in, PATH, rec, data=bytes(range(32))),
        "bytes": lambda: K.RestCommDriver._getTlg(HOST, stand_in, PATH, rec,
                                                  data=bytes(range(32))),
    })
    print()
    print("own cost per request on a send stand-in (best of 7 x 20000):")
    for twin, kind in (("python", "driver"), ("bytes-py", "bytes")):
        print("%-8s %7.0f ns, plain-Python twin %7.0f ns: ratio %.2f; %.1f%% of the median "
              "bare request" % (kind, cost[kind], cost[twin], cost[kind] / cost[twin],
                                cost[kind] / median * 100))


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:3]))
