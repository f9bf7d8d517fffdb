// C++ objects that hold Python objects take part in the cycle collector.
//
// A Python object reachable only through a cycle is freed by the collector,
// which finds cycles by asking every container for the objects it refers to
// (tp_traverse) and breaks them by asking it to drop them (tp_clear). A C++
// object that keeps nb::object members without these is a blind spot: a
// cycle through it (a statistic holding a sample that refers back to the
// statistic) is never freed, and the binding library reports it as leaked at
// exit. So a class bound with nb::class_ whose instances hold Python objects
// declares
//
//   int gc_traverse(visitproc visit, void *arg) const;  // vb::visit each held object
//   void gc_clear();      // drop them all, leaving a valid object
//
// and is bound with the slots made here:
//
//   nb::class_<Acc>(m, "_Acc", nb::type_slots(vb::gc_slots<Acc>()))
//
// gc_traverse only reports; it neither allocates nor calls Python. gc_clear
// runs on objects that are garbage already, but their destructor still runs
// after it (and, in a cycle, other members of the cycle may still look at
// them): it leaves the object in a plain valid state, releasing each held
// object after the object no longer refers to it.
#pragma once

#include "function.hpp"

namespace vb {

// Reports one held object (null handles are skipped) from gc_traverse.
inline int visit(nb::handle h, visitproc visit, void *arg) {
    return h.ptr() ? visit(h.ptr(), arg) : 0;
}

namespace detail {
template <class T>
int gc_traverse(PyObject *self, visitproc visit, void *arg) {
    // Instances of a heap type keep their type alive.
    Py_VISIT(Py_TYPE(self));
    // Before or during __init__ (or an unpickling __setstate__) there is no
    // C++ object yet.
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<T>(self)->gc_traverse(visit, arg);
}
template <class T>
int gc_clear(PyObject *self) {
    if (nb::inst_ready(self)) nb::inst_ptr<T>(self)->gc_clear();
    return 0;
}
} // namespace detail

// tp_traverse and tp_clear of a class bound with nb::class_<T>, for
// nb::type_slots.
template <class T>
const PyType_Slot *gc_slots() {
    static const PyType_Slot slots[] = {{Py_tp_traverse, vb::fn_ptr(&detail::gc_traverse<T>)},
                                        {Py_tp_clear, vb::fn_ptr(&detail::gc_clear<T>)},
                                        {0, nullptr}};
    return slots;
}

} // namespace vb
