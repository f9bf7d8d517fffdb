"""Reading ifm pushes: the push reader of the engine against a plain-Python
reader of the same format, in one run.

10,000 recorded pushes (HTTP POST requests with a chunked JSON body: IO-Link
events and timer pushes of a four-port master, bodies in chunks of 32, 64
or all octets, each push in two receives, a few connections carrying two
pushes one after the other) are read to their JSON bodies:

  engine    _Korvane._ifmPushes: the engine's push reader (request line,
            the two header lines, chunks cut by their lengths, the end of
            the request, the leftover for the next one), one crossing from
            Python for the whole list
  python    the same steps in Python: find the request line and the header
            end, check the headers, cut the chunks by their lengths, join
            the body

Both count the requests and body octets (checked equal). Goal: the engine
takes 0.03x of the Python reader's time.

Run: python bench/bench_ifm_push.py [pushes]
"""

import json
import sys
import time

from velmora.base import _Korvane as K

JSON = b"Content-Type: application/json"
CHUNKED = b"Transfer-Encoding: chunked"


def request(document, chunk):
    body = json.dumps(document).encode()
    size = chunk or len(body)
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + size]), body[i:i + size])
                      for i in range(0, len(body), size))
    return (b"POST /quenlix HTTP/1.1\r\nHost: 192.168.0.5:8080\r\n" + JSON + b"\r\n" + CHUNKED
            + b"\r\n\r\n" + chunks + b"0\r\n\r\n")


def recorded(n):
    """n pushes as connections of receives."""
    connections = []
    for i in range(n):
        if i % 2:
            payload = {"/iolinkmaster/port[%d]/iolinkdevice/iolinkevent" % (i % 4 + 1):
                       {"code": 200, "data": "00C020000018%02X" % (i % 256)}}
            src = "00-02-01-00-00-01/iolinkevent"
        else:
            payload = {"/timer[1]/counter": {"code": 200, "data": i}}
            for p in range(1, 5):
                payload["/iolinkmaster/port[%d]/iolinkdevice/pdin" % p] = {
                    "code": 200, "data": "%04X%04X" % (i % 65536, p)}
            src = "00-02-01-00-00-01/timer[1]/counter"
        doc = {"code": "event", "cid": 7317, "adr": "/quenlix",
               "data": {"eventno": str(i), "srcurl": src, "payload": payload}}
        octets = request(doc, (None, 32, 64)[i % 3])
        cut = len(octets) // 2
        connections.append([octets[:cut], octets[cut:]])
    # a few connections carry two pushes
    joined = []
    for i in range(0, len(connections) - 1, 2):
        if i % 10 == 0:
            a, b = connections[i], connections[i + 1]
            joined.append([a[0], a[1] + b[0], b[1]])
        else:
            joined += [connections[i], connections[i + 1]]
    return joined


def python_reader(connections):
    requests = octets = invalid = stops = 0
    for connection in connections:
        held = b""
        for received in connection:
            held += received
            while True:
                if held == b";":
                    stops += 1
                    held = b""
                    break
                start = 0 if held.startswith(b"POST ") else held.find(b"\r\nPOST ")
                if start < 0:
                    break
                if start:
                    held = held[start + 2:]
                head_end = held.find(b"\r\n\r\n")
                if head_end < 0:
                    break
                lines = held[:head_end].split(b"\r\n")[1:]
                if JSON not in lines or CHUNKED not in lines:
                    invalid += 1
                    held = b""
                    break
                pos, body, done = head_end + 4, [], False
                while True:
                    eol = held.find(b"\r\n", pos)
                    if eol < 0:
                        break
                    size = int(held[pos:eol], 16)
                    if size == 0:
                        if len(held) >= eol + 4:
                            done = True
                            pos = eol + 4
                        break
                    if len(held) < eol + 2 + size + 2:
                        break
                    body.append(held[eol + 2:eol + 2 + size])
                    pos = eol + 2 + size + 2
                if not done:
                    break
                requests += 1
                octets += len(b"".join(body))
                held = held[pos:]
    return requests, octets, invalid, stops


def best(fn, arg, runs=7):
    t_best = float("inf")
    for _ in range(runs):
        t = time.perf_counter_ns()
        result = fn(arg)
        t_best = min(t_best, time.perf_counter_ns() - t)
    return t_best, result


def main(n=10000):
    connections = recorded(n)
    engine_t, engine = best(K._ifmPushes, connections)
    python_t, python = best(python_reader, connections)
    assert engine == python and engine[0] == n, (engine, python)
    print("%d pushes (%d connections), %d body octets" % (engine[0], len(connections), engine[1]))
    print("engine  %8.0f ns per push" % (engine_t / n))
    print("python  %8.0f ns per push" % (python_t / n))
    print("engine / python: %.3fx (goal 0.03x)" % (engine_t / python_t))


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:2]))
