"""The ifm-IP exchange against a bare urllib3 POST of the same telegram,
side by side in one run.

Both post one IoT-core read request to a loopback echo master (an HTTP/1.1
server in a process of its own, keeping the connection open, answering
every request with the same JSON document) and take the answer's body:

  bare      a urllib3 pool manager (same size, time-out and blocking as
            the driver's) POSTing the telegram to http://host:port/ and
            reading the body
  driver    IfmIpBaseDriver._sendRcv(address, telegram): the per-master
            lock, the pool's generation counted, the POST through the HTTP
            base driver (its bounded body read), the connection-error mark,
            the status test and the send/receive trace calls

The two take turns request by request, the order of each round changing,
after a warm-up; the medians are compared. Goal: the driver adds under 10%.

Run: python bench/bench_ifm_ip.py [rounds] [per round]
"""

import statistics
import sys

import urllib3

from _common import http_echo_master, rounds_in_turn, start_echo, stop_echo

from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base._KorvaneBase import IoddBaseDriver

HOST = "127.0.0.1"
ADR = "/deviceinfo/serialnumber/getdata"
TELEGRAM = '{"code":"request","cid":7317,"adr":"%s"}' % ADR
ANSWER = '{"cid":7317,"data":{"value":"000174129876"},"adr":"%s","code":200}' % ADR


class FrontEnd:
    def __init__(self):
        self._logger = Brandolt.Logger(2)


def main(rounds=10, per_round=500):
    Brandolt.CommonDriverManager.iodd = FrontEnd()
    IoddBaseDriver.globalStat = Brandolt.Statistics([K.IfmIpBaseDriver])
    server, port, pinned = start_echo(http_echo_master(ANSWER), HOST)
    base = K.IfmIpBaseDriver(options={"interfaces": {"addr": HOST, "netmask": "/8"}})
    pool = urllib3.PoolManager(maxsize=base._maxConnections, timeout=base._httpTimeout,
                               block=True)
    address = "%s:%d" % (HOST, port)
    url = "http://%s/" % address
    expected = ANSWER.encode()
    try:
        kinds = [("bare", lambda: pool.request("POST", url, body=TELEGRAM).data),
                 ("driver", lambda: base._sendRcv(address, TELEGRAM))]

        def check(name, answer):
            assert answer == expected, (name, answer)

        times = rounds_in_turn(kinds, rounds, per_round, 300, check)
    finally:
        stop_echo(server)
        pool.clear()
        base.close()
    bare = statistics.median(times["bare"])
    driver = statistics.median(times["driver"])
    print("%d exchanges of each kind with an echo master on %s in its own process%s"
          % (rounds * per_round, HOST, ", each side on a CPU of its own" if pinned else ""))
    print("bare urllib3 POST   median %7.1f us" % (bare / 1000))
    print("driver _sendRcv     median %7.1f us" % (driver / 1000))
    print("driver / bare: %.3f (%+.1f%%; goal: under +10%%)"
          % (driver / bare, (driver / bare - 1) * 100))


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:3]))
