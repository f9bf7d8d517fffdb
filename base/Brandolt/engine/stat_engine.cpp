/*
 * Compares and adds numbers that are each a 64-bit integer or a double, and builds a running
 * count, sum, minimum and maximum on them. Comparison across the two kinds is exact, while mixed
 * addition works in doubles. Integer overflow is reported by returning false.
 */
#include "engine/stat_engine.hpp"

#include <cmath>

namespace brandolt::engine {
namespace {

constexpr double kTwo63 = 9223372036854775808.0; // 2**63

// i < d, exactly.
bool lessIntFloat(std::int64_t i, double d) {
    if (d != d) return false;
    // The range checks must precede the cast, which is undefined for values outside int64.
    // Converting i to double instead would make 2**53 + 1 equal to 2**53.
    if (d >= kTwo63) return true;
    if (d < -kTwo63) return false;
    double fl = std::floor(d); // in [-2**63, 2**63): fits an int64
    auto f = static_cast<std::int64_t>(fl);
    if (i != f) return i < f;
    return fl < d; // i == floor(d): smaller only when d has a fraction
}

// d < i, exactly.
bool lessFloatInt(double d, std::int64_t i) {
    if (d != d) return false;
    if (d >= kTwo63) return false;
    if (d < -kTwo63) return true;
    double ce = std::ceil(d);
    auto c = static_cast<std::int64_t>(ce);
    if (c != i) return c < i;
    // Here d rounds up to i, so -3.5 is less than -3 but -3.0 is not.
    return d < ce;
}

double asDouble(const Num &n) { return n.isInt() ? static_cast<double>(n.i) : n.d; }

} // namespace

bool less(const Num &a, const Num &b) {
    if (a.isInt() && b.isInt()) return a.i < b.i;
    if (!a.isInt() && !b.isInt()) return a.d < b.d;
    if (a.isInt()) return lessIntFloat(a.i, b.d);
    return lessFloatInt(a.d, b.i);
}

bool add(const Num &a, const Num &b, Num &out) {
    if (a.isInt() && b.isInt()) {
        std::int64_t r;
        if (__builtin_add_overflow(a.i, b.i, &r)) return false;
        out = Num::ofInt(r);
        return true;
    }
    out = Num::ofFloat(asDouble(a) + asDouble(b));
    return true;
}

bool StatAccumulator::add(const Num &v) {
    Num s;
    // Sum and count are worked out in locals, so an overflow returns false with the accumulator
    // unchanged.
    if (!engine::add(sum, v, s)) return false;
    std::int64_t c;
    if (__builtin_add_overflow(count, std::int64_t{1}, &c)) return false;
    if (hasHist) hist.push(v); // the one step that may fail (allocation): first
    count = c;
    sum = s;
    offerMin(v);
    offerMax(v);
    return true;
}

bool StatAccumulator::merge(std::int64_t n, const Num &srcSum, const Num &srcMin,
                            const Num &srcMax, bool srcMinSet, bool srcMaxSet) {
    Num s;
    if (!engine::add(sum, srcSum, s)) return false;
    std::int64_t c;
    if (__builtin_add_overflow(count, n, &c)) return false;
    count = c;
    sum = s;
    // A source minimum or maximum that was never set is not offered.
    if (srcMinSet) offerMin(srcMin);
    if (srcMaxSet) offerMax(srcMax);
    return true;
}

void StatAccumulator::clear() {
    count = 0;
    // A float sum stays a float through add and merge, so after a clear integers are summed as
    // doubles.
    sum = Num::ofFloat(0.0);
    min = Num::ofFloat(kMinStart);
    max = Num::ofFloat(kMaxStart);
    minSet = false;
    maxSet = false;
    hist.clear();
}

} // namespace brandolt::engine
