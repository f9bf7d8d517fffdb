"""The port configuration of a Turck master (object 39 10 44): the block
decoder and encoder, reading all ports, setting one port in the cached
object and writing it whole, the port-activation hooks, and reads made by
a caller that holds the master's lock."""

import json
import threading

import pytest

from peers.scripted import HANG_LIMIT
from peers.turck_tcp import PORT_CONFIG, ident_record, port_block, port_config
from velmora.base import Brandolt
from velmora.base._Korvane import TurckIpMasterDriver as M
from velmora.base._KorvaneBase import IoddMasterDriver as I

Mode, Dio, DS, Insp, Iol = I.Mode, I.DioMode, I.DataStorageCfg, I.InspectionLevel, I.IolVersion


def block(b0=0, b2=0, tail=b""):
    b = bytearray(16)
    b[0], b[2] = b0, b2
    b[8:8 + len(tail)] = tail
    return bytes(b)


@pytest.mark.parametrize("b0, mode, insp, ds, quick", [
    (0x42, Mode.OPERATE, Insp.COMPATIBLE, DS.UPLOAD_DOWNLOAD, True),
    (0x34, Mode.SIO_INPUT, Insp.NO_CHECK, DS.DISABLED, False),
    (0x08, Mode.SIO_PARAM_INPUT, Insp.NO_CHECK, DS.UPLOAD_DOWNLOAD, False),
    (0x72, Mode.OPERATE, Insp.COMPATIBLE, DS.DISABLED, True),
    (0x05, Mode.OPERATE, Insp.FAMILY_COMPATIBLE, DS.UPLOAD_DOWNLOAD, False),
    (0x1C, Mode.OPERATE, Insp.NO_CHECK, DS.DOWNLOAD, False),
])
def test_block_octet_0(b0, mode, insp, ds, quick):
    r = M._decodePortConfig(0, 0, block(b0))
    assert (r["modeCQ"], r["inspLevel"], r["DS"], r["special"]["quickStartup"]) == \
        (mode, insp, ds, quick)


@pytest.mark.parametrize("b2, rev, diag, deactivate, mapping", [
    (0x00, "1.1", True, "no", ("direct", "direct")),
    (0xFF, "1.0", False, "yes", ("rotate all", "rotate all")),
    (0x01, "1.0", True, "no", ("direct", "direct")),
    (0x94, "1.1", True, "information", ("rotate 16 bit", "rotate 32 bit")),
    (0x68, "1.1", True, "information + warning", ("rotate 32 bit", "rotate 16 bit")),
])
def test_block_octet_2(b2, rev, diag, deactivate, mapping):
    r = M._decodePortConfig(0, 0, block(0, b2))
    s = r["special"]
    assert (r["iolRev"], s["diag on PDin invalid"], s["diag deactivate"],
            s["data mapping PDin"], s["data mapping PDout"]) == (rev, diag, deactivate, *mapping)


def test_the_whole_record():
    r = M._decodePortConfig(2, 2, block(0x42, 0, bytes.fromhex("1A 01 05 00 00")))
    assert list(r) == ["modeCQ", "modeDIO", "iolRev", "DS", "inspLevel", "vid", "did", "inBytes",
                       "outBytes", "special", "status"]
    assert (r["vid"], r["did"], r["inBytes"], r["outBytes"], r["status"]) == \
        (282, 5, None, None, "ok")
    assert r["modeDIO"] == Dio.OUTPUT and r["special"]["manual output reset on overcurrent"]
    assert list(r["special"]) == ["manual output reset on overcurrent", "quickStartup",
                                  "diag on PDin invalid", "diag deactivate", "data mapping PDin",
                                  "data mapping PDout"]
    assert M._decodePortConfig(0, 0, block(tail=bytes.fromhex("00 00 00 00 01")))["did"] == 65536


