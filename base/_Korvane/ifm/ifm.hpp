// Shared by the ifm class files: a Python text as the engine's code units,
// and the IoT-core exchange of the telegram layer (ifm_telegram.cpp), which
// the static operations of IfmCommDriver and the tree services call.
#pragma once

#include "ifm/engine/iotcore.hpp"
#include "korvane.hpp"

namespace korvane::ifm {

// The code units of a str (no copy; the caller keeps the object).
inline Chars chars_of(nb::handle s) {
    PyObject *o = s.ptr();
    return {PyUnicode_DATA(o), static_cast<std::size_t>(PyUnicode_GET_LENGTH(o)),
            static_cast<int>(PyUnicode_KIND(o))};
}

// A str argument, or the host's TypeError naming what it is.
inline nb::handle text_arg(nb::handle v, const char *what) {
    if (!PyUnicode_Check(v.ptr()))
        vb::fail(PyExc_TypeError, "%s must be str, not %.200s", what, Py_TYPE(v.ptr())->tp_name);
    return v;
}

// What a request asks the answer for.
enum class Want { reply, data, value };

// The arguments every request shares (borrowed from the caller).
struct Request {
    nb::handle address, sendRcvFnc, stat, auth, cid, iodd, noLock, timeout;
};

// An answer that passed: code 200 or 230 (an IO-Link error or any other
// code has raised). `text` is the answer's text when the engine's scanner
// took it (`scan`), else the host's reader made `parsed`.
struct Answer {
    nb::object reply;           // what the send/receive function returned
    std::string_view text;
    std::optional<Reply> scan;
    nb::object parsed;
    Outcome outcome = Outcome::ok;
    nb::object code;
};

// One IoT-core exchange: `adr` (a str; `suffix` appended), the "data"
// member from `data` (None/falsy: none; a dict: compact JSON; anything
// else: its text form in braces) or, when `members` is given, those
// members in braces. Raises for an IO-Link error and any code but 200/230.
Answer ask(const Request &r, nb::handle adr, std::string_view suffix, nb::handle data,
           const std::string *members);

// What a caller gets from an answer: the reply dict (code 230: its code
// text), the reply's "data" or the data's "value" (code 230: the data or
// value, None when the answer has none).
nb::object result_of(Answer &a, Want want);

// A value of the answer's text as a Python object (plain scalars made
// directly, anything else by the host's reader).
nb::object value_object(const Answer &a, const Value &v);

// The bodies of the telegram operations: the answer's reply dict, data or
// value (see result_of) of a request to `adr` with the "data" member `data`.
nb::object telegram(Want want, const Request &r, nb::handle adr, nb::handle data);

// A value write: the address's suffix ("/setdata" unless it ends so) and
// the members of its "data" ("newvalue", and "duration" when not None). A
// text value (or any value with `as_str`) is written as a JSON text, a
// number as its text form.
struct ValueWrite {
    std::string_view suffix;
    std::string members;
};
ValueWrite value_write(nb::handle adr, nb::handle value, nb::handle duration, bool as_str);

// The result of a value write: None, or the code text of a 230 answer.
nb::object set_value(const Request &r, nb::handle adr, const ValueWrite &w);

// A "getdatamulti" request for the addresses `adrs` (each without a trailing
// "/getdata", `base` in front): its "data" members, and the prefix its keys
// lose (`strip`, or `base` when strip is None; none when empty).
struct MultiRead {
    std::string members;
    nb::object cut; // invalid: keys keep their prefix
};
MultiRead multi_read(nb::handle adrs, nb::handle base, nb::handle strip);

// The items of the answer under their addresses (a "/" put in front when
// missing, the cut taken off), in answer order. The first item whose code is
// not 200 raises DriverException.
nb::object read_multi(const Request &r, const MultiRead &m);

// The same items from the "data" of an answer already read by the host (a
// 230 answer without data: None, which reads as no items).
nb::object multi_items(nb::handle data, const MultiRead &m);

// Whether pushes to the ifm-IP master `master`'s call-back address can be
// received: its base driver runs push receivers (its "eventListenerPort"
// is set; 0 turns them off) and the master's call-back port, taken from
// that option when the master was made (_netport), is one as well. Every
// step that would subscribe pushes or start a receiver asks this first:
// otherwise the master would be told to push to port 0 and a receiver
// started there that nothing reaches and no stop message ends. Without
// pushes, the master's events and process data are polled.
inline bool pushes_received(nb::handle master) {
    return vb::truthy(vb::getattr(master, VB_STR("_netport"))) &&
           vb::truthy(vb::getattr(vb::getattr(master, VB_STR("baseDrv")), VB_STR("_eventListenPort")));
}

// The text of a code from IfmIpBaseDriver._getCodeText / _getError (the
// class's own table, read at each call).
nb::object code_text_of(nb::handle code);
nb::object error_text_of(nb::handle code);

} // namespace korvane::ifm
