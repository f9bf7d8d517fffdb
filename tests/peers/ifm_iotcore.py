"""A fake ifm IoT-core master behind a send/receive function: the callable
that the telegram layer takes as ``sendRcvFnc``. Later the same master is
put behind HTTP and the USB frame.

Requests, one JSON object each::

    {"code":"request","cid":<n>,"adr":"<data point>/<service>"
     [,"data":{...}][,"auth":{"user":"<base64>","passwd":"<base64>"}]}

Answers, one JSON object each, with the status "code" (200 OK, 230 OK but
the master must be restarted, 404 service not found, 531 IO-Link error with
"error" as hexadecimal text, ...) and the "data" of the service:

- ``<data point>/getdata``: {"value": <value>} (the data point with or
  without its leading "/")
- ``<data point>/setdata`` with {"newvalue": v[, "duration": d]}: stores v;
  no data. A data point in ``reboot`` answers 230.
- ``/getdatamulti`` with {"datatosend": [addresses]}: a dict address ->
  item, each {"code": 200, "data": <value>}, or for an unknown data point
  {"code": 404, "data": null}.
- ``gettree`` (with or without the leading "/"): the tree (with data
  {"adr": <node>, "level": <n>}: that node, cut below n levels, its data
  points then without their services).
- ``.../iolinkdevice/iolreadacyclic`` with {"index": i, "subindex": s}: the
  device's parameter as hexadecimal text ({"value": "0A1B"}), an IO-Link
  error (531, "error": "8011" for a parameter the device lacks);
  ``iolwriteacyclic`` with "value" too: stores it (see ``acyclic``).
- ``<data point>/datachanged/subscribe`` (``unsubscribe``,
  ``getsubscriptioninfo``) with "callback" (and "datatosend", "duration"):
  the master's subscriptions (see ``datachanged``).
- ``.../datastorage/`` services of a port ("size", "getblobdata",
  "start_stream_set", "stream_set"): its data-storage image in ``ds``
  (see ``data_storage``).
- a data point in ``unavailable`` (or below it): 503, as a master answers
  for a port without device.
- anything else: {"code": 404}.

The port data points of a four-port master are in ``VALUES``
(``port_values`` makes those of one port: mode, pin-2 mode, validation and
backup settings, device status and identifier, cycle time, process data,
pin-2 lines, the event data point, the smob switch), with two timer counters
and the smob settings.

The forms recorded from real masters are sent too: multi-read keys without
the leading "/" of the request (``slash_keys`` False), values as JSON
numbers as well as texts, answers with extra "cid" and "adr" members and
"code" last (``layout`` "real"; "plain" gives {"code", "data"} only), a
"cid" other than the request's (``answer_cid``), tree nodes with
"profiles" and a "format" with "namespace" and "encoding".

The master is a scripted peer (``peers.scripted``) whose requests are
keyed by their "adr": ``on(adr, reply)`` scripts what every request for
``adr`` gets instead of the model's answer, ``once(adr, reply)`` the next
one only (a dict is sent as JSON, str or bytes as they are; a callable
takes the request). ``calls`` holds the six arguments of every call,
``requests`` the request objects as parsed here. A request that gets no
reply raises TimeoutError, as a carrier whose master stays silent.
"""

import base64
import copy
import json

from peers.scripted import ScriptedPeer

SERVICES = [{"identifier": "getdata", "type": "service"},
            {"identifier": "setdata", "type": "service"}]
READ_ONLY = [{"identifier": "getdata", "type": "service"}]


def point(name, fmt="string", services=SERVICES, valuelist=None, **extra):
    """A data point node with its services."""
    form = {"type": fmt, "namespace": "json", "encoding": "utf-8"}
    if valuelist is not None:
        form["valuation"] = {"valuelist": {str(k): v for k, v in valuelist.items()}}
    node = {"identifier": name, "type": "data", "format": form,
            "subs": copy.deepcopy(services)}
    node.update(extra)
    return node


def structure(name, *subs, **extra):
    node = {"identifier": name, "type": "structure", "subs": list(subs)}
    node.update(extra)
    return node


def service(name, **extra):
    node = {"identifier": name, "type": "service"}
    node.update(extra)
    return node


FIELDBUS = {0: "none", 1: "EtherNet/IP", 2: "PROFINET", 3: "EtherCAT"}
MODES = {0: "inactive", 1: "digital input", 2: "digital output", 3: "IO-Link"}


