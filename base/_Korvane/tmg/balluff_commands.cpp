// The command sets of the Balluff master, nested in BalluffMasterDriver:
// BalluffMasterCommandsV1 (web servers before version 2.0) adds to the
// TMG-IP commands those that work through the master's web server (log in
// and out, reboot, the log, the description names, the LED status);
// BalluffMasterCommandsV2 adds the master's clock, read over the TMG
// protocol.
#include "shared/any_case.hpp"
#include "shared/json_answer.hpp"
#include "tmg/tmg.hpp"

#include <cstdio>
#include <string_view>

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::tmg;

// Runs the web commands of a master by way of the master driver's page helpers: each method opens
// a gate on the master held in _master, sends one or more requests through _postHtml, _postHtmlRaw
// or _getJson, and picks answers out of the returned lines with _findLineData. The log and LED
// commands check the shape of the JSON document first and then turn codes into words through the
// constant tables. The clock command instead sends a TMG frame through the master's base driver.
// Arguments are checked before the first request, so a call refused for its argument types leaves
// the master as it was.
VB_CLASS(BalluffMasterCommandsV1, "BalluffMasterDriver.BalluffMasterCommandsV1",
         "TmgIpMasterDriver.TmgIpMasterCommands",
         R"(Balluff V1 master commands additionally to the TMG-IP master commands.)");

VB_CLASS(BalluffMasterCommandsV2, "BalluffMasterDriver.BalluffMasterCommandsV2",
         "BalluffMasterCommandsV1", R"(Balluff V2 master commands additionally to V1.)");

// Command code of the clock request; getRTC puts it in a frame and takes the payload of the answer
// as a count of seconds.
constexpr std::uint8_t kGetClock = 0xB6;

// The master is looked up at each call and not stored here, so a command works with whatever
// _master holds at that moment.
nb::object master_of(nb::handle self) { return vb::getattr(self, VB_STR("_master")); }

// master._findLineData(lines, name, addLines, prefix, suffix).
nb::object find(nb::handle master, nb::handle lines, nb::handle name, long addLines,
                const char *prefix, const char *suffix) {
    // maxLines is not passed, so the default of _findLineData (3) applies to the searches made
    // from the commands.
    return vb::call_method(master, VB_STR("_findLineData"), lines, name, nb::int_(addLines),
                           nb::str(prefix), nb::str(suffix));
}

// ---------------------------------------------------------------------------
// Description names.
// ---------------------------------------------------------------------------
struct NameRow {
    const char *name;  // the caller's name, and the master-information key
    const char *field; // the form field of "/config.htm"
};
// The index ties this table to values and kArgs in configNames: entry 0 is the name, 1 the
// location, 2 the contact. Reordering one of the three alone would post a text under the wrong
// form field.
constexpr NameRow kNames[] = {
    {"Name", "ModuleDesc"}, {"Location", "ModuleLoca"}, {"Contact", "ModuleCont"}};

using shared::entry_any_case;

// The form is posted with all three fields, so a name the caller leaves out is first filled in
// from the master information. configNames("M1") leaves location and contact as None: both are
// read, given falls from 3 to 1, and ModuleDesc=M1 goes out with the two present texts. With no
// name at all given reaches 0, and the texts just read are returned.
VB_METHOD(BalluffMasterCommandsV1, configNames, "self, name=None, location=None, contact=None",
          (self, (vb::AsGiven<"a text, None, or a dictionary of the names to set: checked once the names to set are known">) name,
           (vb::AsGiven<"a text or None, checked when used (ignored when name is a dictionary)">) location,
           (vb::AsGiven<"a text or None, checked when used (ignored when name is a dictionary)">) contact),
R"(Set the master's description names; a name given as None keeps its current value. name may be a dictionary of the names to set ("Name", "Location", "Contact" in any letter case; location and contact are ignored then).

Without any name: the current names as {"Name", "Location", "Contact"}, read from the master information; nothing is set. TypeError for a name, location or contact (other than None) that is no text, before anything is read or sent.)") {
    // Held until the method returns. getMasterInfo, called below, opens its own gate on the same
    // master meanwhile, so gates of one master must be able to nest.
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    nb::object values[3] = {nb::borrow(name), nb::borrow(location), nb::borrow(contact)};
    // The lookup goes through name, not values[0], which the first pass overwrites. The location
    // and contact arguments are replaced too.
    if (PyDict_Check(name.ptr()))
        for (int i = 0; i < 3; ++i) values[i] = entry_any_case(name, kNames[i].name);
    static const char *const kArgs[] = {"name", "location", "contact"};
    // Runs over all three values before the first request, so a wrong contact cannot leave a
    // half-finished change behind.
    for (int i = 0; i < 3; ++i) common::require_text(values[i], kArgs[i], true);
    nb::object master = master_of(self);
    nb::object info;
    int given = 3;
    for (int i = 0; i < 3; ++i) {
        if (!values[i].is_none()) continue;
        // Read at most once, and not at all when all three names are given, because one call of
        // getMasterInfo costs a TMG read and several page requests.
        if (!info.is_valid()) info = vb::call_method(master, VB_STR("getMasterInfo"));
        --given;
        values[i] = vb::getitem(info, nb::str(kNames[i].name));
    }
    // One given name is enough to post; the other fields then carry the values they already had.
    if (given != 0) {
        nb::dict form;
        for (int i = 0; i < 3; ++i) vb::dict_set(form, kNames[i].field, values[i]);
        vb::call_method(master, VB_STR("_postHtml"), nb::str("/config.htm"), form);
        return nb::none();
    }
    nb::dict current;
    for (int i = 0; i < 3; ++i) vb::dict_set(current, kNames[i].name, values[i]);
    return current;
}

