// Class builder: makes real Python classes (and enumerations, exceptions,
// nested classes) whose methods are C++ functions.
//
// The class is created the way a class statement creates it: the metaclass
// comes from the bases, its __prepare__ supplies the namespace, the namespace
// is filled in the order of the builder's calls, then the metaclass is
// called. So the method resolution order, enum members, exception bases and
// every other rule of Python classes apply unchanged.
//
//   vb::Class c(m, "Logger", {}, "Quenlix Logger class.");
//   c.attr("_dev", nb::none());
//   c.def("__init__", "self, logLevel, prefix=''", Logger_init);
//   c.def("info", "self, msg, *args", Logger_info);
//   c.def_static("enableDbg", "pwd", Logger_enableDbg);
//   c.property("logLevel", Logger_getLevel, Logger_setLevel);
//   nb::object Logger = c.finish();   // also bound as m.Logger
//
// Class files declare their classes with the macros of spec.hpp, which
// drive this builder; it is used directly only by build steps that make
// members from tables.
#pragma once

#include "descr.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace vb {

class Class {
public:
    // A class at module level, bound in `module` under `name` by finish().
    Class(nb::handle module, const char *name, std::initializer_list<nb::handle> bases,
          const char *doc = nullptr)
        : name_(name), qualname_(name), doc_(doc), owner_(nb::borrow(module)),
          module_name_(nb::getattr(module, "__name__")) {
        set_bases(bases);
    }
    Class(nb::handle module, const char *name, nb::tuple bases, const char *doc = nullptr)
        : name_(name), qualname_(name), doc_(doc), owner_(nb::borrow(module)),
          module_name_(nb::getattr(module, "__name__")), bases_(std::move(bases)) {}

    // A class nested in another class that is still being built: it becomes
    // an attribute of the outer class (qualified name "Outer.Inner").
    Class(Class &outer, const char *name, std::initializer_list<nb::handle> bases,
          const char *doc = nullptr)
        : name_(name), qualname_(outer.qualname_ + "." + name), doc_(doc),
          outer_(&outer), module_name_(outer.module_name_) {
        set_bases(bases);
    }
    Class(Class &outer, const char *name, nb::tuple bases, const char *doc = nullptr)
        : name_(name), qualname_(outer.qualname_ + "." + name), doc_(doc),
          outer_(&outer), module_name_(outer.module_name_), bases_(std::move(bases)) {}

    // A class nested in an existing class object.
    static Class nested_in(nb::handle outer_cls, const char *name,
                           std::initializer_list<nb::handle> bases, const char *doc = nullptr) {
        Class c(name, doc);
        c.owner_ = nb::borrow(outer_cls);
        c.qualname_ = nb::cast<std::string>(nb::getattr(outer_cls, "__qualname__")) + "." + name;
        c.module_name_ = nb::getattr(outer_cls, "__module__");
        c.set_bases(bases);
        return c;
    }

    const std::string &qualname() const { return qualname_; }
    nb::handle module_name() const { return module_name_; }

    // Names visible to the default expressions of the signatures of this
    // class (for defaults that are objects rather than literals).
    Class &scope(const char *name, nb::handle value) {
        scope_[name] = value;
        return *this;
    }

