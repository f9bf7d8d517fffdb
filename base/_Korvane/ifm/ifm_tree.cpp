// The data-point tree services of IfmCommDriver: finding a node by its
// address, listing the services below a node, the value type and enum texts
// of a data point, and the two reads built on the tree (the description
// tags and the master's identification).
//
// A tree node is a dict as the master's "gettree" answer gives it:
// "identifier", "type" ("service", "data" or a structure), "subs" (the
// children) and, for a data point, "format" ("type", "valuation").
#include "ifm/ifm.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::ifm;

VB_EXTEND(IfmCommDriver, "IfmCommDriver");

nb::handle key(const char *k) { return vb::key_str(k); }

// str.startswith / str.endswith (a part that is no str raises TypeError).
bool tail_match(nb::handle s, nb::handle part, int direction) {
    // PyUnicode_Tailmatch gives 1 for a match, 0 for none and -1 with a Python error set, so the
    // error has to be told apart before the result is used as a truth value.
    const Py_ssize_t r = PyUnicode_Tailmatch(s.ptr(), part.ptr(), 0, PY_SSIZE_T_MAX, direction);
    if (r < 0) throw nb::python_error();
    return r == 1;
}
// Direction -1 compares at the start of the text, +1 at its end.
bool starts_with(nb::handle s, nb::handle prefix) { return tail_match(s, prefix, -1); }
bool ends_with(nb::handle s, const char *suffix) { return tail_match(s, nb::str(suffix), 1); }
nb::object substring(nb::handle s, Py_ssize_t from, Py_ssize_t to) {
    return vb::checked(PyUnicode_Substring(s.ptr(), from, to));
}
// The macro does not check its argument, so s must already be known to be a str.
Py_ssize_t length(nb::handle s) { return PyUnicode_GET_LENGTH(s.ptr()); }

// A "getdata" or "setdata" service address: longer than eight characters,
// "/" eighth from the end, "g" or "s" seventh, ending in "etdata".
bool get_set_data(nb::handle adr) {
    const Py_ssize_t n = length(adr);
    // More than eight characters means something is left once the eight of "/getdata" are cut off;
    // "/getdata" alone is therefore no match. The test also keeps the index n - 8 below from going
    // negative.
    if (n <= 8 || !ends_with(adr, "etdata")) return false;
    if (PyUnicode_ReadChar(adr.ptr(), n - 8) != '/') return false;
    // For "/a/getdata" n is 10: index 2 holds "/", index 3 the "g", and the last six characters
    // are the "etdata" tested above.
    const Py_UCS4 c = PyUnicode_ReadChar(adr.ptr(), n - 7);
    return c == 'g' || c == 's';
}

