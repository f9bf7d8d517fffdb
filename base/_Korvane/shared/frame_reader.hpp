// Frames read from one unbroken byte stream, for a link on the exchange
// skeleton: a USB master's virtual serial port (`SerialFrames`) or a TCP
// master's connection (`TcpMasterSource`).
//
// `read_frame` is the bounded read both share: it holds octets, asks the
// family's cutter whether they make a whole frame and how many octets the
// next read asks for, reads them from the source and stops when the source
// says its bound has passed. What differs is the source's:
//
// - the serial line (pyserial: `read(n)`, `in_waiting`, `timeout`) carries
//   octets read past a frame over to the next receive in the driver's
//   `nextdata`, drops octets that begin no frame up to the next plausible
//   frame head (one warning line for them), and bounds every wait as
//   SerialFrames tells; a line that fails at any step marks the master's
//   connection faulty and fails with the serial package's error
//   (`line_step`);
// - the TCP master reads through `_tcpReadNoLock` (the caller holds
//   `_threadLock`), bounded as TcpMasterSource tells; it carries nothing
//   over, and octets that cannot begin the frame end the read where it is
//   (the caller judges them): the link has lost its step, and `TcpFrames`
//   marks the connection broken, so that the next exchange reconnects.
//
// One request, one answer: an answer is never taken for a request but its
// own. Before a request is written, whatever waits for the link is dropped
// (`drop_waiting` for a serial line; the TCP master's send does the same),
// and the receive hands each frame to the family's sorting step
// (shared/link_exchange.hpp), which drops a frame that says it answers
// another request and reads on within the same bound.
//
// A cutter is a class with
//
//   Cut cut(ByteSpan held)                 // the start of the stream
//   std::size_t skip(ByteSpan held)        // out of step: octets to drop
//   std::size_t next_read(ByteSpan held, std::size_t waiting, bool resyncing)
//   std::size_t head                       // octets of a frame head
//
// (`skip` only for a source that resyncs). A source is a class with
//
//   static constexpr bool resyncs          // drops octets that begin no frame
//   bool exhausted()                       // its bound has passed
//   std::size_t prepare(bool want_waiting) // before a read: octets waiting
//   nb::object read(std::size_t want)      // the octets read (may be none)
//   nb::object read_waiting(std::size_t want) // at most `want` octets that
//                                          // are there already, no wait
//   void got_nothing(), got_octets()       // after a read
//   void drop(ByteSpan), resynced()        // resyncing only
#pragma once

#include "serial_port.hpp"
#include "shared/owed_answers.hpp"
#include "shared/receive_wait.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <type_traits>
#include <vector>

