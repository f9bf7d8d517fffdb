// The IoT-core exchange behind every telegram operation: the request
// written by the engine, handed to the caller's send/receive function, the
// answer scanned by the engine (or read by the host's JSON reader when the
// scanner does not take it) and judged by its code.
#include "ifm/ifm.hpp"
#include "shared/json_answer.hpp"

#include <algorithm>
#include <charconv>

namespace korvane::ifm {

namespace {
namespace VB_UNIT {

// An exchange starts in ask, which writes the request, calls the caller's send/receive function
// and leaves either a scan or a host-parsed dict in the Answer, not both. It raises for error
// outcomes; result_of then cuts the reply, its data or the value from whichever form is there, and
// both forms have to give the same result. Writes and multi-reads prepare their member text first,
// in value_write and multi_read, so bad arguments are refused before anything is sent. The scan
// refers to text owned by the reply, so the Answer must outlive its use.
void append_utf8(std::string &out, nb::handle s) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw nb::python_error();
    out.append(p, static_cast<std::size_t>(n));
}

// The host's text form of a value (an exact int written directly).
void append_text_form(std::string &out, nb::handle v) {
    long long n = 0;
    // Only an exact int takes the short way. A subclass may have its own text, as True gives
    // "True", and an int beyond 64 bits does not fit; both go through str().
    if (PyLong_CheckExact(v.ptr()) && vb::int64_of(v.ptr(), n)) {
        // The longest 64-bit value, the lowest negative one, takes 20 characters, so to_chars
        // cannot run out of room.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, n);
        out.append(buf, static_cast<std::size_t>(r.ptr - buf));
        return;
    }
    append_utf8(out, vb::str(v));
}

// A credential's octets: a str as UTF-8, anything else as a bytes-like.
struct Credential {
    explicit Credential(nb::handle v) {
        if (PyUnicode_Check(v.ptr())) {
            Py_ssize_t n = 0;
            const char *p = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
            if (!p) throw nb::python_error();
            // Points into the UTF-8 form cached by the str, which nothing here holds; the caller
            // must keep the object alive while octets is in use.
            octets = {reinterpret_cast<const std::uint8_t *>(p), static_cast<std::size_t>(n)};
        } else {
            view.emplace(v);
            octets = view->bytes();
        }
    }
    // Set only for a value that is not a str; it holds the buffer that octets then points into.
    std::optional<ByteView> view;
    Bytes octets;
};

nb::str text_form(nb::handle v) {
    return PyUnicode_Check(v.ptr()) ? nb::borrow<nb::str>(v) : vb::str(v);
}

// The parts must come in this order: open, data, auth, close. Members prepared by this program win
// over data, and data that is false (None, an empty dict, empty text) adds no data at all.
nb::object write_request(const Request &r, nb::handle adr, std::string_view suffix,
                         nb::handle data, const std::string *members) {
    std::string out;
    out.reserve(160);
    std::string cid;
    append_text_form(cid, r.cid);
    nb::str adr_text = text_form(adr);
    open_request(out, cid, chars_of(adr_text), suffix);
    if (members) {
        open_data(out);
        out.push_back('{');
        out.append(*members);
        out.push_back('}');
    } else if (vb::truthy(data)) {
        open_data(out);
        if (PyDict_Check(data.ptr())) {
            // Compact JSON from the host's writer (non-ASCII as \u escapes).
            nb::object text =
                vb::call_method(vb::global(VB_STR("json")), VB_STR("dumps"), data,
                                vb::kw<"separators">(VB_CONST(Py_BuildValue("(ss)", ",", ":"))));
            append_utf8(out, text);
        } else {
            // A member list written by the caller.
            out.push_back('{');
            // Inserted as it stands, without quoting or escaping, so the caller must pass valid
            // JSON members without the outer braces.
            append_utf8(out, text_form(data));
            out.push_back('}');
        }
    }
    if (vb::truthy(r.auth)) {
        // Named locals, because the Credentials below only refer to their octets.
        nb::object user = vb::item(r.auth, 0), passwd = vb::item(r.auth, 1);
        Credential u(user), p(passwd);
        append_auth(out, u.octets, p.octets);
    }
    close_request(out);
    return str_of(out);
}

// The answer's octets when it is a str of ASCII or bytes (a bytearray,
// which may change while it is read, goes to the host's reader).
std::string_view text_of(nb::handle reply) {
    PyObject *o = reply.ptr();
    // An ASCII str stores one byte a character, which is also its UTF-8 form, so it can be scanned
    // in place. Any other str yields the empty view and is left to the host's reader.
    if (PyUnicode_Check(o) && PyUnicode_IS_ASCII(o))
        return {static_cast<const char *>(PyUnicode_DATA(o)),
                static_cast<std::size_t>(PyUnicode_GET_LENGTH(o))};
    if (PyBytes_Check(o))
        return {PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o))};
    return {};
}

