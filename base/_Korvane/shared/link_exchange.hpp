// The exchange skeleton of every master link: one request and its answer.
//
// An exchange is one of the master its caller names: it passes the gate
// and holds the master's link through the one take (common::on_master_link,
// or common::hold_link for a request a base driver sends for a master:
// link_gate.hpp), which serves the waiters in turn, keeps the bound of the
// caller's operation and marks the link with the master. Within that hold
// the skeleton asks the master's gate again right before each sending, a
// repeat's too (and heeds the signals pending: a Ctrl-C sends nothing
// more), sends the request and receives until the answer comes, bounded on
// one clock (the exchange clock, time.monotonic looked up at each call, so
// that a test can replace it), each wait of a receive made as
// shared/receive_wait.hpp makes it. What arrives on the way and is not the
// answer goes through the family's sorting step: an event to the family's event
// step (a frame that step refuses is logged and dropped: it never costs the
// answer behind it), a stream frame to the family's stream step, another
// master's frame (on a transport several masters share) parked for that master,
// the newest one kept, anything else dropped with a debug line. Sendings are
// repeated as a RetryPolicy says; the statistics record of the exchange gets
// the duration of the exchange, the sendings before the answer, and per frame
// received the wait for it and the reads that brought nothing.
//
// A family supplies its sorting step as a class with
//
//   Arrival arrival(nb::handle frame, nb::handle sender)
//   void event(nb::handle frame, nb::handle sender)    // may raise
//   void stream(nb::handle frame, nb::handle sender)
//   nb::object parking()        // the dict of parked frames by sender
//   nb::object describe(nb::handle frame)   // the frame as text, for logs
//   const char *label           // the link's name in log lines ("TMG-IP")
//   nb::handle address          // the master the receive is for
//   nb::handle logger           // the front end's logger (may be invalid)
//
// (a family whose master sends nothing unasked on a link of its own takes
// `event`, `stream` and `parking` from NothingUnasked), and its transport as
// the send and read steps handed to send_and_receive and receive_answer.
// Where an answer says which request it answers, `arrival` answers `drop`
// for one that is not the request's: the receive reads on within its bound.
#pragma once

#include "hex_text.hpp"
#include "korvane.hpp"
#include "link_args.hpp"
#include "lock_within.hpp"

namespace korvane::shared {

// The clock of every exchange: bounds and durations.
inline double exchange_clock() { return monotonic_clock(); }

// How often a request is sent: `tries` sendings at most (at least one), a
// pause of `pause` seconds (time.sleep) before each repeat, and the error
// class that starts a repeat (none: every error passes on at once).
struct RetryPolicy {
    long long tries = 1;
    double pause = 0.0;
    PyObject *retry_on = nullptr;

    bool repeats(const vb::Caught &e) const { return retry_on && e.matches(retry_on); }
};

// The statistics record of an exchange (None or another false value of the
// interpreter's own: none is kept). Made under the link's lock, it asks no
// truth of the caller's object: the operation took the record by
// common::stat_arg before it took the lock.
class ExchangeStat {
public:
    explicit ExchangeStat(nb::handle stat) : stat_(stat), on_(common::stat_kept(stat)) {}
    bool on() const { return on_; }

    // One exchange begun at `since` (exchange clock): its duration and the
    // sendings before the answer.
    void exchanged(double since, long long repeats) const {
        if (!on_) return;
        add(VB_STR("sendReceiveDuration"), nb::float_(exchange_clock() - since));
        add(VB_STR("sendRepeats"), nb::int_(repeats));
    }

