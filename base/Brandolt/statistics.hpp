// Internal declarations shared by the statistics files: the moving statistics
// (statistics.cpp), the registry (statistics_registry.cpp) and its views
// (statistics_views.cpp).
#pragma once

#include "brandolt_converters.hpp"
#include "arguments.hpp"

namespace brandolt::stats {

// What the statistics take: drivers asked for their names as given (one
// without driverName() is the host's AttributeError), addresses as texts
// (None where none is given), ports as the keys their callers file them
// under, and the registry, statistics and report records as given.
using Driver = vb::AsGiven<"a driver (device, master or base driver), asked for its driverName() and fields">;
using AddressOrNone = common::TextOrNone<"address">;
using common::PortKey;
using Registry = vb::AsGiven<"the statistics registry the view belongs to">;

// TypeError "<what> <value> is <kind>" for a value that cannot be iterated
// (a number, None), where a list of things is wanted.
inline void require_iterable(nb::handle value, const char *what, const char *kind) {
    if (!value.is_none() && vb::hasattr(value, VB_STR("__iter__"))) return;
    vb::fail(PyExc_TypeError, "%s %R is not %s", what, value.ptr(), kind);
}

// Whether `o` is one of the items of `seq`, by identity.
inline bool is_one_of(nb::handle seq, nb::handle o) {
    for (nb::handle s : seq)
        if (s.is(o)) return true;
    return false;
}

// Statistics.<name>(args...), looked up on the class at each call.
template <typename... A>
nb::object registry_static(PyObject *name, A &&...args) {
    nb::object fn = vb::class_attr(vb::global(VB_STR("Statistics")), name);
    return vb::call(fn, std::forward<A>(args)...);
}

// Names of the ten statistics filed by master selection, in the order in
// which the registry lists them.
inline constexpr const char *kDriverStatNames[] = {
    "discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
    "discoveryAddrRepeats", "masterConnectDuration", "drvConnectDuration",
    "receiveRepeats",       "sendRepeats",           "receiveDuration",
    "sendReceiveDuration"};
// The five master-level ones among them.
inline constexpr const char *kMasterLevelNames[] = {"discoveryAllDuration",
                                                    "discoveryAddrDuration",
                                                    "discoveryAllRepeats",
                                                    "discoveryAddrRepeats",
                                                    "masterConnectDuration"};
// The five per-port ones among them.
inline constexpr const char *kPortStatNames[] = {"drvConnectDuration", "receiveRepeats",
                                                 "sendRepeats", "receiveDuration",
                                                 "sendReceiveDuration"};

} // namespace brandolt::stats
