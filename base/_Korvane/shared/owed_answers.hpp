// The answers a master still owes on its link. A request whose exchange
// gave up waiting may still be answered, late, while a later exchange of the
// same master waits for its own answer. Where an answer does not say which
// request it answers (a TMG confirmation names its code and port, an
// IoT-core answer at most its data point), the link keeps its sendings left
// unanswered, oldest first, as a list of their requests (octets) on the
// link's owner: `_owedAnswers`, the master's own (by the device its line is
// opened on, for a master on a serial line), or a dictionary of them by
// address on a base driver whose masters share one socket. This is the
// master's session record (base/common/owed_record.hpp): what it owes stays
// owed whatever becomes of the link (a disconnect, a line closed and opened
// again on the same device, which keeps what the master still sends), until
// a connect confirmed, or a reconnect that succeeds, settles what was owed
// before it; only a line on another device begins with nothing owed.
//
// A master answers its requests in the order they came, so its answers are
// counted. An answer that an owed request may have (as the family's
// `may_answer(frame, request)` tells) settles the oldest such request and
// those before it (their answers came before, or never will); it is that
// one's late answer, dropped, where the request awaited (the exchange's
// own, or its barrier) may not have it. Where that may have it too, the
// answer cannot say whose it is (an IoT-core master's "plain" answers name
// no data point): it is held, and the awaited answer is the last that comes,
// the one no owed request is left to have, or, where the line goes quiet
// first (a wait of the receive that brings nothing, within its bound), the
// one held then: what is still owed before it was lost, and is settled. An
// answer that no owed request may have is the exchange's own, judged as the
// family judges its request's answer, and settles them all; only one the
// exchange's barrier may have and its request may not (the barrier's answer
// sent twice) is late too. An answer waiting before the request is written
// settles what it may answer (it is dropped anyhow). An answer an owed twin
// of the exchange's request may have (the same octets: a repeat of one whose
// answer came late, or was lost) is this one's either way: it is taken, and
// the twin stays owed in its place.
//
// After the exchange its request stays owed as often as it was sent and not
// answered: every sending of an exchange that timed out (or was
// interrupted) without an answer, every sending but one of an exchange that
// got one (or met a frame it could not take: the master's answer, broken).
//
// An answer the master never sends (a frame lost, a master that reset)
// leaves its request owed, and each later exchange whose answer it may have
// would pay a quiet wait for it. So an exchange that finds owed a request
// that may have the answer of its own (the family's `clash`) brings the link
// back into step first: it sends the first of the family's barrier requests
// whose answer none of the owed requests may have, a twin aside (`Barrier`),
// asking the gate of its master as every sending does, and receives through
// the family's own receive (events and stream frames go their ways) until
// nothing mistakable is owed (the barrier's answer settles all owed before
// it); then it sends its own request. A barrier left owed (a one-tuple of
// its octets) is owed as any request is; the barrier's answer met behind its
// own owed twins is told as arrival() tells it. A barrier not answered
// within the exchange's bound stays owed, and the exchange ends as a
// time-out does, nothing of its own request sent. The barrier and the
// exchange's own sendings keep the one bound the exchange has without a
// barrier (`bound_left`, which every wait of the family's receives keeps:
// ReceiveBound of shared/receive_wait.hpp); the statistics record counts
// only the exchange's own sendings. Where answers say enough (an ioFly ISDU
// reply names its command and object) no barrier goes out.
//
// The exchange that keeps the record (OwedExchange, under the link's hold)
// is known to the family's sorting step through this thread's list of
// exchanges in hand, as SocketInHand is: the sorting step asks
// `owed_arrival` about each frame that may answer a request, and a serial
// receive whose wait brings nothing asks `holding` and `quiet`.
#pragma once

#include "shared/link_exchange.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace korvane::shared {

// Whether `frame` may be the answer to `request` (both octets), as the
// family's frames tell.
using MayAnswer = bool (*)(ByteSpan frame, ByteSpan request);

// A family's barrier: `clash(request, owed)` tells whether the answer of
// `request` may be taken for that of the owed request `owed` (octets both,
// as the family's `may_answer` judges the answer), and `candidate(i)` names
// the family's barrier requests in the order they are tried: the octets of
// the `i`th, None past the last.
struct Barrier {
    bool (*clash)(ByteSpan request, ByteSpan owed);
    nb::object (*candidate)(std::size_t i);
};

