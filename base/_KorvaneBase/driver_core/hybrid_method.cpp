// hybrid_method: the decorator that lets one coroutine operation serve
// synchronous callers (who get its result) and coroutines on the shared
// event loop (who get the coroutine to await). The decorated operation
// carries the identity of the one it wraps and keeps nothing but it.
#include "korvanebase.hpp"
#include "shared_loop.hpp"

namespace {
namespace VB_UNIT {

// The event loop running in the calling thread, or None.
nb::object running_loop() {
    nb::object loop;
    if (vb::Caught e = vb::attempt([&] {
            loop = vb::call_method(vb::global(VB_STR("asyncio")), VB_STR("get_running_loop"));
        })) {
        if (!e.matches(PyExc_RuntimeError)) e.rethrow();
        return nb::none();
    }
    return loop;

}

nb::object hybrid_call(vb::Args &a) {
    nb::handle func = a.data(), self = a.param(0), args = a.param(1), kwargs = a.param(2);
    nb::object call_args = vb::add(vb::tuple_of({self}), args);
    nb::object coro = vb::call_object(func, call_args, kwargs);
    // An operation that has its answer at once (a master that is not
    // connected, asked nothing) gives it instead of a coroutine.
    const bool pending = vb::truthy(
        vb::call_method(vb::global(VB_STR("asyncio")), VB_STR("iscoroutine"), coro));

    // Code on the shared loop awaits the coroutine itself (one that answers
    // at once the answer as an awaitable).
    if (!running_loop().is_none() && common::on_shared_loop_thread()) {
        if (pending) return coro;
        return vb::make_coroutine("hybrid_method.<locals>.answer",
                                  [](vb::Resume &r) { return vb::Step::done(vb::item(r.state, 0)); },
                                  vb::tuple_of({coro}));
    }
    if (!pending) return coro;

    // A caller of another thread waits for its result; without a loop (its
    // base driver closed) the call ends with the registry's refusal, and
    // with a loop that stops before the result (its base driver closed
    // meanwhile, the interpreter's end) with the package's error at once.
    return common::run_on_shared_loop(self, coro);
}

VB_FUNCTION(hybrid_method, "func",
            ((vb::AsGiven<"the coroutine operation decorated, wrapped as it is">) func),
R"(Decorator for a coroutine operation: synchronous callers receive its result, callers on the shared event loop the coroutine. An operation that answers at once with a value instead of a coroutine gives synchronous callers that value and callers on the loop an awaitable of it. TypeError for a func that cannot be called.

A synchronous caller whose operation the shared loop can no longer finish (the loop stopped, the interpreter ending) gets DriverException at once: "No driver registered for <driver>." once the driver's base driver is closed, else "<driver>: the shared event loop stopped before the operation finished".)") {
    // Refused where it is decorated, not at the first call of the operation.
    common::require_callable(func, "func", false);
    nb::object module = vb::getattr(vb::this_module(), VB_STR("__name__"));
    nb::object wrapper = vb::make_function("wrapper", "hybrid_method.<locals>.wrapper", module,
                                           "self, *args, **kwargs", hybrid_call, nullptr, func,
                                           nb::handle(), "(self, args, kwargs)");
    return vb::call(vb::getattr(vb::global(VB_STR("functools")), VB_STR("update_wrapper")),
                    wrapper, func);
}

} // namespace VB_UNIT
} // namespace