// Walks down one level per segment, comparing each segment with the "identifier" of the current
// node's children. The result has two shapes, a list of children or a single node dict, and a
// caller passing retData false must be ready for both.
nb::object tree_sub(nb::handle tree, nb::handle sub, bool retData, nb::handle name,
                    bool raise) {
    // Anything that is not a text is taken as a sequence of segments already split and is indexed
    // as it stands.
    nb::object parts = nb::borrow(sub);
    if (PyUnicode_Check(sub.ptr())) {
        nb::object s = nb::borrow(sub);
        // Only one slash is taken off each end; a doubled slash leaves an empty segment, which is
        // then looked up like any other identifier.
        if (length(s) > 0 && PyUnicode_ReadChar(s.ptr(), 0) == '/') s = substring(s, 1, length(s));
        // "" and "/" mean the root, whose children are returned even when retData asks for the
        // node. The recursion in services relies on this to list the children of the node it
        // passes as tree.
        if (length(s) == 0) return vb::getitem(tree, key("subs"));
        // The text is not empty here, so reading its last character is valid. "/a/b/" becomes
        // "a/b" and then the segments "a" and "b".
        if (PyUnicode_ReadChar(s.ptr(), length(s) - 1) == '/') s = substring(s, 0, length(s) - 1);
        parts = vb::checked(PyUnicode_Split(s.ptr(), nb::str("/").ptr(), -1));
    }
    nb::object node = nb::borrow(tree);
    // The loop has no end condition of its own: it is left by a return or the raise. i and node
    // advance together, so segment i is always looked for among the children of the node reached
    // by the segments before it.
    for (Py_ssize_t i = 0;; ++i) {
        nb::object found;
        if (vb::contains(node, key("subs"))) {
            nb::object first = vb::getitem(parts, nb::int_(i));
            // Returning false ends the search, so among children with the same identifier the
            // first one counts.
            vb::for_each(vb::getitem(node, key("subs")), [&](nb::handle child) {
                if (!vb::equal(vb::getitem(child, key("identifier")), first)) return true;
                found = nb::borrow(child);
                return false;
            });
        }
        // Reached both when the node has no "subs" at all and when none of its children carries
        // the identifier.
        if (!found.is_valid()) {
            if (!raise) return nb::none();
            vb::raise("NotSupportedError", nb::none(), name);
        }
        // With two segments, i = 0 leaves 2 - 0 = 2, so the walk descends; i = 1 leaves 1, so the
        // node just found is the target.
        if (vb::len(parts) - i > 1) {
            node = found;
            continue;
        }
        if (retData || !vb::contains(found, key("subs"))) return found;
        return vb::getitem(found, key("subs"));
    }
}

// The services below sub appended to result (see _getServices).
void services(nb::handle tree, nb::handle sub, nb::handle ident, nb::handle pre_, nb::handle name,
              bool strip_gs, nb::handle strip, nb::handle result) {
    // Without retData this is the list of children, or the node's dict when it has no "subs"; the
    // PyDict_Check calls below tell the two apart.
    nb::object node = tree_sub(tree, sub, false, name, true);
    nb::object s = nb::borrow(text_arg(sub, "sub"));
    // The trailing slash goes because every address below is built as pre + "/" + identifier and
    // would otherwise get two.
    if (length(s) > 0 && PyUnicode_ReadChar(s.ptr(), length(s) - 1) == '/')
        s = substring(s, 0, length(s) - 1);
    nb::object pre = nb::borrow(pre_);
    nb::object children = node;
    const bool is_service = PyDict_Check(node.ptr()) &&
                            vb::equal(vb::getitem(node, key("type")), nb::str("service"));
    if (is_service) {
        // sub names a service itself.
        const Py_ssize_t cut = vb::len(vb::getitem(node, key("identifier"))) + 1;
        // The service's own segment is cut off because the loop below appends it again. For
        // "/port/getdata" the cut is 7 + 1 = 8 of 13 characters, leaving "/port". A bare "getdata"
        // would give 7 - 8 = -1, which PyUnicode_Substring refuses, hence the lower bound of 0.
        pre = substring(s, 0, std::max<Py_ssize_t>(length(s) - cut, 0));
        // A list of one lets the loop below apply the same filtering and stripping to a single
        // service as to a node's children.
        children = vb::checked(PyList_New(0));
        vb::checked(PyList_Append(children.ptr(), node.ptr()));
    } else {
        if (PyDict_Check(node.ptr())) {
            // A data point sent without its services (a tree read to a
            // limited depth) offers none.
            nb::handle subs = vb::dict_get(node, key("subs"));
            children = subs.is_valid() ? nb::borrow(subs) : vb::checked(PyList_New(0));
        }
        // A sub that is not empty replaces the prefix handed in, with a leading slash added where
        // it lacks one. With an empty sub the handed-in prefix stays, which is how the recursion
        // passes down the address built so far.
        if (length(s) > 0)
            pre = PyUnicode_ReadChar(s.ptr(), 0) == '/' ? s : vb::add(nb::str("/"), s);
    }

    const bool has_ident = vb::truthy(ident);
    // The slash belongs to the comparison: ident "data" must not match an address ending in
    // "/getdata".
    nb::object tail = has_ident ? vb::add(nb::str("/"), ident) : nb::object();
    const bool stripping = vb::truthy(strip);
    vb::for_each(children, [&](nb::handle t) {
        nb::object adr = vb::add(vb::add(pre, nb::str("/")), vb::getitem(t, key("identifier")));
        if (vb::equal(vb::getitem(t, key("type")), nb::str("service"))) {
            // Tested on the full address, before anything is cut from it; after the next step an
            // ident of "getdata" could no longer match.
            if (has_ident && !tail_match(adr, tail, 1)) return;
            // "/a/getdata" has 10 characters and becomes "/a". A data point offering both
            // "getdata" and "setdata" therefore appears twice in the result; duplicates are not
            // removed.
            if (strip_gs && get_set_data(adr)) adr = substring(adr, 0, length(adr) - 8);
            // strip may be None, which the prefix test would refuse with a TypeError, so its truth
            // is checked first.
            if (stripping && starts_with(adr, strip))
                adr = substring(adr, length(strip), length(adr));
            vb::checked(PyList_Append(result.ptr(), adr.ptr()));
        } else if (vb::contains(t, key("subs"))) {
            // The child becomes the tree and its address the prefix. All levels append to the one
            // result list, which gives the depth-first order. Children below a service are not
            // visited.
            services(t, nb::str(""), ident, adr, name, strip_gs, strip, result);
        }
    });
}

