// RestMasterDriver: process data, digital lines and streaming. One request
// per port reads three things at once (the process-data value, the level
// of the I/Q line, the valid flag); what the caller did not ask for is kept
// in a companion cache per side (_cqIqInStates for "getdata",
// _cqIqOutStates for "setdata": [values, digital inputs, valid flags], one
// entry per port) and handed out once to the next caller asking for it.
//
// The cache keeps the raw parts (the IO-Link value as a byte array or the
// C/Q level as an integer) with the time they were read, and converts per
// call, so an SIO read always answers an integer; an entry older than
// kCacheAge is not handed out. _pdStatesLock guards the cache; it is never
// held during a request.
#include "rest/rest.hpp"
#include "shared/software_stream.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::rest;

VB_EXTEND(RestMasterDriver, "RestMasterDriver");

// Compared with a difference of two monotonic_clock() values. The test is "greater than", so an
// entry exactly this old is still handed out.
constexpr double kCacheAge = 1.0;

nb::object states_lock(nb::handle self) {
    nb::object lock = vb::getattr_opt(self, VB_STR("_pdStatesLock"));
    if (lock.is_valid()) return lock;
    lock = vb::call(vb::getattr(vb::import("threading"), VB_STR("Lock")));
    vb::setattr(self, VB_STR("_pdStatesLock"), lock);
    return lock;
}

// The helper is taken from the class and not from self, so an override on an instance is not seen
// here.
nb::object framework(PyObject *name) {
    return vb::getattr(vb::global(VB_STR("IoddMasterDriver")), name);
}

// One port's reading from one answer: the value (IO-Link bytes, or the C/Q
// level), the I/Q level, the valid flag (None without IO-Link data).
struct Reading {
    nb::object value, digital, valid;
};

// A key that is absent or null counts as level 0. The conversion turns a JSON true into 1, so the
// callers get a plain integer.
nb::object level(nb::handle answer, const char *key) {
    nb::object v = vb::call_method(answer, VB_STR("get"), nb::str(key));
    if (v.is_none()) return nb::int_(0);
    return vb::checked(PyNumber_Long(v.ptr()));
}

Reading reading_of(nb::handle answer) {
    nb::object iolink = vb::call_method(answer, VB_STR("get"), nb::str("iolink"));
    // The key occurs in two spellings. The second is tried when the first is absent, null or
    // empty.
    if (!vb::truthy(iolink)) iolink = vb::call_method(answer, VB_STR("get"), nb::str("ioLink"));
    Reading r;
    r.digital = level(answer, "iqValue");
    if (vb::truthy(iolink)) {
        // The octets arrive as a list of numbers: [1, 255] becomes the two bytes 01 FF. A number
        // outside 0 to 255 makes the constructor raise.
        r.value = vb::call(nb::handle(reinterpret_cast<PyObject *>(&PyByteArray_Type)),
                           member(iolink, "value"));
        r.valid = vb::call_method(iolink, VB_STR("get"), nb::str("valid"));
    } else {
        r.value = level(answer, "cqValue");
        // None is not true, so getStatusPdInvalid reports such a port as not valid.
        r.valid = nb::none();
    }
    return r;
}

[[noreturn]] void sio_not_active(nb::handle self, nb::handle port) {
    vb::raise("NotAvailableException",
              vb::percent(nb::str("%s port %s SIO input"), vb::items(address_of(self), port)));
}

// A value part as the caller asks for it: IO-Link bytes as they are (refused
// in the SIO form), a C/Q level as an integer (SIO form) or one octet.
nb::object value_form(nb::handle self, nb::handle port, nb::handle raw, bool sio) {
    // The type is the only sign of the port's form once a value is cached, so the raw parts must
    // keep their types.
    if (PyByteArray_Check(raw.ptr())) {
        if (sio) sio_not_active(self, port);
        return nb::borrow(raw);
    }
    if (sio) return nb::borrow(raw);
    // Level 1 becomes the single byte 01 and level 0 the single byte 00. One octet holds at most
    // 255, and a larger level would raise OverflowError.
    return vb::call_method(raw, VB_STR("to_bytes"), nb::int_(1), nb::str("big"));
}