// The most owed sendings a link keeps: a master that never answers again
// does not make the record grow without end; beyond it the oldest are
// forgotten.
inline constexpr Py_ssize_t kOwedLimit = 256;

// The owed list of the link of `owner` (by `key` where it is not None):
// made when `make`, else invalid while there is none. With `single` the
// owner keeps the list of one key only (the device its line is opened on):
// another key's list ends.
inline nb::object owed_record(nb::handle owner, nb::handle key, bool make, bool single = false) {
    nb::object held = vb::getattr_opt(owner, VB_STR("_owedAnswers"));
    if (key.is_none()) {
        if (held.is_valid() || !make) return held;
        nb::object made = vb::checked(PyList_New(0));
        vb::setattr(owner, VB_STR("_owedAnswers"), made);
        return made;
    }
    if (!held.is_valid()) {
        if (!make) return held;
        held = vb::checked(PyDict_New());
        vb::setattr(owner, VB_STR("_owedAnswers"), held);
    }
    // A plain dictionary is read without a call (every exchange asks).
    nb::object list;
    if (PyDict_CheckExact(held.ptr())) {
        nb::handle found = vb::dict_get(held, key);
        list = found.is_valid() ? nb::borrow(found) : nb::none();
    } else {
        list = vb::call_method(held, VB_STR("get"), key);
    }
    if (!list.is_none()) return list;
    if (single) vb::call_method(held, VB_STR("clear"));
    if (!make) return nb::object();
    list = vb::checked(PyList_New(0));
    vb::setitem(held, key, list);
    return list;
}

// An entry of an owed list: a request's octets, or a barrier sent (a
// one-tuple of its octets).
inline bool is_barrier_entry(PyObject *entry) { return PyTuple_Check(entry); }
inline PyObject *entry_octets(PyObject *entry) {
    return is_barrier_entry(entry) ? PyTuple_GET_ITEM(entry, 0) : entry;
}

// The place in the owed list `owed` (invalid: none) of the oldest request
// (or barrier) that `frame` may answer; -1 where there is none.
inline Py_ssize_t first_owed(nb::handle owed, nb::handle frame, MayAnswer may) {
    if (!owed.is_valid()) return -1;
    const Py_ssize_t n = PyList_GET_SIZE(owed.ptr());
    if (n == 0) return -1;
    ByteView f(frame);
    for (Py_ssize_t i = 0; i < n; ++i) {
        ByteView r(entry_octets(PyList_GET_ITEM(owed.ptr(), i)));
        if (may(f.bytes(), r.bytes())) return i;
    }
    return -1;
}

// The owed requests up to place `i` settled.
inline void settle_owed_to(nb::handle owed, Py_ssize_t i) {
    vb::checked(PyList_SetSlice(owed.ptr(), 0, i + 1, nullptr));
}

// Settles the oldest request of the owed list `owed` that `frame` may
// answer, with those before it: true when there was one.
inline bool settle_owed(nb::handle owed, nb::handle frame, MayAnswer may) {
    const Py_ssize_t i = first_owed(owed, frame, may);
    if (i < 0) return false;
    settle_owed_to(owed, i);
    return true;
}

// Every request of the owed list settled (an answer came that none of
// them may have).
inline void settle_all_owed(nb::handle owed) {
    if (owed.is_valid() && PyList_GET_SIZE(owed.ptr()) > 0)
        vb::checked(PyList_SetSlice(owed.ptr(), 0, PyList_GET_SIZE(owed.ptr()), nullptr));
}

// `entry` (a request's octets, or a barrier entry) owed `times` more (the
// oldest forgotten beyond kOwedLimit).
inline void owe(nb::handle owed, nb::handle entry, long long times) {
    for (long long i = 0; i < times; ++i) vb::checked(PyList_Append(owed.ptr(), entry.ptr()));
    const Py_ssize_t over = PyList_GET_SIZE(owed.ptr()) - kOwedLimit;
    if (over > 0) vb::checked(PyList_SetSlice(owed.ptr(), 0, over, nullptr));
}