using shared::json_loads;

nb::object slice_text(std::string_view text, const Span &s) {
    return vb::checked(PyUnicode_FromStringAndSize(text.data() + s.pos,
                                                   static_cast<Py_ssize_t>(s.len)));
}

// Whether the scanner's "error" member is one the engine judges alone
// (absent, null, false or a text without escapes); its truth value.
bool plain_error(const std::optional<Value> &e, bool &truth) {
    // Cleared first, so truth is defined on every way out. A false return means that the scan
    // cannot be used, not that there was no error.
    truth = false;
    if (!e) return true;
    switch (e->kind) {
    case ValueKind::null:
    case ValueKind::boolean_false: return true;
    case ValueKind::string: truth = !e->string.empty(); return true;
    default: return false;
    }
}

[[noreturn]] void raise_iolink(nb::handle error, const std::optional<Value> &plain,
                               const Request &r) {
    nb::object code;
    std::optional<std::uint32_t> hex;
    // The error text holds hexadecimal digits: "8011" becomes 32785. What hex_code does not take
    // goes to int(error, 16), which raises its own exception for text that is no such number.
    if (plain && plain->kind == ValueKind::string) hex = hex_code(plain->string);
    if (hex) code = nb::int_(*hex);
    else code = vb::call(reinterpret_cast<PyObject *>(&PyLong_Type), error, nb::int_(16));
    vb::raise("IOLinkException", code, r.iodd);
}

} // namespace VB_UNIT
} // namespace

nb::object code_text_of(nb::handle code) {
    return vb::call_method(vb::global(VB_STR("IfmIpBaseDriver")), VB_STR("_getCodeText"), code);
}

nb::object error_text_of(nb::handle code) {
    return vb::call_method(vb::global(VB_STR("IfmIpBaseDriver")), VB_STR("_getError"), code);
}

Answer ask(const Request &r, nb::handle adr, std::string_view suffix, nb::handle data,
           const std::string *members) {
    using namespace VB_UNIT; // this file's helpers
    const bool timed = vb::truthy(r.stat);
    // Taken before the request is written, so the duration covers writing, the exchange and
    // reading the answer.
    const double start = timed ? wall_clock() : 0.0;
    nb::object request = write_request(r, adr, suffix, data, members);
    Answer a;
    // This callable does all the transport; an exception from it passes straight through, and no
    // duration is recorded.
    a.reply = vb::call(r.sendRcvFnc, r.address, request, r.stat, r.auth, r.noLock, r.timeout);
    a.text = text_of(a.reply);

    bool error = false;
    nb::object error_obj;
    if (!a.text.empty()) a.scan = scan_reply(a.text);
    // The scan is kept only if it can be judged completely: an integer code and a plain error.
    // Otherwise it is dropped whole and the host's reader starts again from the reply, so the two
    // forms are never mixed.
    if (a.scan && (!a.scan->code || a.scan->code->kind != ValueKind::integer ||
                   !plain_error(a.scan->error, error)))
        a.scan.reset();
    CodeIs is;
    if (a.scan) {
        a.code = nb::int_(a.scan->code->integer);
        is = CodeIs::of(a.scan->code->integer);
    } else {
        a.parsed = json_loads(a.reply);
        // An answer is one object; valid JSON of another kind is as bad an
        // answer as a text that is not JSON.
        if (!PyDict_Check(a.parsed.ptr())) shared::raise_json_error(a.reply, "Expecting an object");
        // An answer without a code raises KeyError here, whereas a missing error counts as none.
        a.code = vb::getitem(a.parsed, nb::handle(VB_STR("code")));
        nb::handle e = vb::dict_get(a.parsed, nb::handle(VB_STR("error")));
        error_obj = e.is_valid() ? nb::borrow(e) : nb::none();
        error = vb::truthy(error_obj);
        is = {vb::equal(a.code, nb::int_(200)), vb::equal(a.code, nb::int_(230)),
              vb::equal(a.code, nb::int_(531))};
    }
    // Recorded before the outcome is judged, so answers that carry an error are counted too.
    if (timed)
        vb::call_method(vb::getattr(r.stat, VB_STR("receiveDuration")), VB_STR("add"),
                        nb::float_(wall_clock() - start));

    a.outcome = classify(is, error);
    switch (a.outcome) {
    case Outcome::iolink_error:
        // No break is needed after either call, because raise_iolink does not return.
        if (a.scan) raise_iolink(value_object(a, *a.scan->error), a.scan->error, r);
        raise_iolink(error_obj, std::nullopt, r);
    case Outcome::failed: {
        nb::object text = vb::add(vb::add(nb::str("Request failed for "), vb::str(r.address)),
                                  vb::add(nb::str(": "), code_text_of(a.code)));
        vb::raise("RequestException", text, a.code);
    }
    default: break;
    }
    // Success and the reboot answer both arrive here; callers that treat them differently look at
    // outcome.
    return a;
}