// One result for a selection given as a number, else the list.
nb::object single_or_list(nb::handle list, const common::PortSelectionForm &ports) {
    // Both conditions count: port 3 given as a number answers the bare item, [3] answers a list of
    // one, and a number that selects several ports still answers a list.
    if (ports.number && vb::len(list) == 1) return vb::item(list, 0);
    return nb::borrow(list);
}

// A selection handed on to the common routines in a form that gives the
// same form of answer: one port not given as a number (a numeric text) as a
// list of it.
nb::object handed_on(const common::PortSelectionForm &ports) {
    // The argument type may already have turned a text such as "2" into an integer. Passed on as
    // it is, it would look like a number to the next method and be answered with a bare item; as
    // [2] it keeps the list form.
    if (!ports.number && PyLong_Check(ports.ptr())) return vb::list_of(vb::tuple_of({ports}));
    return nb::borrow(ports);
}

using PortsArg = common::PortSelectionForm;

// The cache is tried first and answers for all the ports or for none. Otherwise each port is asked
// once, and the parts not asked for are stored for later calls. The lock is taken for the cache
// steps alone, so a slow master does not hold up other users of the cache.
VB_METHOD(RestMasterDriver, _readProcessData, "self, ports, stat, mode=-1, wr=False, sio=False",
          (self, (PortsArg) ports, (common::Stat) stat,
           (vb::AsGiven<"the kind asked for: -1 all three, 0, 1 or 2">) mode,
           (common::Flag<"wr">) wr, (common::Flag<"sio">) sio),
R"(The readings of ports from "getdata" (wr: "setdata"): mode -1 (values, digital levels, valid flags), 0 the values, 1 the digital levels, 2 the valid flags; sio the C/Q level as an integer (NotAvailableException for a port with IO-Link data).

A kind asked for is taken from the cache when it holds it, fresh, for every port. stat is not used: each request counts in its port's statistics.)") {
    (void)stat;
    nb::object portList = common::master_ports(self, ports);
    const long kind = int_value(mode);
    const bool asSio = sio.value;
    nb::object states = vb::getattr(self, wr.value ? VB_STR("_cqIqOutStates")
                                                          : VB_STR("_cqIqInStates"));
    nb::object lock = states_lock(self);
    // With mode -1, or a state list of None, there is nothing to look up and the requests follow
    // at once. A kind outside 0 to 2 is handled as -1.
    if (kind >= 0 && kind <= 2 && !states.is_none()) {
        nb::object row = vb::item(states, kind);
        // Checking and emptying happen under one hold of the lock, so two callers cannot both take
        // the same entry.
        nb::object cached = with_lock(lock, [&]() -> nb::object {
            const double now = monotonic_clock();
            nb::list parts;
            // An empty selection is not a hit. It goes on to the request loop, which then runs
            // zero times and gives empty lists.
            bool all = vb::len(portList) > 0;
            vb::for_each(portList, [&](nb::handle port) {
                nb::object entry = vb::getitem(row, port);
                // One missing or old entry ends the check for the whole selection. With ports 0
                // and 1 and only port 0 cached, both are requested again, so the answer does not
                // mix cached and new readings.
                if (entry.is_none() || now - float_value(vb::item(entry, 1)) > kCacheAge) {
                    all = false;
                    return false;
                }
                parts.append(vb::item(entry, 0));
                return true;
            });
            // The invalid object means "no hit". It differs from None and from an empty list,
            // which are valid objects.
            if (!all) return nb::object();
            // Entries are emptied only after all of them have passed, so a failed check takes
            // nothing out. Emptying them makes a second read of the same kind ask the master
            // again.
            vb::for_each(portList, [&](nb::handle port) { vb::setitem(row, port, nb::none()); });
            return parts;
        });
        if (cached.is_valid()) {
            // The conversion is done after the lock is released. If value_form refuses an IO-Link
            // value in the SIO form, the entries are already taken out and the next read makes a
            // request.
            nb::list out;
            Py_ssize_t i = 0;
            vb::for_each(portList, [&](nb::handle port) {
                nb::object part = vb::item(cached, i++);
                out.append(kind == 0 ? value_form(self, port, part, asSio) : part);
            });
            return single_or_list(out, ports);
        }
    }
    nb::list values, digitals, valids;
    nb::object suffix = join({nb::str(wr.value ? "processdata/setdata/value"
                                                     : "processdata/getdata/value"),
                              vb::getattr(comm_cls(), VB_STR("FORMAT"))});
    vb::for_each(portList, [&](nb::handle port) {
        nb::object answer = request(self, vb::add(dev_adr(port), suffix), stat_of(self, port));
        Reading r = reading_of(answer);
        // The conversion comes before the cache is written. A refusal in the SIO form therefore
        // stores nothing for this port, and the exception also drops the readings collected from
        // earlier ports.
        nb::object value = value_form(self, port, r.value, asSio);
        values.append(value);
        digitals.append(r.digital);
        valids.append(r.valid);
        if (states.is_none()) return;
        // The time is taken after the answer has arrived and is shared by the three parts, so they
        // age together.
        nb::object stamp = nb::float_(monotonic_clock());
        with_lock(lock, [&] {
            nb::object parts[3] = {r.value, r.digital, r.valid};
            // The part returned by this call is stored as None, since it counts as handed out.
            // After mode 0, row 0 is empty and rows 1 and 2 hold (part, stamp), so a
            // readDigitalInput within kCacheAge needs no request. Mode -1 matches no row and
            // stores all three.
            for (long k = 0; k < 3; ++k)
                vb::setitem(vb::item(states, k), port,
                            k == kind ? nb::object(nb::none()) : vb::tuple_of({parts[k], stamp}));
            return nb::none();
        });
    });
    nb::object lists[3] = {values, digitals, valids};
    // The index is the kind, so this array must keep the order of the rows.
    if (kind >= 0 && kind <= 2) return single_or_list(lists[kind], ports);
    return vb::tuple_of({single_or_list(values, ports), single_or_list(digitals, ports),
                         single_or_list(valids, ports)});
}