namespace korvane::shared {

// What the octets held at the start of the stream amount to: a frame not
// all there yet (`size`: the octets it needs), a whole frame of `size`
// octets, or a start that can begin no frame (out of step).
struct Cut {
    enum Kind : std::uint8_t { incomplete, whole, unusable } kind;
    std::size_t size;
};

// The steps a link supplies: its open line (raises while it has none), its
// time-out error, its name in texts and log lines, and (optional) its error
// for a frame cut short (`got` of `wanted` octets); without one, the
// DriverException "<label> <address>: not enough data received (got/wanted)".
struct SerialLine {
    nb::handle self, logger;
    const char *label;
    nb::object (*line_of)(nb::handle self);
    void (*timed_out)(nb::handle self);
    void (*cut_short)(nb::handle self, std::size_t got, std::size_t wanted) = nullptr;
};

// Reads of a frame begun that may follow once the source's bound has
// passed: a head and its body, and one more where the head came in parts.
inline constexpr int kReadsPastBound = 3;

// The bounded read: reads into `held` until the cutter finds a whole frame
// there, the source's bound passes, or (for a source that does not resync)
// the octets held cannot begin a frame. Answers the cut of the octets held.
// A bound that passes between the reads of one frame (its head, then its
// body) does not cut it short while the rest of it is there already: the
// rest is read without a wait, in at most kReadsPastBound reads, and no
// frame is begun once the bound has passed.
template <typename Cutter, typename Source>
Cut read_frame(std::vector<std::uint8_t> &held, const Cutter &cutter, Source &source) {
    bool resyncing = false;
    int pastBound = 0;
    for (;;) {
        if constexpr (Source::resyncs) {
            if (resyncing) {
                // Out of step: up to the first plausible frame head.
                const std::size_t skip = cutter.skip({held.data(), held.size()});
                source.drop({held.data(), skip});
                held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(skip));
                if (held.size() >= cutter.head) {
                    resyncing = false;
                    source.resynced();
                }
            }
        }
        if (!resyncing) {
            const Cut c = cutter.cut({held.data(), held.size()});
            if (c.kind == Cut::whole) return c;
            if (c.kind == Cut::unusable) {
                if constexpr (!Source::resyncs) return c;
                resyncing = true;
                continue;
            }
        }
        if (source.exhausted()) {
            const Cut c = cutter.cut({held.data(), held.size()});
            if (resyncing || held.empty() || c.kind != Cut::incomplete ||
                ++pastBound > kReadsPastBound)
                return c;
            nb::object rest =
                source.read_waiting(cutter.next_read({held.data(), held.size()}, 0, false));
            ByteView view(rest);
            if (view.bytes().empty()) return c;
            held.insert(held.end(), view.bytes().begin(), view.bytes().end());
            continue;
        }
        const std::size_t waiting = source.prepare(held.size() < cutter.head);
        nb::object chunk =
            source.read(cutter.next_read({held.data(), held.size()}, waiting, resyncing));
        ByteView view(chunk);
        if (view.bytes().empty()) {
            source.got_nothing();
            continue;
        }
        held.insert(held.end(), view.bytes().begin(), view.bytes().end());
        source.got_octets();
    }
}

// A TCP master's connection (TcpMasterDriver) as the source: reads through
// `_tcpReadNoLock` (the connection's wait, which heeds the signals pending)
// under the caller's `_threadLock`, bounded by `_recvRetries` read time-outs
// of `tcpTimeout` from the source's start, the socket's time-out shortened
// for a read where less is left. A read that times out sets the base
// driver's connection-error flag of the master, as the TCP write-read does.
struct TcpMasterSource {
    static constexpr bool resyncs = false;

    explicit TcpMasterSource(nb::handle self)
        : self(self), perRead(float_value(vb::getattr(self, VB_STR("tcpTimeout")))),
          bound(int_value(vb::getattr(self, VB_STR("_recvRetries"))), perRead) {}

    bool exhausted() const { return bound.passed(); }
    std::size_t prepare(bool) const { return 0; }
    nb::object read(std::size_t want) const {
        nb::object got;
        if (vb::Caught e = vb::attempt([&] {
                const WaitTimeout timeout(vb::getattr(self, VB_STR("sock")), perRead,
                                          WaitTimeout::socket);
                got = wait_within(timeout, bound.left(), [&] {
                    return vb::call_method(self, VB_STR("_tcpReadNoLock"),
                                           nb::int_(static_cast<long long>(want)));
                });
                // Nothing left of the bound: no read, and the frame ends here.
                if (!got.is_valid()) got = nb::borrow(VB_CONST(PyBytes_FromStringAndSize("", 0)));
            })) {
            if (e.matches(vb::getattr(vb::global(VB_STR("socket")), VB_STR("timeout"))))
                connection_failed();
            e.rethrow();
        }
        return got;
    }
    // Octets of the connection that are there already: a read only where
    // the socket is readable at once (a select without a wait; a rare step,
    // taken only past the bound, so the module is looked up here).
    nb::object read_waiting(std::size_t want) const {
        nb::object sock = vb::getattr(self, VB_STR("sock"));
        if (!sock.is_none()) {
            nb::list readers;
            readers.append(sock);
            nb::object ready = vb::call_method(vb::import("select"), VB_STR("select"), readers,
                                               nb::list(), nb::list(), nb::int_(0));
            if (vb::truthy(vb::item(ready, 0)))
                return vb::call_method(self, VB_STR("_tcpReadNoLock"),
                                       nb::int_(static_cast<long long>(want)));
        }
        return nb::borrow(VB_CONST(PyBytes_FromStringAndSize("", 0)));
    }
    void got_nothing() const {}
    void got_octets() const {}

