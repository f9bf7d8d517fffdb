// A Python lock (or any context manager: a semaphore, a queue's mutex) held
// from C++ as a with statement holds it.
#pragma once

#include "vb/vb.hpp"

#include <type_traits>

namespace common {

namespace nb = nanobind;

// Runs `body` holding `lock` as a with statement does: the lock is released
// however the body ends, and an error of the body goes on afterwards. A body
// that returns a value gives it back as a Python object; one that returns
// nothing, nothing.
template <typename F>
auto with_lock(nb::handle lock, F &&body) {
    auto release = [&] {
        vb::call_method(lock, VB_STR("__exit__"), nb::none(), nb::none(), nb::none());
    };
    vb::call_method(lock, VB_STR("__enter__"));
    if constexpr (std::is_void_v<decltype(body())>) {
        vb::on_error([&] {
            body();
        }, [&] {
            release();
        });
        release();
    } else {
        nb::object result;
        vb::on_error([&] {
            result = body();
        }, [&] {
            release();
        });
        release();
        return result;
    }
}

} // namespace common
