// IpMasterDriver: the mixin of every master driver reached over IP. The
// state a master reports on lives in its base driver, which serves all
// masters of its driver type (the IpCommDriver part of the base driver):
// this mixin answers the master's status questions from there under the
// master's own address, and makes the master communicate under the base
// driver's lock, shared by all masters of that base driver.
//
// It stands before the master framework class in the bases, and its
// constructor runs after the framework's (which resets _commThreadLock).
#include "accessors.hpp"
#include "korvanebase.hpp"

namespace {
namespace VB_UNIT {

nb::object base_driver(nb::handle self) { return vb::getattr(self, VB_STR("baseDrv")); }
using common::address_of;

VB_CLASS(IpMasterDriver, "IpMasterDriver", "", R"(IP master driver.)");

VB_METHOD(IpMasterDriver, __init__, "self, baseDrv, address, options=None, connect=False",
          (self, (common::BaseDriver) baseDrv,
           (common::MasterAddress) address,
           (common::Options<"options">) options,
           (vb::AsGiven<"accepted and not used">) connect),
R"(Communicate under the base driver's lock (run after the master framework's constructor).)") {
    (void)address;
    (void)options;
    (void)connect;
    vb::setattr(self, VB_STR("_commThreadLock"), vb::getattr(baseDrv, VB_STR("_threadLock")));
    return nb::none();
}

// The master's stream buffer in its base driver's map of them, made (empty)
// where there is none. Of two threads that find none at once, both take the
// one stored first (dict.setdefault), so that no thread holds a queue the
// map has lost.
nb::object stream_buffer(nb::handle self) {
    nb::object buffers = vb::getattr(base_driver(self), VB_STR("_pdStreamBuffer"));
    nb::object address = address_of(self);
    nb::object queue = vb::call_method(buffers, VB_STR("get"), address);
    if (!queue.is_none() && vb::truthy(queue)) return queue;
    nb::object fresh = vb::call(vb::getattr(vb::global(VB_STR("queue")), VB_STR("Queue")));
    // An entry left empty (None) is replaced.
    if (vb::contains(buffers, address)) {
        vb::setitem(buffers, address, fresh);
        return fresh;
    }
    return vb::call_method(buffers, VB_STR("setdefault"), address, fresh);
}

VB_METHOD(IpMasterDriver, clearStreamBuffer, "self", (self),
R"(Empty the master's stream buffer, keeping the queue object; create it when there is none.)") {
    nb::object queue = stream_buffer(self);
    // Under the queue's own mutex, as its put and get work: a consumer that
    // holds the queue keeps it, and items put after the clear stay.
    common::with_lock(vb::getattr(queue, VB_STR("mutex")), [&] {
        vb::call_method(vb::getattr(queue, VB_STR("queue")), VB_STR("clear"));
    });
    return nb::none();
}

VB_METHOD(IpMasterDriver, getStreamBuffer, "self", (self),
R"(The master's stream buffer; an empty one is made where the master has none (its stream ended, its master disconnected), so that a reader of another thread never meets a missing buffer.)") {
    return stream_buffer(self);
}

VB_METHOD(IpMasterDriver, hasConnectionError, "self", (self),
R"(Has the master's link been marked as failed?)") {
    return vb::call_method(base_driver(self), VB_STR("hasConnectionError"), address_of(self));
}

VB_METHOD(IpMasterDriver, getLostDeviceInfo, "self, port", (self, (common::TableKey<"port">) port),
R"(Has the device on the port been lost (False when nothing was reported)?)") {
    return vb::call_method(base_driver(self), VB_STR("getLostDeviceInfo"), address_of(self), port);
}

VB_METHOD(IpMasterDriver, clearStatus, "self, port", (self, (common::TableKey<"port">) port),
R"(Reset the lost-device and wrong-device state of the port.)") {
    vb::call_method(base_driver(self), VB_STR("clearStatus"), address_of(self), port);
    return nb::none();
}

VB_METHOD(IpMasterDriver, _getWrongDeviceInfo, "self, port",
          (self, (common::TableKey<"port">) port),
R"(Is a wrong device on the port (None when nothing was reported)?)") {
    return vb::call_method(base_driver(self), VB_STR("_getWrongDeviceInfo"), address_of(self),
                           port);
}

} // namespace VB_UNIT
} // namespace
