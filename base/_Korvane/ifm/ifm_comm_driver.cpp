// IfmCommDriver: the IoT-core telegram layer as static operations over a
// master address and the carrier's send/receive function (HTTP for the IP
// masters, the serial frame for the USB master), with the two enumerations
// of the family. The tree services are in ifm_tree.cpp.
#include "ifm/ifm.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::ifm;

VB_CLASS(IfmCommDriver, "IfmCommDriver", "", R"(ifm communication driver.)");

VB_CLASS(Duration, "IfmCommDriver.Duration", "DrvStrEnum",
         R"(How long a written value or a notification lasts.

LIFETIME: the value remains valid even after a restart of the device
UPTIME: the value is saved until the next restart of the device
ONCE: notification only: one notification is sent, and the user must unsubscribe immediately)");
VB_ATTR(Duration, LIFETIME, "lifetime");
VB_ATTR(Duration, UPTIME, "uptime");
VB_ATTR(Duration, ONCE, "once");

VB_CLASS(PortStatus, "IfmCommDriver.PortStatus", "DrvEnum", R"(Port status)");
VB_ATTR(PortStatus, NOT_CONNECTED, 0);
VB_ATTR(PortStatus, PREOPERATE, 1);
VB_ATTR(PortStatus, OPERATE, 2);
VB_ATTR(PortStatus, COMM_ERROR, 3);

VB_METHOD(PortStatus, active, "self", (self),
R"(Whether the port communicates: PREOPERATE or OPERATE.)") {
    // The numbers 1 and 2 are the values of PREOPERATE and OPERATE above and have to change
    // together with them; 0 and 3 count as not active.
    const long long v = int_value(self);
    return nb::bool_(v == 1 || v == 2);
}

VB_METHOD(IfmCommDriver, _checkUpdateEvents, "self, address=None", (self, address),
R"(Nothing to fetch: ifm masters push their events or the master driver polls them.)") {
    return nb::none();
}

// Shared by _getTlgValue, _getTlgData and _getTlg, which differ only in the Want they pass on.
// Each of them repeats these names in its parameter list, so a change of the order or the names
// here has to be made in all three.
constexpr const char *kTlgSig = "address, sendRcvFnc, adr, stat, data=None, auth=None, cid=-1, "
                                "iodd=None, noLock=False, timeout=0";

VB_STATIC(IfmCommDriver, _getTlgValue, kTlgSig,
          (address, sendRcvFnc, adr, stat, data, auth, cid, iodd, noLock, timeout),
R"(Request data and return the "value" of its data (code 230: the value, None when the answer has none).)") {
    return telegram(Want::value, {address, sendRcvFnc, stat, auth, cid, iodd, noLock, timeout}, adr,
                    data);
}

VB_STATIC(IfmCommDriver, _getTlgMulti,
          "address, sendRcvFnc, adrs, stat, auth=None, cid=-1, base='', strip=None, iodd=None, "
          "noLock=False",
          (address, sendRcvFnc, adrs, stat, auth, cid, base, strip, iodd, noLock),
R"(Read several data points with one "getdatamulti" request.

adrs: the data points (a trailing "/getdata" is dropped), each below base. The result maps each data point (with a leading "/", strip taken off; strip defaults to base) to its data, in answer order. An item that failed raises DriverException "Failed to read <data point>: <status>".)") {
    // The addresses are worked through by multi_read before read_multi runs, so an error in them
    // is raised before anything is sent. The operation has no time-out argument and passes 0, the
    // default of the single reads.
    return read_multi({address, sendRcvFnc, stat, auth, cid, iodd, noLock, nb::int_(0)},
                      multi_read(adrs, base, strip));
}

VB_STATIC(IfmCommDriver, _getTlgData, kTlgSig,
          (address, sendRcvFnc, adr, stat, data, auth, cid, iodd, noLock, timeout),
R"(Request data and return the "data" of the answer (code 230: the data, None when the answer has none).)") {
    return telegram(Want::data, {address, sendRcvFnc, stat, auth, cid, iodd, noLock, timeout}, adr,
                    data);
}

