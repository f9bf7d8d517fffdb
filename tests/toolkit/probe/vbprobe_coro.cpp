// Coroutine operations written in C++ (vb/coro.hpp), for the tests.
#include "vb/vb.hpp"

namespace nb = nanobind;

namespace {

VB_FUNCTION(sleep_then, "delay, value", (delay, value),
R"(Sleep for delay seconds, then return value.)") {
    // The counter lives in the closure, so each call of sleep_then starts at 0: the first run
    // awaits the sleep, the next returns value.
    return vb::make_coroutine("sleep_then", [stage = 0](vb::Resume &r) mutable {
        if (stage++ == 0)
            return vb::Step::await(vb::call_method(vb::import("asyncio"), VB_STR("sleep"),
                                                   vb::item(r.state, 0)));
        r.get();
        return vb::Step::done(vb::item(r.state, 1));
    }, vb::tuple_of({delay, value}));
}

VB_FUNCTION(sequence, "*awaitables", (awaitables),
R"(Await each object in turn; return the list of their results.)") {
    // state: the awaitables and the list of results
    return vb::make_coroutine("Probe.sequence", [i = Py_ssize_t(0)](vb::Resume &r) mutable {
        nb::object all = vb::item(r.state, 0), results = vb::item(r.state, 1);
        // Past the first run, r brings the result of item i - 1. Two awaitables take three runs:
        // await 0, append and await 1, append and finish; with none, the first run returns the
        // empty list.
        if (i > 0) vb::checked(PyList_Append(results.ptr(), r.get().ptr()));
        if (i < vb::len(all)) return vb::Step::await(vb::item(all, i++));
        return vb::Step::done(results);
    }, vb::tuple_of({awaitables, nb::list()}));
}

VB_FUNCTION(guarded, "awaitable", (awaitable),
R"(Await the object: ("ok", result), or ("caught", exception) for an Exception.)") {
    return vb::make_coroutine("guarded", [stage = 0](vb::Resume &r) mutable {
        if (stage++ == 0) return vb::Step::await(r.state);
        // A BaseException outside Exception, such as asyncio.CancelledError, is not returned as
        // "caught" but goes on to r.get().
        if (r.failed() && PyObject_IsInstance(r.error.ptr(), PyExc_Exception) == 1)
            return vb::Step::done(nb::make_tuple("caught", r.error));
        return vb::Step::done(nb::make_tuple("ok", r.get()));
    }, awaitable);
}

VB_FUNCTION(raising, "exc", (exc), R"(Raise exc when first run.)") {
    // The body only throws, so without the stated return type the lambda's would be deduced as
    // void.
    return vb::make_coroutine("raising", [](vb::Resume &r) -> vb::Step {
        // The error must be set before nb::python_error is constructed, which takes over the
        // pending one.
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(r.state.ptr())), r.state.ptr());
        throw nb::python_error();
    }, exc);
}

} // namespace

NB_MODULE(vbprobe_coro, m) {
    vb::set_this_module(m);
    vb::build_module(m, {"sleep_then", "sequence", "guarded", "raising"});
}
