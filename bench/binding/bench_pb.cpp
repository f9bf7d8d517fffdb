// The benchmark class in pybind11 3.x, written like the plain nanobind one:
// a py::class_ whose methods take `self` as a Python object, so that the
// hook is looked up on the instance and a Python subclass may override it.
//
// `describe` uses the same C calls as the toolkit version; `describe_idiom`
// is pybind11's own idiom, self.attr("hook")(x) (pybind11 has no `%` on
// objects, so that part goes through PyNumber_Remainder in both).
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

struct Thing {};

PyObject *const hook_name = PyUnicode_InternFromString("hook");
PyObject *const fmt = PyUnicode_InternFromString("%s: %s");

py::object percent(py::handle h, py::handle x) {
    PyObject *r = PyNumber_Remainder(fmt, py::make_tuple(h, x).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object describe(py::handle self, py::handle x) {
    PyObject *args[] = {self.ptr(), x.ptr()};
    PyObject *h = PyObject_VectorcallMethod(
        hook_name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!h) throw py::error_already_set();
    return percent(py::reinterpret_steal<py::object>(h), x);
}

py::object describe_idiom(py::handle self, py::handle x) {
    py::object h = self.attr("hook")(x);
    return percent(h, x);
}

long long sum(py::handle, py::list values) {
    long long total = 0;
    for (py::handle v : values) total += v.cast<long long>();
    return total;
}

} // namespace

PYBIND11_MODULE(bench_pb, m) {
    py::class_<Thing>(m, "Thing", "Benchmark class (pybind11).")
        .def(py::init<>())
        .def("hook", [](py::handle, py::handle x) { return py::reinterpret_borrow<py::object>(x); })
        .def("describe", &describe)
        .def("describe_idiom", &describe_idiom)
        .def("empty", [](py::handle) {})
        .def("sum", &sum);
}
