"""A master with the IO-Link JSON REST API as the driver's own answer forms
describe it, on the scripted peer's HTTP server.

Wire form: every resource lies under "/iolink/v1/"; a GET answers a JSON
document with status 200; a failure answers the API's error object
``{"code": <API code>, "text": <text>}`` with its HTTP status, an error of
the IO-Link device adding ``"iolinkError": {"code": <IO-Link code>,
"text": <text>}``; a path that is no resource answers 404 with code 301.

``RestMaster(gateway=None, master=None, ports=4)`` serves the gateway's
identification ("gateway/identification": ``GATEWAY`` or ``gateway``) and
master 1's ("masters/1/identification": ``MASTER`` or ``master``), and a
master 1 of ``ports`` ports: "masters/1/capabilities" with its
"numberOfPorts", and per port p (from 1) its "configuration" (IO-Link
autostart, I/Q a digital input), its "status" (a device online) and below
"devices/master1port<p>/" the device's "identification", its parameters
(index 0: the Direct Parameter page 1, ``page1(p)``; 16: the vendor name)
as {"value": [octets]}, and its process data: "processdata/getdata/value"
(two octets of IO-Link input, valid, I/Q low) and
"processdata/setdata/value"; a POST to "processdata/value" merges into
the latter.

"gateway/events": ``events``, the gateway's event list, newest first; the
query "?bottom=<n>" answers its first n entries. ``event(port, code, ...)``
makes an entry.

``resources``: path -> the JSON object the path holds; a GET answers it,
a POST answers 204 without a body, merging the members of an object sent
into it. ``config(p)``, ``status(p)``, ``device(p)`` are the objects of port
p (from 0). ``error(code, text, status)`` and ``iolink_error(code, text)``
are error answers, for ``answers``, ``pages`` or a script.
"""

import json
from urllib.parse import parse_qs, urlsplit

from peers.scripted import HttpPeer

ROOT = "/iolink/v1/"

GATEWAY = {
    "macAddress": "00:02:72:10:20:30", "serialNumber": "GW-0042", "productId": "GW-8",
    "vendorName": "Gateway Works", "productName": "REST gateway 8",
    "hardwareRevision": "2", "firmwareRevision": "1.4.2",
}
MASTER = {
    "vendorName": "Gateway Works", "vendorId": 1234, "masterId": 7,
    "masterType": "Master acc. V1.1", "serialNumber": "M-0042", "orderCode": "GW-8-M",
    "productName": "IO-Link master 8", "productId": "GW-8-M",
    "hardwareRevision": "2", "firmwareRevision": "1.4.2",
}


def document(value, status=200):
    return (status, json.dumps(value).encode())


def error(code, text=None, status=400, name="text"):
    """The API's error object; ``text`` None leaves the member out."""
    body = {"code": code}
    if text is not None:
        body[name] = text
    return document(body, status)


def page1(port, vendor=1234, device=None):
    """The Direct Parameter page 1 of a device: master cycle time 3.0 ms
    (0x1E), ISDU supported, revision 1.1, 2 octets in, 1 out, the vendor
    and device ID (default 100 + port)."""
    device = 100 + port if device is None else device
    return ([0x00, 0x1E, 0x1E, 0x01, 0x11, 0x81, 0x80] + list(vendor.to_bytes(2, "big"))
            + list(device.to_bytes(3, "big")) + [0, 0, 0, 0])


def event(port=None, code=0x1800, mode="APPEARS", severity="ERROR", text="event", count=0,
          time="2026-12-12T10:00:00.000Z", alias=None):
    """A gateway event of port (from 0; None: of master 1), count telling
    events with the same content apart."""
    origin = {"masterNumber": 1}
    if port is not None:
        origin["portNumber"] = port + 1
    if alias is not None:
        origin["deviceAlias"] = alias
    return {"time": time, "severity": severity, "origin": origin,
            "message": {"code": code, "mode": mode, "text": "%s %d" % (text, count)}}


def iolink_error(code, text="", status=400, api=311, name="text"):
    return document({"code": api, name: "IO-Link parameter access error",
                     "iolinkError": {"code": code, name: text}}, status)


class RestMaster(HttpPeer):
    name = "REST master"
    errorText = "text"

    def __init__(self, gateway=None, master=None, ports=4):
        super().__init__()
        self.pages[ROOT + "gateway/identification"] = document(
            GATEWAY if gateway is None else gateway)
        self.pages[ROOT + "masters/1/identification"] = document(
            MASTER if master is None else master)
        self.missing = error(301, "Resource not found", 404, self.errorText)
        self.resources = {ROOT + "masters/1/capabilities": {"numberOfPorts": ports}}
        for p in range(ports):
            self.resources[self.port_path(p) + "configuration"] = {
                "mode": "IOLINK_AUTOSTART", "iqConfiguration": "DIGITAL_INPUT"}
            self.resources[self.port_path(p) + "status"] = {"statusInfo": "DEVICE_ONLINE"}
            device = self.device_path(p)
            self.resources[device + "identification"] = {
                "vendorId": 1234, "deviceId": 100 + p, "vendorName": "Gateway Works",
                "productName": "Sensor %d" % (p + 1)}
            self.resources[device + "parameters/0/value"] = {"value": page1(p)}
            self.resources[device + "parameters/16/value"] = {"value": list(b"Gateway Works")}
            self.resources[device + "processdata/getdata/value"] = {
                "iolink": {"valid": True, "value": [p, p + 1]}, "iqValue": False}
            self.resources[device + "processdata/setdata/value"] = {
                "iolink": {"valid": True, "value": [0]}, "iqValue": False}
        self.events = []

    @staticmethod
    def port_path(port, master=1):
        return ROOT + "masters/%d/ports/%d/" % (master, port + 1)

    @staticmethod
    def device_path(port, master=1):
        return ROOT + "devices/master%dport%d/" % (master, port + 1)

    def config(self, port):
        return self.resources[self.port_path(port) + "configuration"]

    def status(self, port):
        return self.resources[self.port_path(port) + "status"]

    def device(self, port):
        return self.resources[self.device_path(port) + "identification"]

    def _page(self, record):
        if self.answers:
            return [self.answers.pop(0)]
        method, body, key = record[0], record[3], self.key(record)
        if key == ROOT + "gateway/events" and method == "GET":
            bottom = parse_qs(urlsplit(record[1]).query).get("bottom")
            return [document(self.events[:int(bottom[0])] if bottom else self.events)]
        if key.endswith("/processdata/value") and method == "POST":
            key = key[:-len("value")] + "setdata/value"
        if method == "POST" and key not in self.resources and "/parameters/" in key:
            self.resources[key] = {}   # a parameter written first
        held = self.resources.get(key)
        if held is not None:
            if method == "GET":
                return [document(held)]
            if method == "POST":
                sent = json.loads(body) if body else None
                if isinstance(sent, dict):
                    held.update(sent)
                return [(204, b"")]
        return [self.pages.get(key, self.missing)]