def port(n):
    return structure(
        "port[%d]" % n,
        point("mode", "enum", valuelist=MODES),
        point("comstatus", "enum", READ_ONLY, valuelist={0: "off", 1: "preoperate", 2: "operate"}),
        structure("iolinkdevice",
                  point("pdin", "binary", READ_ONLY, profiles=["processdata"]),
                  point("pdout", "binary"),
                  point("iolinkevent", "string", READ_ONLY)),
        point("portevent", "string", READ_ONLY),
        structure("powercontrol", point("enable", "enum", valuelist={0: "off", 1: "on"}),
                  point("current", "number", READ_ONLY)),
        structure("datastorage", point("chunksize", "number", READ_ONLY),
                  point("size", "number", READ_ONLY), service("getblobdata"),
                  service("start_stream_set"), service("stream_set")))


def make_tree():
    """The data-point tree of a small four-port master."""
    return {"identifier": "AL1350", "type": "device", "subs": [
            structure("deviceinfo",
                      point("productcode", services=READ_ONLY),
                      point("serialnumber", services=READ_ONLY),
                      point("swrevision", services=READ_ONLY),
                      point("bootloaderrevision", services=READ_ONLY),
                      point("fieldbustype", "enum", READ_ONLY, valuelist=FIELDBUS),
                      point("hwrevision", services=READ_ONLY),
                      point("vendor", services=READ_ONLY),
                      point("devicefamily", services=READ_ONLY),
                      profiles=["deviceinfo"]),
            structure("devicetag",
                      point("applicationtag"), point("applicationgroup"),
                      point("machinecode"), point("tenant")),
            structure("firmware", service("reboot"), service("signal")),
            structure("iolinkmaster", *[port(n) for n in range(1, 5)]),
            structure("processdatamaster", point("temperature", "number", READ_ONLY),
                      point("voltage", "number", READ_ONLY)),
            structure("timer[1]", point("interval", "number"), point("counter", "number")),
            structure("timer[2]", point("interval", "number"), point("counter", "number")),
            structure("iotsetup", point("smob", "string"),
                      point("accessrights", "enum",
                            valuelist={0: "Fieldbus + IoT", 1: "Fieldbus + IoT (read-only)",
                                       2: "IoT only"}),
                      structure("security", point("securitymode", "enum",
                                                  valuelist={0: "off", 1: "on"}),
                                point("password", "string", services=[SERVICES[1]]))),
            structure("fieldbussetup", point("fieldbusfirmware", "string", READ_ONLY)),
    ]}


VALUES = {
    "/deviceinfo/productcode": "AL1350",
    "/deviceinfo/serialnumber": "000201234567",
    "/deviceinfo/swrevision": "2.1.32",
    "/deviceinfo/bootloaderrevision": "1.0.3",
    "/deviceinfo/fieldbustype": 2,
    "/deviceinfo/hwrevision": "AB",
    "/deviceinfo/vendor": "ifm electronic gmbh",
    "/deviceinfo/devicefamily": "IoT-Core",
    "/devicetag/applicationtag": "line 4",
    "/devicetag/applicationgroup": "",
    "/devicetag/machinecode": "M-17",
    "/devicetag/tenant": "hall B",
    "/processdatamaster/temperature": 37,
    "/processdatamaster/voltage": 23.9,
    "/timer[1]/interval": 100,
    "/timer[2]/interval": 500,
}


def port_values(n, mode=3, status=2, deviceid=1025, pin2mode=1, dsmode=0, vid=0, did=0):
    """The data points of port ``n`` (counted from 1): an IO-Link device in
    OPERATE unless told otherwise. ``pin2mode`` None leaves the data point out
    (a master whose pin 2 is an input only)."""
    base = "/iolinkmaster/port[%d]/" % n
    values = {base + "mode": mode,
              base + "validation_datastorage_mode": dsmode,
              base + "validation_vendorid": vid,
              base + "validation_deviceid": did,
              base + "mastercycletime_actual": 2.3,
              base + "iolinkdevice/status": status,
              base + "iolinkdevice/deviceid": deviceid,
              base + "iolinkdevice/pdin": "0A1B",
              base + "iolinkdevice/pdout": "",
              base + "iolinkdevice/iolinkevent": "",
              base + "pin2in": 0,
              base + "pin2out": 0,
              base + "senddatatosmob": 0,
              base + "powercontrol/enable": 1,
              base + "powercontrol/current": 120 + n,
              base + "datastorage/chunksize": 256}
    if pin2mode is not None:
        values[base + "pin2mode"] = pin2mode
    return values


def ports_values(count, **settings):
    values = {}
    for n in range(1, count + 1):
        values.update(port_values(n, **settings))
    return values


