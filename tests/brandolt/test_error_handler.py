import datetime
import traceback
import types

import pytest

from velmora.base import Brandolt as B


@pytest.fixture
def keep(logger):
    """A handler in mode "lastError" that records what it logs."""
    return B.ErrorHandler("lastError", logger)


@pytest.fixture
def default_logger():
    """The shared default logger, its level restored after the test."""
    shared = B.ErrorHandler()._logger
    level = shared._logLevel
    yield shared
    shared._logLevel = level


def test_new_handler_defaults(default_logger):
    h = B.ErrorHandler()
    assert h.mode == "raise" and h._mode == 1
    assert h.logLevel == 0
    assert (h.getLastError(), h.getLastErrorCode(), h.getErrorList()) == ("", 0, [])
    assert h.maxStackLength == 100
    assert type(h._logger) is B.Logger


def test_handlers_without_logger_share_one(default_logger):
    a, b = B.ErrorHandler(), B.ErrorHandler("lastError")
    assert a._logger is b._logger is default_logger
    a.logLevel = 4
    assert b.logLevel == 4


class TestMode:
    @pytest.mark.parametrize("name, number", [("raise", 1), ("lastError", 2)])
    def test_names_map_to_numbers(self, name, number, logger):
        h = B.ErrorHandler("lastError" if name == "raise" else "raise", logger)
        h.mode = name
        assert (h._mode, h.mode) == (number, name)

    @pytest.mark.parametrize("number, name", [(1, "raise"), (2, "lastError"), (0, None),
                                              (3, None), (True, "raise")])
    def test_name_of_any_number(self, number, name, keep):
        keep._mode = number
        assert keep.mode == name

    def test_invalid_name_at_construction_is_logged_and_raised(self, logger):
        with pytest.raises(Exception) as info:
            B.ErrorHandler("bogus", logger)
        assert type(info.value) is Exception
        assert str(info.value) == "invalid mode: bogus"
        assert logger.records == [(1, "ERROR: ", "%s", ("invalid mode: bogus",))]

    def test_invalid_name_in_last_error_mode_is_kept(self, keep, logger):
        keep.mode = "x"
        assert keep.mode == "lastError"
        assert (keep.getLastError(), keep.getLastErrorCode()) == ("invalid mode: x", -1)
        assert keep.getErrorList() == ["invalid mode: x"]
        assert logger.lines() == ["ERROR: invalid mode: x"]

    def test_unhashable_value_is_reported_like_an_invalid_name(self, keep, logger):
        # The text is the interpreter's own for a key of a dict look-up
        # (3.14 words it anew).
        with pytest.raises(TypeError) as lookup:
            {}[["raise"]]
        keep.mode = ["raise"]
        assert keep.mode == "lastError"
        assert keep.getLastError() == str(lookup.value)
        h = B.ErrorHandler("raise", logger)
        with pytest.raises(TypeError):
            h.mode = {}

    def test_invalid_name_in_raise_mode_is_raised_and_stacked(self, logger):
        h = B.ErrorHandler(logger=logger)
        with pytest.raises(Exception, match="^invalid mode: 2$"):
            h.mode = 2
        assert h.mode == "raise"
        assert h.getErrorList() == ["invalid mode: 2"]


