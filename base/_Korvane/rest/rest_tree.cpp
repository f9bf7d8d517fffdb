// RestMasterDriver.RestMasterCommands: browsing the API description. The
// description is the OpenAPI document as the host's YAML loader gives it
// (the master's own when a command set loaded one, else the description
// file's); "paths" maps each path to its methods. getTree lists paths,
// getTreeTags the tags, helpTree writes a help text: an address list, one
// signature line per operation, or a detailed listing of parameters,
// request body ("Arguments") and answer ("Returns") built by the static
// look-ups below: the schema look-ups are C++ functions the walks call
// directly; the text builders call one another through the generic class.
//
// Only "get", "post" and "delete" of a path item count as methods (the
// words _isAdrSpec splits off again); other keys, such as a path's
// "parameters", are passed over. A "$ref" chain that returns to itself, or a
// schema that contains itself through properties, items or alternatives,
// raises DriverException naming the reference: the references being walked
// are kept on a stack per thread.
#include "rest/rest.hpp"

#include <vector>

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::rest;

VB_EXTEND(RestMasterCommands, "RestMasterDriver.RestMasterCommands");

// Looks the class up through the master class on each call and keeps no reference between calls,
// so the code holds no pointer to a class object of its own.
nb::object commands_cls() { return vb::getattr(master_cls(), VB_STR("RestMasterCommands")); }

// Calls a static through the attribute of the generic class, not as a C++ function, so a builder
// replaced on that class is the one the other builders reach. The name and the argument order
// therefore have to match the signature string of the static.
template <typename... A> nb::object look_up(PyObject *name, A &&...args) {
    return vb::call_method(commands_cls(), name, std::forward<A>(args)...);
}

// mapping.get(key), None for a missing key (key an interned name).
nb::object get(nb::handle mapping, PyObject *key) {
    if (PyDict_Check(mapping.ptr())) {
        // The result is a borrowed reference, and null means either a missing key or a failed
        // comparison. PyErr_Occurred tells the two apart. A key stored with the value None looks
        // the same to callers as a missing one.
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key);
        if (!v && PyErr_Occurred()) throw nb::python_error();
        return v ? nb::borrow(v) : nb::none();
    }
    // A mapping that is not a dict answers through its own get method, so the look-ups do not
    // depend on the loader handing out plain dicts.
    return vb::call_method(mapping, VB_STR("get"), nb::handle(key));
}

bool is_method(nb::handle key) {
    // The comparison is exact, so an upper-case "GET" or a key such as "put" does not count as a
    // method.
    for (const char *m : {"get", "post", "delete"})
        if (vb::equal(key, nb::str(m))) return true;
    return false;
}

// The methods of a path item, in document order.
nb::list methods_of(nb::handle item) {
    nb::list out;
    // Iterating a mapping yields its keys. The order matters to callers: _rawGetTree keeps the
    // first method in the short modes, and tree_info without a method ends with the last.
    vb::for_each(item, [&](nb::handle key) {
        if (is_method(key)) out.append(key);
    });
    return out;
}

std::string text_of(nb::handle v) {
    nb::object s = vb::str(v);
    Py_ssize_t n = 0;
    // The buffer belongs to the string object s, so it is copied into the std::string before s
    // goes out of scope. Copying by length keeps the text whole even if it contains a null
    // character.
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw nb::python_error();
    return std::string(p, static_cast<std::size_t>(n));
}

// ---------------------------------------------------------------------------
// The walk: the references being described (followed into a member, an
// array's items or an alternative); meeting one of them again inside itself
// is a cycle.
// ---------------------------------------------------------------------------
thread_local std::vector<std::string> walking;

// Scope guard for one entry of the stack: the constructor pushes, the destructor pops, so the
// stack is restored on a normal return and when an exception passes through. A guard has to be a
// named local that lives as long as the recursive call it protects. It records just the node's own
// "$ref"; longer chains of references are checked in def_of.
struct Walk {
    bool pushed = false;
    // Enters the reference of `node` (its "$ref"), if it has one.
    explicit Walk(nb::handle node) {
        // Callers pass whatever they find, for example None for an array without "items". Such
        // nodes carry no reference and leave the stack alone.
        if (!PyDict_Check(node.ptr())) return;
        nb::handle ref = vb::dict_get(node, nb::str("$ref"));
        if (!ref.is_valid() || !vb::truthy(ref)) return;
        std::string text = text_of(ref);
        // The check comes before the push. Example: a body refers to Node, whose member child
        // refers to Node again. The body's own reference was resolved without a guard, so the
        // first child pushes Node, and the child inside it finds Node on the stack and raises.
        for (const std::string &w : walking)
            if (w == text)
                vb::raise("DriverException",
                          vb::percent(nb::str("REST API description: %s contains itself"),
                                      vb::items(nb::borrow(ref))));
        walking.push_back(std::move(text));
        // Set after the push, so the destructor takes away just what this guard added. When the
        // constructor raises, no destructor runs and nothing was pushed.
        pushed = true;
    }
    ~Walk() {
        // Guards are locals of nested calls and end in reverse order, so the last entry is the one
        // this guard pushed.
        if (pushed) walking.pop_back();
    }
    // A copy would pop the same entry a second time and unbalance the stack for the walks further
    // out.
    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;
};

// ---------------------------------------------------------------------------
// Schema look-ups. They read the description only; the walks of the help
// text call them directly (the statics below hand out the same functions).
// ---------------------------------------------------------------------------
nb::object tree_ref(nb::handle yaml, nb::handle ref) {
    // "#/components/schemas/Port" splits into "#", "components", "schemas" and "Port". The loop
    // starts at 1 to skip the "#", then descends one key per part from the document root. The last
    // part becomes the name, here `Port` between grave accents, which is how the help text marks a
    // referenced type.
    nb::object parts = vb::call_method(ref, VB_STR("split"), nb::str("/"));
    nb::object node = nb::borrow(yaml);
    const Py_ssize_t n = vb::len(parts);
    for (Py_ssize_t i = 1; i < n; ++i) node = vb::getitem(node, vb::item(parts, i));
    return vb::tuple_of({node, join({nb::str("`"), vb::item(parts, n - 1), nb::str("`")})});
}