nb::object value_object(const Answer &a, const Value &v) {
    using namespace VB_UNIT; // this file's helpers
    switch (v.kind) {
    case ValueKind::null: return nb::none();
    case ValueKind::boolean_true: return nb::borrow(Py_True);
    case ValueKind::boolean_false: return nb::borrow(Py_False);
    case ValueKind::integer: return vb::checked(PyLong_FromLongLong(v.integer));
    case ValueKind::string:
        // A scanned string has no escapes, so its characters are the value and need only be
        // decoded.
        return vb::checked(
            PyUnicode_FromStringAndSize(v.string.data(), static_cast<Py_ssize_t>(v.string.size())));
    default: break;
    }
    // A flat object of plain members (the {"value": ...} of a data point)
    // is made directly; anything deeper by the host's reader.
    if (a.text[v.span.pos] == '{') {
        std::vector<Member> members;
        // The span may not be a flat object after all; a member of kind other, such as a nested
        // object, sends the whole value to the host's reader. The recursive call below therefore
        // goes one level deep at most.
        if (scan_members(a.text, v.span, members) &&
            std::all_of(members.begin(), members.end(),
                        [](const Member &m) { return m.value.kind != ValueKind::other; })) {
            nb::object d = vb::checked(PyDict_New());
            for (const Member &m : members)
                vb::dict_set(d,
                             vb::checked(PyUnicode_FromStringAndSize(
                                 m.key.data(), static_cast<Py_ssize_t>(m.key.size()))),
                             value_object(a, m.value));
            return d;
        }
    }
    // Only the value's own slice is parsed, not the whole reply.
    return json_loads(slice_text(a.text, v.span));
}

nb::object telegram(Want want, const Request &r, nb::handle adr, nb::handle data) {
    Answer a = ask(r, adr, {}, data, nullptr);
    return result_of(a, want);
}

ValueWrite value_write(nb::handle adr, nb::handle value, nb::handle duration, bool as_str) {
    text_arg(adr, "adr");
    NewValue v;
    nb::object text;
    std::string number;
    // as_str forces text for a number as well: 5 is then treated as the text "5" instead of as a
    // number.
    if (as_str || PyUnicode_Check(value.ptr())) {
        text = PyUnicode_Check(value.ptr()) ? nb::borrow(value) : nb::object(vb::str(value));
        v.is_text = true;
        v.text = chars_of(text);
    } else {
        // The number's text form (format(value, "")).
        nb::object f = vb::checked(PyObject_Format(value.ptr(), nb::str("").ptr()));
        Py_ssize_t n = 0;
        const char *p = PyUnicode_AsUTF8AndSize(f.ptr(), &n);
        if (!p) throw nb::python_error();
        // Copied because f, which owns the characters, ends with this block, while v is used after
        // it.
        number.assign(p, static_cast<std::size_t>(n));
        v.number = number;
    }
    nb::object dur;
    Chars dur_chars;
    if (!duration.is_none()) {
        dur = vb::str(duration);
        dur_chars = chars_of(dur);
    }
    ValueWrite w;
    // A null pointer stands for no duration; a duration of 0 is not None and is passed on.
    append_new_value(w.members, v, duration.is_none() ? nullptr : &dur_chars);
    w.suffix = needs_setdata(chars_of(adr)) ? "/setdata" : "";
    return w;
}

