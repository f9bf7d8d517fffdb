// Iq2UsbSerialMasterDriver: one IQ2 master on a USB serial line, the USB
// serial master (which owns the line: connect, disconnect, reconnect,
// options, the switch of event polling) joined with the IQ2 protocol core
// and the USB event mixin. Here: the IQI error texts, construction, the
// event hand-over, the hooks the mixins' order would otherwise leave
// abstract, and the IQI exchange on the line.
//
// The exchange drops what waits for the link first (shared/frame_reader.hpp,
// `drop_waiting`: a reply that came after its receive had given up, a reply
// sent twice, a surplus), writes the telegram once, pauses `wait` and reads
// replies through the kit's serial frame reader with the IQI cutter: the
// length octet, then exactly what it announces; octets read past a reply
// wait in `nextdata`. A reply that says it answers another telegram is
// dropped with a debug line and the next one read. A reply names no more
// than its command: the telegram of an exchange that got no reply stays
// owed by the master (shared/owed_answers.hpp, `_owedAnswers`), and a reply
// it may have, coming once the next telegram is written, is dropped as
// late. Where such a telegram is owed (its reply may have been lost), the
// exchange first writes a telegram of a command that no owed telegram has
// as a barrier (a read of the master's serial number, else of its status)
// and reads replies until nothing mistakable is owed, within the exchange's
// one bound, before it writes its own (shared/owed_answers.hpp,
// `owed_send_and_receive`: the gate of the master asked right before each
// writing, the barrier's and the telegram's). The receive gives up
// after _recvRetries reads that brought nothing, or _recvRetries read
// time-outs in all: a master that was never reached (the first contact)
// raises CouldNotOpenMasterException, a connected one the serial package's
// SerialTimeoutException, each naming the link, the master and the
// time-out. The telegram is not written again: a master slower than the
// read time-out would answer every copy, and the replies to the copies
// would be taken for the answers to the next telegrams.
#include "iq2/iq2.hpp"
#include "serial_port.hpp"
#include "shared/frame_reader.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::iq2;

VB_CLASS(Iq2UsbSerialMasterDriver, "Iq2UsbSerialMasterDriver",
         "UsbSerialMasterDriver, Iq2MasterDriver, Iq2UsbCommDriver", R"(IQ2 USB master driver.)");

// The IQI error codes of the masters and their texts.
constexpr std::pair<long, const char *> kErrors[] = {
    {0x1201, "RS232 interbyte timeout"},
    {0x1202, "SSP interbyte timeout"},
    {0x1203, "checksum error"},
    {0x1204, "unknown command"},
    {0x1205, "illegal command data"},
    {0x1301, "bootloader error (no details)"},
    {0x1401, "fast download answer interbyte timeout (1 msec)"},
    {0x1402, "fast download answer in process"},
    {0x1501, "iq parameter does not exist"},
    {0x1502, "iq parameter access denied"},
    {0x1503, "iq parameter value out of range"},
    {0x1601, "master appl state conflict"},
    {0x1602, "wrong data length"},
    {0x1603, "no such master iq command"},
    {0x1701, "device appl state conflict"},
    {0x1702, "wrong data length"},
    {0x1703, "no such device iq command"},
    {0x1704, "ISDU internal error"},
    {0x1705, "ISDU does not exist"},
    {0x1706, "ISDU is locked"},
    {0x1707, "ISDU access denied"},
    {0x1708, "ISDU subindex is not available"},
    {0x1709, "ISDU value out of range"},
    {0x170A, "ISDU length underrun"},
    {0x170B, "ISDU length overrun"},
    {0x170C, "ISDU value underrun"},
    {0x170D, "ISDU value overrun"},
    {0x170E, "ISDU is unavaliable"},
    {0x170F, "ISDU is temporary unavaliable"},
    {0x1710, "ISDU inconsistent set"},
    {0x1801, "service mode common test error"},
    {0x1802, "no such service mode command"},
    {0x1803, "wrong RAM/ROM address"},
    {0x1804, "ZMD access error"},
};