// One exchange's part in the record of its link: made under the link's
// hold, before anything of the exchange is written; `resynchronise(...)`
// first where the family has a barrier, `sending()` before each sending's
// write (what the sorting step meets until the write is what waited before
// it), `written()` after it (send_recorded: both around a sending, one
// that fails counted), and `finish()` once the exchange has ended,
// whichever way. Listed for this thread while it lives, so that the
// family's sorting step finds it (owed_arrival) and its receives its bound
// (owed_bound_left).
class OwedExchange {
public:
    // `owner` keeps the record (`_owedAnswers`), by `key` when it is not
    // None (a base driver's masters by address), or for the `device` its
    // serial line is opened on when one is given (key None: the master's
    // address); `request` the octets sent; `barrier` the family's barrier
    // (none: the family needs none, its answers saying enough).
    OwedExchange(nb::handle owner, nb::handle key, nb::handle request, MayAnswer may,
                 nb::handle device = nb::handle(), const Barrier *barrier = nullptr)
        : owner_(owner), key_(key), recordKey_(nb::borrow(device.is_valid() ? device : key)),
          request_(request), may_(may), barrier_(barrier), single_(device.is_valid()),
          outer_(top) {
        owed_ = owed_record(owner, recordKey_, false, single_);
        top = this;
    }
    // An exchange that is not listed for this thread: one whose steps are a
    // coroutine's, which interleave on the thread with other exchanges'.
    // Its family hands it each frame that may answer a request itself
    // (arrival), and brings the link into step by the barrier's steps
    // (barrier_wanted, barrier_written, barrier_ended) instead of
    // resynchronise.
    struct Unlisted {};
    OwedExchange(Unlisted, nb::handle owner, nb::handle request, MayAnswer may,
                 const Barrier *barrier)
        : OwedExchange(owner, nb::none(), request, may, nb::handle(), barrier) {
        top = outer_;
        outer_ = nullptr;
        listed_ = false;
    }
    ~OwedExchange() {
        if (listed_) top = outer_;
    }
    OwedExchange(const OwedExchange &) = delete;
    OwedExchange &operator=(const OwedExchange &) = delete;

    void sending() { receiving_ = false; held_ = nb::object(); }
    void written() {
        ++sendings_;
        receiving_ = true;
    }
    // One sending of the exchange's request by `send()`, recorded: one that
    // fails may have gone out all the same (an error of what follows the
    // write: its pause, a signal handler run in it), and its answer may
    // still come.
    template <typename Send>
    void send_recorded(Send &&send) {
        sending();
        vb::on_error(std::forward<Send>(send), [&] { written(); });
        written();
    }

    // Brings the link back into step before the exchange's own request:
    // where a request is owed whose answer may be mistaken for this one's
    // (the family's `clash`; a request whose answer none of them may have
    // brings the link into step itself), the first barrier request of the
    // family that clashes with none of them goes out (`send(octets)`: the
    // family's write, with what it does before one) and `receive()` (the
    // family's receive, ended by the answer the sorting step takes) waits
    // until nothing owed may have this one's answer any more (the barrier
    // sent once more where its answer may be an owed twin's). `bound()`: the
    // exchange waits without a barrier, which the barrier and the
    // exchange's own sendings keep together from now (bound_left); within it
    // a barrier that ends with the link's time-out (`timeout`, a class) is
    // sent again, `tries` sendings at most. A barrier unanswered stays
    // owed; the error that ended its wait passes on. True where a barrier
    // went out.
    template <typename Bound, typename Send, typename Receive>
    bool resynchronise(Bound &&bound, long long tries, nb::handle timeout, Send &&send,
                       Receive &&receive) {
        nb::object request = barrier_wanted();
        if (request.is_none()) return false;
        barrierSent_ = request;
        until_ = exchange_clock() + bound();
        nb::object entry = vb::tuple_of({request});
        struct Phase {
            OwedExchange &x;
            ~Phase() {
                x.resyncing_ = false;
                x.receiving_ = false;
            }
        } phase{*this};
        resyncing_ = true;
        for (long long k = 1;;) {
            before_sending();
            const common::AwaitingAnswer awaiting;
            receiving_ = false;
            send(request);
            owe(owed_, entry, 1);
            receiving_ = true;
            // What waited before the write may have settled what was owed.
            if (!clashes(request_)) return true;
            again_ = false;
            vb::Caught e = vb::attempt([&] { receive(); });
            if (!e && !again_) return true;
            if (e && (!e.matches(timeout) || k++ >= tries || bound_left() == 0)) e.rethrow();
        }
    }

