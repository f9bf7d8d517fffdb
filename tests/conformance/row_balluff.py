"""Balluff: a TMG-IP master of vendor ID 888 (``peers.tmg_udp``) with its
web server (``peers.balluff_web``) reached through the base driver's HTTP
pool."""

from conformance.row_tmg_ip import A, TmgIpRow
from fakes.network import route_http
from peers.balluff_web import BalluffWeb
from velmora.base._Korvane import BalluffMasterDriver


class BalluffRow(TmgIpRow):
    name = "Balluff"
    driver = BalluffMasterDriver

    def peer(self, env):
        fake = super().peer(env, vendorId=888, deviceId=5329730)
        fake.web = env.closing(BalluffWeb())
        route_http(env.monkeypatch, {A: fake.web})
        return fake

    def peer_ports(self, fake):
        return {fake.peer.port, int(fake.web.address.rsplit(":", 1)[1])}


ROW = BalluffRow()