VALUES.update(ports_values(4))
VALUES.update({"/timer[1]/counter": 0, "/timer[2]/counter": 0, "/iotsetup/smob/ip": "",
               "/iotsetup/smob/port": 0, "/iotsetup/smob/interval": 0,
               "/iotsetup/smob": "", "/iotsetup/accessrights": 0,
               "/iotsetup/security/securitymode": 1, "/iotsetup/security/password": "",
               "/fieldbussetup/fieldbusfirmware": "1.4"})

# The parameters of the devices (index -> octets as stored): Direct
# Parameter page 1 (index 0: revision 1.1, vendor ID 310, device ID 1025) and
# identification objects, zero padded as devices often send them.
IDENT = {0: bytes.fromhex("00001e0011020001360004010000 0000"),
         16: b"ifm electronic gmbh\0\0", 17: b"TV7105", 18: b"TV7105\0", 19: b"",
         21: b"000123", 23: b"V1.2"}


def cut_tree(node, level):
    """The node with ``level`` levels of children; data points at the cut
    come without their services."""
    node = dict(node)
    if "subs" in node:
        if level <= 0:
            del node["subs"]
        else:
            node["subs"] = [cut_tree(s, level - 1) for s in node["subs"]]
    return node


def find(tree, adr):
    node = tree
    for name in adr.strip("/").split("/"):
        node = next(s for s in node["subs"] if s["identifier"] == name)
    return node


ISDU_SERVICES = ("/iolreadacyclic", "/iolwriteacyclic")


class _Collect:
    """The replies played for one request, kept in a list."""

    def __init__(self, into):
        self.put = into.append

    def flush(self):
        pass


