"""A caller's argument whose own code turns on the driver it is handed to,
on a live master of each family where the family has such an operation
(``conformance.live``; the hostile kinds of ``fakes.hostile``):

- taken before the link's lock: a port, statistics record or address whose
  conversion disconnects the master from the same thread finds the lock
  free, so the call ends (it returns or raises; a wait for the lock, whose
  time-out of 60 s is past the time a case is given, would show as a hang),
  and no lock is left held;
- a base driver closed by the call's own argument: the call ends with the
  error the registry gives for a driver that is not registered,
  DriverException "No driver registered for <driver>." (an operation of a
  master the close has disconnected: the refusal of a master not
  connected), never a bare KeyError or AttributeError from inside;
- an address copied to a text of its own where it enters runs none of the
  argument's code: the call goes on as with the plain text.

The cases run in child processes (a stall is a time-out of the case there,
not of the test run), many to a child; each case makes its own master."""

import pytest

from fakes.child import run_cases

SCRIPT = """
from conformance.live import live
from fakes.hostile import Turning, TurningOptions, TurningText, closing, disconnecting

def run(case):
    family, kind, call = case
    with live(family) as s:
        m, base, port = s.master, s.master.baseDrv, s.port
        act = disconnecting(m) if kind == "disconnect" else closing(base)
        H = lambda value: Turning(value, act)
        T = lambda text: TurningText(text, act)
        O = lambda options: TurningOptions(options, act)
        locks = [getattr(d, name, None) for d in (m, base)
                 for name in ("_threadLock", "_commThreadLock")]
        try:
            eval(call)
            error = None
        except Exception as e:
            error = [type(e).__name__, str(e)]
        held = any(lock.locked() for lock in locks if lock is not None)
        return {"ran": act.ran, "error": error, "held": held}
"""

# The link's lock: its operations convert every argument before they take it.
BEFORE_THE_LOCK = [
    # a data-storage upload and download: the port
    (family, "m.getDataStorage(H(port))")
    for family in ("TMG-IP", "Balluff", "TMG-USB", "ifm-IP", "ifm-USB", "REST-IP")
] + [
    (family, "m.setDataStorage(H(port), 0x1A2B, 0x030405, 0, [], {}, 0)")
    for family in ("TMG-IP", "TMG-USB", "ifm-IP", "REST-IP")
] + [
    # the statistics record's truth
    (family, call) for family in ("IQ2-IP", "IQ2-USB") for call in (
        "m.readProcessData(0, H(0))", "m.readSioInput(0, H(0))",
        "m.transferProcessData(0, b'\\\\x01', H(0))", "m.writeProcessData(0, b'\\\\x01', H(0))",
        "m.writeSioOutput(0, 1, H(0))", "m.read(0, 16, 0, H(0))")
] + [
    # a base driver's master information: the address and the record
    ("TMG-IP", "base.getMasterInfo(m.address, H(0))"),
    ("ioFly-IP", "base.getMasterInfo(m.address, H(0))"),
    ("TMG-USB", "m.read(port, 16, 0, H(0))"),
    ("ifm-USB", "m.read(port, 16, 0, H(0))"),
]

# A call whose base driver its own argument closes.
CLOSED_UNDER_IT = [
    # ifm-USB copies the address text without running its code: its
    # noLock's truth closes the driver instead
    ("ifm-USB", "base.discover(m.address, None, None, None, H(False))"),
    ("ioFly-BLE", "m.reconnect(retries=H(1))"),
    # the flags converted on the caller's thread, before the steps on the
    # loop
    ("ioFly-BLE", "m.disconnect(force=H(True))"),
] + [
    # the UDP socket read after the time-out is converted
    (family, "base.setUdpTimeout(H(1.0))")
    for family in ("TMG-IP", "IQ2-IP", "ioFly-IP", "Turck-IP")
] + [
    # a flag whose truth closes the driver: the master is then neither made
    # nor connected (the registry's KeyError for the closed driver's class
    # is never reached), whatever its link
    (family, call)
    for family in ("TMG-IP", "TMG-USB", "ifm-IP", "ifm-USB", "IQ2-IP", "IQ2-USB", "REST-IP",
                   "Turck-IP", "ioFly-IP", "ioFly-BLE")
    for call in ("base.getMaster(m.address, None, H(False))",
                 "base.getMaster(m.address, None, H(True))",
                 "m.connect(None, H(False))")
]

