// IoT-core telegrams: the JSON requests an ifm master understands and the
// first look at what it answers.
//
// A request is one JSON object without blanks of its own:
//
//   {"code":"request","cid":<cid>,"adr":"<data point>"
//    [,"data":{...}][,"auth":{"user":"<base64>","passwd":"<base64>"}]}
//
// and the answer one JSON object with an integer "code", on success the
// "data" of the data point, on an IO-Link error (531) the "error" code as
// hexadecimal text. A "getdatamulti" answer's data maps each data point to
// an item with its own "code" and "data".
//
// Texts reach the engine as code units of one width (`Chars`: the three
// storage widths of a Python text), so a text is escaped exactly as the
// host's JSON writer escapes it by default: printable ASCII as it is, '"'
// and '\' with a backslash, everything else as \uXXXX (surrogate pairs above
// U+FFFF). Plain ASCII addresses thus come out as written.
//
// The reply scanner accepts a strict subset of JSON (ASCII only, no NaN or
// Infinity, nesting below 256) and tells the caller where the members it
// needs are; whatever it does not accept the caller hands to the host's JSON
// reader, which then decides (and raises the host's errors).
//
// Plain C++ over text and bytes: no Python here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::ifm {

using Bytes = std::span<const std::uint8_t>;

// ---------------------------------------------------------------------------
// The status codes of an IoT-core answer.
// ---------------------------------------------------------------------------
struct CodeEntry {
    int code;
    std::string_view text;        // the short text
    std::string_view description;
};
extern const std::array<CodeEntry, 14> kCodes;

// The entry of a code, or null when the table lacks it.
const CodeEntry *find_code(long long code);

// "<short text> (<code>)", or "code <code>" for a code the table lacks.
std::string code_text(long long code);
// The short text, or "code <code>".
std::string error_text(long long code);

// ---------------------------------------------------------------------------
// Writing requests.
// ---------------------------------------------------------------------------
// A text as code units of one width (1, 2 or 4 octets), each a code point.
struct Chars {
    const void *data = nullptr;
    std::size_t size = 0;
    int width = 1;

    static Chars ascii(std::string_view s) { return {s.data(), s.size(), 1}; }
    std::uint32_t at(std::size_t i) const {
        switch (width) {
        case 1: return static_cast<const std::uint8_t *>(data)[i];
        case 2: return static_cast<const std::uint16_t *>(data)[i];
        default: return static_cast<const std::uint32_t *>(data)[i];
        }
    }
    bool ends_with(std::string_view ascii) const;
    Chars first(std::size_t n) const { return {data, n, width}; }
};

// The text's characters as inside a JSON string (no quotes).
void append_escaped(std::string &out, Chars s);
// The text as a JSON string, in quotes.
void append_json_string(std::string &out, Chars s);
// Standard Base64 with padding.
void append_base64(std::string &out, Bytes b);

// {"code":"request","cid":<cid>,"adr":"<adr><suffix>"  (cid is written as
// given; the suffix is plain ASCII)
void open_request(std::string &out, std::string_view cid, Chars adr, std::string_view suffix = {});
// ,"data":  (the caller writes the object after it)
void open_data(std::string &out);
// ,"auth":{"user":"<base64>","passwd":"<base64>"}
void append_auth(std::string &out, Bytes user, Bytes passwd);
// }
void close_request(std::string &out);

// The members of a value write: "newvalue":<value> then, when given,
// ,"duration":"<duration>". A value text is a JSON string; a number is
// written as its text form.
struct NewValue {
    bool is_text = false;
    Chars text;                 // is_text
    std::string_view number;    // otherwise: the number's text form
};
void append_new_value(std::string &out, const NewValue &value, const Chars *duration);

// The members of a multi-read: "datatosend":["<base><adr>", ...], each
// address without a trailing "/getdata", separated by a comma and a blank.
void append_multi_list(std::string &out, Chars base, std::span<const Chars> adrs);

// The members of a "datachanged" request: "callback":"<callback>", then,
// when given, ,"datatosend":["<adr>","<adr>"] and ,"duration":"<duration>"
// (texts escaped as JSON strings).
void append_subscription(std::string &out, Chars callback, std::span<const Chars> *datatosend,
                         const Chars *duration);

// The data point of a write: the address with "/setdata" appended unless it
// already ends so.
bool needs_setdata(Chars adr);

// ---------------------------------------------------------------------------
// Reading answers.
// ---------------------------------------------------------------------------
struct Span {
    std::size_t pos = 0, len = 0;
    std::string_view in(std::string_view text) const { return text.substr(pos, len); }
};

// What a JSON value is, as far as the callers need it.
enum class ValueKind { null, boolean_true, boolean_false, integer, string, other };
struct Value {
    ValueKind kind = ValueKind::other;
    Span span;                 // the whole value's text
    long long integer = 0;     // integer (when it fits 64 bits; else `other`)
    std::string_view string;   // string without escapes: its content
};

// The members of an answer that the telegram layer reads (the last of each
// name counts, as for the host's reader), and the data point it names
// ("adr": a master may echo the request's).
struct Reply {
    std::optional<Value> code, error, data, adr;
};

// The answer in the accepted subset of JSON and an object, or nothing.
std::optional<Reply> scan_reply(std::string_view text);

// Whether an answer may be the answer to a request (both documents): false
// only when both name their data point as a plain text ("adr") and neither
// is the other or lies below it (a leading "/" aside: the same data point,
// named with its service or without). Nothing else of an answer says which
// request it answers (masters answer with a "cid" of their own).
bool answers_request(std::string_view answer, std::string_view request);

// The members of an object (the value at `object`), in text order; false
// when a key is written with escapes or the text there is no object.
struct Member {
    std::string_view key;
    Value value;
};
bool scan_members(std::string_view text, Span object, std::vector<Member> &members);

// An item of a "getdatamulti" answer.
struct Item {
    std::string_view key;      // without escapes
    long long code = 0;
    std::optional<Value> data;
};
// The items of the data object of a multi-read answer in answer order;
// false when they are not all plain (a key with escapes or twice, an item
// that is no object or whose code is no integer); the caller then walks the
// host's objects.
bool scan_items(std::string_view text, Span object, std::vector<Item> &items);

// What the telegram layer makes of an answer's code.
enum class Outcome { ok, needs_reboot, iolink_error, failed };
struct CodeIs {
    bool c200 = false, c230 = false, c531 = false;
    static CodeIs of(long long code) { return {code == 200, code == 230, code == 531}; }
};
// 230 needs a reboot and 200 is fine (in that order); 531 with a truthy
// "error" is an IO-Link error; any other answer failed.
Outcome classify(CodeIs code, bool error);

// The IO-Link error code of an "error" text of plain hexadecimal digits
// (nothing else, at most 8 of them), or nothing.
std::optional<std::uint32_t> hex_code(std::string_view text);

// A multi-read key made into the result's key: a "/" put in front when it
// lacks one, then `strip` taken off when the key begins with it.
struct KeyCut {
    bool add_slash = false;
    std::size_t drop = 0;      // characters of the (slashed) key dropped
};
KeyCut cut_key(std::string_view key, std::string_view strip);

} // namespace korvane::ifm
