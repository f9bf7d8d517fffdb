// Coroutine operations written in C++ (vb/coro.hpp), for the tests.
#include "vb/vb.hpp"

namespace nb = nanobind;

namespace {

VB_FUNCTION(sleep_then, "delay, value", (delay, value),
R"(Sleep for delay seconds, then return value.)") {
    nb::object d = nb::borrow(delay), v = nb::borrow(value);
    return vb::make_coroutine("sleep_then", [d, v, stage = 0](vb::Resume &r) mutable {
        if (stage++ == 0)
            return vb::Step::await(vb::call_method(vb::import("asyncio"), VB_STR("sleep"), d));
        r.get();
        return vb::Step::done(v);
    });
}

VB_FUNCTION(sequence, "*awaitables", (awaitables),
R"(Await each object in turn; return the list of their results.)") {
    nb::object all = nb::borrow(awaitables);
    nb::list results;
    return vb::make_coroutine("Probe.sequence", [all, results, i = Py_ssize_t(0)](
                                                    vb::Resume &r) mutable {
        if (i > 0) results.append(r.get());
        if (i < vb::len(all)) return vb::Step::await(vb::item(all, i++));
        return vb::Step::done(results);
    });
}

VB_FUNCTION(guarded, "awaitable", (awaitable),
R"(Await the object: ("ok", result), or ("caught", exception) for an Exception.)") {
    nb::object a = nb::borrow(awaitable);
    return vb::make_coroutine("guarded", [a, stage = 0](vb::Resume &r) mutable {
        if (stage++ == 0) return vb::Step::await(a);
        if (r.failed() && PyObject_IsInstance(r.error.ptr(), PyExc_Exception) == 1)
            return vb::Step::done(nb::make_tuple("caught", r.error));
        return vb::Step::done(nb::make_tuple("ok", r.get()));
    });
}

VB_FUNCTION(raising, "exc", (exc), R"(Raise exc when first run.)") {
    nb::object e = nb::borrow(exc);
    return vb::make_coroutine("raising", [e](vb::Resume &) -> vb::Step {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(e.ptr())), e.ptr());
        throw nb::python_error();
    });
}

} // namespace

NB_MODULE(vbprobe_coro, m) {
    vb::set_this_module(m);
    vb::build_module(m, {"sleep_then", "sequence", "guarded", "raising"});
}
