// Threads at the interpreter's end.
//
// Once the interpreter is finalized (its exit functions have run), a thread
// other than the finalizing one that asks for the interpreter lock is not
// given it: CPython 3.11 to 3.13 end such a thread with pthread_exit, which
// unwinds its stack with a forced unwind, and 3.14 parks it for good. A daemon
// thread that was waiting in a socket, a sleep, a lock or a call-back when
// the program ended asks for the lock as soon as that wait ends, and its
// stack then holds our frames:
//   - a `catch (...)` of ours that takes the unwind for an error and does not
//     rethrow it makes the C++ runtime abort the process ("FATAL: exception
//     not rethrown");
//   - every destructor on the way releases Python references, or calls
//     Python (a lock released), without the interpreter lock, while the
//     finalizing thread frees the same objects.
// So such a thread is parked where the unwind first meets our code, as 3.14
// parks it: it sleeps without the interpreter lock until the process ends,
// and the frames above keep their references (the process is ending; nothing
// is released twice or without the lock). Calls into Python made through the
// toolkit (call.hpp) park at the call; every other `catch (...)` (there are
// some in the toolkit alone: caught.hpp keeps the errors of the rest) lets the
// unwind through with VB_CATCH_THREAD_EXIT before it, parking it there when
// the interpreter ends. A forced unwind for any other reason (a thread ended
// by pthread_exit or cancelled) goes on as before. The parking holds only
// outside a handler: caught.hpp says why nothing in Python is called inside
// one.
#pragma once

#include "compat.hpp"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif
#include <unistd.h>

namespace vb {

// Sleeps until the process ends, without the interpreter lock and without
// touching Python.
[[noreturn]] inline void park_thread() noexcept {
    for (;;) pause();
}

// In a handler of a forced unwind: park where the interpreter ends (the
// unwind is CPython ending the thread), else return, for the handler to
// rethrow.
inline void thread_exit_caught() noexcept {
    if (compat::is_finalizing()) park_thread();
}

// The interpreter lock taken again after a wait (`state` from
// PyEval_SaveThread). Where the interpreter has ended meanwhile, CPython ends
// the thread instead, and the thread is parked here.
inline void retake_gil(PyThreadState *state) noexcept {
#if defined(__GLIBCXX__)
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind &) {
        park_thread();
    }
#else
    PyEval_RestoreThread(state);
#endif
}

// The interpreter lock released for the lifetime of the object (blocking
// waits, I/O) and taken again by retake_gil.
class nogil {
public:
    nogil() : state_(PyEval_SaveThread()) {}
    ~nogil() { retake_gil(state_); }
    nogil(const nogil &) = delete;
    nogil &operator=(const nogil &) = delete;

private:
    PyThreadState *state_;
};

} // namespace vb

// Stands before every `catch (...)` of the toolkit: the unwind of a thread
// being ended is no error. At the interpreter's end the thread parks here;
// otherwise the unwind goes on. `try { ... } VB_CATCH_THREAD_EXIT catch (...) { ... }`
#if defined(__GLIBCXX__)
#define VB_CATCH_THREAD_EXIT                                                   \
    catch (::abi::__forced_unwind &) {                                         \
        ::vb::thread_exit_caught();                                            \
        throw;                                                                 \
    }
#else
#define VB_CATCH_THREAD_EXIT
#endif