// ---------------------------------------------------------------------------
// Log in and out, reboot.
// ---------------------------------------------------------------------------
VB_METHOD(BalluffMasterCommandsV1, login, "self, password",
          (self, (common::Text<"password">) password),
R"(Log in to the master's web server with password.

DriverException "Login failed: " and the master's answer (or "unknown result") when the master does not answer "Successfully logged in.". TypeError for a password that is no text; nothing is sent then.)") {
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    nb::object master = master_of(self);
    nb::dict form;
    vb::dict_set(form, "Password", password);
    // The answer is a page whose script selects a message by a code, so the result is read from
    // the page text in two steps.
    nb::object lines = vb::call_method(master, VB_STR("_postHtml"), nb::str("/user.htm"), form);
    // First step: the code in the switch statement one line below chkDialog(). With switch ("2")
    // the code is 2, and the second step takes the quoted text three lines below case "2". A page
    // lacking one of these entries ends in the DriverException of _findLineData.
    nb::object code = find(master, lines, nb::str("chkDialog()"), 1, "switch (\"", "\")");
    nb::object text = nb::str("unknown result");
    if (vb::len(code) == 1)
        text = find(master, lines,
                    vb::add(vb::add(nb::str("case \""), code), nb::str("\"")), 3, " = \"", "\"");
    // The whole sentence, full stop included, must match. _postHtml does not look at the HTTP
    // status, so this text is the one sign of success.
    if (vb::equal(text, nb::str("Successfully logged in."))) return nb::none();
    vb::raise("DriverException", vb::add(nb::str("Login failed: "), vb::str(text)));
}

// Posts to the same page as login, with a body that is already form-encoded text. The lines of the
// answer are dropped, so a refusal by the master is not reported to the caller.
VB_METHOD(BalluffMasterCommandsV1, logout, "self", (self),
R"(Log out of the master's web server.)") {
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    vb::call_method(master_of(self), VB_STR("_postHtml"), nb::str("/user.htm"),
                    nb::str("Logout=Logout"));
    return nb::none();
}

// Uses _postHtmlRaw because the outcome is told by the HTTP status, which _postHtml does not pass
// on. The credentials travel with this request as basic authentication.
VB_METHOD(BalluffMasterCommandsV1, reboot, "self, user, password",
          (self, (common::Text<"user">) user, (common::Text<"password">) password),
R"(Restart the master; user and password are the web server's credentials.

When the master does not answer with status 200: DriverException "Reboot failed: " with the answer's reason and, in brackets, its status. TypeError for a user or password that is no text; nothing is sent then.)") {
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    nb::object response =
        vb::call_method(master_of(self), VB_STR("_postHtmlRaw"), nb::str("/reset"),
                        nb::str("cnf=true"), vb::tuple_of({user, password}));
    nb::object status = vb::getattr(response, VB_STR("status"));
    // Any status but 200 counts as a failure, other 2xx values included. A 401 answer with the
    // reason Unauthorized gives "Reboot failed: Unauthorized (401)".
    if (!vb::equal(status, nb::int_(200)))
        vb::raise("DriverException",
                  vb::percent(nb::str("Reboot failed: %s (%s)"),
                              vb::items(vb::getattr(response, VB_STR("reason")), status)));
    return nb::none();
}

