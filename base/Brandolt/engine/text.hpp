// Text engines of the module utilities: hexadecimal dumps, ASCII folding of
// German and accented letters, MATLAB field names and the spacing of
// run-together capitalised words. Pure C++ over strings of code points.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brandolt::engine {

// Hexadecimal text of a run of values, written into one buffer: each value
// as Python's format(v, "02X") writes it (upper-case digits, at least two
// characters, the minus sign counted in the width: -1 -> "-1"), `delim`
// between neighbours, `lead` before the first. Texts are UTF-8; `delim` is
// referred to, not copied.
class HexJoin {
public:
    HexJoin(std::string_view delim, std::string_view lead = {}, std::size_t count = 0);

    void value(long long v) {
        char *p = room(delim_.size() + 17);
        if (v >= 0 && v < 256) { // the common case: one byte, two digits
            p[0] = kHexDigits[v >> 4];
            p[1] = kHexDigits[v & 0xF];
            len_ = static_cast<std::size_t>(p + 2 - buf_.data());
        } else {
            wide(p, v);
        }
    }
    // Each byte as one value.
    void values(std::span<const std::uint8_t> bytes);
    // A value formatted elsewhere, taken as it stands.
    void text(std::string_view formatted);

    std::string_view str() const { return std::string_view(buf_.data(), len_); }

private:
    static constexpr char kHexDigits[] = "0123456789ABCDEF";

    // Space for the delimiter (except before the first value) and `n` more
    // characters; returns where the value goes, after the delimiter.
    char *room(std::size_t n) {
        if (len_ + n > buf_.size()) buf_.resize(2 * buf_.size() + n);
        char *p = buf_.data() + len_;
        if (first_) {
            first_ = false;
        } else if (delim_.size() == 1) {
            *p++ = delim_[0];
        } else {
            for (char c : delim_) *p++ = c;
        }
        return p;
    }
    void wide(char *p, long long v);

    std::string_view delim_;
    std::string buf_; // buf_[0, len_) is the text
    std::size_t len_ = 0;
    bool first_ = true;
};

// The text with ä ö ü Ä Ö Ü ß é è á à replaced by ASCII letters.
// Returns false (and leaves `out` alone) when nothing needs replacing.
bool fold_to_ascii(std::u32string_view in, std::u32string &out);

// Every backslash replaced by "_".
std::u32string backslash_to_underscore(std::u32string_view in);

// A name made valid as a MATLAB field name: characters other than ASCII
// letters, digits, "_" (and "." when `dot`) become "_", runs of "_" shrink
// to one, "_" is stripped at both ends, and a name of digits only gets the
// prefix "index_" (with `index`) or "subIdx_".
std::string matlab_field_name(std::u32string_view in, bool index, bool dot);

// A blank put between any character (other than a line feed) and an
// upper-case ASCII letter right after it, scanning pairs left to right
// without overlap ("etABCValue" -> "et AB CValue").
std::u32string space_capitals(std::u32string_view in);

} // namespace brandolt::engine
