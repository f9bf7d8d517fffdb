// Declaring classes and functions: each member is written once, where its
// body is, with its Python signature and docstring beside it.
//
//   VB_CLASS(Logger, "Logger", "", R"(Quenlix Logger class.)");
//   VB_ATTR(Logger, _dev, nb::none());
//
//   VB_METHOD(Logger, setPrefix, "self, label", (self, label),
//   R"(Set the prefix printed after the time stamp.)") {
//       vb::setattr(self, VB_STR("_prefix"), vb::add(nb::str(" "), label));
//       return nb::none();
//   }
//
// The body receives every parameter under its own name as an nb::handle
// (or, declared "(vb::Port) port", as the converter's type: convert.hpp),
// in the order of the Python signature (*args arrives as the tuple,
// **kwargs as the dict; a name that is a C++ keyword takes a trailing "_":
// "new_" for "new"). The names in parentheses are checked against the
// signature when the module is imported; a mismatch fails the import with a
// message naming both lists. Every body also sees `fn_data`, the object a
// class step may attach to a function (None otherwise).
//
// The macros only record what they declare (C text and function pointers,
// at static initialisation); the module's init function builds everything
// in the order it lists (build_module), so the module's namespace has a
// fixed order and a class's bases exist before it. Members of one class may
// be declared in several files (VB_EXTEND names the class there); those of
// the VB_CLASS file come first, then the other files' in link order; nested
// classes are declared with their dotted qualified name. A nested class is
// built before the outer class's members, unless VB_NESTED places it among
// them (where a class body creates it after some of its attributes, or where
// nested classes declared in several files need a fixed order).
//
// Member macros (CLS is the identifier given to VB_CLASS or VB_EXTEND):
//   VB_METHOD, VB_STATIC, VB_CLASSMETHOD (CLS, name, "sig", (params), doc)
//   VB_GETTER(CLS, name, doc) { ...self... }  a property read at C level
//   VB_SETTER(CLS, name) { ...self, value... }   its setter (after the getter)
//   VB_ATTR(CLS, name, expr)       a class attribute (enum member), made at build
//   VB_ALIAS(CLS, name, "_attr", doc)           property answering self._attr
//   VB_ITEM(CLS, name, "_attr", index, doc)     property answering self._attr[index]
//   VB_INIT_STORE(CLS, "sig", doc, "_a", "_b")  __init__ storing its arguments
//   VB_RAISES(CLS, name, "sig", "Exc", doc)     a method raising Brandolt's Exc()
//   VB_ABSTRACT(CLS, name, "sig", doc)          ... raising NotImplementedAbstract
//   VB_STATIC_RAISES, VB_STATIC_ABSTRACT (same arguments)  their static forms
//   VB_FORWARD(CLS, name, "sig", to, doc)       return self.<attr>.name(args);
//                                  to: "attr" or vb::to("attr").after("_guard")...
//   VB_STATIC_GLOBAL(CLS, name, "Global", doc)  static answering the module global
//   VB_STATIC_FORWARD(CLS, name, "Global", doc) static answering Global.name()
//   VB_STATIC_VALUE(CLS, name, expr, doc)       static answering a constant
//   VB_SCOPE(CLS, name, expr)      a name for the default expressions that follow
//   VB_NESTED(CLS, Name)           build the nested class CLS.Name at this place
//   VB_CLASS_STEP(CLS) { ...cls... }   free-form build code (tables of members)
//   VB_THIS_CLASS(CLS)             in a body: the class object as built (what
//                                  `__class__` is in a Python method body)
// Module level:
//   VB_FUNCTION(name, "sig", (params), doc) { ... }
//   VB_GLOBAL(name, expr)          a module attribute, made at build
//   VB_MODULE_STEP(name) { ...m... }   free-form build code
#pragma once

#include "attr.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "coro.hpp"
#include "descr.hpp"
#include "forward.hpp"
#include "module.hpp"

#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vb {

using ClassStep = void (*)(Class &cls);
using ModuleStep = void (*)(nb::module_ &m);

enum class Kind {
    method, static_method, class_method, getter, setter, attr, alias, item, init_store,
    raises, static_raises, scope, class_step, module_step, nested, forward, static_global,
    static_forward, static_value
};

// One declared member; `owner` is the qualified name of its class, "" for
// the module.
struct Member {
    const char *owner;
    Kind kind;
    const char *name;
    const char *sig = nullptr;
    const char *params = nullptr;
    const char *doc = nullptr;
    Impl impl = nullptr;
    FlatImpl flat = nullptr;
    const Describe *declared = nullptr; // the parameters' converters (or null: none)
    Getter get = nullptr;
    Setter set = nullptr;
    Maker value = nullptr;
    const char *target = nullptr; // alias/item attribute; exception class of `raises`;
                                  // the global of static_global and static_forward
    Py_ssize_t index = 0;
    const char *const *names = nullptr; // init_store: attribute names, null-terminated
    ClassStep class_step = nullptr;
    ModuleStep module_step = nullptr;
    Forward forward;                    // forward: where the call goes
};

struct ClassDecl {
    const char *qualname;
    const char *bases; // comma-separated names, resolved at build
    const char *doc;
    const char *home;  // the `owner` of the members declared in the VB_CLASS file
};

