"""A master answering the "Toy" vendor's UDP discovery, and a sender of
datagrams that are not the vendor's.

Wire format: the discovery request is the datagram ``b"TOY?"``; the answer
is ``b"TOY!"`` followed by nine ASCII fields joined by ";": MAC address,
firmware version, vendor ID and device ID (decimal), name, vendor, product,
product code, serial number. A master answers to the sender's address and
port, from its own address and the discovery port.

``ToyUdpMaster(host, port, fields, ignore, junk)`` takes requests sent to
``host`` and broadcasts to 127.255.255.255 (the broadcast address of the
loopback network 127.0.0.0/8), both on ``port``. It ignores the first
``ignore`` requests and sends ``junk`` foreign datagrams before each answer.
Kept: ``requests``, ``(how, sender)`` of each request, ``how`` being
"direct" or "broadcast".

``Chatter(target, sender, data)`` sends a foreign datagram (``data``,
b"PD\\x00\\x01" unless given) from ``sender`` to ``target`` every 5 ms until
closed (a master streaming to the driver's socket).

``free_port(hosts)`` is a UDP port free on every one of ``hosts``.
"""

import select
import socket
import threading

BROADCAST = "127.255.255.255"
POLL = 0.05


def free_port(hosts):
    for _ in range(50):
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind((hosts[0], 0))
        port = probe.getsockname()[1]
        taken = [probe]
        try:
            for host in hosts[1:] + [BROADCAST]:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                taken.append(s)
                s.bind((host, port))
            return port
        except OSError:
            continue
        finally:
            for s in taken:
                s.close()
    raise RuntimeError("no free UDP port")


def fields(host, serial="S-%s"):
    """The nine answer fields of a master at ``host``."""
    last = host.rsplit(".", 1)[1]
    return ["00:02:01:00:00:%02x" % int(last), "1.%s" % last, "1234", str(int(last) + 10),
            "toy" + last, "Toy", "TM-" + last, "C" + last,
            serial % last if "%" in serial else serial]


class ToyUdpMaster:
    def __init__(self, host, port, fields, ignore=0, junk=0):
        self.host = host
        self.port = port
        self.fields = list(fields)
        self.ignore = ignore
        self.junk = junk
        self.requests = []
        self._stop = threading.Event()
        self._direct = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._direct.bind((host, port))
        self._broadcast = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._broadcast.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._broadcast.bind((BROADCAST, port))
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self._direct, self._broadcast], [], [], POLL)
            for s in ready:
                data, sender = s.recvfrom(2048)
                if data != b"TOY?":
                    continue
                self.requests.append(("direct" if s is self._direct else "broadcast", sender))
                if self.ignore:
                    self.ignore -= 1
                    continue
                for _ in range(self.junk):
                    self._direct.sendto(b"JUNK", sender)
                self._direct.sendto(b"TOY!" + ";".join(self.fields).encode("ascii"), sender)

    def close(self):
        self._stop.set()
        self._thread.join(2.0)
        self._direct.close()
        self._broadcast.close()


class Chatter:
    def __init__(self, target, sender="127.0.0.4", data=b"PD\x00\x01"):
        self.sent = 0
        self.data = data
        self._stop = threading.Event()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind((sender, 0))
        self._target = target
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.005):
            self._sock.sendto(self.data, self._target)
            self.sent += 1

    def close(self):
        self._stop.set()
        self._thread.join(2.0)
        self._sock.close()