// Each port gets one request with the parts given for it. A refusal by the master becomes that
// port's code and the loop goes on, so one port does not keep the later ones from being written.
VB_METHOD(RestMasterDriver, _writeProcessData, "self, ports, pdOut, dOut, valid, stat, sio=None",
          (self, (PortsArg) ports,
           (common::PdOutAs<"pdOut", common::kPdLevels | common::kPdNone>) pdOut,
           (common::FlagsOrNoneAs<"dOut">) dOut, (common::FlagsOrNoneAs<"valid">) valid,
           (common::Stat) stat,
           (vb::AsGiven<"False: the IO-Link form, None: by the port's cached mode, anything "
                        "else: the SIO form (told by identity)">) sio),
R"(Write outputs of ports: pdOut the output process data ("iolink" with valid) or, in the SIO form, the C/Q level ("cqValue"), dOut the I/Q level ("iqValue"); None leaves a part out. sio None: the SIO form for a port whose cached mode is not activated. A list gives one item per port (the last for the rest).

A code per port: 0, or the master's code when it refused. stat is not used.)") {
    (void)stat;
    nb::object isList = vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("is_list"));
    nb::object extract = framework(VB_STR("extractData"));
    // extractData wants to know whether its argument is a list and how long it is. Both are worked
    // out once per argument instead of once per port; a single value has length 0.
    auto shape = [&](nb::handle v) {
        bool l = vb::truthy(vb::call(isList, v));
        return std::pair{nb::bool_(l), l ? nb::object(nb::int_(vb::len(v))) : nb::object(nb::int_(0))};
    };
    // Not structured bindings: the lambda below captures them.
    nb::object pdList, pdLen, dList, dLen, vList, vLen;
    std::tie(pdList, pdLen) = shape(pdOut);
    std::tie(dList, dLen) = shape(dOut);
    std::tie(vList, vLen) = shape(valid);
    nb::object portList = common::master_ports(self, ports, pdOut);
    nb::object modes = vb::getattr(self, VB_STR("_portModes"));
    nb::object outStates = vb::getattr(self, VB_STR("_cqIqOutStates"));
    nb::object lock = states_lock(self);
    nb::object getBool = framework(VB_STR("getBoolValue"));
    nb::list codes;
    long i = 0;
    vb::for_each(portList, [&](nb::handle port) {
        nb::object at = nb::int_(i++);
        nb::dict body;
        std::vector<long> emptied;
        if (!pdOut.is_none()) {
            nb::object item = vb::call(extract, pdOut, at, pdList, pdLen);
            // False: IO-Link; None: by the port's cached mode; else SIO.
            bool sioForm = sio.ptr() != Py_False;
            if (sio.is_none()) {
                // This needs the cache filled by _activateReadPortModes. A mode of None counts as
                // not activated and gives the SIO form.
                nb::object mode = vb::getitem(modes, port);
                sioForm = mode.is_none() || !vb::truthy(vb::call_method(mode, VB_STR("activated")));
            }
            if (sioForm) {
                vb::dict_set(body, "cqValue", vb::call(getBool, item));
            } else {
                nb::dict iolink;
                vb::dict_set(iolink, "valid",
                             nb::bool_(vb::truthy(vb::call(extract, valid, at, vList, vLen))));
                // A level in the IO-Link form is one octet.
                vb::dict_set(iolink, "value", PyLong_Check(item.ptr())
                                                  ? vb::list_of(vb::tuple_of({item}))
                                                  : vb::list_of(item));
                vb::dict_set(body, "iolink", iolink);
            }
            // The numbers are the cache rows this write makes out of date: the value and its valid
            // flag here, the digital level below.
            emptied.push_back(0);
            emptied.push_back(2);
        }
        if (!dOut.is_none()) {
            vb::dict_set(body, "iqValue",
                         nb::bool_(vb::truthy(vb::call(extract, dOut, at, dList, dLen))));
            emptied.push_back(1);
        }
        // The entries are dropped before the request and whatever its outcome, so a later read of
        // the outputs asks the master. Rows that are not written keep their entries: a write of
        // dOut alone leaves the cached value usable.
        if (!outStates.is_none() && !emptied.empty())
            with_lock(lock, [&] {
                for (long k : emptied) vb::setitem(vb::item(outStates, k), port, nb::none());
                return nb::none();
            });
        nb::object code = nb::int_(0);
        if (vb::Caught e = vb::attempt([&] {
            request(self, vb::add(dev_adr(port), nb::str("processdata/value")),
                    stat_of(self, port), body);
        })) {
            // Another kind of exception ends the whole call: the ports after this one are not
            // written and the codes collected so far are lost.
            if (!vb::matches(e, "RequestException")) e.rethrow();
            code = vb::getattr(e.value(), VB_STR("code"));
        }
        codes.append(code);
    });
    return single_or_list(codes, ports);
}

