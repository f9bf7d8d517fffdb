"""The ifm master driver over the fake IoT-core master: the master-bound
telegram methods, the port count, port status and activity, ISDU access,
device identification and the text form."""

import json

import pytest

from peers.ifm_iotcore import IfmIotCoreMaster, ports_values
from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base._KorvaneBase import IoddMasterDriver

Mode = IoddMasterDriver.Mode
DEV1 = "/iolinkmaster/port[1]/iolinkdevice/"
SERIAL = "/deviceinfo/serialnumber/getdata"


def requests(fake):
    return [json.loads(call[1]) for call in fake.calls]


def addresses(fake):
    return [r["adr"] for r in requests(fake)]


# ---------------------------------------------------------------------------
# Port count.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("count", [1, 4, 16])
def test_the_port_count_is_the_number_of_ports_that_answer(make_master, count):
    fake = IfmIotCoreMaster(values=ports_values(count))
    m = make_master(fake)
    assert m.numPorts == count
    assert m._status == [0] * count
    assert m._portModes == [Mode.OPERATE] * count
    assert len(m._dioModes) == len(m._inspLevels) == count
    assert m._portsActivated == [True] * count
    # the probing stops at the first port that fails (none beyond 16)
    probes = [a for a in addresses(fake) if a.endswith("/mode/getdata")]
    assert len(probes) == min(count + 1, 16)


def test_a_master_without_ports_is_a_malfunction(make_master, frontend):
    m = make_master(IfmIotCoreMaster(values={}), detect=False)
    with pytest.raises(Brandolt.MasterMalfunctionException):
        m._getNumPorts()
    assert m._portModes == m._dioModes == m._inspLevels == []
    assert "DEBUG: %s: 0 ports detected" % m.address in frontend._logger.lines()


def test_a_second_detection_keeps_the_status_list_and_renews_the_activation(master, fake):
    status = master._status
    fake.values["/iolinkmaster/port[2]/mode"] = 1
    master._getNumPorts()
    assert master._status is status
    assert master._portsActivated == [True, False, True, True]


# ---------------------------------------------------------------------------
# The telegram methods bound to the master.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("call", [
    lambda m, s: m._getTlg(SERIAL, s, cid=99),
    lambda m, s: m._getTlgValue(SERIAL, s, cid=99),
    lambda m, s: m._getTlgData(SERIAL, s, cid=99),
    lambda m, s: m._getTlgMulti(["/deviceinfo/serialnumber"], s, cid=99),
    lambda m, s: m._setTlgValue("/devicetag/tenant", s, "x", cid=99),
    lambda m, s: m._setTlgValueStr("/devicetag/tenant", s, 5, cid=99),
    lambda m, s: m._getTlgValueNotExist(SERIAL, s, cid=99),
    lambda m, s: m._getTlgValueNotAvail(SERIAL, s, cid=99),
    lambda m, s: m._setTlgValueNotExist("/devicetag/tenant", s, "x", cid=99),
    lambda m, s: m._getTlgTreeValue("serial", "/deviceinfo/serialnumber", s, cid=99),
    lambda m, s: m._setTlgTreeValue("tenant", "/devicetag/tenant", s, "x", cid=99),
], ids=["_getTlg", "_getTlgValue", "_getTlgData", "_getTlgMulti", "_setTlgValue",
        "_setTlgValueStr", "_getTlgValueNotExist", "_getTlgValueNotAvail",
        "_setTlgValueNotExist", "_getTlgTreeValue", "_setTlgTreeValue"])
def test_every_request_carries_the_base_drivers_client_id(master, fake, stat, call):
    fake.calls.clear()
    call(master, stat)
    assert fake.calls
    for address, request, *_ in fake.calls:
        assert address == master._commAddr
        assert json.loads(request)["cid"] == 7317