class IfmIotCoreMaster(ScriptedPeer):
    """The fake master (see the module text)."""

    name = "ifm IoT-core master"

    def __init__(self, tree=None, values=None, layout="real", slash_keys=False,
                 answer_cid=None, reboot=(), as_bytes=True, unavailable=(), isdu=None):
        super().__init__()
        self.tree = make_tree() if tree is None else tree
        self.values = dict(VALUES if values is None else values)
        self.layout = layout
        self.slash_keys = slash_keys
        self.answer_cid = answer_cid
        self.reboot = set(reboot)
        self.as_bytes = as_bytes
        self.unavailable = set(unavailable)
        self.isdu = {} if isdu is None else dict(isdu)
        self.isdu_errors = {}
        self.subscriptions = {}
        self.ds = {}
        self.ds_stream = {}
        self.calls = []
        self.unscripted = [lambda req: [self.answer(req)]]

    def key(self, request):
        return request["adr"]

    @staticmethod
    def _reply_of(reply):
        if isinstance(reply, dict):
            return json.dumps(reply).encode()
        return reply.encode() if isinstance(reply, str) else bytes(reply)

    def __call__(self, address, request, stat, auth, noLock, timeout):
        self.calls.append((address, request, stat, auth, noLock, timeout))
        req = json.loads(request)
        replies = []
        self._play(req, self._received(req), _Collect(replies))
        if not replies:
            raise TimeoutError("no answer to " + req["adr"])
        return replies[0] if self.as_bytes else replies[0].decode()

    # -- the services ----------------------------------------------------------
    def answer(self, req):
        adr, data = req["adr"], req.get("data") or {}
        if adr.endswith(("/getdata", "/setdata")) and not adr.startswith("/"):
            adr = "/" + adr  # a data point named without the leading "/"
        if adr.rsplit("/", 1)[0] in self.unavailable or adr in self.unavailable:
            return self.reply(req, 503)
        if adr.endswith(ISDU_SERVICES):
            return self.acyclic(req, adr, data)
        if "/datachanged/" in adr:
            return self.datachanged(req, adr, data)
        if "/datastorage/" in adr:
            answer = self.data_storage(req, adr, data)
            if answer is not None:
                return answer
        if adr.lstrip("/") == "gettree":
            tree = self.tree
            if "adr" in data:
                tree = find(tree, data["adr"])
            if "level" in data:
                tree = cut_tree(tree, data["level"])
            return self.reply(req, 200, tree)
        if adr == "/getdatamulti":
            items = {}
            for a in data["datatosend"]:
                key = a if self.slash_keys else a.lstrip("/")
                if a in self.values:
                    items[key] = {"code": 200, "data": self.values[a]}
                else:
                    items[key] = {"code": 404, "data": None}
            return self.reply(req, 200, items)
        if adr.endswith("/getdata") and adr[:-8] in self.values:
            return self.reply(req, 200, {"value": self.values[adr[:-8]]})
        if adr.endswith("/setdata") and adr[:-8] in self.values:
            self.values[adr[:-8]] = data["newvalue"]
            return self.reply(req, 230 if adr[:-8] in self.reboot else 200)
        return self.reply(req, 404)

    def acyclic(self, req, adr, data):
        """An ISDU read or write of the device at the port of ``adr``: the
        octets of ``isdu[(port, index, subindex)]`` (else of ``IDENT[index]``
        for subindex 0) as hexadecimal text, an
        IO-Link error (531) from ``isdu_errors``, 503 for a port whose status
        data point is unavailable, 404 for a port the master lacks."""
        device = adr.rsplit("/", 1)[0]
        port = int(device.split("port[")[1].split("]")[0])
        if device + "/status" in self.unavailable:
            return self.reply(req, 503)
        if "/iolinkmaster/port[%d]/mode" % port not in self.values:
            return self.reply(req, 404)
        key = (port, data["index"], data["subindex"])
        if key in self.isdu_errors:
            answer = self.reply(req, 531)
            answer["error"] = self.isdu_errors[key]
            return answer
        if adr.endswith("/iolwriteacyclic"):
            self.isdu[key] = bytes.fromhex(data["value"])
            return self.reply(req, 200)
        value = self.isdu.get(key, IDENT.get(key[1]) if key[2] == 0 else None)
        if value is None:
            answer = self.reply(req, 531)
            answer["error"] = "8011"
            return answer
        return self.reply(req, 200, {"value": value.hex().upper()})

    def data_storage(self, req, adr, data):
        """The data-storage area of a port: ``ds[port]`` holds its image
        (octets). "size" answers the image's length (0 without one),
        "getblobdata" {"pos", "length"} a slice in base64, "start_stream_set"
        {"size"} begins a new image and "stream_set" {"value"} appends base64
        octets to it; the image is stored once it has its size. A port
        without "datastorage/chunksize" among the values lacks them all
        (404). None: not a data-storage request of a port."""
        base, service = adr.split("/datastorage/")
        n = int(base.split("port[")[1].rstrip("]"))
        if base + "/datastorage/chunksize" not in self.values:
            return self.reply(req, 404)
        if service == "size/getdata":
            return self.reply(req, 200, {"value": len(self.ds.get(n, b""))})
        if service == "getblobdata":
            part = self.ds[n][data["pos"]:data["pos"] + data["length"]]
            return self.reply(req, 200, {"data": base64.b64encode(part).decode()})
        if service == "start_stream_set":
            self.ds_stream[n] = (data["size"], bytearray())
            return self.reply(req, 200)
        if service == "stream_set":
            size, image = self.ds_stream[n]
            image += base64.b64decode(data["value"])
            if len(image) >= size:
                self.ds[n] = bytes(image)
            return self.reply(req, 200)
        return None

    def datachanged(self, req, adr, data):
        """A subscription of ``callback`` to the data point before
        "/datachanged/": "subscribe" keeps it in ``subscriptions[(data
        point, callback)]`` (its "datatosend" and "duration"),
        "unsubscribe" drops it, "getsubscriptioninfo" answers
        {"subscription": whether there is one, "callback": callback}."""
        point, service = adr.split("/datachanged/")
        if point not in self.values:
            return self.reply(req, 404)
        key = (point, data["callback"])
        if service == "subscribe":
            self.subscriptions[key] = {k: v for k, v in data.items() if k != "callback"}
        elif service == "unsubscribe":
            self.subscriptions.pop(key, None)
        elif service == "getsubscriptioninfo":
            return self.reply(req, 200, {"subscription": key in self.subscriptions,
                                         "callback": data["callback"]})
        else:
            return self.reply(req, 404)
        return self.reply(req, 200)

    def reply(self, req, code, data=None):
        if self.layout == "plain":
            answer = {"code": code}
            if data is not None:
                answer["data"] = data
            return answer
        answer = {"cid": req["cid"] if self.answer_cid is None else self.answer_cid}
        if data is not None:
            answer["data"] = data
        answer["adr"] = req["adr"]
        answer["code"] = code
        return answer


# The master's answers as bytes, as str, and in a form only the host's JSON
# reader takes (a member with a non-ASCII text in front), so that tests can
# check that the engine's reading and the host's agree.
def host_only(reply):
    text = reply.decode() if isinstance(reply, bytes) else reply
    return '{"note":"m\u00e4ster",' + text.lstrip()[1:] if text.lstrip().startswith("{") \
        else text


FORMS = {
    "bytes": lambda r: r.encode() if isinstance(r, str) else r,
    "str": lambda r: r.decode() if isinstance(r, bytes) else r,
    "host reader": host_only,
}


class FormedMaster(IfmIotCoreMaster):
    """The fake master with its answers passed through ``form``."""

    def __init__(self, form=FORMS["bytes"], **settings):
        super().__init__(**settings)
        self.form = form

    def __call__(self, *args):
        return self.form(super().__call__(*args))
