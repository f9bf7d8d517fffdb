import concurrent.futures
import copy
import inspect
import multiprocessing
import pickle

import pytest

from velmora.base import Brandolt as B
from fakes.frontend import FakeIodd
from fakes.master_driver import FakeMasterDriver

# (class, base, docstring) in the order the module creates them.
TREE = [
    ("NotImplementedAbstract", NotImplementedError, "Not implemented abstract exception"),
    ("NotImplementedYet", NotImplementedError, "Not implemented yet exception"),
    ("QuenlixException", Exception, "Base class for Quenlix exceptions"),
    ("NonConformIoddException", "QuenlixException", "Non conform IODD exception"),
    ("IoddCollectionException", "QuenlixException", "IoddCollection exception"),
    ("DriverException", "QuenlixException", "Quenlix driver exception"),
    ("InvalidDataException", "DriverException", "Invalid data received exception"),
    ("CouldNotOpenMasterException", "DriverException", "Could not open master driver exception"),
    ("InvalidCallException", "DriverException", "Invalid driver call exception"),
    ("MasterException", "DriverException", "Quenlix master exception"),
    ("NotConnectedException", "QuenlixException", "Not connected exception"),
    ("MasterNotConnectedException", "NotConnectedException", "Master not connected exception"),
    ("NotSupportedError", "DriverException", "Not supported exception"),
    ("CommunicationFailedError", "DriverException", "Communication failed exception"),
    ("MasterMalfunctionException", "DriverException", "Master malfunction exception"),
    ("CommException", "DriverException", "Communication exception"),
    ("RequestException", "DriverException", "Request exception"),
    ("PermissionDeniedException", "RequestException", "Permission denied exception"),
    ("IOLinkException", "QuenlixException", "IO-Link exception"),
    ("InvalidIoddException", "QuenlixException", "Invalid IODD exception"),
    ("NotSupportedBySimDeviceException", "QuenlixException",
     "Function not supported by simulation device exception"),
    ("SimNotPluggedinException", "QuenlixException",
     "Simulation device or master not plugged in exception"),
    ("NotSimulatorException", "QuenlixException", "Not simulator exception"),
    ("NotAvailableException", "QuenlixException",
     "Operation not available exception, check port config"),
    ("NoIoLinkException", "NotAvailableException", "IO-Link not active exception"),
    ("IndexUnavailableException", "QuenlixException", "Index unavailable exception."),
    ("TTimeException", "QuenlixException", "TTime exception."),
    ("RecordFieldException", "QuenlixException", "Record field exception."),
    ("BlockParameterException", "QuenlixException", "Block parameter exception"),
    ("BlockParameterNotAllowedException", "BlockParameterException",
     "Block parameter command not allowed exception"),
    ("BlockParameterAlreadyActiveException", "BlockParameterException",
     "Block parameter already active exception"),
    ("BlockParameterWritingNotActiveException", "BlockParameterException",
     "Block parameter writing not active exception"),
    ("BlockParameterReadingNotActiveException", "BlockParameterException",
     "Block parameter reading not active exception"),
]


@pytest.mark.parametrize("name, base, doc", TREE, ids=[t[0] for t in TREE])
def test_class_base_doc_and_module(name, base, doc):
    cls = getattr(B, name)
    if isinstance(base, str):
        base = getattr(B, base)
    assert cls.__bases__ == (base,)
    assert cls.__doc__ == doc
    assert cls.__module__ == "velmora.base.Brandolt"
    assert cls.__qualname__ == name
    assert cls.__init__.__qualname__ == name + ".__init__"


def test_classes_are_bound_in_creation_order():
    names = [n for n in vars(B) if n in {t[0] for t in TREE}]
    assert names == [t[0] for t in TREE]


NO_CODE = object()

