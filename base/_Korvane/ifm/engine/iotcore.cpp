/*
 * Builds the JSON text of requests piece by piece in a caller's string, and reads answers with a
 * small scanner that hands out views and offsets instead of copies. The request writers only
 * append, so they must be called in the order of the text: open_request, then the data and auth
 * parts, then close_request. For reading, walk_object drives a Scanner over one object and calls
 * back for each outermost member; scan_reply, scan_members and scan_items build on it and differ
 * in what they refuse. Their results point into the scanned text, which must outlive them.
 */
#include "ifm/engine/iotcore.hpp"
#include "hex_text.hpp"

#include <cctype>
#include <charconv>
#include <cstring>

namespace korvane::ifm {

// The entry count is part of the type and is repeated in the header, so adding a code means
// changing both. The order of entries is free because the lookup compares each code.
const std::array<CodeEntry, 14> kCodes = {{
    {200, "OK", "Request successfully processed"},
    {230, "OK but needs reboot", "Request successfully processed; IO-Link master must be restarted"},
    {231, "OK but block request not finished",
     "Request successfully processed; blockwise request, but not yet finished"},
    {232, "Data has been accepted, but internally modified",
     "New values have been accepted, but were adjusted by the IO-Link master (Master cycle time)"},
    {233,
     "IP settings (of IoT-Port) have been updated. Application needs to reload device. Wait at "
     "least 1 second before reloading device.",
     "IP settings have been successfully changed, IO-Link master will be reloaded; wait for at "
     "least 1 second"},
    {400, "Bad request", "Invalid request"},
    {401, "Unauthorized", "Non authorised request"},
    {403, "Forbidden", "Forbidden request"},
    {404, "Service not found", "Service not found"},
    {500, "Internal Server Error", "Internal fault"},
    {503, "Service Unavailable",
     "The service is not available (e. g. IO-Link port in wrong operating mode; no IO-Link device "
     "at IO-Link port)"},
    {530, "The requested data is invalid", "Invalid process data"},
    {531, "IO-Link error", "Error in IO-Link Master / device"},
    {532, "PLC connected Error",
     "Error while setting data, because IO-Link master is still connected to fieldbus PLC"},
}};

// Returns a pointer into the constant table, so it stays valid and the caller does not own it.
const CodeEntry *find_code(long long code) {
    for (const CodeEntry &e : kCodes)
        if (e.code == code) return &e;
    return nullptr;
}

// For example 404 gives "Service not found (404)", while 299, which has no entry, gives "code
// 299".
std::string code_text(long long code) {
    if (const CodeEntry *e = find_code(code))
        return std::string(e->text) + " (" + std::to_string(code) + ")";
    return "code " + std::to_string(code);
}

std::string error_text(long long code) {
    if (const CodeEntry *e = find_code(code)) return std::string(e->text);
    return "code " + std::to_string(code);
}

// ---------------------------------------------------------------------------
// Writing.
// ---------------------------------------------------------------------------
bool Chars::ends_with(std::string_view ascii) const {
    // Without this check the subtraction below would wrap around for a text shorter than the
    // suffix, and the loop would read outside the text.
    if (size < ascii.size()) return false;
    const std::size_t start = size - ascii.size();
    for (std::size_t i = 0; i < ascii.size(); ++i)
        if (at(start + i) != static_cast<unsigned char>(ascii[i])) return false;
    return true;
}

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Writes one 16-bit unit as six characters with lowercase hex digits; bits above the lowest 16 are
// masked away, so larger code points must be split first.
void append_u(std::string &out, std::uint32_t unit) {
    char b[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                 kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
    // The array has no terminating zero, hence the explicit length.
    out.append(b, 6);
}

// The escape of one code point, as the host's JSON writer makes it.
void append_escape(std::string &out, std::uint32_t c) {
    switch (c) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\r': out.append("\\r", 2); return;
    case '\t': out.append("\\t", 2); return;
    case '\b': out.append("\\b", 2); return;
    case '\f': out.append("\\f", 2); return;
    default: break;
    }
    if (c > 0xFFFF) {
        c -= 0x10000;
        append_u(out, 0xD800 | (c >> 10));
        append_u(out, 0xDC00 | (c & 0x3FF));
    } else {
        // Control characters without a short form land here, as do 0x7F and a lone surrogate,
        // which is written as a single unit.
        append_u(out, c);
    }
}

// Must accept the same characters as plain_word below, or the escaping of a character would depend
// on where it stands in the text.
inline bool plain(std::uint32_t c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

// Whether eight octets are all plain characters (no octet below 0x20,
// '"', '\\', 0x7F or above).
inline bool plain_word(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    // Subtracting one from a zero octet borrows and sets its high bit. A borrow can mark a
    // neighbour wrongly, but only when a real zero lies below it, so the yes or no for the whole
    // word stays right.
    auto has_zero = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    // Must come first: the tests after it rely on each octet being below 0x80.
    if (w & highs) return false;
    // An octet below 0x20 borrows here and gets its high bit set, by the same reasoning as for
    // zero octets.
    if ((w - ones * 0x20) & ~w & highs) return false;
    // The exclusive or turns an octet equal to the sought character into zero, so each search
    // becomes a search for a zero octet. Octets are treated alike, so byte order does not matter.
    return !has_zero(w ^ (ones * '"')) && !has_zero(w ^ (ones * '\\')) &&
           !has_zero(w ^ (ones * 0x7F));
}

template <typename Unit>
void escape_units(std::string &out, const Unit *s, std::size_t n) {
    // The units from run up to i are plain and not yet written. They are copied in one go when a
    // character needs an escape or the text ends: for ab"c, "ab" is written at i = 2, then the
    // escape, and "c" after the loop.
    std::size_t run = 0, i = 0;
    while (i < n) {
        if constexpr (sizeof(Unit) == 1) {
            // Eight plain octets at a time.
            std::uint64_t w;
            while (i + 8 <= n && (std::memcpy(&w, s + i, 8), plain_word(w))) i += 8;
            // The word loop may have consumed the text exactly to its end, and s[i] below would
            // then read past it.
            if (i >= n) break;
        }
        if (plain(s[i])) {
            ++i;
            continue;
        }
        if constexpr (sizeof(Unit) == 1) {
            out.append(reinterpret_cast<const char *>(s + run), i - run);
        } else {
            // Narrowing each unit to char loses nothing, since plain units are at most 0x7E.
            for (std::size_t k = run; k < i; ++k) out.push_back(static_cast<char>(s[k]));
        }
        append_escape(out, s[i++]);
        run = i;
    }
    if constexpr (sizeof(Unit) == 1) {
        // Writes the plain units after the last escape, or the whole text when nothing needed one.
        out.append(reinterpret_cast<const char *>(s + run), n - run);
    } else {
        for (std::size_t k = run; k < n; ++k) out.push_back(static_cast<char>(s[k]));
    }
}
} // namespace

void append_escaped(std::string &out, Chars s) {
    // Any width other than 1 or 2 is read as four octets, the same rule as in Chars::at.
    switch (s.width) {
    case 1: escape_units(out, static_cast<const std::uint8_t *>(s.data), s.size); break;
    case 2: escape_units(out, static_cast<const std::uint16_t *>(s.data), s.size); break;
    default: escape_units(out, static_cast<const std::uint32_t *>(s.data), s.size); break;
    }
}

void append_json_string(std::string &out, Chars s) {
    out.push_back('"');
    append_escaped(out, s);
    out.push_back('"');
}

void append_base64(std::string &out, Bytes b) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    for (; i + 3 <= b.size(); i += 3) {
        // Three octets fill 24 bits, so the top group needs no mask: v >> 18 is at most 63.
        std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        char q[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
                     kAlphabet[v & 63]};
        out.append(q, 4);
    }
    const std::size_t rest = b.size() - i;
    // One octet left over gives two digits and two padding signs: 0x4D becomes 0x4D0000, whose
    // groups 19 and 16 give "TQ==". Empty input never gets here with a rest and writes nothing.
    if (rest == 1) {
        std::uint32_t v = b[i] << 16;
        char q[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
        out.append(q, 4);
    } else if (rest == 2) {
        std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
        char q[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
        out.append(q, 4);
    }
}

// Leaves the outer object open for further members. Only adr is escaped; cid must already be a
// valid JSON value, and the suffix must need no escaping.
void open_request(std::string &out, std::string_view cid, Chars adr, std::string_view suffix) {
    out.append(R"({"code":"request","cid":)");
    out.append(cid);
    out.append(R"(,"adr":")");
    append_escaped(out, adr);
    out.append(suffix);
    out.push_back('"');
}

void open_data(std::string &out) { out.append(R"(,"data":)"); }

void append_auth(std::string &out, Bytes user, Bytes passwd) {
    out.append(R"(,"auth":{"user":")");
    // Base64 output holds no quote, backslash or control character, so it can go between the
    // quotes unescaped.
    append_base64(out, user);
    out.append(R"(","passwd":")");
    append_base64(out, passwd);
    out.append(R"("})");
}

void close_request(std::string &out) { out.push_back('}'); }

// Writes members without braces or a leading comma, so the caller puts them inside the object
// begun after open_data. The number text is copied unchecked and must be valid JSON. A null
// duration leaves that member out.
void append_new_value(std::string &out, const NewValue &value, const Chars *duration) {
    out.append(R"("newvalue":)");
    if (value.is_text) append_json_string(out, value.text);
    else out.append(value.number);
    if (duration) {
        out.append(R"(,"duration":)");
        append_json_string(out, *duration);
    }
}

void append_multi_list(std::string &out, Chars base, std::span<const Chars> adrs) {
    out.append(R"("datatosend":[)");
    bool first = true;
    for (Chars adr : adrs) {
        if (!first) out.append(", ", 2);
        first = false;
        // The suffix "/getdata" has 8 characters, so "/port/getdata" is listed as "/port". Only
        // one such ending is removed.
        if (adr.ends_with("/getdata")) adr = adr.first(adr.size - 8);
        out.push_back('"');
        // Base and address are escaped one after the other into the same string with no separator
        // added, so any slash between them must come from one of the two.
        append_escaped(out, base);
        append_escaped(out, adr);
        out.push_back('"');
    }
    out.push_back(']');
}

void append_subscription(std::string &out, Chars callback, std::span<const Chars> *datatosend,
                         const Chars *duration) {
    out.append(R"("callback":)");
    append_json_string(out, callback);
    // A null pointer leaves the member out, while an empty list still writes "datatosend":[].
    // Unlike in append_multi_list, addresses keep a trailing "/getdata".
    if (datatosend) {
        out.append(R"(,"datatosend":[)");
        bool first = true;
        for (Chars adr : *datatosend) {
            if (!first) out.push_back(',');
            first = false;
            append_json_string(out, adr);
        }
        out.push_back(']');
    }
    if (duration) {
        out.append(R"(,"duration":)");
        append_json_string(out, *duration);
    }
}

bool needs_setdata(Chars adr) { return !adr.ends_with("/setdata"); }

// ---------------------------------------------------------------------------
// Reading.
// ---------------------------------------------------------------------------
namespace {

// Bounds the recursion between value, object and array, so that deeply nested input cannot exhaust
// the stack. The outermost object has depth 0, and a container at depth 256 is refused.
constexpr int kMaxDepth = 256;

// A cursor over the text: each reading method starts at i and leaves i just past what it accepted.
// After a false result the position means nothing and the scan must be given up.
struct Scanner {
    std::string_view t;
    std::size_t i = 0;