// Where a file keeps the class object once it is built (VB_THIS_CLASS).
struct ClassSlot {
    const char *qualname;
    PyObject **slot;
};

struct Registry {
    std::vector<ClassDecl> classes;
    std::vector<Member> members;
    std::vector<ClassSlot> slots;
};

// One registry per extension module (the toolkit is compiled into each with
// hidden symbols).
inline Registry &registry() {
    static Registry r;
    return r;
}

namespace detail {

struct ClassRegistrar {
    ClassRegistrar(const char *qualname, const char *bases, const char *doc, const char *home) {
        registry().classes.push_back({qualname, bases, doc, home});
    }
};
struct Registrar {
    explicit Registrar(const Member &m) { registry().members.push_back(m); }
};
struct SlotRegistrar {
    SlotRegistrar(const char *qualname, PyObject **slot) {
        registry().slots.push_back({qualname, slot});
    }
};

// Keep the class just built in the slots of the files that declare or
// extend it. The reference lives as long as the process, as the class does
// in its module.
inline void keep_class(const std::string &qualname, nb::handle cls) {
    for (const ClassSlot &s : registry().slots)
        if (qualname == s.qualname) {
            PyObject *old = *s.slot;
            *s.slot = nb::borrow(cls).release().ptr();
            Py_XDECREF(old);
        }
}

// The body of a definition macro: fn_data, then one handle per parameter.
template <typename F>
struct Arity;
template <typename... H>
struct Arity<nb::object (*)(nb::handle, H...)> {
    static constexpr size_t value = sizeof...(H);
};
// A parameter declared with a converter ((vb::Octet<"port">) port) is made
// from its handle before the body runs, left to right as the signature
// lists them, so that of two faulty arguments the first one is reported.
template <typename... H>
constexpr bool all_handles = (std::is_same_v<H, nb::handle> && ...);
// A body receives a plain handle by value and a converter by reference to
// the one the toolkit made: the converter lives in the caller's frame for
// the whole call, and nothing is copied or moved to hand it over.
template <typename T>
using param_t = std::conditional_t<std::is_same_v<T, nb::handle>, nb::handle, T &&>;
// What the converters of a body's parameters take, one entry per
// parameter (null for a plain handle), or null when none is declared.
template <typename T>
constexpr Describe describe_of() {
    if constexpr (requires { T::describe(); }) return &T::describe;
    else return nullptr;
}
template <typename F>
struct Declared;
template <typename... H>
struct Declared<nb::object (*)(nb::handle, H...)> {
    static constexpr Describe table[] = {describe_of<std::remove_cvref_t<H>>()..., nullptr};
    static constexpr const Describe *value =
        all_handles<std::remove_cvref_t<H>...> ? nullptr : table;
};
// The body called with the converters made from its arguments. They are
// made as the initializers of a braced list, which runs them left to right
// (a function's own arguments have no order), each straight into the
// constructor's parameter, a temporary of the caller's expression that the
// body receives by reference and that is freed after the body returns.
template <auto F, typename... H>
struct CallConverted {
    nb::object result;
    CallConverted(nb::handle data, H &&...a) : result(F(data, static_cast<H &&>(a)...)) {}
};
// A parameter's converter made from its argument, or from the receiver
// (params[0], a method's self) and its argument where it takes the
// receiver (vb::takes_receiver): the choice is made where it compiles.
template <typename H>
H make_param(nb::handle self, nb::handle value) {
    if constexpr (takes_receiver<H>) return H(Receiver(self), value);
    else return H(value);
}
// Whether a body declares a converter that takes the receiver: only a
// method may (VB_DEFINE_ checks it where it compiles).
template <typename F>
struct TakesReceiver;
template <typename... H>
struct TakesReceiver<nb::object (*)(nb::handle, H...)> {
    static constexpr bool value = (takes_receiver<std::remove_cvref_t<H>> || ...);
};
// A method of a class has a receiver; a static method, a class method
// (its class is no instance) and a module function have none.
constexpr bool receiver_allowed(Kind kind, const char *owner) {
    return kind == Kind::method && owner[0] != '\0';
}
template <auto F, typename... H, size_t... I>
[[gnu::always_inline]] inline nb::object call_with(nb::object (*)(nb::handle, H...),
                                                   nb::handle data, const nb::handle *params,
                                                   std::index_sequence<I...>) {
    if constexpr (all_handles<H...>)
        return F(data, params[I]...);
    else
        return std::move(CallConverted<F, std::remove_cvref_t<H>...>{
            data, make_param<std::remove_cvref_t<H>>(params[0], params[I])...}.result);
}
// The body called straight with the bound slots (every parameter in
// signature order; for a signature with *args or **kwargs the function type
// puts the tuple and the dictionary in their places). It is the body's one
// caller, so the body and its converters are compiled into it, one call
// deep, and only there.
template <auto F, size_t... I>
[[gnu::always_inline]] inline nb::object call_flat(PyObject *data, PyObject *const *slots,
                                                   std::index_sequence<I...>) {
    const nb::handle params[] = {nb::handle(slots[I])..., nb::handle()};
    return call_with<F>(F, data, params, std::index_sequence<I...>{});
}
template <auto F>
nb::object flat_thunk(PyObject *data, PyObject *const *slots) {
    return call_flat<F>(data, slots, std::make_index_sequence<Arity<decltype(F)>::value>{});
}
// The same from Args, for a body handed to a class step as its Impl: each
// parameter in signature order (*args and **kwargs as the tuple and the
// dictionary they were bound to). The definition macros need none.
template <auto F, size_t... I>
nb::object call_body(Args &a, std::index_sequence<I...>) {
    PyObject *const slots[] = {a.param(I).ptr()..., nullptr};
    return flat_thunk<F>(a.data().ptr(), slots);
}
template <auto F>
nb::object thunk(Args &a) {
    return call_body<F>(a, std::make_index_sequence<Arity<decltype(F)>::value>{});
}

inline Member member(const char *owner, Kind kind, const char *name) {
    Member m{};
    m.owner = owner;
    m.kind = kind;
    m.name = name;
    return m;
}
inline Member function_member(const char *owner, Kind kind, const char *name, const char *sig,
                              const char *params, const char *doc, Impl impl, FlatImpl flat,
                              const Describe *declared = nullptr) {
    Member m = member(owner, kind, name);
    m.declared = declared;
    m.sig = sig;
    m.params = params;
    m.doc = doc;
    m.impl = impl;
    m.flat = flat;
    return m;
}

// __init__ storing each argument after self under the attribute names in
// `data` (a tuple of interned names, in parameter order).
inline nb::object init_store_impl(Args &a) {
    nb::handle names = a.data();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.ptr()); ++i)
        vb::setattr(a.param(0), PyTuple_GET_ITEM(names.ptr(), i), a.param(i + 1));
    return nb::none();
}

