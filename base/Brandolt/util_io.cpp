// Package versions, HTTP requests through the module's pool manager, XML
// namespaces of element-tree nodes and file digests.
#include "brandolt.hpp"
#include "cleanup.hpp"
#include "arguments.hpp"
#include "converters.hpp"

namespace brandolt {
namespace {
namespace VB_UNIT {

// Callers take `print` and `open` from this module object, so a global of the same name in the
// package's own module is not what they call.
nb::handle builtins() { return VB_CONST(PyImport_ImportModule("builtins")); }

// The match of "\{.*\}" at the start of `text`, or the empty text.
nb::object namespace_part(nb::handle text) {
    // `re.match` anchors at the start, and the greedy `.*` runs to the last closing brace it can
    // reach: "{urn:a}tag" gives "{urn:a}", braces included.
    nb::object m = vb::call_method(vb::global(VB_STR("re")), VB_STR("match"),
                                   VB_CONST(PyUnicode_FromString("\\{.*\\}")), text);
    if (m.is_none()) return nb::str("");
    return vb::call_method(m, VB_STR("group"), 0);
}

VB_FUNCTION(checkModuleVersion, "mod, minVersion",
            ((vb::AsGiven<"a module, asked for its __name__ and __version__">) mod,
             (common::Text<"minVersion">) minVersion),
R"(Check minimum version of a module.

    Raises:
        RuntimeError: if the module's version is lower than minVersion
        TypeError: for a mod without a version (__version__) or a
            minVersion that is not a text
    )") {
    if (mod.is_none() || !vb::hasattr(mod, VB_STR("__version__")))
        vb::fail(PyExc_TypeError, "mod %R is no module with a version (__version__)", mod.ptr());
    nb::object version = vb::getattr(mod, VB_STR("__version__"));
    nb::object parse = vb::getattr(
        vb::getattr(vb::global(VB_STR("packaging")), VB_STR("version")), VB_STR("parse"));
    nb::object have = vb::call(parse, version);
    nb::object need = vb::call(parse, minVersion);
    // The parsed versions are compared, not their texts: as text "1.10" sorts below "1.9", as a
    // version it is the higher one. An equal version passes.
    if (vb::compare(have, need, Py_LT)) {
        // The name is read only for the message, so a module that is new enough needs no
        // `__name__`.
        nb::object name = vb::getattr(mod, VB_STR("__name__"));
        nb::object msg = vb::percent(
            VB_CONST(PyUnicode_FromString("Minimum required %s version is %s. Found: %s")),
            vb::items(name, minVersion, version));
        vb::call(vb::getattr(builtins(), VB_STR("print")), msg);
        vb::fail(PyExc_RuntimeError, msg);
    }
    return nb::none();
}

// What the request functions take: the URL and the method as texts, the
// keyword arguments handed to the pool manager's request as given.
using Url = common::Text<"url">;
using Method = common::Text<"method">;
using RequestArgs = vb::AsGiven<"keyword arguments of the pool manager's request, handed on as given">;

VB_FUNCTION(postUrl, "url, **kwargs", ((Url) url, (RequestArgs) kwargs),
R"(Read URL with Post data

    Raises:
        RequestException: if status is not 200
    )") {
    // The status check is made by readUrl, so a POST raises for the same responses as a GET. The
    // method goes in as the second positional argument.
    return vb::call_kw(vb::global(VB_STR("readUrl")), kwargs, url,
                       nb::handle(VB_STR("POST")));
}

VB_FUNCTION(readUrl, "url, method='GET', **kwargs",
            ((Url) url, (Method) method, (RequestArgs) kwargs),
R"(Read URL

    Raises:
        RequestException: if status is not 200
    )") {
    nb::object r = vb::call_kw(vb::global(VB_STR("readUrlNoException")), kwargs, url, method);
    nb::object status = vb::getattr(r, VB_STR("status"));
    // Only 200 itself passes; other success codes such as 204 raise too.
    if (!vb::equal(status, VB_CONST(PyLong_FromLong(200)))) {
        nb::object reason = vb::getattr(r, VB_STR("reason"));
        nb::object msg = vb::percent(VB_CONST(PyUnicode_FromString("%s %s")),
                                     vb::items(status, reason));
        // The caller never gets this response: read off what is left of its
        // body so that its connection goes back to the pool.
        nb::object drain = vb::getattr_opt(r, VB_STR("drain_conn"));
        // Draining has to come before the raise, which drops the last use of the response here. A
        // response object without `drain_conn` is accepted and simply not drained.
        if (drain.is_valid() && !drain.is_none()) vb::call(drain);
        // The exception gets the text, such as "404 Not Found", and the status again as a separate
        // argument.
        vb::raise("RequestException", msg, status);
    }
    return r;
}

VB_FUNCTION(postUrlNoException, "url, **kwargs", ((Url) url, (RequestArgs) kwargs),
R"(Read URL with Post data without exception)") {
    return vb::call_kw(vb::global(VB_STR("readUrlNoException")), kwargs, url,
                       nb::handle(VB_STR("POST")));
}

