"""A Turck master answering the Turck discovery over UDP.

Wire format: requests come to UDP port 58553 in two forms, both beginning
5E 13 06 03:

  short      then 02 01 01 (sent by broadcast): every master answers
  addressed  then 04 01 0C; octets 20-25 the MAC address of the master that
             is to answer, octet 141 the request id

The answer goes to the sender's address and port: 256 octets, beginning
5E 13 06 03 04; the master's IPv4 address in octets 8-11 (first octet
first), its MAC address in 20-25, the product name from 44 (at most 97
octets, zero-padded), the request id of an addressed request echoed in
octet 141 (0 for a short one), the master's name from 148 (zero-padded).

``TurckUdpMaster(host, port, ip, mac, product, name)`` takes requests sent
to ``host`` and broadcasts to 127.255.255.255 (the loopback network's
broadcast address), both on ``port``. ``raw`` (octets) is sent instead of
the answer when set; ``rid`` (an integer) is echoed instead of the
request's id when set. Kept: ``requests``, (how, octets, sender) of each
request, how being "direct" or "broadcast"; ``wait_requests(n)`` waits for
n of them.
"""

import select
import socket
import threading

BROADCAST = "127.255.255.255"
POLL = 0.05
PORT = 58553


def answer_datagram(ip, mac, product, name, rid):
    d = bytearray(256)
    d[0:5] = bytes.fromhex("5E 13 06 03 04")
    d[8:12] = bytes(int(x) for x in ip.split("."))
    d[20:26] = bytes.fromhex(mac.replace(":", ""))
    p = product.encode("utf-8")[:97]
    d[44:44 + len(p)] = p
    d[141] = rid
    n = name.encode("utf-8")[:108]
    d[148:148 + len(n)] = n
    return bytes(d)


class TurckUdpMaster:
    def __init__(self, host="127.0.0.2", port=PORT, ip=None, mac="00:07:46:0a:1b:2c",
                 product="TBEN-S2-4IOL", name="master-1"):
        self.ip = ip or host
        self.mac = mac
        self.product = product
        self.name = name
        self.raw = None
        self.rid = None
        self.requests = []
        self._arrived = threading.Condition()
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
                try:
                    data, sender = s.recvfrom(2048)
                except OSError:
                    return
                how = "direct" if s is self._direct else "broadcast"
                with self._arrived:
                    self.requests.append((how, data, sender))
                    self._arrived.notify_all()
                answer = self._answer(data)
                if answer is not None:
                    self._direct.sendto(answer, sender)

    def _answer(self, data):
        if data[:4] != bytes.fromhex("5E 13 06 03") or len(data) < 7:
            return None
        if data[4:7] == bytes.fromhex("02 01 01"):
            rid = 0
        elif data[4:7] == bytes.fromhex("04 01 0C") and len(data) > 141:
            if data[20:26] != bytes.fromhex(self.mac.replace(":", "")):
                return None
            rid = data[141]
        else:
            return None
        if self.raw is not None:
            return self.raw
        return answer_datagram(self.ip, self.mac, self.product, self.name,
                               rid if self.rid is None else self.rid)

    def wait_requests(self, n, timeout=5.0):
        with self._arrived:
            return self._arrived.wait_for(lambda: len(self.requests) >= n, timeout)

    def close(self):
        self._stop.set()
        self._thread.join(2.0)
        self._direct.close()
        self._broadcast.close()