// The parameters of an operation that refuses whatever it is given (a
// method raising the class of the tree named `target`), each declared as
// read by nothing: its __converters__ say so, as a converter's declaration
// would. An abstract operation (NotImplementedAbstract) is one each family
// supplies: there the family's own operation converts the parameter.
inline void declare_unread(nb::handle fn, Py_ssize_t skip, const char *target) {
    auto *f = reinterpret_cast<FuncObject *>(fn.ptr());
    const char *text =
        std::strcmp(target, "NotImplementedAbstract")
            ? "as given: not read, the operation refuses whatever it is given"
            : "as given: not read here; the family's class (a subclass) supplies the "
              "operation and converts it, as its own entry says";
    nb::dict table;
    for (Py_ssize_t i = skip; i < PyTuple_GET_SIZE(f->names); ++i)
        table[nb::handle(PyTuple_GET_ITEM(f->names, i))] = nb::str(text);
    if (nb::len(table)) nb::setattr(fn, "__converters__", table);
}

// A method raising the Brandolt exception class named by `data`, unchanged.
inline nb::object raises_impl(Args &a) {
    PyObject *brandolt = VB_STR("velmora.base.Brandolt");
    nb::object mod = nb::steal(PyImport_GetModule(brandolt));
    if (!mod.is_valid()) {
        if (PyErr_Occurred()) throw nb::python_error();
        mod = nb::module_::import_("velmora.base.Brandolt");
    }
    PyObject *cls = PyObject_GetAttr(mod.ptr(), a.data().ptr());
    if (!cls) throw nb::python_error();
    PyObject *e = PyObject_CallNoArgs(cls);
    Py_DECREF(cls);
    if (!e) throw nb::python_error();
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(e)), e);
    Py_DECREF(e);
    throw nb::python_error();
}

[[noreturn]] inline void build_error(const std::string &text) { throw DeclarationError(text); }

// A base given by name: a name of the module's namespace or of builtins,
// followed by attributes ("IoddMasterDriver.IpMasterCommands"), or a
// library module's attribute ("threading.Timer", "enum.IntEnum"). For a
// nested class, a name that the outer class body has bound already (a
// nested class made before it) comes first, as a class statement inside a
// class body sees it.
inline nb::object resolve(nb::handle module, const std::string &dotted,
                          const Class *outer = nullptr) {
    size_t dot = dotted.find('.');
    std::string head = dotted.substr(0, dot);
    nb::object obj;
    PyObject *d = PyModule_GetDict(module.ptr());
    PyObject *r = PyDict_GetItemString(d, head.c_str());
    nb::object local = outer ? outer->find_entry(head.c_str()) : nb::object();
    if (local.is_valid()) {
        obj = local;
    } else if (r) {
        obj = nb::borrow(r);
    } else {
        nb::object builtins = nb::module_::import_("builtins");
        if (nb::hasattr(builtins, head.c_str())) obj = builtins.attr(head.c_str());
        else obj = nb::module_::import_(head.c_str());
    }
    while (dot != std::string::npos) {
        size_t next = dotted.find('.', dot + 1);
        std::string part = dotted.substr(dot + 1, next == std::string::npos ? next : next - dot - 1);
        PyObject *a = PyObject_GetAttrString(obj.ptr(), part.c_str());
        if (!a) {
            // A submodule not imported yet ("collections.abc"); a class
            // without the attribute fails as the lookup does.
            if (!PyModule_Check(obj.ptr())) throw nb::python_error();
            PyErr_Clear();
            a = PyImport_ImportModule(dotted.substr(0, next).c_str());
            if (!a) throw nb::python_error();
        }
        obj = nb::steal(a);
        dot = next;
    }
    return obj;
}