// (the definition adef stands for, the name of its first reference or "").
std::pair<nb::object, nb::object> def_of(nb::handle yaml, nb::handle adef) {
    // Example: for a node referring to A, where A is itself just a reference to B, the result is
    // B's definition with the name of A. A node without a reference comes back unchanged with the
    // empty name, which callers use to recognise an inline schema.
    nb::object node = nb::borrow(adef);
    nb::object name = nb::str("");
    // The references followed in this one call. It is separate from the walking stack because the
    // same reference may be resolved many times side by side; returning to one within a single
    // chain is what would loop forever.
    std::vector<nb::object> chain;
    for (;;) {
        nb::object ref = get(node, VB_STR("$ref"));
        if (!vb::truthy(ref)) break;
        for (const nb::object &seen : chain)
            if (vb::equal(seen, ref))
                vb::raise("DriverException",
                          vb::percent(nb::str("REST API description: reference %s refers to itself"),
                                      vb::items(ref)));
        chain.push_back(ref);
        nb::object target = tree_ref(yaml, ref);
        // Taken on the first step alone, so later links of the chain do not replace the name the
        // document used at this place.
        if (chain.size() == 1) name = vb::item(target, 1);
        node = vb::item(target, 0);
    }
    return {node, name};
}

bool is_annot(nb::handle adef) {
    bool found = false;
    vb::for_each(vb::getattr(commands_cls(), VB_STR("_annots")), [&](nb::handle key) {
        // Returning false ends the iteration. That is needed here: found is overwritten for each
        // key, so going on after a hit would let a later, absent key reset it.
        found = vb::contains(adef, key);
        return !found;
    });
    return found;
}

nb::object schema_type_name(nb::handle adef) {
    // The "type" key is read as required, so combined schemas, which may lack it, have to be
    // sorted out with is_annot first, as schema_of and _getPropInfo do.
    nb::object type = vb::getitem(adef, nb::handle(VB_STR("type")));
    // Just strings get the prefix: a string with "enum" becomes "enum_string", while an integer
    // with "enum" stays "integer". _getSimpleInfo relies on the prefix to decide whether to list
    // the values.
    if (vb::equal(type, nb::str("string")) && vb::truthy(get(adef, VB_STR("enum"))))
        return vb::add(nb::str("enum_"), type);
    return type;
}

nb::object schema_of(nb::handle yaml, nb::handle tdef) {
    // Description and examples come from tdef itself, the parameter or media type, and not from
    // the schema it points to. _getTypeInfo reads the example of the schema separately and gives
    // it the lower rank.
    nb::object description = get(tdef, VB_STR("description"));
    // An array keeps its inner type under "items", whereas parameters and media types carry no
    // "type" at this level and keep it under "schema".
    const char *key = vb::equal(get(tdef, VB_STR("type")), nb::str("array")) ? "items" : "schema";
    // "examples" wins over "example". The flag several records which one was used, since the first
    // is a mapping of named examples and the second a single value, and _getExampInfo prints them
    // differently.
    nb::object examples = get(tdef, VB_STR("examples"));
    const bool several = vb::truthy(examples);
    if (!several) examples = get(tdef, VB_STR("example"));
    nb::object schema = def_of(yaml, vb::getitem(tdef, nb::str(key))).first;
    // A combined schema is called "object" so that _getTypeInfo takes its object branch, which
    // hands a schema without properties on to _getPropInfo, where the alternatives are unfolded.
    nb::object type = is_annot(schema) ? nb::object(nb::str("object")) : schema_type_name(schema);
    // The positions are a contract: _getTypeInfo unpacks all five by index, _rawGetTree compares
    // item 0 with the type filter, and helpTree prints item 0 in signatures. _getPropInfo builds
    // tuples of the same shape by hand.
    return vb::tuple_of({type, schema, description, examples, nb::bool_(several)});
}

nb::object body_type(nb::handle yaml, nb::handle res) {
    if (!vb::truthy(res)) return nb::none();
    nb::object content = vb::getitem(res, nb::str("content"));
    // Listing a mapping gives its keys, so this is the media type written first in the document.
    // Further media types of the same body are not looked at.
    nb::object first = vb::item(vb::list_of(content), 0);
    return schema_of(yaml, vb::getitem(content, first));
}

nb::object parameters_of(nb::handle yaml, nb::handle adef) {
    // A missing list and an empty one both give None, which helpTree takes as "no parameters".
    if (!vb::truthy(adef)) return nb::none();
    nb::list out;
    vb::for_each(adef, [&](nb::handle p) { out.append(def_of(yaml, p).first); });
    return out;
}

VB_STATIC(RestMasterCommands, _getTreeRef, "yaml, ref", (yaml, ref),
R"((the node the reference ref names in the description yaml, its name between grave accents).)") {
    return tree_ref(yaml, ref);
}

VB_STATIC(RestMasterCommands, _getDef, "yaml, adef", (yaml, adef),
R"((the definition adef stands for, its "$ref" chain followed to the end; the name of the first reference, or "").

DriverException for a chain that returns to a reference of itself.)") {
    auto [node, name] = def_of(yaml, adef);
    return vb::tuple_of({node, name});
}

VB_STATIC(RestMasterCommands, _getParameters, "yaml, adef", (yaml, adef),
R"(The definitions of the parameter list adef (references followed), or None for none.)") {
    return parameters_of(yaml, adef);
}

VB_STATIC(RestMasterCommands, _isAnnot, "adef", (adef),
R"(Whether the schema adef combines others ("allOf", "oneOf" or "anyOf").)") {
    return nb::bool_(is_annot(adef));
}