def test_the_send_receive_function_gets_the_callers_arguments(master, fake, stat):
    assert master._getTlgValue(SERIAL, stat, auth=("u", "p"), noLock=True, timeout=2.5) == \
        "000201234567"
    assert fake.calls[-1][2:] == (stat, ("u", "p"), True, 2.5)
    assert fake.values["/devicetag/tenant"] == "hall B"
    assert master._setTlgValueStr("/devicetag/tenant", stat, 7) is None
    assert fake.values["/devicetag/tenant"] == "7"
    assert master._getTlgMulti(["/devicetag/tenant", "/devicetag/machinecode"], stat,
                               base="", strip="/devicetag/") == {"tenant": "7",
                                                                 "machinecode": "M-17"}


@pytest.mark.parametrize("answer, not_exist, not_avail", [
    ({"code": 200, "data": {"value": 5}}, 5, 5),
    ({"code": 404}, None, 404),
    ({"code": 503}, 503, None),
    ({"code": 400}, 400, 400),
])
def test_tolerant_reads(master, fake, stat, answer, not_exist, not_avail):
    fake.on("/x/getdata", answer)
    for method, expected in ((master._getTlgValueNotExist, not_exist),
                             (master._getTlgValueNotAvail, not_avail)):
        if isinstance(expected, int) and expected >= 400:
            with pytest.raises(Brandolt.RequestException) as e:
                method("/x/getdata", stat)
            assert e.value.code == expected
        else:
            assert method("/x/getdata", stat) == expected


@pytest.mark.parametrize("answer, result", [
    ({"code": 200}, True),
    ({"code": 404}, False),
    ({"code": 503}, 503),
])
def test_tolerant_write(master, fake, stat, answer, result):
    fake.on("/x/setdata", answer)
    if result == 503:
        with pytest.raises(Brandolt.RequestException):
            master._setTlgValueNotExist("/x", stat, 1)
    else:
        assert master._setTlgValueNotExist("/x", stat, 1) is result


def test_an_io_link_error_is_not_tolerated(master, fake, stat):
    fake.on("/x/getdata", {"code": 531, "error": "8011"})
    with pytest.raises(Brandolt.IOLinkException):
        master._getTlgValueWithNoneCode("/x/getdata", stat, 531)


# ---------------------------------------------------------------------------
# Through the tree.
# ---------------------------------------------------------------------------
PORT1_MODE = "/iolinkmaster/port[1]/mode"


@pytest.mark.parametrize("adr", [PORT1_MODE, PORT1_MODE + "/getdata"])
def test_a_tree_value_gives_the_enumeration_text(master, fake, stat, adr):
    assert master._getTlgTreeValue("mode", adr, stat) == "IO-Link"
    assert addresses(fake)[-1] == PORT1_MODE + "/getdata"
    assert master._getTlgTreeValue("mode", adr, stat, raw=True) == 3
    fake.values[PORT1_MODE] = 9
    assert master._getTlgTreeValue("mode", adr, stat) is None


class Alias:
    """Equal to a text, and hashed as it, without being one."""

    def __init__(self, text):
        self.text = text

    def __eq__(self, other):
        return other == self.text

    def __hash__(self):
        return hash(self.text)


class Shifting:
    """Addresses that are texts on the first two passes and Alias after."""

    def __init__(self, adrs):
        self.adrs, self.passes = adrs, 0

    def __iter__(self):
        self.passes += 1
        return iter(self.adrs if self.passes <= 2 else [Alias(a) for a in self.adrs])


def test_tree_values_refuse_an_address_that_turns_out_no_text(master, stat):
    # The addresses are passed over three times; the third pass read them
    # as text unchecked (the process crashed).
    with pytest.raises(TypeError, match=r"^address must be str, not Alias$"):
        master._getTlgMultiTreeValues("mode", Shifting([PORT1_MODE]), stat)


def test_a_raw_read_without_check_reads_no_tree(make_master, fake, stat):
    m = make_master(fake, detect=False)
    assert m._getTlgTreeValue("mode", PORT1_MODE, stat, raw=True, check=False) == 3
    assert addresses(fake) == [PORT1_MODE + "/getdata"]


def test_a_structure_is_read_with_one_request(master, fake, stat):
    master._getTree()
    fake.calls.clear()
    info = master._getTlgTreeValue("info", "deviceinfo", stat)
    assert addresses(fake) == ["/getdatamulti"]
    assert info["productcode"] == "AL1350"
    assert info["fieldbustype"] == "PROFINET"
    assert master._getTlgTreeValue("info", "deviceinfo", stat, raw=True)["fieldbustype"] == 2


