// The benchmark class made with the package's toolkit: a real Python class
// whose methods are toolkit functions, declared as the package declares its
// classes.
#include <vb/vb.hpp>

namespace nb = nanobind;

namespace {

VB_CLASS(Thing, "Thing", "", R"(Benchmark class (toolkit).)");

VB_METHOD(Thing, hook, "self, x", (self, x), nullptr) { return nb::borrow(x); }

// "%s: %s" % (self.hook(x), x)
VB_METHOD(Thing, describe, "self, x", (self, x), nullptr) {
    nb::object h = vb::call_method(self, VB_STR("hook"), x);
    return vb::percent(VB_STR("%s: %s"), vb::items(h, x));
}

// The same with the items passed as a tuple.
VB_METHOD(Thing, describe_tuple, "self, x", (self, x), nullptr) {
    nb::object h = vb::call_method(self, VB_STR("hook"), x);
    return vb::percent(VB_STR("%s: %s"), nb::make_tuple(h, x));
}

VB_METHOD(Thing, empty, "self", (self), nullptr) { return nb::none(); }

VB_METHOD(Thing, sum, "self, values", (self, values), nullptr) {
    long long total = 0;
    for (nb::handle v : nb::borrow<nb::list>(values)) total += nb::cast<long long>(v);
    return nb::int_(total);
}

// vb::percent itself, so the benchmark can check it against Python's `%`:
// percent(fmt, args) is vb::percent(fmt, args), percent_items(fmt, *items)
// vb::percent(fmt, vb::items(items...)) for one to three items.
VB_FUNCTION(percent, "fmt, args", (fmt, args), nullptr) { return vb::percent(fmt, args); }
VB_FUNCTION(percent_items, "fmt, *items", (fmt, items), nullptr) {
    nb::tuple t = nb::borrow<nb::tuple>(items);
    switch (t.size()) {
        case 1: return vb::percent(fmt, vb::items(t[0]));
        case 2: return vb::percent(fmt, vb::items(t[0], t[1]));
        case 3: return vb::percent(fmt, vb::items(t[0], t[1], t[2]));
        default: return vb::percent(fmt, t);
    }
}

} // namespace

NB_MODULE(bench_vb, m) {
    vb::set_this_module(m);
    vb::build_module(m, {"Thing", "percent", "percent_items"});
}
