// The process-data stream table: a PrettyTable whose first column holds the
// sample times and whose further columns, headed "name (type)", hold the
// values. It adds read-only views that split the headers into names and
// types and hand out the time column and the values as plain lists.
//
// PrettyTable registers bound methods of the table as the change call-backs
// of its own option dictionaries (align, valign, the formats, the widths),
// which makes every table a reference cycle: a dropped table would wait for
// a full collection of the cycle collector, and a long stream's table, its
// rows kept out of the collector's care, never brings that collection
// nearer (a program streaming in segments grew by every table). The
// constructor hands those dictionaries call-backs that reach the table
// through a weak reference instead, so a table is freed with its last
// reference; the call-backs run the same functions on the same table.
#include "brandolt.hpp"
#include "converters.hpp"

#include <algorithm>

namespace brandolt {
namespace {
namespace VB_UNIT {

VB_CLASS(Table, "ProcessDataStreamTable", "prettytable.PrettyTable",
R"(Process data stream table returned by :meth:`velmora.Quenlix.Quenlix.streamProcessDataStop`
    or :meth:`velmora.Quenlix.Quenlix.readProcessDataStreamFile`.

    For more functionality see documentation of prettytable_

    .. _prettytable: https://github.com/prettytable/prettytable#readme
    )");

VB_CLASS(OptionCallback, "ProcessDataStreamTable._OptionCallback", "",
R"(The change call-back of an option dictionary of a table: function(table, field_name, old_value, new_value) for the table, which it refers to weakly; nothing once the table is gone.)");

// The table the call-back refers to; an invalid object once it is gone.
nb::object table_of(nb::handle self) {
    nb::object ref = vb::getattr(self, VB_STR("_table"));
    PyObject *table = nullptr;
    if (vb::compat::weakref_get(ref.ptr(), &table) < 0) throw nb::python_error();
    return nb::steal(table);
}

VB_METHOD(OptionCallback, __init__, "self, table, function",
          (self, (vb::AsGiven<"the table, held by a weak reference">) table,
           (vb::AsGiven<"the table's change call-back function, called as given">) function),
R"(The call-back running function for table, holding table by a weak reference.)") {
    vb::setattr(self, VB_STR("_table"), vb::checked(PyWeakref_NewRef(table.ptr(), nullptr)));
    vb::setattr(self, VB_STR("_function"), function);
    return nb::none();
}

using OptionValue = vb::AsGiven<"handed to the function as given">;

VB_METHOD(OptionCallback, __call__, "self, field_name, old_value, new_value",
          (self, (OptionValue) field_name, (OptionValue) old_value, (OptionValue) new_value),
R"(function(table, field_name, old_value, new_value) while the table lives; else None.)") {
    nb::object table = table_of(self);
    if (!table.is_valid()) return nb::none();
    return vb::call(vb::getattr(self, VB_STR("_function")), table, field_name, old_value,
                    new_value);
}

VB_METHOD(OptionCallback, __deepcopy__, "self, memo",
          (self, (vb::AsGiven<"the memo of the deep copy being made">) memo),
R"(The call-back of the table's deep copy (the copy of a table being copied, from memo); a call-back whose table is gone is copied as itself.)") {
    nb::object table = table_of(self);
    if (!table.is_valid()) return nb::borrow(self);
    nb::object copied = vb::call_method(vb::global(VB_STR("copy")), VB_STR("deepcopy"), table, memo);
    return vb::call(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))), copied,
                    vb::getattr(self, VB_STR("_function")));
}

// Group 1 of `pattern` matched at the start of a data-column header.
nb::object header_part(nb::handle re, nb::handle pattern, nb::handle header) {
    nb::object match = vb::call_method(re, VB_STR("match"), pattern, header);
    if (match.is_none()) {
        nb::handle fmt = VB_CONST(
            PyUnicode_FromString("Invalid stream table header %r: expected \"name (type)\""));
        vb::fail(PyExc_ValueError, vb::percent(fmt, vb::items(header)));
    }
    return vb::call_method(match, VB_STR("group"), 1);
}