@pytest.mark.parametrize("value, written", [("digital input", 1), ("DIGITAL OUTPUT", 2), (0, 0)])
def test_a_tree_write_takes_a_code_or_its_text(master, fake, stat, value, written):
    master._setTlgTreeValue("mode", PORT1_MODE, stat, value)
    assert requests(fake)[-1]["data"] == {"newvalue": written}


def test_a_tree_write_of_an_unknown_text_sends_nothing(master, fake, stat):
    fake.calls.clear()
    with pytest.raises(ValueError):
        master._setTlgTreeValue("mode", PORT1_MODE, stat, "analog")
    assert not [a for a in addresses(fake) if a.endswith("setdata")]


def test_a_tree_write_of_a_question_mark_prints_help(master, fake, stat, capsys):
    fake.calls.clear()
    assert master._setTlgTreeValue("mode", PORT1_MODE, stat, "?") is None
    assert capsys.readouterr().out == ("mode\n  value 0 : inactive\n  value 1 : digital input\n"
                                       "  value 2 : digital output\n  value 3 : IO-Link\n")
    assert master._setTlgTreeValue("tenant", "/devicetag/tenant", stat, "?") is None
    assert capsys.readouterr().out == "tenant: string\n"
    assert not [a for a in addresses(fake) if a.endswith("setdata")]


# ---------------------------------------------------------------------------
# A subclass replacing _getTlg.
# ---------------------------------------------------------------------------
class Tapped(K.IfmMasterDriver):
    """Records what reaches its _getTlg and hands it on."""

    seen = None

    @staticmethod
    def driverName():
        return "IFM-IP"

    def __init__(self, base, sendRcv):
        super().__init__(base, "192.168.0.11", {}, False, 0)
        self._connected = True
        self._commAddr = "192.168.0.11"
        self._sendRcv = sendRcv
        self.seen = []

    def _getTlg(self, adr, stat, data=None, auth=None, cid=-1, iodd=None, noLock=False,
                timeout=0):
        self.seen.append(adr)
        return super()._getTlg(adr, stat, data, auth, cid, iodd, noLock, timeout)


def test_a_subclass_replacing_getTlg_sees_every_request(make_master, fake, stat):
    m = make_master(fake, cls=lambda base, send: Tapped(base, send))
    m.read(0, 16)
    assert m.write(1, 60, 1, b"\x01", None) == 0
    m.getPortConfig(2)
    m.setPortConfig(0, Mode.OPERATE)
    m._getTlgMulti(["/devicetag/tenant"], stat)
    m._setTlgValueStr("/devicetag/tenant", stat, "x")
    m._isPortActive(3)
    assert m.seen == addresses(fake)
    assert m.read(0, 16) == b"ifm electronic gmbh\0\0"
    assert m._getTlgMulti(["/devicetag/tenant"], stat) == {"/devicetag/tenant": "x"}


# ---------------------------------------------------------------------------
# Port status and activity.
# ---------------------------------------------------------------------------
def empty_port(fake, n=1):
    fake.unavailable |= {"/iolinkmaster/port[%d]/iolinkdevice/status" % n,
                         "/iolinkmaster/port[%d]/iolinkdevice/deviceid" % n}


def test_an_empty_port_is_not_active(master, fake):
    empty_port(fake)
    assert master._isPortActive(0) == (False, None, "NOT_CONNECTED")
    assert master._isPortActive(1) == (True, 1025, "OPERATE")


def test_a_status_refused_otherwise_raises(master, fake):
    fake.on(DEV1 + "status/getdata", {"code": 404})
    with pytest.raises(Brandolt.RequestException):
        master._getPortStatus(0)


