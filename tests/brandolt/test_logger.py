import builtins
import datetime
import time
import types

import pytest

from velmora.base import Brandolt as B
from fakes.logger import RecordingLogger

KEY = b"\x1cK"


class Clock:
    """Stands in for the clock the logger reads: datetime.datetime.now() and
    time.strftime, both looked up on the module's library bindings."""

    def __init__(self):
        self.now = datetime.datetime(2024, 5, 6, 9, 5, 7, 987654)
        self.reads = 0
        self.formats = []

    def datetime_now(self):
        self.reads += 1
        return self.now

    def strftime(self, fmt):
        self.reads += 1
        self.formats.append(fmt)
        return time.strftime(fmt, self.now.timetuple())


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    fake_dt = types.SimpleNamespace(datetime=types.SimpleNamespace(now=c.datetime_now))
    monkeypatch.setattr(B, "datetime", fake_dt)
    monkeypatch.setattr(B, "time", types.SimpleNamespace(strftime=c.strftime))
    return c


@pytest.fixture
def debug(monkeypatch):
    """Restores the process-wide debug key after the test."""
    monkeypatch.setattr(B.Logger, "_dev", B.Logger._dev)
    return B.Logger


LEVELS = [
    ("deprecated", 0, "DEPRECATED: "),
    ("error", 1, "ERROR: "),
    ("warning", 2, "WARNING: "),
    ("info", 3, "INFO: "),
    ("rw", 4, "R/W: "),
    ("rwr", 5, "R/W Result: "),
    ("rwv", 5, "R/W Value: "),
    ("rwd", 6, "R/W Data: "),
    ("debug", 9, "DEBUG: "),
    ("debugExecute", 9, "DEBUG: calling "),
    ("debugPeriodic", 10, "DEBUG: "),
    ("debugSendRecv", 11, "DEBUG: "),
]


@pytest.mark.parametrize("method, level, head", LEVELS, ids=[m for m, _, _ in LEVELS])
def test_level_method_prints_at_its_level_only(method, level, head, clock, debug, capsys):
    debug.enableDbg(KEY)
    getattr(B.Logger(level), method)("value %d of %s", 5, "x")
    assert capsys.readouterr().out == "[09:05:07.9] %svalue 5 of x\n" % head
    getattr(B.Logger(level - 1), method)("value %d of %s", 5, "x")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("method, level, head", LEVELS, ids=[m for m, _, _ in LEVELS])
def test_level_methods_go_through_log(method, level, head):
    logger = RecordingLogger(-1)
    getattr(logger, method)("fmt %s", 1)
    assert logger.records == [(level, head, "fmt %s", (1,))]


@pytest.mark.parametrize("where", ["instance", "class"])
def test_a_log_put_in_place_of_the_own_receives_messages_below_the_level(where, monkeypatch):
    got = []
    if where == "instance":
        logger = B.Logger(-1)
        logger.log = lambda level, head, msg, *args: got.append((level, head, msg, args))
    else:
        monkeypatch.setattr(B.Logger, "log",
                            lambda self, level, head, msg, *args: got.append((level, head, msg,
                                                                              args)))
        logger = B.Logger(-1)
    logger.debug("fmt %s", 1)
    logger.info("fmt")
    assert got == [(9, "DEBUG: ", "fmt %s", (1,)), (3, "INFO: ", "fmt", ())]


def test_level_zero_prints_only_deprecations_and_negative_nothing(clock, capsys):
    for lvl in (0, -1):
        logger = B.Logger(lvl)
        for method, _, _ in LEVELS:
            getattr(logger, method)(method)
    assert capsys.readouterr().out == "[09:05:07.9] DEPRECATED: deprecated\n"