    // A plain method (first parameter: self).
    Class &def(const char *name, const char *sig, Impl f, const char *doc = nullptr,
               nb::handle data = nb::handle(), const char *params = nullptr,
               FlatImpl flat = nullptr, const Describe *declared = nullptr) {
        return attr(name, function(name, sig, f, doc, data, params, flat, declared));
    }
    Class &def_static(const char *name, const char *sig, Impl f, const char *doc = nullptr,
                      nb::handle data = nb::handle(), const char *params = nullptr,
                      FlatImpl flat = nullptr, const Describe *declared = nullptr) {
        nb::object fn = function(name, sig, f, doc, data, params, flat, declared);
        nb::object wrapped = nb::steal(PyStaticMethod_New(fn.ptr()));
        if (!wrapped.is_valid()) throw nb::python_error();
        return attr(name, wrapped);
    }
    Class &def_class(const char *name, const char *sig, Impl f, const char *doc = nullptr,
                     nb::handle data = nb::handle(), const char *params = nullptr,
                     FlatImpl flat = nullptr, const Describe *declared = nullptr) {
        nb::object fn = function(name, sig, f, doc, data, params, flat, declared);
        nb::object wrapped = nb::steal(PyClassMethod_New(fn.ptr()));
        if (!wrapped.is_valid()) throw nb::python_error();
        return attr(name, wrapped);
    }
    // A property read at C level (descr.hpp).
    Class &property(const char *name, Getter getter, Setter setter = nullptr,
                    const char *doc = nullptr) {
        return attr(name, make_property(name, qualname_, module_name_, getter, setter, doc));
    }
    // An entry already placed in the namespace being filled (a nested class
    // made earlier in the body), as a class body sees its earlier names;
    // a name not placed yet raises NameError.
    nb::object entry(const char *name) const {
        nb::object e = find_entry(name);
        if (e.is_valid()) return e;
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    // The same, or an invalid object when the name is not placed yet.
    nb::object find_entry(const char *name) const {
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
            if (it->first == name) return it->second;
        return nb::object();
    }
    // A class attribute (for enumerations: a member) in definition order.
    Class &attr(const char *name, nb::handle value) {
        entries_.emplace_back(name, nb::borrow(value));
        return *this;
    }
    Class &value(const char *name, long long v) { return attr(name, nb::int_(v)); }

    // A function of this class's module and qualified name, not yet attached.
    nb::object function(const char *name, const char *sig, Impl f, const char *doc = nullptr,
                        nb::handle data = nb::handle(), const char *params = nullptr,
                        FlatImpl flat = nullptr, const Describe *declared = nullptr) const {
        return make_function(name, qualname_ + "." + name, module_name_, sig, f, doc, data,
                             scope_, params, flat, declared);
    }

    // Create the class and bind it in its module or outer class.
    nb::object finish() {
        nb::module_ types = nb::module_::import_("types");
        nb::tuple prep = nb::borrow<nb::tuple>(types.attr("prepare_class")(name_.c_str(), bases_));
        nb::object meta = prep[0], ns = prep[1];
        nb::dict kwds = nb::borrow<nb::dict>(prep[2]);
        ns[nb::str("__module__")] = module_name_;
        ns[nb::str("__qualname__")] = nb::str(qualname_.c_str());
        if (doc_) ns[nb::str("__doc__")] = nb::str(doc_);
        for (auto &[k, v] : entries_) ns[nb::str(k.c_str())] = v;
        nb::object cls = meta(nb::str(name_.c_str()), bases_, ns, **kwds);
        // Each function the class holds is recorded as the member it was
        // made (an entry replaced by a later one of its name is not): a
        // layer that runs a member's step in place of a call (own_step.hpp)
        // compares what the class holds under that name with it.
        nb::object dict = nb::steal(compat::type_dict((PyTypeObject *)cls.ptr()));
        if (!dict.is_valid()) throw nb::python_error();
        for (auto &[k, v] : entries_) {
            PyObject *held = PyDict_GetItemString(dict.ptr(), k.c_str());
            if (held == v.ptr()) record_member(v, cls, k.c_str());
        }
        if (outer_) {
            outer_->attr(name_.c_str(), cls);
        } else if (owner_.is_valid()) {
            nb::setattr(owner_, name_.c_str(), cls);
        }
        cls_ = cls;
        return cls;
    }
    nb::object cls() const { return cls_; }

private:
    Class(const char *name, const char *doc) : name_(name), qualname_(name), doc_(doc) {}
    void set_bases(std::initializer_list<nb::handle> bases) {
        nb::list l;
        for (nb::handle b : bases) l.append(b);
        bases_ = nb::tuple(l);
    }

    std::string name_, qualname_;
    const char *doc_;
    nb::object owner_;
    Class *outer_ = nullptr;
    nb::object module_name_;
    nb::tuple bases_;
    nb::dict scope_;
    std::vector<std::pair<std::string, nb::object>> entries_;
    nb::object cls_;
};

// A module-level function of `module`.
inline nb::object def_function(nb::handle module, const char *name, const char *sig, Impl f,
                               const char *doc = nullptr, nb::handle data = nb::handle(),
                               nb::handle scope = nb::handle(), const char *params = nullptr,
                               FlatImpl flat = nullptr, const Describe *declared = nullptr) {
    nb::object fn = make_function(name, name, nb::getattr(module, "__name__"), sig, f, doc,
                                  data, scope, params, flat, declared);
    nb::setattr(module, name, fn);
    return fn;
}

} // namespace vb