VB_CLASS_STEP(Iq2UsbSerialMasterDriver) {
    nb::dict errors;
    for (const auto &[code, text] : kErrors) vb::setitem(errors, nb::int_(code), nb::str(text));
    cls.attr("_errors", errors);
}

VB_METHOD(Iq2UsbSerialMasterDriver, __init__, "self, baseDrv, address, options=None, connect=False",
          (self, (common::BaseDriver) baseDrv,
           (common::MasterAddress) address,
           (common::Options<"options">) options, (common::Flag<"connect">) connect),
R"(The driver of the IQ2 master on the serial port address (a device path or a discovered-master record), found by the IQ2-USB base driver baseDrv; registered with the driver registry.

The master is always contacted: with connect true the port stays open (one port, port activated, event timer), otherwise it is opened, the master information read and the port closed again. A second driver for a registered address is refused before its port is opened; a master that cannot be opened or does not answer raises, and no driver is registered.)") {
    vb::call_method(vb::global(VB_STR("Iq2UsbCommDriver")), VB_STR("__init__"), self);
    vb::call_method(vb::global(VB_STR("Iq2MasterDriver")), VB_STR("__init__"), self, baseDrv,
                    address, options, connect, nb::int_(0));
    vb::call_method(vb::global(VB_STR("UsbSerialMasterDriver")), VB_STR("__init__"), self, baseDrv,
                    address, options, connect);
    finish_master(self, options, connect);
    return nb::none();
}

// The entries of the master information that its connect takes from the
// master's USB port (UsbSerialMasterDriver.getUsbMasterInfo): the port's,
// whatever the master answers.
constexpr const char *kPortFacts[] = {"Serial Number", "USB VID", "USB PID", "USB Manufacturer"};
// Entries the connect takes from the USB master table where the master
// reports none.
constexpr const char *kTableFacts[] = {"Product Name", "Product Code"};

VB_METHOD(Iq2UsbSerialMasterDriver, getMasterInfo, "self, noLock=False",
          (self, (common::Flag<"noLock">) noLock),
R"(The master information as the IQ2 core reads it (Iq2MasterDriver.getMasterInfo), kept in _masterInfo with what the connect found of the master's USB port: the port's "Serial Number", "USB VID", "USB PID" and "USB Manufacturer", and the product name and code of the USB master table where the master reports none. The reconnect finds the master again by them.)") {
    nb::object kept = vb::getattr(self, VB_STR("_masterInfo"));
    nb::object info = vb::call_method(vb::global(VB_STR("Iq2MasterDriver")), VB_STR("getMasterInfo"),
                                      self, noLock);
    if (!PyDict_Check(info.ptr()) || !PyDict_Check(kept.ptr())) return info;
    for (const char *key : kPortFacts)
        if (PyObject *v = PyDict_GetItemString(kept.ptr(), key)) vb::dict_set(info, key, v);
    for (const char *key : kTableFacts) {
        PyObject *now = PyDict_GetItemString(info.ptr(), key);
        PyObject *v = PyDict_GetItemString(kept.ptr(), key);
        if (v && (!now || now == Py_None)) vb::dict_set(info, key, v);
    }
    return info;
}

VB_METHOD(Iq2UsbSerialMasterDriver, getLostDeviceInfo, "self, port",
          (self, (common::MasterPort) port),
R"(The lost-device record of the port, False when there is none.)") {
    return vb::call_method(vb::getattr(self, VB_STR("_lostDevice")), VB_STR("get"), port,
                           nb::handle(Py_False));
}

VB_METHOD(Iq2UsbSerialMasterDriver, _iq2processEvent,
          "self, port, ret, address, parseRawEvent, store=True",
          (self, (vb::AsGiven<"the event's port, handed to the event store">) port,
           (vb::AsGiven<"the raw event, handed to the decoder">) ret,
           (vb::AsGiven<"the master's address, handed to the event store">) address,
           (vb::AsGiven<"the decoder, called by the event store">) parseRawEvent,
           (common::Flag<"store">) store),
R"(Hand an event read from the master to this master's own event store (counted; master events update its wrong-device and lost-device state; buffered when store): the event tuple.)") {
    return vb::call_method(self, VB_STR("_processEvent"), port, ret, address, parseRawEvent,
                           vb::getattr(self, VB_STR("_processUsbMasterStdEventsState")), store);
}

