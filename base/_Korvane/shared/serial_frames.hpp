// Frames read from a serial line that carries one unbroken byte stream (a
// USB master's virtual serial port), for a link on the exchange skeleton.
//
// The family's cutter tells from the octets held whether they make a whole
// frame, how many octets the next read asks for, and where the stream is
// out of step; the reader reads the line (pyserial: `read(n)`,
// `in_waiting`, `timeout`), carries octets read past a frame over to the
// next receive in the driver's `nextdata`, drops octets that begin no frame
// up to the next plausible frame head (one warning line for them), and
// bounds every wait: a frame gives up after `reads` reads that brought
// nothing, and octets trickling in cannot hold a frame, nor unasked frames
// the receive, past `reads` read time-outs.
//
// A cutter is a class with
//
//   Cut cut(ByteSpan held)                 // the start of the stream
//   std::size_t skip(ByteSpan held)        // out of step: octets to drop
//   std::size_t next_read(ByteSpan held, std::size_t waiting, bool resyncing)
//   std::size_t head                       // octets of a frame head
#pragma once

#include "shared/link_exchange.hpp"

#include <cmath>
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
// time-out error, its name in texts and log lines.
struct SerialLine {
    nb::handle self, logger;
    const char *label;
    nb::object (*line_of)(nb::handle self);
    [[noreturn]] void (*timed_out)();
};

template <typename Cutter>
class SerialFrames {
public:
    SerialFrames(const SerialLine &link, Cutter cutter, long long reads, ExchangeStat record)
        : link_(link), cutter_(cutter), reads_(reads), record_(record) {}

    // The next frame of the stream: octets carried over first, then the
    // line. Before any frame but the first of a receive, the receive's bound
    // is checked once nothing is carried over any more.
    nb::object next(std::size_t shortest) {
        if (!first_ && !vb::truthy(vb::getattr(link_.self, VB_STR("nextdata")))) {
            open_line();
            if (over_budget(callStart_)) link_.timed_out();
        }
        first_ = false;
        held_.clear();
        nb::object carried = vb::getattr(link_.self, VB_STR("nextdata"));
        if (vb::truthy(carried)) {
            append(carried);
            vb::setattr(link_.self, VB_STR("nextdata"),
                        VB_CONST(PyBytes_FromStringAndSize(nullptr, 0)));
        }
        bool waited = false, exhausted = false, resyncing = false;
        double waitStart = 0.0;
        long long empties = 0;
        for (;;) {
            if (resyncing) {
                // Out of step: up to the first plausible frame head.
                const std::size_t skip = cutter_.skip(held());
                dropped_.insert(dropped_.end(), held_.begin(),
                                held_.begin() + static_cast<std::ptrdiff_t>(skip));
                held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(skip));
                if (held_.size() >= cutter_.head) {
                    resyncing = false;
                    report_dropped();
                }
            }
            if (!resyncing) {
                const Cut c = cutter_.cut(held());
                if (c.kind == Cut::whole) break;
                if (c.kind == Cut::unusable) {
                    resyncing = true;
                    continue;
                }
            }
            if (exhausted) break;
            if (!waited) {
                // The receive's first wait starts with its bound.
                waitStart = open_line() ? callStart_ : exchange_clock();
                waited = true;
            }
            std::size_t waiting = 0;
            if (held_.size() < cutter_.head)
                waiting = static_cast<std::size_t>(
                    int_value(vb::getattr(line_, VB_STR("in_waiting"))));
            const std::size_t want = cutter_.next_read(held(), waiting, resyncing);
            nb::object chunk =
                vb::call_method(line_, VB_STR("read"), nb::int_(static_cast<long long>(want)));
            if (vb::len(chunk) == 0) {
                if (++empties >= reads_) exhausted = true;
                continue;
            }
            append(chunk);
            // Octets trickling in cannot hold the wait for ever.
            if (over_budget(waitStart)) exhausted = true;
        }
        report_dropped();
        if (waited) record_.received(waitStart, empties);
        if (held_.empty()) link_.timed_out();
        const Cut c = cutter_.cut(held());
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

private:
    ByteSpan held() const { return {held_.data(), held_.size()}; }
    nb::object address() const { return vb::getattr(link_.self, VB_STR("address")); }

    void append(nb::handle chunk) {
        ByteView view(chunk);
        held_.insert(held_.end(), view.bytes().begin(), view.bytes().end());
    }

    // The line and the bound of the receive, fetched when a read is needed
    // (the time before that, spent on octets held already, is no wait).
    // True when the line was opened now.
    bool open_line() {
        if (line_.is_valid()) return false;
        line_ = link_.line_of(link_.self);
        callStart_ = exchange_clock();
        nb::object timeout = vb::getattr(line_, VB_STR("timeout"));
        if (!timeout.is_none()) budget_ = static_cast<double>(reads_) * float_value(timeout);
        return true;
    }
    bool over_budget(double since) const { return exchange_clock() - since >= budget_; }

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
    double callStart_ = 0.0, budget_ = INFINITY;
    bool first_ = true;
    std::vector<std::uint8_t> held_, dropped_;
};

} // namespace korvane::shared