@pytest.mark.parametrize("pinCQ, insp, ds, before, after", [
    (Mode.OPERATE, Insp.IDENTICAL, DS.DOWNLOAD, 0xC0, 0xD3),
    (Mode.SIO_INPUT, Insp.IDENTICAL, DS.DOWNLOAD, 0xC0, 0xD4),
    (Mode.SIO_PARAM_INPUT, None, None, 0x72, 0x78),
    (None, Insp.NO_CHECK, None, 0x42, 0x40),       # mode kept: IO-Link operation
    (None, Insp.IDENTICAL, None, 0x34, 0x34),      # an SIO port keeps no inspection level
    (None, None, None, 0xF7, 0xF7),
])
def test_encoding_octet_0(pinCQ, insp, ds, before, after):
    data = bytearray(block(before))
    got, dio = M._encodePortConfig(data, pinCQ, None, ds, None, insp, None, None)
    assert got is data and data[0] == after and dio is None


def test_encoding_the_other_fields():
    data = bytearray(block(0, 0xFE))
    M._encodePortConfig(data, None, Dio.OUTPUT, None, Iol.IOL_10, None, 0x1234, 0x010203)
    assert data[2] == 0xFF and data[8:13] == bytes.fromhex("34 12 03 02 01")
    assert M._encodePortConfig(data, None, Dio.INPUT, None, Iol.IOL_11, None, None, None)[1] == 0
    assert data[2] == 0xFE
    with pytest.raises(OverflowError):
        M._encodePortConfig(bytearray(16), None, None, None, None, None, 0x10000, None)
    with pytest.raises(KeyError):
        M._encodePortConfig(bytearray(16), Mode.OPERATE, None, None, None, 7, None, None)


# The refusals, in the order the encoder checks them.
REFUSALS = [
    (dict(pinCQ=Mode.SIO_OUTPUT), "Turck only supports OPERATE, SIO_INPUT and SIO_PARAM_INPUT "
                                  "for pin 4 mode"),
    (dict(pinCQ=Mode.INACTIVE, dsCfg=DS.ENABLED), "Turck only supports OPERATE, SIO_INPUT and "
                                                  "SIO_PARAM_INPUT for pin 4 mode"),
    (dict(pinCQ=Mode.OPERATE, dsCfg=DS.ENABLED), "Turck does not support ENABLED data storage "
                                                 "mode"),
    (dict(pinCQ=Mode.OPERATE, pinDIO=Dio.DISABLED), "Turck only supports DI/DO for DIO port mode"),
]


@pytest.mark.parametrize("args, text", REFUSALS)
def test_refused_settings_write_nothing(master, args, text):
    m = master()
    cache = bytes(m._portCache)
    writes = len(m.fake.writes)
    with pytest.raises(Brandolt.NotSupportedError) as e:
        m.setPortConfig(0, **args)
    assert e.value.message == text
    assert bytes(m._portCache) == cache and len(m.fake.writes) == writes


# ---------------------------------------------------------------------------
# Against the fake master.
# ---------------------------------------------------------------------------
@pytest.fixture
def quick(monkeypatch):
    """No pauses of the framework after a port configuration."""
    from velmora.base import _KorvaneBase as KB
    monkeypatch.setattr(KB.time, "sleep", lambda s: None)


@pytest.mark.parametrize("size, ports", [(70, 4), (134, 8), (69, 3)])
def test_the_port_count_follows_the_object(master, turck, size, ports):
    fake = turck()
    fake.objects[(PORT_CONFIG, 0)] = port_config([port_block()] * 8)[:size]
    m = master(fake)
    assert m.numPorts == ports and len(m.getPortConfigs()) == ports
    assert len(m._portModes) == len(m._dioModes) == len(m._inspLevels) == ports


def test_reading_refreshes_the_caches(master, turck):
    blocks = [port_block(0x42, vid=282, did=5), port_block(0x34), port_block(0x08),
              port_block(0x33)]
    fake = turck(blocks=blocks)
    m = master(fake)
    fake.objects[(PORT_CONFIG, 0)] = port_config(blocks, bytes([0, 0, 0, 0, 0x08, 0]))
    cfgs = m.getPortConfigs()
    assert m._portModes == [Mode.OPERATE, Mode.SIO_INPUT, Mode.SIO_PARAM_INPUT, Mode.OPERATE]
    assert m._dioModes == [Dio.INPUT, Dio.OUTPUT, Dio.INPUT, Dio.INPUT]
    assert [c["modeDIO"] for c in cfgs] == m._dioModes
    assert m.getPortMode(2) == Mode.SIO_PARAM_INPUT and m.getPortConfig(0)["vid"] == 282


