// The module namespaces: each extension module records itself at start-up
// so that its code can find its own globals; library modules are looked up
// when used, so a test that substitutes one sees the substitute. And the
// entry of each extension module (VELMORA_MODULE), which runs its set-up.
#pragma once

#include "caught.hpp"
#include "compat.hpp"
#include "function.hpp"
#include "types.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace vb {

// Called first by each module's init. The module object is held for the
// rest of the process: its namespace is where every function of the module
// reads its globals (`global`), and code of the module runs for as long as
// one of its classes or instances lives, which may be long after the last
// reference to the module went (the entries taken out of sys.modules, a
// driver in a reference cycle freed by the interpreter's last collection).
// Freed, the module would take its namespace and the binding library's
// state with it, and that code would read freed memory. The shared library
// itself is never unloaded, so the module object stays as small a cost as a
// class. A module run a second time (imported anew after its sys.modules
// entry was taken out) is held too; the code then reads the newer
// namespace, and the older one stays valid for what it made.
// Objects that the process still holds when the interpreter ends (a
// statistic in a class attribute, a driver in the registry) are not freed
// by CPython at exit, as for any extension; the binding library would
// report each such instance as a leak on standard error, so that report is
// turned off.
// The namespace of this module, kept beside it: a module's namespace is
// made with it and never replaced.
inline PyObject *&this_namespace_slot() {
    static PyObject *d = nullptr;
    return d;
}

inline void set_this_module(nb::handle m) {
    m.inc_ref(); // never released, as above
    this_module_slot() = m;
    this_namespace_slot() = PyModule_GetDict(m.ptr());
    nb::set_leak_warnings(false);
}

// A global of this module's namespace (a class, function or library module
// bound there), read at each call so rebinding takes effect. Late in the
// interpreter's end, CPython sets the values of every namespace still alive
// to None: what a finalizer finds there then is None.
#if PY_VERSION_HEX < 0x030C0000
// CPython 3.11 gives every dict a version tag that changes with each change
// of the dict, and no two dicts share one (the counter is the
// interpreter's). A global read again while its namespace still has the tag
// it had when the global was last read is the value read then, which the
// namespace still holds: the interpreter's own global reads make the same
// check. Each entry keeps its own reference to its name, so that a name
// freed and replaced by another string at the same address is not taken for
// it. Later versions keep the tag only as a deprecated field; there the
// namespace is asked each time. The entries are kept in sets of two, a set
// chosen by a hash of the name: a name is looked for in both, and a name
// read anew takes the first place, the entry there moving to the second
// (with one place per set, two globals a call reads each time and whose
// names share it pushed each other out at every read).
#define VB_GLOBAL_CACHE 1
namespace global_cache {
struct Entry {
    PyObject *name = nullptr;
    PyObject *dict = nullptr;
    std::uint64_t version = 0;
    PyObject *value = nullptr; // borrowed from the namespace while it keeps `version`
};
constexpr unsigned kBits = 8;
inline Entry entries[std::size_t(1) << kBits][2];
inline Entry *set_of(PyObject *name) {
    std::uint64_t x = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(name)) >> 4;
    x *= 0x9E3779B97F4A7C15ull;
    return entries[x >> (64 - kBits)];
}
// The entry of `name` in its set, or its set's first place, the entry there
// moved to the second.
inline Entry &entry_of(PyObject *name) {
    Entry *set = set_of(name);
    if (set[0].name == name) return set[0];
    if (set[1].name == name) return set[1];
    std::swap(set[0], set[1]);
    return set[0];
}
} // namespace global_cache
#endif

inline nb::object global(PyObject *name) {
    PyObject *d = this_namespace_slot();
#ifdef VB_GLOBAL_CACHE
    global_cache::Entry &e = global_cache::entry_of(name);
    const std::uint64_t version = reinterpret_cast<PyDictObject *>(d)->ma_version_tag;
    if (e.name == name && e.dict == d && e.version == version) return nb::borrow(e.value);
#endif
    PyObject *r = PyDict_GetItemWithError(d, name);
    if (!r) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw nb::python_error();
    }
#ifdef VB_GLOBAL_CACHE
    // Kept only where the namespace still has the tag read before the
    // look-up: code that the look-up ran (a key's own comparison) and that
    // changed the namespace leaves nothing kept.
    if (reinterpret_cast<PyDictObject *>(d)->ma_version_tag == version) {
        if (e.name != name) {
            Py_INCREF(name);
            Py_XSETREF(e.name, name);
        }
        e.dict = d;
        e.version = version;
        e.value = r;
    }
