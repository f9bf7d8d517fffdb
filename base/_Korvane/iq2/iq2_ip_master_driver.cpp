// Iq2IpMasterDriver: one IQ2 master reached over TCP (port 10001), the TCP
// master joined with the IQ2 protocol core. Here: construction, the event
// switches, the stream hook and the IQI exchange over the connection.
//
// The exchange sends the telegram through the TCP master's send (its pause,
// its reconnect of a broken link, the drop of whatever waits on the
// connection, which can answer no telegram not sent yet) and reads the
// reply as the stream cuts it: the length octet, then exactly the octets it
// announces, through the shared frame reader with the TCP master as its
// source, so that a reply split over several reads arrives whole and one
// longer than a read is not cut short. A reply that says it answers another
// telegram (the confirmation of another command, the ISDU error of another
// parameter) is dropped with a debug line and the next one read within the
// same bound. A length below 2 begins no reply: the link has lost its step,
// and the next exchange reconnects; a reply the reader could not complete
// leaves the link stale.
#include "iq2/iq2.hpp"
#include "shared/frame_reader.hpp"
#include "stream_queue.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::iq2;

constexpr std::size_t kShortestTcpReply = 2;

VB_CLASS(Iq2IpMasterDriver, "Iq2IpMasterDriver", "TcpMasterDriver, Iq2MasterDriver",
         R"(IQ2 IP master.)");

VB_METHOD(Iq2IpMasterDriver, __init__, "self, baseDrv, address, options=None, connect=False",
          (self, (common::BaseDriver) baseDrv,
           (common::MasterAddress) address,
           (common::Options<"options">) options, (common::Flag<"connect">) connect),
R"(The driver of the IQ2 master at address (a text or a discovered-master record), reached through the IQ2-IP base driver baseDrv on TCP port 10001; registered with the driver registry.

The master is always contacted (connection opened, master information read): with connect true the connection stays open (one port, ports activated, event timer), otherwise it is closed again. A master that does not answer raises, and no driver is registered.)") {
    vb::call_method(vb::global(VB_STR("Iq2MasterDriver")), VB_STR("__init__"), self, baseDrv,
                    address, options, connect, nb::int_(0));
    vb::call_method(vb::global(VB_STR("TcpMasterDriver")), VB_STR("__init__"), self, baseDrv,
                    address, nb::int_(kTcpPort), options, connect);
    finish_master(self, options, connect);
    return nb::none();
}

VB_METHOD(Iq2IpMasterDriver, disableEventChecking, "self", (self),
R"(Nothing to do: the event timer of an IQ2-IP master is not paused.)") {
    (void)self;
    return nb::none();
}

VB_METHOD(Iq2IpMasterDriver, enableEventChecking, "self", (self),
R"(Nothing to do: the event timer of an IQ2-IP master is not paused.)") {
    (void)self;
    return nb::none();
}

VB_METHOD(Iq2IpMasterDriver, _hasData, "self", (self),
R"(The next item of the master's stream queue, taken without waiting, as (octet count, octets); (0, b'') when there is none.)") {
    nb::object queue;
    if (vb::Caught e = vb::attempt([&] {
        queue = vb::call_method(self, VB_STR("getStreamBuffer"));
    })) {
        // No queue was ever made for this master.
        if (!e.matches(PyExc_KeyError)) e.rethrow();
    }
    nb::object item;
    if (queue.is_valid() && !queue.is_none()) item = common::take_queued_frame(queue);
    if (!item.is_valid()) item = nb::borrow(VB_CONST(PyBytes_FromStringAndSize("", 0)));
    return vb::tuple_of({nb::int_(vb::len(item)), item});
}

// A reply came: the base driver's connection-error flag of the master is
// cleared, with a debug line when it was set.
void connection_back(nb::handle self, nb::handle logger) {
    nb::object flags = vb::getattr(vb::getattr(self, VB_STR("baseDrv")), VB_STR("_hasConnErr"));
    nb::object address = address_of(self);
    if (!vb::truthy(vb::call_method(flags, VB_STR("get"), address))) return;
    log(logger, VB_STR("debug"), "%s %s: connection back again", driver_name(self), address);
    vb::setitem(flags, address, Py_False);
}

[[noreturn]] void raise_timed_out() {
    nb::object timeout = vb::getattr(vb::global(VB_STR("socket")), VB_STR("timeout"));
    PyErr_SetString(timeout.ptr(), "timed out");
    throw nb::python_error();
}

