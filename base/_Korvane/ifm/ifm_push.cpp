// IfmMasterDriver: the set-up of the master's pushes. Timers (a subtree per
// timer index with an interval and a counter; a "datachanged" subscription
// on the counter makes the master post data points once per interval) and
// smob (one push target, an interval, and a switch per port). Receiving
// the pushes, and deciding when to use them, is the IP master's: it supplies
// _getSubscriptionCallback (the URL of its listener) and _netport.
#include "ifm/ifm_master.hpp"

#include <string>

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::ifm;

// Each method builds the address of one setting and passes it on in a telegram. Plain settings go
// through _getTlgData and _setTlgValue on self, while subscriptions go through IfmCommDriver,
// which is handed the driver's _commAddr and _sendRcv. Subscribing, asking and unsubscribing build
// the counter address and the callback in the same way, so the same idx and callbackAddr lead to
// the same pair in all three. No common::Gate is opened here, and no record of what was set up is
// kept on the driver.
VB_EXTEND(IfmMasterDriver, "IfmMasterDriver");

nb::object comm() { return vb::global(VB_STR("IfmCommDriver")); }

// The builder is called on the class IfmMasterDriver, not on self, so an override in a derived
// driver has no effect on these addresses.
nb::object timer_adr(PyObject *builder, nb::handle idx) {
    return vb::call_method(vb::global(VB_STR("IfmMasterDriver")), builder, idx);
}

nb::object callback_of(nb::handle self, nb::handle callbackAddr) {
    return vb::call_method(self, VB_STR("_getSubscriptionCallback"), callbackAddr);
}

VB_METHOD(IfmMasterDriver, _getTimerInterval, "self, idx, stat, auth=None, cid=-1",
          (self, idx, stat, auth, cid),
R"(The data of the interval of timer idx (its "getdata" service).)") {
    // The None between stat and auth only holds its place; without it auth and cid would land one
    // argument too early.
    return vb::call_method(self, VB_STR("_getTlgData"),
                           vb::add(timer_adr(VB_STR("_getTimerIntervalAdr"), idx),
                                   nb::str("/getdata")),
                           stat, nb::none(), auth, cid);
}

VB_METHOD(IfmMasterDriver, _setTimerInterval, "self, idx, intervalMs, stat, auth=None, cid=-1",
          (self, idx, intervalMs, stat, auth, cid),
R"(Set the interval of timer idx (ms).)") {
    vb::call_method(self, VB_STR("_setTlgValue"), timer_adr(VB_STR("_getTimerIntervalAdr"), idx),
                    stat, intervalMs, auth, cid);
    return nb::none();
}

VB_METHOD(IfmMasterDriver, _getTimerSubscriptionInfo,
          "self, idx, callbackAddr, stat, auth=None, cid=-1",
          (self, idx, callbackAddr, stat, auth, cid),
R"(The master's information on the subscription of timer idx's counter for the callback address.)") {
    // Takes the callback through callback_of, as _subscribeTimer does, so that the question
    // concerns the very URL that was subscribed.
    return vb::call_method(comm(), VB_STR("_getSubscriptionInfo"),
                           vb::getattr(self, VB_STR("_commAddr")),
                           vb::getattr(self, VB_STR("_sendRcv")),
                           timer_adr(VB_STR("_getTimerCounterAdr"), idx), stat,
                           callback_of(self, callbackAddr), auth, cid);
}

VB_METHOD(IfmMasterDriver, _subscribeTimer, "self, idx, callbackAddr, adrs, stat, auth=None, cid=-1",
          (self, idx, callbackAddr, adrs, stat, auth, cid),
R"(Subscribe the callback address to timer idx: the master posts the data points adrs once per interval.)") {
    // Fetched before anything else, so a failure to get the logger stops the call before the
    // master is contacted.
    nb::object logger = common::front_end_logger_required(self);
    nb::object counter = timer_adr(VB_STR("_getTimerCounterAdr"), idx);
    nb::object callback = callback_of(self, callbackAddr);
    log(logger, VB_STR("debug"), "ifm (%s): subscribe to timer[%s] at %s",
        vb::getattr(self, VB_STR("address")), idx, callback);
    // The callback comes before the data points here, while the method itself takes idx and
    // callbackAddr first and then adrs.
    vb::call_method(comm(), VB_STR("_subscribe"), vb::getattr(self, VB_STR("_commAddr")),
                    vb::getattr(self, VB_STR("_sendRcv")), counter, stat, callback, adrs, auth, cid);
    return nb::none();
}