constexpr const char *kSetSig = "address, sendRcvFnc, adr, stat, value, auth=None, cid=-1, "
                                "duration=None, iodd=None, noLock=False";

VB_STATIC(IfmCommDriver, _setTlgValueStr, kSetSig,
          (address, sendRcvFnc, adr, stat, value, auth, cid, duration, iodd, noLock),
R"(Set a new value of a data point, written as a JSON text.)") {
    // Request only borrows its handles. Temporaries such as nb::int_(0) live until the end of the
    // full expression, so the Request is built inside the call; kept in a variable, it could refer
    // to objects already released. The final true makes the value a JSON text even when it is a
    // number: 5 is written as "5", in quotes.
    return set_value({address, sendRcvFnc, stat, auth, cid, iodd, noLock, nb::int_(0)}, adr,
                     value_write(adr, value, duration, true));
}

VB_STATIC(IfmCommDriver, _setTlgValue,
          "address, sendRcvFnc, adr, stat, value, auth=None, cid=-1, duration=None, iodd=None, "
          "noLock=False, asStr=False",
          (address, sendRcvFnc, adr, stat, value, auth, cid, duration, iodd, noLock, asStr),
R"(Set a new value of a data point ("setdata" is appended to adr unless it ends so).

A text value (or any value with asStr) is written as a JSON text, a number as its text form; duration (a Duration) is written beside it when given. Returns None, or the code text of a 230 answer (the master must be restarted).)") {
    // asStr is taken by its Python truth value, so None or 0 leaves the choice of the written form
    // to the type of the value.
    return set_value({address, sendRcvFnc, stat, auth, cid, iodd, noLock, nb::int_(0)}, adr,
                     value_write(adr, value, duration, vb::truthy(asStr)));
}

// ---------------------------------------------------------------------------
// "datachanged" subscriptions: the master posts to the callback URL when
// the data point adr changes.
// ---------------------------------------------------------------------------
// The members of a subscription request (see append_subscription): the
// callback and each address of datatosend as texts (a value that is no list
// is one address; an empty list one empty text), the duration's text (a
// Duration gives its value).
std::string subscription(nb::handle callback, nb::handle datatosend, nb::handle duration,
                         bool subscribe) {
    // Owns the str objects whose characters the Chars below point into without a copy, so it has
    // to outlive the call of append_subscription. Index 0 is the callback and the addresses follow
    // from index 1.
    std::vector<nb::object> keep;
    keep.push_back(vb::str(callback));
    if (subscribe) {
        // The test is for a list and not for anything iterable, because a str can be iterated too:
        // "/a/b" would otherwise be sent as four addresses of one character.
        if (PyList_Check(datatosend.ptr()))
            vb::for_each(datatosend, [&](nb::handle a) { keep.push_back(vb::str(a)); });
        else
            keep.push_back(vb::str(datatosend));
        // No address at all is sent as one empty text, as the masters
        // receive it for the event subscriptions ("" for none).
        if (keep.size() == 1) keep.push_back(nb::str(""));
    }
    nb::object dur;
    if (!duration.is_none()) {
        nb::object value = vb::getattr_opt(duration, VB_STR("value"));
        // A value attribute alone is not enough, as other objects may have one too. Only for a
        // real Enum member is the value written, so Duration.UPTIME gives "uptime"; a plain "once"
        // is written as it stands.
        int is_enum = PyObject_IsInstance(duration.ptr(),
                                          vb::getattr(vb::import("enum"), VB_STR("Enum")).ptr());
        // A negative result means that the check itself failed with a Python error pending, which
        // has to be thrown before further Python calls are made.
        if (is_enum < 0) throw nb::python_error();
        dur = vb::str(is_enum && value.is_valid() ? value : nb::borrow(duration));
    }
    std::vector<Chars> adrs;
    for (std::size_t i = 1; i < keep.size(); ++i) adrs.push_back(chars_of(keep[i]));
    // The span is taken after the loop, because push_back may move the vector's storage and leave
    // an earlier span pointing at the old one.
    std::span<const Chars> list(adrs);
    // Declared outside the condition because its address is handed to append_subscription below.
    Chars dur_chars;
    if (dur.is_valid()) dur_chars = chars_of(dur);
    std::string members;
    // A null pointer stands for an absent member, which differs from an empty one: unsubscribing
    // passes no address list at all, while subscribing without addresses passes a list of one
    // empty text. Without a duration its pointer is null as well.
    append_subscription(members, chars_of(keep[0]), subscribe ? &list : nullptr,
                        dur.is_valid() ? &dur_chars : nullptr);
    return members;
}