    // The barrier request (octets) the exchange sends first, as
    // resynchronise chooses it: None where nothing owed may have the answer
    // of its own request, or no barrier of the family fits.
    nb::object barrier_wanted() const {
        if (!clashes(request_)) return nb::none();
        for (std::size_t i = 0;; ++i) {
            nb::object request = barrier_->candidate(i);
            // none fits: the exchange goes on as it is
            if (request.is_none() || !clashes(request)) return request;
        }
    }

    // The barrier's steps of an unlisted exchange: `barrier_written(request)`
    // once the barrier_wanted() request has gone out (it stays owed until an
    // answer it may have comes; the frames met from now on are sorted as
    // resynchronise's receive sorts them), true where what came meanwhile
    // has brought the link into step already; `barrier_ended()` once its
    // wait has ended (arrival answered `answer` for the frame that ended it),
    // before the exchange's own request is written.
    bool barrier_written(nb::handle request) {
        barrierSent_ = nb::borrow(request);
        owe(owed_, vb::tuple_of({request}), 1);
        resyncing_ = receiving_ = true;
        return !clashes(request_);
    }
    void barrier_ended() { resyncing_ = receiving_ = false; }

    // Seconds left of the bound a barrier began (0 once it has passed); -1
    // where no barrier went out: the exchange keeps its own bounds.
    double bound_left() const {
        if (std::isinf(until_)) return -1;
        const double left = until_ - exchange_clock();
        return left > 0 ? left : 0.0;
    }

    // Whether the barrier's answer is awaited now.
    bool resyncing() const { return resyncing_; }

    // The exchange has ended, failed (`failed`: before an answer came,
    // where none was taken) or not: its sendings left unanswered stay owed
    // (one more where the answer taken may have been an owed one's, as that
    // one's kind).
    void finish(bool failed) {
        const long long left = failed && !answered_ ? sendings_ : sendings_ - 1;
        if (left <= 0 && !standIn_.is_valid()) return;
        if (!owed_.is_valid()) owed_ = owed_record(owner_, recordKey_, true, single_);
        // The owed entry whose answer was taken stays owed in its place: the
        // oldest now, those before it settled by the answer.
        if (standIn_.is_valid()) vb::checked(PyList_Insert(owed_.ptr(), 0, standIn_.ptr()));
        if (left > 0) owe(owed_, request_, left);
    }

    // The exchange of this thread on the link of `owner` (and `key`), or
    // none.
    static OwedExchange *of(nb::handle owner, nb::handle key) {
        for (OwedExchange *x = top; x; x = x->outer_)
            if (x->owner_.is(owner) && (x->key_.is(key) || vb::equal(x->key_, key))) return x;
        return nullptr;
    }

    // What the sorting step makes of a frame of the link that is neither
    // unasked nor another master's (`own`: its own verdict, answer or drop),
    // as the head of this file tells: before the write the frame settles
    // what it may answer and keeps the verdict; while a barrier is awaited,
    // the frame after which nothing mistakable is owed ends the wait
    // (answer), one nobody may have is dropped.
    Arrival arrival(nb::handle frame, Arrival own) {
        const Py_ssize_t i = first_owed(owed_, frame, may_);
        nb::object owedOne;
        if (i >= 0) {
            owedOne = nb::borrow(PyList_GET_ITEM(owed_.ptr(), i));
            settle_owed_to(owed_, i);
        }
        if (!receiving_) return own;
        if (resyncing_) {
            // In step, by this frame or as the line went quiet (quiet()).
            if (!clashes(request_)) return Arrival::answer;
            if (i < 0) return Arrival::drop;
            if (!same(owedOne, barrierSent_)) return counted(frame, barrierSent_);
            // An answer the barrier may have, taken for an owed twin's: where
            // nothing but twins of the barrier is owed after it that may
            // have the exchange's answer, it is the barrier's answer or
            // theirs, the same either way, and ends the wait with all settled
            // (polls lost in a row cost no time-out each); where more is, it
            // is the twin's or the barrier's (the master, switched off, lost
            // them all): the barrier goes out once more, and the answers
            // that follow tell which.
            if (!clashes(request_, barrierSent_)) {
                settle_all_owed(owed_);
                return Arrival::answer;
            }
            if (!listed_) return Arrival::late;
            again_ = true;
            return Arrival::answer;
        }
        if (own != Arrival::answer) return own;
        if (i >= 0) {
            if (!same(owedOne, request_)) return counted(frame, request_);
            standIn_ = owedOne;
        } else if (may_have(barrierSent_, frame) && !may_have(request_, frame)) {
            return Arrival::late;
        } else {
            settle_all_owed(owed_);
        }
        answered_ = true;
        return Arrival::answer;
    }