class TestHandleError:
    NONE = object()

    # (error, errInfo, last error, last code, list entry)
    @pytest.mark.parametrize("error, errInfo, last, code, entry", [
        (B.DriverException("boom"), None, "boom", -1, "boom"),
        (B.DriverException("boom"), "port 2", "boom", -1, "boom [port 2]"),
        (B.RequestException("denied", 403), None, "denied", 403, "denied (error code 403)"),
        (B.RequestException("denied", 403), "port 2", "denied", 403,
         "denied (error code 403) [port 2]"),
        (B.RequestException("x"), None, "x", 0, "x (error code 0)"),
        (B.QuenlixException("x", "7"), None, "x", -1, "x"),
        (B.IOLinkException(32800, None), None, "IO-Link error code 0x8020", 32800,
         "IO-Link error code 0x8020 (error code 32800)"),
        (B.DriverException("50% done"), None, "50% done", -1, "50% done"),
        (OSError(111, "Connection refused"), "ignored", "Connection refused", -1,
         "Connection refused (111)"),
        (Exception("a", "b", 3), None, "a b 3", -1, "a b 3"),
        (Exception("only"), None, "only", -1, "only"),
        (Exception(), None, "", -1, ""),
        (Exception("a ", "b\n", "c "), None, "a  b\n c", -1, "a  b\n c"),
        (types.SimpleNamespace(), "ignored", "DANGEROUS", -1, "DANGEROUS"),
    ], ids=lambda v: repr(v)[:40])
    def test_text_last_error_and_code(self, error, errInfo, last, code, entry, keep, logger):
        assert keep.handleError(error, errInfo=errInfo) is None
        assert keep.getLastError() == last
        assert keep.getLastErrorCode() == code
        assert keep.getErrorList() == [entry]
        assert logger.records == [(1, "ERROR: ", "%s", (entry,))]

    def test_syntax_error_shape(self, keep):
        where = ("prog", 3, 7, "x = (")
        keep.handleError(Exception("invalid syntax", where))
        assert keep.getErrorList() == ['invalid syntax: File "prog", line 3, col 7: x = (']
        assert keep.getLastError() is where

    def test_message_object_is_the_last_error(self, keep, logger):
        message = {"port": 1}
        keep.handleError(B.DriverException(message))
        assert keep.getLastError() is message
        assert keep.getErrorList() == [message]
        assert logger.lines() == ["ERROR: {'port': 1}"]

    def test_percent_sign_reaches_the_output_unchanged(self, capsys, monkeypatch):
        monkeypatch.setattr(B, "datetime", types.SimpleNamespace(datetime=types.SimpleNamespace(
            now=lambda: datetime.datetime(2024, 1, 1, 9, 5, 7, 100000))))
        h = B.ErrorHandler("lastError", B.Logger(1))
        h.handleError(B.DriverException("load 100%"))
        h.handleError(ValueError("bad %s %d"))
        assert capsys.readouterr().out == (
            "[09:05:07.1] ERROR: load 100%\n[09:05:07.1] ERROR: bad %s %d\n")
        assert h.getErrorList() == ["load 100%", "bad %s %d"]

    def test_raise_mode_raises_the_same_object_with_its_traceback(self, logger):
        h = B.ErrorHandler(logger=logger)

        def fails():
            raise B.CommException("lost")

        try:
            fails()
        except B.CommException as e:
            caught = e
            with pytest.raises(B.CommException) as info:
                h.handleError(e)
        assert info.value is caught
        assert "fails" in [f.name for f in traceback.extract_tb(info.value.__traceback__)]
        assert h.getErrorList() == ["lost"]

    @pytest.mark.parametrize("start, override, raises", [
        ("lastError", 1, True), ("lastError", True, True), ("raise", 0, False),
        ("raise", 2, False), ("raise", "raise", False), ("raise", None, True),
        ("lastError", None, False),
    ])
    def test_mode_override(self, start, override, raises, logger):
        h = B.ErrorHandler(start, logger)
        error = B.DriverException("x")
        if raises:
            with pytest.raises(B.DriverException):
                h.handleError(error, override)
        else:
            assert h.handleError(error, mode=override) is None
        assert h.getLastError() == "x" and h.mode == start

    def test_raise_mode_with_non_exception_object(self, logger):
        h = B.ErrorHandler(logger=logger)
        with pytest.raises(TypeError, match="must derive from BaseException"):
            h.handleError(object())
        assert h.getErrorList() == ["DANGEROUS"]

    def test_list_keeps_the_last_hundred(self, keep):
        for i in range(101):
            keep.handleError(Exception("e%d" % i))
        assert keep.getErrorList() == ["e%d" % i for i in range(1, 101)]

    def test_lowered_bound_removes_one_entry_per_call(self, keep):
        for i in range(5):
            keep.handleError(Exception(i))
        keep.maxStackLength = 3
        keep.handleError(Exception(5))
        assert keep.getErrorList() == ["1", "2", "3", "4", "5"]

    def test_logger_failure_propagates_and_nothing_is_stacked(self, keep):
        class Broken:
            def error(self, *args):
                raise RuntimeError("log down")

        keep._logger = Broken()
        with pytest.raises(RuntimeError, match="log down"):
            keep.handleError(B.DriverException("x"))
        assert keep.getErrorList() == []

    def test_err_info_on_non_text_message_propagates(self, keep):
        with pytest.raises(TypeError):
            keep.handleError(B.DriverException(5), errInfo="port 1")
        assert keep.getErrorList() == []

    def test_new_error_resets_the_code(self, keep):
        keep.handleError(B.RequestException("denied", 403))
        keep.handleError(B.DriverException("boom"))
        assert keep.getLastErrorCode() == -1


