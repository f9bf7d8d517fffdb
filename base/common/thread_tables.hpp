// What the package keeps for each thread in the thread's state dictionary,
// under a text key of its own: the four modules reach the same entry, and it
// ends with its thread.
#pragma once

#include "vb/vb.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace common {

namespace nb = nanobind;

// A key of the thread's state dictionary: its text, and the interned str
// made of it at its first use, so that a look-up neither makes nor hashes a
// str of its own (a close or disconnect asks several times). Declared once
// per key, as a variable that lives as long as the process:
//   inline ThreadKey kAfterClose{"velmora.base calls after the close"};
struct ThreadKey {
    const char *text;
    PyObject *made = nullptr;

    // The interned str; null where it could not be made (no memory), with
    // no error set and an error under way kept.
    PyObject *str() noexcept {
        if (made) [[likely]] return made;
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyObject *s = PyUnicode_InternFromString(text);
        if (!s) PyErr_Clear();
        else if (!made) made = s; // else a racing thread's str stays
        else Py_DECREF(s);
        PyErr_Restore(type, value, traceback);
        return made;
    }
};

// The value under `key` in this thread's state dictionary, held; an invalid
// object where there is none (or no thread state). Raises nothing: the
// look-up of a str key runs no Python code, so a destructor may ask.
inline nb::object thread_value(ThreadKey &key) noexcept {
    PyObject *state = PyThreadState_GetDict();
    if (!state) return nb::object();
    PyObject *k = key.str();
    if (!k) return nb::borrow(PyDict_GetItemString(state, key.text));
    // An exact str key finds its entry without raising; PyDict_GetItem would
    // save and restore the error state around the same look-up at each call
    // (the gate asks several times per exchange). With an error under way
    // that one keeps it untouched.
    if (PyErr_Occurred()) return nb::borrow(PyDict_GetItem(state, k));
    PyObject *v = PyDict_GetItemWithError(state, k);
    if (!v && PyErr_Occurred()) PyErr_Clear();
    return nb::borrow(v);
}

// The dictionary under `key` in this thread's state dictionary, made at its
// first use; held.
inline nb::object thread_table(ThreadKey &key) {
    nb::object table = thread_value(key);
    if (table.is_valid()) return table;
    PyObject *state = PyThreadState_GetDict();
    if (!state) vb::fail(PyExc_RuntimeError, "no thread state");
    nb::object made = vb::checked(PyDict_New());
    if (PyDict_SetItemString(state, key.text, made.ptr()) < 0) throw nb::python_error();
    return made;
}

// Whether `thread` (a threading.Thread) is this thread. The ident the thread
// recorded at its start is compared with this thread's first, without
// running threading's Python code: an ident of another thread (or none, a
// thread not started) answers no. Only an equal ident, or a thread that
// keeps no ident there, asks threading.current_thread(), since a thread that
// has ended leaves its ident to the next one the system starts.
inline bool is_this_thread(nb::handle thread) {
    nb::object ident = vb::getattr_opt(thread, VB_STR("_ident"));
    if (ident.is_valid()) {
        if (ident.is_none()) return false;
        if (PyLong_CheckExact(ident.ptr())) {
            const unsigned long theirs = PyLong_AsUnsignedLong(ident.ptr());
            if (theirs == static_cast<unsigned long>(-1) && PyErr_Occurred()) PyErr_Clear();
            else if (theirs != PyThread_get_thread_ident()) return false;
        }
    }
    return vb::call_method(vb::import("threading"), VB_STR("current_thread")).is(thread);
}

// Takes the last entry of `entries` for which `is_it` holds out, where marks
// of one object nest (the innermost goes first); whether there was one.
template <typename V, typename P>
bool erase_last_if(V &entries, P &&is_it) noexcept {
    auto last = std::find_if(entries.rbegin(), entries.rend(), std::forward<P>(is_it));
    if (last == entries.rend()) return false;
    entries.erase(std::next(last).base());
    return true;
}

// What this thread has under way, by an object's address, kept in plain C++
// behind a capsule in the thread's state dictionary: the four modules reach
// the same marks, they end with their thread, and setting or looking up a
// mark makes no Python object and runs no Python code (the gate and each
// exchange on a link ask them, a close or disconnect several times).
// - connects: the connects it runs (one entry per mark: marks nest);
// - calls: the gated calls of masters, with the start of the outermost one;
// - closes: the closes of base drivers under way, with their start and
//   deadline (CloseBound);
// - master_bounds: the deadlines of the close, disconnect or stop
//   operations of masters under way (MasterLockBound);
// - ticks_given_up: the masters whose stream tick in this thread gave up its
//   exchange because a stop of the stream was under way (stream_tick.hpp);
// - heeds: the masters whose timer step this thread runs, whose waits for a
//   lock heed the timer's cancel (HeedingCancel, link_turns.hpp: an event
//   polling step);
// - awaiting: the locks (of the hold an exchange runs in) on which an
//   exchange of this thread awaits the answer to a request it sent, with
//   the exchange's master (AwaitingAnswer, link_gate.hpp), one entry per
//   exchange.
struct ThreadMarks {
    struct Close {
        const void *driver;
        double start, until;
    };
    struct Awaited {
        const void *lock, *master;
    };
    std::vector<Awaited> awaiting;
    std::vector<const void *> connects, ticks_given_up, heeds;
    std::vector<std::pair<const void *, double>> calls, master_bounds;
    std::vector<Close> closes;
};