class TestDebugKey:
    def test_debug_levels_closed_until_the_key_is_stored(self, clock, debug, capsys):
        logger = B.Logger(11)
        debug.enableDbg(None)
        logger.debug("a")
        logger.debugSendRecv("b")
        assert capsys.readouterr().out == ""
        debug.enableDbg(KEY)
        logger.debug("a")
        logger.debugExecute("b")
        logger.debugPeriodic("c")
        logger.debugSendRecv("d")
        assert capsys.readouterr().out.splitlines() == [
            "[09:05:07.9] DEBUG: a", "[09:05:07.9] DEBUG: calling b",
            "[09:05:07.9] DEBUG: c", "[09:05:07.9] DEBUG: d"]

    def test_level_ten_keeps_send_recv_silent(self, clock, debug, capsys):
        debug.enableDbg(KEY)
        B.Logger(10).debugSendRecv("d")
        assert capsys.readouterr().out == ""

    @pytest.mark.parametrize("key", ["\x1cK", b"\x1c", bytearray(b"x"), 0], ids=repr)
    def test_other_values_keep_debug_closed(self, key, clock, debug, capsys):
        debug.enableDbg(key)
        assert B.Logger._dev is key
        B.Logger(11).debug("x")
        assert capsys.readouterr().out == ""

    def test_key_is_read_from_the_class_not_the_instance(self, clock, debug, capsys):
        debug.enableDbg(None)
        logger = B.Logger(11)
        logger._dev = KEY
        logger.debug("x")
        assert capsys.readouterr().out == ""
        B.Logger._dev = KEY  # rebinding the class attribute takes effect at once
        logger.debug("y")
        assert capsys.readouterr().out == "[09:05:07.9] DEBUG: y\n"

    def test_key_is_shared_by_subclasses(self, clock, debug, capsys):
        class Sub(B.Logger):
            pass

        Sub.enableDbg(KEY)
        assert B.Logger._dev == KEY
        B.Logger(9).debug("x")
        assert capsys.readouterr().out == "[09:05:07.9] DEBUG: x\n"


class TestFormatting:
    def test_tuple_as_only_argument_prints_its_text(self, clock, capsys):
        B.Logger(3).info("%s", (1, 2))
        assert capsys.readouterr().out == "[09:05:07.9] INFO: (1, 2)\n"

    def test_message_without_arguments_is_still_a_format(self, clock, capsys):
        B.Logger(3).info("100%% done")
        assert capsys.readouterr().out == "[09:05:07.9] INFO: 100% done\n"

    @pytest.mark.parametrize("msg, args, error", [
        ("50%", (), ValueError),
        ("%s and %s", (1,), TypeError),
        ("%d", ("x",), TypeError),
        ("no placeholder", (1,), TypeError),
        (42, (), TypeError),
        (b"bytes", (), TypeError),
    ])
    def test_bad_format_raises_only_when_printed(self, msg, args, error, clock, capsys):
        with pytest.raises(error):
            B.Logger(3).info(msg, *args)
        B.Logger(2).info(msg, *args)  # suppressed: never formatted
        assert capsys.readouterr().out == ""

    def test_suppressed_message_does_not_read_the_clock(self, clock):
        B.Logger(0).info("x")
        B.Logger(11).debug("x")  # debug key not set
        assert clock.reads == 0

    def test_one_print_call_per_line(self, clock, monkeypatch):
        calls = []
        monkeypatch.setattr(builtins, "print", lambda *a, **k: calls.append((a, k)))
        B.Logger(3).info("a %s", "b")
        assert calls == [(("[09:05:07.9] INFO: a b",), {})]

    def test_log_can_be_called_directly(self, clock, capsys):
        B.Logger(5).log(5, "HEAD ", "%s-%s", 1, 2)
        assert capsys.readouterr().out == "[09:05:07.9] HEAD 1-2\n"


