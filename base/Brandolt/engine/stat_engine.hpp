// Accumulator of one series of numeric samples: count, sum, smallest and
// largest sample and a bounded history of the last samples.
//
// Samples are integers (64 bit) or doubles, each tagged with its kind, so the
// figures keep the kind of number they came from: integer samples give an
// integer sum and integer extremes, a double turns the sum into a double.
// Sums and comparisons follow the rules of the host's numbers exactly:
// integer + double converts the integer to the nearest double first, and
// integer/double comparisons are exact (no rounding of the integer).
//
// No Python in here; the object model converts values at its boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace brandolt::engine {

// One number: an integer or a double, 16 bytes (the history keeps many).
struct Num {
    enum class Kind : std::uint8_t { Int, Float };
    union {
        std::int64_t i;
        double d;
    };
    Kind kind;

    Num() : i(0), kind(Kind::Int) {}
    static Num ofInt(std::int64_t v) {
        Num n;
        n.i = v;
        return n;
    }
    static Num ofFloat(double v) {
        Num n;
        n.kind = Kind::Float;
        n.d = v;
        return n;
    }
    bool isInt() const { return kind == Kind::Int; }
    bool isNan() const { return kind == Kind::Float && d != d; }
};
static_assert(sizeof(Num) == 16);

// a < b, exact across kinds; false when either is NaN.
bool less(const Num &a, const Num &b);

// a + b with promotion to double when either is a double. Returns false,
// leaving `out` untouched, when an integer sum overflows 64 bits.
bool add(const Num &a, const Num &b, Num &out);

// Bounded ring of the last `capacity` values, oldest first. Nothing is
// allocated before the first value; then the storage is reserved once for
// the whole capacity (for a very large capacity, in steps that double up to
// it), so a full ring holds exactly `capacity` values.
template <class T>
class Ring {
public:
    explicit Ring(std::size_t capacity = 0) : cap_(capacity) {}

    std::size_t capacity() const { return cap_; }
    std::size_t size() const { return buf_.size(); }
    bool empty() const { return buf_.empty(); }

    // Stores `v` as the newest value. Returns the value it displaced (the
    // oldest, once the ring is full; `v` itself when the capacity is 0), or
    // T() when nothing was displaced: a caller holding values whose release
    // may run other code drops it at a moment of its choosing.
    T push(T v) {
        if (cap_ == 0) return v;
        if (buf_.size() < cap_) {
            if (buf_.size() == buf_.capacity()) grow();
            buf_.push_back(std::move(v));
            return T();
        }
        T old = std::move(buf_[head_]);
        buf_[head_] = std::move(v);
        head_ = head_ + 1 == cap_ ? 0 : head_ + 1;
        return old;
    }
    // Empties the ring; the reserved storage stays.
    void clear() {
        buf_.clear();
        head_ = 0;
    }
    // Empties the ring and hands over the values it held (in storage order).
    std::vector<T> take() {
        head_ = 0;
        std::vector<T> out;
        out.swap(buf_);
        return out;
    }
    // The i-th value, 0 being the oldest.
    const T &operator[](std::size_t i) const {
        std::size_t k = head_ + i;
        if (k >= buf_.size()) k -= buf_.size();
        return buf_[k];
    }
    template <class F>
    void forEach(F &&f) const {
        for (std::size_t i = 0; i < buf_.size(); ++i) f((*this)[i]);
    }

private:
    // Values reserved at once at most; a larger capacity is reached by doubling.
    static constexpr std::size_t kFirstReserve = 4096;

    void grow() {
        std::size_t n = buf_.empty() ? kFirstReserve : 2 * buf_.size();
        buf_.reserve(n < cap_ ? n : cap_);
    }

    std::size_t cap_;
    std::size_t head_ = 0; // index of the oldest value once the ring is full
    std::vector<T> buf_;
};

// The figures of one series.
struct StatAccumulator {
    // Start values of the extremes: what a statistic without samples shows.
    static constexpr double kMinStart = 1000000.0;
    static constexpr double kMaxStart = -1000000.0;

    // `withHist` false: no history at all; otherwise `histSize` samples.
    StatAccumulator(std::size_t histSize, bool withHist)
        : hist(withHist ? histSize : 0), hasHist(withHist) {}

    std::int64_t count = 0;
    Num sum = Num::ofInt(0);
    Num min = Num::ofFloat(kMinStart);
    Num max = Num::ofFloat(kMaxStart);
    // Whether min/max hold a real figure rather than their start values: the
    // first figure offered becomes the extreme whatever its size.
    bool minSet = false;
    bool maxSet = false;
    Ring<Num> hist;
    bool hasHist;

    // Adds one sample. Returns false, changing nothing, when the integer sum
    // would overflow (the caller then continues with unbounded integers).
    bool add(const Num &v);

    // Merges the figures of another series that holds `n` > 0 samples. An
    // extreme of the source that was never set (all its samples were NaN)
    // is only its start value and is not offered.
    // Returns false, changing nothing, on integer overflow of the sum or count.
    bool merge(std::int64_t n, const Num &srcSum, const Num &srcMin, const Num &srcMax,
               bool srcMinSet = true, bool srcMaxSet = true);

    // Offers a candidate for the extremes (NaN never becomes one).
    void offerMin(const Num &v) {
        if (v.isNan()) return;
        if (!minSet || less(v, min)) {
            min = v;
            minSet = true;
        }
    }
    void offerMax(const Num &v) {
        if (v.isNan()) return;
        if (!maxSet || less(max, v)) {
            max = v;
            maxSet = true;
        }
    }

    // Back to no samples: count 0, the sum a double 0.0, start extremes,
    // empty history (its size stays).
    void clear();
};

} // namespace brandolt::engine
