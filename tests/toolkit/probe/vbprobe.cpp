// Every kind of declaration of the toolkit, once.
#include "vb/vb.hpp"

namespace nb = nanobind;

namespace {

VB_CLASS(Base, "Base", "", R"(A base class.)");
VB_ATTR(Base, kind, "base");
// Nested classes placed among the members, in an order of their own.
VB_NESTED(Base, Later);
VB_ATTR(Base, between, 1);
VB_NESTED(Base, Earlier);

VB_INIT_STORE(Base, "self, a, b=2", R"(Store a and b.)", "_a", "_b");
VB_ALIAS(Base, a, "_a", R"(The first value.)");
VB_ITEM(Base, second, "_b", 1, R"(Item 1 of the second value.)");

VB_METHOD(Base, describe, "self, x", (self, x), R"(Hook result and x.)") {
    nb::object h = vb::call_method(self, VB_STR("hook"), x);
    return vb::percent(nb::str("%s: %s"), vb::items(h, x));
}
VB_METHOD(Base, hook, "self, x", (self, x), R"(Overridable hook.)") {
    return vb::str(x);
}
// Every kind of parameter: the body sees each under its own name.
VB_METHOD(Base, every, "self, p, q=1, *rest, k, m=3, **opts", (self, p, q, rest, k, m, opts),
R"(Echo the parameters.)") {
    return vb::tuple_of({p, q, rest, k, m, opts});
}
VB_METHOD(Base, window, "self, idx=range(16, 25)", (self, idx), R"(A default made by an expression.)") {
    return nb::borrow(idx);
}
// Asks itself through Python for ever: must end in RecursionError.
VB_METHOD(Base, forever, "self", (self), R"(Endless recursion.)") {
    return vb::call_method(self, VB_STR("forever"));
}
VB_STATIC(Base, twice, "x", (x), R"(x + x)") { return vb::add(x, x); }
// A parameter named after a C++ keyword: the body's name takes a trailing "_".
VB_STATIC(Base, swap, "old, new", (old, new_), R"(The pair reversed.)") {
    return vb::tuple_of({new_, old});
}
// Its parameters as they arrive: positional calls with and without the
// defaults go straight to the body, calls with keywords through the binder.
VB_STATIC(Base, three, "a, b=2, c=None", (a, b, c), R"((a, b, c))") {
    return vb::tuple_of({a, b, c});
}
VB_CLASSMETHOD(Base, name, "cls", (cls), R"(The class's name.)") {
    return vb::getattr(cls, VB_STR("__name__"));
}
VB_ABSTRACT(Base, todo, "self, y=None", R"(Left to subclasses.)");
VB_METHOD(Base, keyed, "self, x", (self, x), R"(self.answer(x, k=x))") {
    return vb::call_method_kw(self, VB_STR("answer"), VB_CONST(vb::kwnames({"k"})), x, x);
}
VB_METHOD(Base, home, "self", (self), R"(The class as built, whatever the name holds now.)") {
    return nb::borrow(VB_THIS_CLASS(Base));
}
VB_METHOD(Base, __iter__, "self", (self), R"(_b[0], _b[1], read at each step.)") {
    return vb::iter_indexed(self, VB_STR("_b"), 2);
}

VB_GETTER(Base, value, R"(A stored value.)") {
    return vb::getattr(self, VB_STR("_value"), VB_CONST(PyLong_FromLong(0)));
}
VB_SETTER(Base, value) {
    if (!PyLong_Check(value.ptr())) vb::fail(PyExc_TypeError, "value must be int, not %R", value.ptr());
    vb::setattr(self, VB_STR("_value"), value);
}

VB_STATIC_ABSTRACT(Base, label, "", R"(Left to subclasses, static.)");
// A default naming a nested class made earlier in the class body.
VB_CLASS_STEP(Base) { cls.scope("Inner", cls.entry("Inner")); }
VB_METHOD(Base, member, "self, m=Inner.TWO", (self, m), R"(m, defaulting to a member.)") {
    return nb::borrow(m);
}

VB_CLASS(Inner, "Base.Inner", "enum.IntEnum", R"(A nested enumeration.)");
VB_ATTR(Inner, ONE, 1);
VB_ATTR(Inner, TWO, 2);
VB_METHOD(Inner, __str__, "self", (self), R"(The member's name.)") {
    return vb::getattr(self, VB_STR("name"));
}

// Its base is a nested class made earlier in the same class body.
VB_CLASS(Earlier, "Base.Earlier", "Later", R"(Declared first, placed last.)");
VB_CLASS(Later, "Base.Later", "", R"(Declared last, placed first.)");

VB_CLASS(Derived, "Derived", "Base, Exception", R"(Two bases, one of them built in.)");
VB_SCOPE(Derived, _sentinel, nb::make_tuple(1, 2));
VB_METHOD(Derived, pick, "self, v=_sentinel", (self, v), R"(v, defaulting to an object.)") {
    return nb::borrow(v);
}

VB_FUNCTION(total, "*values", (values), R"(Sum of the values.)") {
    nb::object s = nb::int_(0);
    vb::for_each(values, [&](nb::handle v) { s = vb::add(s, v); });
    return s;
}
VB_GLOBAL(ANSWER, 42);

// Attribute access as the classes' C++ bodies make it (the name must be an
// interned str, as VB_STR makes them).
VB_FUNCTION(read_attr, "obj, name", (obj, name), R"(obj.name)") {
    return vb::getattr(obj, name.ptr());
}
VB_FUNCTION(read_attr_opt, "obj, name, missing", (obj, name, missing),
R"(obj.name, or missing when it has none)") {
    return vb::getattr(obj, name.ptr(), missing);
}
VB_FUNCTION(read_class_attr, "cls, name", (cls, name), R"(cls.name by the type's own look-up)") {
    return vb::class_attr(cls, name.ptr());
}
VB_FUNCTION(call_attr, "obj, name", (obj, name), R"(obj.name())") {
    return vb::call_method(obj, name.ptr());
}
VB_FUNCTION(store_attr, "obj, name, value", (obj, name, value), R"(obj.name = value)") {
    vb::setattr(obj, name.ptr(), value);
    return nb::none();
}

} // namespace

NB_MODULE(vbprobe, m) {
    vb::set_this_module(m);
    vb::build_module(m, {"ANSWER", "total", "read_attr", "read_attr_opt", "read_class_attr",
                          "call_attr", "store_attr",
                          "Base", "Derived"});
}