nb::object service_list(nb::handle tree, nb::handle sub, nb::handle ident, nb::handle pre,
                        nb::handle name, bool strip_gs, nb::handle strip) {
    nb::object result = vb::checked(PyList_New(0));
    services(tree, sub, ident, pre, name, strip_gs, strip, result);
    return result;
}

// Callers pick the parts by position: 0 is the enum value list, 1 the type, 2 the valuation. raise
// only governs the complaint about a type that is no enum; the lookup of the node raises
// regardless.
nb::object value_info(nb::handle tree, nb::handle adr_, nb::handle name, bool raise) {
    nb::object adr = nb::borrow(adr_);
    if (PyUnicode_Check(adr.ptr()) && get_set_data(adr)) adr = substring(adr, 0, length(adr) - 8);
    // retData is set so that a data point with services below it comes back as its own dict, whose
    // "type" and "format" are needed here, and not as the list of those services.
    nb::object node = tree_sub(tree, adr, true, name, true);
    nb::object type = vb::getitem(node, key("type"));
    nb::object valuation = nb::none();
    // "data" only says that the node is a data point; the type of its value stands in "format".
    // Other nodes keep their own type and have no valuation.
    if (vb::equal(type, nb::str("data"))) {
        nb::object format = vb::getitem(node, key("format"));
        type = vb::getitem(format, key("type"));
        if (vb::contains(format, key("valuation"))) valuation = vb::getitem(format, key("valuation"));
    }
    nb::object values = nb::none();
    if (vb::equal(type, nb::str("enum"))) {
        values = vb::checked(PyDict_New());
        nb::object list = vb::getitem(valuation, key("valuelist"));
        vb::for_each(vb::call_method(list, VB_STR("items")), [&](nb::handle pair) {
            // The keys of "valuelist" are turned into integers, so an entry "1": "on" is found
            // under the number 1. _getMasterInfo depends on this when it looks up the fieldbus
            // type.
            nb::object k = vb::call(reinterpret_cast<PyObject *>(&PyLong_Type), vb::item(pair, 0));
            vb::dict_set(values, k, vb::item(pair, 1));
        });
    } else if (raise) {
        vb::fail(PyExc_TypeError,
                 vb::add(vb::add(nb::str("ifm: cannot get enum list: "), vb::str(adr)),
                         nb::str(" is not an enum")));
    }
    // With raise false a type other than enum still gets here, with None for the list but its type
    // and valuation filled in.
    return vb::tuple_of({values, type, valuation});
}