namespace detail {
inline ThreadKey kThreadMarks{"velmora.base thread marks"};
inline constexpr const char *kThreadMarksName = "velmora.base thread marks";

// This module's note of where the marks of the thread are: the thread
// state they belong to, by its state dictionary and its id (the
// interpreter gives no two thread states the same id), and the marks. A
// thread state that ends takes its marks with it; the next one of the
// thread has another id, and its marks are looked up in its own dictionary.
// The gate and each exchange ask for the marks several times: the note
// spares each of them the look-up in the dictionary and the capsule's
// checks.
struct MarksNote {
    const PyObject *state = nullptr;
    std::uint64_t id = 0;
    ThreadMarks *marks = nullptr;
};
inline thread_local MarksNote marks_note;

// The id of the thread state whose state dictionary is `state` (the
// current one's).
inline std::uint64_t state_id() noexcept {
    return PyThreadState_GetID(PyThreadState_Get());
}

inline ThreadMarks *noted(PyObject *state, ThreadMarks *marks) noexcept {
    marks_note = {state, state_id(), marks};
    return marks;
}
} // namespace detail

// This thread's marks; null while it has none (or no thread state). Raises
// nothing, so a destructor may ask.
inline ThreadMarks *thread_marks() noexcept {
    PyObject *state = PyThreadState_GetDict();
    if (!state) return nullptr;
    const detail::MarksNote &note = detail::marks_note;
    if (note.state == state && note.marks && note.id == detail::state_id()) [[likely]]
        return note.marks;
    nb::object capsule = thread_value(detail::kThreadMarks);
    if (!capsule.is_valid() || !PyCapsule_IsValid(capsule.ptr(), detail::kThreadMarksName))
        return nullptr;
    // The marks are the capsule's context too (set where it is made): read
    // there, the name checked above is not compared a second time.
    void *marks = PyCapsule_GetContext(capsule.ptr());
    if (!marks) marks = PyCapsule_GetPointer(capsule.ptr(), detail::kThreadMarksName);
    return marks ? detail::noted(state, static_cast<ThreadMarks *>(marks)) : nullptr;
}

// This thread's marks, made at their first use.
inline ThreadMarks &thread_marks_made() {
    if (ThreadMarks *marks = thread_marks()) return *marks;
    PyObject *state = PyThreadState_GetDict();
    if (!state) vb::fail(PyExc_RuntimeError, "no thread state");
    auto *made = new ThreadMarks;
    PyObject *capsule = PyCapsule_New(made, detail::kThreadMarksName, [](PyObject *c) {
        delete static_cast<ThreadMarks *>(PyCapsule_GetPointer(c, detail::kThreadMarksName));
    });
    if (!capsule) {
        delete made;
        throw nb::python_error();
    }
    if (PyCapsule_SetContext(capsule, made) < 0) {
        Py_DECREF(capsule);
        throw nb::python_error();
    }
    // Making the capsule may have run a collection, and code of this thread
    // that made the marks meanwhile: those stay (marks of this thread may
    // point into them), and this capsule goes with what it holds.
    if (ThreadMarks *meanwhile = thread_marks()) {
        Py_DECREF(capsule);
        return *meanwhile;
    }
    const int stored = PyDict_SetItemString(state, detail::kThreadMarks.text, capsule);
    Py_DECREF(capsule);
    if (stored < 0) throw nb::python_error();
    return *detail::noted(state, made);
}

namespace detail {

using MarkList = std::vector<const void *> ThreadMarks::*;

// Whether this thread has marked `obj` in `list`. Raises nothing.
inline bool marked(MarkList list, nb::handle obj) noexcept {
    const ThreadMarks *marks = thread_marks();
    if (!marks) return false;
    const auto &entries = marks->*list;
    return std::find(entries.begin(), entries.end(), obj.ptr()) != entries.end();
}

// A mark of this thread on `obj` in `list` for the life of the object (an
// object of this thread's stack: the thread's marks outlive it).
class Mark {
public:
    Mark(MarkList list, nb::handle obj)
        : entries_(thread_marks_made().*list), obj_(obj.ptr()) {
        entries_.push_back(obj_);
    }
    ~Mark() {
        erase_last_if(entries_, [&](const void *e) { return e == obj_; });
    }
    Mark(const Mark &) = delete;
    Mark &operator=(const Mark &) = delete;

private:
    std::vector<const void *> &entries_;
    const void *obj_;
};

} // namespace detail

} // namespace common