// The call goes through the method by name, so a subclass that overrides _readProcessData is used.
// None stands in for stat, which that method does not use.
nb::object reader(nb::handle self, nb::handle ports, long mode, bool wr, bool sio) {
    return vb::call_method(self, VB_STR("_readProcessData"), ports, nb::none(), nb::int_(mode),
                           nb::bool_(wr), nb::bool_(sio));
}
nb::object reader(nb::handle self, const common::PortSelectionForm &ports, long mode, bool wr,
                  bool sio) {
    // The explicit handle selects the overload above. The object from handed_on lives until the
    // end of this statement, so the handle stays valid during the call.
    return reader(self, nb::handle(handed_on(ports)), mode, wr, sio);
}

VB_METHOD(RestMasterDriver, readProcessData, "self, ports, stat, noLock=False",
          (self, (PortsArg) ports, (common::Stat) stat,
           (vb::AsGiven<"accepted for the common signature, no effect">) noLock),
R"(Input process data of ports (bytes; one octet with the C/Q level for a port without IO-Link data). noLock has no effect.)") {
    const common::Gate gate(self);
    (void)stat, (void)noLock;
    return reader(self, ports, 0, false, false);
}

VB_METHOD(RestMasterDriver, readDigitalInput, "self, ports, stat",
          (self, (PortsArg) ports, (common::Stat) stat),
R"(Level of the I/Q line of ports, an integer.)") {
    const common::Gate gate(self);
    (void)stat;
    return reader(self, ports, 1, false, false);
}