VB_STATIC(IfmCommDriver, _getTreeSub, "tree, sub, retData=False, name=None, raiseException=True",
          (tree, sub, retData, name, raiseException),
R"(The node of the tree at the address sub (a text, a leading and a trailing "/" ignored, or a list of identifiers): the node itself when retData or when it has no children, else its "subs" list. A missing node raises NotSupportedError naming name, or gives None when not raiseException.)") {
    return tree_sub(tree, sub, vb::truthy(retData), name, vb::truthy(raiseException));
}

VB_STATIC(IfmCommDriver, _getTreeValueList, "tree, adr, name=None, raiseException=True",
          (tree, adr, name, raiseException),
R"(The enum value list (value -> text) of the data point adr.)") {
    return vb::item(value_info(tree, adr, name, vb::truthy(raiseException)), 0);
}

VB_STATIC(IfmCommDriver, _getTreeType, "tree, adr, name=None, raiseException=True",
          (tree, adr, name, raiseException),
R"(The value type of the data point adr (for other nodes their own type).)") {
    // The enum check applies although only the type is wanted: with the default raiseException a
    // data point of another type raises TypeError, so asking for the type of an arbitrary node
    // needs raiseException false.
    return vb::item(value_info(tree, adr, name, vb::truthy(raiseException)), 1);
}

VB_STATIC(IfmCommDriver, _getTreeValueInfo, "tree, adr, name=None, raiseException=True",
          (tree, adr, name, raiseException),
R"((enum value list, value type, valuation) of the data point adr ("/getdata" or "/setdata" at its end ignored). A value type other than "enum" raises TypeError unless not raiseException (the list is None then); a missing data point always raises NotSupportedError.)") {
    return value_info(tree, adr, name, vb::truthy(raiseException));
}

VB_STATIC(IfmCommDriver, _getServicesEnd, "tree, sub=None, ident=None, pre='', name=None",
          (tree, sub, ident, pre, name),
R"(The last segments of the service addresses below sub, "getdata" and "setdata" services as their data point's name.)") {
    nb::object list = service_list(tree, sub, ident, pre, name, true, nb::none());
    nb::object result = vb::checked(PyList_New(0));
    vb::for_each(list, [&](nb::handle adr) {
        // One split from the right suffices: "/a/b" gives "/a" and "b". Taking the last item also
        // covers an address without a slash.
        nb::object parts = vb::checked(PyUnicode_RSplit(adr.ptr(), nb::str("/").ptr(), 1));
        vb::checked(PyList_Append(result.ptr(), vb::item(parts, vb::len(parts) - 1).ptr()));
    });
    return result;
}

VB_STATIC(IfmCommDriver, _hasService, "tree, sub=None, ident=None, pre=''", (tree, sub, ident, pre),
R"(Whether the tree holds the node sub (a node without children in its "subs" counts as absent).)") {
    // A missing node gives None and a node with an empty "subs" an empty list, both false; a
    // leaf's dict or a filled list is true.
    return nb::bool_(vb::truthy(tree_sub(tree, sub, false, nb::none(), false)));
}

VB_STATIC(IfmCommDriver, _getServices,
          "tree, sub='', ident=None, pre='', name=None, stripGetSetData=False, strip=None",
          (tree, sub, ident, pre, name, stripGetSetData, strip),
R"(The service addresses below sub, depth first in tree order.

ident: only services whose address ends with "/" + ident; stripGetSetData: a "getdata" or "setdata" service as its data point's address; strip: a prefix taken off. A missing sub raises NotSupportedError naming name.)") {
    return service_list(tree, sub, ident, pre, name, vb::truthy(stripGetSetData), strip);
}

