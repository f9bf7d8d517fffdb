/*
 * Turns values and names into plain text: a hex dump built up in one growing buffer, and stateless
 * conversions of code point strings. The dump's calls share buf_ and len_: room writes the
 * delimiter and returns the write position, then the caller stores its characters and moves len_
 * past them. The conversions scan left to right and write to a separate string.
 */
#include "engine/text.hpp"

namespace brandolt::engine {

namespace {

bool is_ascii_alnum(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}
} // namespace

HexJoin::HexJoin(std::string_view delim, std::string_view lead, std::size_t count)
    : delim_(delim) {
    // With count two-digit values the buffer never grows: value requests 17 characters plus the
    // delimiter even for a short one, and the extra 16 cover that. Three values with a
    // one-character delimiter give 25; the last starts at 5 and requests 18.
    buf_.resize(lead.size() + count * (2 + delim.size()) + 16);
    lead.copy(buf_.data(), lead.size());
    len_ = lead.size();
}

void HexJoin::wide(char *p, long long v) {
    unsigned long long u;
    if (v < 0) {
        *p++ = '-';
        // Negating as unsigned keeps the smallest long long defined, as its magnitude has no
        // signed counterpart.
        u = 0ULL - static_cast<unsigned long long>(v);
    } else {
        u = static_cast<unsigned long long>(v);
    }
    char digits[16];
    int n = 0;
    do {
        digits[n++] = kHexDigits[u & 0xF];
        u >>= 4;
    } while (u);
    // The width of two includes the sign: "-1" has no padding; a value of
    // 256 or more has three digits at least.
    while (n) *p++ = digits[--n];
    len_ = static_cast<std::size_t>(p - buf_.data());
}

void HexJoin::values(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) value(b);
}

// The argument must not view this object's own text: room may reallocate the buffer before the
// copy.
void HexJoin::text(std::string_view formatted) {
    char *p = room(delim_.size() + formatted.size());
    formatted.copy(p, formatted.size());
    len_ = static_cast<std::size_t>(p + formatted.size() - buf_.data());
}

bool fold_to_ascii(std::u32string_view in, std::u32string &out) {
    auto replacement = [](char32_t c) -> const char32_t * {
        switch (c) {
            case U'\u00E4': return U"ae";
            case U'\u00F6': return U"oe";
            case U'\u00FC': return U"ue";
            case U'\u00C4': return U"Ae";
            case U'\u00D6': return U"Oe";
            case U'\u00DC': return U"Ue";
            case U'\u00DF': return U"ss";
            case U'\u00E9': return U"e";
            case U'\u00E8': return U"e";
            case U'\u00E1': return U"a";
            case U'\u00E0': return U"a";
            default: return nullptr;
        }
    };
    // Finding the first hit before writing is what leaves out untouched on false. "Größe" stops at
    // 2, copies "Gr" and ends as "Groesse".
    std::size_t first = 0;
    while (first < in.size() && !replacement(in[first])) ++first;
    if (first == in.size()) return false;
    out.assign(in.substr(0, first));
    for (std::size_t i = first; i < in.size(); ++i) {
        if (const char32_t *r = replacement(in[i]))
            out.append(r);
        else
            out.push_back(in[i]);
    }
    return true;
}

std::u32string backslash_to_underscore(std::u32string_view in) {
    std::u32string out(in);
    for (char32_t &c : out)
        if (c == U'\\') c = U'_';
    return out;
}

std::string matlab_field_name(std::u32string_view in, bool index, bool dot) {
    std::string out;
    out.reserve(in.size());
    for (char32_t c : in) {
        char ch = (is_ascii_alnum(c) || (dot && c == U'.')) ? static_cast<char>(c) : '_';
        if (ch == '_' && !out.empty() && out.back() == '_') continue; // runs of "_" shrink
        out.push_back(ch);
    }
    std::size_t b = out.find_first_not_of('_');
    // Empty input, or a name with nothing but replaced characters, gives an empty name without a
    // prefix.
    if (b == std::string::npos) return std::string();
    std::size_t e = out.find_last_not_of('_');
    out = out.substr(b, e - b + 1);
    bool digits = true;
    for (char ch : out)
        if (ch < '0' || ch > '9') digits = false;
    if (digits) out.insert(0, index ? "index_" : "subIdx_");
    return out;
}

std::u32string space_capitals(std::u32string_view in) {
    std::u32string out;
    // Each blank uses up two input characters, so half the length is enough extra.
    out.reserve(in.size() + in.size() / 2);
    std::size_t p = 0;
    while (p < in.size()) {
        if (p + 1 < in.size() && in[p] != U'\n' && in[p + 1] >= U'A' && in[p + 1] <= U'Z') {
            out.push_back(in[p]);
            out.push_back(U' ');
            out.push_back(in[p + 1]);
            // The capital is consumed too and cannot open the next pair: "ABC" becomes "A BC".
            p += 2;
        } else {
            out.push_back(in[p]);
            p += 1;
        }
    }
    return out;
}

} // namespace brandolt::engine