@pytest.mark.parametrize("statuses, cycle, check, result", [
    ([2], 2.3, False, 0),
    ([0, 1], 2.3, False, 1),
    ([0, 3], 2.3, False, 0),
    ([2, 2], None, True, 0),
    ([1], 2.3, True, 0),
])
def test_the_io_link_mode_check(master, fake, statuses, cycle, check, result):
    fake.calls.clear()
    for s in statuses:
        fake.once(DEV1 + "status/getdata", {"code": 200, "data": {"value": s}})
    if cycle is None:
        fake.on("/iolinkmaster/port[1]/mastercycletime_actual/getdata", {"code": 503})
    assert master._checkAndReactivateIolinkMode(0, Mode.OPERATE, checkConn=check) == result
    assert addresses(fake).count(DEV1 + "status/getdata") == len(statuses)


def test_the_cycle_time(master, fake):
    assert master._getMasterCycleTime(1) == 2.3
    fake.on("/iolinkmaster/port[2]/mastercycletime_actual/getdata", {"code": 503})
    assert master._getMasterCycleTime(1) is None


def test_activation_runs_the_common_activation(master, monkeypatch):
    seen = []
    monkeypatch.setattr(type(master), "_activatePortsEx",
                        lambda self, *args: seen.append(args) or [0], raising=False)
    assert master._activatePorts([1], {"activatePorts": "on"}, True) == [0]
    assert seen == [([1], {"activatePorts": "on"}, "auto", True)]


@pytest.mark.parametrize("wrong, lost, result", [
    (False, None, False),
    (0, None, 0),
    (True, False, True),
    (True, True, False),
])
def test_the_wrong_device_test(master, wrong, lost, result):
    asked = []

    class Device:
        def _checkInspectionLevelWrongDev(self):
            asked.append("wrong")
            return wrong

        def _checkLostDev(self):
            asked.append("lost")
            return lost

    assert master.isWrongDevice(Device()) is result
    assert asked == (["wrong", "lost"] if wrong else ["wrong"])


# ---------------------------------------------------------------------------
# ISDU.
# ---------------------------------------------------------------------------
def test_read_sends_one_acyclic_read(master, fake, stat):
    assert master.read(0, 16) == b"ifm electronic gmbh\0\0"
    assert fake.calls[-1][1] == ('{"code":"request","cid":7317,"adr":"' + DEV1 +
                                 'iolreadacyclic","data":{"index":16,"subindex":0}}')
    assert fake.calls[-1][2] is master._getStat(0)
    fake.isdu[(2, 300, 4)] = b""
    assert master.read(1, 300, 4, stat=stat) == b""
    assert fake.calls[-1][2] is stat


@pytest.mark.parametrize("value, data", [("0a1B", b"\x0a\x1b"), ("0A 1B", b"\x0a\x1b")])
def test_read_decodes_the_hexadecimal_value(master, fake, value, data):
    fake.on(DEV1 + "iolreadacyclic", {"code": 200, "data": {"value": value}})
    assert master.read(0, 16) == data


@pytest.mark.parametrize("port, index, sub, error", [
    # a port the master lacks: IndexError, as of every family's master
    (-1, 16, 0, IndexError), (4, 16, 0, IndexError),
    (0, 65536, 0, ValueError), (0, 16, 256, ValueError)])
def test_isdu_arguments_out_of_range_send_nothing(master, fake, port, index, sub, error):
    fake.calls.clear()
    with pytest.raises(error):
        master.read(port, index, sub)
    with pytest.raises(error):
        master.write(port, index, sub, b"\x01", None)
    assert fake.calls == []


def test_write_sends_the_value_in_lower_case_hex(master, fake):
    assert master.write(0, 60, 1, b"\x01\xab", None) == 0
    assert requests(fake)[-1] == {"code": "request", "cid": 7317, "adr": DEV1 + "iolwriteacyclic",
                                  "data": {"index": 60, "subindex": 1, "value": "01ab"}}
    assert fake.isdu[(1, 60, 1)] == b"\x01\xab"
    assert master.write(0, 60, 2, bytearray(), None) == 0
    assert requests(fake)[-1]["data"]["value"] == ""


@pytest.mark.parametrize("answer, result", [
    ({"code": 503}, 503),
    ({"code": 404}, 404),
    ({"code": 232}, 232),
    ({"code": 230}, 0),
])
def test_write_returns_the_refusing_code(master, fake, answer, result):
    fake.on(DEV1 + "iolwriteacyclic", answer)
    assert master.write(0, 60, 1, b"\x01", None) == result