INSPECTED = [port_block(0x42, vid=282, did=5), port_block(0x40, vid=1, did=2),
             port_block(0x33, vid=7, did=8), port_block(0x42, vid=282, did=5)]


def test_reading_caches_the_inspection_levels(master, turck):
    m = master(turck(blocks=INSPECTED))
    m.getPortConfigs()
    assert m._inspLevels == [(282, 5), (), (7, 8), (282, 5)]


def test_an_override_of_the_inspection_cache_step_is_called(master, turck):
    m = master(turck(blocks=INSPECTED))
    calls = []
    m._setCachedInspLevel = lambda *args: calls.append(args)
    m._inspLevels[:] = [None] * 4
    m.getPortConfigs()
    assert calls == [(0, Insp.COMPATIBLE, 282, 5), (1, Insp.NO_CHECK, 1, 2),
                     (2, Insp.IDENTICAL, 7, 8), (3, Insp.COMPATIBLE, 282, 5)]
    assert m._inspLevels == [None] * 4


def test_each_read_gives_records_of_its_own(master, turck):
    """Records of blocks read before are not shared with an earlier answer:
    a caller changing one changes nothing else."""
    m = master(turck(blocks=INSPECTED))
    first = m.getPortConfigs()
    first[0]["vid"] = -1
    first[3]["special"]["quickStartup"] = "changed"
    second = m.getPortConfigs()
    assert second[0]["vid"] == second[3]["vid"] == 282
    assert second[0]["special"]["quickStartup"] is True
    assert second[0] is not second[3] and second[0]["special"] is not second[3]["special"]
    assert M._decodePortConfig(0, 0, INSPECTED[0]) == second[0]


def test_an_object_shorter_than_the_ports_counted(master):
    m = master()
    m.fake.objects[(PORT_CONFIG, 0)] = port_config([port_block()] * 3)
    with pytest.raises(Brandolt.CommException, match="holds 3 of 4 ports"):
        m.getPortConfigs()


def written_config(m):
    objects = [data for obj, _, data in m.fake.writes if obj == PORT_CONFIG]
    return objects[-1] if objects else None


def test_setting_one_port_writes_the_whole_object(master, turck, quick):
    fake = turck(blocks=[port_block(0xC0)] * 4)
    m = master(fake)
    m.setPortConfig(0, Mode.OPERATE, inspLevel=Insp.IDENTICAL, dsCfg=DS.DOWNLOAD, check=False)
    data = written_config(m)
    assert data[6] == 0xD3 and data[22:] == port_block(0xC0) * 3 and data[:6] == bytes(6)
    assert m._portModes[0] == Mode.OPERATE


def test_dio_output_sets_the_ports_header_bit(master, turck, quick):
    fake = turck()
    fake.objects[(PORT_CONFIG, 0)] = port_config([port_block()] * 4, bytes([1, 2, 3, 4, 0x04, 6]))
    m = master(fake)
    m.setPortConfig(1, pinDIO=Dio.OUTPUT, check=False)
    assert written_config(m)[:6] == bytes([1, 2, 3, 4, 0x0C, 6])
    m.setPortConfig(1, pinDIO=Dio.INPUT, check=False)
    assert written_config(m)[4] == 0x04 and m._dioModes[1] == Dio.INPUT


def test_dio_output_of_a_port_without_header_bits(master, turck, quick):
    m = master(turck(ports=8))
    cache = bytes(m._portCache)
    with pytest.raises(Brandolt.NotSupportedError):
        m.setPortConfig(5, pinDIO=Dio.OUTPUT)
    m.setPortConfig(5, pinDIO=Dio.INPUT, check=False)
    assert written_config(m)[:6] == cache[:6]


@pytest.mark.parametrize("port", [4, 9, -1])
def test_a_port_the_master_lacks_is_refused(master, port):
    m = master()
    cache = bytes(m._portCache)
    with pytest.raises(IndexError, match=rf"^port {port} out of range \(ports 0 to 3\)$"):
        m.setPortConfig(port, Mode.OPERATE)
    assert bytes(m._portCache) == cache and written_config(m) is None