inline nb::tuple resolve_bases(nb::handle module, const char *bases,
                               const Class *outer = nullptr) {
    nb::list l;
    std::string cur;
    auto flush = [&] {
        size_t a = cur.find_first_not_of(" \t\n"), b = cur.find_last_not_of(" \t\n");
        if (a != std::string::npos) l.append(resolve(module, cur.substr(a, b - a + 1), outer));
        cur.clear();
    };
    for (const char *p = bases; *p; ++p) {
        if (*p == ',') flush();
        else cur.push_back(*p);
    }
    flush();
    return nb::tuple(l);
}

inline std::string last_part(const std::string &qualname) {
    size_t dot = qualname.rfind('.');
    return dot == std::string::npos ? qualname : qualname.substr(dot + 1);
}

inline void build_class(Class &c, const std::string &qualname);
inline void build_nested(Class &c, const std::string &q);

// Add one member to the class being built.
inline void add_member(Class &c, const Member &m, const std::vector<Member> &all) {
    switch (m.kind) {
    case Kind::method:
        c.attr(m.name,
               c.function(m.name, m.sig, m.impl, m.doc, nb::handle(), m.params, m.flat,
                          m.declared));
        break;
    case Kind::static_method:
        c.def_static(m.name, m.sig, m.impl, m.doc, nb::handle(), m.params, m.flat, m.declared);
        break;
    case Kind::class_method:
        c.def_class(m.name, m.sig, m.impl, m.doc, nb::handle(), m.params, m.flat, m.declared);
        break;
    case Kind::getter: {
        Setter set = nullptr;
        for (const Member &s : all)
            if (s.kind == Kind::setter && !std::strcmp(s.owner, m.owner) &&
                !std::strcmp(s.name, m.name))
                set = s.set;
        c.attr(m.name, make_property(m.name, c.qualname(), c.module_name(), m.get, set, m.doc));
        break;
    }
    case Kind::setter:
        break; // joined to its getter
    case Kind::attr:
        c.attr(m.name, m.value());
        break;
    case Kind::alias:
        c.attr(m.name, make_alias(m.name, c.qualname(), c.module_name(), m.target, m.doc));
        break;
    case Kind::item:
        c.attr(m.name,
               make_item(m.name, c.qualname(), c.module_name(), m.target, m.index, m.doc));
        break;
    case Kind::init_store: {
        nb::list names;
        for (const char *const *n = m.names; *n; ++n) names.append(nb::steal(intern(*n)));
        nb::object fn = c.function("__init__", m.sig, init_store_impl, m.doc, nb::tuple(names));
        auto *f = reinterpret_cast<FuncObject *>(fn.ptr());
        if (Py_ssize_t(nb::len(names)) + 1 != f->argcount || f->kwonly || f->has_varargs ||
            f->has_varkw)
            build_error(c.qualname() + ".__init__: the signature (" + m.sig +
                        ") does not list self and one parameter per stored name");
        // Each argument is a field of the record, stored as given.
        nb::dict table;
        for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(f->names); ++i)
            table[nb::handle(PyTuple_GET_ITEM(f->names, i))] =
                nb::steal(PyUnicode_FromFormat("as given: stored as the record's %U",
                                               PyList_GET_ITEM(names.ptr(), i - 1)));
        nb::setattr(fn, "__converters__", table);
        c.attr("__init__", fn);
        break;
    }
    case Kind::raises: {
        nb::object fn = c.function(m.name, m.sig, raises_impl, m.doc, nb::steal(intern(m.target)));
        declare_unread(fn, 1, m.target);
        c.attr(m.name, fn);
        break;
    }
    case Kind::static_raises: {
        nb::object fn = c.function(m.name, m.sig, raises_impl, m.doc, nb::steal(intern(m.target)));
        declare_unread(fn, 0, m.target);
        nb::object wrapped = nb::steal(PyStaticMethod_New(fn.ptr()));
        if (!wrapped.is_valid()) throw nb::python_error();
        c.attr(m.name, wrapped);
        break;
    }
    case Kind::scope:
        c.scope(m.name, m.value());
        break;
    case Kind::class_step:
        m.class_step(c);
        break;
    case Kind::module_step:
        break;
    case Kind::nested:
        build_nested(c, c.qualname() + "." + m.name);
        break;
    case Kind::forward: {
        nb::object fn = c.function(m.name, m.sig, forward_impl, m.doc);
        auto *f = reinterpret_cast<FuncObject *>(fn.ptr());
        if (f->argcount < 1 || f->kwonly || f->has_varargs || f->has_varkw)
            build_error(c.qualname() + "." + m.name + ": a forward's signature (" + m.sig +
                        ") lists self and positional parameters only");
        // The data names the function's own parameter count, known only now.
        nb::object data = forward_data(m.forward, m.name, f->argcount);
        Py_SETREF(f->data, data.release().ptr());
        set_flat(f, forward_flat);
        c.attr(m.name, fn);
        break;
    }
    case Kind::static_global:
        c.def_static(m.name, "", no_args_impl, m.doc, nb::steal(intern(m.target)), nullptr,
                     static_global_flat);
        break;
    case Kind::static_forward:
        c.def_static(m.name, "", no_args_impl, m.doc,
                     nb::make_tuple(nb::steal(intern(m.target)), nb::steal(intern(m.name))),
                     nullptr, static_forward_flat);
        break;
    case Kind::static_value:
        c.def_static(m.name, "", no_args_impl, m.doc, m.value(), nullptr, static_value_flat);
        break;
    }
}

