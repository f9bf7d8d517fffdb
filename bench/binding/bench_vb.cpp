// The benchmark class made with the package's toolkit: a real Python class
// whose methods are toolkit functions.
#include <vb/vb.hpp>

namespace nb = nanobind;

namespace {

nb::object Thing_hook(vb::Args &a) { return nb::borrow(a[1]); }

// "%s: %s" % (self.hook(x), x)
nb::object Thing_describe(vb::Args &a) {
    nb::object h = vb::call_method(a.self(), VB_STR("hook"), a[1]);
    return vb::percent(VB_STR("%s: %s"), vb::items(h, a[1]));
}

// The same with the items passed as a tuple.
nb::object Thing_describe_tuple(vb::Args &a) {
    nb::object h = vb::call_method(a.self(), VB_STR("hook"), a[1]);
    return vb::percent(VB_STR("%s: %s"), nb::make_tuple(h, a[1]));
}

nb::object Thing_empty(vb::Args &) { return nb::none(); }

nb::object Thing_sum(vb::Args &a) {
    long long total = 0;
    for (nb::handle v : nb::borrow<nb::list>(a[1])) total += nb::cast<long long>(v);
    return nb::int_(total);
}

// vb::percent itself, so the benchmark can check it against Python's `%`:
// percent(fmt, args) is vb::percent(fmt, args), percent_items(fmt, *items)
// vb::percent(fmt, vb::items(items...)) for one to three items.
nb::object percent(vb::Args &a) { return vb::percent(a[0], a[1]); }
nb::object percent_items(vb::Args &a) {
    nb::tuple t = a.varargs();
    switch (t.size()) {
        case 1: return vb::percent(a[0], vb::items(t[0]));
        case 2: return vb::percent(a[0], vb::items(t[0], t[1]));
        case 3: return vb::percent(a[0], vb::items(t[0], t[1], t[2]));
        default: return vb::percent(a[0], t);
    }
}

} // namespace

NB_MODULE(bench_vb, m) {
    vb::set_this_module(m);
    vb::Class c(m, "Thing", {}, "Benchmark class (toolkit).");
    c.def("hook", "self, x", Thing_hook);
    c.def("describe", "self, x", Thing_describe);
    c.def("describe_tuple", "self, x", Thing_describe_tuple);
    c.def("empty", "self", Thing_empty);
    c.def("sum", "self, values", Thing_sum);
    c.finish();
    vb::def_function(m, "percent", "fmt, args", percent);
    vb::def_function(m, "percent_items", "fmt, *items", percent_items);
}