VB_STATIC(RestMasterCommands, _getTypeName, "adef", (adef),
R"(The type name of a schema: its "type", "enum_string" for a string with an "enum".)") {
    return schema_type_name(adef);
}

VB_STATIC(RestMasterCommands, _getSchema, "yaml, tdef", (yaml, tdef),
R"((type name, schema, description, examples, several examples) of a parameter, media type or array (its "items").)") {
    return schema_of(yaml, tdef);
}

VB_STATIC(RestMasterCommands, _getType, "yaml, res", (yaml, res),
R"(The type description of the first media type of a body or answer res, or None.)") {
    return body_type(yaml, res);
}

// ---------------------------------------------------------------------------
// Text builders.
// ---------------------------------------------------------------------------
nb::object spaces(long n) { return nb::str(std::string(static_cast<std::size_t>(n > 0 ? n : 0), ' ').c_str()); }

VB_STATIC(RestMasterCommands, _getSimpleInfo, "ind, name, aType, req, allOf, vals=False, adef=None",
          (ind, name, aType, req, allOf, vals, adef),
R"(The line of one value: ind, name, ": ", its type, " *" when optional (req names others, not a oneOf/anyOf member); with vals its enum values (the default marked) or its range, one step deeper.)") {
    // Example: ind of two spaces, name "offset", type "integer" and a required list naming other
    // members give "  offset: integer *". An empty name leaves out the label and its colon, as for
    // array items.
    nb::object text = nb::borrow(ind);
    if (vb::truthy(name)) text = join({text, name, nb::str(": ")});
    if (vb::truthy(aType)) text = vb::add(text, aType);
    // The star needs a non-empty required list to compare with; without one nothing is marked.
    // allOf is compared by identity because None and False differ: None is an ordinary member that
    // may get a star, False a member of "oneOf" or "anyOf" that gets none.
    if (vb::truthy(req) && allOf.ptr() != Py_False && !vb::contains(req, name))
        text = vb::add(text, nb::str(" *"));
    text = vb::add(text, nb::str("\n"));
    if (!vb::truthy(vals)) return text;
    nb::object deeper = vb::add(ind, nb::str("  "));
    nb::object typeText = vb::str(aType);
    // The test works on the name made by schema_type_name, so the schema passed as adef is known
    // to hold a non-empty "enum" here.
    if (vb::truthy(vb::call_method(typeText, VB_STR("startswith"), nb::str("enum")))) {
        nb::object def = get(adef, VB_STR("default"));
        vb::for_each(vb::getitem(adef, nb::str("enum")), [&](nb::handle entry) {
            text = join({text, deeper, nb::str("- "), entry});
            if (vb::truthy(def) && vb::equal(def, entry)) text = vb::add(text, nb::str(" (default)"));
            text = vb::add(text, nb::str("\n"));
        });
    } else if (vb::equal(typeText, nb::str("number")) || vb::equal(typeText, nb::str("integer"))) {
        nb::object lo = get(adef, VB_STR("minimum")), hi = get(adef, VB_STR("maximum"));
        // The limits are compared with None and not tested for truth, so a limit of 0 is still
        // shown. Minimum 0 and maximum 255 give "min: 0, max: 255"; with one limit the comma is
        // left out; with neither there is no extra line.
        if (!lo.is_none() || !hi.is_none()) {
            text = vb::add(text, deeper);
            if (!lo.is_none()) text = join({text, nb::str("min: "), vb::str(lo)});
            if (!lo.is_none() && !hi.is_none()) text = vb::add(text, nb::str(", "));
            if (!hi.is_none()) text = join({text, nb::str("max: "), vb::str(hi)});
            text = vb::add(text, nb::str("\n"));
        }
    }
    return text;
}

// value printed by pprint (indent 2, width 80, mapping order kept), each
// line behind prefix, and a line end.
nb::object printed(nb::handle value, nb::handle prefix) {
    // The width applies before the prefix is added, so deeply indented examples can run past 80
    // columns.
    nb::object text = vb::call_method(vb::import("pprint"), VB_STR("pformat"), value,
                                      vb::kw<"indent">(nb::int_(2)), vb::kw<"width">(nb::int_(80)),
                                      vb::kw<"sort_dicts">(Py_False));
    // pformat ends without a line end, so one is added to let the next piece start on its own
    // line.
    return vb::add(vb::call_method(vb::import("textwrap"), VB_STR("indent"), text, prefix),
                   nb::str("\n"));
}

VB_STATIC(RestMasterCommands, _getExampInfo, "ind, examples, multiEx=True", (ind, examples, multiEx),
R"(The examples: a heading, then each named example (multiEx) or the one example, printed one step deeper.)") {
    const bool several = vb::truthy(multiEx);
    nb::object text = join({ind, nb::str(several ? "*Examples*:\n" : "*Example*:\n")});
    nb::object eind = vb::add(ind, nb::str("  "));
    // A single example is printed one step below its heading. Named examples need one step more,
    // because their names take that level.
    if (!several) return vb::add(text, printed(examples, eind));
    nb::object eind2 = vb::add(eind, nb::str("  "));
    vb::for_each(vb::call_method(examples, VB_STR("items")), [&](nb::handle pair) {
        text = join({text, eind, nb::str("* "), vb::item(pair, 0), nb::str(":\n")});
        text = vb::add(text, printed(vb::item(pair, 1), eind2));
    });
    return text;
}

