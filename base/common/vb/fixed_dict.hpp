// Dictionaries of fixed keys made from a template.
//
// A codec that returns the same keys in the same order every time (a record,
// a length dictionary) makes each result as a copy of a template holding
// those keys, then puts the values in. A copy of a small dictionary of
// interned keys clones its key table in one piece, cheaper than inserting
// the keys one by one, and each result is a fresh dictionary of its own that
// the caller may change.
//
// Under CPython 3.11 the values go straight into the copy's entries: the copy
// owns its table alone, and the keys it holds are the template's, in order.
// Elsewhere (or when the copy is not laid out as expected) each value is
// stored with PyDict_SetItem, to the same result.
#pragma once

#include "inline_values.hpp"
#include "ops.hpp"

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vb {

class FixedDict {
public:
    // The keys, in the order of the results. Nothing is made here: a
    // FixedDict is mostly a function's static, and a static's constructor
    // that called Python could start a collection, run a finaliser, let
    // another thread in and have it wait on the static's initialisation
    // while it holds the GIL. The keys and the template are made at first
    // use instead.
    FixedDict(std::initializer_list<const char *> names) : names_(names) {}

    Py_ssize_t size() const { return static_cast<Py_ssize_t>(names_.size()); }
    // The interned key at position i.
    PyObject *key(Py_ssize_t i) const {
        ready();
        return keys_[static_cast<std::size_t>(i)];
    }

    // A new dictionary of the keys with `values` (one per key, in key order).
    nb::object make(std::initializer_list<nb::handle> values) const {
        if (values.size() != names_.size())
            throw std::invalid_argument("FixedDict::make: one value per key");
        ready();
        nb::object d = checked(PyDict_Copy(template_));
        PyObject **entries = entries_of(d.ptr());
        if (!entries) {
            Py_ssize_t k = 0;
            for (nb::handle v : values) checked(PyDict_SetItem(d.ptr(), key(k++), v.ptr()));
            return d;
        }
        bool track = false;
        for (nb::handle v : values) {
            PyObject *value = v.inc_ref().ptr();
            std::swap(entries[1], value);
            Py_DECREF(value); // the template's None
            entries += 2;
            // A dictionary holding a value the collector may have to visit
            // is tracked, as an insertion would track it.
            track = track || (PyObject_IS_GC(v.ptr()) &&
                              (!PyTuple_CheckExact(v.ptr()) || PyObject_GC_IsTracked(v.ptr())));
        }
        if (track && !PyObject_GC_IsTracked(d.ptr())) PyObject_GC_Track(d.ptr());
        return d;
    }

private:
    // The interned keys and the template (None for each value), made once.
    // Two threads may both make them (making them can let another thread
    // run); the first to finish keeps its own, the other's are dropped.
    void ready() const {
        if (template_) return;
        std::vector<PyObject *> keys;
        nb::object d = checked(PyDict_New());
        for (const char *name : names_) {
            PyObject *k = intern(name);
            keys.push_back(k);
            checked(PyDict_SetItem(d.ptr(), k, Py_None));
        }
        if (template_) return;
        keys_ = std::move(keys);
        template_ = d.release().ptr(); // lives with the module
    }

    // The (key, value) pairs of a fresh copy in key order, or nullptr when
    // they cannot be written in place.
    PyObject **entries_of(PyObject *d) const {
#ifdef VB_INLINE_VALUES
        // 3.11's table: a head, the hash index, then the entries; a table of
        // str keys only keeps (key, value) pairs without their hashes.
        using inline_values::KeysHead;
        auto *dict = reinterpret_cast<PyDictObject *>(d);
        if (dict->ma_values || dict->ma_used != size()) return nullptr;
        auto *head = reinterpret_cast<KeysHead *>(dict->ma_keys);
        if (head->refcnt != 1 || head->kind != inline_values::kUnicodeKeys ||
            head->nentries != size())
            return nullptr;
        auto *entries = reinterpret_cast<PyObject **>(reinterpret_cast<char *>(head + 1) +
                                                      (std::size_t{1} << head->log2_index_bytes));
        for (Py_ssize_t k = 0; k < size(); ++k)
            if (entries[2 * k] != keys_[static_cast<std::size_t>(k)]) return nullptr;
        return entries;
#else
        (void)d;
        return nullptr;
#endif
    }

    std::vector<const char *> names_;
    mutable std::vector<PyObject *> keys_;
    mutable PyObject *template_ = nullptr;
};

} // namespace vb