    bool at_end() const { return i >= t.size(); }
    // Needs a character at i, so callers test at_end first.
    char peek() const { return t[i]; }
    void skip_blanks() {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    }

    // A string from its opening quote; `escaped` tells whether it holds a
    // backslash sequence.
    bool string(std::string_view &content, bool &escaped) {
        ++i; // the quote
        const std::size_t start = i;
        escaped = false;
        while (i < t.size()) {
            const unsigned char c = static_cast<unsigned char>(t[i]);
            if (c == '"') {
                // The content is the raw text between the quotes; escape sequences are checked but
                // not decoded.
                content = t.substr(start, i - start);
                ++i;
                return true;
            }
            if (c < 0x20 || c > 0x7E) return false;
            if (c == '\\') {
                escaped = true;
                // Steps onto the character after the backslash, and the increment at the loop's
                // end steps over it, so an escaped quote does not end the string.
                if (++i >= t.size()) return false;
                const char e = t[i];
                if (e == 'u') {
                    // i stands on the 'u', so the last of the four digits is at i + 4 and must lie
                    // inside the text.
                    if (i + 4 >= t.size()) return false;
                    for (int k = 1; k <= 4; ++k)
                        if (!std::isxdigit(static_cast<unsigned char>(t[i + k]))) return false;
                    i += 4;
                } else if (!std::strchr("\"\\/bfnrt", e) || e == '\0') {
                    return false;
                }
            }
            ++i;
        }
        return false;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
    bool number(Value &v) {
        const std::size_t start = i;
        if (t[i] == '-') ++i;
        if (at_end() || !digit(t[i])) return false;
        // Nothing may follow a leading zero as a further digit: for 012 only the 0 is taken, and
        // next() then refuses the 1.
        if (t[i] == '0') ++i;
        else while (!at_end() && digit(t[i])) ++i;
        bool integral = true;
        if (!at_end() && t[i] == '.') {
            integral = false;
            ++i;
            if (at_end() || !digit(t[i])) return false;
            while (!at_end() && digit(t[i])) ++i;
        }
        if (!at_end() && (t[i] == 'e' || t[i] == 'E')) {
            integral = false;
            ++i;
            if (!at_end() && (t[i] == '+' || t[i] == '-')) ++i;
            if (at_end() || !digit(t[i])) return false;
            while (!at_end() && digit(t[i])) ++i;
        }
        // Fractions and exponents stay `other` even when their value is whole, so 200.0 does not
        // count as an integer.
        v.kind = ValueKind::other;
        if (integral) {
            // An integer too large for long long, such as 9223372036854775808, makes from_chars
            // report an error. The number is still accepted, but its kind stays `other`.
            auto r = std::from_chars(t.data() + start, t.data() + i, v.integer);
            if (r.ec == std::errc() && r.ptr == t.data() + i) v.kind = ValueKind::integer;
        }
        return true;
    }

    // After a member or an element: a comma (more follow), the closing
    // bracket, or anything else.
    enum class Next { more, end, bad };
    // A comma promises another member or element. The callers go straight on to read one, which is
    // why a trailing comma before the bracket is refused.
    Next next(char close) {
        skip_blanks();
        if (at_end()) return Next::bad;
        const char c = t[i++];
        return c == ',' ? Next::more : c == close ? Next::end : Next::bad;
    }

    // Checks only the word itself; something like "truex" passes here and fails when next() meets
    // the x.
    bool literal(std::string_view word) {
        if (t.substr(i, word.size()) != word) return false;
        i += word.size();
        return true;
    }

    // Any value; members of objects are handed to `member` (key, escaped,
    // value) when given, only at the outermost object.
    template <typename F>
    bool value(Value &v, int depth, F *member) {
        skip_blanks();
        if (at_end()) return false;
        // Taken after the blanks, so the span starts at the value's first character.
        const std::size_t start = i;
        const char c = peek();
        bool ok = true;
        if (c == '{') {
            if (depth >= kMaxDepth) return false;
            v.kind = ValueKind::other;
            ok = object(depth, member);
        } else if (c == '[') {
            if (depth >= kMaxDepth) return false;
            v.kind = ValueKind::other;
            ok = array(depth);
        } else if (c == '"') {
            bool escaped = false;
            ok = string(v.string, escaped);
            // A string with escapes is marked `other` although v.string holds its raw text, so
            // callers must check the kind before using the string.
            v.kind = escaped ? ValueKind::other : ValueKind::string;
        } else if (c == 't') {
            ok = literal("true");
            v.kind = ValueKind::boolean_true;
        } else if (c == 'f') {
            ok = literal("false");
            v.kind = ValueKind::boolean_false;
        } else if (c == 'n') {
            ok = literal("null");
            v.kind = ValueKind::null;
        } else if (c == '-' || digit(c)) {
            ok = number(v);
        } else {
            return false;
        }
        // The position counts from the start of the scanner's text, not from the enclosing object.
        v.span = {start, i - start};
        return ok;
    }

    template <typename F>
    bool object(int depth, F *member) {
        ++i; // {
        skip_blanks();
        if (!at_end() && peek() == '}') {
            ++i;
            return true;
        }
        for (;;) {
            skip_blanks();
            if (at_end() || peek() != '"') return false;
            std::string_view key;
            bool escaped = false;
            if (!string(key, escaped)) return false;
            skip_blanks();
            if (at_end() || peek() != ':') return false;
            ++i;
            Value v;
            // Passing null here keeps members of nested objects from reaching the callback.
            if (!value<F>(v, depth + 1, nullptr)) return false;
            // A callback that returns false stops the scan at once and makes the whole walk fail.
            if (member && !(*member)(key, escaped, v)) return false;
            const Next n = next('}');
            if (n != Next::more) return n == Next::end;
        }
    }

    bool array(int depth) {
        ++i; // [
        skip_blanks();
        if (!at_end() && peek() == ']') {
            ++i;
            return true;
        }
        for (;;) {
            Value v;
            // The callback pointer is null throughout an array; NoMember merely gives it a type.
            if (!value<NoMember>(v, depth + 1, nullptr)) return false;
            const Next n = next(']');
            if (n != Next::more) return n == Next::end;
        }
    }

    using NoMember = bool(std::string_view, bool, const Value &);
};

// Walks the object that starts at `from`, handing each member to `member`;
// false when the text there is not an object in the accepted subset.
template <typename F>
bool walk_object(std::string_view text, std::size_t from, F &&member, std::size_t *end = nullptr) {
    Scanner s{text, from};
    s.skip_blanks();
    // Needed because value() would also accept an array or a plain scalar.
    if (s.at_end() || s.peek() != '{') return false;
    auto *fn = &member;
    Value v;
    if (!s.value(v, 0, fn)) return false;
    // Offset just past the closing brace. Text after the brace is not looked at here, so a caller
    // that cares must ask for this offset.
    if (end) *end = s.i;
    return true;
}

} // namespace

std::optional<Reply> scan_reply(std::string_view text) {
    Reply r;
    // Concerns the keys of the outermost object only, since the callback sees no others.
    bool plain_keys = true;
    std::size_t end = 0;
    const bool ok = walk_object(
        text, 0,
        [&](std::string_view key, bool escaped, const Value &v) {
            // A key written with escapes may spell one of ours: left to the
            // host's reader.
            if (escaped) plain_keys = false;
            else if (key == "code") r.code = v;
            else if (key == "error") r.error = v;
            else if (key == "data") r.data = v;
            else if (key == "adr") r.adr = v;
            return true;
        },
        &end);
    if (!ok || !plain_keys) return std::nullopt;
    // Only blanks may follow the object; a second value or stray characters make the answer
    // unacceptable.
    Scanner tail{text, end};
    tail.skip_blanks();
    if (!tail.at_end()) return std::nullopt;
    return r;
}

bool answers_request(std::string_view answer, std::string_view request) {
    // The returned view points into the text given, not into the local Reply, so it remains valid
    // after the lambda returns.
    auto adr = [](std::string_view text) -> std::optional<std::string_view> {
        const std::optional<Reply> r = scan_reply(text);
        if (!r || !r->adr || r->adr->kind != ValueKind::string) return std::nullopt;
        std::string_view a = r->adr->string;
        if (!a.empty() && a.front() == '/') a.remove_prefix(1);
        return a;
    };
    const std::optional<std::string_view> theirs = adr(answer);
    // Without an address on either side there is nothing to compare, and the answer is given the
    // benefit of the doubt.
    if (!theirs) return true;
    const std::optional<std::string_view> ours = adr(request);
    if (!ours) return true;
    // The same data point, or one named with the service and once without.
    auto below = [](std::string_view longer, std::string_view shorter) {
        // The slash test keeps the match on whole path parts: "a/b" matches "a/b/getdata" but not
        // "a/bc".
        return longer.size() > shorter.size() && longer.substr(0, shorter.size()) == shorter &&
               longer[shorter.size()] == '/';
    };
    return *ours == *theirs || below(*ours, *theirs) || below(*theirs, *ours);
}

bool scan_members(std::string_view text, Span object, std::vector<Member> &members) {
    // Results of an earlier call are dropped. When the scan fails, the vector may hold the members
    // read before the failure.
    members.clear();
    bool plain = true;
    const bool ok =
        walk_object(object.in(text), 0, [&](std::string_view key, bool escaped, const Value &v) {
            if (escaped) return plain = false;
            Member m{key, v};
            // The walk saw only the object's own text, so positions are moved to the whole text: a
            // value at 8 in an object at 40 ends up at 48. The key and string views need no shift.
            // Repeated keys are all kept here.
            m.value.span.pos += object.pos;
            members.push_back(m);
            return true;
        });
    return ok && plain;
}

bool scan_items(std::string_view text, Span object, std::vector<Item> &items) {
    items.clear();
    const std::string_view obj = object.in(text);
    bool plain = true;
    const bool ok = walk_object(obj, 0, [&](std::string_view key, bool escaped, const Value &v) {
        if (escaped) return plain = false;
        // Compares with every item read so far, so the cost grows with the square of the number of
        // items.
        for (const Item &seen : items)
            if (seen.key == key) return plain = false;
        Item item;
        item.key = key;
        // Tells a missing code from a code of 0, which is also the default in Item.
        bool has_code = false;
        // The outer walk has already read past this item; it is walked a second time from its
        // start to see its members. Scanning within obj keeps the positions relative to the
        // object, as the shift below expects.
        const bool inner = walk_object(
            obj, v.span.pos, [&](std::string_view k, bool esc, const Value &m) {
                if (esc) return plain = false;
                if (k == "code") {
                    if (m.kind != ValueKind::integer) return plain = false;
                    has_code = true;
                    item.code = m.integer;
                } else if (k == "data") {
                    Value d = m;
                    d.span.pos += object.pos; // spans of the whole text
                    item.data = d;
                }
                return true;
            });
        // An item that is no object fails the inner walk, and the false returned here ends the
        // outer walk too.
        if (!inner || !has_code) return plain = false;
        items.push_back(item);
        return true;
    });
    return ok && plain;
}

Outcome classify(CodeIs code, bool error) {
    if (code.c230) return Outcome::needs_reboot;
    if (code.c200) return Outcome::ok;
    // A 531 without an error falls through to failed, as do codes without a flag, such as 404.
    if (error && code.c531) return Outcome::iolink_error;
    return Outcome::failed;
}

std::optional<std::uint32_t> hex_code(std::string_view text) {
    // Eight digits fill 32 bits exactly, so the shift below can never push out a digit.
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
        const int d = common::hex_digit(c);
        if (d < 0) return std::nullopt;
        // Each digit moves the earlier ones up four bits: "8011" runs through 0x8, 0x80 and 0x801
        // to 0x8011.
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    return v;
}

KeyCut cut_key(std::string_view key, std::string_view strip) {
    KeyCut cut;
    // An empty key also gets a slash, and the test for emptiness must come first because front()
    // needs a character.
    cut.add_slash = key.empty() || key.front() != '/';
    if (!strip.empty()) {
        // Compare with the slashed key without making it.
        std::string_view rest = strip;
        std::string_view k = key;
        if (cut.add_slash) {
            // The slashed key begins with "/", so a strip without one cannot match. Otherwise both
            // slashes are left out of the comparison.
            if (rest.front() != '/') return cut;
            rest.remove_prefix(1);
        }
        // The drop counts the added slash as well: key "port/x" with strip "/port" compares "port"
        // and drops 5 characters of "/port/x", leaving "/x".
        if (k.substr(0, rest.size()) == rest) cut.drop = strip.size();
    }
    return cut;
}

} // namespace korvane::ifm
