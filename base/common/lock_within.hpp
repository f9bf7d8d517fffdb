// A Python lock taken within a time-out: an operation that cannot get it in
// time fails with DriverException instead of hanging.
#pragma once

#include "vb/vb.hpp"

#include <utility>

namespace common {

namespace nb = nanobind;

// Runs body() while the caller holds `lock`, and releases the lock however
// body() ends.
template <typename F>
nb::object releasing(nb::handle lock, F &&body) {
    nb::object result;
    vb::on_error([&] {
        result = body();
    }, [&] {
        vb::call_method(lock, VB_STR("release"));
    });
    vb::call_method(lock, VB_STR("release"));
    return result;
}

// Runs body() holding `lock`, acquired within `seconds` (a float object);
// when it is not obtained, DriverException with the text refusal() (made
// only then).
template <typename Refusal, typename F>
nb::object with_lock_within(nb::handle lock, nb::handle seconds, Refusal &&refusal, F &&body) {
    nb::object got = vb::call_method(lock, VB_STR("acquire"), nb::handle(Py_True), seconds);
    if (!vb::truthy(got)) vb::raise("DriverException", refusal());
    return releasing(lock, std::forward<F>(body));
}

} // namespace common