// Whether `q` names a class directly inside `outer`.
inline bool directly_inside(const std::string &q, const std::string &outer) {
    return q.size() > outer.size() + 1 && q.compare(0, outer.size(), outer) == 0 &&
           q[outer.size()] == '.' && q.find('.', outer.size() + 1) == std::string::npos;
}

// Whether a VB_NESTED member of `outer` places the nested class `q`.
inline bool placed_by_member(const std::string &q, const std::string &outer) {
    for (const Member &m : registry().members)
        if (m.kind == Kind::nested && outer == m.owner && q == outer + "." + m.name) return true;
    return false;
}

// The nested class `q` made inside `c`: it becomes an attribute of the
// namespace being filled, as a class statement inside a class body.
inline void build_nested(Class &c, const std::string &q) {
    for (const ClassDecl &d : registry().classes) {
        if (q != d.qualname) continue;
        std::string name = last_part(q);
        Class inner(c, name.c_str(), resolve_bases(this_module(), d.bases, &c), d.doc);
        build_class(inner, q);
        keep_class(q, inner.finish());
        return;
    }
    build_error("'" + q + "' is placed by VB_NESTED, but no VB_CLASS declares it");
}

inline void build_class(Class &c, const std::string &qualname) {
    const Registry &reg = registry();
    // Nested classes not placed among the members come first, in
    // declaration order.
    for (const ClassDecl &d : reg.classes)
        if (directly_inside(d.qualname, qualname) && !placed_by_member(d.qualname, qualname))
            build_nested(c, d.qualname);
    // A name declared twice in one class (perhaps in two files) would leave
    // the one built last, which depends on the link order: refuse it.
    std::vector<std::string> names;
    for (const Member &m : reg.members) {
        if (qualname != m.owner || !*m.name || m.kind == Kind::setter || m.kind == Kind::scope)
            continue;
        for (const std::string &n : names)
            if (n == m.name) build_error(qualname + "." + m.name + " is declared twice");
        names.push_back(m.name);
    }
    // The members of the VB_CLASS file first, then those of the files that
    // extend the class (in link order): the order within the class does not
    // depend on how the files' names sort against the class's own file.
    const char *home = nullptr;
    for (const ClassDecl &d : reg.classes)
        if (qualname == d.qualname) home = d.home;
    for (const Member &m : reg.members)
        if (m.owner == home && qualname == m.owner) add_member(c, m, reg.members);
    for (const Member &m : reg.members)
        if (m.owner != home && qualname == m.owner) add_member(c, m, reg.members);
}

// The toolkit's types of this module (types.hpp), bound in its namespace
// under their names, where the names they carry say they are; the function
// and property types with their __doc__ (document_types).
inline void place_types(nb::module_ &m) {
    document_types();
    for (PyTypeObject *tp : {function_type(), property_type(), coroutine_type(),
                             indexed_iter_type()}) {
        nb::object name = nb::steal(PyType_GetName(tp));
        if (!name.is_valid() || PyObject_SetAttr(m.ptr(), name.ptr(), (PyObject *)tp) < 0)
            throw nb::python_error();
    }
}

} // namespace detail

// Build what the module's registry declares, in the order given: class
// names, module function and global names, and module step names, after the
// toolkit's types. Fails the import when a name is declared twice or
// nowhere, or when a declared top-level name is missing from the order.
inline void build_module(nb::module_ &m, std::initializer_list<const char *> order) {
    using namespace detail;
    place_types(m);
    const Registry &reg = registry();
    std::vector<std::string> done;
    for (const char *name : order) {
        for (const std::string &d : done)
            if (d == name) build_error(std::string("module order names '") + name + "' twice");
        done.push_back(name);
        bool found = false;
        for (const ClassDecl &d : reg.classes) {
            if (std::strcmp(d.qualname, name)) continue;
            Class c(m, name, resolve_bases(m, d.bases), d.doc);
            build_class(c, name);
            keep_class(name, c.finish());
            found = true;
        }
        for (const Member &mem : reg.members) {
            if (*mem.owner || std::strcmp(mem.name, name)) continue;
            if (found) build_error(std::string("'") + name + "' is declared twice");
            found = true;
            switch (mem.kind) {
            case Kind::method:
                def_function(m, mem.name, mem.sig, mem.impl, mem.doc, nb::handle(), nb::handle(),
                             mem.params, mem.flat, mem.declared);
                break;
            case Kind::attr:
                nb::setattr(m, mem.name, mem.value());
                break;
            case Kind::module_step:
                mem.module_step(m);
                break;
            default:
                build_error(std::string("'") + name + "': not a module-level declaration");
            }
        }
        if (!found)
            build_error(std::string("module order names '") + name +
                        "', which nothing declares");
    }
    auto placed = [&](const char *name) {
        for (const std::string &d : done)
            if (d == name) return true;
        return false;
    };
    for (const ClassDecl &d : reg.classes)
        if (!std::strchr(d.qualname, '.') && !placed(d.qualname))
            build_error(std::string("class '") + d.qualname +
                        "' is declared but missing from the module order");
    for (const Member &mem : reg.members)
        if (!*mem.owner && !placed(mem.name))
            build_error(std::string("'") + mem.name +
                        "' is declared but missing from the module order");
}

} // namespace vb

