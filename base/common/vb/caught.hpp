// Errors kept out of C++ handlers: the only `catch` clauses of the package
// outside the toolkit are here.
//
// Nothing in Python is called inside a `catch`. A call into Python may give
// up the interpreter lock (any Python code may, and a wait does), and at the
// interpreter's end CPython 3.11 to 3.13 end a thread that asks for it again
// with pthread_exit (thread_end.hpp). The forced unwind meets the toolkit's
// `catch (abi::__forced_unwind &)`, which parks the thread; but while the
// handler's exception is still the thread's current exception, the C++
// runtime will not take a foreign exception on top of a caught one and calls
// std::terminate; the verbose terminate handler then asks what() of a
// caught nb::python_error, which takes the interpreter lock again: a second
// pthread_exit, "terminate called recursively", an abort. So a site that
// must do something in Python with an error (report it, format its
// traceback, log it, compare it with a class by Python code, raise another
// error built by Python, call a hook, release a lock, close a file) keeps the
// error, leaves the handler and does it afterwards:
//
//   if (vb::Caught e = vb::attempt([&] { ... })) {   // a Python error
//       if (!e.matches(PyExc_Exception)) e.rethrow();
//       report(e);
//   }
//   if (auto f = vb::attempt_as<engine::Fault>([&] { ... }))  // a C++ fault
//       vb::raise("DriverException", text_of(*f));
//   auto fault = vb::attempt_one_of<Short, Long>([&] { ... });  // several
//   if (auto *s = std::get_if<Short>(&fault)) ...
//   vb::on_error([&] { ... }, [&] { release(); });   // undo, then go on
//   std::exception_ptr failure = vb::attempt_any([&] { ... });  // raised later
//   std::optional<std::string> text = vb::attempt_text([&] { ... });  // its what()
//
// A body hands its result out through a variable of the caller's
// (`nb::object r; if (vb::Caught e = vb::attempt([&] { r = ...; })) ...`),
// and a `return`, `break` or `continue` of the old try block becomes a flag
// the caller tests after the attempt.
//
// The handlers in here do C work only: the error is moved out of the
// nb::python_error with PyErr_Restore and PyErr_Fetch (no Python code runs),
// a C++ fault is copied, any other exception is kept as a std::exception_ptr.
// tests/tools/test_handlers.py fails on any `catch` in base/ outside this
// header and the toolkit's own function wrappers.
//
// Why a vb::Caught and not the nb::python_error itself: the python_error
// takes the interpreter lock in its destructor and in what() (nanobind
// enters the thread state with PyGILState_Ensure), and it is a
// std::exception a terminate handler may ask. A Caught holds one owned
// reference to the exception object, released with a plain Py_DECREF under
// the lock the thread holds, as any nb::object is; it is never thrown and has
// no what(). Where a later call parks the thread at the interpreter's end,
// the frame holding a Caught never unwinds and nothing is released; were a
// python_error kept there and released on an unwind, its destructor would
// ask for the lock again from inside a destructor, which ends the process.
// The python_error left behind by attempt() is empty, and its destructor at
// the handler's end touches nothing of Python's.
#pragma once

#include "thread_end.hpp"

#include <nanobind/nanobind.h>

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vb {

namespace nb = nanobind;

// A Python error caught and kept, to be dealt with after its handler. Empty
// (false) where nothing was caught.
class Caught {
public:
    Caught() noexcept = default;
    Caught(Caught &&o) noexcept : value_(std::exchange(o.value_, nullptr)) {}
    Caught &operator=(Caught &&o) noexcept {
        if (this != &o) {
            PyObject *old = std::exchange(value_, std::exchange(o.value_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    Caught(const Caught &) = delete;
    Caught &operator=(const Caught &) = delete;
    ~Caught() { Py_XDECREF(value_); }

    // Takes the error out of a caught python_error, which is left empty: C
    // calls only, fit for the inside of a handler.
    static Caught take(nb::python_error &e) noexcept {
        e.restore();
        Caught c;
#if PY_VERSION_HEX >= 0x030C0000
        c.value_ = PyErr_GetRaisedException();
#else
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        // nanobind normalized the error and set its traceback on the value.
        Py_XDECREF(t);
        Py_XDECREF(tb);
        c.value_ = v;
#endif
        return c;
    }

    explicit operator bool() const noexcept { return value_ != nullptr; }

    // The exception object, its class and its traceback (None where it has
    // none).
    nb::handle value() const noexcept { return value_; }
    nb::handle type() const noexcept {
        return value_ ? nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(value_))) : nb::handle();
    }
    nb::object traceback() const {
        PyObject *tb = value_ ? PyException_GetTraceback(value_) : nullptr;
        return tb ? nb::steal(tb) : nb::none();
    }

    // Whether the error is an instance of `cls` (a class or a tuple of
    // them), by the classes' MRO alone: no __instancecheck__ or
    // __subclasscheck__ runs.
    bool matches(nb::handle cls) const noexcept {
        return value_ && PyErr_GivenExceptionMatches(value_, cls.ptr()) != 0;
    }

    // Puts the error back as the thread's Python error (for a caller that
    // returns null to the interpreter); the Caught is empty afterwards.
    void restore() noexcept {
        if (!value_) return;
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(std::exchange(value_, nullptr));
#else
        PyObject *v = std::exchange(value_, nullptr);
        PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(v))), v,
                      PyException_GetTraceback(v));
#endif
    }

    // Raises the error again, with its traceback, as `throw;` in its handler
    // would have.
    [[noreturn]] void rethrow() {
        restore();
        throw nb::python_error();
    }

    // Hands the error to sys.unraisablehook with `context`, as
    // nb::python_error::discard_as_unraisable does; the Caught is empty
    // afterwards.
    void discard_as_unraisable(const char *context) noexcept {
        restore();
        PyObject *c = PyUnicode_FromString(context);
        if (!c) {
            PyErr_Clear();
            return;
        }
        PyErr_WriteUnraisable(c);
        Py_DECREF(c);
    }

private:
    PyObject *value_ = nullptr;
};