nb::object set_value(const Request &r, nb::handle adr, const ValueWrite &w) {
    Answer a = ask(r, adr, w.suffix, nb::none(), &w.members);
    // The usual case ends here without the reply being made into a dict; a reboot answer goes on
    // and returns the text of its code.
    if (a.outcome == Outcome::ok) return nb::none();
    return result_of(a, Want::reply);
}

nb::object result_of(Answer &a, Want want) {
    using namespace VB_UNIT; // this file's helpers
    const bool reboot = a.outcome == Outcome::needs_reboot;
    if (want == Want::reply) {
        if (reboot) return code_text_of(a.code);
        // After a scan only parts of the reply were picked out, so the full dict is made now, when
        // the caller wants it.
        return a.scan ? json_loads(a.reply) : a.parsed;
    }
    nb::object data;
    if (a.scan) {
        if (a.scan->data) data = value_object(a, *a.scan->data);
        else if (reboot) data = nb::none();
        else {
            // Raises the same KeyError as the dict lookup on the host's path below, so callers
            // cannot tell which reader was used.
            PyErr_SetObject(PyExc_KeyError, nb::handle(VB_STR("data")).ptr());
            throw nb::python_error();
        }
    } else if (reboot) {
        // A reboot answer is a success; its data may be missing.
        nb::handle d = PyDict_Check(a.parsed.ptr()) ? vb::dict_get(a.parsed, nb::handle(VB_STR("data")))
                                                    : nb::handle();
        data = d.is_valid() ? nb::borrow(d) : nb::none();
    } else {
        data = vb::getitem(a.parsed, nb::handle(VB_STR("data")));
    }
    if (want == Want::data) return data;
    if (reboot) {
        // After a reboot answer, missing or odd data gives None. After an ordinary success the
        // lookup at the end raises instead.
        if (!PyDict_Check(data.ptr())) return nb::none();
        nb::handle v = vb::dict_get(data, nb::handle(VB_STR("value")));
        return v.is_valid() ? nb::borrow(v) : nb::none();
    }
    return vb::getitem(data, nb::handle(VB_STR("value")));
}

} // namespace korvane::ifm

