// A master's session record: the answers it still owes on its link, as the
// links that keep them record them (`_owedAnswers`, written by the
// families' exchanges: the master's own list, its list by the device its
// serial line is opened on, or, on a base driver whose masters share one
// socket, its list by master address; each list the requests left
// unanswered, oldest first).
//
// What the master owes stays owed whatever becomes of its link: a
// disconnect ends no answer the master still sends, nor does a serial line
// closed and opened again on the same device, which carries them on. A
// connect confirmed, or a reconnect that succeeds, settles what was owed
// before it began (OwedBefore): the master answers in order, so once it has
// confirmed the connect (or answered the reconnect's requests) no answer of
// a request made before is still to come, and no exchange after it pays for
// one that never came (a master switched off never sends it). What the
// connect itself left unanswered stays owed. Only a line on another device
// begins with nothing owed (its list is kept by that device).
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

// What `master` owes as it is made (a connect or reconnect beginning), and
// settle() once that has succeeded: those of them still owed then are
// settled. The entries are held, so that none of them can be mistaken for a
// new one made at its address.
class OwedBefore {
public:
    explicit OwedBefore(nb::handle master) {
        nb::object address = vb::getattr_opt(master, VB_STR("address"));
        nb::object base = vb::getattr_opt(master, VB_STR("baseDrv"));
        for (nb::handle owner : {master, nb::handle(base)}) {
            nb::object list;
            if (owner.is_valid()) list = vb::getattr_opt(owner, VB_STR("_owedAnswers"));
            // A list kept by address (the master's device, or the master on
            // its base driver's socket).
            if (list.is_valid() && PyDict_Check(list.ptr()) && address.is_valid()) {
                PyObject *found = PyDict_GetItemWithError(list.ptr(), address.ptr());
                if (!found && PyErr_Occurred()) throw nb::python_error();
                list = found ? nb::borrow(found) : nb::object();
            }
            if (list.is_valid() && PyList_Check(list.ptr()) && PyList_GET_SIZE(list.ptr()) > 0)
                noted_.emplace_back(list,
                                    vb::checked(PyList_GetSlice(list.ptr(), 0, PY_SSIZE_T_MAX)));
        }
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

} // namespace common
