// The benchmark class in plain nanobind, as a nanobind user would write it:
// an nb::class_ whose methods take `self` as a Python object, so that the
// hook is looked up on the instance and a Python subclass may override it.
//
// `describe` does its Python work with the same C calls as the toolkit
// version (interned name, PyObject_VectorcallMethod, Python's `%`), so the
// figures differ by the binding layer only. `describe_idiom` is the same in
// nanobind's own idiom: self.attr("hook")(x) and str % tuple.
//
// A second class, ThingT, is the shape the toolkit replaced: a class made
// with type() and methods made by nb::cpp_function with nb::is_method().
#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace {

struct Thing {};

PyObject *const hook_name = PyUnicode_InternFromString("hook");
PyObject *const fmt = PyUnicode_InternFromString("%s: %s");

nb::object describe(nb::handle self, nb::handle x) {
    PyObject *args[] = {self.ptr(), x.ptr()};
    PyObject *h = PyObject_VectorcallMethod(
        hook_name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!h) throw nb::python_error();
    return nb::handle(fmt) % nb::make_tuple(nb::steal(h), x);
}

nb::object describe_idiom(nb::handle self, nb::handle x) {
    nb::object h = self.attr("hook")(x);
    return nb::str("%s: %s") % nb::make_tuple(h, x);
}

long long sum(nb::handle, nb::list values) {
    long long total = 0;
    for (nb::handle v : values) total += nb::cast<long long>(v);
    return total;
}

} // namespace

NB_MODULE(bench_nb, m) {
    nb::class_<Thing>(m, "Thing", "Benchmark class (nanobind).")
        .def(nb::init<>())
        .def("hook", [](nb::handle, nb::handle x) { return nb::borrow(x); })
        .def("describe", &describe)
        .def("describe_idiom", &describe_idiom)
        .def("empty", [](nb::handle) {})
        .def("sum", &sum);

    nb::object cls = nb::module_::import_("builtins").attr("type")(
        "ThingT", nb::make_tuple(), nb::dict());
    cls.attr("__module__") = "bench_nb";
    auto method = [&](const char *name, auto f) {
        cls.attr(name) = nb::cpp_function(f, nb::name(name), nb::is_method(), nb::scope(cls));
    };
    method("hook", [](nb::handle, nb::handle x) { return nb::borrow(x); });
    method("describe", &describe);
    method("describe_idiom", &describe_idiom);
    method("empty", [](nb::handle) {});
    method("sum", &sum);
    m.attr("ThingT") = cls;
}
