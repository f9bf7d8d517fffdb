"""The master of the toy family (tests/toyfamily) on UDP at a loopback
address, a ``peers.scripted.UdpPeer`` answering from a script by command
code.

Wire format, one frame per datagram: a request is ``b"Q"``, the port, the
command code and its payload; an answer ``b"A"``, the port, the code and the
payload, sent to the request's sender; unasked, a master sends events,
``b"E"``, the port and the event code. A ping, the request of code 0
(``PING``) of any port, is answered with the port and that code.

``answer(port, code, payload)`` and ``event(port, code)`` make frames.
``ToyFamilyMaster(host)`` listens on a free port of ``host`` (``address``);
``on(code, *replies)`` scripts the replies to the requests of that code
(pings are answered unless a script says otherwise).
"""

from peers.scripted import UdpPeer


def answer(port, code, payload=b""):
    return bytes([ord("A"), port, code]) + bytes(payload)


def event(port, code):
    return bytes([ord("E"), port, code])


PING = 0


class ToyFamilyMaster(UdpPeer):
    name = "toy family master"

    def __init__(self, host="127.0.0.1"):
        super().__init__(host)
        self.on(PING, lambda q: [answer(q[1], PING)])

    def key(self, request):
        return request[2] if len(request) >= 3 and request[:1] == b"Q" else None