// Recursion runs between this builder and _getPropInfo: this one writes the line of a type and
// hands each member over; _getPropInfo comes back here for structured members and alternatives.
// allOf has three states: None for an ordinary type, True for a part to be merged into its
// surroundings, False for a "oneOf" or "anyOf" alternative.
VB_STATIC(RestMasterCommands, _getTypeInfo,
          "yaml, name, tinfo, addExample, descr, vals, indent=2, allOf=None, treq=None",
          (yaml, name, tinfo, addExample, descr, vals, indent, allOf, treq),
R"(The help block of a type (tinfo: type name, schema, description, examples, several examples) under the label name, indent spaces deep: its line, description, members or items and examples as asked.)") {
    nb::object type = vb::item(tinfo, 0), schema = vb::item(tinfo, 1);
    nb::object description = vb::item(tinfo, 2), examples = vb::item(tinfo, 3);
    nb::object several = vb::item(tinfo, 4);
    if (!vb::truthy(schema)) return nb::str("");
    long depth = int_value(indent);
    nb::object ind = spaces(depth);
    nb::object combined = nb::borrow(allOf);
    nb::object text = nb::str("");
    // A type gets its own line unless it is merged through "allOf" or has no type name. At indent
    // 4 the line stands at 4 and its members at 6.
    if (!vb::truthy(combined) && vb::truthy(type)) {
        // combined is passed before it is reset, because False has to reach _getSimpleInfo to
        // suppress the star. Afterwards it becomes None, since the members below a printed line
        // are ordinary members again.
        text = look_up(VB_STR("_getSimpleInfo"), ind, name, type, treq, combined, vals, schema);
        combined = nb::none();
    } else {
        // No line was written, so the members move up into its place: indent 4 becomes 2, and the
        // depth + 2 used below puts them at 4.
        depth -= 2;
    }
    ind = vb::add(ind, nb::str("  "));
    if (vb::truthy(descr) && vb::truthy(description))
        text = join({text, ind, nb::str("# "), description, nb::str("\n")});
    nb::object example = get(schema, VB_STR("example"));
    // A combined value other than None enters this branch whatever the type is. An inline
    // alternative whose type name was dropped still gets its members or its simple type written
    // this way.
    if (vb::equal(type, nb::str("object")) || !combined.is_none()) {
        nb::object required = get(schema, VB_STR("required")), properties = get(schema, VB_STR("properties"));
        // Members show their own examples unless this level already prints the ones given in
        // tinfo. An example of the schema itself does not stop them here, while in the array
        // branch below it does.
        nb::object passOn = vb::truthy(addExample) ? nb::bool_(!vb::truthy(examples))
                                                   : nb::borrow(addExample);
        if (vb::truthy(properties)) {
            vb::for_each(vb::call_method(properties, VB_STR("items")), [&](nb::handle pair) {
                text = vb::add(text, look_up(VB_STR("_getPropInfo"), yaml, vb::item(pair, 0),
                                             vb::item(pair, 1), required, passOn, descr, vals,
                                             nb::int_(depth + 2), combined));
            });
        } else {
            // Without properties the schema itself goes over as a nameless member. For a combined
            // schema _getPropInfo then unfolds the alternatives. For a plain object without
            // properties it writes one line and does not call back, so the two builders cannot
            // bounce the same schema between them.
            text = vb::add(text, look_up(VB_STR("_getPropInfo"), yaml, nb::str(""), schema,
                                         required, passOn, descr, vals, nb::int_(depth + 2)));
        }
        if (vb::truthy(addExample) && vb::truthy(example) && !vb::truthy(examples))
            text = vb::add(text, look_up(VB_STR("_getExampInfo"), ind, example, Py_False));
    } else if (vb::equal(type, nb::str("array"))) {
        // schema_of resolves the reference of the items and drops its name, so the guard has to be
        // taken from the unresolved node first. It lasts until the end of this branch and so
        // covers the recursive call. Without it, an array whose items refer back to the array
        // would recurse without end.
        Walk into(get(schema, VB_STR("items")));
        nb::object items = schema_of(yaml, schema);
        nb::object passOn = vb::truthy(addExample)
                                ? nb::bool_(!vb::truthy(examples) && !vb::truthy(example))
                                : nb::borrow(addExample);
        // The items get an empty label, so their line shows the bare type, two columns deeper than
        // the array's line.
        text = vb::add(text, look_up(VB_STR("_getTypeInfo"), yaml, nb::str(""), items, passOn,
                                     descr, vals, nb::int_(depth + 2)));
        if (vb::truthy(addExample) && vb::truthy(example) && !vb::truthy(examples))
            text = vb::add(text, look_up(VB_STR("_getExampInfo"), ind, example, Py_False));
    }
    // The examples of the parameter or media type come last, after all members. When they exist,
    // the branches above have left out the example of the schema, so the two are not both printed.
    if (vb::truthy(addExample) && vb::truthy(examples))
        text = vb::add(text, look_up(VB_STR("_getExampInfo"), ind, examples, several));
    return text;
}