// ---------------------------------------------------------------------------
// The log.
// ---------------------------------------------------------------------------
const char *const kSeverities[] = {"Emergency", "Alert",  "Critical",      "Error",
                                   "Warning",   "Notice", "Informational", "Debug"};
// The position in the table is the origin code: 0 is ECT, 3 is HTTP, 11 is WEB_IF. A new name
// belongs at the end, and name_item takes the greater range from the array length by itself.
const char *const kOrigins[] = {"ECT", "EIP", "ETH", "HTTP", "IOL_DEVICE", "IOL_MASTER",
                                "LLDP", "PNS", "SNMP", "SYS", "UDP", "WEB_IF"};

// Item i of a log entry replaced by its name in `names` when it is one of the
// table's codes; any other value stays as it is.
template <size_t N>
void name_item(nb::handle entry, Py_ssize_t i, const char *const (&names)[N]) {
    nb::object code = vb::item(entry, i);
    // In Python a bool is also an int, so without the second test a JSON true would be read as
    // code 1 and become "Alert".
    if (!PyLong_Check(code.ptr()) || PyBool_Check(code.ptr())) return;
    int overflow = 0;
    long long c = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
    // A number too large for long long sets overflow instead of raising, and so stays in the entry
    // like any unknown code. With the eight severities, 7 becomes "Debug" and 8 stays 8.
    if (overflow || c < 0 || c >= static_cast<long long>(N)) return;
    vb::setitem(entry, nb::int_(i), nb::str(names[c]));
}

// An entry of the log: a list [No., Severity, Date, Origin, Message] (a
// longer one keeps its further items).
bool is_log_entry(nb::handle entry) {
    // Five items guarantee that positions 1 and 3, which getLog rewrites, exist. The types of the
    // items are not checked here; name_item passes over those that are no integers.
    return PyList_Check(entry.ptr()) && PyList_GET_SIZE(entry.ptr()) >= 5;
}

// Names are written into the parsed document itself, and that same list is returned. An entry [7,
// 3, date, 9, text] becomes [7, "Error", date, "SYS", text].
VB_METHOD(BalluffMasterCommandsV1, getLog, "self", (self),
R"(The master's log: a list of entries [No., Severity, Date, Origin, Message], the severity and origin codes replaced by their names (a code the tables do not know stays as it is). An empty log, or one the master reports as a text, gives [].

A log document of another shape (no list, or an entry that is not such a list) raises json.JSONDecodeError, as a document that is no JSON does.)") {
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    nb::object log = vb::call_method(master_of(self), VB_STR("_getJson"), nb::str("/log.jsn"));
    constexpr const char *kExpected =
        "Expecting a list of log entries [No., Severity, Date, Origin, Message]";
    // Must come first: the PyList_GET_ macros below do not check their argument and need a real
    // list.
    if (!PyList_Check(log.ptr())) shared::raise_json_shape_error(log, kExpected);
    // Also guards the next line, which reads element 0.
    if (PyList_GET_SIZE(log.ptr()) == 0) return nb::list();
    // Only the first element decides that the master sent a text in place of entries. The test has
    // to stand before the entry check, which would refuse such a document as malformed.
    if (PyUnicode_Check(PyList_GET_ITEM(log.ptr(), 0))) return nb::list();
    // Every entry is checked before any is changed: a refused log stays as
    // it was read.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(log.ptr()); ++i)
        if (!is_log_entry(PyList_GET_ITEM(log.ptr(), i)))
            shared::raise_json_shape_error(log, kExpected);
    vb::for_each(log, [&](nb::handle entry) {
        name_item(entry, 1, kSeverities);
        name_item(entry, 3, kOrigins);
    });
    return log;
}

// The command goes out as a form text, and the answer is dropped, so the return tells only that
// the exchange itself raised nothing.
VB_METHOD(BalluffMasterCommandsV1, clearLog, "self", (self), R"(Clear the master's log.)") {
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    vb::call_method(master_of(self), VB_STR("_postHtml"), nb::str("/intf.jsn"),
                    nb::str("command=ClearLog"));
    return nb::none();
}

// ---------------------------------------------------------------------------
// LED status.
// ---------------------------------------------------------------------------
struct Pair {
    const char *from;
    const char *to;
};

