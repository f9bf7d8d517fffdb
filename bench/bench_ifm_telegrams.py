"""IoT-core telegrams of ifm masters, measured in one run: writing
requests and classifying answers through the telegram engine against the
same work in plain Python, in ns per telegram.

  write      _Korvane._ifmTelegrams(adrs, []): a read request with client
             id 7317 written for each data point (escaped as the host's
             JSON writer escapes), one call for the whole list; the twin
             concatenates the same pieces around
             json.encoder.encode_basestring_ascii (the host's C escaper)
  write/dumps  the same engine call against the twin that has the host's
             JSON writer make each request (json.dumps of the request
             object, compact separators)
  classify   _Korvane._ifmTelegrams([], replies): each answer scanned and
             classified (OK, needs reboot, IO-Link error with its code,
             failed with its code text); the twin reads each answer with
             json.loads (the host's C reader) and decides the same
  layer      IfmCommDriver._getTlgValue per telegram, over a send/receive
             function that answers at once: the whole operation as a
             driver calls it; the twin is the operation in plain Python

The answers are the forms real masters send (extra "cid" and "adr"
members, "code" last). Both sides must agree before anything is timed;
times are the best of the rounds.

Run: python bench/bench_ifm_telegrams.py [telegrams] [rounds]
"""
import json
import random
import sys
import time
from json.encoder import encode_basestring_ascii

from velmora.base import _Korvane as K
from velmora.base._Korvane import IfmCommDriver, IfmIpBaseDriver

CODES = IfmIpBaseDriver._codes


def py_telegrams(adrs, replies):
    """_ifmTelegrams in plain Python."""
    octets = 0
    for adr in adrs:
        octets += len('{"code":"request","cid":' + str(7317) + ',"adr":' +
                      encode_basestring_ascii(adr) + "}")
    counts = [0, 0, 0, 0, 0]
    for reply in replies:
        try:
            r = json.loads(reply)
            code = r["code"]
        except (ValueError, KeyError, TypeError):
            counts[4] += 1
            continue
        error = r.get("error")
        if code == 230:
            text = "%s (%s)" % (CODES[code][0], code)
            counts[1] += 1
        elif code == 200:
            counts[0] += 1
        elif error and code == 531:
            int(error, 16)
            counts[2] += 1
        else:
            text = "%s (%s)" % (CODES[code][0], code) if code in CODES else "code %s" % code
            counts[3] += 1
    return (octets, *counts)


def py_write_dumps(adrs):
    """The requests of _ifmTelegrams written by the host's JSON writer."""
    octets = 0
    for adr in adrs:
        octets += len(json.dumps({"code": "request", "cid": 7317, "adr": adr},
                                 separators=(",", ":")))
    return octets


def py_get_value(address, sendRcvFnc, adr, stat, cid=-1):
    """IfmCommDriver._getTlgValue (no data, no credentials) in plain Python."""
    request = ('{"code":"request","cid":' + str(cid) + ',"adr":' + encode_basestring_ascii(adr) +
               "}")
    reply = json.loads(sendRcvFnc(address, request, stat, None, False, 0))
    code = reply["code"]
    if code == 230:
        return None
    if code == 200:
        return reply["data"]["value"]
    raise RuntimeError(code)


def workload(n, rng):
    adrs, replies = [], []
    for i in range(n):
        port = rng.randrange(1, 9)
        adrs.append(rng.choice([
            "/iolinkmaster/port[%d]/iolinkdevice/pdin/getdata" % port,
            "/iolinkmaster/port[%d]/mode/getdata" % port,
            "/deviceinfo/serialnumber/getdata",
            "/iolinkmaster/port[%d]/iolinkdevice/iolreadacyclic" % port,
        ]))
        kind = rng.random()
        if kind < 0.7:
            data = {"value": rng.choice(["%08X" % rng.getrandbits(32), rng.randrange(1000)])}
            body = {"cid": 7317, "data": data, "adr": adrs[-1], "code": 200}
        elif kind < 0.8:
            body = {"cid": 7317, "adr": adrs[-1], "code": 230}
        elif kind < 0.9:
            body = {"cid": 7317, "error": "80%02X" % rng.choice([0x11, 0x12, 0x23, 0x30]),
                    "adr": adrs[-1], "code": 531}
        else:
            body = {"cid": 7317, "adr": adrs[-1], "code": rng.choice([404, 503, 400, 999])}
        replies.append(json.dumps(body).encode())
    return adrs, replies


def best(fn, rounds):
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    adrs, replies = workload(n, random.Random(48))

    engine = K._ifmTelegrams(adrs, replies)
    twin = py_telegrams(adrs, replies)
    if engine != twin:
        sys.exit("engine and twin disagree: %r != %r" % (engine, twin))
    values = {}

    def answer(address, request, stat, auth, noLock, timeout):
        return values["reply"]

    ok = [(a, r) for a, r in zip(adrs, replies) if b'"code": 200' in r]
    for a, r in ok[:100]:
        values["reply"] = r
        if IfmCommDriver._getTlgValue("h", answer, a, None) != py_get_value("h", answer, a, None):
            sys.exit("layer and twin disagree on %r" % r)

    rows = []
    t_engine = best(lambda: K._ifmTelegrams(adrs, ()), rounds)
    t_twin = best(lambda: py_telegrams(adrs, ()), rounds)
    rows.append(("write", t_twin, t_engine))
    if py_write_dumps(adrs) != engine[0]:
        sys.exit("the host's writer disagrees")
    rows.append(("write/dumps", best(lambda: py_write_dumps(adrs), rounds), t_engine))
    t_engine = best(lambda: K._ifmTelegrams((), replies), rounds)
    t_twin = best(lambda: py_telegrams((), replies), rounds)
    rows.append(("classify", t_twin, t_engine))

    def layer(get):
        for a, r in ok:
            values["reply"] = r
            get("h", answer, a, None)

    t_engine = best(lambda: layer(IfmCommDriver._getTlgValue), rounds)
    t_twin = best(lambda: layer(py_get_value), rounds)
    rows.append(("layer", t_twin * n / len(ok), t_engine * n / len(ok)))

    print("%d telegrams, best of %d rounds, ns per telegram" % (n, rounds))
    print("%-12s %12s %12s %8s" % ("", "python", "engine", "ratio"))
    for name, py, cpp in rows:
        print("%-12s %12.1f %12.1f %7.3fx" % (name, py / n * 1e9, cpp / n * 1e9, cpp / py))


if __name__ == "__main__":
    main()