VB_METHOD(IfmMasterDriver, _unsubscribeTimer,
          "self, idx, callbackAddr, stat, auth=None, cid=-1, check=False",
          (self, idx, callbackAddr, stat, auth, cid, check),
R"(Remove the subscription of the callback address to timer idx; with check, only when the master reports one (its "subscription" not false).)") {
    // Without check the request is sent at once. With it, one more exchange comes first, and an
    // exception from that exchange keeps the subscription from being removed.
    if (vb::truthy(check)) {
        nb::object info = vb::call_method(self, VB_STR("_getTimerSubscriptionInfo"), idx,
                                          callbackAddr, stat, auth, cid);
        // An answer that is empty or no dict says nothing about the subscription, so the request
        // to remove it is still sent.
        if (PyDict_Check(info.ptr()) && vb::truthy(info)) {
            nb::handle sub = vb::dict_get(info, nb::str("subscription"));
            // Compared by identity with False: a missing key, None or 0 does not stop the removal.
            // Only a definite "no subscription" makes this return early.
            if (sub.is_valid() && sub.ptr() == Py_False) return nb::none();
        }
    }
    nb::object logger = common::front_end_logger_required(self);
    nb::object counter = timer_adr(VB_STR("_getTimerCounterAdr"), idx);
    nb::object callback = callback_of(self, callbackAddr);
    log(logger, VB_STR("debug"), "ifm (%s): unsubscribe from timer[%s] at %s",
        vb::getattr(self, VB_STR("address")), idx, callback);
    vb::call_method(comm(), VB_STR("_unsubscribe"), vb::getattr(self, VB_STR("_commAddr")),
                    vb::getattr(self, VB_STR("_sendRcv")), counter, stat, callback, auth, cid);
    return nb::none();
}

// A data point below the smob settings ("/iotsetup/smob" + "/" + name: the
// settings' address has no closing "/").
nb::object smob_adr(const char *name) {
    nb::object base =
        vb::call_method(vb::global(VB_STR("IfmMasterDriver")), VB_STR("_getSmobAdr"));
    // Direction 1 compares at the end of the text, so r tells whether the base already closes with
    // a slash.
    const Py_ssize_t r = PyUnicode_Tailmatch(base.ptr(), nb::str("/").ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (r < 0) throw nb::python_error();
    // Either form of the base gives one slash: "/iotsetup/smob" and "/iotsetup/smob/" both lead to
    // "/iotsetup/smob/ip". The temporary string lives until the end of the full expression, so its
    // c_str() is still valid while nb::str copies it.
    return vb::add(base, nb::str(r ? name : (std::string("/") + name).c_str()));
}

// stat stands before value here, whereas the Python methods take the value first; keep to this
// order when adding a setting.
void set_value(nb::handle self, nb::handle adr, nb::handle stat, nb::handle value,
               nb::handle auth, nb::handle cid) {
    vb::call_method(self, VB_STR("_setTlgValue"), adr, stat, value, auth, cid);
}

VB_METHOD(IfmMasterDriver, _setSmobAddr, "self, callbackAddr, stat, auth=None, cid=-1",
          (self, callbackAddr, stat, auth, cid),
R"(Make this host's listener the smob target: the IP address callbackAddr, then the listener's port _netport.)") {
    set_value(self, smob_adr("ip"), stat, callbackAddr, auth, cid);
    // A separate telegram after the address: if it fails, the new IP address stays set together
    // with the previous port.
    set_value(self, smob_adr("port"), stat, vb::getattr(self, VB_STR("_netport")), auth, cid);
    return nb::none();
}

VB_METHOD(IfmMasterDriver, _setSmobInterval, "self, intervalMs, stat, auth=None, cid=-1",
          (self, intervalMs, stat, auth, cid),
R"(Set the smob interval (ms).)") {
    set_value(self, smob_adr("interval"), stat, intervalMs, auth, cid);
    return nb::none();
}

VB_METHOD(IfmMasterDriver, _enableSmobPort, "self, port, stat, auth=None, cid=-1",
          (self, port, stat, auth, cid),
R"(Let the port's data go with the smob pushes.)") {
    // Goes by name through self, so an override of _setSmobSendData serves both switching on and
    // switching off.
    return vb::call_method(self, VB_STR("_setSmobSendData"), port, nb::int_(1), stat, auth, cid);
}

VB_METHOD(IfmMasterDriver, _disableSmobPort, "self, port, stat, auth=None, cid=-1",
          (self, port, stat, auth, cid),
R"(Stop the port's data going with the smob pushes.)") {
    return vb::call_method(self, VB_STR("_setSmobSendData"), port, nb::int_(0), stat, auth, cid);
}

VB_METHOD(IfmMasterDriver, _setSmobSendData, "self, port, value, stat, auth=None, cid=-1",
          (self, port, value, stat, auth, cid),
R"(Set the port's "senddatatosmob" switch (1 on, 0 off).)") {
    // The name is joined on directly, so the prefix from _getPortAdr must bring its closing slash.
    set_value(self, vb::add(master_adr(VB_STR("_getPortAdr"), port), nb::str("senddatatosmob")),
              stat, value, auth, cid);
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