# (constructor call, text, code or NO_CODE)
CASES = [
    ("QuenlixException('x')", "x", -1),
    ("QuenlixException('x', 5)", "x", 5),
    ("QuenlixException('x', '7')", "x", NO_CODE),
    ("QuenlixException('x', True)", "x", True),
    ("QuenlixException('x', None)", "x", NO_CODE),
    ("QuenlixException(message='x', code=3)", "x", 3),
    ("DriverException('x')", "x", -1),
    ("InvalidDataException('x')", "x", -1),
    ("CouldNotOpenMasterException('x')", "x", -1),
    ("CommException('x')", "x", -1),
    ("NonConformIoddException('x')", "x", -1),
    ("IoddCollectionException('x')", "x", -1),
    ("IndexUnavailableException('x')", "x", -1),
    ("TTimeException('x')", "x", -1),
    ("RecordFieldException('x')", "x", -1),
    ("BlockParameterException('x')", "x", -1),
    ("InvalidCallException('Bad port.')", "Bad port. Please send us traceback for analyse.", -1),
    ("InvalidCallException(42)", "42 Please send us traceback for analyse.", -1),
    ("MasterException('COM3', bytes([1, 255]))", "Master Error (COM3): 01.ff", -1),
    ("MasterException('COM3', bytearray([1, 255, 58]))", "Master Error (COM3): 01.ff.3a", -1),
    ("MasterException('COM3', memoryview(b'\\x00\\x10'))", "Master Error (COM3): 00.10", -1),
    ("MasterException('COM3', b'')", "Master Error (COM3): ", -1),
    ("MasterException(7, b'\\x0a')", "Master Error (7): 0a", -1),
    ("NotSupportedError()", "Not supported by this master", -1),
    ("NotSupportedError(name='readEvent')", '"readEvent" is not supported by this master', -1),
    ("NotSupportedError('x', 'readEvent')", "x", -1),
    ("NotSupportedError('', '')", "Not supported by this master", -1),
    ("CommunicationFailedError()", "Communication failed", -1),
    ("RequestException('x')", "x", 0),
    ("RequestException('x', None)", "x", NO_CODE),
    ("RequestException('denied', 403)", "denied", 403),
    ("PermissionDeniedException('denied', 401)", "denied", 401),
    ("PermissionDeniedException('denied', 'no')", "denied", NO_CODE),
    ("NotConnectedException()", "not connected", -1),
    ("MasterNotConnectedException()", "Master not connected", -1),
    ("NotAvailableException('Process data')", "Process data not active", -1),
    ("NoIoLinkException()", "IO-Link not active", -1),
    ("InvalidIoddException('dev.xml')", 'Not a valid IODD: "dev.xml"', -1),
    ("NotSupportedBySimDeviceException()", "Function not supported by simulation device", -1),
    ("SimNotPluggedinException()", "Simulation device or master not plugged in", -1),
    ("SimNotPluggedinException('')", "Simulation device or master not plugged in", -1),
    ("SimNotPluggedinException(None)", "Simulation device or master not plugged in", -1),
    ("SimNotPluggedinException('port 3')", "port 3", -1),
    ("NotSimulatorException()", "not simulator", -1),
    ("BlockParameterNotAllowedException()", "Block parameter command not allowed", -1),
    ("BlockParameterAlreadyActiveException()", "Block parameter already active", -1),
    ("BlockParameterWritingNotActiveException()", "Block parameter writing not active", -1),
    ("BlockParameterReadingNotActiveException()", "Block parameter reading not active", -1),
]


@pytest.mark.parametrize("call, text, code", CASES, ids=[c[0] for c in CASES])
def test_message_text_args_and_code(call, text, code):
    e = eval(call, vars(B))
    assert e.message == text
    assert str(e) == text
    assert e.args == (text,)
    if code is NO_CODE:
        assert not hasattr(e, "code")
    else:
        assert e.code == code and type(e.code) is type(code)


def test_message_object_is_kept_as_passed():
    payload = {"port": 2}
    e = B.DriverException(payload)
    assert e.message is payload
    assert e.args == (payload,)


@pytest.mark.parametrize("call, text", [
    ("NotImplementedAbstract()", "Abstract not implemented"),
    ("NotImplementedYet()", "Not implemented yet"),
    ("NotImplementedYet('')", "Not implemented yet"),
    ("NotImplementedYet('later')", "later"),
])
def test_not_implemented_classes_set_no_attributes(call, text):
    e = eval(call, vars(B))
    assert isinstance(e, NotImplementedError)
    assert str(e) == text and e.args == (text,)
    assert not hasattr(e, "message") and not hasattr(e, "code")


@pytest.mark.parametrize("call", [
    "QuenlixException()", "DriverException()", "DriverException('a', 'b')",
    "NotConnectedException('x')", "MasterException('COM3')", "PermissionDeniedException('x')",
    "IOLinkException(5)", "NotImplementedAbstract('x')", "InvalidIoddException()",
])
def test_wrong_argument_count_is_a_type_error(call):
    with pytest.raises(TypeError):
        eval(call, vars(B))