    // One frame received after a wait begun at `since` (exchange clock): the
    // wait and its reads that brought nothing.
    void received(double since, long long emptyReads) const {
        if (!on_) return;
        add(VB_STR("receiveDuration"), nb::float_(exchange_clock() - since));
        add(VB_STR("receiveRepeats"), nb::int_(emptyReads));
    }

private:
    void add(PyObject *name, nb::handle value) const {
        vb::call_method(vb::getattr(stat_, name), VB_STR("add"), value);
    }
    nb::handle stat_;
    bool on_;
};

// Before each sending of an exchange, a repeat's too: the signals pending
// are heeded (a Ctrl-C that came while the last wait ran out ends the
// exchange here, nothing more sent: common/waits.hpp), then the gate of the
// exchange's master is asked (common::ask_exchange_gate: the master the hold
// of the link names), and a master that is no longer open is refused as the
// gate refuses.
inline void before_sending() {
    common::heed_signals();
    common::ask_exchange_gate();
}

// Sends until the answer comes or the policy gives up: send() puts the
// request on the link, receive() answers its answer, each sending made
// after before_sending(). An error the policy
// names starts another sending (after its pause) while tries are left; the
// last one is shown to give_up(error) and passes on. Errors it does not name
// pass on at once. From right before each sending until its answer is taken
// the exchange awaits it (common::AwaitingAnswer): an exchange of a master
// made on the link by code run inside the wait (a signal handler) is refused.
template <typename Send, typename Receive, typename GiveUp>
nb::object send_and_receive(const RetryPolicy &policy, const ExchangeStat &stat, Send &&send,
                            Receive &&receive, GiveUp &&give_up) {
    const double start = stat.on() ? exchange_clock() : 0.0;
    const long long tries = policy.tries < 1 ? 1 : policy.tries;
    for (long long i = 0;; ++i) {
        // The gate of the exchange's master asked right before each sending,
        // a repeat's too: once its disconnect or its base driver's close has
        // returned, nothing of it goes out, also where that came while the
        // exchange waited for an answer; and a Ctrl-C that came meanwhile
        // ends the exchange.
        before_sending();
        nb::object answer;
        if (vb::Caught e = vb::attempt([&] {
            // No other exchange of a master is let in on the link until the
            // answer is taken (common::AwaitingAnswer).
            const common::AwaitingAnswer awaiting;
            send();
            answer = receive();
        })) {
            if (!policy.repeats(e)) e.rethrow();
            if (i < tries - 1) {
                if (policy.pause > 0) common::pause(policy.pause);
                continue;
            }
            give_up(e);
            e.rethrow();
        }
        stat.exchanged(start, i);
        return answer;
    }
}

// What an arriving frame is to the receive that meets it.
enum class Arrival : std::uint8_t {
    answer,   // the caller's: the receive ends with it
    event,    // an unasked event: to the family's event step
    stream,   // a stream frame nobody reads now: to the family's stream step
    foreign,  // another master's frame: parked for that master
    drop,     // a frame nobody waits for: dropped with a debug line
    late,     // an earlier request's late answer: dropped with a debug line
    held,     // an answer counted, the caller's or late (shared/owed_answers.hpp)
};

// mapping.pop(key, None), without a call for a plain dictionary.
inline nb::object pop_or_none(nb::handle mapping, nb::handle key) {
    if (!PyDict_CheckExact(mapping.ptr()))
        return vb::call_method(mapping, VB_STR("pop"), key, nb::none());
    PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    nb::object value = nb::borrow(v);
    vb::checked(PyDict_DelItem(mapping.ptr(), key.ptr()));
    return value;
}

// Parks `frame` of `sender` for that master's next receive: the newest
// frame is kept.
template <typename Family>
void park(Family &family, nb::handle frame, nb::handle sender) {
    nb::object parking = family.parking();
    nb::object older = vb::call_method(parking, VB_STR("get"), sender);
    vb::setitem(parking, sender, frame);
    nb::object text = family.describe(frame);
    nb::str label(family.label);
    if (older.is_none())
        log(family.logger, VB_STR("debug"), "%s %s: parking data from %s: 0x%s", label,
            family.address, sender, text);
    else
        log(family.logger, VB_STR("debug"),
            "%s %s: got second data from another address %s, keeping the newest: 0x%s", label,
            family.address, sender, text);
}

// The sorting step: true for the caller's answer; any other frame is handed
// where it belongs (see Arrival) and false answered. An event frame whose
// event step fails with an Exception is logged and dropped.
template <typename Family>
bool is_answer(Family &family, nb::handle frame, nb::handle sender) {
    switch (family.arrival(frame, sender)) {
    case Arrival::answer:
        return true;
    case Arrival::event:
        if (vb::Caught e = vb::attempt([&] {
            family.event(frame, sender);
        })) {
            if (!e.matches(PyExc_Exception)) e.rethrow();
            log(family.logger, VB_STR("warning"), "%s %s: dropping event frame %s: %s",
                nb::str(family.label), family.address, family.describe(frame),
                nb::borrow(e.value()));
        }
        return false;
    case Arrival::stream:
        family.stream(frame, sender);
        return false;
    case Arrival::foreign:
        park(family, frame, sender);
        return false;
    case Arrival::drop:
        log(family.logger, VB_STR("debug"), "%s %s: dropping unasked frame %s",
            nb::str(family.label), family.address, family.describe(frame));
        return false;
    case Arrival::late:
        log(family.logger, VB_STR("debug"), "%s %s: dropping late answer %s",
            nb::str(family.label), family.address, family.describe(frame));
        return false;
    case Arrival::held: return false;  // its exchange keeps it
    }
    return false;
}

// The steps of a sorting step whose master sends nothing unasked and
// shares its link with no other: a family on a point-to-point link derives
// from it and supplies the rest.
struct NothingUnasked {
    void event(nb::handle, nb::handle) const {}
    void stream(nb::handle, nb::handle) const {}
    nb::object parking() const { return nb::dict(); }
};

// A frame of octets as log text, its octets in hexadecimal joined by ".":
// the `describe` of a family whose frames are plain octets.
inline nb::object dotted_octets(nb::handle frame) {
    ByteView view(frame);
    return str_of(common::hex_octets(view.bytes(), '.'));
}

// A frame and the master it came from.
struct Arrived {
    nb::object frame, sender;
};

// One receive: next() brings the next frame that arrived (and raises the
// link's time-out when none comes within the receive's one bound, its waits
// made by ReceiveBound::wait of shared/receive_wait.hpp); each one goes
// through the sorting step until the caller's answer.
template <typename Family, typename Next>
Arrived receive_answer(Family &family, Next &&next) {
    for (;;) {
        Arrived a = next();
        if (is_answer(family, a.frame, a.sender)) return a;
    }
}

// The UDP socket a base driver's exchange works on. An exchange takes the
// socket when it starts, under the link lock, and keeps it in hand until it
// ends: the base driver's close takes the socket out of `_udp` first (no
// exchange starts on it from then on) and closes it only once it holds the
// link lock, so an exchange in flight must go on with the socket it took
// between its sending and its receiving, where `_udp` may already be None.
// Its send and receive steps (methods of their own, called through self)
// find that socket with exchange_socket. The record lives on the exchange's
// C++ frame and is listed per thread, so no Python object is made for it.
struct SocketInHand {
    nb::handle driver;
    nb::object sock;
    SocketInHand *outer;
    static inline thread_local SocketInHand *top = nullptr;

    explicit SocketInHand(nb::handle drv)
        : driver(drv), sock(vb::getattr(drv, VB_STR("_udp"))), outer(top) {
        top = this;
    }
    ~SocketInHand() { top = outer; }
    SocketInHand(const SocketInHand &) = delete;
    SocketInHand &operator=(const SocketInHand &) = delete;
};

// The driver's socket: `_udp`, or, while the close has taken it out, the one
// this thread's exchange on the driver holds; None when neither is there (a
// closed driver, or an exchange that started after the close took it out).
inline nb::object exchange_socket(nb::handle driver) {
    nb::object sock = vb::getattr(driver, VB_STR("_udp"));
    if (!sock.is_none()) return sock;
    for (SocketInHand *h = SocketInHand::top; h; h = h->outer)
        if (h->driver.is(driver)) return h->sock;
    return sock;
}

} // namespace korvane::shared