def test_without_last_port_the_change_waits(master, quick):
    m = master()
    m.setPortConfig(0, Mode.OPERATE, lastPort=False, check=False)
    assert written_config(m) is None and m._portCache[6] & 0x0F == 0
    m.setPortConfig(1, Mode.OPERATE, check=False)
    data = written_config(m)
    assert data[6] & 0x0F == 0 and data[22] & 0x0F == 0


@pytest.mark.parametrize("lastPort", [False, True])
def test_a_disconnected_master_keeps_its_cached_object(master, lastPort):
    """Refused as a master that is not connected refuses, before the cached
    object is patched. A change without lastPort does not go into the cache
    of a disconnected master (to be written by a later call)."""
    m = master()
    cache = bytes(m._portCache)
    m.disconnect()
    with pytest.raises(Brandolt.MasterNotConnectedException, match="^Master not connected$"):
        m.setPortConfig(0, Mode.SIO_INPUT, lastPort=lastPort, check=False)
    assert bytes(m._portCache) == cache and written_config(m) is None


def test_activation_writes_once_per_pass(master, turck, quick, journal):
    m = master()
    m._activateSetPortConfigs([0, 1, 2, 3], Mode.OPERATE, DS.DISABLED,
                              Brandolt.CommonDriverManager.iodd._logger, False)
    assert len([w for w in m.fake.writes if w[0] == PORT_CONFIG]) == 1
    # A master that does not take the mode of port 2: a second pass, then a warning.
    m.fake.keep.clear()
    m.fake.objects[(PORT_CONFIG, 0)] = port_config([port_block(0x33)] * 2 + [port_block()] +
                                                   [port_block(0x33)])
    m._activateSetPortConfigs([0, 1, 2, 3], Mode.OPERATE, DS.DISABLED,
                              Brandolt.CommonDriverManager.iodd._logger, False)
    assert len([w for w in m.fake.writes if w[0] == PORT_CONFIG]) == 3
    lines = [(level, text) for level, text in journal if "port mode" in text]
    assert lines == [("debug", "127.0.0.2, port 2: repeat port mode setting"),
                     ("warning", "127.0.0.2, port 2: failed setting port mode")]


def test_deactivation_marks_the_last_port(master, monkeypatch):
    m = master()
    calls = []
    monkeypatch.setattr(m, "setPortConfig", lambda *a, **kw: calls.append((a, kw)))
    m._activateDeactivatePorts([2, 0, 2], False)
    assert [(a[0], a[1], a[10]) for a, _ in calls] == \
        [(2, Mode.SIO_INPUT, True), (0, Mode.SIO_INPUT, False), (2, Mode.SIO_INPUT, True)]
    assert all(kw == {"check": False} for _, kw in calls)


@pytest.mark.parametrize("record, active", [
    (ident_record(0x13A, 0x0A0B0C, "sensor", 0x17), (True, 0x0A0B0C, "OK")),
    (ident_record(0x13A, 0x0A0B0C, "", 0x17), (False, 0x0A0B0C, "not connected")),
])
def test_a_port_is_active_when_its_identification_names_a_device(master, record, active):
    m = master()
    m.fake.objects[(bytes.fromhex("0E 00 3C"), 1)] = record
    assert m._isPortActive(1) == active
    assert m._checkAndReactivateIolinkMode(1, Mode.OPERATE) == 0


@pytest.mark.parametrize("call", [
    lambda m: m.getPortConfigs(noLock=True),
    lambda m: m.getPortMode(1, noLock=True),
    lambda m: m._isPortActive(1, noLock=True),
    lambda m: m._activateReadPortModes(True),
])
def test_reads_of_a_caller_holding_the_lock(master, call):
    m = master()
    done = threading.Event()

    def run():
        call(m)
        done.set()

    with m._threadLock:
        worker = threading.Thread(target=run)
        worker.start()
        assert done.wait(HANG_LIMIT)
    worker.join()


# --- arguments whose conversion changes the cached object ----------------------------
# Run in a child process: a block written through a pointer taken before
# the arguments are converted goes into the freed octets of a resized
# cache, which crashes the process (or loses the settings).

