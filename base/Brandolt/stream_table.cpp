// The process-data stream table: a PrettyTable whose first column holds the
// sample times and whose further columns, headed "name (type)", hold the
// values. It adds read-only views that split the headers into names and
// types and hand out the time column and the values as plain lists.
#include "brandolt.hpp"

namespace brandolt {
namespace {

using vb::Args;

PyObject *table_base = nullptr; // the PrettyTable class the table derives from

// Group 1 of `pattern` matched at the start of a data-column header.
nb::object header_part(nb::handle re, const char *pattern, nb::handle header) {
    nb::object match = vb::call_method(re, VB_STR("match"), pattern, header);
    if (match.is_none()) {
        nb::object msg = vb::percent(
            nb::str("Invalid stream table header %r: expected \"name (type)\""),
            nb::make_tuple(header));
        vb::fail(PyExc_ValueError, msg);
    }
    return vb::call_method(match, VB_STR("group"), 1);
}

nb::object Table_init(Args &a) {
    nb::handle self = a.self(), fieldNames = a[1];
    vb::call_method(nb::handle(table_base), VB_STR("__init__"), self, fieldNames);
    nb::object re = vb::global(VB_STR("re"));
    nb::list types, names;
    Py_ssize_t i = 0;
    for (nb::handle header : fieldNames) {
        if (i++ == 0) continue; // the time column
        types.append(header_part(re, ".*\\((.*)\\)", header));
        names.append(header_part(re, "(.*) \\(.*\\)", header));
    }
    vb::setattr(self, VB_STR("_types"), types);
    vb::setattr(self, VB_STR("_names"), names);
    return nb::none();
}

nb::object Table_types(Args &a) { return vb::getattr(a.self(), VB_STR("_types")); }
nb::object Table_names(Args &a) { return vb::getattr(a.self(), VB_STR("_names")); }

nb::object Table_isDict(Args &a) {
    return nb::bool_(nb::len(vb::getattr(a.self(), VB_STR("_names"))) >= 2);
}

nb::object Table_isRaw(Args &a) {
    if (vb::truthy(vb::getattr(a.self(), VB_STR("isDict")))) return nb::bool_(false);
    nb::object first = vb::item(vb::getattr(a.self(), VB_STR("_types")), 0);
    return nb::bool_(vb::equal(first, nb::str("bytes")));
}

nb::object Table_headerNames(Args &a) { return vb::getattr(a.self(), VB_STR("field_names")); }

nb::object rows_of(nb::handle self) { return vb::getattr(self, VB_STR("rows")); }

nb::object Table_datetimes(Args &a) {
    nb::list out;
    for (nb::handle row : rows_of(a.self())) out.append(vb::item(row, 0));
    return out;
}

nb::object Table_times(Args &a) {
    nb::object dt = vb::getattr(vb::global(VB_STR("datetime")), VB_STR("datetime"));
    nb::list out;
    for (nb::handle row : rows_of(a.self())) {
        nb::object t = vb::item(row, 0);
        out.append(nb::isinstance(t, dt) ? vb::call_method(t, VB_STR("time")) : t);
    }
    return out;
}

nb::object Table_timesStr(Args &a) {
    nb::list out;
    for (nb::handle row : rows_of(a.self())) {
        nb::object t = vb::item(row, 0);
        out.append(PyUnicode_Check(t.ptr()) ? t : nb::object(vb::str(t)));
    }
    return out;
}

// `count` and len(): the number of rows.
nb::object Table_count(Args &a) { return vb::getattr(a.self(), VB_STR("rowcount")); }

nb::object Table_values(Args &a) {
    nb::object names = vb::getattr(a.self(), VB_STR("_names"));
    nb::object rows = rows_of(a.self());
    bool isDict = vb::truthy(vb::getattr(a.self(), VB_STR("isDict")));
    nb::list out;
    for (nb::handle row : rows) {
        if (!isDict) {
            out.append(vb::item(row, 1));
            continue;
        }
        // Pairs names with the row's values up to the shorter of both.
        nb::dict d;
        nb::object values = vb::checked(PySequence_GetSlice(row.ptr(), 1, PY_SSIZE_T_MAX));
        Py_ssize_t n = std::min(nb::len(names), nb::len(values));
        for (Py_ssize_t i = 0; i < n; ++i) d[vb::item(names, i)] = vb::item(values, i);
        out.append(d);
    }
    return out;
}

} // namespace

void def_stream_table(nb::module_ &m) {
    nb::object base = vb::getattr(vb::global(VB_STR("prettytable")), VB_STR("PrettyTable"));
    table_base = nb::object(base).release().ptr();
    vb::Class c(m, "ProcessDataStreamTable", {base},
                "Process data stream table returned by "
                ":meth:`velmora.Quenlix.Quenlix.streamProcessDataStop`\n"
                "    or :meth:`velmora.Quenlix.Quenlix.readProcessDataStreamFile`.\n\n"
                "    For more functionality see documentation of prettytable_\n\n"
                "    .. _prettytable: https://github.com/prettytable/prettytable#readme\n    ");
    c.def("__init__", "self, fieldNames", Table_init,
          "Constructor.\n\n"
          "        :param fieldNames: header names, the time column first, then one\n"
          "            \"name (type)\" per data column\n        ");
    c.property("types", Table_types, nullptr, "List of stream process data field types");
    c.property("names", Table_names, nullptr, "List of stream process data field names");
    c.property("isRaw", Table_isRaw, nullptr, "Stream contains raw process data (bytes)");
    c.property("isDict", Table_isDict, nullptr, "Stream cointains record data (dict)");
    c.property("headerNames", Table_headerNames, nullptr, "List of header names");
    c.property("datetimes", Table_datetimes, nullptr,
               "List of process data time stamps (datetime, time or str)\n\n"
               "        Corresponds to first table column (time).\n        ");
    c.property("times", Table_times, nullptr,
               "List of process data time stamps (time or str)\n\n"
               "        Corresponds to first table column (time).\n        ");
    c.property("timesStr", Table_timesStr, nullptr,
               "List of process data time stamps (str)\n\n"
               "        Corresponds to first table column (time).\n        ");
    c.property("count", Table_count, nullptr, "Number of stream samples (rows)");
    c.property("values", Table_values, nullptr,
               "List of process data values\n\n"
               "        Multiple column values are converted to dictionaries (dict).\n        ");
    c.def("__len__", "self", Table_count, "Number of stream samples (rows).");
    c.finish();
}

} // namespace brandolt
