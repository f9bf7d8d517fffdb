// Members that need no body: a method handing its call on to an attribute's
// method of the same name (VB_FORWARD), and static members answering a
// module global, a global's static of the same name, or a constant
// (VB_STATIC_GLOBAL, VB_STATIC_FORWARD, VB_STATIC_VALUE). The function made
// for each carries its own signature and docstring, like any other member.
#pragma once

#include "attr.hpp"
#include "call.hpp"
#include "module.hpp"
#include "ops.hpp"

#include <memory>
#include <new>

namespace vb {

// Where a VB_FORWARD method hands its call on: self.<attr>.<name>(the
// arguments after self, in the signature's order). Optionally the guard
// self.<guard>() runs first (with True as its one argument when asked),
// and the method may answer None instead of the attribute method's result:
//   "core"                                     return self.core.name(...)
//   vb::to("core").after("_checkComm")         self._checkComm(); return ...
//   vb::to("core").after("_checkComm", true)   self._checkComm(True); return ...
//   vb::to("core").returning_none()            self.core.name(...); return None
struct Forward {
    const char *attr = nullptr;
    const char *guard = nullptr;
    bool guard_true = false;
    bool result = true;

    constexpr Forward(const char *a = nullptr) : attr(a) {}
    constexpr Forward after(const char *g, bool with_true = false) const {
        Forward f = *this;
        f.guard = g;
        f.guard_true = with_true;
        return f;
    }
    constexpr Forward returning_none() const {
        Forward f = *this;
        f.result = false;
        return f;
    }
};
constexpr Forward to(const char *attr) { return Forward(attr); }

namespace detail {

// The data of a forwarding function: (attribute, method name, guard or
// None, guard argument or None, result wanted, number of parameters).
enum ForwardField : Py_ssize_t { fw_attr, fw_name, fw_guard, fw_guard_arg, fw_result, fw_count };

inline nb::object forward_data(const Forward &fw, const char *name, Py_ssize_t nparams) {
    auto name_or_none = [](const char *s) {
        return s ? nb::steal(intern(s)) : nb::none();
    };
    return nb::make_tuple(nb::steal(intern(fw.attr)), nb::steal(intern(name)),
                          name_or_none(fw.guard), fw.guard_true ? nb::object(nb::bool_(true))
                                                                : nb::none(),
                          nb::bool_(fw.result), nb::int_(nparams));
}

inline nb::object forward_flat(PyObject *data, PyObject *const *slots) {
    PyObject *const *d = &PyTuple_GET_ITEM(data, 0);
    nb::handle self(slots[0]);
    if (d[fw_guard] != Py_None) {
        if (d[fw_guard_arg] != Py_None) call_method(self, d[fw_guard], nb::handle(d[fw_guard_arg]));
        else call_method(self, d[fw_guard]);
    }
    nb::object target = getattr(self, d[fw_attr]);
    long long n = 0; // self and the arguments: a small int, read in place
    int64_of(d[fw_count], n);
    PyObject *small[16];
    std::unique_ptr<PyObject *[]> big;
    PyObject **v = small;
    if (n > 16) {
        big.reset(new (std::nothrow) PyObject *[n]);
        if (!big) throw std::bad_alloc();
        v = big.get();
    }
    v[0] = target.ptr();
    for (long long i = 1; i < n; ++i) v[i] = slots[i];
    PyObject *r = detail::vectorcall_method(
        d[fw_name], v, size_t(n) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw nb::python_error();
    nb::object result = nb::steal(r);
    if (d[fw_result] == Py_False) return nb::none();
    return result;
}

// Never called: a forward's signature has no *args, **kwargs nor
// keyword-only parameters, so the function type always takes forward_flat.
inline nb::object forward_impl(Args &) { throw std::logic_error("forward without flat body"); }

// A static member answering the module global named by `data`, read at
// each call (a rebound global is seen).
inline nb::object static_global_flat(PyObject *data, PyObject *const *) { return global(data); }
// ... answering the global's static of the same name: (global, name).
inline nb::object static_forward_flat(PyObject *data, PyObject *const *) {
    return call_method(global(PyTuple_GET_ITEM(data, 0)), PyTuple_GET_ITEM(data, 1));
}
// ... answering the constant made when the class was built.
inline nb::object static_value_flat(PyObject *data, PyObject *const *) {
    return nb::borrow(data);
}
inline nb::object no_args_impl(Args &) {
    throw std::logic_error("static member without flat body");
}

} // namespace detail
} // namespace vb