def test_clear_last_error_keeps_the_list(keep):
    keep.handleError(B.RequestException("denied", 403))
    errors = keep.getErrorList()
    assert keep.clearLastError() is None
    assert (keep.getLastError(), keep.getLastErrorCode()) == ("", 0)
    assert keep.getErrorList() is errors is keep._errorStack
    assert errors == ["denied (error code 403)"]


class TestLogLevel:
    def test_forwarded_to_the_logger(self, keep, logger):
        keep.logLevel = 5
        assert logger._logLevel == 5 and keep.logLevel == 5

    def test_refused_level_in_last_error_mode(self, keep, logger):
        keep.logLevel = 2.5
        assert logger._logLevel == 0
        assert (keep.getLastError(), keep.getLastErrorCode()) == (
            "logLevel must be integer", -1)

    def test_refused_level_in_raise_mode(self, logger):
        h = B.ErrorHandler(logger=logger)
        with pytest.raises(TypeError, match="logLevel must be integer"):
            h.logLevel = "high"
        assert h.getErrorList() == ["logLevel must be integer"]


@pytest.mark.parametrize("code, text", [
    (32800, "IO-Link error code 0x8020"), (255, "IO-Link error code 0x00FF"),
    (74565, "IO-Link error code 0x12345"), (0, "IO-Link error code 0x0000"),
])
def test_error_message_of_a_code(code, text):
    assert B.ErrorHandler.getErrorMsg(code) == text
    assert B.ErrorHandler.getErrorMsg(errCode=code) == text


class TestFormatException:
    @staticmethod
    def python_equivalent(e):
        # The same text built by hand at the same place: the stack above the
        # handling frame, then the traceback from that frame down.
        entries = (traceback.format_stack()[:-2] + traceback.format_tb(e.__traceback__)
                   + traceback.format_exception_only(type(e), e))
        return "Traceback (most recent call last):\n" + "".join(entries)[:-1]

    def test_text_of_the_exception_being_handled(self):
        def inner():
            raise ValueError("bad")

        def handling():
            try:
                inner()
            except ValueError as e:
                return B.format_exception(e), TestFormatException.python_equivalent(e)

        text, expected = handling()
        assert text.startswith("Traceback (most recent call last):\n")
        assert text.endswith("\nValueError: bad")
        assert text == expected
        assert text.count(", in handling\n") == 1
        assert ", in inner\n" in text

    def test_called_from_a_helper_of_the_handler(self):
        def helper(e):
            return B.format_exception(e)

        def handling():
            try:
                raise KeyError("k")
            except KeyError as e:
                return helper(e)

        text = handling()
        assert ", in helper" not in text
        assert text.endswith("KeyError: 'k'")

    def test_argument_is_not_read(self):
        try:
            raise B.DriverException("driver down")
        except B.DriverException:
            text = B.format_exception(None)
        assert text.endswith("velmora.base.Brandolt.DriverException: driver down")