    // Whether the exchange holds an answer counted (its receive ends once a
    // wait brings nothing), and the answer it takes then, the line quiet:
    // that one, what is still owed settled as lost; invalid where none is.
    bool holding() const { return held_.is_valid(); }
    nb::object quiet() {
        if (held_.is_valid()) settle_all_owed(owed_);
        return std::exchange(held_, nb::object());
    }

    // Whether `frame`, met behind the answer the exchange took, is one it
    // drops as late: an owed request, the one whose answer it took in its
    // place, or its barrier may have it.
    bool owes(nb::handle frame) const {
        return first_owed(owed_, frame, may_) >= 0 || may_have(standIn_, frame) ||
               may_have(barrierSent_, frame);
    }

private:
    // Whether an owed entry may have the answer of `request` (the family's
    // barrier clash): one of its very octets (a twin, whose answer is the
    // same either way) and one of the octets `besides` (where given) aside.
    bool clashes(nb::handle request, nb::handle besides = nb::handle()) const {
        if (!barrier_ || !owed_.is_valid()) return false;
        ByteView own(request);
        const ByteSpan r = own.bytes();
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(owed_.ptr()); i < n; ++i) {
            PyObject *entry = entry_octets(PyList_GET_ITEM(owed_.ptr(), i));
            if (besides.is_valid() && same(entry, besides)) continue;
            ByteView view(entry);
            const ByteSpan e = view.bytes();
            if (!std::equal(r.begin(), r.end(), e.begin(), e.end()) && barrier_->clash(r, e))
                return true;
        }
        return false;
    }

    // An answer of an owed entry, not a twin of `awaited` (the request or
    // barrier awaited): late, or held where `awaited` may have it too.
    Arrival counted(nb::handle frame, nb::handle awaited) {
        if (!may_have(awaited, frame)) return Arrival::late;
        held_ = nb::borrow(frame);
        return Arrival::held;
    }
    static bool same(nb::handle entry, nb::handle octets) {
        return PyObject_RichCompareBool(entry_octets(entry.ptr()), octets.ptr(), Py_EQ) == 1;
    }

    // Whether the request or barrier `entry` (invalid: none) may have `frame`.
    bool may_have(nb::handle entry, nb::handle frame) const {
        if (!entry.is_valid()) return false;
        ByteView f(frame), r(entry_octets(entry.ptr()));
        return may_(f.bytes(), r.bytes());
    }

    nb::handle owner_, key_;
    nb::object recordKey_;  // held, as the caller may hold it only for the call
    nb::handle request_;
    MayAnswer may_;
    const Barrier *barrier_;
    bool single_;
    nb::object owed_;
    nb::object standIn_;  // the owed entry whose answer the exchange took as its own
    nb::object barrierSent_;  // the octets of the barrier sent, while one is
    nb::object held_;  // the last answer counted: a late one, or the exchange's own
    long long sendings_ = 0;
    double until_ = INFINITY;
    bool receiving_ = false, resyncing_ = false, answered_ = false, listed_ = true;
    bool again_ = false;  // an answer the barrier may have met: the barrier once more
    OwedExchange *outer_;
    static inline thread_local OwedExchange *top = nullptr;
};

// The sorting step's question for a frame of the link of `owner` (and
// `key`) that is neither unasked nor another master's, `own` its own verdict
// (answer or drop): what the exchange in hand on that link makes of it
// (OwedExchange::arrival), `own` where this thread has none there.
inline Arrival owed_arrival(nb::handle owner, nb::handle key, nb::handle frame,
                            Arrival own = Arrival::answer) {
    OwedExchange *x = OwedExchange::of(owner, key);
    return x ? x->arrival(frame, own) : own;
}

