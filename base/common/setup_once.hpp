// A module whose set-up runs once per process. The first module object to
// run it becomes its owner; running it again for the owner does nothing,
// for any other module object (the extension loaded a second time under
// another name) it fails and changes nothing. A set-up that fails releases
// the owner, so a later import runs the whole set-up again.
//
//   VELMORA_MODULE(_Thing, m) {
//       static PyObject *owner = nullptr;
//       common::SetupOnce once(owner, m, "_Thing");
//       if (once.done_before()) return;
//       ...                    // the set-up
//       once.keep();
//   }
#pragma once

#include "vb/vb.hpp"

namespace common {

namespace nb = nanobind;

class SetupOnce {
public:
    SetupOnce(PyObject *&owner, nb::handle m, const char *name) : owner_(owner) {
        if (owner_ == m.ptr()) {
            again_ = true;
            return;
        }
        if (owner_)
            vb::fail(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     name);
        owner_ = nb::borrow(m).release().ptr();
    }
    // Releases the owner unless the set-up ran to its end (keep) or had
    // run before.
    ~SetupOnce() {
        if (again_ || kept_) return;
        PyObject *m = owner_;
        owner_ = nullptr;
        Py_DECREF(m);
    }
    SetupOnce(const SetupOnce &) = delete;
    SetupOnce &operator=(const SetupOnce &) = delete;

    // Whether this module object has run the set-up already.
    bool done_before() const { return again_; }
    // The set-up succeeded: the module object stays the owner.
    void keep() { kept_ = true; }

private:
    PyObject *&owner_;
    bool again_ = false;
    bool kept_ = false;
};

} // namespace common