#endif
    return nb::borrow(r);
}

// Whether the package's modules that `cls` is made of are still in place,
// as a finalizer of its instances that closes what it finds open needs
// them: true while the interpreter runs; once it ends, only while Brandolt
// and the module of each class of `cls`'s method resolution order that is
// one of the package's are still entries of sys.modules. The interpreter's
// end takes every entry out (sets it to None) before it collects what is
// left and then sets the values of the namespaces still alive to None; from
// then on an import would build a module anew (or fail), and a global reads
// None. A finalizer that finds them gone (taken out by the end, or by the
// program before it) leaves what it closes as the process's end leaves it.
// Whether `module_name` (a class's __module__) names one of the package's
// modules.
inline bool package_module(PyObject *module_name) {
    return module_name && PyUnicode_Check(module_name) &&
           PyUnicode_Tailmatch(module_name, VB_STR("velmora.base."), 0, PY_SSIZE_T_MAX, -1) == 1;
}

inline bool modules_in_place(nb::handle cls) {
    if (!compat::is_finalizing()) return true;
    // sys.modules as the sys module holds it (borrowed, no error set): the
    // interpreter's own table is dropped before the end's last collection,
    // where asking the import system for it aborts the process.
    PyObject *modules = PySys_GetObject("modules");
    if (!modules || !PyDict_Check(modules)) return false;
    auto in_place = [&](PyObject *name) {
        PyObject *m = PyDict_GetItemWithError(modules, name); // borrowed
        if (!m) PyErr_Clear();
        return m && PyModule_Check(m);
    };
    if (!in_place(VB_STR("velmora.base.Brandolt"))) return false;
    PyObject *mro = PyType_Check(cls.ptr()) ? ((PyTypeObject *)cls.ptr())->tp_mro : nullptr;
    if (!mro || !PyTuple_Check(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *name = nullptr;
        if (compat::get_optional_attr(PyTuple_GET_ITEM(mro, i), VB_STR("__module__"), &name) < 0)
            PyErr_Clear();
        bool ok = !package_module(name) || in_place(name);
        Py_XDECREF(name);
        if (!ok) return false;
    }
    return true;
}

// The module `name` ("threading", "packaging.version"), as an `import`
// statement finds it: the import system's own entry (sys.modules first, the
// finders for a module not imported yet), without the call of
// builtins.__import__ and its argument list that PyImport_ImportModule
// makes each time. A dotted name answers the submodule itself.
inline nb::object import(const char *name) {
    PyObject *top = PyImport_ImportModuleLevel(name, nullptr, nullptr, nullptr, 0);
    if (!top) throw nb::python_error();
    if (!std::strchr(name, '.')) return nb::steal(top);
    Py_DECREF(top);
    // The package's import made the submodule; sys.modules holds it.
    nb::object sub = nb::steal(PyImport_GetModule(nb::str(name).ptr()));
    if (sub.is_valid()) return sub;
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::module_::import_(name);
}

// The Brandolt module, the home of the exception tree: the entry of
// sys.modules, else the module found there before (the program, or the
// interpreter's end, took the entry out while code of the package still
// runs: an import would build the module anew, with another exception tree),
// else imported.
inline nb::object brandolt() {
    static PyObject *found = nullptr; // held for the process, as this_module
    PyObject *name = VB_STR("velmora.base.Brandolt");
    PyObject *m = PyImport_GetModule(name);
    if (m && PyModule_Check(m)) {
        if (!found) found = Py_NewRef(m);
        return nb::steal(m);
    }
    Py_XDECREF(m);
    if (PyErr_Occurred()) throw nb::python_error();
    if (found) return nb::borrow(found);
    return nb::module_::import_("velmora.base.Brandolt");
}

namespace detail {

// Whether the import that executes `m` runs outside the main interpreter,
// and so fails: the ImportError set, the module's name as its `name`, in
// the interpreter's own words for a module it refuses there.
// The module serves the main interpreter only. What its set-up makes is the
// process's: the module and the namespace every function reads its globals
// from (set_this_module), the binding library's record, the constants made
// once, the owner of a set-up run once. Run in a subinterpreter, the set-up
// would point them at that interpreter's objects, which go with it, and the
// main interpreter's package would fail from then on (or refuse its own
// import, where it had not imported the module yet). The interpreter itself
// refuses only an isolated subinterpreter's import, of a module whose slot
// says so (from 3.12 on); a subinterpreter that shares the main one's
// settings, and every one under 3.11, runs the module's code. So the check
// stands first, before anything is imported or set up.
inline bool refused_outside_main(PyObject *m) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return false;
    PyObject *name = PyModule_GetNameObject(m);
    if (!name) return true;
    PyObject *text =
        PyUnicode_FromFormat("module %U does not support loading in subinterpreters", name);
    if (text) {
        PyErr_SetImportError(text, name, nullptr);
        Py_DECREF(text);
    }
    Py_DECREF(name);
    return true;
}

// Runs the set-up of the module object `m` for the import that executes it
// (in the main interpreter only: refused_outside_main), as the binding
// library's own module entry (NB_MODULE) does, with one difference. An error of the set-up fails the import with an ImportError
// raised from it, "Encountered an error while initializing the extension."
// (a C++ fault: an ImportError with its text). But an exception that is no
// error, one not derived from Exception (a KeyboardInterrupt of a Ctrl-C
// while the set-up imports its libraries, a SystemExit), goes on as itself,
// as from the import of a module written in Python: `except
// KeyboardInterrupt` around the import catches it. Answers 0, or -1 with
// the Python error set.
inline int run_module_setup(PyObject *m, void (*setup)(nb::module_)) {
    if (refused_outside_main(m)) return -1;
    // The binding library's first registration in the process imports
    // atexit and clears whatever error that import meets: a Ctrl-C there
    // would be lost. Imported here first (its errors go on), that import
    // finds the module loaded.
    PyObject *atexit = PyImport_ImportModule("atexit");
    if (!atexit) return -1;
    Py_DECREF(atexit);
    if (!nb::register_module(m)) return -1;
    std::optional<std::string> fault;
    Caught error = attempt([&] {
        fault = attempt_text([&] { setup(nb::borrow<nb::module_>(m)); });
    });
    if (fault) {
        PyErr_SetString(PyExc_ImportError, fault->c_str());
        return -1;
    }
    if (!error) return 0;
    const bool stop = !error.matches(PyExc_Exception);
    error.restore();
    if (!stop)
        nb::chain_error(PyExc_ImportError,
                        "Encountered an error while initializing the extension.");
    return -1;
}

} // namespace detail

} // namespace vb