class TestStamp:
    @pytest.mark.parametrize("decimals, second, microsecond, stamp", [
        (1, 7, 987654, "09:05:07.9"),
        (1, 7, 50000, "09:05:07.0"),
        (2, 7, 999999, "09:05:07.99"),
        (3, 7, 987654, "09:05:07.987"),
        (6, 7, 987654, "09:05:07.987654"),
        (6, 7, 5, "09:05:07.000005"),
        (3, 0, 0, "09:05:00.000"),
    ])
    def test_fraction_is_truncated_to_its_decimals(self, decimals, second, microsecond, stamp,
                                                   clock, capsys):
        clock.now = clock.now.replace(second=second, microsecond=microsecond)
        logger = B.Logger(1)
        logger.setSecondsDecimals(decimals)
        logger.error("x")
        assert capsys.readouterr().out == "[%s] ERROR: x\n" % stamp

    def test_zero_decimals_uses_strftime(self, clock, capsys):
        logger = B.Logger(1)
        logger.setSecondsDecimals(0)
        logger.error("x")
        assert capsys.readouterr().out == "[09:05:07] ERROR: x\n"
        assert clock.formats == ["%H:%M:%S"]

    @pytest.mark.parametrize("decimals, fmt, scale", [
        (1, "%.2d:%.2d:%.2d.%.1d", 100000), (3, "%.2d:%.2d:%.2d.%.3d", 1000),
        (6, "%.2d:%.2d:%.2d.%.6d", 1)])
    def test_format_attributes(self, decimals, fmt, scale):
        logger = B.Logger(1)
        logger.setSecondsDecimals(decimals)
        assert (logger._printSecDecimals, logger._dateformat, logger._decimalsscale) == (
            decimals, fmt, scale)

    def test_zero_keeps_previous_scale(self):
        logger = B.Logger(1)
        logger.setSecondsDecimals(3)
        logger.setSecondsDecimals(0)
        assert (logger._printSecDecimals, logger._dateformat, logger._decimalsscale) == (
            0, "%H:%M:%S", 1000)

    @pytest.mark.parametrize("decimals, error, text", [
        (-1, ValueError, "decimals -1 does not fit its field (0 to 6)"),
        (7, ValueError, "decimals 7 does not fit its field (0 to 6)"),
        (2 ** 70, ValueError, "decimals %d does not fit its field (0 to 6)" % 2 ** 70),
        (1.5, TypeError, "decimals 1.5 is not an integer"),
        ("2", TypeError, "decimals '2' is not an integer"),
        (None, TypeError, "decimals None is not an integer"),
    ])
    def test_decimals_outside_0_to_6_are_refused(self, decimals, error, text):
        logger = B.Logger(1)
        with pytest.raises(error) as e:
            logger.setSecondsDecimals(decimals)
        assert str(e.value) == text
        assert (logger._printSecDecimals, logger._dateformat) == (1, "%.2d:%.2d:%.2d.%.1d")

    def test_decimals_are_stored_as_the_integer_they_stand_for(self):
        logger = B.Logger(1)
        logger.setSecondsDecimals(True)
        assert type(logger._printSecDecimals) is int and logger._printSecDecimals == 1
        assert logger._dateformat == "%.2d:%.2d:%.2d.%.1d"

    def test_without_date_the_line_starts_with_the_prefix(self, clock, capsys):
        logger = B.Logger(3, "dev")
        logger._printDate = False
        logger.info("x")
        assert capsys.readouterr().out == "[dev] INFO: x\n"
        assert clock.reads == 0


class TestPrefix:
    def test_constructor_prefix_is_joined_without_blank(self, clock, capsys):
        B.Logger(3, "sim").info("x")
        assert capsys.readouterr().out == "[09:05:07.9sim] INFO: x\n"

    def test_set_prefix_adds_a_blank(self, clock, capsys):
        logger = B.Logger(3, prefix="old")
        assert logger.setPrefix("sim") is None
        logger.info("x")
        assert capsys.readouterr().out == "[09:05:07.9 sim] INFO: x\n"

    def test_set_prefix_with_non_text_is_refused(self):
        logger = B.Logger(3, "keep")
        with pytest.raises(TypeError):
            logger.setPrefix(5)
        assert logger._prefix == "keep"


class TestLogLevel:
    def test_constructor_state(self):
        logger = B.Logger(4)
        assert (logger._logLevel, logger.logLevel, logger._printDate, logger._prefix,
                logger._printSecDecimals) == (4, 4, True, "", 1)

    def test_raising_the_level_opens_more_methods(self, clock, capsys):
        logger = B.Logger(3)
        logger.info("i")
        logger.rw("hidden")
        logger.logLevel = 6
        for method in ("rw", "rwr", "rwv", "rwd"):
            getattr(logger, method)(method)
        assert capsys.readouterr().out.splitlines() == [
            "[09:05:07.9] INFO: i", "[09:05:07.9] R/W: rw", "[09:05:07.9] R/W Result: rwr",
            "[09:05:07.9] R/W Value: rwv", "[09:05:07.9] R/W Data: rwd"]

    @pytest.mark.parametrize("value", [2.5, "3", None, [1]])
    def test_non_integer_level_is_refused(self, value):
        logger = B.Logger(3)
        with pytest.raises(TypeError) as e:
            logger.logLevel = value
        assert str(e.value) == "logLevel must be integer"
        assert logger._logLevel == 3

    @pytest.mark.parametrize("value", ["2", 2.0, None, b"2"])
    def test_a_logger_of_a_level_that_is_no_integer_is_not_made(self, value):
        """Refused at once: a level read from a setting is text, and such a
        logger raised at every later log call, in whatever thread."""
        with pytest.raises(TypeError) as e:
            B.Logger(value)
        assert str(e.value) == "logLevel must be integer"

    def test_true_is_stored_and_acts_as_level_one(self, clock, capsys):
        logger = B.Logger(3)
        logger.logLevel = True
        assert logger._logLevel is True
        logger.error("e")
        logger.warning("w")
        assert capsys.readouterr().out == "[09:05:07.9] ERROR: e\n"

    def test_constructor_level_that_cannot_be_compared_is_refused_at_once(self):
        # once made, such a logger would fail at each message, in any thread
        with pytest.raises(TypeError):
            B.Logger("3")