    // The master found silent: its connection-error flag in the base driver.
    void connection_failed() const {
        vb::setitem(vb::getattr(vb::getattr(self, VB_STR("baseDrv")), VB_STR("_hasConnErr")),
                    vb::getattr(self, VB_STR("address")), Py_True);
    }

    nb::handle self;
    double perRead;
    ReceiveBound bound;
};

// A TCP master's link that has lost its step (octets where a frame must
// begin that can begin none): the connection is marked broken, so that the
// next exchange opens a new one before it sends (the TCP master's reconnect
// path) instead of reading on from the middle of a frame.
inline void lose_step(nb::handle self) { vb::setattr(self, VB_STR("_tcpLinkBroken"), Py_True); }

// The frames of one receive on a TCP master's connection, read one after
// another through `read_frame` within the bound of one source: an answer
// behind frames that answer other requests is still read within the
// receive's bound. `held()` may be given the first octets before the first
// frame (the first chunk of a write-read). A start that can begin no frame
// loses the link's step (`lose_step`).
template <typename Cutter>
class TcpFrames {
public:
    TcpFrames(nb::handle self, Cutter cutter) : source_(self), cutter_(cutter) {}

    std::vector<std::uint8_t> &held() { return held_; }
    ByteSpan octets() const { return {held_.data(), held_.size()}; }
    TcpMasterSource &source() { return source_; }

    // The cut of the next frame; what the last whole one held is gone.
    Cut next() {
        if (whole_) held_.clear();
        const Cut c = read_frame(held_, cutter_, source_);
        whole_ = c.kind == Cut::whole;
        if (c.kind == Cut::unusable) lose_step(source_.self);
        return c;
    }

private:
    TcpMasterSource source_;
    Cutter cutter_;
    std::vector<std::uint8_t> held_;
    bool whole_ = false;
};

