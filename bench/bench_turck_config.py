"""The Turck port configuration and process data, measured in one run.

Codec: every 16-octet port block of a list of port-configuration objects
decoded, then encoded into a copy (IO-Link operation, inspection level
IDENTICAL, data storage DOWNLOAD), through the engine against the same work
in plain Python, in ns per block:

  engine   _Korvane._turckPortBlocks(objects): one call for the whole list
  python   the same in plain Python

Both must agree before anything is timed. Times are the best of the rounds.

Read: getPortConfigs() of an 8-port master (a 134-octet object) through the
master driver, against the bare socket exchange of the same frames, with the
loopback echo master of bench_turck_frames.py in a process of its own:

  python   sock.sendall(request), then recv until the whole answer is in
  driver   master.getPortConfigs(): the object read (lock, head, rest,
           check) and the eight records decoded, the cached port modes, DIO
           modes and inspection levels updated; the fixed pauses of the TCP
           exchange set aside as bench_turck_frames.py does
  read     master._readGom(39 10 44) alone: what the object read adds
  stat     the same read with the master's statistics record
           (_getStat(-1)) that getPortConfigs hands it: what the read
           adds with its duration recorded

Outputs: the output object of 8 ports merged from the cached object and
one write (data for every other port, the other fields and the pin bits
kept), through the engine against plain Python, in ns per write:

  engine   _Korvane._turckOutputs(cached, writes): one call for the list
  python   the same in plain Python

Process data: readProcessData([0, 1, 2, 3]) of a 4-port master (one read of
the all-ports input object, 132 octets, cut into four byte arrays of the
ports' input lengths) against the bare socket exchange of the same frames;
"read" is master._readGom(37 10 44) alone.

The kinds take turns exchange by exchange and the medians are compared.

Run: python bench/bench_turck_config.py [objects] [exchanges] [rounds]
"""
import random
import socket
import sys
import threading
import time

from _common import (base_driver, print_engine_row, print_overhead, rounds_in_turn, start_echo,
                     stop_echo)
from bench_turck_frames import ECHO_MASTER, HOST, TIMEOUT, BenchBase, BenchMaster, plain_read
from velmora.base import _Korvane as K

CONFIG = bytes.fromhex("39 10 44")
INPUTS = bytes.fromhex("37 10 44")


def py_port_blocks(objects):
    """_turckPortBlocks in plain Python."""
    blocks = total = 0
    for obj in objects:
        for p in range((len(obj) - 6) // 16):
            b = obj[6 + 16 * p:22 + 16 * p]
            b0 = b[0]
            mode = {4: "SIO_INPUT", 8: "SIO_PARAM_INPUT"}.get(b0 & 0x0F, "OPERATE")
            decoded = {"modeCQ": mode, "inspLevel": b0 & 3, "DS": (b0 >> 4) & 3,
                       "vid": int.from_bytes(b[8:10], "little"),
                       "did": int.from_bytes(b[10:13], "little")}
            copy = bytearray(b)
            copy[0] = (b0 & 0xC0) | 3 | (1 << 4)
            total += decoded["vid"] + decoded["did"] + copy[0]
            blocks += 1
    return blocks, total


def py_outputs(cached, writes):
    """_turckOutputs in plain Python."""
    objects = total = 0
    for write in writes:
        out = bytearray(2 + 32 * len(write))
        bits = 0
        for p in range(len(write)):
            if p < 4:
                bits |= cached[0] & (3 << (2 * p))
            data = write[p]
            at = 2 + 32 * p
            if data is None:
                out[at:at + 32] = cached[at:at + 32].ljust(32, b"\0")
            else:
                if len(data) > 32:
                    raise ValueError("output of port %d refused" % p)
                field = bytearray(32)
                for i in range(0, len(data) - 1, 2):
                    field[i], field[i + 1] = data[i + 1], data[i]
                if len(data) % 2:
                    field[len(data)] = data[-1]
                out[at:at + 32] = field
        out[0] = bits
        total += out[0] + len(out)
        objects += 1
    return objects, total



def part_codec(n, rounds):
    rng = random.Random(11)
    objects = [rng.randbytes(6 + 16 * 8) for _ in range(n)]
    assert K._turckPortBlocks(objects) == py_port_blocks(objects)
    print_engine_row("Port blocks: %d objects of 8 ports, best of %d rounds" % (n, rounds),
                     "decode and re-encode one block", lambda: K._turckPortBlocks(objects),
                     lambda: py_port_blocks(objects), 8 * n, rounds)


def part_outputs(n, rounds):
    rng = random.Random(13)
    cached = rng.randbytes(2 + 32 * 8)
    writes = [[rng.randbytes(rng.randint(0, 32)) if p % 2 == 0 else None for p in range(8)]
              for _ in range(n)]
    assert K._turckOutputs(cached, writes) == py_outputs(cached, writes)
    print()
    print_engine_row("Outputs: %d writes of 8 ports, best of %d rounds" % (n, rounds),
                     "merge one write into the output object",
                     lambda: K._turckOutputs(cached, writes), lambda: py_outputs(cached, writes),
                     n, rounds)


def part_read(exchanges, rounds):
    server, port, pinned = start_echo(ECHO_MASTER, HOST)
    try:
        plain = socket.create_connection((HOST, port), TIMEOUT)
        plain.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        stats = base_driver([BenchBase], BenchBase)
        base = stats.__enter__()
        master = BenchMaster(base, HOST, port, {"tcpTimeout": TIMEOUT})
        master._connect()
        master.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        time.sleep = lambda seconds: None  # the fixed pauses set aside
        request = K.TurckIpBaseDriver._reqTcp(71, CONFIG, 0)
        kinds = [("python", lambda: plain_read(plain, request)),
                 ("driver", lambda: master.getPortConfigs()),
                 ("read", lambda: master._readGom(CONFIG)),
                 ("stat", lambda: master._readGom(CONFIG, master._getStat(-1)))]

        def check(name, answer):
            if name in ("python", "read", "stat") and len(answer) != 134:
                raise AssertionError("python: wrong answer")
            if name == "driver" and len(answer) != 8:
                raise AssertionError("driver: wrong answer")

        times = rounds_in_turn(kinds, rounds, exchanges // rounds, 200, check)
        print()
        print("getPortConfigs of 8 ports: %d exchanges per kind, %d rounds, echo master on %s in "
              "its own process%s" % (len(times["python"]), rounds, HOST,
                                     ", each side on a CPU of its own" if pinned else ""))
        print_overhead(times)
        # readProcessData of four ports: one read of the input object.
        inputs = K.TurckIpBaseDriver._reqTcp(71, INPUTS, 0)
        master.numPorts = 4
        master.pdInLen = [2, 4, 8, 16]
        kinds = [("python", lambda: plain_read(plain, inputs)),
                 ("driver", lambda: master.readProcessData([0, 1, 2, 3], None)),
                 ("read", lambda: master._readGom(INPUTS))]

        def check_pd(name, answer):
            if len(answer) != (4 if name == "driver" else 132):
                raise AssertionError("%s: wrong answer" % name)

        times = rounds_in_turn(kinds, rounds, exchanges // rounds, 200, check_pd)
        print()
        print("readProcessData of 4 ports: %d exchanges per kind, %d rounds"
              % (len(times["python"]), rounds))
        print_overhead(times)
        plain.close()
        master.sock.close()
        stats.__exit__(None, None, None)
    finally:
        stop_echo(server)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    exchanges = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    part_codec(n, 5)
    part_outputs(n, 5)
    part_read(exchanges, rounds)


if __name__ == "__main__":
    threading.current_thread().name = "bench"
    main()
