// The answers a master still owes on its link. A request whose exchange
// gave up waiting may still be answered, late, while a later exchange of the
// same master waits for its own answer. Where an answer does not say which
// request it answers (a TMG confirmation names its code and port, an
// IoT-core answer at most its data point: the answers to two reads of one
// port look alike), the link keeps its sendings left unanswered, oldest
// first, as a list of their requests (octets) on the link's owner:
// `_owedAnswers`, the master's own, or a dictionary of them by address on a
// base driver whose masters share one socket.
//
// A master answers its requests in the order they came. So during an
// exchange an answer that an owed request may have (as the family's
// `may_answer(frame, request)` tells) is taken for the oldest such request's
// late answer and dropped: that request is settled, and so are the owed
// ones before it (their answers came before, or never will). An answer that
// no owed request may have is the exchange's own and settles them all. An
// answer waiting before the request is written settles the owed request it
// may answer the same way (it is dropped anyhow).
//
// After the exchange its request stays owed as often as it was sent and not
// answered: every sending of an exchange that timed out without an answer,
// every sending but one of an exchange that got one (or met a frame it
// could not take: the master's answer, broken). An owed request whose answer never
// comes (one the master lost) costs an exchange behind it its own answer,
// dropped as late (the exchange repeats its request or times out), until an
// answer comes that only the exchange's own request may have (TMG: the
// master information an event poll asks for, the connect command; IoT-core:
// another data point): a read fails rather than return another request's
// value.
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

// One exchange's part in the record of its link: made under the link's
// hold, before anything of the exchange is written; `sending()` before each
// sending's write (what the sorting step meets until the write is what
// waited before it), `written()` after it, and `finish()` once the exchange
// has ended, whichever way. Listed for this thread while it lives, so that
// the family's sorting step finds it (owed_arrival).
class OwedExchange {
public:
    // `owner` keeps the record (`_owedAnswers`), by `key` when it is not
    // None (a base driver's masters by address); `request` the octets sent.
    OwedExchange(nb::handle owner, nb::handle key, nb::handle request, MayAnswer may)
        : owner_(owner), key_(key), request_(request), may_(may), outer_(top) {
        owed_ = record(false);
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

    // The exchange has ended, timed out without an answer or not: its
    // sendings left unanswered stay owed.
    void finish(bool timedOut) {
        const long long left = timedOut && !answered_ ? sendings_ : sendings_ - 1;
        if (left <= 0) return;
        if (!owed_.is_valid()) owed_ = record(true);
        for (long long i = 0; i < left; ++i) vb::checked(PyList_Append(owed_.ptr(), request_.ptr()));
        const Py_ssize_t over = PyList_GET_SIZE(owed_.ptr()) - kOwedLimit;
        if (over > 0) vb::checked(PyList_SetSlice(owed_.ptr(), 0, over, nullptr));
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
    // (Arrival::late); an answer none of them may have is the exchange's
    // own and settles them all.
    Arrival arrival(nb::handle frame, Arrival own) {
        const bool late = settle(frame);
        if (!receiving_ || own != Arrival::answer) return own;
        if (late) return Arrival::late;
        answered_ = true;
        if (owed_.is_valid() && PyList_GET_SIZE(owed_.ptr()) > 0)
            vb::checked(PyList_SetSlice(owed_.ptr(), 0, PyList_GET_SIZE(owed_.ptr()), nullptr));
        return Arrival::answer;
    }

private:
    // The owed list of the link (made when `make`; invalid when there is
    // none yet).
    nb::object record(bool make) const {
        nb::object held = vb::getattr_opt(owner_, VB_STR("_owedAnswers"));
        if (key_.is_none()) {
            if (held.is_valid() || !make) return held;
            nb::object made = vb::checked(PyList_New(0));
            vb::setattr(owner_, VB_STR("_owedAnswers"), made);
            return made;
        }
        if (!held.is_valid()) {
            if (!make) return held;
            held = vb::checked(PyDict_New());
            vb::setattr(owner_, VB_STR("_owedAnswers"), held);
        }
        nb::object list = vb::call_method(held, VB_STR("get"), key_);
        if (!list.is_none() || !make) return list.is_none() ? nb::object() : list;
        list = vb::checked(PyList_New(0));
        vb::setitem(held, key_, list);
        return list;
    }

    // Settles the oldest owed request that `frame` may answer, with those
    // before it: true when there was one.
    bool settle(nb::handle frame) {
        if (!owed_.is_valid()) return false;
        const Py_ssize_t n = PyList_GET_SIZE(owed_.ptr());
        if (n == 0) return false;
        ByteView f(frame);
        for (Py_ssize_t i = 0; i < n; ++i) {
            ByteView r(PyList_GET_ITEM(owed_.ptr(), i));
            if (!may_(f.bytes(), r.bytes())) continue;
            vb::checked(PyList_SetSlice(owed_.ptr(), 0, i + 1, nullptr));
            return true;
        }
        return false;
    }

    nb::handle owner_, key_, request_;
    MayAnswer may_;
    nb::object owed_;
    long long sendings_ = 0;
    bool receiving_ = false, answered_ = false;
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
// records its unanswered sendings whichever way it ends (`timeout`: the
// class of the link's time-out); answers its result.
template <typename Body>
nb::object keeping_owed(OwedExchange &x, nb::handle timeout, Body &&body) {
    nb::object result;
    vb::Caught e = vb::attempt([&] { result = body(); });
    x.finish(e && e.matches(timeout));
    if (e) e.rethrow();
    return result;
}

} // namespace korvane::shared