// One step of an exchange on the serial line of the master `self`: the
// check of what waits to be read, a read or a write (`step` names it in the
// error: "read", "write"). A line that fails marks the master's connection
// faulty (_hasConnErr: hasConnectionError(), until a good write clears it)
// and the step fails with the serial package's error: its SerialException
// as it came, and an error of the system that the package passes on as it
// is (the check of waiting input on a port that went away: EIO) as
// SerialException "<step> failed: <error>", raised from it. A cable pulled
// is so reported at whichever step meets it first.
template <typename F>
nb::object line_step(nb::handle self, const char *step, F &&body) {
    nb::object result;
    vb::Caught e = vb::attempt([&] { result = body(); });
    if (!e) return result;
    if (!e.matches(PyExc_OSError)) e.rethrow();
    vb::setattr(self, VB_STR("_hasConnErr"), Py_True);
    nb::object serialError = vb::getattr(common::serial_module(), VB_STR("SerialException"));
    if (e.matches(serialError)) e.rethrow();
    nb::object error = vb::call(serialError, vb::percent(nb::str("%s failed: %s"),
                                                         vb::items(nb::str(step), e.value())));
    PyException_SetCause(error.ptr(), nb::borrow(e.value()).release().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}

// The octets waiting on the serial line `line` of the master `self`, its
// failure reported as line_step reports it.
inline long long line_waiting(nb::handle self, nb::handle line) {
    return int_value(line_step(self, "read", [&] { return vb::getattr(line, VB_STR("in_waiting")); }));
}

// `line.read(want)` on the serial line of the master `self`, its failure
// reported as line_step reports it.
inline nb::object line_read(nb::handle self, nb::handle line, long long want) {
    return line_step(self, "read",
                     [&] { return vb::call_method(line, VB_STR("read"), nb::int_(want)); });
}

// `octets` written to the serial line `line` of the master `self`: a write
// that fails marks the connection faulty (line_step), a good one clears the
// mark.
inline void write_line(nb::handle self, nb::handle line, nb::handle octets) {
    line_step(self, "write", [&] { return vb::call_method(line, VB_STR("write"), octets); });
    vb::setattr(self, VB_STR("_hasConnErr"), Py_False);
}

// A serial line's frames, one receive: `next` reads each frame the receive
// meets, through `read_frame` with the line as the source. The receive has
// one bound from its first read, `reads` read time-outs of the line (a
// ReceiveBound, within the bound of an exchange that sent a barrier first),
// whatever it meets on the way (octets trickling in, frames it drops): each
// read waits no longer than what is left of it, and the receive gives up
// once it has passed or `reads` reads brought nothing, or one did while its
// exchange holds an answer counted (the line quiet: OwedExchange::quiet).
template <typename Cutter>
class SerialFrames {
public:
    static constexpr bool resyncs = true;

    // `recordFailed`: whether a receive that got no whole frame records its
    // wait too.
    SerialFrames(const SerialLine &link, Cutter cutter, long long reads, ExchangeStat record,
                 bool recordFailed = true)
        : link_(link), cutter_(cutter), reads_(reads), record_(record),
          recordFailed_(recordFailed), owed_(OwedExchange::of(link.self, nb::none())) {}

    // The next frame of the stream: octets carried over first, then the
    // line. Before any frame but the first of a receive, the receive's bound
    // is checked once nothing is carried over any more.
    nb::object next(std::size_t shortest) {
        if (!first_ && !vb::truthy(vb::getattr(link_.self, VB_STR("nextdata")))) {
            open_line();
            if (bound_->passed()) return quiet();
        }
        first_ = false;
        held_.clear();
        nb::object carried = vb::getattr(link_.self, VB_STR("nextdata"));
        if (vb::truthy(carried)) {
            ByteView view(carried);
            held_.insert(held_.end(), view.bytes().begin(), view.bytes().end());
            vb::setattr(link_.self, VB_STR("nextdata"),
                        VB_CONST(PyBytes_FromStringAndSize(nullptr, 0)));
        }
        waited_ = exhausted_ = false;
        waitStart_ = 0.0;
        empties_ = 0;
        read_frame(held_, cutter_, *this);
        report_dropped();
        if (waited_ && (recordFailed_ || (!held_.empty() && cutter_.cut(held()).kind == Cut::whole)))
            record_.received(waitStart_, empties_);
        if (held_.empty()) return quiet();
        const Cut c = cutter_.cut(held());
        if (c.kind != Cut::whole && link_.cut_short) link_.cut_short(link_.self, held_.size(), c.size);
        if (c.kind != Cut::whole)
            vb::raise("DriverException",
                      vb::percent(nb::str("%s %s: not enough data received (%s/%s)"),
                                  vb::items(nb::str(link_.label), address(),
                                            nb::int_(held_.size()), nb::int_(c.size))));
        const std::size_t length = c.size;
        if (held_.size() > length)
            vb::setattr(link_.self, VB_STR("nextdata"), bytes_of(held().subspan(length)));
        nb::object frame = bytes_of(held().first(length));
        trace(link_.logger, VB_STR("debugSendRecv"), 11, VB_STR("%s %s: recv %s"),
              nb::str(link_.label), address(), frame);
        if (length < shortest)
            vb::raise("DriverException",
                      vb::add(nb::str("Received data too short: "),
                              vb::call_method(frame, VB_STR("hex"), nb::str("."))));
        return frame;
    }

    // The steps of the line as the source of `read_frame`.
    bool exhausted() const { return exhausted_; }
    std::size_t prepare(bool want_waiting) {
        if (!waited_) {
            // The receive's first wait starts with its bound.
            waitStart_ = open_line() ? bound_->start() : exchange_clock();
            waited_ = true;
        }
        if (!want_waiting) return 0;
        return static_cast<std::size_t>(line_waiting(link_.self, line_));
    }
    // One read of the line, a wait of the receive (ReceiveBound::wait): no
    // longer than what is left of its bound, the signals heeded. Where
    // nothing is left, no read: the frame's wait ends.
    nb::object read(std::size_t want) {
        nb::object got = bound_->wait(*timeout_, [&] {
            return line_read(link_.self, line_, static_cast<long long>(want));
        });
        if (got.is_valid()) return got;
        exhausted_ = true;
        return nb::borrow(VB_CONST(PyBytes_FromStringAndSize(nullptr, 0)));
    }
    // Octets that wait on the line already, at most `want`: a read that
    // returns at once.
    nb::object read_waiting(std::size_t want) {
        const long long waiting = line_waiting(link_.self, line_);
        const long long take = std::min(waiting, static_cast<long long>(want));
        if (take <= 0) return nb::borrow(VB_CONST(PyBytes_FromStringAndSize(nullptr, 0)));
        return line_read(link_.self, line_, take);
    }
    void got_nothing() {
        ++empties_;
        if (++emptyReads_ >= reads_ || bound_->passed() || (owed_ && owed_->holding()))
            exhausted_ = true;
    }
    void got_octets() {
        // Octets trickling in cannot hold the receive past its bound.
        if (bound_->passed()) exhausted_ = true;
    }
    void drop(ByteSpan octets) { dropped_.insert(dropped_.end(), octets.begin(), octets.end()); }
    void resynced() { report_dropped(); }

private:
    ByteSpan held() const { return {held_.data(), held_.size()}; }
    nb::object quiet() {  // no frame came: the answer counted, else the time-out
        nb::object frame = owed_ ? owed_->quiet() : nb::object();
        if (!frame.is_valid()) link_.timed_out(link_.self);
        return frame;
    }
    nb::object address() const { return vb::getattr(link_.self, VB_STR("address")); }

    // The line, its time-out and the bound of the receive, fetched when a
    // read is needed (the time before that, spent on octets held already,
    // is no wait). True when the line was opened now.
    bool open_line() {
        if (line_.is_valid()) return false;
        line_ = link_.line_of(link_.self);
        timeout_.emplace(line_, vb::getattr(line_, VB_STR("timeout")), WaitTimeout::line);
        bound_.emplace(reads_, timeout_->seconds(), link_.self, nb::none());
        return true;
    }

    void report_dropped() {
        if (dropped_.empty()) return;
        log(link_.logger, VB_STR("warning"), "%s %s: dropping %s octets that begin no frame: %s",
            nb::str(link_.label), address(), nb::int_(dropped_.size()),
            vb::call_method(vb::call_method(bytes_of({dropped_.data(), dropped_.size()}),
                                            VB_STR("hex"), nb::str(".")),
                            VB_STR("upper")));
        dropped_.clear();
    }

    const SerialLine &link_;
    Cutter cutter_;
    long long reads_;
    ExchangeStat record_;
    nb::object line_;
    std::optional<WaitTimeout> timeout_;
    std::optional<ReceiveBound> bound_;
    double waitStart_ = 0.0;
    bool recordFailed_;
    OwedExchange *owed_;  // the exchange in hand on the line
    bool first_ = true, waited_ = false, exhausted_ = false;
    long long empties_ = 0, emptyReads_ = 0;
    std::vector<std::uint8_t> held_, dropped_;
};

// The reads that bring nothing after which a receive on the serial line of
// `self` gives up: _recvRetries, at least one.
inline long long serial_reads(nb::handle self) {
    return std::max<long long>(1, int_value(vb::getattr(self, VB_STR("_recvRetries"))));
}

// The bound of one receive on the serial line of `self` (`line_of`: its open
// line), as SerialFrames keeps it: serial_reads of the line's time-out;
// INFINITY for a line that waits without one.
inline double serial_bound(nb::handle self, nb::object (*line_of)(nb::handle)) {
    nb::object timeout = vb::getattr(line_of(self), VB_STR("timeout"));
    if (timeout.is_none()) return INFINITY;
    return static_cast<double>(serial_reads(self)) * float_value(timeout);
}

// One receive on a serial line: frames of at least `shortest` octets cut by
// `cutter` and sorted by `family` until the answer it takes (that frame);
// `stat` records the waits of the frames that came whole.
template <typename Cutter, typename Family>
nb::object receive_on_line(const SerialLine &link, const Cutter &cutter, Family &family,
                           nb::handle stat, std::size_t shortest) {
    SerialFrames<Cutter> frames(link, cutter, serial_reads(link.self), ExchangeStat(stat), false);
    auto next = [&]() -> Arrived { return {frames.next(shortest), nb::none()}; };
    return receive_answer(family, next).frame;
}

// The pause after a write to a line: `wait` seconds, when above 0.
inline void pause_after_write(nb::handle wait) {
    if (vb::compare(wait, nb::int_(0), Py_GT)) common::pause(wait);
}

// Before a request is written to a serial line: whatever waits for the link
// answers no request yet to be sent (an answer that came after its receive
// had given up, an answer the master sent twice, octets past the end of
// one). The octets carried over in `nextdata` and those the line holds are
// taken without waiting. With a family, the whole frames among them go
// through its sorting step (`is_answer`), so that unasked events and
// stream frames still reach their steps; what it would take for an answer,
// and octets that make no frame, are dropped. One debug line names the
// link, the master and the octets dropped.
template <typename Cutter, typename Family>
void drop_waiting(const SerialLine &link, const Cutter &cutter, Family *family) {
    nb::object line = link.line_of(link.self);
    std::vector<std::uint8_t> held;
    nb::object carried = vb::getattr(link.self, VB_STR("nextdata"));
    if (vb::truthy(carried)) {
        ByteView view(carried);
        held.insert(held.end(), view.bytes().begin(), view.bytes().end());
        vb::setattr(link.self, VB_STR("nextdata"), VB_CONST(PyBytes_FromStringAndSize(nullptr, 0)));
    }
    for (;;) {
        const long long waiting = line_waiting(link.self, line);
        if (waiting <= 0) break;
        nb::object chunk = line_read(link.self, line, waiting);
        ByteView view(chunk);
        if (view.bytes().empty()) break;
        held.insert(held.end(), view.bytes().begin(), view.bytes().end());
    }
    if (held.empty()) return;
    std::size_t dropped = 0;
    if constexpr (std::is_same_v<Family, std::nullptr_t>) {
        (void)cutter, (void)family;
        dropped = held.size();
    } else {
        std::size_t at = 0;
        while (at < held.size()) {
            const ByteSpan rest(held.data() + at, held.size() - at);
            const Cut c = cutter.cut(rest);
            if (c.kind == Cut::whole) {
                if (is_answer(*family, bytes_of(rest.first(c.size)), nb::none())) dropped += c.size;
                at += c.size;
            } else if (c.kind == Cut::unusable) {
                const std::size_t skip = std::max<std::size_t>(1, cutter.skip(rest));
                dropped += std::min(skip, rest.size());
                at += std::min(skip, rest.size());
            } else {
                dropped += rest.size();
                break;
            }
        }
    }
    if (dropped)
        log(link.logger, VB_STR("debug"), "%s %s: dropping %s octets waiting before the request",
            nb::str(link.label), vb::getattr(link.self, VB_STR("address")), nb::int_(dropped));
}

// The same for a link whose master sends nothing unasked: all is dropped.
template <typename Cutter>
void drop_waiting(const SerialLine &link, const Cutter &cutter) {
    drop_waiting<Cutter, std::nullptr_t>(link, cutter, nullptr);
}

} // namespace korvane::shared
