// IfmBaseDriver: what both ifm base drivers (IP and USB) keep per base
// driver: the client id of their requests, the data-point tree of each
// master, read once, and the subscriptions the masters push to.
#include "ifm/ifm.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::ifm;

VB_CLASS(IfmBaseDriver, "IfmBaseDriver", "", R"(ifm base driver.)");

VB_METHOD(IfmBaseDriver, __init__, "self", (self),
R"(Client id 7317, no tree read yet, no subscriptions.)") {
    vb::setattr(self, VB_STR("_cid"), nb::int_(7317));
    // This dict and the two below are made per instance, so two base drivers share neither trees
    // nor subscriptions.
    vb::setattr(self, VB_STR("_tree"), nb::dict());
    vb::setattr(self, VB_STR("_eventSubscribedPorts"), nb::dict());
    vb::setattr(self, VB_STR("_timerSubscribedPorts"), nb::dict());
    return nb::none();
}

VB_METHOD(IfmBaseDriver, _getTree, "self, address, sendRcv, stat, auth=None, cid=-1, noLock=False",
          (self, address, sendRcv, stat, auth, cid, noLock),
R"(The data-point tree of the master at address (the data of its "gettree" answer), read once and kept.

The request carries this driver's own client id, whatever cid is; its time-out is IfmIpBaseDriver._discoverTimeout. A failed read keeps nothing, so the next call reads again.)") {
    // On a hit no telegram is sent, and stat and auth play no part. Callers get the same kept
    // object, so a change made by one is seen by the others.
    nb::handle cached = vb::dict_get(vb::getattr(self, VB_STR("_tree")), address);
    if (cached.is_valid()) return nb::borrow(cached);
    nb::object own = vb::getattr(self, VB_STR("_cid"));
    nb::object timeout =
        vb::getattr(vb::global(VB_STR("IfmIpBaseDriver")), VB_STR("_discoverTimeout"));
    // "gettree" is itself the address, so the suffix is empty, and neither data nor members are
    // given.
    Answer a = ask({address, sendRcv, stat, auth, own, nb::none(), noLock, timeout},
                   nb::str("gettree"), {}, nb::none(), nullptr);
    nb::object tree = result_of(a, Want::data);
    // Stored last, because ask() and result_of() leave by exception on failure and must not have
    // filled the cache by then.
    vb::setitem(vb::getattr(self, VB_STR("_tree")), address, tree);
    return tree;
}

VB_METHOD(IfmBaseDriver, _getSubscribedPorts, "self, address", (self, address),
R"(The ports whose IO-Link events the master at address pushes to this driver (a new empty list when none).)") {
    nb::object ports = vb::getattr(self, VB_STR("_eventSubscribedPorts"));
    // A list that exists is returned itself, not as a copy. The empty one made for an unknown
    // address is not entered in _eventSubscribedPorts, so appending to it registers nothing.
    nb::object found = vb::call_method(ports, VB_STR("get"), address);
    return found.is_none() ? nb::object(nb::list()) : found;
}

} // namespace VB_UNIT
} // namespace
