// The answers a master still owes on its link. A request whose exchange
// gave up waiting may still be answered, late, while a later exchange of the
// same master waits for its own answer. Where an answer does not say which
// request it answers (a TMG confirmation names its code and port, an
// IoT-core answer at most its data point: the answers to two reads of one
// port look alike), the link keeps its sendings left unanswered, oldest
// first, as a list of their requests (octets) on the link's owner:
// `_owedAnswers`, the master's own, or a dictionary of them by address on a
// base driver whose masters share one socket. A serial line's record ends
// with the line, as the octets carried over (`nextdata`) do: the line
// opened anew (a connect, a reconnect) begins with nothing owed.
//
// A master answers its requests in the order they came. So during an
// exchange an answer that an owed request may have (as the family's
// `may_answer(frame, request)` tells) is taken for the oldest such request's
// late answer and dropped: that request is settled, and so are the owed
// ones before it (their answers came before, or never will). An answer that
// no owed request may have is the exchange's own and settles them all. An
// answer waiting before the request is written settles the owed request it
// may answer the same way (it is dropped anyhow). Where the owed request it
// may answer is the very request of the exchange (a repeat of one whose
// answer came late, or was lost), the answer is that request's either way:
// it is taken, and the request stays owed once more in its place.
//
// After the exchange its request stays owed as often as it was sent and not
// answered: every sending of an exchange that timed out (or was
// interrupted) without an answer,
// every sending but one of an exchange that got one (or met a frame it
// could not take: the master's answer, broken). An owed request whose
// answer never comes (one the master lost) costs an exchange of another
// request behind it its own answer, dropped as late (the exchange repeats
// its request or times out), until an answer comes that only the
// exchange's own request may have (TMG: the master information an event
// poll asks for, the connect command; IoT-core: another data point; IQ2 and
// ioFly: another command): a read fails rather than return another
// request's value.
//
// The exchange that keeps the record (OwedExchange, under the link's hold)
// is known to the family's sorting step through this thread's list of
// exchanges in hand, as SocketInHand is: the sorting step asks
// `owed_arrival` about each frame that may answer a request.
#pragma once

#include "shared/link_exchange.hpp"

namespace korvane::shared {

// Whether `frame` may be the answer to `request` (both octets), as the
// family's frames tell.
using MayAnswer = bool (*)(ByteSpan frame, ByteSpan request);

// The most owed sendings a link keeps: a master that never answers again
// does not make the record grow without end; beyond it the oldest are
// forgotten.
inline constexpr Py_ssize_t kOwedLimit = 256;

// The owed list of the link of `owner` (by `key` where it is not None):
// made when `make`, else invalid while there is none. With `single` the
// owner keeps the list of one key only (its line): another key's list ends.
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
    nb::object list = vb::call_method(held, VB_STR("get"), key);
    if (!list.is_none()) return list;
    if (single) vb::call_method(held, VB_STR("clear"));
    if (!make) return nb::object();
    list = vb::checked(PyList_New(0));
    vb::setitem(held, key, list);
    return list;
}