VB_METHOD(Iq2IpMasterDriver, _iq2sendRcvNoLock, "self, data, stat",
          (self, (common::Octets) data, (common::Stat) stat),
R"(Exchange the telegram data for the master's complete reply over TCP; the caller holds the master's lock.

The reply is read up to the number of octets its length octet announces; a reply that answers another telegram is dropped and the next one read. A length below 2 raises DriverException "Invalid message size" (the next exchange reconnects); a master that stays silent raises the socket's time-out error and marks its connection as failed, the next reply marks it good again. stat gets the duration of the exchange ("receiveDuration") and the receive repeats ("receiveRepeats").)") {
    const double start = shared::exchange_clock();
    nb::object logger = front_end_logger();
    const common::AwaitingAnswer awaiting;
    vb::call_method(self, VB_STR("_tcpWriteNoLock"), data);
    common::pause(VB_CONST(PyFloat_FromDouble(0.01)));
    nb::object flags = vb::getattr(vb::getattr(self, VB_STR("baseDrv")), VB_STR("_hasConnErr"));
    const bool wasFailed = vb::truthy(vb::call_method(flags, VB_STR("get"), address_of(self)));
    shared::TcpFrames<IqiCutter> frames(self, IqiCutter{kShortestTcpReply});
    Iq2Arrivals family{{}, self, address_of(self), logger, data.bytes(), "IQ2-IP"};
    auto next = [&]() -> shared::Arrived {
        const shared::Cut cut = frames.next();
        if (cut.kind == shared::Cut::incomplete) {
            vb::setattr(self, VB_STR("_tcpStale"), Py_True);
            frames.source().connection_failed();
            raise_timed_out();
        }
        connection_back(self, logger);
        if (cut.kind == shared::Cut::unusable)
            vb::raise("DriverException", nb::str("Invalid message size"));
        return {bytes_of(frames.octets()), nb::none()};
    };
    if (vb::Caught e = vb::attempt([&] {
        shared::receive_answer(family, next);
    })) {
        // The source has set the flag of a silent master; the change is
        // logged here.
        if (!wasFailed && e.matches(vb::getattr(vb::global(VB_STR("socket")), VB_STR("timeout"))))
            log(logger, VB_STR("debug"), "%s %s: connection error", driver_name(self),
                address_of(self));
        e.rethrow();
    }
    nb::object reply = bytes_of(frames.octets());
    if (logger.is_valid())
        trace(logger, VB_STR("debugSendRecv"), 11, VB_STR("%s %s: recv %s"), driver_name(self),
              address_of(self), reply);
    shared::ExchangeStat(stat).received(start, 0);
    return reply;
}

VB_METHOD(Iq2IpMasterDriver, _iq2processEvent,
          "self, port, ret, address, parseRawEvent, store=True",
          (self, (vb::AsGiven<"the event's port, handed to the event store">) port,
           (vb::AsGiven<"the raw event, handed to the decoder">) ret,
           (vb::AsGiven<"the master's address, the event store's key">) address,
           (vb::AsGiven<"the decoder, called by the event store">) parseRawEvent,
           (common::Flag<"store">) store),
R"(Hand an event read from the master to the base driver's event store of address (counted there; master events update its wrong-device and lost-device state; buffered when store): the event tuple.)") {
    nb::object base = vb::getattr(self, VB_STR("baseDrv"));
    return vb::call_method(base, VB_STR("_processEvent"), port, ret, address, parseRawEvent,
                           vb::getattr(base, VB_STR("_processIpMasterStdEventsState")), store);
}

VB_STATIC_VALUE(Iq2IpMasterDriver, getMinEventCheckPeriod, nb::float_(1.0),
                R"(The shortest event-check period of an IQ2-IP master: 1.0 s.)");
VB_STATIC_FORWARD(Iq2IpMasterDriver, driverName, "Iq2IpBaseDriver", R"(Returns driver name)");
VB_STATIC_GLOBAL(Iq2IpMasterDriver, getBaseDriverType, "Iq2IpBaseDriver",
                 R"(Class of the base driver.)");
VB_STATIC_GLOBAL(Iq2IpMasterDriver, getDriverType, "Iq2Ip", R"(Class of the device driver.)");

} // namespace VB_UNIT
} // namespace