namespace korvane::ifm {

namespace {
namespace VB_UNIT {

[[noreturn]] void raise_item(nb::handle key, nb::handle code) {
    nb::object text = vb::add(vb::add(nb::str("Failed to read "), key),
                              vb::add(nb::str(": "), error_text_of(code)));
    vb::raise("DriverException", text);
}

// The items as the engine scanned them; false when they are not plain.
bool engine_items(Answer &a, std::string_view strip, nb::handle result) {
    // Each false return comes before result is touched, so host_items can start on an empty dict.
    // Once the loop has begun, the function either finishes or throws.
    if (!a.scan || !a.scan->data || a.text[a.scan->data->span.pos] != '{') return false;
    std::vector<Item> items;
    if (!scan_items(a.text, a.scan->data->span, items)) return false;
    std::string key;
    for (const Item &item : items) {
        const KeyCut cut = cut_key(item.key, strip);
        key.clear();
        if (cut.add_slash) key.push_back('/');
        key.append(item.key);
        // drop counts from the start of the key after the slash was added, which is why the slash
        // goes in first.
        nb::object k = vb::checked(PyUnicode_FromStringAndSize(
            key.data() + cut.drop, static_cast<Py_ssize_t>(key.size() - cut.drop)));
        // One failed item fails the whole multi-read, and the items already stored are not
        // returned.
        if (item.code != 200) raise_item(k, nb::int_(item.code));
        if (!item.data) {
            PyErr_SetObject(PyExc_KeyError, VB_STR("data"));
            throw nb::python_error();
        }
        vb::dict_set(result, k, value_object(a, *item.data));
    }
    return true;
}

// The items as the host's reader made them.
void host_items(nb::handle data, nb::handle strip, nb::handle result) {
    nb::object slash = nb::str("/");
    nb::object pairs = vb::call_method(data, VB_STR("items"));
    vb::for_each(pairs, [&](nb::handle pair) {
        nb::object key = vb::item(pair, 0), item = vb::item(pair, 1);
        text_arg(key, "a multi-read key");
        // The slash is added before strip is compared, so strip must start with one to match. With
        // strip "/a", the key "a/b" becomes "/a/b" and then "/b". engine_items has to form the
        // same keys.
        if (PyUnicode_Tailmatch(key.ptr(), slash.ptr(), 0, 1, -1) != 1)
            key = vb::add(slash, key);
        nb::object code = vb::getitem(item, nb::handle(VB_STR("code")));
        if (strip.is_valid() && PyUnicode_Tailmatch(key.ptr(), strip.ptr(), 0, PY_SSIZE_T_MAX, -1) == 1)
            key = vb::checked(PyUnicode_Substring(key.ptr(), PyUnicode_GET_LENGTH(strip.ptr()),
                                                  PY_SSIZE_T_MAX));
        // Checked after the cut, so the message names the key as the caller would see it.
        if (!vb::equal(code, nb::int_(200))) raise_item(key, code);
        vb::dict_set(result, key, vb::getitem(item, nb::handle(VB_STR("data"))));
    });
}

} // namespace VB_UNIT
} // namespace

MultiRead multi_read(nb::handle adrs, nb::handle base, nb::handle strip) {
    text_arg(base, "base");
    MultiRead m;
    nb::handle cut = strip;
    // None means that base is cut from the keys; an empty strip turns the cut off. With base "/a",
    // None gives "/b" for "/a/b", while "" leaves the key whole.
    if (vb::truthy(base) && strip.is_none()) cut = base;
    if (vb::truthy(cut)) m.cut = nb::borrow(text_arg(cut, "strip"));
    std::vector<nb::object> keep;
    // keep holds the strings for as long as list, made from them, is in use; a generator of
    // addresses might hold no other reference.
    vb::for_each(adrs, [&](nb::handle adr) { keep.push_back(nb::borrow(text_arg(adr, "address"))); });
    std::vector<Chars> list;
    list.reserve(keep.size());
    for (const nb::object &k : keep) list.push_back(chars_of(k));
    append_multi_list(m.members, chars_of(base), list);
    return m;
}

nb::object multi_items(nb::handle data, const MultiRead &m) {
    using namespace VB_UNIT; // this file's helpers
    nb::object result = vb::checked(PyDict_New());
    // An unset cut becomes a null handle, which host_items takes as nothing to strip. None as data
    // gives an empty dict.
    if (!data.is_none()) host_items(data, m.cut.is_valid() ? nb::handle(m.cut) : nb::handle(), result);
    return result;
}

nb::object read_multi(const Request &r, const MultiRead &m) {
    using namespace VB_UNIT; // this file's helpers
    std::string_view cut_utf8;
    if (m.cut.is_valid()) {
        Py_ssize_t n = 0;
        const char *p = PyUnicode_AsUTF8AndSize(m.cut.ptr(), &n);
        if (!p) throw nb::python_error();
        // Refers to the UTF-8 form held by m.cut, which m keeps alive through the call.
        cut_utf8 = {p, static_cast<std::size_t>(n)};
    }
    Answer a = ask(r, VB_STR("/getdatamulti"), {}, nb::none(), &m.members);
    nb::object result = vb::checked(PyDict_New());
    if (engine_items(a, cut_utf8, result)) return result;
    // Works on the answer already received, without a second request.
    nb::object data = result_of(a, Want::data);
    // A reboot answer without data read nothing.
    if (data.is_none() && a.outcome == Outcome::needs_reboot) return result;
    return multi_items(data, m);
}

} // namespace korvane::ifm