// ---------------------------------------------------------------------------
// The macros.
// ---------------------------------------------------------------------------
#define VB_CAT_(a, b) a##b
#define VB_CAT(a, b) VB_CAT_(a, b)
#define VB_UNIQUE(prefix) VB_CAT(prefix, __COUNTER__)

// The namespace of a source file's own names, inside its anonymous
// namespace: `namespace { namespace VB_UNIT { ... } }`. The build compiles
// the sources of a module in batches (base/CMakeLists.txt) and names it
// anew for each file of a batch, so that one file's helpers and
// declarations are not seen by the files after it; a file compiled alone
// has this one.
#ifndef VB_UNIT
#define VB_UNIT vb_unit
#endif

// VB_FOR_EACH(m, a, b, c) -> m(a), m(b), m(c)   (up to 256 items)
#define VB_PARENS ()
#define VB_EXPAND(...) VB_EXPAND4(VB_EXPAND4(VB_EXPAND4(VB_EXPAND4(__VA_ARGS__))))
#define VB_EXPAND4(...) VB_EXPAND3(VB_EXPAND3(VB_EXPAND3(VB_EXPAND3(__VA_ARGS__))))
#define VB_EXPAND3(...) VB_EXPAND2(VB_EXPAND2(VB_EXPAND2(VB_EXPAND2(__VA_ARGS__))))
#define VB_EXPAND2(...) VB_EXPAND1(VB_EXPAND1(VB_EXPAND1(VB_EXPAND1(__VA_ARGS__))))
#define VB_EXPAND1(...) __VA_ARGS__
#define VB_FOR_EACH(macro, ...) __VA_OPT__(VB_EXPAND(VB_FOR_EACH_(macro, __VA_ARGS__)))
#define VB_FOR_EACH_(macro, a1, ...)                                           \
    macro(a1) __VA_OPT__(, VB_FOR_EACH_AGAIN VB_PARENS(macro, __VA_ARGS__))
#define VB_FOR_EACH_AGAIN() VB_FOR_EACH_

// A parameter is a name, received as nb::handle, or a converter in
// parentheses before the name, "(vb::Port) port", received as that type.
#define VB_IS_PAREN_PROBE_(...) ~, 1,
#define VB_IS_PAREN_CHECK_(x, n, ...) n
#define VB_IS_PAREN_CHECK(...) VB_IS_PAREN_CHECK_(__VA_ARGS__, 0, ~)
#define VB_IS_PAREN(x) VB_IS_PAREN_CHECK(VB_IS_PAREN_PROBE_ x)
#define VB_PARAM_DECL_0(x) ::nanobind::handle x
#define VB_UNPAREN_(...) __VA_ARGS__
#define VB_PARAM_TYPE_(...) ::vb::detail::param_t<__VA_ARGS__>
#define VB_PARAM_DECL_1(x) VB_PARAM_TYPE_ x
#define VB_HANDLE_PARAM_(x) [[maybe_unused]] VB_CAT(VB_PARAM_DECL_, VB_IS_PAREN(x))(x)
#define VB_LEAD_PARAMS_(...) __VA_OPT__(, VB_FOR_EACH(VB_HANDLE_PARAM_, __VA_ARGS__))
// (a, b) -> ", nb::handle a, nb::handle b"
#define VB_LEAD_PARAMS(list) VB_LEAD_PARAMS_ list