// The description tags: one multi-read of every "getdata" below "devicetag".
nb::object tag_info(nb::handle address, nb::handle tree, nb::handle sendRcvFnc, nb::handle stat,
                    nb::handle noLock) {
    // The addresses keep their "/getdata" here, while _getMasterInfo lists "deviceinfo" with it
    // taken off and without a filter on the service name.
    nb::object list = service_list(tree, nb::str("devicetag"), nb::str("getdata"), nb::str(""),
                                   nb::none(), false, nb::none());
    return read_multi({address, sendRcvFnc, stat, nb::none(), nb::int_(-1), nb::none(), noLock,
                       nb::int_(0)},
                      multi_read(list, nb::str(""), nb::str("/devicetag/")));
}

VB_STATIC(IfmCommDriver, _getTagInfo, "address, tree, sendRcvFnc, stat, noLock=False",
          (address, tree, sendRcvFnc, stat, noLock),
R"(The master's description tags (tag name -> value), read with one multi-read.)") {
    return tag_info(address, tree, sendRcvFnc, stat, noLock);
}

VB_STATIC(IfmCommDriver, _getMasterInfo, "address, tree, options, sendRcvFnc, stat, noLock=False",
          (address, tree, options, sendRcvFnc, stat, noLock),
R"(The master's identification: "Address", "Product Name", then the "deviceinfo" values and the description tags under the names the front end shows ("Product Code", "Serial Number", ...; the fieldbus type as its text). A value the master does not report is left out.)") {
    nb::object list = service_list(tree, nb::str("deviceinfo"), nb::none(), nb::str(""), nb::none(),
                                   true, nb::none());
    nb::object info = read_multi({address, sendRcvFnc, stat, nb::none(), nb::int_(-1), nb::none(),
                                  noLock, nb::int_(0)},
                                 multi_read(list, nb::str(""), nb::str("/deviceinfo/")));
    nb::object result = vb::checked(PyDict_New());
    vb::dict_set(result, "Address", address);
    // Taken before the renaming, while the value is still under "productcode"; the same value
    // later appears again as "Product Code".
    nb::handle product = vb::dict_get(info, key("productcode"));
    if (product.is_valid()) vb::dict_set(result, "Product Name", product);
    // The tags join before the renaming so that names such as "applicationtag" are translated too.
    // A tag with the same name as a "deviceinfo" value replaces it.
    vb::call_method(info, VB_STR("update"), tag_info(address, tree, sendRcvFnc, stat, noLock));
    // The two tuples pair up by position, so a new name needs an entry at the same place in both,
    // and one more "s" in each format string to match the argument count.
    nb::object renamed = vb::call(
        vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("dictRename")), info,
        VB_CONST(Py_BuildValue("(ssssssssssss)", "productcode", "serialnumber", "swrevision",
                               "bootloaderrevision", "fieldbustype", "hwrevision", "vendor",
                               "devicefamily", "applicationtag", "applicationgroup",
                               "machinecode", "tenant")),
        VB_CONST(Py_BuildValue("(ssssssssssss)", "Product Code", "Serial Number",
                               "Firmware Version", "Bootloader Revision", "Fieldbus Type",
                               "Hardware Revision", "Vendor Name", "Device Family",
                               "Application Tag", "Application Group", "Machine Code", "Tenant")));
    vb::call_method(result, VB_STR("update"), renamed);
    nb::handle fieldbus = vb::dict_get(result, key("Fieldbus Type"));
    if (fieldbus.is_valid()) {
        nb::object value = nb::borrow(fieldbus);
        // The texts come from the tree, not from the master's answer. raise is true, so a fieldbus
        // type node that is missing or no enum makes the whole call fail.
        nb::object texts = vb::item(
            value_info(tree, nb::str("deviceinfo/fieldbustype"), nb::str("Fieldbus Type"), true), 0);
        nb::handle text = vb::dict_get(texts, value);
        // A number without an entry in the value list stays in the result as the number.
        if (text.is_valid()) vb::dict_set(result, "Fieldbus Type", text);
    }
    return result;
}

} // namespace VB_UNIT
} // namespace