VB_STATIC(RestMasterCommands, _getPropInfo,
          "yaml, pname, pdef, req, addExample, descr, vals, indent, isAllOf=None",
          (yaml, pname, pdef, req, addExample, descr, vals, indent, isAllOf),
R"(The help lines of one member pname of an object (schema pdef, req the object's required list), indent spaces deep: a simple member's line, a structured member's block, or the alternatives ("allOf", "oneOf", "anyOf") member by member.)") {
    // Entered with the unresolved node, because def_of below replaces it by its target. The guard
    // lasts for the whole function and thus covers each recursive call made for this member.
    Walk into(pdef);
    nb::object schema, refName;  // not a structured binding: the lambdas below capture schema
    std::tie(schema, refName) = def_of(yaml, pdef);
    nb::object label = nb::borrow(pname);
    // A nameless member borrows the name of its reference as label. Parts of an "allOf" do not, as
    // they are merged into the surrounding object and should not appear as types of their own.
    if (isAllOf.ptr() != Py_True && !vb::truthy(label) && vb::truthy(refName)) label = refName;
    long depth = int_value(indent);
    nb::object ind = spaces(depth);
    nb::object text = nb::str("");
    // Depths for indent 6: without a label the "oneOf:" heading stands at 6 and its alternatives
    // at 8. With a label, the label line stands at 6, the heading at 8 and the alternatives at 10.
    if (is_annot(schema)) {
        depth += 2;
        nb::object aind = ind;
        if (vb::truthy(label)) {
            text = vb::add(text, look_up(VB_STR("_getSimpleInfo"), ind, label, nb::str("object"),
                                         req, isAllOf));
            aind = vb::add(ind, nb::str("  "));
            depth += 2;
        }
        vb::for_each(vb::getattr(commands_cls(), VB_STR("_annots")), [&](nb::handle annot) {
            // One schema may hold several of the combining keys. They are written in the order of
            // _annots, not in the order of the document.
            if (!vb::contains(schema, annot)) return;
            const bool allOf = vb::equal(annot, nb::str("allOf"));
            if (!allOf) text = join({text, aind, annot, nb::str(":\n")});
            // "allOf" has no heading line, so its parts move back by the two columns that the
            // heading would have accounted for.
            const long dind = allOf ? -2 : 0;
            vb::for_each(vb::getitem(schema, annot), [&](nb::handle member) {
                // One guard per alternative, released before the next. Two alternatives that use
                // the same reference side by side are therefore no cycle.
                Walk alternative(member);
                auto [andef, mref] = def_of(yaml, member);
                if (is_annot(andef)) {
                    // A combination inside a combination comes straight back here, already
                    // resolved and without a name. The flag tells the inner level whether the
                    // outer one merges its parts.
                    text = vb::add(text, look_up(VB_STR("_getPropInfo"), yaml, nb::str(""), andef,
                                                 req, addExample, descr, vals,
                                                 nb::int_(depth + dind), nb::bool_(allOf)));
                    return;
                }
                nb::object antype = schema_type_name(andef);
                // An inline alternative keeps its "object" line just when some but not all members
                // are required. With properties a and b and required [a], the lengths 1 and 2
                // differ and the line stays; with required [a, b] the type becomes None and
                // _getTypeInfo lists the members directly. A referenced alternative keeps its
                // type, so its name is shown.
                if (!vb::truthy(mref)) {
                    nb::object required = get(andef, VB_STR("required")), props = get(andef, VB_STR("properties"));
                    const bool keep = vb::equal(antype, nb::str("object")) && vb::truthy(required) &&
                                      vb::truthy(props) && vb::len(required) != vb::len(props);
                    if (!keep) antype = nb::none();
                }
                nb::object tinfo = vb::tuple_of({antype, andef, nb::none(), nb::none(), nb::none()});
                text = vb::add(text, look_up(VB_STR("_getTypeInfo"), yaml, mref, tinfo, addExample,
                                             descr, vals, nb::int_(depth + dind),
                                             nb::bool_(allOf)));
            });
        });
    } else {
        nb::object ptype = schema_type_name(schema);
        // An object without properties or an array without items has nothing to unfold and is
        // written as a single line below, like a number or a string.
        if ((vb::equal(ptype, nb::str("object")) && vb::truthy(get(schema, VB_STR("properties")))) ||
            (vb::equal(ptype, nb::str("array")) && vb::truthy(get(schema, VB_STR("items"))))) {
            nb::object tinfo = vb::tuple_of({ptype, schema, nb::none(), nb::none(), nb::none()});
            // Returns at once, so the description line at the end is not written for structured
            // members; the tuple carries None in its place. req goes along so that the block's own
            // line can get its star.
            return look_up(VB_STR("_getTypeInfo"), yaml, label, tinfo, addExample, descr, vals,
                           nb::int_(depth), isAllOf, req);
        }
        text = vb::add(text, look_up(VB_STR("_getSimpleInfo"), ind, label, ptype, req, isAllOf,
                                     vals, schema));
    }
    // Reached by simple members and by combined schemas. The text comes from the resolved schema,
    // not from the node that held the reference.
    nb::object description = get(schema, VB_STR("description"));
    if (vb::truthy(descr) && vb::truthy(description))
        text = join({text, ind, nb::str("  # "), description, nb::str("\n")});
    return text;
}