@pytest.mark.parametrize("data", [[1, 2], None, "0102", 2], ids=repr)
def test_master_exception_needs_a_byte_buffer(data):
    with pytest.raises(TypeError) as e:
        B.MasterException("COM3", data)
    assert str(e.value) == "bytesdata %r is not a byte buffer" % (data,)


def test_master_exception_takes_its_octets_when_it_is_made():
    data = bytearray(b"\x01\xff")
    e = B.MasterException("COM3", data)
    data[0] = 0x3a
    assert str(e) == "Master Error (COM3): 01.ff"
    assert str(B.MasterException("COM3", memoryview(b"\x3a"))) == "Master Error (COM3): 3a"


def test_exceptions_are_caught_by_their_ancestors():
    with pytest.raises(B.NotConnectedException):
        raise B.MasterNotConnectedException()
    with pytest.raises(B.DriverException):
        raise B.PermissionDeniedException("denied", 401)
    with pytest.raises(B.QuenlixException):
        raise B.BlockParameterAlreadyActiveException()
    assert not issubclass(B.NotImplementedAbstract, B.QuenlixException)


def test_initialisers_call_the_named_ancestor_not_the_next_in_line():
    # A mixin after a Brandolt class is skipped: no cooperative super().
    class Mixin(Exception):
        def __init__(self, *args):
            raise AssertionError("mixin initialiser must not run")

    class Combined(B.PermissionDeniedException, Mixin):
        pass

    e = Combined("denied", 403)
    assert (e.message, e.code) == ("denied", 403)


class TestMasterMalfunction:
    def test_text_from_driver_name_product_and_address(self):
        drv = FakeMasterDriver(address="10.0.0.5", masterInfo={"Product Name": "AL1350"})
        e = B.MasterMalfunctionException(drv)
        assert str(e) == ('Fake: master malfunction detected: "AL1350" (10.0.0.5). '
                          'Please restart the master.')
        assert e.code == -1 and isinstance(e, B.DriverException)

    @pytest.mark.parametrize("info", [{}, None], ids=["key missing", "info not read"])
    def test_product_unknown_shows_none(self, info):
        drv = FakeMasterDriver(address="COM4", masterInfo=info)
        assert str(B.MasterMalfunctionException(drv)) == (
            'Fake: master malfunction detected: "None" (COM4). Please restart the master.')
        assert drv.calls == []  # the information is not read from the master


class TestIOLinkException:
    @pytest.mark.parametrize("message, text, code", [
        (32800, "IO-Link error code 0x8020", 32800),
        (5, "IO-Link error code 0x0005", 5),
        (74565, "IO-Link error code 0x12345", 74565),
        ([0x80, 0x11], "IO-Link error code 0x8011", 32785),
        ((0x80, 0x11, 0x99), "IO-Link error code 0x8011", 32785),
    ])
    def test_error_code_without_device_uses_standard_text(self, message, text, code):
        e = B.IOLinkException(message, None)
        assert (e.message, str(e), e.code) == (text, text, code)

    def test_error_code_with_device_takes_its_text(self):
        iodd = FakeIodd(errorTexts={32800: "Index not available"})
        e = B.IOLinkException(32800, iodd)
        assert (e.message, e.code) == ("Index not available", 32800)
        assert iodd.calls == [("_getErrorText", 32800)]

    def test_pair_with_device(self):
        iodd = FakeIodd()
        e = B.IOLinkException((0x80, 0x23), iodd)
        assert (e.message, e.code) == ("Device error 0x8023", 0x8023)

    @pytest.mark.parametrize("message, code", [("text", 7), ("text", True), (b"\x80\x11", 7)])
    def test_text_with_integer_code_is_kept(self, message, code):
        e = B.IOLinkException(message, code)
        assert e.message == message and e.code == code

    def test_text_with_device_asks_for_the_code(self):
        iodd = FakeIodd(errorCodes={"Access denied": 0x8023})
        e = B.IOLinkException("Access denied", iodd)
        assert (e.message, e.code) == ("Access denied", 0x8023)
        assert iodd.calls == [("_getError", "Access denied")]

    def test_unknown_text_gives_code_minus_one(self):
        e = B.IOLinkException("what", FakeIodd())
        assert (e.message, e.code) == ("what", -1)

    def test_code_that_is_not_an_integer_sets_no_attribute(self):
        e = B.IOLinkException("text", FakeIodd(errorCodes={"text": "x"}))
        assert not hasattr(e, "code")

    def test_foreign_errors_propagate(self):
        class Broken:
            def _getError(self, message):
                raise ValueError("broken")

            def _getErrorText(self, code):
                raise KeyError(code)

        with pytest.raises(ValueError, match="broken"):
            B.IOLinkException("text", Broken())
        with pytest.raises(KeyError):
            B.IOLinkException(5, Broken())
        with pytest.raises(AttributeError):
            B.IOLinkException("text", None)

    def test_short_pair_is_an_index_error(self):
        with pytest.raises(IndexError):
            B.IOLinkException([0x80], None)

    def test_standard_text_is_read_from_error_handler_at_call_time(self, monkeypatch):
        monkeypatch.setattr(B.ErrorHandler, "getErrorMsg",
                            staticmethod(lambda code: "custom %d" % code))
        assert str(B.IOLinkException(3, None)) == "custom 3"