// The slots of a module's definition after its set-up: as the binding
// library gives its modules, one interpreter per process from 3.12 on: the
// interpreter refuses an isolated subinterpreter's import itself, and
// detail::refused_outside_main every other one's, on every version.
#if PY_VERSION_HEX >= 0x030C0000
#define VELMORA_MODULE_MORE_SLOTS                                                   \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define VELMORA_MODULE_MORE_SLOTS
#endif

// The entry of the extension module `name`, in place of NB_MODULE: the
// module is made by the interpreter's multi-phase initialisation, registered
// with the binding library (nb::register_module) when it executes, and the
// body that follows the macro is its set-up, run by
// vb::detail::run_module_setup with the module object as `m`:
//
//   VELMORA_MODULE(_Thing, m) {
//       vb::set_this_module(m);
//       ...
//   }
#define VELMORA_MODULE(name, m)                                                     \
    static void vb_module_setup_##name(::nanobind::module_);                   \
    static int vb_module_exec_##name(PyObject *module) {                       \
        return ::vb::detail::run_module_setup(module, vb_module_setup_##name); \
    }                                                                          \
    static PyModuleDef_Slot vb_module_slots_##name[] = {                       \
        {Py_mod_exec, reinterpret_cast<void *>(vb_module_exec_##name)},        \
        VELMORA_MODULE_MORE_SLOTS{0, nullptr}};                                     \
    static PyModuleDef vb_module_def_##name = {                                \
        PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr,                     \
        vb_module_slots_##name, nullptr, nullptr, nullptr};                    \
    extern "C" NB_EXPORT PyObject *PyInit_##name(void);                       \
    extern "C" PyObject *PyInit_##name(void) {                                 \
        return PyModuleDef_Init(&vb_module_def_##name);                        \
    }                                                                          \
    void vb_module_setup_##name(::nanobind::module_ m)