VB_METHOD(RestMasterDriver, readSioInput, "self, ports, stat",
          (self, (PortsArg) ports, (common::Stat) stat),
R"(Level of the C/Q line of ports in SIO mode, an integer; NotAvailableException for a port with IO-Link data.)") {
    const common::Gate gate(self);
    (void)stat;
    // The value comes from the same cache row as for readProcessData. The raw level is stored
    // there, so either method can use what the other left.
    return reader(self, ports, 0, false, true);
}

VB_METHOD(RestMasterDriver, getWriteProcessData, "self, ports, stat",
          (self, (PortsArg) ports, (common::Stat) stat),
R"(Output process data of ports as the master holds it.)") {
    const common::Gate gate(self);
    (void)stat;
    return reader(self, ports, 0, true, false);
}

VB_METHOD(RestMasterDriver, getWriteDigitalOutput, "self, ports, stat",
          (self, (PortsArg) ports, (common::Stat) stat),
R"(Output level of the I/Q line of ports as the master holds it, an integer.)") {
    const common::Gate gate(self);
    (void)stat;
    return reader(self, ports, 1, true, false);
}

VB_METHOD(RestMasterDriver, getWriteSioOutput, "self, ports, stat",
          (self, (PortsArg) ports, (common::Stat) stat),
R"(Output level of the C/Q line of ports in SIO mode as the master holds it, an integer.)") {
    const common::Gate gate(self);
    (void)stat;
    return reader(self, ports, 0, true, true);
}

VB_METHOD(RestMasterDriver, getStatusPdInvalid, "self, port", (self, (PortOrSegment) port),
R"(Whether the input process data of port is not valid (also without IO-Link data); None while the master's connection has failed, without a request.)") {
    const common::Gate gate(self);
    // The check comes first so that a failed connection is not tried again just to learn the flag.
    if (vb::truthy(vb::call_method(self, VB_STR("hasConnectionError")))) return nb::none();
    // The flag must come back bare, since a list of one item would be true whatever it holds. A
    // flag of true gives False; false or None gives True.
    return nb::bool_(!vb::truthy(reader(self, nb::handle(port), 2, false, false)));
}

VB_METHOD(RestMasterDriver, writeProcessData, "self, ports, pdOut, stat",
          (self, (PortsArg) ports, (common::PdOutAs<"pdOut", common::kPdLevels>) pdOut,
           (common::Stat) stat),
R"(Write output process data of ports (the C/Q level for a port not in an activated mode), with the master's valid flag; a code per port. pdOut: octets or a level (an integer 0 to 255), or a list of them, one a port; anything else is refused (TypeError or ValueError naming pdOut) before anything is sent.)") {
    const common::Gate gate(self);
    // sio is left out and so is None, which lets each port choose its form by its cached mode.
    // _pdOutValid is read at each call, so a change of it applies from the next write on.
    return vb::call_method(self, VB_STR("_writeProcessData"), handed_on(ports), pdOut, nb::none(),
                           vb::getattr(self, VB_STR("_pdOutValid")), stat);
}