// First of two translation steps. The colour names on the right are the keys of the meaning tables
// below, so a name changed here must be changed there too. For example "rdfl" becomes "red
// flashing", which kSupply turns into "Low" and kDio into "short circuit".
constexpr Pair kLedNames[] = {{"bkst", "off"},    {"gnst", "green"},       {"rdst", "red"},
                              {"yest", "yellow"}, {"rdfl", "red flashing"}, {"gnfl", "green flashing"}};

// "off" has no entry, so a supply LED that is off is reported as "off" even when decoding.
constexpr Pair kSupply[] = {{"green", "OK"}, {"red flashing", "Low"}, {"red", "Error"}};
constexpr Pair kSystem[] = {
    {"off", "No Error"}, {"red", "System Error"}, {"red flashing", "DCP signal service"}};
constexpr Pair kBus[] = {{"off", "No Error"},
                         {"red", "No link or slow speed"},
                         {"red flashing", "No data exchange or no config"}};
// The port's C/Q and DIO LEDs need separate tables because the same colour differs in meaning: red
// is "short circuit" here but "> Imax" in kDio.
constexpr Pair kCq[] = {{"off", "0"},
                        {"yellow", "1"},
                        {"green", "IO-Link"},
                        {"green flashing", "n.C."},
                        {"red", "short circuit"},
                        {"red flashing", "wrong device or data management failed"}};
constexpr Pair kDio[] = {
    {"off", "0"}, {"yellow", "1"}, {"red", "> Imax"}, {"red flashing", "short circuit"}};

struct FieldTable {
    const char *field;
    // A view, not a copy: the table it points to must outlive the entry, which the constants above
    // do.
    std::span<const Pair> meanings;
};
// The keys are the names after field_name, so "SF" and "BF" stand here, not MODST and NETST. "cq"
// and "dio" serve only as keys for decode_led; the result of getStatus uses "C/Q" and "DIO".
const FieldTable kMeanings[] = {{"US", kSupply}, {"US2", kSupply}, {"UA", kSupply},
                                {"UA2", kSupply}, {"SF", kSystem},  {"BF", kBus},
                                {"cq", kCq},      {"dio", kDio}};

// `value` translated by `table` when it is a text the table holds, else
// `value` itself.
nb::object translate(std::span<const Pair> table, nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) return nb::borrow(value);
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    // Reached for a text that has no UTF-8 form, such as a lone surrogate from a JSON escape;
    // Python's error is passed on.
    if (!text) throw nb::python_error();
    // Points into the buffer that Python keeps with value, so it is good only while value lives;
    // it is not used beyond this function.
    std::string_view v(text, static_cast<size_t>(size));
    for (const Pair &p : table)
        if (v == p.from) return nb::str(p.to);
    return nb::borrow(value);
}

nb::object led_name(nb::handle code) { return translate(kLedNames, code); }

// Gives the name used in the result and in kMeanings. The pointer returned may be the argument
// itself, so the caller's text has to stay alive as long as the result is used.
const char *field_name(const char *member) {
    if (std::string_view(member) == "MODST") return "SF";
    if (std::string_view(member) == "NETST") return "BF";
    return member;
}

// Second translation step; value must already have passed through led_name, since the tables are
// keyed by colour names and not by the master's codes.
nb::object decode_led(const char *field, nb::handle value, bool doDecode) {
    if (!doDecode) return nb::borrow(value);
    for (const FieldTable &t : kMeanings)
        if (std::string_view(field) == t.field) return translate(t.meanings, value);
    return nb::borrow(value);
}