# ---------------------------------------------------------------------------
# Copies and pickles: an error crosses a process (a worker's error reaches
# its parent) and a copy as it was raised, without its initialiser being
# called again.
# ---------------------------------------------------------------------------

def exception_classes():
    """Every exception class the module holds, found by walking it."""
    return [v for v in vars(B).values() if isinstance(v, type) and issubclass(v, BaseException)]


# A value for each parameter name of the initialisers.
SAMPLES = {
    "message": "the message",
    "code": 0x8023,
    "address": "COM3",
    "bytesdata": b"\x01\xff",
    "name": "readEvent",
    "fn": "f.xml",
    "masterDrv": FakeMasterDriver(address="10.0.0.5", masterInfo={"Product Name": "AL1350"}),
}


def made(cls):
    """An object of cls, every parameter of its initialiser given."""
    args, kwargs = [], {}
    params = list(inspect.signature(cls.__init__).parameters.values())[1:]
    for p in params:
        if p.kind is p.VAR_POSITIONAL:
            args.append("value")
        elif p.kind is not p.VAR_KEYWORD:
            kwargs[p.name] = SAMPLES[p.name]
    return cls(*args, **kwargs)


def copies(e):
    """e through pickle (each protocol), copy.copy and copy.deepcopy."""
    found = [("pickle %d" % p, pickle.loads(pickle.dumps(e, protocol=p)))
             for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    return found + [("copy", copy.copy(e)), ("deepcopy", copy.deepcopy(e))]


def assert_same_error(e, again, how):
    assert again is not e, how
    assert type(again) is type(e), how
    assert again.args == e.args, how
    assert str(again) == str(e), how
    assert vars(again) == vars(e), how


@pytest.mark.parametrize("cls", exception_classes(), ids=lambda c: c.__name__)
def test_every_exception_class_survives_pickle_and_copy(cls):
    e = made(cls)
    for how, again in copies(e):
        assert_same_error(e, again, how)


class RaisedFor(B.DriverException):
    """A subclass whose initialiser takes something else than a message."""

    def __init__(self, port):
        B.DriverException.__init__(self, "port %d failed" % port)
        self.port = port


def noted():
    e = B.CommException("lost")
    e.add_note("while reading port 2")
    e.port = 2  # set by its raiser after it was made
    return e


# Errors whose state is not what their initialiser's arguments alone give.
STATES = {
    "no code attribute": lambda: B.QuenlixException("x", "7"),
    "message not a text": lambda: B.DriverException({"port": 2}),
    "IO-Link text from the device object":
        lambda: B.IOLinkException(32800, FakeIodd(errorTexts={32800: "Index not available"})),
    "code asked of the device object":
        lambda: B.IOLinkException("Access denied", FakeIodd(errorCodes={"Access denied": 0x8023})),
    "note and attribute added": noted,
    "a subclass's own initialiser": lambda: RaisedFor(3),
    "words of its own": lambda: B.InvalidCallException("Bad port."),
}


@pytest.mark.parametrize("make", STATES.values(), ids=STATES.keys())
def test_an_error_is_rebuilt_as_it_stands(make):
    e = make()
    for how, again in copies(e):
        assert_same_error(e, again, how)
    deep = copy.deepcopy(e)
    if hasattr(e, "message"):
        assert deep.message is deep.args[0]


def raise_iolink_error(code):
    raise B.IOLinkException("Access denied", code)


def test_a_workers_error_reaches_the_parent_as_it_was_raised():
    ctx = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=ctx) as pool:
        future = pool.submit(raise_iolink_error, 0x8023)
        with pytest.raises(B.IOLinkException) as got:
            future.result(timeout=120)
    assert (got.value.message, got.value.code, got.value.args) == \
        ("Access denied", 0x8023, ("Access denied",))
