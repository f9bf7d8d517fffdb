// IfmIpMasterDriver: process-data streaming by the master's own pushes.
// A start arranges smob pushes (through timer 0 by default) for sample times
// of 500 ms and more, else the pushes of a master timer (its interval
// written, its counter subscribed with the port's "pdin" to send); the
// pushes reach the base driver's push receiver, which queues them for the
// master, and the stream timer takes them from the queue. When no push can
// be arranged, or its subscription fails, the start says so and the
// framework samples by time instead.
#include "accessors.hpp"
#include "ifm/ifm_master.hpp"
#include "stream_queue.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::ifm;
using common::address_of;

// Starts, consumes and ends the streaming of process data pushed by an IP master. A start first
// lets the framework judge the sample time, then empties the stream buffer, and only then arranges
// pushes through smob or a timer. Each timer push has two halves that must stay in step: the
// subscription held by the master and the registration held by the base driver. The registrations,
// read back as (address, timer index, data point) triples, are the shared state from which each
// subscription is rebuilt, so the master is told first and the registrations change afterwards.
// Received records are taken one by one and reduced to the streamed port's data.
VB_EXTEND(IfmIpMasterDriver, "IfmIpMasterDriver");

nb::object base_of(nb::handle self) { return vb::getattr(self, VB_STR("baseDrv")); }
// Ports count from 0, so -1 asks for a statistics record that belongs to none of them.
nb::object master_stat(nb::handle self) {
    return vb::call_method(self, VB_STR("_getStat"), nb::int_(-1));
}
nb::object mul(nb::handle a, nb::handle b) { return vb::checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
// Python's int() drops a fraction, so 499.9 becomes 499 and stays below the 500 ms limit for smob.
// Its errors for a value it cannot convert pass on.
nb::object int_of_value(nb::handle v) {
    return vb::call(nb::handle(reinterpret_cast<PyObject *>(&PyLong_Type)), v);
}

VB_METHOD(IfmIpMasterDriver, streamProcessDataStartCmd,
          "self, port, sampleTimeMs=100, timedSampling=None",
          (self, (common::MasterPort) port,
           (common::RealMilliseconds<"sampleTimeMs">) sampleTimeMs,
           (common::FlagOrNone<"timedSampling">) timedSampling),
R"(Start streaming the port's process data every sampleTimeMs: (0, period in ms) when the master pushes it, (-1, period in ms) for timed sampling.

With timedSampling None, a start that finds no push it can arrange (or whose subscription fails) logs "<address>: PD streaming not possible, switch to timed sampling" and chooses timed sampling. The framework's check of the limits raises for a sample time it refuses.)") {
    const common::Gate gate(self);
    nb::object spec = vb::call_method(self, VB_STR("getStreamingSpec"));
    nb::object scale = vb::item(spec, 0), minDt = vb::item(spec, 1), maxDt = vb::item(spec, 2),
               timedMs = vb::item(spec, 3);
    nb::object setup = vb::call_method(self, VB_STR("_checkStreamSetup"), sampleTimeMs, scale,
                                       minDt, maxDt, timedMs, timedSampling);
    // A true third item means that timed sampling is already decided. The start then ends before
    // the buffer is cleared or anything is sent to the master.
    if (vb::truthy(vb::item(setup, 2)))
        return vb::tuple_of({nb::int_(-1), mul(vb::item(setup, 0), vb::item(setup, 1))});
    // The buffer is emptied before the pushes are arranged. Records left from an earlier stream
    // would otherwise be read as the first ones of this stream, and clearing later could lose new
    // records.
    vb::call_method(self, VB_STR("clearStreamBuffer"));
    nb::list ports;
    ports.append(port);
    nb::object started = vb::call_method(self, VB_STR("_startPdListener"), ports, sampleTimeMs);
    nb::object code = vb::item(started, 0);
    // The change to timed sampling happens only when the caller left the choice open. With an
    // explicit timedSampling that passed the first check, a code of -1 goes back through the last
    // return, without the log line.
    if (timedSampling.is_none() && !vb::equal(code, nb::int_(0))) {
        // The setup is checked again, now with timed sampling demanded and with the factor the
        // first check returned. If this check raises, the log line below is not written.
        nb::object timed = vb::call_method(self, VB_STR("_checkStreamSetup"), sampleTimeMs,
                                           vb::item(setup, 1), minDt, maxDt, timedMs, Py_True);
        log(front_end_logger(), VB_STR("info"), "%s: PD streaming not possible, switch to timed sampling",
            address_of(self));
        return vb::tuple_of({nb::int_(-1), mul(vb::item(timed, 0), vb::item(timed, 1))});
    }
    // The listener returns the sample time cut to whole milliseconds, so the reported period is
    // that whole number times the factor from the setup check, not the product of the raw
    // sampleTimeMs.
    return vb::tuple_of({code, mul(vb::item(started, 1), vb::item(setup, 1))});
}

VB_METHOD(IfmIpMasterDriver, _hasData, "self", (self),
R"((item count, record) of the oldest pushed record, taken without waiting; (0, b"") when none waits.)") {
    nb::object record = common::take_queued_frame(vb::call_method(self, VB_STR("getStreamBuffer")));
    // The empty bytes are false, so parseStreamProcessDataCmd turns this result into None, and a
    // caller can hand the record on without testing the count.
    if (!record.is_valid()) return vb::tuple_of({nb::int_(0), nb::bytes("", 0)});
    // The count is the length of this one record, not the number of records still waiting in the
    // queue.
    return vb::tuple_of({nb::int_(PyObject_Length(record.ptr())), record});
}

VB_METHOD(IfmIpMasterDriver, parseStreamProcessDataCmd, "self, data, finish",
          (self, (vb::AsGiven<"a record of the stream queue, as _hasData took it">) data,
           (vb::AsGiven<"not used">) finish),
R"(The process data in of the streamed port in a pushed record, None for no record. finish is not used. TypeError naming data for a record that holds no process data of the streamed port.)") {
    (void)finish;
    if (!vb::truthy(data)) return nb::none();
    // The port is not a parameter: it comes from _pdPort, which streamProcessDataStopCmd reads as
    // well, so both act on the same port.
    nb::object port = vb::getattr(self, VB_STR("_pdPort"));
    nb::object pdIn;
    // The third item of a record holds the process data by port. A record that is too short, lacks
    // the port or cannot be indexed fails inside this one attempt.
    if (vb::Caught e = vb::attempt([&] { pdIn = vb::getitem(vb::item(data, 2), port); })) {
        // LookupError covers both IndexError and KeyError. These and TypeError mean a record of
        // the wrong shape and are reported as such; everything else passes on unchanged.
        if (!e.matches(PyExc_LookupError) && !e.matches(PyExc_TypeError)) e.rethrow();
        vb::fail(PyExc_TypeError, "data %R is not a pushed record with process data of port %R",
                 data.ptr(), port.ptr());
    }
    return pdIn;
}

VB_METHOD(IfmIpMasterDriver, streamProcessDataStopCmd, "self", (self),
R"(End the pushes of the streamed port.)") {
    const common::Gate gate(self);
    nb::list ports;
    ports.append(vb::getattr(self, VB_STR("_pdPort")));
    vb::call_method(self, VB_STR("_stopPdListener"), ports);
    return nb::none();
}

// The subscription of timer idx changed by body(): true once it is done; a
// failure is logged ("... Use polling instead...").
template <typename F>
bool timer_subscribed(nb::handle self, nb::handle idx, nb::handle netAddr, F &&body) {
    if (vb::Caught e = vb::attempt(std::forward<F>(body))) {
        // Only ordinary errors mean that the subscription failed. KeyboardInterrupt and SystemExit
        // do not derive from Exception and must still end the program.
        if (!e.matches(PyExc_Exception)) e.rethrow();
        log(front_end_logger(), VB_STR("debug"),
            "ifm failed to subscribe timer %s at %s: callback %s:%s: %s. Use polling instead...",
            idx, address_of(self), vb::item(netAddr, 0), vb::item(netAddr, 1), vb::str(e.value()));
        return false;
    }
    return true;
}

// _addTimerListener's steps: true when the timer's subscription and
// listener are in place; a failure is logged.
bool add_timer_listener(nb::handle self, nb::handle idx, nb::handle adrs, nb::handle dtMs,
                        nb::handle netAddr) {
    return timer_subscribed(self, idx, netAddr, [&] {
        // The order matters. _resubscribeTimer refuses points that are already registered, so
        // registering them with the base driver first would make every add fail. When the
        // subscription raises, the listener is not started.
        vb::call_method(self, VB_STR("_resubscribeTimer"), idx, netAddr, vb::kw<"add">(adrs));
        vb::call_method(base_of(self), VB_STR("_startTimerListener"), address_of(self), idx, adrs,
                        dtMs, netAddr);
    });
}

// The data points of `pdins` booked by this master on timer idx at
// netAddr, in the given order.
nb::list booked(nb::handle self, nb::handle idx, nb::handle pdins, nb::handle triples) {
    nb::object address = address_of(self);
    nb::list found;
    // None stands for no registrations at this callback address, so nothing is booked and the
    // membership test below is not reached.
    if (triples.is_none()) return found;
    vb::for_each(pdins, [&](nb::handle adr) {
        // All three parts must match, so the same data point on another timer or of another master
        // does not count. With pdins [a, b] and only (address, idx, b) registered, the result is
        // [b].
        if (vb::contains(triples, vb::tuple_of({address, idx, adr}))) found.append(adr);
    });
    return found;
}

// Whether every data point of `pdins` is booked by this master on timer idx
// at netAddr already: the stream of those points asked again, after a
// reconnect (the framework starts no second stream of a master).
bool all_booked(nb::handle self, nb::handle idx, nb::handle pdins, nb::handle netAddr) {
    nb::object triples =
        vb::call_method(base_of(self), VB_STR("_getTimerListenerAddrAdrs"), netAddr);
    // Comparing the lengths is enough because booked() takes each entry of pdins at most once. Two
    // points with one booked give 1 against 2, which is false.
    return vb::len(booked(self, idx, pdins, triples)) == vb::len(pdins);
}

// The master's subscription of timer idx sent again as it stands (a master
// switched off has forgotten it); true when it went out, a failure logged.
bool renew_timer_subscription(nb::handle self, nb::handle idx, nb::handle netAddr) {
    return timer_subscribed(self, idx, netAddr, [&] {
        // With neither add nor remove, _resubscribeTimer sends exactly the booked points. The base
        // driver's registrations are still in place and are not started a second time.
        vb::call_method(self, VB_STR("_resubscribeTimer"), idx, netAddr);
    });
}

VB_METHOD(IfmIpMasterDriver, _startPdListener, "self, ports, dtMs", (self, ports, dtMs),
R"(Arrange the pushes of the ports' process data every dtMs ms: smob (through timer 0 unless the base driver says otherwise) from 500 ms when enabled and free or at the same period, else the first enabled timer the master has that is free or runs at the same period, from 50 ms; where the ports' data points are booked on that timer already (their stream asked again after a reconnect), the timer's subscription is sent again as it stands. (0, dtMs) when arranged, (-1, dtMs) when not (also when the timer's subscription failed, and with nothing sent while the base driver receives no pushes: "eventListenerPort" 0).)") {
    nb::object ms = int_of_value(dtMs);
    auto result = [&](int code) { return vb::tuple_of({nb::int_(code), ms}); };
    if (!pushes_received(self)) return result(-1);
    const long long period = int_value(ms);
    nb::object base = base_of(self);
    nb::object address = address_of(self);
    nb::object netAddr = vb::call_method(self, VB_STR("_getEventCallbackAddr"));
    nb::object stat = master_stat(self);
    nb::object smobMs = vb::call_method(base, VB_STR("_getSmobListenerDtMs"), address);
    // Smob has one period per master here, so it is chosen only when it is idle or already runs at
    // the wanted one. If it runs at 1000 ms, a start with 500 ms goes on to the timers, as does a
    // start with 499 ms whatever the smob does.
    const bool smob = vb::truthy(vb::getattr(base, VB_STR("_smobEnabled"))) && period >= 500 &&
                      (!vb::truthy(smobMs) || vb::equal(smobMs, ms));
    nb::object pdins = vb::call_method(vb::global(VB_STR("IfmMasterDriver")), VB_STR("_getPdInAdrs"),
                                       ports);
    if (smob) {
        // A true smobMs has just passed the test for equality with ms, so smob is running at this
        // period already and success is reported without a request to the master.
        if (vb::truthy(smobMs)) return result(0);
        vb::call_method(self, VB_STR("_setSmobAddr"), vb::getattr(self, VB_STR("_netip")), stat);
        vb::call_method(self, VB_STR("_setSmobInterval"), ms, stat);
        if (vb::truthy(vb::getattr(base, VB_STR("_smobUseTimer0")))) {
            // This has to come before the new subscription, because it ends by removing the smob
            // subscription of timer 0. Run afterwards, it could take away what add_timer_listener
            // has just set up.
            vb::call_method(self, VB_STR("_disableSmobAll"), stat);
            return result(add_timer_listener(self, nb::int_(0), pdins, ms, netAddr) ? 0 : -1);
        }
        // The receiver is registered before the ports begin to send, so that the first push
        // already finds its listener.
        vb::call_method(base, VB_STR("_startSmobListener"), address, ports, ms, netAddr);
        vb::for_each(ports, [&](nb::handle p) {
            vb::call_method(self, VB_STR("_enableSmobPort"), p, stat);
        });
        return result(0);
    }
    // No timer is used below 50 ms: 49 ends here with (-1, 49), while 50 goes on to look for a
    // timer.
    if (period < 50) return result(-1);
    nb::object withIntervals = vb::getattr(self, VB_STR("_timerWithIntervals"));
    int code = -1;
    // The callback returns true to go on to the next timer and false to stop the search. If no
    // timer suits, code keeps its -1.
    vb::for_each(vb::getattr(base, VB_STR("_timersEnabled")), [&](nb::handle idx) {
        if (!vb::contains(withIntervals, idx)) return true;
        nb::object running = vb::call_method(base, VB_STR("_getTimerListenerDtMs"), idx, address);
        // A timer's interval holds for all points on it, so one running at another period is left
        // alone. For 100 ms, with the first timer at 200 ms and the second free, the second is
        // taken.
        if (vb::truthy(running) && !vb::equal(running, ms)) return true;
        if (!vb::truthy(running))
            vb::call_method(self, VB_STR("_setTimerInterval"), idx, ms, stat);
        // Points that are all booked already must be renewed rather than added, since
        // _resubscribeTimer raises for an add of a registered point and the start would then
        // report -1 for a stream that only needs its subscription again.
        code = (vb::truthy(running) && all_booked(self, idx, pdins, netAddr)
                    ? renew_timer_subscription(self, idx, netAddr)
                    : add_timer_listener(self, idx, pdins, ms, netAddr))
                   ? 0
                   : -1;
        // The search ends at the first usable timer even when its subscription failed; no further
        // timer is tried and the start reports -1.
        return false;
    });
    return result(code);
}

VB_METHOD(IfmIpMasterDriver, _disableSmobAll, "self, stat", (self, stat),
R"(Switch smob sending off on every port that has it on (read with one request), then remove the timer-0 smob subscription.)") {
    nb::object master = vb::global(VB_STR("IfmMasterDriver"));
    nb::list adrs;
    for (long long p = 0, n = int_value(vb::getattr(self, VB_STR("numPorts"))); p < n; ++p)
        adrs.append(vb::add(vb::call_method(master, VB_STR("_getPortAdr"), nb::int_(p)),
                            nb::str("senddatatosmob")));
    nb::object values = vb::call_method(self, VB_STR("_getTlgMulti"), adrs, stat,
                                        vb::kw<"strip">(vb::getattr(master, VB_STR("STR_IOLINK_MASTER"))));
    nb::list on;
    vb::for_each(vb::list_of(vb::call_method(values, VB_STR("items"))), [&](nb::handle entry) {
        // Only ports whose value is true are collected. The port number is recovered from the
        // data-point address that serves as the key of the reply.
        if (vb::truthy(vb::item(entry, 1)))
            on.append(vb::call_method(master, VB_STR("_parseAdrPort"), vb::item(entry, 0), nb::int_(5)));
    });
    if (vb::truthy(on)) {
        log(front_end_logger(), VB_STR("info"), "ifm disable all smobs: %s ports %s",
            address_of(self), on);
        vb::for_each(on, [&](nb::handle p) { vb::call_method(self, VB_STR("_disableSmobPort"), p, stat); });
    }
    // This runs even when no port had smob sending on, because the subscription of the timer can
    // exist independently of the port settings.
    vb::call_method(self, VB_STR("_unsubscribeSmobTimer"));
    return nb::none();
}

VB_METHOD(IfmIpMasterDriver, _stopPdListener, "self, ports", (self, ports),
R"(End the pushes of the ports' process data: their smob registrations (smob sending switched off), and their data points on every active timer of the master (the subscription renewed without them, or ended with the last).)") {
    nb::object base = base_of(self);
    nb::object address = address_of(self);
    nb::object netAddr = vb::call_method(self, VB_STR("_getEventCallbackAddr"));
    nb::object pairs = vb::call_method(base, VB_STR("_getSmobListenerAddrPorts"), netAddr);
    if (vb::truthy(pairs)) {
        nb::list smobPorts;
        vb::for_each(ports, [&](nb::handle p) {
            // Only ports with a smob registration at this callback address are collected. If there
            // are none, the smob part is skipped and no smob request goes out.
            if (vb::contains(pairs, vb::tuple_of({address, p}))) smobPorts.append(p);
        });
        if (vb::truthy(smobPorts)) {
            vb::call_method(base, VB_STR("_stopSmobListener"), address, smobPorts, netAddr);
            vb::for_each(ports, [&](nb::handle p) {
                vb::call_method(self, VB_STR("_disableSmobPort"), p,
                                vb::call_method(self, VB_STR("_getStat"), p));
            });
        }
    }
    // One reading serves the whole loop: booked() looks only at the entries of the timer in hand,
    // so removals made for an earlier timer do not make the list wrong for a later one.
    nb::object triples = vb::call_method(base, VB_STR("_getTimerListenerAddrAdrs"), netAddr);
    nb::object pdins = vb::call_method(vb::global(VB_STR("IfmMasterDriver")), VB_STR("_getPdInAdrs"),
                                       ports);
    vb::for_each(vb::call_method(base, VB_STR("_getTimerActiveIndexes"), address), [&](nb::handle idx) {
        // The points are narrowed to those booked on this timer because _resubscribeTimer raises
        // for the removal of an unregistered point. Timers that carry none of them are left
        // untouched.
        nb::list adrs = booked(self, idx, pdins, triples);
        if (vb::truthy(adrs))
            vb::call_method(self, VB_STR("_removeTimerListener"), idx, adrs, netAddr);
    });
    return nb::none();
}

VB_METHOD(IfmIpMasterDriver, _hasTimerListener, "self, idx", (self, idx),
R"(The base driver's _hasTimerSubscribedPort for this master and idx.)") {
    return vb::call_method(base_of(self), VB_STR("_hasTimerSubscribedPort"), address_of(self), idx);
}

VB_METHOD(IfmIpMasterDriver, _addTimerListener, "self, idx, adrs, dtMs, netAddr",
          (self, idx, adrs, dtMs, netAddr),
R"(Add the data points adrs to the master's subscription of timer idx and register them with the push receiver at dtMs ms. A failure is logged at debug level ("... Use polling instead...") and not raised. While the base driver receives no pushes ("eventListenerPort" 0) nothing is sent or started.)") {
    if (!pushes_received(self)) return nb::none();
    add_timer_listener(self, idx, adrs, dtMs, netAddr);
    return nb::none();
}

VB_METHOD(IfmIpMasterDriver, _removeTimerListener, "self, idx, adrs, netAddr",
          (self, idx, adrs, netAddr),
R"(Remove the data points adrs from the master's subscription of timer idx and their registrations with the push receiver. Errors pass on.)") {
    // The subscription is rebuilt from the registrations, so these must still exist at this step;
    // ending them first would make the removal fail as not registered. If the request raises, they
    // stay as they were.
    vb::call_method(self, VB_STR("_resubscribeTimer"), idx, netAddr, vb::kw<"remove">(adrs));
    vb::call_method(base_of(self), VB_STR("_stopTimerListener"), address_of(self), idx, adrs, netAddr);
    return nb::none();
}

VB_METHOD(IfmIpMasterDriver, _resubscribeTimer, "self, idx, netAddr, add=None, remove=None",
          (self, idx, netAddr, add, remove),
R"(Send the master's whole subscription of timer idx again: the data points this master has booked on it at netAddr, with add added and remove removed; unsubscribed when none is left.

DriverException "ifm timer cannot add elements: already registered for timer <idx>" or "ifm timer cannot remove elements: not registered for timer <idx>"; nothing is sent then.)") {
    nb::object base = base_of(self);
    nb::object address = address_of(self);
    nb::list adrs;
    nb::object triples = vb::call_method(base, VB_STR("_getTimerListenerAddrAdrs"), netAddr);
    if (!triples.is_none())
        vb::for_each(triples, [&](nb::handle t) {
            // The base driver may hold points of several masters and timers at one callback
            // address. Only those of this master on this timer belong in its subscription.
            if (vb::equal(vb::item(t, 0), address) && vb::equal(vb::item(t, 1), idx))
                adrs.append(vb::item(t, 2));
        });
    if (vb::truthy(add)) {
        // All new points are checked before the first is appended, so a refusal comes before any
        // request and names a point that was booked already.
        vb::for_each(add, [&](nb::handle a) {
            if (vb::contains(adrs, a))
                vb::raise("DriverException",
                          vb::add(nb::str("ifm timer cannot add elements: already registered for timer "),
                                  vb::str(idx)));
        });
        vb::for_each(add, [&](nb::handle a) { adrs.append(a); });
    }
    if (vb::truthy(remove)) {
        // Each point is taken out as soon as it is checked: from [a, b], removing [a] leaves [b],
        // and naming a twice raises at the second one. The local list is all that has changed by
        // then.
        vb::for_each(remove, [&](nb::handle r) {
            if (!vb::contains(adrs, r))
                vb::raise("DriverException",
                          vb::add(nb::str("ifm timer cannot remove elements: not registered for timer "),
                                  vb::str(idx)));
            vb::call_method(adrs, VB_STR("remove"), r);
        });
    }
    nb::object stat = master_stat(self);
    nb::object cid = vb::getattr(base, VB_STR("_cid"));
    // The subscription carries the full remaining list, not the difference. An empty list cannot
    // stand for a subscription here, so removing the last point ends it instead.
    if (vb::truthy(adrs))
        vb::call_method(self, VB_STR("_subscribeTimer"), idx, nb::none(), adrs, stat,
                        vb::kw<"cid">(cid));
    else
        vb::call_method(self, VB_STR("_unsubscribeTimer"), idx, nb::none(), stat, vb::kw<"cid">(cid));
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