Answer datachanged(const Request &r, nb::handle adr, std::string_view service,
                   const std::string &members) {
    // Rejects an address that is no str with a TypeError before ask() reads its characters and
    // sends anything.
    text_arg(adr, "adr");
    // The finished members take the place of the data argument, which is therefore None.
    return ask(r, adr, service, nb::none(), &members);
}

VB_STATIC(IfmCommDriver, _getSubscriptionInfo,
          "address, sendRcvFnc, adr, stat, callback, auth=None, cid=-1",
          (address, sendRcvFnc, adr, stat, callback, auth, cid),
R"(The master's information on the subscription of the data point adr for the callback URL (the answer's data; its "subscription" tells whether there is one).)") {
    // The flag false leaves out addresses and duration, so the callback is what the request names.
    // The answer holds its own reference to the reply and stays usable after the temporaries of
    // this expression are gone.
    Answer a = datachanged({address, sendRcvFnc, stat, auth, cid, nb::none(), nb::bool_(false),
                            nb::int_(0)},
                           adr, "/datachanged/getsubscriptioninfo",
                           subscription(callback, nb::none(), nb::none(), false));
    return result_of(a, Want::data);
}

VB_STATIC(IfmCommDriver, _subscribe,
          "address, sendRcvFnc, adr, stat, callback, datatosend, auth=None, cid=-1, "
          "duration=None",
          (address, sendRcvFnc, adr, stat, callback, datatosend, auth, cid, duration),
R"(Subscribe the callback URL to changes of the data point adr: the master posts the data points datatosend (a list, or one address) at each change; duration (a Duration) how long the subscription lasts.)") {
    // The answer is dropped because ask() has already raised for a failure. A 230 answer passes
    // like a 200 one, so the caller gets None for both, unlike in _setTlgValue.
    datachanged({address, sendRcvFnc, stat, auth, cid, nb::none(), nb::bool_(false), nb::int_(0)},
                adr, "/datachanged/subscribe", subscription(callback, datatosend, duration, true));
    return nb::none();
}

VB_STATIC(IfmCommDriver, _unsubscribe, "address, sendRcvFnc, adr, stat, callback, auth=None, cid=-1",
          (address, sendRcvFnc, adr, stat, callback, auth, cid),
R"(Remove the subscription of the callback URL to changes of the data point adr.)") {
    // As in _subscribe, an ordinary return means that the master answered with 200 or 230; a
    // refusal arrives as an exception from ask().
    datachanged({address, sendRcvFnc, stat, auth, cid, nb::none(), nb::bool_(false), nb::int_(0)},
                adr, "/datachanged/unsubscribe",
                subscription(callback, nb::none(), nb::none(), false));
    return nb::none();
}

VB_STATIC(IfmCommDriver, _getTlg, kTlgSig,
          (address, sendRcvFnc, adr, stat, data, auth, cid, iodd, noLock, timeout),
R"(Request data and return result.

The request names the data point adr with the client id cid, data (a dict, or a preformatted member list) and auth (user, password) when given; sendRcvFnc(address, request, stat, auth, noLock, timeout) returns the answer's JSON text. Returns the answer (code 230: its code text). Code 531 with an error code raises IOLinkException (its text from iodd when given); any other code RequestException "Request failed for <address>: <code text>".)") {
    // Want::reply hands back the whole answer, its code included, where _getTlgData and
    // _getTlgValue cut out a part of it. For a 230 answer this gives a text instead of a dict, so
    // callers have to expect both types.
    return telegram(Want::reply, {address, sendRcvFnc, stat, auth, cid, iodd, noLock, timeout}, adr,
                    data);
}

} // namespace VB_UNIT
} // namespace
