#include "engine/text.hpp"

namespace brandolt::engine {

namespace {
constexpr char kDigits[] = "0123456789ABCDEF";

bool is_ascii_alnum(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}
} // namespace

void append_hex(std::string &out, long long v) {
    unsigned long long u;
    if (v < 0) {
        out.push_back('-');
        u = 0ULL - static_cast<unsigned long long>(v);
    } else {
        u = static_cast<unsigned long long>(v);
    }
    char buf[16];
    int n = 0;
    do {
        buf[n++] = kDigits[u & 0xF];
        u >>= 4;
    } while (u);
    // The width of two includes the sign, so only non-negative values pad.
    if (v >= 0 && n < 2) out.push_back('0');
    while (n) out.push_back(buf[--n]);
}

std::string hex_join(std::span<const std::uint8_t> bytes, std::string_view delim) {
    std::string out;
    if (bytes.empty()) return out;
    out.reserve(bytes.size() * (2 + delim.size()));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.append(delim);
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0xF]);
    }
    return out;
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
    out.reserve(in.size() + in.size() / 2);
    std::size_t p = 0;
    while (p < in.size()) {
        if (p + 1 < in.size() && in[p] != U'\n' && in[p + 1] >= U'A' && in[p + 1] <= U'Z') {
            out.push_back(in[p]);
            out.push_back(U' ');
            out.push_back(in[p + 1]);
            p += 2;
        } else {
            out.push_back(in[p]);
            p += 1;
        }
    }
    return out;
}

} // namespace brandolt::engine