#define VB_CLASS(CLS, QUALNAME, BASES, DOC)                                    \
    VB_EXTEND(CLS, QUALNAME);                                                  \
    static const ::vb::detail::ClassRegistrar VB_UNIQUE(vb_class_)(QUALNAME, BASES, DOC,     \
                                                                   CLS##_qualname_)
#define VB_EXTEND(CLS, QUALNAME)                                               \
    [[maybe_unused]] static constexpr const char CLS##_qualname_[] = QUALNAME; \
    [[maybe_unused]] static PyObject *CLS##_class_ = nullptr;                  \
    static const ::vb::detail::SlotRegistrar VB_UNIQUE(vb_slot_)(QUALNAME, &CLS##_class_)

// The class object as built (set when the module builds the class), for a
// body that needs its own class rather than the name's current binding:
// super(VB_THIS_CLASS(Thing), self), as `__class__` serves a Python method.
#define VB_THIS_CLASS(CLS) (::nanobind::handle(CLS##_class_))

#define VB_DEFINE_(KIND, OWNER, ID, NAME, SIG, PARAMS, DOC)                    \
    static ::nanobind::object ID([[maybe_unused]] ::nanobind::handle fn_data   \
                                     VB_LEAD_PARAMS(PARAMS));                  \
    static_assert(::vb::detail::receiver_allowed(KIND, OWNER) ||               \
                      !::vb::detail::TakesReceiver<decltype(&ID)>::value,      \
                  "a converter taking the receiver serves a method only");     \
    static const ::vb::detail::Registrar VB_UNIQUE(vb_reg_)(                   \
        ::vb::detail::function_member(OWNER, KIND, NAME, SIG, #PARAMS, DOC,    \
                                      nullptr, &::vb::detail::flat_thunk<&ID>, \
                                      ::vb::detail::Declared<decltype(&ID)>::value)); \
    static ::nanobind::object ID([[maybe_unused]] ::nanobind::handle fn_data   \
                                     VB_LEAD_PARAMS(PARAMS))

#define VB_METHOD(CLS, NAME, SIG, PARAMS, DOC)                                 \
    VB_DEFINE_(::vb::Kind::method, CLS##_qualname_, CLS##_##NAME, #NAME, SIG, PARAMS, DOC)
#define VB_STATIC(CLS, NAME, SIG, PARAMS, DOC)                                 \
    VB_DEFINE_(::vb::Kind::static_method, CLS##_qualname_, CLS##_##NAME, #NAME, SIG, \
               PARAMS, DOC)
#define VB_CLASSMETHOD(CLS, NAME, SIG, PARAMS, DOC)                            \
    VB_DEFINE_(::vb::Kind::class_method, CLS##_qualname_, CLS##_##NAME, #NAME, SIG, \
               PARAMS, DOC)
#define VB_FUNCTION(NAME, SIG, PARAMS, DOC)                                    \
    VB_DEFINE_(::vb::Kind::method, "", fn_##NAME, #NAME, SIG, PARAMS, DOC)

#define VB_GETTER(CLS, NAME, DOC)                                              \
    static ::nanobind::object CLS##_##NAME##_get(::nanobind::handle self);     \
    static const ::vb::detail::Registrar VB_UNIQUE(vb_reg_)([] {               \
        ::vb::Member m_ = ::vb::detail::member(CLS##_qualname_, ::vb::Kind::getter, #NAME); \
        m_.doc = DOC;                                                          \
        m_.get = &CLS##_##NAME##_get;                                          \
        return m_;                                                             \
    }());                                                                      \
    static ::nanobind::object CLS##_##NAME##_get([[maybe_unused]] ::nanobind::handle self)

#define VB_SETTER(CLS, NAME)                                                   \
    static void CLS##_##NAME##_set(::nanobind::handle self, ::nanobind::handle value); \
    static const ::vb::detail::Registrar VB_UNIQUE(vb_reg_)([] {               \
        ::vb::Member m_ = ::vb::detail::member(CLS##_qualname_, ::vb::Kind::setter, #NAME); \
        m_.set = &CLS##_##NAME##_set;                                          \
        return m_;                                                             \
    }());                                                                      \
    static void CLS##_##NAME##_set([[maybe_unused]] ::nanobind::handle self,   \
                                   [[maybe_unused]] ::nanobind::handle value)

#define VB_VALUE_(OWNER, KIND, NAME, EXPR)                                     \
    static const ::vb::detail::Registrar VB_UNIQUE(vb_reg_)([] {               \
        ::vb::Member m_ = ::vb::detail::member(OWNER, KIND, NAME);             \
        m_.value = +[]() -> ::nanobind::object { return ::nanobind::cast(EXPR); }; \
        return m_;                                                             \
    }())
#define VB_ATTR(CLS, NAME, EXPR) VB_VALUE_(CLS##_qualname_, ::vb::Kind::attr, #NAME, EXPR)
#define VB_SCOPE(CLS, NAME, EXPR) VB_VALUE_(CLS##_qualname_, ::vb::Kind::scope, #NAME, EXPR)
#define VB_GLOBAL(NAME, EXPR) VB_VALUE_("", ::vb::Kind::attr, #NAME, EXPR)

#define VB_ALIAS(CLS, NAME, TARGET, DOC)                                       \
    static const ::vb::detail::Registrar VB_UNIQUE(vb_reg_)([] {               \
        ::vb::Member m_ = ::vb::detail::member(CLS##_qualname_, ::vb::Kind::alias, #NAME); \
        m_.target = TARGET;                                                    \
        m_.doc = DOC;                                                          \
        return m_;                                                             \
    }())
#define VB_ITEM(CLS, NAME, TARGET, INDEX, DOC)                                 \
    static const ::vb::detail::Registrar VB_UNIQUE(vb_reg_)([] {               \
        ::vb::Member m_ = ::vb::detail::member(CLS##_qualname_, ::vb::Kind::item, #NAME); \
        m_.target = TARGET;                                                    \
        m_.index = INDEX;                                                      \
        m_.doc = DOC;                                                          \
        return m_;                                                             \
    }())
#define VB_INIT_STORE(CLS, SIG, DOC, ...)                                      \
    VB_INIT_STORE_(VB_UNIQUE(vb_names_), CLS##_qualname_, SIG, DOC, __VA_ARGS__)
#define VB_INIT_STORE_(ARR, OWNER, SIG, DOC, ...)                              \
    static const char *const ARR[] = {__VA_ARGS__, nullptr};                   \
    static const ::vb::detail::Registrar VB_UNIQUE(vb_reg_)([] {               \
        ::vb::Member m_ = ::vb::detail::member(OWNER, ::vb::Kind::init_store, "__init__"); \
        m_.sig = SIG;                                                          \
        m_.doc = DOC;                                                          \
        m_.names = ARR;                                                        \
        return m_;                                                             \
    }())
#define VB_RAISES_(KIND, CLS, NAME, SIG, EXC, DOC)                             \
    static const ::vb::detail::Registrar VB_UNIQUE(vb_reg_)([] {               \
        ::vb::Member m_ = ::vb::detail::member(CLS##_qualname_, KIND, #NAME);  \
        m_.sig = SIG;                                                          \
        m_.doc = DOC;                                                          \
        m_.target = EXC;                                                       \
        return m_;                                                             \
    }())
#define VB_RAISES(CLS, NAME, SIG, EXC, DOC)                                    \
    VB_RAISES_(::vb::Kind::raises, CLS, NAME, SIG, EXC, DOC)
#define VB_ABSTRACT(CLS, NAME, SIG, DOC) VB_RAISES(CLS, NAME, SIG, "NotImplementedAbstract", DOC)
#define VB_STATIC_RAISES(CLS, NAME, SIG, EXC, DOC)                             \
    VB_RAISES_(::vb::Kind::static_raises, CLS, NAME, SIG, EXC, DOC)
#define VB_STATIC_ABSTRACT(CLS, NAME, SIG, DOC)                                \
    VB_STATIC_RAISES(CLS, NAME, SIG, "NotImplementedAbstract", DOC)

// Members answering without a body (forward.hpp).
#define VB_FORWARD(CLS, NAME, SIG, TO, DOC)                                    \
    static const ::vb::detail::Registrar VB_UNIQUE(vb_reg_)([] {               \
        ::vb::Member m_ = ::vb::detail::member(CLS##_qualname_, ::vb::Kind::forward, #NAME); \
        m_.sig = SIG;                                                          \
        m_.doc = DOC;                                                          \
        m_.forward = ::vb::Forward(TO);                                        \
        return m_;                                                             \
    }())
#define VB_STATIC_NAMED_(KIND, CLS, NAME, GLOBAL, DOC)                         \
    static const ::vb::detail::Registrar VB_UNIQUE(vb_reg_)([] {               \
        ::vb::Member m_ = ::vb::detail::member(CLS##_qualname_, KIND, #NAME);  \
        m_.doc = DOC;                                                          \
        m_.target = GLOBAL;                                                    \
        return m_;                                                             \
    }())
#define VB_STATIC_GLOBAL(CLS, NAME, GLOBAL, DOC)                               \
    VB_STATIC_NAMED_(::vb::Kind::static_global, CLS, NAME, GLOBAL, DOC)
#define VB_STATIC_FORWARD(CLS, NAME, GLOBAL, DOC)                              \
    VB_STATIC_NAMED_(::vb::Kind::static_forward, CLS, NAME, GLOBAL, DOC)
#define VB_STATIC_VALUE(CLS, NAME, EXPR, DOC)                                  \
    static const ::vb::detail::Registrar VB_UNIQUE(vb_reg_)([] {               \
        ::vb::Member m_ = ::vb::detail::member(CLS##_qualname_, ::vb::Kind::static_value, #NAME); \
        m_.doc = DOC;                                                          \
        m_.value = +[]() -> ::nanobind::object { return ::nanobind::cast(EXPR); }; \
        return m_;                                                             \
    }())

#define VB_NESTED(CLS, NAME)                                                   \
    static const ::vb::detail::Registrar VB_UNIQUE(vb_reg_)(                   \
        ::vb::detail::member(CLS##_qualname_, ::vb::Kind::nested, #NAME))

#define VB_CLASS_STEP(CLS) VB_CLASS_STEP_(VB_UNIQUE(vb_step_), CLS##_qualname_)
#define VB_CLASS_STEP_(ID, OWNER)                                              \
    static void ID(::vb::Class &cls);                                          \
    static const ::vb::detail::Registrar VB_UNIQUE(vb_reg_)([] {               \
        ::vb::Member m_ = ::vb::detail::member(OWNER, ::vb::Kind::class_step, ""); \
        m_.class_step = &ID;                                                   \
        return m_;                                                             \
    }());                                                                      \
    static void ID([[maybe_unused]] ::vb::Class &cls)

#define VB_MODULE_STEP(NAME)                                                   \
    static void vb_module_step_##NAME(::nanobind::module_ &m);                 \
    static const ::vb::detail::Registrar VB_UNIQUE(vb_reg_)([] {               \
        ::vb::Member m_ = ::vb::detail::member("", ::vb::Kind::module_step, #NAME); \
        m_.module_step = &vb_module_step_##NAME;                               \
        return m_;                                                             \
    }());                                                                      \
    static void vb_module_step_##NAME([[maybe_unused]] ::nanobind::module_ &m)