VB_METHOD(RestMasterDriver, writeDigitalOutput, "self, ports, value, stat",
          (self, (PortsArg) ports, (common::FlagsOrNoneAs<"value">) value, (common::Stat) stat),
R"(Write the output level of the I/Q line of ports; a code per port.)") {
    const common::Gate gate(self);
    // With pdOut None neither the C/Q line nor the cached mode is looked at, and the cached output
    // value stays in place.
    return vb::call_method(self, VB_STR("_writeProcessData"), handed_on(ports), nb::none(), value,
                           nb::none(), stat);
}

VB_METHOD(RestMasterDriver, writeSioOutput, "self, ports, value, stat",
          (self, (PortsArg) ports, (common::PdOutAs<"value", common::kPdLevels>) value,
           (common::Stat) stat),
R"(Write the output level of the C/Q line of ports (SIO form); a code per port. value: a level (an integer 0 to 255, a truth value) or octets, or a list of them, one a port; anything else is refused before anything is sent.)") {
    const common::Gate gate(self);
    // True forces the SIO form whatever the port's mode. The valid flag is passed for the
    // signature only, as that form does not send it.
    return vb::call_method(self, VB_STR("_writeProcessData"), handed_on(ports), value, nb::none(),
                           vb::getattr(self, VB_STR("_pdOutValid")), stat,
                           vb::kw<"sio">(nb::handle(Py_True)));
}

VB_METHOD(RestMasterDriver, transferProcessData, "self, ports, pdOut, stat",
          (self, (PortsArg) ports, (common::PdOutAs<"pdOut", common::kPdLevels>) pdOut,
           (common::Stat) stat),
R"(Read the input process data of ports, then write pdOut; what was read. pdOut as writeProcessData takes it, checked before the read.)") {
    const common::Gate gate(self);
    // Converted once for both calls. They convert again, but a list passes through unchanged, so
    // the form of the answer is still the one the caller asked for.
    nb::object selection = handed_on(ports);
    // The read has to come first, so that the result shows the inputs from before the new outputs.
    // If it raises, nothing is written. Both methods called here open a Gate of their own while
    // this one is still held.
    nb::object got = vb::call_method(self, VB_STR("readProcessData"), selection, stat);
    // The codes of the write are not part of the result, which holds only what was read.
    vb::call_method(self, VB_STR("writeProcessData"), selection, pdOut, stat);
    return got;
}

VB_METHOD(RestMasterDriver, getStreamingSpec, "self", (self),
R"((scale, minDt, maxDt, minDtTimedMs) of streaming: (2147483647, 1, -1, 3), on Windows (2147483647, 1, -1, 50): software streaming only.)") {
    (void)self;
    return vb::tuple_of({nb::int_(2147483647), nb::int_(1), nb::int_(-1),
                         nb::int_(on_windows() ? 50 : 3)});
}

VB_METHOD(RestMasterDriver, streamProcessDataStartCmd, "self, port, sampleTimeMs=100, timedSampling=None",
          (self, (PortOrSegment) port,
           (common::RealMilliseconds<"sampleTimeMs">) sampleTimeMs,
           (common::FlagOrNone<"timedSampling">) timedSampling),
R"((-1, sample time in ms) for software streaming; NotSupportedError "REST: only SW streaming available" when the check does not choose it. Nothing is sent.)") {
    const common::Gate gate(self);
    // The choice and the error are made in the shared routine; its answer is returned unchanged.
    return shared::software_stream_start(self, sampleTimeMs, timedSampling, "REST");
}

VB_RAISES(RestMasterDriver, parseStreamProcessDataCmd, "self, data, finish", "NotSupportedError",
          R"(No master-side streaming: raises NotSupportedError.)");

VB_RAISES(RestMasterDriver, streamProcessDataStopCmd, "self", "NotSupportedError",
          R"(No master-side streaming: raises NotSupportedError.)");

} // namespace VB_UNIT
} // namespace
