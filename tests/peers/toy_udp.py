"""A master answering the "Toy" vendor's UDP discovery, and a sender of
datagrams that are not the vendor's.

Wire format: the discovery request is the datagram ``b"TOY?"``; the answer
is ``b"TOY!"`` followed by nine ASCII fields joined by ";": MAC address,
firmware version, vendor ID and device ID (decimal), name, vendor, product,
product code, serial number. A master answers to the sender's address and
port, from its own address and the discovery port.

``ToyUdpMaster(host, port, fields, ignore, junk)``, a
``peers.scripted.UdpPeer``, takes requests sent to
``host`` and broadcasts to 127.255.255.255 (the broadcast address of the
loopback network 127.0.0.0/8), both on ``port``. It ignores the first
``ignore`` requests and sends ``junk`` foreign datagrams before each answer.
Kept: ``requests``, ``(how, sender)`` of each request, ``how`` being
"direct" or "broadcast".

``Chatter(target, sender, data)`` sends a foreign datagram (``data``,
b"PD\\x00\\x01" unless given) from ``sender`` to ``target`` every 5 ms until
closed (a master streaming to the driver's socket), a
``peers.scripted.Pusher``.

``free_port(hosts)`` is a UDP port free on every one of ``hosts`` and at the
broadcast address, for a peer made at once (fake masters made later take a
``peers.scripted.UdpPortReservation``, which holds the port meanwhile).
"""

import socket

from peers.scripted import Pusher, UdpPeer, UdpPortReservation

BROADCAST = "127.255.255.255"


def free_port(hosts):
    reservation = UdpPortReservation(hosts, free_at=[BROADCAST])
    reservation.close()
    return reservation.port


def fields(host, serial="S-%s"):
    """The nine answer fields of a master at ``host``."""
    last = host.rsplit(".", 1)[1]
    return ["00:02:01:00:00:%02x" % int(last), "1.%s" % last, "1234", str(int(last) + 10),
            "toy" + last, "Toy", "TM-" + last, "C" + last,
            serial % last if "%" in serial else serial]


class ToyUdpMaster(UdpPeer):
    name = "toy udp master"

    def __init__(self, host, port, fields, ignore=0, junk=0):
        super().__init__(host, port)
        self.fields = list(fields)
        self.ignore = ignore
        self.junk = junk
        self._broadcast = self.listen(BROADCAST, port)
        self.unscripted = [self._answer]

    def record_of(self, sock, data, sender):
        if data == b"TOY?":
            return ("direct" if sock is self._sock else "broadcast", sender)
        return None

    def _answer(self, request):
        return [b"JUNK"] * self.junk + [b"TOY!" + ";".join(self.fields).encode("ascii")]


class Chatter(Pusher):
    def __init__(self, target, sender="127.0.0.4", data=b"PD\x00\x01"):
        self.data = data
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind((sender, 0))
        super().__init__(lambda d: self._sock.sendto(d, target), data)

    def close(self):
        ended = super().close()
        self._sock.close()
        return ended
