"""Operations of a REST master, measured in one run.

A loopback REST master (an HTTP/1.1 server in a process of its own, keeping
the connection open) answers each GET with the page of its path. In turn,
request by request, in another order each round:

  urllib3     a bare urllib3 pool: GET of the same path, the answer decoded
              and parsed with json.loads
  getPortMode RestIpMasterDriver.getPortMode(0): the port's configuration
              read through the request wrappers and the request core, its
              words mapped onto the framework's modes

The medians are compared (goal: the driver under 10% above the bare pool).

Run: PYTHONPATH=python python bench/bench_rest_master.py [requests] [rounds]
"""

import json
import statistics
import sys

from _common import print_medians, rounds_in_turn, start_echo, stop_echo

import urllib3

from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base._KorvaneBase import IoddBaseDriver

HOST = "127.0.0.1"
ROOT = "/iolink/v1/"
PAGES = {
    ROOT + "gateway/identification": {"vendorName": "V", "macAddress": "00:02:72:00:00:01"},
    ROOT + "masters/1/identification": {"vendorName": "V", "vendorId": 1, "productName": "M"},
    ROOT + "masters/1/ports/1/configuration": {"mode": "IOLINK_AUTOSTART",
                                               "iqConfiguration": "DIGITAL_INPUT"},
}
CONFIG = ROOT + "masters/1/ports/1/configuration"

MASTER = r"""
import json, os, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
if hasattr(os, "sched_setaffinity") and len(sys.argv) > 2:
    os.sched_setaffinity(0, {int(sys.argv[2])})
PAGES = {path: json.dumps(page).encode() for path, page in json.loads(%r).items()}

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # the head and the body leave at once
    def log_message(self, *args):
        pass
    def do_GET(self):
        body = PAGES.get(self.path.split("?")[0], b'{"code": 301, "text": "no page"}')
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

server = ThreadingHTTPServer((sys.argv[1], 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
""" % json.dumps(PAGES)


class FrontEnd:
    def __init__(self):
        self._logger = Brandolt.Logger(2)


def main(requests=6000, rounds=6):
    Brandolt.CommonDriverManager.iodd = FrontEnd()
    IoddBaseDriver.globalStat = Brandolt.Statistics([K.RestIpBaseDriver])
    server, port, pinned = start_echo(MASTER, HOST)
    address = "%s:%d" % (HOST, port)
    base = None
    pool = urllib3.PoolManager(maxsize=10, timeout=10.0, block=True)
    try:
        base = K.RestIpBaseDriver(options={"interfaces": {"addr": HOST, "netmask": "/8"}})
        master = K.RestIpMasterDriver(base, address, {"eventCheckPeriod": 0})
        url = "http://" + address + CONFIG
        headers = {"Content-Type": "application/json"}
        expected = {"urllib3": PAGES[CONFIG], "getPortMode": K.IoddMasterDriver.Mode.OPERATE}
        kinds = [
            ("urllib3", lambda: json.loads(
                pool.request("GET", url, headers=headers).data.decode("utf-8"))),
            ("getPortMode", lambda: master.getPortMode(0)),
        ]

        def check(name, answer):
            if answer != expected[name]:
                raise AssertionError("%s: wrong answer %r" % (name, answer))

        times = rounds_in_turn(kinds, rounds, requests // rounds, 300, check)
    finally:
        stop_echo(server)
        pool.clear()
        if base is not None:
            base.close()

    median = statistics.median(times["urllib3"])
    print("%d requests per kind, %d rounds, REST master on %s in its own process%s"
          % (len(times["urllib3"]), rounds, HOST,
             ", each side on a CPU of its own" if pinned else ""))
    print_medians(times, median)
    for kind, _ in kinds[1:]:
        print("%s adds %.1f%% to the bare urllib3 request (median; goal: under 10%%)"
              % (kind, (statistics.median(times[kind]) / median - 1) * 100))


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:3]))