VB_FUNCTION(readUrlNoException, "url, method='GET', **kwargs",
            ((Url) url, (Method) method, (RequestArgs) kwargs),
R"(Read URL without exception. TypeError for a url or a method that is not a text.)") {
    nb::object http = vb::global(VB_STR("_http"));
    // The pool manager's request takes the method first, the reverse of this function's own order.
    // The response is returned whatever its status, but an error raised by the request itself
    // still reaches the caller.
    return vb::call_kw(vb::getattr(http, VB_STR("request")), kwargs, method, url);
}

VB_FUNCTION(filesha256, "filename, blockSize=1048576",
            ((common::Path<"filename">) filename, (common::Integer<"blockSize">) blockSize),
R"(Get sha256 of file.)") {
    // A block size below 1 would read nothing (or everything at once).
    nb::object size = nb::borrow(blockSize);
    // Checked before the file is opened, so a refused size leaves nothing to close.
    if (!vb::compare(size, VB_CONST(PyLong_FromLong(0)), Py_GT))
        vb::fail(PyExc_ValueError, "blockSize must be a positive integer");

    nb::object digest = vb::call_method(vb::global(VB_STR("hashlib")), VB_STR("sha256"));
    nb::object f =
        vb::call(vb::getattr(builtins(), VB_STR("open")), filename, nb::handle(VB_STR("rb")));
    // The second function runs only when reading or hashing throws; the normal path closes the
    // file after this block.
    vb::on_error([&] {
        for (;;) {
            nb::object block = vb::call_method(f, VB_STR("read"), size);
            // An empty block marks the end of the file. With the default size, 2500000 bytes come
            // as blocks of 1048576, 1048576 and 402848 before it.
            if (!vb::truthy(block)) break;
            vb::call_method(digest, VB_STR("update"), block);
        }
    }, [&] {
        // Close the file; an error of close must not hide the first one.
        common::call_quietly(f, VB_STR("close"));
    });
    // Outside the guarded block, so an error of this close is reported instead of a digest.
    vb::call_method(f, VB_STR("close"));
    // The result is the 32 raw bytes, not hexadecimal text.
    return vb::call_method(digest, VB_STR("digest"));
}

using Element = vb::AsGiven<"an element-tree element, read for its tag and attributes">;

VB_FUNCTION(getRootNamespace, "element", ((Element) element), R"(Get name space of a root node)") {
    return namespace_part(vb::getattr(element, VB_STR("tag")));
}

VB_FUNCTION(getRootSchema, "element", ((Element) element), R"(Get schema of a root node)") {
    nb::object found = nb::str("");
    // The first attribute named "{namespace}schemaLocation" gives the schema.
    vb::for_each(vb::getattr(element, VB_STR("attrib")), [&](nb::handle name) {
        nb::object ns = namespace_part(name);
        // The name must be exactly its own namespace part plus "schemaLocation":
        // "{urn:x}schemaLocation" matches, "{urn:x}noNamespaceSchemaLocation" does not.
        if (!vb::equal(name, vb::add(ns, VB_STR("schemaLocation")))) return true;
        // What is returned is the attribute name's namespace, such as "{urn:x}", not the
        // attribute's value.
        found = ns;
        return false;
    });
    return found;
}

VB_FUNCTION(getModuleVersions, "modules", ((common::Items<"modules">) modules),
R"(Get versions of modules. TypeError for modules that is no list.)") {
    nb::object metadata = vb::getattr(vb::global(VB_STR("importlib")), VB_STR("metadata"));
    nb::object not_found = vb::getattr(metadata, VB_STR("PackageNotFoundError"));
    nb::object report = nb::str("");
    vb::for_each(modules, [&](nb::handle item) {
        if (!vb::truthy(item)) return;
        const bool is_text = PyUnicode_Check(item.ptr());
        // A text is itself the package name to look up; any other item is taken as a module and
        // must have a `__name__`.
        nb::object name = is_text ? nb::borrow(item) : vb::getattr(item, VB_STR("__name__"));
        nb::object version;
        if (!is_text) version = vb::getattr_opt(item, VB_STR("__version__"));
        // A module's own `__version__` wins; the installed package metadata is asked only for
        // texts and for modules without that attribute.
        if (!version.is_valid()) {
            if (vb::Caught e = vb::attempt([&] {
                version = vb::call_method(metadata, VB_STR("version"), name);
            })) {
                // Only a package that is not found is handled here; any other error ends the whole
                // report.
                if (!e.matches(not_found)) e.rethrow();
                // A text naming no installed package gets no line, while a module in the same case
                // is listed as "unknown".
                if (is_text) return;
                version = nb::str("unknown");
            }
        }
        report = vb::add(report, vb::percent(VB_CONST(PyUnicode_FromString("%s = %s\n")),
                                             vb::items(name, version)));
    });
    return report;
}

} // namespace VB_UNIT
} // namespace
} // namespace brandolt
