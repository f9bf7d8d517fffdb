// The IO-Link vendor ID table of IoddMasterDriver: vendor ID -> manufacturer
// name, loaded once for the whole process into class attributes shared by
// every master driver.
//
// Up to two copies are read, both named after the last path component of
// _vendorUrl: the packaged copy beside the _KorvaneBase module file, and the
// user copy in _userDir, which wins when its version is higher. A download
// replaces the user copy only with a complete table of a higher version:
// the body of a successful answer is written to a temporary file of its own
// and read as a whole first; the new copy is written beside the user copy
// and moved over it in one step, so a reader finds either the old or the
// new table, never a partial one. A table declaring a DOCTYPE is refused,
// so no entity of the document is ever expanded.
//
// The operations are static and reach each other and the class attributes
// through the class IoddMasterDriver, looked up at each call.
#include "cleanup.hpp"
#include "converters.hpp"
#include "korvanebase.hpp"

namespace {
namespace VB_UNIT {

VB_EXTEND(IoddMasterDriver, "IoddMasterDriver");

// Directory of the user copy; set by the embedding application.
VB_ATTR(IoddMasterDriver, _userDir, nb::none());
// Where _updateVendorList downloads the table; its last path component names
// every copy of it.
VB_ATTR(IoddMasterDriver, _vendorUrl,
        nb::str("https://io-link.com/share/Downloads/Vendor_ID_Table.xml"));
// Version of the loaded table; 0 while none is loaded.
VB_ATTR(IoddMasterDriver, _vendorsVersion, nb::int_(0));

// The DocumentInfo element of the table, in the namespace of the common
// document schema it comes from.
constexpr const char *kDocumentInfo = "{http://www.profibus.com/Common/2007/08}DocumentInfo";

nb::object master_cls() { return vb::global(VB_STR("IoddMasterDriver")); }

nb::object os_path() { return vb::getattr(vb::global(VB_STR("os")), VB_STR("path")); }

nb::object join(nb::handle dir, nb::handle name) {
    return vb::call_method(os_path(), VB_STR("join"), dir, name);
}

bool exists(nb::handle file) {
    return vb::truthy(vb::call_method(os_path(), VB_STR("exists"), file));
}

// Remove a file of ours, on the way out of an error: a failure here must not
// hide the error being reported.
void remove_quietly(nb::handle file) {
    common::call_quietly(vb::global(VB_STR("os")), VB_STR("remove"), file);
}

// The file name of every copy: the last component of the path of _vendorUrl
// (query and fragment are not part of it).
nb::object table_name() {
    nb::object url = vb::getattr(master_cls(), VB_STR("_vendorUrl"));
    nb::object parts = vb::call_method(vb::import("urllib.parse"), VB_STR("urlsplit"), url);
    return vb::call_method(vb::import("posixpath"), VB_STR("basename"),
                           vb::getattr(parts, VB_STR("path")));
}

// The directory of the packaged copy: the one holding this module's file.
nb::object packaged_dir() {
    return vb::call_method(os_path(), VB_STR("dirname"), vb::global(VB_STR("__file__")));
}

// The parser's answer to a DOCTYPE: refusal. Entities can only be declared
// inside one, so the table's text is taken literally.
nb::object refuse_doctype(vb::Args &) {
    vb::raise("QuenlixException",
              nb::str("Vendor ID file must not contain a DOCTYPE declaration"));
}

nb::handle doctype_refuser() {
    return VB_ONCE(vb::make_function("doctype", "IoddMasterDriver._vendorTableDoctype",
                                     vb::getattr(vb::this_module(), VB_STR("__name__")),
                                     "*args", refuse_doctype));
}

// The root element of the table in `file` (a path or a file object).
nb::object parse_table(nb::handle file) {
    nb::object et = vb::global(VB_STR("ElementTree"));
    nb::object builder = vb::call(vb::getattr(et, VB_STR("TreeBuilder")));
    nb::object target = vb::getattr(vb::global(VB_STR("types")), VB_STR("SimpleNamespace"))(
        nb::arg("start") = vb::getattr(builder, VB_STR("start")),
        nb::arg("end") = vb::getattr(builder, VB_STR("end")),
        nb::arg("data") = vb::getattr(builder, VB_STR("data")),
        nb::arg("close") = vb::getattr(builder, VB_STR("close")),
        nb::arg("doctype") = doctype_refuser());
    nb::object parser = vb::getattr(et, VB_STR("XMLParser"))(nb::arg("target") = target);
    nb::object tree = vb::call_method(et, VB_STR("parse"), file, parser);
    return vb::call_method(tree, VB_STR("getroot"));
}

// int(text) of an attribute; a missing attribute raises KeyError.
nb::object int_attr(nb::handle element, PyObject *name) {
    nb::object text = vb::getitem(vb::getattr(element, VB_STR("attrib")), name);
    return vb::checked(PyNumber_Long(text.ptr()));
}

// Write `data` to a new file of a unique name in `dir` (None: the system's
// temporary directory) and return its path. With `sync` the bytes are on
// disk before the path is returned. The file is removed again when writing
// fails.
nb::object write_new(nb::handle dir, nb::handle name, nb::handle data, bool sync) {
    nb::object os = vb::global(VB_STR("os"));
    nb::object made = vb::getattr(vb::global(VB_STR("tempfile")), VB_STR("mkstemp"))(
        nb::arg("prefix") = vb::add(name, nb::str(".")), nb::arg("suffix") = ".tmp",
        nb::arg("dir") = dir);
    nb::object fd = vb::item(made, 0), path = vb::item(made, 1);
    vb::on_error([&] {
        nb::object f;
        vb::on_error([&] {
            f = vb::call(vb::getattr(vb::import("builtins"), VB_STR("open")), fd, "wb");
        }, [&] {
            common::call_quietly(os, VB_STR("close"), fd);
        });
        vb::on_error([&] {
            vb::call_method(f, VB_STR("write"), data);
            vb::call_method(f, VB_STR("flush"));
            if (sync) vb::call_method(os, VB_STR("fsync"), fd);
        }, [&] {
            common::call_quietly(f, VB_STR("close"));
        });
        vb::call_method(f, VB_STR("close"));
    }, [&] {
        remove_quietly(path);
    });
    return path;
}

VB_STATIC(IoddMasterDriver, clearVendorList, "", (),
R"(Forget the loaded vendor ID table; the next look-up loads it again.)") {
    nb::object cls = master_cls();
    vb::setattr(cls, VB_STR("_vendors"), nb::dict());
    vb::setattr(cls, VB_STR("_vendorsVersion"), nb::int_(0));
    return nb::none();
}

VB_STATIC(IoddMasterDriver, _readVendorList, "", (),
R"(Load the vendor ID table unless it is loaded: the user copy when its version is higher than the packaged copy's, else the packaged copy (_vendors None when neither exists).)") {
    nb::object cls = master_cls();
    if (vb::truthy(vb::getattr(cls, VB_STR("_vendors")))) return nb::none();
    nb::object packaged = vb::call_method(cls, VB_STR("_readVendorListEx"));
    nb::object user = vb::call_method(cls, VB_STR("_readVendorListEx"),
                                      vb::kw<"path">(vb::getattr(cls, VB_STR("_userDir"))));
    nb::object chosen =
        vb::compare(vb::item(user, 0), vb::item(packaged, 0), Py_GT) ? user : packaged;
    // Both copies were read: replace the cache as a whole.
    vb::setattr(cls, VB_STR("_vendors"), vb::item(chosen, 1));
    vb::setattr(cls, VB_STR("_vendorsVersion"), vb::item(chosen, 0));
    return nb::none();
}

VB_STATIC(IoddMasterDriver, _readVendorListEx, "file=None, path=None",
          ((vb::AsGiven<"a file path (a text or a path object) for the XML reader; false: none">)
               file,
           (vb::AsGiven<"a directory path for the file operations; false: the packaged copy's">)
               path),
R"(Read one copy of the vendor ID table: (version, {vendor ID: manufacturer name}).

Without file, the copy in path (default: the packaged copy's directory) is read, and (0, None) is returned when it does not exist.)") {
    nb::object f = nb::borrow(file);
    if (!vb::truthy(f)) {
        nb::object dir = vb::truthy(path) ? nb::borrow(path) : packaged_dir();
        f = join(dir, table_name());
        if (!exists(f)) return vb::tuple_of({nb::int_(0), nb::none()});
    }
    nb::object root = parse_table(f);
    nb::object ns =
        vb::call_method(vb::global(VB_STR("Brandolt")), VB_STR("getRootNamespace"), root);

    // The version: DocumentInfo of the document schema, else a first child
    // element named DocumentInfo in any namespace.
    nb::object info = vb::call_method(root, VB_STR("find"), nb::str(kDocumentInfo));
    if (info.is_none()) {
        bool found = vb::len(root) > 0;
        if (found) {
            info = vb::item(root, 0);
            nb::object tag = vb::getattr(info, VB_STR("tag"));
            found = PyUnicode_Check(tag.ptr()) &&
                    vb::truthy(vb::call_method(tag, VB_STR("endswith"), "DocumentInfo"));
        }
        if (!found)
            vb::raise("QuenlixException",
                      nb::str("Could not find DocumentInfo in Vendor ID file"));
    }
    nb::object version = int_attr(info, VB_STR("Version"));

    nb::object manufacturer = vb::add(ns, nb::str("Manufacturer"));
    nb::object name_path = vb::add(vb::add(ns, nb::str("ManufacturerInfo/")),
                                   vb::add(ns, nb::str("ManufacturerName")));
    nb::dict vendors;
    vb::for_each(root, [&](nb::handle child) {
        if (!vb::equal(vb::getattr(child, VB_STR("tag")), manufacturer)) return;
        nb::object id = int_attr(child, VB_STR("ID"));
        nb::object name = vb::call_method(child, VB_STR("find"), name_path);
        vb::setitem(vendors, id, vb::getattr(name, VB_STR("text")));
    });
    return vb::tuple_of({version, vendors});
}

VB_STATIC(IoddMasterDriver, deleteUserVendorList, "", (),
R"(Delete the user copy of the vendor ID table, if there is one; the loaded table stays.)") {
    nb::object dir = vb::getattr(master_cls(), VB_STR("_userDir"));
    if (!vb::truthy(dir)) return nb::none();
    nb::object file = join(dir, table_name());
    if (exists(file)) vb::call_method(vb::global(VB_STR("os")), VB_STR("remove"), file);
    return nb::none();
}

VB_STATIC(IoddMasterDriver, _updateVendorList, "checkOnly=False",
          ((common::Flag<"checkOnly">) checkOnly),
R"(Download the vendor ID table from _vendorUrl: True when it is newer than the loaded one.

Unless checkOnly, a newer table becomes the user copy in _userDir and is loaded.)") {
    nb::object cls = master_cls();
    nb::object name = table_name();

    // Only a complete answer of status 200 is a table; anything else fails
    // here, before a file is written.
    nb::object data;
    if (vb::Caught e = vb::attempt([&] {
        nb::object answer = vb::call_method(vb::global(VB_STR("Brandolt")), VB_STR("readUrl"),
                                            vb::getattr(cls, VB_STR("_vendorUrl")));
        data = vb::getattr(answer, VB_STR("data"));
    })) {
        nb::object failed = vb::getattr(
            vb::getattr(vb::global(VB_STR("urllib3")), VB_STR("exceptions")),
            VB_STR("MaxRetryError"));
        if (!e.matches(failed) && !vb::matches(e, "RequestException")) e.rethrow();
        nb::object text = vb::add(nb::str("Failed to download vendor ID table: "), vb::str(e.value()));
        vb::raise("QuenlixException", text);
    }

    // Read the download as a whole from a file of its own; it is not kept.
    nb::object temp = write_new(nb::none(), name, data, false);
    nb::object version;
    vb::on_error([&] {
        version = vb::item(vb::call_method(cls, VB_STR("_readVendorListEx"), vb::kw<"file">(temp)),
                           0);
    }, [&] {
        remove_quietly(temp);
    });
    vb::call_method(vb::global(VB_STR("os")), VB_STR("remove"), temp);

    vb::call_method(cls, VB_STR("_readVendorList"));
    bool newer = vb::compare(version, vb::getattr(cls, VB_STR("_vendorsVersion")), Py_GT);
    if (newer && !checkOnly.value) {
        nb::object dir = vb::getattr(cls, VB_STR("_userDir"));
        if (!vb::truthy(dir))
            vb::raise("QuenlixException",
                      nb::str("No user directory for the vendor ID table: _userDir is not set"));
        nb::object staged = write_new(dir, name, data, true);
        vb::on_error([&] {
            vb::call_method(vb::global(VB_STR("os")), VB_STR("replace"), staged,
                            join(dir, name));
        }, [&] {
            remove_quietly(staged);
        });
        vb::setattr(cls, VB_STR("_vendors"), nb::dict());
        vb::call_method(cls, VB_STR("_readVendorList"));
    }
    return nb::bool_(newer);
}

} // namespace VB_UNIT
} // namespace
