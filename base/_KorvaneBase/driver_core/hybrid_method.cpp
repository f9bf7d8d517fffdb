// hybrid_method: the decorator that lets one coroutine operation serve
// synchronous callers (who get its result) and coroutines on the shared
// event loop (who get the coroutine). The decorated operation carries the
// identity of the one it wraps; calling it raises NotImplementedYet until the
// shared event loop exists.
#include "korvanebase.hpp"

namespace {

nb::object hybrid_call(vb::Args &) { vb::raise("NotImplementedYet"); }

VB_FUNCTION(hybrid_method, "func", (func),
R"(Decorator for a coroutine operation: synchronous callers receive its result, callers on the shared event loop the coroutine.)") {
    nb::object module = vb::getattr(vb::this_module(), VB_STR("__name__"));
    nb::object wrapper = vb::make_function("wrapper", "hybrid_method.<locals>.wrapper", module,
                                           "self, *args, **kwargs", hybrid_call, nullptr, func);
    return vb::call(vb::getattr(vb::global(VB_STR("functools")), VB_STR("update_wrapper")),
                    wrapper, func);
}

} // namespace