def test_an_isdu_error_of_the_device_raises(master, fake):
    fake.isdu_errors[(1, 60, 1)] = "8023"
    with pytest.raises(Brandolt.IOLinkException) as e:
        master.write(0, 60, 1, b"\x01", None)
    assert e.value.code == 0x8023
    with pytest.raises(Brandolt.IOLinkException) as e:
        master.read(0, 99)
    assert e.value.code == 0x8011


def test_write_requires_stat(master):
    with pytest.raises(TypeError):
        master.write(0, 60, 1, b"\x01")


# ---------------------------------------------------------------------------
# Identification.
# ---------------------------------------------------------------------------
NAMES = ["vendorName", "vendorText", "productName", "productId", "productText", "serialNumber",
         "hardwareRevision", "firmwareRevision", "applicationSpecificTag"]


def test_device_info_of_one_port(master, fake):
    fake.calls.clear()
    info = master.getDeviceInfo(2)
    assert list(info) == NAMES
    assert info["vendorName"] == "ifm electronic gmbh"
    assert info["vendorText"] == info["productName"] == "TV7105"
    assert info["serialNumber"] == "000123"
    assert info["productId"] == ""
    assert info["productText"] is None
    reads = [r["data"]["index"] for r in requests(fake)
             if r["adr"].endswith("iolreadacyclic")]
    assert reads == list(range(16, 25))
    assert master.getDeviceInfo([2]) == [info]


@pytest.mark.parametrize("failing, has_key", [(17, True), (16, False), (18, False)])
def test_a_failing_identification_read(master, fake, failing, has_key):
    fake.isdu_errors[(1, failing, 0)] = "8011"
    info = master.getDeviceInfo(0)
    if has_key:
        assert info["vendorText"] is None and info["vendorName"] == "ifm electronic gmbh"
    else:
        assert list(info) == NAMES[:failing - 16]


def test_device_info_skips_ports_without_io_link(master, fake):
    fake.values["/iolinkmaster/port[1]/mode"] = 1
    fake.calls.clear()
    assert master.getDeviceInfo([0, 1])[0] == {}
    assert not [r for r in requests(fake) if "port[1]/iolinkdevice" in r["adr"]]


# ---------------------------------------------------------------------------
# Text form.
# ---------------------------------------------------------------------------
def test_the_text_form(master):
    master._portModes = [Mode.OPERATE, Mode.INACTIVE]
    text = json.loads(repr(master))["IoddMasterDriver"]
    assert text == {"address": master.address, "driverInfo": {"name": "IFM-IP", "version": "1.0"},
                    "masterInfo": {"Product Name": "AL1350"},
                    "portInfo": ["OPERATE", "INACTIVE"], "connected": True}
    repr(master)
    assert master.infoReads == 1


@pytest.mark.parametrize("modes, shown", [([], []), (None, "undefined")])
def test_the_text_form_of_port_modes(master, modes, shown):
    master._portModes = modes
    assert json.loads(repr(master))["IoddMasterDriver"]["portInfo"] == shown


def test_the_text_form_while_locked_reads_nothing(master):
    with master._threadLock:
        text = json.loads(repr(master))["IoddMasterDriver"]
    assert text["masterInfo"] == "undefined" and master.infoReads == 0
    master.baseDrv._active = False
    assert json.loads(repr(master)) == {"IoddMasterDriver": "invalid"}


def test_a_port_whose_device_fails_still_counts(make_master, fake, frontend):
    fake.isdu_errors[(2, 0, 0)] = "8011"   # page 1 of the device at port 1
    m = make_master(fake)
    assert m.numPorts == 4
    assert any("port 1: reading the port configuration failed" in line
               for line in frontend._logger.lines())


def test_a_link_failing_while_probing_is_raised(make_master, fake):
    def send(address, request, *rest):
        if "port[3]" in request:
            raise Brandolt.CommException("link lost")
        return fake(address, request, *rest)

    m = make_master(send, detect=False)
    with pytest.raises(Brandolt.CommException):
        m._getNumPorts()