// The place in the owed list `owed` (invalid: none) of the oldest request
// that `frame` may answer; -1 where there is none.
inline Py_ssize_t first_owed(nb::handle owed, nb::handle frame, MayAnswer may) {
    if (!owed.is_valid()) return -1;
    const Py_ssize_t n = PyList_GET_SIZE(owed.ptr());
    if (n == 0) return -1;
    ByteView f(frame);
    for (Py_ssize_t i = 0; i < n; ++i) {
        ByteView r(PyList_GET_ITEM(owed.ptr(), i));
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

// `request` owed `times` more (the oldest forgotten beyond kOwedLimit).
inline void owe(nb::handle owed, nb::handle request, long long times) {
    for (long long i = 0; i < times; ++i) vb::checked(PyList_Append(owed.ptr(), request.ptr()));
    const Py_ssize_t over = PyList_GET_SIZE(owed.ptr()) - kOwedLimit;
    if (over > 0) vb::checked(PyList_SetSlice(owed.ptr(), 0, over, nullptr));
}

// One exchange's part in the record of its link: made under the link's
// hold, before anything of the exchange is written; `sending()` before each
// sending's write (what the sorting step meets until the write is what
// waited before it), `written()` after it, and `finish()` once the exchange
// has ended, whichever way. Listed for this thread while it lives, so that
// the family's sorting step finds it (owed_arrival).
class OwedExchange {
public:
    // `owner` keeps the record (`_owedAnswers`), by `key` when it is not
    // None (a base driver's masters by address), or for its serial `line`
    // when one is given (key None); `request` the octets sent.
    OwedExchange(nb::handle owner, nb::handle key, nb::handle request, MayAnswer may,
                 nb::handle line = nb::handle())
        : owner_(owner), key_(key), recordKey_(nb::borrow(line.is_valid() ? line : key)),
          request_(request), may_(may), single_(line.is_valid()), outer_(top) {
        owed_ = owed_record(owner, recordKey_, false, single_);
        top = this;
    }
    ~OwedExchange() { top = outer_; }
    OwedExchange(const OwedExchange &) = delete;
    OwedExchange &operator=(const OwedExchange &) = delete;

    void sending() { receiving_ = false; }
    void written() {
        ++sendings_;
        receiving_ = true;
    }

    // The exchange has ended, before an answer came (`timedOut`) or not:
    // its sendings left unanswered stay owed (one more where the answer
    // taken may have been an owed one's).
    void finish(bool timedOut) {
        const long long left =
            timedOut && !answered_ ? sendings_ : sendings_ - (standIn_ ? 0 : 1);
        if (left <= 0) return;
        if (!owed_.is_valid()) owed_ = owed_record(owner_, recordKey_, true, single_);
        owe(owed_, request_, left);
    }

    // The exchange of this thread on the link of `owner` (and `key`), or
    // none.
    static OwedExchange *of(nb::handle owner, nb::handle key) {
        for (OwedExchange *x = top; x; x = x->outer_)
            if (x->owner_.is(owner) && (x->key_.is(key) || vb::equal(x->key_, key))) return x;
        return nullptr;
    }

    // What the sorting step makes of a frame of the link that is neither
    // unasked nor another master's: `own`, its own verdict (answer or drop).
    // Waiting before the write, the frame settles what it may answer and
    // keeps the verdict (it is dropped anyhow). While the exchange receives,
    // a frame an owed request may have is that one's late answer
    // (Arrival::late), unless that request is this very one (the same
    // octets: a repeat of a request that got its answer late, or lost): then
    // its answer is this one's either way, and is taken, this request owed
    // in its place. An answer none of them may have is the exchange's own
    // and settles them all.
    Arrival arrival(nb::handle frame, Arrival own) {
        const Py_ssize_t i = first_owed(owed_, frame, may_);
        bool same = false;
        if (i >= 0) {
            same = receiving_ && own == Arrival::answer &&
                   PyObject_RichCompareBool(PyList_GET_ITEM(owed_.ptr(), i), request_.ptr(),
                                            Py_EQ) == 1;
            settle_owed_to(owed_, i);
        }
        if (!receiving_ || own != Arrival::answer) return own;
        if (i >= 0 && !same) return Arrival::late;
        answered_ = true;
        standIn_ = same;
        if (!same) settle_all_owed(owed_);
        return Arrival::answer;
    }

private:
    nb::handle owner_, key_;
    nb::object recordKey_;  // the line: held, as the caller may hold it only for the call
    nb::handle request_;
    MayAnswer may_;
    bool single_;
    nb::object owed_;
    long long sendings_ = 0;
    bool receiving_ = false, answered_ = false, standIn_ = false;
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

// Runs `body` (the exchange's sendings and receives) as `x`'s exchange and
// records its unanswered sendings whichever way it ends: it ended before an
// answer came where it timed out (`timeout`: the class of the link's
// time-out) or was interrupted (KeyboardInterrupt, SystemExit); answers its
// result.
template <typename Body>
nb::object keeping_owed(OwedExchange &x, nb::handle timeout, Body &&body) {
    nb::object result;
    vb::Caught e = vb::attempt([&] { result = body(); });
    x.finish(e && (e.matches(timeout) || !e.matches(PyExc_Exception)));
    if (e) e.rethrow();
    return result;
}

} // namespace korvane::shared