// ---------------------------------------------------------------------------
// Paths.
// ---------------------------------------------------------------------------
// Whether text begins with prefix (both texts).
bool begins(nb::handle text, nb::handle prefix) {
    // Direction -1 asks for a match at the start. The result is 1, 0 or -1 for an error, so it
    // must not be used as a truth value directly. Both arguments have to be str objects.
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object help_adr(nb::handle adr, nb::handle port, nb::handle masterNumber, nb::handle device) {
    nb::object p = vb::truthy(port) ? nb::object(nb::str("{portNumber}")) : nb::none();
    // A port lies below a master, so the port flag alone also brings in the placeholder of the
    // master.
    nb::object m = vb::truthy(masterNumber) || vb::truthy(port) ? nb::object(nb::str("{masterNumber}"))
                                                                  : nb::none();
    nb::object d = vb::truthy(device) ? nb::object(nb::str("{deviceAlias}")) : nb::none();
    nb::object full = vb::call_method(commands_cls(), VB_STR("_getAdr"), p, m, d, adr);
    // _getAdr gives a full address, of which the base is cut off except for its last character.
    // That character must be the slash with which the paths of the description begin; otherwise no
    // prefix would match.
    const Py_ssize_t cut = vb::len(base_adr(nb::none())) - 1;
    return vb::getitem(full, vb::checked(PySlice_New(nb::int_(cut).ptr(), nullptr, nullptr)));
}

VB_STATIC(RestMasterCommands, _getHelpAdr, "adr, port, masterNumber, device",
          (adr, port, masterNumber, device),
R"(The path prefix of the description that adr with the flags port, masterNumber and device stands for, with the placeholders "{portNumber}", "{masterNumber}", "{deviceAlias}".)") {
    return help_adr(adr, port, masterNumber, device);
}

// (summary, description, parameters, request type, answer type) of the
// operation `method` of `path` in the paths tree; without a method, of the
// path's last.
nb::object tree_info(nb::handle yaml, nb::handle tree, nb::handle path, nb::handle method) {
    nb::object node = vb::getitem(tree, path);
    nb::list methods;
    if (method.is_none())
        methods = methods_of(node);
    else
        methods.append(method);
    // Five None values are the answer for a path without any method. The order of the tuple is
    // read by index in _rawGetTree.
    nb::object record = vb::tuple_of({nb::none(), nb::none(), nb::none(), nb::none(), nb::none()});
    // Each round replaces the record, so without a given method the last one in document order
    // remains.
    vb::for_each(methods, [&](nb::handle m) {
        nb::object op = vb::getitem(node, m);
        nb::object responses = get(op, VB_STR("responses"));
        nb::object answer = nb::none();
        // The answer type is taken from the "200" response alone. An operation that describes its
        // answer under another status has None here and does not pass a type filter.
        if (!responses.is_none()) answer = body_type(yaml, get(responses, VB_STR("200")));
        record = vb::tuple_of({get(op, VB_STR("summary")), get(op, VB_STR("description")),
                               parameters_of(yaml, get(op, VB_STR("parameters"))),
                               body_type(yaml, get(op, VB_STR("requestBody"))), answer});
    });
    return record;
}

VB_STATIC(RestMasterCommands, _getTreeInfo, "yaml, tree, adr, raiseException=True",
          (yaml, tree, adr, raiseException),
R"((summary, description, parameters, request type, answer type) of the operation adr (a path and a method) of the paths tree; without a method, of the path's last method.)") {
    (void)raiseException;
    // The split gives the path and the method, the latter None when the address does not end in
    // one.
    nb::object split = adr_spec(adr);
    return tree_info(yaml, tree, vb::item(split, 0), vb::item(split, 1));
}

VB_METHOD(RestMasterCommands, _getTree, "self", (self),
R"(The API description in use: the master's own when it holds one, else its base driver's (the description file's).)") {
    nb::object master = vb::getattr(self, VB_STR("_master"));
    nb::object own = vb::getattr(master, VB_STR("_tree"));
    // An empty description counts as none, so the base driver's is used then.
    if (vb::truthy(own)) return own;
    return vb::getattr(vb::getattr(master, VB_STR("baseDrv")), VB_STR("_tree"));
}

VB_METHOD(RestMasterCommands, _rawGetTree,
          "self, adr, port, masterNumber, device, typeFilter, tag, mode, descr",
          (self, adr, port, masterNumber, device, typeFilter, tag, mode, descr),
R"((addresses, summaries, parameters, request types, answer types) of the operations adr selects: mode 1 one entry per path (its first method decides the filters), mode 2 and above one per method ("<path>/<method>") with the details; typeFilter and tag filter by answer type and tag; descr adds (summary, description).)") {
    nb::object prefix = help_adr(adr, port, masterNumber, device);
    // An address may end in a method, for example "/masters/get". Then base is "/masters" and
    // method "get", and the selection below changes from a prefix match to an exact one.
    nb::object split = adr_spec(prefix);
    nb::object base = vb::item(split, 0), method = vb::item(split, 1);
    nb::object yaml = vb::call_method(self, VB_STR("_getTree"));
    nb::object tree = vb::getitem(yaml, nb::str("paths"));
    const long m = int_value(mode);
    const bool details = !(0 <= m && m <= 1);
    nb::list addresses;
    // A list that was not asked for stays None instead of empty, so a caller can tell "not
    // collected" from "nothing found".
    nb::object summaries = vb::truthy(descr) ? nb::object(nb::list()) : nb::none();
    nb::object params = details ? nb::object(nb::list()) : nb::none();
    nb::object reqs = details ? nb::object(nb::list()) : nb::none();
    nb::object rets = details ? nb::object(nb::list()) : nb::none();
    vb::for_each(vb::call_method(tree, VB_STR("items")), [&](nb::handle pair) {
        nb::object path = vb::item(pair, 0), item = vb::item(pair, 1);
        nb::list methods;
        if (method.is_none()) {
            // Without a method each path that begins with the base is taken, so "/masters" also
            // selects the paths below it.
            if (!begins(path, base)) return;
            methods = methods_of(item);
        } else {
            if (!vb::equal(path, base) || !vb::contains(item, method)) return;
            methods.append(method);
        }
        // In the short modes the path is listed once, and its first method alone decides on tag
        // and type. A path whose second method has the wanted tag is therefore left out.
        if (m < 2 && vb::len(methods) > 1) methods = vb::list_of(vb::tuple_of({vb::item(methods, 0)}));
        vb::for_each(methods, [&](nb::handle meth) {
            // The tag is checked before the record is built, which saves resolving schemas of
            // operations that drop out anyway. With a tag given, each operation examined must have
            // a "tags" entry.
            if (vb::truthy(tag) &&
                !vb::contains(vb::getitem(vb::getitem(item, meth), nb::str("tags")), tag))
                return;
            nb::object entry = join({path, nb::str("/"), meth});
            nb::object rec;
            // Building the record resolves parameters and bodies, so it is skipped when nobody
            // needs it. rec stays unset then, and each use below repeats one of these three
            // conditions; a new use has to be added here too.
            if (vb::truthy(typeFilter) || details || vb::truthy(descr))
                rec = tree_info(yaml, tree, path, meth);
            if (vb::truthy(typeFilter)) {
                nb::object ret = vb::item(rec, 4);
                if (ret.is_none() || !vb::equal(vb::item(ret, 0), typeFilter)) return;
            }
            // All filters lie above this point. The lists that are collected grow together from
            // here on, so index i means the same operation in each of them, which helpTree relies
            // on.
            addresses.append(m >= 2 ? entry : path);
            if (vb::truthy(descr))
                vb::call_method(summaries, VB_STR("append"),
                                vb::tuple_of({vb::item(rec, 0), vb::item(rec, 1)}));
            if (details) {
                vb::call_method(params, VB_STR("append"), vb::item(rec, 2));
                vb::call_method(reqs, VB_STR("append"), vb::item(rec, 3));
                vb::call_method(rets, VB_STR("append"), vb::item(rec, 4));
            }
        });
    });
    return vb::tuple_of({addresses, summaries, params, reqs, rets});
}

VB_METHOD(RestMasterCommands, getTreeInfo, "self", (self),
          R"(Get REST API information and version (string))") {
    // Comes before the description is read, as in the other public methods here; keep this order
    // when adding one.
    vb::call_method(self, VB_STR("_chkDlTree"));
    nb::object info = vb::getitem(vb::call_method(self, VB_STR("_getTree")), nb::str("info"));
    // The title of the document is used when the master holds its own description. With the
    // description file a fixed, neutral title stands in its place.
    nb::object title = vb::truthy(vb::getattr(vb::getattr(self, VB_STR("_master")), VB_STR("_tree")))
                           ? vb::getitem(info, nb::str("title"))
                           : nb::object(nb::str("Generic IO-Link Master"));
    return join({title, nb::str(" REST API, Version "), vb::getitem(info, nb::str("version"))});
}

VB_METHOD(RestMasterCommands, getTree, "self, adr='', port=False, masterNumber=False, device=False",
          (self, (common::Text<"adr">) adr, (common::Flag<"port">) port,
           (common::Flag<"masterNumber">) masterNumber, (common::Flag<"device">) device),
R"(Get REST parameter/command tree

Args:
    adr (str): address (path prefix) of the tree part, for example "masters" or "status"
    port (bool): True: below the ports of a master ("/masters/{masterNumber}/ports/{portNumber}")
    masterNumber (bool): True: below a master ("/masters/{masterNumber}")
    device (bool): True: below a device ("/devices/{deviceAlias}"); wins over port

Returns:
    list of the paths beginning with the address, in the order of the description

Raises:
    ValueError: "Not found: <prefix>" when no path begins with it

Examples:
    getTree()                      every path
    getTree("status", port=True)   the port status paths)") {
    vb::call_method(self, VB_STR("_chkDlTree"));
    nb::object prefix = help_adr(adr, port, masterNumber, device);
    nb::object tree = vb::getitem(vb::call_method(self, VB_STR("_getTree")), nb::str("paths"));
    nb::list found;
    vb::for_each(tree, [&](nb::handle path) {
        // A plain text comparison on the whole prefix. Unlike _rawGetTree, a method at the end of
        // the address is not split off here.
        if (begins(path, prefix)) found.append(path);
    });
    if (vb::len(found) == 0) vb::fail(PyExc_ValueError, "Not found: %S", prefix.ptr());
    return found;
}