// What stands for a kept error whose report cannot be made (formatting its
// traceback or its text raises: a __notes__, __str__ or class attribute of
// the user's that fails): "<class name> (unprintable)", the name read at C
// level, which no Python code can make fail.
inline nb::object unprintable(const Caught &e) {
    PyObject *text = PyUnicode_FromFormat("%s (unprintable)", Py_TYPE(e.value().ptr())->tp_name);
    if (!text) throw nb::python_error();
    return nb::steal(text);
}


// Runs `body` and hands back the Python error it raised (empty where it ran
// through). Any other exception, a C++ fault or a thread's forced unwind,
// goes on as it came.
template <typename F>
[[nodiscard]] Caught attempt(F &&body) {
    static_assert(std::is_void_v<decltype(body())>,
                  "vb::attempt: the body returns nothing (assign its result to a variable "
                  "of the caller's)");
    try {
        std::forward<F>(body)();
    } catch (nb::python_error &e) {
        return Caught::take(e);
    }
    return Caught();
}

// Runs `body` and hands back a copy of the C++ exception of class E it threw
// (empty where it ran through); any other goes on.
template <typename E, typename F>
[[nodiscard]] std::optional<E> attempt_as(F &&body) {
    static_assert(!std::is_base_of_v<nb::python_error, E>, "a Python error is kept by vb::attempt");
    static_assert(std::is_void_v<decltype(body())>,
                  "vb::attempt_as: the body returns nothing (assign its result to a variable "
                  "of the caller's)");
    try {
        std::forward<F>(body)();
    } catch (const E &e) {
        return std::optional<E>(e);
    }
    return std::nullopt;
}

// Runs `body` and hands back the text (what()) of the C++ exception it
// threw, or nothing where it ran through. A Python error goes on as it came
// (for an attempt() around this one to keep), and so does anything that is
// no std::exception (a thread's forced unwind).
template <typename F>
[[nodiscard]] std::optional<std::string> attempt_text(F &&body) {
    static_assert(std::is_void_v<decltype(body())>,
                  "vb::attempt_text: the body returns nothing (assign its result to a variable "
                  "of the caller's)");
    try {
        std::forward<F>(body)();
    } catch (nb::python_error &) {
        throw;
    } catch (const std::exception &e) {
        return std::optional<std::string>(e.what());
    }
    return std::nullopt;
}

namespace detail {
// Whether the exception in `failure` is an E, stored in `out` if so.
template <typename E, typename V>
bool take_as(const std::exception_ptr &failure, V &out) {
    try {
        std::rethrow_exception(failure);
    } catch (const E &e) {
        out.template emplace<E>(e);
        return true;
    } catch (...) {
        return false;
    }
}
} // namespace detail

// Runs `body` and hands back a copy of the C++ exception it threw of the
// first of the classes E... that it is an instance of, as the handlers
// `catch (const E &)` in that order would take it; std::monostate where
// the body ran through. Any other exception goes on.
template <typename... E, typename F>
[[nodiscard]] std::variant<std::monostate, E...> attempt_one_of(F &&body) {
    static_assert((!std::is_base_of_v<nb::python_error, E> && ...),
                  "a Python error is kept by vb::attempt");
    static_assert(std::is_void_v<decltype(body())>,
                  "vb::attempt_one_of: the body returns nothing (assign its result to a "
                  "variable of the caller's)");
    std::variant<std::monostate, E...> out;
    std::exception_ptr failure;
    try {
        std::forward<F>(body)();
    } VB_CATCH_THREAD_EXIT catch (...) {
        failure = std::current_exception();
    }
    if (failure && !(detail::take_as<E>(failure, out) || ...)) std::rethrow_exception(failure);
    return out;
}

// Runs `body` and hands back whatever it threw, kept to be raised later
// (std::rethrow_exception), or null where it ran through. A thread's forced
// unwind is no error and goes on.
template <typename F>
[[nodiscard]] std::exception_ptr attempt_any(F &&body) {
    try {
        std::forward<F>(body)();
    } VB_CATCH_THREAD_EXIT catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Runs `body`; where it throws (whatever the exception), runs `undo` after
// the handler has ended and lets the body's exception go on (an exception of
// `undo` goes instead, as from a handler). The body's result is returned.
// A thread's forced unwind is no error (thread_end.hpp): it undoes nothing.
template <typename F, typename U>
decltype(auto) on_error(F &&body, U &&undo) {
    std::exception_ptr failure;
    if constexpr (std::is_void_v<decltype(body())>) {
        try {
            std::forward<F>(body)();
            return;
        } VB_CATCH_THREAD_EXIT catch (...) {
            failure = std::current_exception();
        }
        std::forward<U>(undo)();
        std::rethrow_exception(failure);
    } else {
        try {
            return std::forward<F>(body)();
        } VB_CATCH_THREAD_EXIT catch (...) {
            failure = std::current_exception();
        }
        std::forward<U>(undo)();
        std::rethrow_exception(failure);
    }
}

} // namespace vb