HOSTILE_ARGUMENT = """
import json
from peers.turck_tcp import port_config, port_block
from velmora.base._Korvane import TurckIpMasterDriver as M
from velmora.base._KorvaneBase import IoddMasterDriver as I

class Bare(M):
    # Only what setting a port in the cached object needs, on a master that
    # counts as connected.
    def __init__(self):
        self.numPorts, self.address, self._connected = 4, "127.0.0.2", True
        self._portCache = bytearray(port_config([port_block()] * 4))
    def _updatePortCfg(self, *args):
        pass
    def _setCachedInspLevel(self, *args):
        pass

def outcome(call):
    try:
        call()
        return ["ok"]
    except Exception as e:
        return [type(e).__name__, str(e)]

class Resizing:
    # Resizes `target` when converted or compared, then answers `value`.
    def __init__(self, value, resize):
        self.value, self.resize = value, resize
    def __index__(self):
        self.resize()
        return self.value
    def __eq__(self, other):
        self.resize()
        return other == self.value
    __hash__ = None

argument, site = %(argument)r, %(site)r
given = {"pinCQ": I.Mode.OPERATE, "vid": 0x1A2B, "did": 0x030405, "dsCfg": I.DataStorageCfg.DOWNLOAD}
if site == "setPortConfig":
    m, reference = Bare(), Bare()
    size = len(m._portCache)
    def grow():
        # the cache's octets move to a new place
        m._portCache.extend(bytes(4 << 20))
    hostile = dict(given, **{argument: Resizing(given[argument], grow)})
    got = outcome(lambda: m.setPortConfig(1, lastPort=False, check=False, **hostile))
    reference.setPortConfig(1, lastPort=False, check=False, **given)
    got.append(bytes(m._portCache[:size]) == bytes(reference._portCache))
else:
    data = bytearray(port_block())
    def grow():
        data.extend(bytes(4 << 20))
    hostile = dict(given, **{argument: Resizing(given[argument], grow)})
    got = outcome(lambda: M._encodePortConfig(data, hostile["pinCQ"], None, hostile["dsCfg"],
                                              None, None, hostile["vid"], hostile["did"]))
print(json.dumps(got))
"""


@pytest.mark.parametrize("argument", ["pinCQ", "dsCfg", "vid", "did"])
@pytest.mark.parametrize("site, expected", [
    # every argument is converted before the cache is written: the new
    # settings are in the cache as it is then
    ("setPortConfig", ["ok", True]),
    # a block that is no longer one of 16 octets is refused
    ("_encodePortConfig", ["ValueError", "port block must be a bytearray of 16 octets"]),
])
def test_an_argument_that_resizes_the_port_configuration(argument, site, expected):
    from fakes.child import run_to_end
    done = run_to_end(HOSTILE_ARGUMENT % {"argument": argument, "site": site}, end_pause=0)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.strip().splitlines()[-1]) == expected


# --- a view opened only once the other arguments are converted ---------------
# An exporter that reallocates under an open export (ctypes.resize) freed the
# octets under a view opened before an argument's conversion resized it: the
# block and the cached output object are looked at only after. Run in a child
# whose allocator marks freed memory, where such a read gave other octets or
# crashed.

RESIZED_UNDER_A_VIEW = """
from fakes.hostile import ResizedBuffer, Resizing
from peers.turck_tcp import port_block
from velmora.base import _Korvane as K

def run(case):
    if case == "_decodePortConfig":
        target = ResizedBuffer(bytes(port_block(0x34)) + bytes(48))
        got = K.TurckIpMasterDriver._decodePortConfig(Resizing(2, target), 0, target.buffer)
        return got == K.TurckIpMasterDriver._decodePortConfig(2, 0, bytes(target.buffer)[:16])
    target = ResizedBuffer(bytes(range(2 + 32 * 4)))
    got = K._turckOutputs(target.buffer, [[bytes([1, 2, 3]), [Resizing(7, target)]]])
    return got == K._turckOutputs(bytes(target.buffer), [[bytes([1, 2, 3]), [7]]])
"""


@pytest.fixture(scope="module")
def resized_under_a_view():
    from fakes.child import run_cases
    cases = ["_decodePortConfig", "_turckOutputs"]
    return dict(zip(cases, run_cases(RESIZED_UNDER_A_VIEW, cases, PYTHONMALLOC="debug")))


@pytest.mark.parametrize("site", ["_decodePortConfig", "_turckOutputs"])
def test_an_argument_that_resizes_the_octets_before_they_are_viewed(resized_under_a_view, site):
    assert resized_under_a_view[site] is True