VB_METHOD(BalluffMasterCommandsV1, getStatus, "self, decode=True",
          (self, (common::Flag<"decode">) decode),
R"(The master's LEDs: "C/Q" and "DIO" (one entry per port), "US", "UA", "SF", "BF", "US2", "UA2". With decode, what each LED tells ("IO-Link", "> Imax", "No Error" ...); without, its colour ("green", "red flashing", "off" ...). A state the tables do not know is given as the master reports it.

The master's LED document must hold every LED (KeyError otherwise); a document of another shape (no list whose first element is an object) raises json.JSONDecodeError, as a document that is no JSON does.)") {
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    nb::object master = master_of(self);
    nb::object page = vb::call_method(master, VB_STR("_getJson"), nb::str("/index.jsn"));
    // The order matters: the list test, then the size, then element 0, each making the next one
    // valid.
    if (!PyList_Check(page.ptr()) || PyList_GET_SIZE(page.ptr()) == 0 ||
        !PyDict_Check(PyList_GET_ITEM(page.ptr(), 0)))
        shared::raise_json_shape_error(page, "Expecting a list whose first element is an object");
    nb::object doc = vb::item(page, 0);
    const bool doDecode = decode.value;
    // The master's port count, not the document, sets the length of both lists. A document with
    // fewer LEDs than that ends in a KeyError.
    const long long n = int_value(vb::getattr(master, VB_STR("numPorts")));
    nb::list cq, dio;
    for (long long p = 0; p < n; ++p) {
        char member[32];
        // Each port has two members, the even number for C/Q and the odd one for DIO: p = 0 reads
        // p00Led and p01Led, p = 5 reads p10Led and p11Led. %02 pads to two digits and lets longer
        // numbers grow.
        std::snprintf(member, sizeof member, "p%02lldLed", 2 * p);
        cq.append(decode_led("cq", led_name(vb::getitem(doc, nb::str(member))), doDecode));
        std::snprintf(member, sizeof member, "p%02lldLed", 2 * p + 1);
        dio.append(decode_led("dio", led_name(vb::getitem(doc, nb::str(member))), doDecode));
    }
    nb::dict result;
    vb::dict_set(result, "C/Q", cq);
    vb::dict_set(result, "DIO", dio);
    // The document is read by the name in this list, while the result is stored under the reported
    // name: MODST is read, "SF" is written.
    for (const char *member : {"US", "UA", "MODST", "NETST", "US2", "UA2"}) {
        const char *reported = field_name(member);
        vb::dict_set(result, reported,
                     decode_led(reported, led_name(vb::getitem(doc, nb::str(member))), doDecode));
    }
    return result;
}

// ---------------------------------------------------------------------------
// The clock (V2).
// ---------------------------------------------------------------------------
VB_METHOD(BalluffMasterCommandsV2, getRTC, "self, format='%Y-%m-%d %H:%M:%S'",
          (self, (common::TextOrNone<"format">) format),
R"(The master's clock (UTC): a text in format (strftime directives), or a date-time value without zone for format None or "".

An error answer of the master raises DriverException, as does a clock value beyond the date-time range. TypeError for a format (other than None) that is no text; nothing is sent then.)") {
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    nb::object master = master_of(self);
    nb::object address = vb::getattr(master, VB_STR("address"));
    nb::object frame = empty_frame(kGetClock, 0);
    // raiseErr=False makes an error answer come back as a None payload with the remaining octets
    // in item 1, so the branch below can raise the error itself.
    nb::object ret = vb::call_method(vb::getattr(master, VB_STR("baseDrv")), VB_STR("_processTMG"),
                                     address, frame, vb::getattr(self, VB_STR("_stat")),
                                     vb::kw<"raiseErr">(nb::handle(Py_False)));
    nb::object payload = vb::item(ret, 0);
    if (payload.is_none()) {
        ByteView rest(vb::item(ret, 1));
        // Has to end in an exception, because the code after this block reads payload as octets.
        raise_unexpected(address, rest.bytes(), std::uint8_t{0});
    }
    nb::object seconds;
    {
        ByteView view(payload);
        // The payload is taken as one unsigned big-endian number: octets 00 01 51 80 are 86400 s,
        // which gives 1970-01-02 00:00:00.
        seconds = big_endian_int(view.bytes());
    }
    nb::object datetime = vb::global(VB_STR("datetime"));
    nb::object stamp;
    // Both steps can overflow: timedelta for too many days, the addition for a date past the year
    // 9999. Both are caught together and reported with the raw number of seconds.
    if (vb::Caught e = vb::attempt([&] {
        nb::dict kw;
        vb::dict_set(kw, "seconds", seconds);
        nb::object delta = vb::call_kw(vb::getattr(datetime, VB_STR("timedelta")), kw);
        nb::object epoch = vb::call(vb::getattr(datetime, VB_STR("datetime")), nb::int_(1970),
                                    nb::int_(1), nb::int_(1));
        stamp = vb::add(epoch, delta);
    })) {
        if (!e.matches(PyExc_OverflowError)) e.rethrow();
        vb::raise("DriverException",
                  vb::percent(nb::str("%s: the master's clock %s s since 1970 is out of range"),
                              vb::items(address, seconds)));
    }
    // An empty format is false just like None, so both return the date-time value itself.
    if (vb::truthy(format)) return vb::call_method(stamp, VB_STR("strftime"), format);
    return stamp;
}

} // namespace VB_UNIT
} // namespace