# A discovery whose options close the driver: asked before the link is
# taken, they leave the discovery the refusal of a closed driver, never an
# empty answer that reads as "no master found" (a discovery that reads no
# options, as the simulator's and the BLE scan, is not here)
CLOSED_UNDER_IT += [
    (family, "base.discover(m.address, O({'addrCheck': False}))")
    for family in ("TMG-IP", "IQ2-IP", "ioFly-IP", "Turck-IP", "ifm-IP", "REST-IP", "TMG-USB",
                   "ifm-USB", "IQ2-USB")
]

# A call whose master its own argument takes away (disconnected, or removed
# with its closed base driver): the package's error, not a raw one from the
# missing client or master.
MASTER_GONE = [
    ("ioFly-BLE", "disconnect", "m.readProcessData(0, H(0))", "MasterNotConnectedException"),
    ("ioFly-BLE", "disconnect", "m.transferProcessData(0, b'\\x00', H(0))",
     "MasterNotConnectedException"),
    # the close takes the device out of its master before the unplug looks
    ("Sim", "close", "s.device.unplug(H(True))", "QuenlixException"),
] + [
    # a master operation whose base driver its own argument closes (the
    # close disconnects the master): the gate before the link refuses it;
    # the statistics record and flags are converted on the caller's thread,
    # before anything goes to the loop
    ("ioFly-BLE", "close", call, "MasterNotConnectedException")
    for call in ("m.read(H(0), 16)", "m.write(H(0), 0x18, 0, b'tag', None)",
                 "m.setWriteProcessDataValid(H(0), True)",
                 "m.transferProcessData(0, b'\\x00', H(0))",
                 "m.transferProcessData(0, H(b'\\x00'), None)")
]

# A text or address taken as an exact copy where it enters: none of its own
# code (a str subclass's hash, comparison, truth) runs, on the caller's
# thread or on the shared loop's, so it can close nothing under the call.
TEXT_COPIED = [
    ("TMG-USB", "base.discover(T(m.address))"),
    ("TMG-USB", "base.getMasterInfo(T(m.address))"),
    ("ifm-USB", "base.discover(T(m.address))"),
    ("ifm-USB", "base.getMasterInfo(T(m.address))"),
    ("IQ2-USB", "base.getMasterInfo(T(m.address))"),
    ("IQ2-IP", "base.getMasterInfo(T(m.address), None)"),
    ("TMG-IP", "base.getMasterInfo(T(m.address), None)"),
    ("Turck-IP", "base.getMasterInfo(T(m.address), None)"),
    ("ioFly-IP", "base.getMasterInfo(T(m.address), None)"),
    ("ioFly-BLE", "base.discover(T(m.address))"),
    ("ioFly-BLE", "base.discover(None, None, T('AA:'))"),
]

@pytest.fixture(scope="module")
def outcomes():
    cases = [[family, "disconnect", call] for family, call in BEFORE_THE_LOCK]
    cases += [[family, "close", call] for family, call in CLOSED_UNDER_IT + TEXT_COPIED]
    cases += [[family, kind, call] for family, kind, call, _ in MASTER_GONE]
    return {tuple(case): found for case, found in zip(cases, run_cases(SCRIPT, cases))}


@pytest.mark.parametrize("family, call", BEFORE_THE_LOCK)
def test_an_argument_that_disconnects_the_master_finds_the_lock_free(outcomes, family, call):
    found = outcomes[family, "disconnect", call]
    assert isinstance(found, dict), found
    assert found["ran"], "the argument's conversion did not run"
    assert found["held"] is False, found


@pytest.mark.parametrize("family, call", CLOSED_UNDER_IT)
def test_a_base_driver_closed_by_the_call_s_own_argument(outcomes, family, call):
    found = outcomes[family, "close", call]
    assert isinstance(found, dict), found
    assert found["ran"], "the argument's conversion did not run"
    # the registry's refusal, or a master that cannot be opened for it
    kind, text = found["error"]
    assert kind in ("DriverException", "CouldNotOpenMasterException")
    assert text == "No driver registered for %s." % family
    assert found["held"] is False, found


@pytest.mark.parametrize("family, call", TEXT_COPIED)
def test_a_text_copied_where_it_enters_runs_none_of_the_caller_s_code(outcomes, family, call):
    found = outcomes[family, "close", call]
    assert isinstance(found, dict), found
    assert (found["ran"], found["error"]) == (False, None), found
    assert found["held"] is False, found


@pytest.mark.parametrize("family, kind, call, error", MASTER_GONE)
def test_a_master_taken_away_by_the_call_s_own_argument(outcomes, family, kind, call, error):
    found = outcomes[family, kind, call]
    assert isinstance(found, dict), found
    assert found["ran"], "the argument's conversion did not run"
    assert found["error"] is not None and found["error"][0] == error, found
    assert found["held"] is False, found