VB_METHOD(RestMasterCommands, getTreeTags, "self", (self),
R"(Get REST API tags

Returns:
    dict: tag name -> tag description, in the order of the description)") {
    vb::call_method(self, VB_STR("_chkDlTree"));
    nb::dict tags;
    vb::for_each(vb::getitem(vb::call_method(self, VB_STR("_getTree")), nb::str("tags")),
                 [&](nb::handle t) {
                     // If a tag name occurs twice, the later description replaces the earlier one
                     // while the place in the order stays.
                     vb::setitem(tags, vb::getitem(t, nb::str("name")),
                                 vb::getitem(t, nb::str("description")));
                 });
    return tags;
}

bool ends_with(nb::handle text, const char *suffix) {
    return vb::truthy(vb::call_method(text, VB_STR("endswith"), nb::str(suffix)));
}

// The slice [:-1] removes one character, not one byte, and leaves an empty text empty.
nb::object drop_last(nb::handle text) {
    return vb::getitem(text, vb::checked(PySlice_New(nullptr, nb::int_(-1).ptr(), nullptr)));
}

nb::object stripped(nb::handle text) { return vb::call_method(vb::str(text), VB_STR("strip")); }

VB_METHOD(RestMasterCommands, helpTree,
          "self, adr='', port=False, masterNumber=False, device=False, typeFilter=None, tag=None, "
          "doPrint=True",
          (self, (common::Text<"adr">) adr, (common::Flag<"port">) port,
           (common::Flag<"masterNumber">) masterNumber, (common::Flag<"device">) device,
           (common::TextOrNone<"typeFilter">) typeFilter, (common::TextOrNone<"tag">) tag,
           (common::Flag<"doPrint">) doPrint),
R"(Help for REST parameters/commands tree access)") {
    vb::call_method(self, VB_STR("_chkDlTree"));
    nb::object a = nb::borrow(adr);
    // The marks at the end of the address are read from the right in a fixed order: "#" for
    // descriptions, then any number of "?", then "=". So "status=#" asks for values and
    // descriptions, while in "status=#?" the "#" is not last and stays part of the address.
    const bool descr = ends_with(a, "#");
    if (descr) a = drop_last(a);
    long mode = 0;
    while (ends_with(a, "?")) {
        ++mode;
        a = drop_last(a);
    }
    if (mode == 0) mode = 1;
    const bool vals = ends_with(a, "=");
    if (vals) {
        a = drop_last(a);
        // "=" asks for enum values and ranges, which the detailed listing alone can show, so it
        // overrides the number of question marks.
        mode = 3;
    }
    nb::object yaml = vb::call_method(self, VB_STR("_getTree"));
    std::vector<nb::object> parts;
    auto put = [&](nb::handle piece) { parts.push_back(nb::borrow(piece)); };
    auto line = [&](nb::handle piece) {
        put(piece);
        put(nb::str("\n"));
    };
    // The header with version and tags appears when the whole tree is asked for in a detailed
    // mode, not for a part of it or for the plain list.
    if (!vb::truthy(a) && mode > 1) {
        line(vb::add(nb::str("# REST API Version: "),
                     vb::getitem(vb::getitem(yaml, nb::str("info")), nb::str("version"))));
        line(nb::str("# * = optional"));
        line(nb::str("# tags:"));
        vb::for_each(vb::getitem(yaml, nb::str("tags")), [&](nb::handle t) {
            line(join({nb::str("#   "), vb::getitem(t, nb::str("name")), nb::str(": "),
                       vb::getitem(t, nb::str("description"))}));
        });
    }
    nb::object raw = vb::call_method(self, VB_STR("_rawGetTree"), a, port, masterNumber, device,
                                     typeFilter, tag, nb::int_(mode), nb::bool_(descr));
    nb::object addresses = vb::item(raw, 0), summaries = vb::item(raw, 1);
    nb::object params = vb::item(raw, 2), reqs = vb::item(raw, 3), rets = vb::item(raw, 4);
    const Py_ssize_t n = vb::len(addresses);
    if (mode == 1) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            put(vb::item(addresses, i));
            if (!descr) {
                // The line end goes between addresses and not after the last one, because the
                // trimming at the end applies to the modes above 1.
                if (i + 1 < n) put(nb::str("\n"));
                continue;
            }
            nb::object pair = vb::item(summaries, i);
            nb::object summary = vb::item(pair, 0), description = vb::item(pair, 1);
            if (vb::truthy(summary)) put(vb::add(nb::str(" # "), summary));
            put(nb::str("\n"));
            if (vb::truthy(description)) line(vb::add(nb::str("  # "), description));
        }
    } else {
        // Examples can be long, so they are printed just when the address selects exactly one
        // operation.
        const bool examples = mode >= 3 && n == 1;
        nb::object cls = commands_cls();
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object plist = params.is_none() ? nb::none() : vb::item(params, i);
            nb::object req = reqs.is_none() ? nb::none() : vb::item(reqs, i);
            nb::object ret = rets.is_none() ? nb::none() : vb::item(rets, i);
            // Shared by both detailed modes. Summary and description are stripped so that a line
            // end at the close of a YAML text block does not leave an empty line in the listing.
            auto descriptions = [&] {
                if (!descr) return;
                nb::object pair = vb::item(summaries, i);
                for (int k = 0; k < 2; ++k)
                    if (vb::truthy(vb::item(pair, k)))
                        line(vb::add(nb::str("  # "), stripped(vb::item(pair, k))));
            };
            if (mode == 2) {
                nb::list texts;
                if (!plist.is_none())
                    vb::for_each(plist, [&](nb::handle p) {
                        // Path parameters already show as placeholders in the address, so the
                        // signature leaves them out.
                        if (vb::equal(vb::getitem(p, nb::str("in")), nb::str("path"))) return;
                        nb::object t = schema_of(yaml, p);
                        texts.append(join({vb::getitem(p, nb::str("name")), nb::str(": "),
                                           vb::item(t, 0)}));
                    });
                put(vb::item(addresses, i));
                // Parentheses appear when there is a body or at least one remaining parameter. One
                // query parameter "filter" and an array as answer give "/status/get(filter:
                // string): array".
                const bool args = !req.is_none() || vb::len(texts) > 0;
                if (args) put(nb::str("("));
                if (!req.is_none()) put(vb::item(req, 0));
                if (vb::len(texts) > 0)
                    put(vb::call_method(nb::str(", "), VB_STR("join"), texts));
                if (args) put(nb::str(")"));
                if (!ret.is_none()) put(vb::add(nb::str(": "), vb::item(ret, 0)));
                put(nb::str("\n"));
                descriptions();
            } else {
                line(vb::item(addresses, i));
                descriptions();
                if (vb::truthy(plist)) {
                    line(nb::str("  Parameters:"));
                    vb::for_each(plist, [&](nb::handle p) {
                        // Depth 4 puts each parameter two columns below the "  Parameters:"
                        // heading. No required list is passed, so these lines get no star.
                        put(vb::call_method(cls, VB_STR("_getTypeInfo"), yaml,
                                            vb::getitem(p, nb::str("name")),
                                            schema_of(yaml, p),
                                            nb::bool_(examples), nb::bool_(descr), nb::bool_(vals),
                                            nb::int_(4)));
                    });
                }
                // Uses the default indent of 2, which puts "Arguments" level with the
                // "Parameters:" heading and its members at 4. "Returns" below is laid out the same
                // way.
                if (!req.is_none())
                    put(vb::call_method(cls, VB_STR("_getTypeInfo"), yaml, nb::str("Arguments"), req,
                                        nb::bool_(examples), nb::bool_(descr), nb::bool_(vals)));
                if (!ret.is_none())
                    put(vb::call_method(cls, VB_STR("_getTypeInfo"), yaml, nb::str("Returns"), ret,
                                        nb::bool_(examples), nb::bool_(descr), nb::bool_(vals)));
            }
        }
    }
    nb::list pieces;
    for (const nb::object &p : parts) pieces.append(p);
    nb::object text = vb::call_method(nb::str(""), VB_STR("join"), pieces);
    // The detailed modes end each entry (and the header) with a line end;
    // the last one is dropped.
    if (mode > 1 && vb::truthy(text)) text = drop_last(text);
    // Nothing matched and no header was written. Unlike getTree, which raises ValueError, the
    // message becomes the help text itself and is printed or returned like any other. The address
    // shown has lost its marks.
    if (!vb::truthy(text))
        text = join({nb::str("Error: Address \""), a, nb::str("\" not found")});
    if (!doPrint.value) return text;
    // sys.stdout is looked up at the time of the call, so output redirected from Python is
    // respected.
    vb::call_method(vb::getattr(vb::import("sys"), VB_STR("stdout")), VB_STR("write"),
                    vb::add(text, nb::str("\n")));
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
