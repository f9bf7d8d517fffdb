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

``TurckUdpMaster(host, port, ip, mac, product, name)``, a
``peers.scripted.UdpPeer``, takes requests sent to ``host`` and broadcasts
to 127.255.255.255 (the loopback network's broadcast address), both on
``port``. ``raw`` (octets) is sent instead of the answer when set; ``rid``
(an integer) is echoed instead of the request's id when set. Kept:
``requests``, (how, octets, sender) of each request, how being "direct" or
"broadcast".
"""

from peers.scripted import UdpPeer

BROADCAST = "127.255.255.255"
PORT = 58553
MAGIC = bytes.fromhex("5E 13 06 03")


def answer_datagram(ip, mac, product, name, rid):
    d = bytearray(256)
    d[0:5] = MAGIC + b"\x04"
    d[8:12] = bytes(int(x) for x in ip.split("."))
    d[20:26] = bytes.fromhex(mac.replace(":", ""))
    p = product.encode("utf-8")[:97]
    d[44:44 + len(p)] = p
    d[141] = rid
    n = name.encode("utf-8")[:108]
    d[148:148 + len(n)] = n
    return bytes(d)


class TurckUdpMaster(UdpPeer):
    name = "turck udp master"

    def __init__(self, host="127.0.0.2", port=PORT, ip=None, mac="00:07:46:0a:1b:2c",
                 product="TBEN-S2-4IOL", name="master-1"):
        super().__init__(host, port)
        self.ip = ip or host
        self.mac = mac
        self.product = product
        self.master_name = name
        self.raw = None
        self.rid = None
        self.listen(BROADCAST, port)
        self.unscripted = [self._answer]

    def record_of(self, sock, data, sender):
        self.senders.append(sender)
        return ("direct" if sock is self._sock else "broadcast", data, sender)

    def _answer(self, data):
        if data[:4] != MAGIC or len(data) < 7:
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
            return [self.raw]
        return [answer_datagram(self.ip, self.mac, self.product, self.master_name,
                                rid if self.rid is None else self.rid)]
