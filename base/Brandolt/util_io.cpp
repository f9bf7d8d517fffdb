// Package versions, HTTP requests through the module's pool manager, XML
// namespaces of element-tree nodes and file digests.
#include "functions.hpp"

namespace brandolt::fn {

namespace {

// The match of "\{.*\}" at the start of `text`, or the empty text.
nb::object namespace_part(nb::handle text) {
    static PyObject *pattern = vb::intern("\\{.*\\}");
    nb::object m = vb::call_method(vb::global(VB_STR("re")), VB_STR("match"), nb::handle(pattern),
                                   text);
    if (m.is_none()) return nb::str("");
    return vb::call_method(m, VB_STR("group"), 0);
}

} // namespace

nb::object checkModuleVersion(vb::Args &a) {
    nb::handle mod = a[0], minVersion = a[1];
    nb::object version = vb::getattr(mod, VB_STR("__version__"));
    nb::object parse = vb::getattr(
        vb::getattr(vb::global(VB_STR("packaging")), VB_STR("version")), VB_STR("parse"));
    nb::object have = vb::call(parse, version);
    nb::object need = vb::call(parse, minVersion);
    if (vb::compare(have, need, Py_LT)) {
        nb::object name = vb::getattr(mod, VB_STR("__name__"));
        nb::object msg = nb::str("Minimum required {} version is {}. Found: {}")
                             .format(vb::str(name), vb::str(minVersion), vb::str(version));
        vb::call(vb::getattr(vb::import("builtins"), VB_STR("print")), msg);
        vb::fail(PyExc_RuntimeError, msg);
    }
    return nb::none();
}

nb::object getModuleVersions(vb::Args &a) {
    nb::object metadata =
        vb::getattr(vb::global(VB_STR("importlib")), VB_STR("metadata"));
    nb::object not_found = vb::getattr(metadata, VB_STR("PackageNotFoundError"));
    nb::object report = nb::str("");
    nb::object it = vb::checked(PyObject_GetIter(a[0].ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        if (!vb::truthy(item)) continue;
        const bool is_text = PyUnicode_Check(item.ptr());
        nb::object name = is_text ? item : vb::getattr(item, VB_STR("__name__"));
        nb::object version;
        if (!is_text) version = vb::getattr(item, VB_STR("__version__"), nb::handle());
        if (!version.is_valid()) {
            try {
                version = vb::call_method(metadata, VB_STR("version"), name);
            } catch (nb::python_error &e) {
                if (!e.matches(not_found)) throw;
                if (is_text) continue;
                version = nb::str("unknown");
            }
        }
        nb::object line = nb::str("{} = {}\n").format(vb::str(name), vb::str(version));
        report = vb::add(report, line);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return report;
}

nb::object readUrlNoException(vb::Args &a) {
    nb::object http = vb::global(VB_STR("_http"));
    return vb::getattr(http, VB_STR("request"))(a[1], a[0], **a.kwargs());
}

nb::object readUrl(vb::Args &a) {
    nb::object r = vb::global(VB_STR("readUrlNoException"))(a[0], a[1], **a.kwargs());
    nb::object status = vb::getattr(r, VB_STR("status"));
    if (!vb::equal(status, nb::int_(200))) {
        nb::object reason = vb::getattr(r, VB_STR("reason"));
        nb::object msg = nb::str("{} {}").format(vb::str(status), vb::str(reason));
        // The caller never gets this response: read off what is left of its
        // body so that its connection goes back to the pool.
        nb::object drain = vb::getattr(r, VB_STR("drain_conn"), nb::none());
        if (!drain.is_none()) vb::call(drain);
        vb::raise("RequestException", msg, status);
    }
    return r;
}

nb::object postUrl(vb::Args &a) {
    return vb::global(VB_STR("readUrl"))(a[0], "POST", **a.kwargs());
}

nb::object postUrlNoException(vb::Args &a) {
    return vb::global(VB_STR("readUrlNoException"))(a[0], "POST", **a.kwargs());
}

nb::object filesha256(vb::Args &a) {
    nb::handle filename = a[0], blockSize = a[1];
    // A block size below 1 would read nothing (or everything at once).
    nb::object size = vb::checked(PyNumber_Index(blockSize.ptr()));
    if (!vb::compare(size, nb::int_(0), Py_GT))
        vb::fail(PyExc_ValueError, "blockSize must be a positive integer");

    nb::object digest = vb::call_method(vb::global(VB_STR("hashlib")), VB_STR("sha256"));
    nb::object f = vb::call(vb::getattr(vb::import("builtins"), VB_STR("open")), filename, "rb");
    try {
        for (;;) {
            nb::object block = vb::call_method(f, VB_STR("read"), size);
            if (!vb::truthy(block)) break;
            vb::call_method(digest, VB_STR("update"), block);
        }
    } catch (...) {
        // Close the file; an error of close must not hide the first one.
        PyObject *r = PyObject_CallMethodNoArgs(f.ptr(), VB_STR("close"));
        if (r)
            Py_DECREF(r);
        else
            PyErr_Clear();
        throw;
    }
    vb::call_method(f, VB_STR("close"));
    return vb::call_method(digest, VB_STR("digest"));
}

nb::object getRootNamespace(vb::Args &a) {
    return namespace_part(vb::getattr(a[0], VB_STR("tag")));
}

nb::object getRootSchema(vb::Args &a) {
    static PyObject *schemaLocation = vb::intern("schemaLocation");
    nb::object attrib = vb::getattr(a[0], VB_STR("attrib"));
    nb::object it = vb::checked(PyObject_GetIter(attrib.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object name = nb::steal(raw);
        nb::object ns = namespace_part(name);
        if (vb::equal(name, vb::add(ns, schemaLocation))) return ns;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::str("");
}

} // namespace brandolt::fn