// The hooks that the order of the bases would take from the abstract
// framework: the IQ2 mixin's event update and the USB mixin's stream queue.
VB_METHOD(Iq2UsbSerialMasterDriver, _checkUpdateEvents, "self, address=None",
          (self, (vb::AsGiven<"not used: the event timer reads IQ2 events">) address),
R"(Nothing to bring up to date: IQ2 events are read by the master's event timer.)") {
    return vb::call_method(vb::global(VB_STR("Iq2CommDriver")), VB_STR("_checkUpdateEvents"), self,
                           address);
}

VB_METHOD(Iq2UsbSerialMasterDriver, getStreamBuffer, "self", (self),
R"(The master's stream queue (the USB event mixin's).)") {
    return vb::call_method(vb::global(VB_STR("UsbCommDriver")), VB_STR("getStreamBuffer"), self);
}

VB_METHOD(Iq2UsbSerialMasterDriver, clearStreamBuffer, "self", (self),
R"(Empty the master's stream queue (the USB event mixin's).)") {
    return vb::call_method(vb::global(VB_STR("UsbCommDriver")), VB_STR("clearStreamBuffer"), self);
}

constexpr std::size_t kShortestUsbReply = 1;

nb::object line_of(nb::handle self) {
    nb::object line = vb::getattr(self, VB_STR("handle"));
    if (line.is_none()) vb::raise("MasterNotConnectedException");
    return line;
}

// A receive that gave up: CouldNotOpenMasterException while the master is
// contacted (not connected yet), the serial package's
// SerialTimeoutException on a connected one; `what` says what did not come.
[[noreturn]] void no_reply(nb::handle self, nb::handle what) {
    nb::object text =
        vb::percent(nb::str("%s %s: serial line timed out after %s reads of %s s waiting for %s"),
                    vb::items(driver_name(self), address_of(self),
                              vb::getattr(self, VB_STR("_recvRetries")),
                              vb::getattr(self, VB_STR("_timeout")), what));
    if (!vb::truthy(vb::getattr(self, VB_STR("_connected"))))
        vb::raise("CouldNotOpenMasterException", text);
    vb::raise_cls(vb::getattr(common::serial_module(), VB_STR("SerialTimeoutException")), text);
}

[[noreturn]] void timed_out(nb::handle self) { no_reply(self, nb::str("the reply")); }

// The barrier of the line (shared/owed_answers.hpp): a telegram whose
// confirmation names its command, the read of master parameter 5 (the
// serial number), else the status read. Whether the answer of a telegram
// may be taken for an owed one's: as answers judges its confirmation.
bool barrier_clash(ByteSpan telegram, ByteSpan owed) {
    if (telegram.size() < 3) return true;
    Telegram confirmation;
    build_reply_into(confirmation, telegram[1] & kServiceChannel, telegram[2], {});
    return answers(confirmation, owed);
}

nb::object barrier_candidate(std::size_t i) {
    const std::uint8_t serialNumber = 5;
    switch (i) {
    case 0: return telegram_object(build_telegram(kCommandChannel, 0x12, {&serialNumber, 1}));
    case 1: return telegram_object(build_telegram(kCommandChannel, 0x22, {}));
    default: return nb::none();
    }
}

constexpr shared::Barrier kBarrier{barrier_clash, barrier_candidate};

void cut_short(nb::handle self, std::size_t got, std::size_t wanted) {
    no_reply(self, vb::percent(nb::str("the rest of the reply (%s of %s octets)"),
                               vb::items(nb::int_(got), nb::int_(wanted))));
}

