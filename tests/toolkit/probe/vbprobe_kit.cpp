// The members that need no body, keyword calls and parameter converters.
#include "byte_view.hpp"
#include "vb/vb.hpp"

namespace nb = nanobind;

namespace {

// The object forwards go to: records each call and answers it.
VB_CLASS(Core, "Core", "", R"(Answers what the front asks.)");
VB_METHOD(Core, ask, "self, a, b=2, c=None", (self, a, b, c), R"(Record and answer.)") {
    nb::object call = vb::tuple_of({nb::str("ask"), a, b, c});
    vb::call_method(vb::getattr(self, VB_STR("calls")), VB_STR("append"), call);
    return call;
}
VB_METHOD(Core, ping, "self", (self), R"(Answer "pong".)") { return nb::str("pong"); }
VB_METHOD(Core, store, "self, a", (self, a), R"(Record a, answer it.)") {
    vb::call_method(vb::getattr(self, VB_STR("calls")), VB_STR("append"), a);
    return nb::borrow(a);
}
VB_METHOD(Core, tell, "self, a", (self, a), R"(Answer ("told", a).)") {
    return vb::tuple_of({nb::str("told"), a});
}

VB_CLASS(Front, "Front", "", R"(Hands its calls on to its core.)");
VB_FORWARD(Front, ask, "self, a, b=2, c=None", "core",
R"(The core's answer to (a, b, c).)");
VB_FORWARD(Front, ping, "self", vb::to("core").after("check"), R"(Checked, then the core's.)");
VB_FORWARD(Front, tell, "self, a", vb::to("core").after("check", true),
R"(Checked with True, then the core's.)");
VB_FORWARD(Front, store, "self, a", vb::to("core").returning_none(),
R"(The core's, answered None.)");
VB_METHOD(Front, check, "self, strict=False", (self, strict), R"(Record the check.)") {
    vb::call_method(vb::getattr(self, VB_STR("calls")), VB_STR("append"),
                    vb::tuple_of({nb::str("check"), strict}));
    return nb::none();
}

VB_STATIC_GLOBAL(Front, coreType, "Core", R"(The core class.)");
VB_STATIC_FORWARD(Front, name, "Named", R"(Named's name.)");
VB_STATIC_VALUE(Front, label, nb::str("front"), R"(The label.)");

VB_CLASS(Named, "Named", "", R"(Has a static name.)");
VB_STATIC(Named, name, "", (), R"(The name.)") { return nb::str("named"); }

// Keyword calls: the names beside the values.
VB_FUNCTION(call_keywords, "fn, a, b", (fn, a, b), R"(fn(a, 1, x=b, y='why'))") {
    return vb::call(fn, a, 1, vb::kw<"x">(b), vb::kw<"y">(nb::str("why")));
}
VB_FUNCTION(call_method_keywords, "obj, a", (obj, a), R"(obj.run(a, flag=True))") {
    return vb::call_method(obj, VB_STR("run"), a, vb::kw<"flag">(Py_True));
}

// Parameter converters.
VB_FUNCTION(frame, "port, cmd, index=0, vid=0",
            ((vb::Port) port, (vb::Octet<"command">) cmd, (vb::U16<"index">) index,
             (vb::Field<0xFFFFFF, "vendor ID">) vid),
R"(The checked numbers, and the port as the body receives it.)") {
    return vb::tuple_of({nb::int_(port.value), nb::int_(cmd.value), nb::int_(index.value),
                         nb::int_(vid.value), port});
}

// A caller's items and octets, read across a call into Python.
VB_FUNCTION(held_items, "seq, fn", (seq, fn),
R"(The items of seq as held before fn(item) is called for each, in a list.)") {
    vb::HeldItems items(seq, "seq must be iterable");
    nb::list out;
    for (nb::handle item : items) {
        vb::call(fn, item);
        out.append(item);
    }
    return out;
}
VB_FUNCTION(octets_after, "obj, fn", (obj, fn),
R"(The octets of obj as viewed before fn() is called, as bytes.)") {
    common::ByteView view(obj);
    vb::call(fn);
    return common::bytes_of(view.bytes());
}

// A value made once: fn() at the first call (fn may call once_value itself,
// a racing second initialiser), the value first stored ever after.
VB_FUNCTION(once_value, "fn", (fn), R"(The value fn() made at the first call.)") {
    static PyObject *made = nullptr;
    return nb::borrow(vb::once(made, [&] { return vb::call(fn); }));
}

// A global of the module read as the package's code reads one.
VB_FUNCTION(read_global, "name", (name), R"(The module's global named name.)") {
    return vb::global(name.ptr());
}

} // namespace

NB_MODULE(vbprobe_kit, m) {
    vb::set_this_module(m);
    vb::build_module(m, {"Core", "Front", "Named", "call_keywords", "call_method_keywords", "read_global",
                         "frame", "held_items", "octets_after", "once_value"});
}
