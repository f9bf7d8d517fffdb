// The clocks of the driver modules: time.time() and time.monotonic() of the
// module's `time`, looked up at each call so that a test substituting the
// module or its functions is seen. While the function found is the
// interpreter's own, the clock it reads is read here directly (on Linux) and
// turned into seconds as the interpreter does it: the same value, without a
// call and a float object (the stream and timer threads read them at every
// tick).
#pragma once

#include "vb/vb.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

#ifdef __linux__
#include <time.h>
#endif

namespace common {

namespace nb = nanobind;

namespace detail {

// Whether fn is the time module's own built-in `name` (not a substitute).
inline bool is_time_builtin(nb::handle fn, nb::handle time_module, const char *name) {
    if (!PyCFunction_Check(fn.ptr()) || PyCFunction_GET_SELF(fn.ptr()) != time_module.ptr())
        return false;
    const char *own = reinterpret_cast<PyCFunctionObject *>(fn.ptr())->m_ml->ml_name;
    return own != nullptr && std::strcmp(own, name) == 0;
}

// time_module.<name>: read directly from the clock the built-in reads while
// fn, the function found, is that built-in.
inline std::optional<double> builtin_clock(nb::handle time_module, nb::handle fn,
                                           const char *name, [[maybe_unused]] int clock) {
#ifdef __linux__
    if (!is_time_builtin(fn, time_module, name)) return std::nullopt;
    timespec ts;
    if (clock_gettime(clock, &ts) != 0) return std::nullopt;
    const std::int64_t ns = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    if (ns % 1000000000 == 0) return static_cast<double>(ns / 1000000000);
    return static_cast<double>(ns) / 1e9;
#else
    (void)time_module, (void)fn, (void)name;
    return std::nullopt;
#endif
}

// time_module.<name>, as the attribute protocol finds it. Where the
// namespace versions of vb::global are known (CPython 3.11), a plain
// module whose namespace still has the version it had when `kept` was read
// from it gives the same function without a look-up: the version changes
// with each change of that namespace and is never shared by two of them.
struct KeptClock {
    PyObject *dict = nullptr;
    std::uint64_t version = 0;
    PyObject *fn = nullptr;  // borrowed from the namespace while it keeps `version`
};

inline nb::object clock_function(nb::handle time_module, PyObject *name,
                                  [[maybe_unused]] KeptClock &kept) {
#ifdef VB_GLOBAL_CACHE
    if (PyModule_CheckExact(time_module.ptr())) {
        PyObject *d = PyModule_GetDict(time_module.ptr());
        const std::uint64_t version = reinterpret_cast<PyDictObject *>(d)->ma_version_tag;
        if (kept.dict == d && kept.version == version) return nb::borrow(kept.fn);
        nb::object fn = vb::getattr(time_module, name);
        // Kept only where the look-up found the namespace's own entry and
        // ran nothing that changed it (a str key's look-up runs no code).
        if (reinterpret_cast<PyDictObject *>(d)->ma_version_tag == version &&
            PyDict_GetItem(d, name) == fn.ptr())
            kept = {d, version, fn.ptr()};
        return fn;
    }
#endif
    return vb::getattr(time_module, name);
}

inline KeptClock kept_wall_clock, kept_monotonic_clock;

#ifdef __linux__
constexpr int kWallClock = CLOCK_REALTIME, kMonotonicClock = CLOCK_MONOTONIC;
#else
constexpr int kWallClock = 0, kMonotonicClock = 0;
#endif

} // namespace detail

// A Python float (or int) as a C double; a TypeError for anything else.
inline double float_value(nb::handle v) {
    double r = PyFloat_AsDouble(v.ptr());
    if (r == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

// time_module.time(): the value as the module answers it.
inline nb::object wall_time_of(nb::handle time_module) {
    nb::object fn = detail::clock_function(time_module, VB_STR("time"), detail::kept_wall_clock);
    if (auto v = detail::builtin_clock(time_module, fn, "time", detail::kWallClock))
        return vb::checked(PyFloat_FromDouble(*v));
    return vb::call(fn);
}

// time.time() of the module's `time`.
inline nb::object wall_time() { return wall_time_of(vb::global(VB_STR("time"))); }

// time.time() in seconds.
inline double wall_clock() {
    nb::object time_module = vb::global(VB_STR("time"));
    nb::object fn = detail::clock_function(time_module, VB_STR("time"), detail::kept_wall_clock);
    if (auto v = detail::builtin_clock(time_module, fn, "time", detail::kWallClock)) return *v;
    return float_value(vb::call(fn));
}

// time.monotonic() in seconds: a clock that never goes back, for deadlines
// and durations.
inline double monotonic_clock() {
    nb::object time_module = vb::global(VB_STR("time"));
    nb::object fn =
        detail::clock_function(time_module, VB_STR("monotonic"), detail::kept_monotonic_clock);
    if (auto v = detail::builtin_clock(time_module, fn, "monotonic", detail::kMonotonicClock))
        return *v;
    return float_value(vb::call(fn));
}

} // namespace common
