// IfmCommDriver: the IoT-core telegram layer as static operations over a
// master address and the carrier's send/receive function (HTTP for the IP
// masters, the serial frame for the USB master), with the two enumerations
// of the family. The tree services are in ifm_tree.cpp.
#include "ifm/ifm.hpp"

namespace {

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
    const long long v = int_value(self);
    return nb::bool_(v == 1 || v == 2);
}

VB_METHOD(IfmCommDriver, _checkUpdateEvents, "self, address=None", (self, address),
R"(Nothing to fetch: ifm masters push their events or the master driver polls them.)") {
    return nb::none();
}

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
    return set_value({address, sendRcvFnc, stat, auth, cid, iodd, noLock, nb::int_(0)}, adr,
                     value_write(adr, value, duration, true));
}

VB_STATIC(IfmCommDriver, _setTlgValue,
          "address, sendRcvFnc, adr, stat, value, auth=None, cid=-1, duration=None, iodd=None, "
          "noLock=False, asStr=False",
          (address, sendRcvFnc, adr, stat, value, auth, cid, duration, iodd, noLock, asStr),
R"(Set a new value of a data point ("setdata" is appended to adr unless it ends so).

A text value (or any value with asStr) is written as a JSON text, a number as its text form; duration (a Duration) is written beside it when given. Returns None, or the code text of a 230 answer (the master must be restarted).)") {
    return set_value({address, sendRcvFnc, stat, auth, cid, iodd, noLock, nb::int_(0)}, adr,
                     value_write(adr, value, duration, vb::truthy(asStr)));
}

VB_STATIC(IfmCommDriver, _getTlg, kTlgSig,
          (address, sendRcvFnc, adr, stat, data, auth, cid, iodd, noLock, timeout),
R"(Request data and return result.

The request names the data point adr with the client id cid, data (a dict, or a preformatted member list) and auth (user, password) when given; sendRcvFnc(address, request, stat, auth, noLock, timeout) returns the answer's JSON text. Returns the answer (code 230: its code text). Code 531 with an error code raises IOLinkException (its text from iodd when given); any other code RequestException "Request failed for <address>: <code text>".)") {
    return telegram(Want::reply, {address, sendRcvFnc, stat, auth, cid, iodd, noLock, timeout}, adr,
                    data);
}

} // namespace