VB_METHOD(Iq2UsbSerialMasterDriver, _iq2sendRcvNoLock, "self, data, stat, wait=0.0001",
          (self, (common::Octets) data, (common::Stat) stat, (common::Seconds<"wait">) wait),
R"(Exchange the telegram data for the master's complete reply over the serial line; the caller holds the master's lock. wait: the pause in seconds after the sending.

What waits for the link is dropped first (a debug line), then the telegram is written once and replies read; a reply that answers another telegram is dropped, and so is a reply that the telegram of an earlier exchange may have which got no reply (such a telegram stays owed by the master). No reply, or a reply cut short, within _recvRetries reads that bring nothing raises CouldNotOpenMasterException while the master is being contacted, else SerialTimeoutException, each naming the master and the time-out; a line that fails at any step (the check of what waits, the write, a read) sets the connection-error flag and raises the serial package's SerialException (the system's error as SerialException "<step> failed: ..."); a good write clears the flag. stat gets, for each reply read, its wait ("receiveDuration") and the reads that brought nothing ("receiveRepeats").)") {
    nb::object logger = front_end_logger();
    nb::object line = line_of(self);
    nb::object address = address_of(self);
    const shared::SerialLine link{self, logger, "IQ2-USB", line_of, timed_out, cut_short};
    Iq2Arrivals family{{}, self, address, logger, data.bytes(), "IQ2-USB"};
    // The replies the master still owes to exchanges that gave up.
    shared::OwedExchange owed(self, nb::none(), data, answers, address, &kBarrier);
    nb::object timeout = vb::getattr(common::serial_module(), VB_STR("SerialTimeoutException"));
    // What waits for the link cannot answer the telegram about to be written
    // (what it may answer of the owed telegrams is settled with it); then
    // the telegram, and the pause.
    auto write = [&](nb::handle telegram) {
        shared::drop_waiting(link, IqiCutter{kShortestUsbReply}, &family);
        if (logger.is_valid())
            trace(logger, VB_STR("debugSendRecv"), 11, VB_STR("%s %s: send %s"),
                  driver_name(self), address, telegram);
        shared::write_line(self, line, telegram);
    };
    // A reply owed that may be mistaken for this telegram's: the barrier
    // first, within the bound of the exchange's receive; then the telegram,
    // written once (the duration of the exchange is the caller's record).
    auto receive = [&](nb::handle record) {
        return shared::receive_on_line(link, IqiCutter{kShortestUsbReply}, family, record,
                                       kShortestUsbReply);
    };
    return shared::owed_send_and_receive(
        owed, shared::RetryPolicy{}, shared::ExchangeStat(nb::none()), timeout,
        shared::BarrierSteps{[&] { return shared::serial_bound(self, line_of); },
                             [&](nb::handle barrier) {
                                 write(barrier);
                                 shared::pause_after_write(wait);
                             },
                             [&] { receive(nb::none()); }},
        [&] {
            write(data);
            shared::pause_after_write(wait);
        },
        [&] {
            nb::object reply = receive(stat);
            if (logger.is_valid())
                trace(logger, VB_STR("debugSendRecv"), 11, VB_STR("%s %s: recv %s"),
                      driver_name(self), address, reply);
            return reply;
        },
        [](const vb::Caught &) {});
}

VB_STATIC_VALUE(Iq2UsbSerialMasterDriver, getDefaultEventCheckPeriod, nb::float_(0.25),
                R"(The event-check period of an IQ2-USB master without the option: 0.25 s.)");
VB_STATIC_VALUE(Iq2UsbSerialMasterDriver, getMinEventCheckPeriod, nb::float_(0.15),
                R"(The shortest event-check period of an IQ2-USB master: 0.15 s.)");
VB_STATIC_FORWARD(Iq2UsbSerialMasterDriver, driverName, "Iq2UsbSerialBaseDriver",
                  R"(Returns driver name)");
VB_STATIC_GLOBAL(Iq2UsbSerialMasterDriver, getBaseDriverType, "Iq2UsbSerialBaseDriver",
                 R"(Class of the base driver.)");
VB_STATIC_GLOBAL(Iq2UsbSerialMasterDriver, getDriverType, "Iq2UsbSerial",
                 R"(Class of the device driver.)");

} // namespace VB_UNIT
} // namespace
