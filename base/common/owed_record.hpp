// The answers a master still owes on its link, as the links that keep them
// record them (`_owedAnswers`, written by the families' exchanges: a list of
// the master's own, its lists by serial line, or, on a base driver whose
// masters share one socket, its lists by master address; each list the
// requests left unanswered, oldest first), and where a master's exchanges
// start anew:
//
// - A connect confirmed, or a reconnect that succeeds, settles what the
//   master owed before it began (OwedBefore): the master answers in order,
//   so once it has confirmed the connect (or answered the reconnect's
//   request for its information) no answer of a request made before is
//   still to come, and no exchange after it pays for one that never came (a
//   master switched off never sends it). What the connect itself left
//   unanswered stays owed.
// - A serial line reopened by a reconnect carries no answer of the old
//   line: what the master owed is settled as it opens (link_opened_anew),
//   before anything goes out on it. (A connect opens a line of its own,
//   whose record begins empty.)
//
// An exchange changes a list only at its ends (what it settles goes from the
// front, what it leaves unanswered is appended, the one entry whose answer
// it takes in place of an owed one's goes back to the front), so the entries
// owed before a connect stay at the front of the list until they are
// settled.
#pragma once

#include "accessors.hpp"

#include <utility>
#include <vector>

namespace common {

namespace nb = nanobind;

namespace detail {

// Calls f(list) for every list of owed answers kept for `master`.
template <typename F>
void each_owed_list(nb::handle master, F &&f) {
    nb::object own = vb::getattr_opt(master, VB_STR("_owedAnswers"));
    if (own.is_valid()) {
        if (PyList_Check(own.ptr())) {
            f(own);
        } else if (PyDict_Check(own.ptr())) {
            nb::object lists = vb::checked(PyDict_Values(own.ptr()));
            for (Py_ssize_t i = 0, n = PyList_GET_SIZE(lists.ptr()); i < n; ++i) {
                nb::handle list = PyList_GET_ITEM(lists.ptr(), i);
                if (PyList_Check(list.ptr())) f(list);
            }
        }
    }
    nb::object base = vb::getattr_opt(master, VB_STR("baseDrv"));
    if (!base.is_valid() || base.is_none()) return;
    nb::object byAddress = vb::getattr_opt(base, VB_STR("_owedAnswers"));
    if (!byAddress.is_valid() || !PyDict_Check(byAddress.ptr())) return;
    nb::object address = vb::getattr_opt(master, VB_STR("address"));
    if (!address.is_valid() || !PyUnicode_Check(address.ptr())) return;
    PyObject *list = PyDict_GetItemWithError(byAddress.ptr(), address.ptr());
    if (!list && PyErr_Occurred()) throw nb::python_error();
    if (list && PyList_Check(list)) f(nb::handle(list));
}

} // namespace detail

// What `master` owes as it is made (a connect or reconnect beginning), and
// settle() once that has succeeded: those of them still owed then are
// settled. The entries are held, so that none of them can be mistaken for a
// new one made at its address.
class OwedBefore {
public:
    explicit OwedBefore(nb::handle master) {
        detail::each_owed_list(master, [&](nb::handle list) {
            if (PyList_GET_SIZE(list.ptr()) == 0) return;
            noted_.emplace_back(nb::borrow(list),
                                vb::checked(PyList_GetSlice(list.ptr(), 0, PY_SSIZE_T_MAX)));
        });
    }
    OwedBefore(const OwedBefore &) = delete;
    OwedBefore &operator=(const OwedBefore &) = delete;

    void settle() const {
        for (const auto &[list, before] : noted_) {
            const Py_ssize_t m = PyList_GET_SIZE(before.ptr());
            std::vector<bool> used(static_cast<std::size_t>(m), false);
            Py_ssize_t k = 0;
            for (; k < PyList_GET_SIZE(list.ptr()); ++k) {
                PyObject *entry = PyList_GET_ITEM(list.ptr(), k);
                Py_ssize_t j = 0;
                while (j < m && (used[j] || PyList_GET_ITEM(before.ptr(), j) != entry)) ++j;
                if (j == m) break;
                used[j] = true;
            }
            if (k > 0) vb::checked(PyList_SetSlice(list.ptr(), 0, k, nullptr));
        }
    }

private:
    std::vector<std::pair<nb::object, nb::object>> noted_;  // (list, its entries then)
};

// The link of `master` was opened anew (its serial line reopened): nothing it
// owed on the old one is owed any more.
inline void link_opened_anew(nb::handle master) {
    detail::each_owed_list(master, [](nb::handle list) {
        vb::checked(PyList_SetSlice(list.ptr(), 0, PyList_GET_SIZE(list.ptr()), nullptr));
    });
}

} // namespace common