// The seconds left of the bound of the exchange in hand on the link of
// `owner` (and `key`) once it sent a barrier (OwedExchange::bound_left); -1
// where there is none: a receive keeps its own bound.
inline double owed_bound_left(nb::handle owner, nb::handle key) {
    OwedExchange *x = OwedExchange::of(owner, key);
    return x ? x->bound_left() : -1;
}

// Whether the exchange in hand on the link of `owner` (and `key`) awaits its
// barrier's answer (what it takes then ends only the barrier's wait).
inline bool owed_resyncing(nb::handle owner, nb::handle key) {
    OwedExchange *x = OwedExchange::of(owner, key);
    return x && x->resyncing();
}

// Runs `body` (the exchange's sendings and receives) as `x`'s exchange and
// records its unanswered sendings whichever way it ends: an exchange that
// failed before an answer came (its time-out, an interrupt, or any error
// raised while it waited, such as one a signal handler let escape) left
// every sending of it unanswered, and their answers may still come; answers
// its result.
template <typename Body>
nb::object keeping_owed(OwedExchange &x, Body &&body) {
    nb::object result;
    vb::Caught e = vb::attempt([&] { result = body(); });
    x.finish(bool(e));
    if (e) e.rethrow();
    return result;
}

// The steps of a barrier (OwedExchange::resynchronise) for
// owed_send_and_receive: `bound()` the seconds one receive of the exchange
// waits at most (the exchange waits that once for each sending its policy
// makes, and the barrier and its own sendings keep that bound together),
// `send(octets)` the family's write of a request (with what it does before
// and after one), `receive()` the family's receive, which the barrier's
// answer ends. `goOn`: a barrier unanswered within the bound does
// not end the exchange, whose request still goes out (an exchange that
// must be tried once at least: TMG-IP's inside a close or disconnect).
template <typename Bound, typename Send, typename Receive>
struct BarrierSteps {
    Bound bound;
    Send send;
    Receive receive;
    bool goOn = false;
};
template <typename Bound, typename Send, typename Receive>
BarrierSteps(Bound, Send, Receive) -> BarrierSteps<Bound, Send, Receive>;
template <typename Bound, typename Send, typename Receive>
BarrierSteps(Bound, Send, Receive, bool) -> BarrierSteps<Bound, Send, Receive>;

// One exchange of a link that keeps the record of owed answers, with the
// family's barrier: the barrier first where one is called for (`barrier`,
// sent as often as `policy` sends a request, each time the gate asked
// before), then the exchange's own request through the skeleton
// (send_and_receive: the gate asked right before each sending, each
// sending recorded as `x`'s), the barrier and the exchange's own sendings
// within the one bound the exchange has without a barrier. The exchange's
// sendings left unanswered stay owed whichever way it ends (keeping_owed;
// `timeout` is the class of the link's time-out). `send()` writes the
// exchange's own request, `receive()` answers its answer, `give_up(error)`
// sees the error of the last sending the policy repeats. `maySend()`, where
// given, is asked before each sending of the request: false ends the
// exchange with the link's time-out, that sending neither made nor
// recorded (a bound that has passed).
struct AlwaysSend {
    bool operator()() const { return true; }
};
template <typename Barrier, typename Send, typename Receive, typename GiveUp,
          typename MaySend = AlwaysSend>
nb::object owed_send_and_receive(OwedExchange &x, const RetryPolicy &policy,
                                 const ExchangeStat &stat, nb::handle timeout, Barrier &&barrier,
                                 Send &&send, Receive &&receive, GiveUp &&give_up,
                                 MaySend &&maySend = {}) {
    const long long tries = policy.tries < 1 ? 1 : policy.tries;
    return keeping_owed(x, [&] {
        if (vb::Caught e = vb::attempt([&] {
            // The bound of the exchange without a barrier: a receive's for
            // each of its sendings.
            x.resynchronise([&] { return static_cast<double>(tries) * barrier.bound(); }, tries,
                            timeout, barrier.send, barrier.receive);
        })) {
            if (!barrier.goOn || !e.matches(timeout)) e.rethrow();
        }
        return send_and_receive(
            policy, stat,
            [&] {
                if (!maySend()) vb::fail(timeout.ptr(), "timed out");
                x.send_recorded(send);
            },
            receive, give_up);
    });
}

} // namespace korvane::shared