VB_METHOD(Table, __init__, "self, fieldNames", (self, (common::Items<"fieldNames">) fieldNames),
R"doc(Constructor.

        :param fieldNames: header names, the time column first, then one
            "name (type)" per data column
        )doc") {
    // The table's own base, as the class was built: PrettyTable.
    auto *cls = reinterpret_cast<PyTypeObject *>(VB_THIS_CLASS(Table).ptr());
    nb::object base = nb::borrow(PyTuple_GET_ITEM(cls->tp_bases, 0));
    vb::call_method(base, VB_STR("__init__"), self, fieldNames);
    // The option dictionaries' call-backs that are bound methods of this
    // table: the same functions, reaching the table weakly (see the top).
    nb::handle callbackClass = VB_THIS_CLASS(OptionCallback);
    nb::object attributes = vb::getattr(self, VB_STR("__dict__"));
    for (nb::handle value : vb::list_of(vb::call_method(attributes, VB_STR("values")))) {
        if (!PyDict_Check(value.ptr())) continue;
        nb::object callback = vb::getattr_opt(value, VB_STR("callback"));
        if (!callback.is_valid() || !PyMethod_Check(callback.ptr()) ||
            PyMethod_Self(callback.ptr()) != self.ptr())
            continue;
        vb::setattr(value, VB_STR("callback"),
                    vb::call(callbackClass, self, nb::handle(PyMethod_Function(callback.ptr()))));
    }
    nb::object re = vb::global(VB_STR("re"));
    nb::handle type_pattern = VB_CONST(PyUnicode_FromString(".*\\((.*)\\)"));
    nb::handle name_pattern = VB_CONST(PyUnicode_FromString("(.*) \\(.*\\)"));
    nb::list types, names;
    Py_ssize_t i = 0;
    vb::for_each(fieldNames, [&](nb::handle header) {
        if (i++ == 0) return; // the time column
        types.append(header_part(re, type_pattern, header));
        names.append(header_part(re, name_pattern, header));
    });
    vb::setattr(self, VB_STR("_types"), types);
    vb::setattr(self, VB_STR("_names"), names);
    return nb::none();
}

VB_ALIAS(Table, types, "_types", R"(List of stream process data field types)");
VB_ALIAS(Table, names, "_names", R"(List of stream process data field names)");

VB_GETTER(Table, isRaw, R"(Stream contains raw process data (bytes))") {
    if (vb::truthy(vb::getattr(self, VB_STR("isDict")))) return nb::bool_(false);
    nb::object first = vb::item(vb::getattr(self, VB_STR("_types")), 0);
    return nb::bool_(vb::equal(first, VB_STR("bytes")));
}

VB_GETTER(Table, isDict, R"(Stream cointains record data (dict))") {
    return nb::bool_(vb::len(vb::getattr(self, VB_STR("_names"))) >= 2);
}

VB_ALIAS(Table, headerNames, "field_names", R"(List of header names)");

nb::object rows_of(nb::handle self) { return vb::getattr(self, VB_STR("rows")); }

VB_GETTER(Table, datetimes, R"(List of process data time stamps (datetime, time or str)

        Corresponds to first table column (time).
        )") {
    nb::list out;
    vb::for_each(rows_of(self), [&](nb::handle row) { out.append(vb::item(row, 0)); });
    return out;
}

VB_GETTER(Table, times, R"(List of process data time stamps (time or str)

        Corresponds to first table column (time).
        )") {
    nb::object dt = vb::getattr(vb::global(VB_STR("datetime")), VB_STR("datetime"));
    nb::list out;
    vb::for_each(rows_of(self), [&](nb::handle row) {
        nb::object t = vb::item(row, 0);
        out.append(nb::isinstance(t, dt) ? vb::call_method(t, VB_STR("time")) : t);
    });
    return out;
}

VB_GETTER(Table, timesStr, R"(List of process data time stamps (str)

        Corresponds to first table column (time).
        )") {
    nb::list out;
    vb::for_each(rows_of(self), [&](nb::handle row) {
        nb::object t = vb::item(row, 0);
        out.append(PyUnicode_Check(t.ptr()) ? t : nb::object(vb::str(t)));
    });
    return out;
}

// `count` and len(): the number of rows.
VB_ALIAS(Table, count, "rowcount", R"(Number of stream samples (rows))");

VB_GETTER(Table, values, R"(List of process data values

        Multiple column values are converted to dictionaries (dict).
        )") {
    nb::object names = vb::getattr(self, VB_STR("_names"));
    nb::object rows = rows_of(self);
    bool isDict = vb::truthy(vb::getattr(self, VB_STR("isDict")));
    nb::list out;
    vb::for_each(rows, [&](nb::handle row) {
        if (!isDict) {
            out.append(vb::item(row, 1));
            return;
        }
        // Pairs names with the row's values up to the shorter of both.
        nb::dict d;
        nb::object values = vb::checked(PySequence_GetSlice(row.ptr(), 1, PY_SSIZE_T_MAX));
        Py_ssize_t n = std::min(vb::len(names), vb::len(values));
        for (Py_ssize_t i = 0; i < n; ++i) vb::dict_set(d, vb::item(names, i), vb::item(values, i));
        out.append(d);
    });
    return out;
}

VB_METHOD(Table, __len__, "self", (self), R"(Number of stream samples (rows).)") {
    return vb::getattr(self, VB_STR("rowcount"));
}

} // namespace VB_UNIT
} // namespace
} // namespace brandolt
