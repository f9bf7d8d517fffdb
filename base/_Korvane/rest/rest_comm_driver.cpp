// RestCommDriver: the request and answer core of the masters reached over the
// IO-Link JSON REST API. One request (a path, an optional body, a request
// mode, an authorisation value) goes out through the send function the
// caller hands in (the base driver's HttpBaseDriver._sendRcv); the answer
// comes back as the decoded JSON value, or as an exception when it is the
// API's error object. The class also holds the process-wide REST tables:
// the API description and its error-code table (read from the description
// file beside the module, once per process), and the port status.
#include "rest/engine/json_codes.hpp"
#include "rest/rest.hpp"
#include "shared/json_answer.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::rest;

constexpr const char *kApiFile = "JSON_for_IO-Link.yaml";

// The tables are class attributes shared by the whole process. Requests go through static methods
// that find each other through comm_cls(), so they need no instance.
VB_CLASS(RestCommDriver, "RestCommDriver", "", R"(REST API communication driver.)");

// Maps the integer status to a pair of name and explanation, so entry 404 has "Not found" as its
// first element.
nb::object http_codes() {
    nb::dict codes;
    auto row = [&](long status, const char *name, const char *text) {
        vb::setitem(codes, nb::int_(status), vb::tuple_of({nb::str(name), nb::str(text)}));
    };
    row(200, "OK", "The request is completed successfully");
    row(201, "Created", "A new resource has been created successfully");
    row(204, "No Content",
        "Response code for POST requests without content and for DELETE requests");
    row(400, "Bad request", "Processing of request is rejected");
    row(403, "Forbidden", "The user is not permitted to perform the requested operation");
    row(404, "Not found", "The requested resource did not exist");
    row(500, "Server Error",
        "Request cannot be processed successfully due to issues on server side");
    return codes;
}

// Starts with "?", so it belongs after a finished path; within a path segment check_segment would
// refuse it.
VB_ATTR(RestCommDriver, FORMAT, nb::str("?format=byteArray"));
VB_ATTR(RestCommDriver, _httpCodes, http_codes());
// None means the description has not been read yet; _readJsonCodes tests exactly this.
VB_ATTR(RestCommDriver, _tree, nb::none());
// Filled in place by _readJsonCodes and not replaced, so a reference taken earlier sees the
// entries too.
VB_ATTR(RestCommDriver, _jsonCodes, nb::dict());

VB_CLASS(PortStatus, "RestCommDriver.PortStatus", "DrvEnum", R"(Port status)");
VB_ATTR(PortStatus, NOT_CONNECTED, 0);
VB_ATTR(PortStatus, PREOPERATE, 1);
VB_ATTR(PortStatus, OPERATE, 2);
VB_ATTR(PortStatus, COMM_ERROR, 3);

// Reads the member as an integer through int_value; NOT_CONNECTED (0) and COMM_ERROR (3) give
// False.
VB_METHOD(PortStatus, active, "self", (self),
R"(True for PREOPERATE and OPERATE.)") {
    long long v = int_value(self);
    return nb::bool_(v == 1 || v == 2);
}

VB_NESTED(RestCommDriver, PortStatus);

VB_METHOD(RestCommDriver, __init__, "self", (self),
R"(Read the REST API description file unless it has been read in this process.)") {
    (void)self;
    // The first construction pays for the file access, later ones return at the _tree test. A file
    // that cannot be opened or parsed makes the constructor raise.
    vb::call_method(comm_cls(), VB_STR("_readJsonCodes"));
    return nb::none();
}

VB_METHOD(RestCommDriver, _checkUpdateEvents, "self, address=None",
          (self, (vb::AsGiven<"not used: REST events are polled, nothing to update">) address),
R"(Nothing to update: REST events are polled.)") {
    (void)self;
    (void)address;
    return nb::none();
}

// The lines of the description's text: a block text cut at its line breaks,
// a list taken element by element.
std::vector<std::string> description_lines(nb::handle description) {
    std::vector<std::string> lines;
    nb::object items = PyUnicode_Check(description.ptr())
                           ? vb::call_method(description, VB_STR("splitlines"))
                           : nb::borrow(description);
    vb::for_each(items, [&](nb::handle line) {
        nb::object text = vb::str(line);
        Py_ssize_t n = 0;
        // The UTF-8 buffer belongs to text, which dies at the end of this call, so the bytes are
        // copied into the std::string. A text that has no UTF-8 form, such as a lone surrogate,
        // raises here.
        const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
        if (!utf8) throw nb::python_error();
        lines.emplace_back(utf8, static_cast<std::size_t>(n));
    });
    return lines;
}

VB_STATIC(RestCommDriver, _readJsonCodes, "", (),
R"(Read the REST API description file beside the module (UTF-8, YAML safe loader) into _tree, and the error codes listed in its text into _jsonCodes (code text -> (message, remark)).

The file is read once per process: while _tree holds a document nothing is
read again. A malformed entry of the error list is skipped with a warning.)") {
    nb::object cls = comm_cls();
    // The document doubles as the "already read" mark, so _tree has to be reset to None before the
    // file is read again.
    if (!vb::getattr(cls, VB_STR("_tree")).is_none()) return nb::none();
    nb::object path = vb::getattr(vb::global(VB_STR("os")), VB_STR("path"));
    nb::object dir = vb::call_method(
        path, VB_STR("dirname"),
        vb::call_method(path, VB_STR("abspath"), vb::global(VB_STR("__file__"))));
    nb::object name = vb::call_method(path, VB_STR("join"), dir, nb::str(kApiFile));
    nb::object file = vb::call_method(vb::global(VB_STR("io")), VB_STR("open"), name,
                                      nb::str("r"), vb::kw<"encoding">(nb::str("utf-8")));
    nb::object text;
    // Closes the file when reading fails; the close after this block serves the successful path.
    vb::on_error([&] {
        text = vb::call_method(file, VB_STR("read"));
    }, [&] {
        vb::call_method(file, VB_STR("close"));
    });
    vb::call_method(file, VB_STR("close"));
    nb::object tree = vb::call_method(vb::global(VB_STR("yaml")), VB_STR("safe_load"), text);
    vb::setattr(cls, VB_STR("_tree"), tree);
    nb::object description =
        vb::getitem(vb::getitem(tree, nb::str("info")), nb::str("description"));
    JsonCodesParse parsed = parse_json_codes(description_lines(description));
    nb::object codes = vb::getattr(cls, VB_STR("_jsonCodes"));
    // Keys are the digits as text, not integers: code "150" with message "a" and remark "b" is
    // stored as "150" -> ("a", "b"). Entries arrive in file order, so a repeated code overwrites
    // the earlier one.
    for (const JsonCode &c : parsed.codes)
        vb::setitem(codes, str_of(c.code), vb::tuple_of({str_of(c.message), str_of(c.remark)}));
    // The logger is asked for only when there is something to say: the
    // description is read before the base driver's constructor checks that
    // a front end with a logger is installed.
    if (parsed.malformed.empty()) return nb::none();
    nb::object logger = front_end_logger();
    for (const std::string &line : parsed.malformed)
        log(logger, VB_STR("warning"), "REST-IP: %s: malformed error entry skipped: %s", name,
            str_of(line));
    return nb::none();
}

// Joins without a separator, so base must already end in "/", as the addresses made by master_adr
// do.
nb::object identification_path(nb::object base) {
    return vb::add(base, nb::str("identification"));
}

// Sends two requests: the gateway's identification proves that a REST master answers, then master
// 1's identification fills the record. A failure of either request is passed on to the caller.
VB_STATIC(RestCommDriver, _getMasterInfo, "address, options, sendRcvFnc, stat, noLock=False",
          ((common::Text<"address">) address, (vb::AsGiven<"not used">) options,
           (SendFunction) sendRcvFnc, (common::Stat) stat, (common::Flag<"noLock">) noLock),
R"(Gateway information of the REST gateway at address: "Address", the members of master 1's identification in capitalised words ("Firmware Version", "Vendor ID"), then "Mac Address".

DriverException "Not a REST API master" when the gateway's identification
has no "vendorName" and "macAddress". options is not used.)") {
    (void)options;
    nb::object core = comm_cls();
    nb::object master = master_cls();
    nb::dict record;
    vb::dict_set(record, "Address", address);
    // This probe runs with the discovery timeout of the IP base driver; the second request passes
    // none and gets _getTlg's default of 0.
    nb::object gateway = vb::call_method(
        core, VB_STR("_getTlg"), address, sendRcvFnc,
        identification_path(vb::call_method(master, VB_STR("_getGatewayAdr"))), stat,
        vb::kw<"noLock">(noLock),
        vb::kw<"timeout">(vb::getattr(ip_base_cls(), VB_STR("_discoverTimeout"))));
    // An empty answer arrives as None and a JSON list as a list, so the type is tested before the
    // members. Lacking either one of the two members is enough for the refusal.
    if (!PyDict_Check(gateway.ptr()) || !vb::contains(gateway, nb::str("vendorName")) ||
        !vb::contains(gateway, nb::str("macAddress")))
        vb::raise("DriverException", nb::str("Not a REST API master"));
    nb::object ident = vb::call_method(
        core, VB_STR("_getTlg"), address, sendRcvFnc,
        identification_path(vb::call_method(master, VB_STR("_getMasterAdr"), nb::int_(1))), stat,
        vb::kw<"noLock">(noLock));
    nb::object brandolt = vb::global(VB_STR("Brandolt"));
    nb::object renamed = vb::call_method(brandolt, VB_STR("dictRenameCapitals"), ident);
    // Has to follow the capitalising step, because it looks for the names in their capitalised
    // form.
    renamed = vb::call_method(
        brandolt, VB_STR("dictRename"), renamed,
        vb::list_of(vb::tuple_of({nb::str("Firmware Revision"), nb::str("Vendor Id")})),
        vb::list_of(vb::tuple_of({nb::str("Firmware Version"), nb::str("Vendor ID")})));
    vb::call_method(record, VB_STR("update"), renamed);
    // Set after the update, so the gateway's value stands even if the identification brought a
    // "Mac Address" of its own.
    vb::dict_set(record, "Mac Address", vb::getitem(gateway, nb::str("macAddress")));
    return record;
}

VB_STATIC(RestCommDriver, _setTlgValueStr,
          "address, sendRcvFnc, adr, stat, value, auth=None, iodd=None, noLock=False",
          ((common::Text<"address">) address, (SendFunction) sendRcvFnc,
           (common::Text<"adr">) adr, (common::Stat) stat, (WrittenValue) value, (Auth) auth,
           (Iodd) iodd, (common::Flag<"noLock">) noLock),
R"(Write value to the resource adr (as _setTlgValue).)") {
    // The arguments go by position and must keep the order of _setTlgValue's parameters; the final
    // True lands in asStr, which that method ignores, so both send the same body.
    return vb::call_method(comm_cls(), VB_STR("_setTlgValue"), address, sendRcvFnc, adr, stat,
                           value, auth, iodd, noLock, nb::handle(Py_True));
}

VB_STATIC(RestCommDriver, _setTlgValue,
          "address, sendRcvFnc, adr, stat, value, auth=None, iodd=None, noLock=False, asStr=False",
          ((common::Text<"address">) address, (SendFunction) sendRcvFnc,
           (common::Text<"adr">) adr, (common::Stat) stat, (WrittenValue) value, (Auth) auth,
           (Iodd) iodd, (common::Flag<"noLock">) noLock,
           (vb::AsGiven<"no effect: the value goes out as its own JSON type">) asStr),
R"(Write value to the resource adr: a POST of {"value": value}, bytes as the list of their values; the decoded answer.)") {
    (void)asStr;
    nb::object v = nb::borrow(value);
    // Octets must become a list here: encode_body converts them only at the top level, and
    // json.dumps raises TypeError for bytes inside a dict. The octets 01 02 go out as
    // {"value":[1,2]}.
    if (PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr())) v = vb::list_of(v);
    nb::dict body;
    vb::dict_set(body, "value", v);
    return vb::call_method(comm_cls(), VB_STR("_getTlg"), address, sendRcvFnc, adr, stat, body,
                           auth, iodd, noLock);
}

// Lets a caller treat one expected refusal as "no value" while every other failure still raises.
// It passes no request mode, so _getTlg uses None.
VB_STATIC(RestCommDriver, _getTlgWithNoneCode,
          "address, sendRcvFnc, adr, stat, noneCode, data=None, auth=None, iodd=None, "
          "noLock=False, timeout=0",
          ((common::Text<"address">) address, (SendFunction) sendRcvFnc,
           (common::Text<"adr">) adr, (common::Stat) stat, (NoneCode) noneCode, (Body) data,
           (Auth) auth, (Iodd) iodd, (common::Flag<"noLock">) noLock,
           (common::Seconds<"timeout">) timeout),
R"(As _getTlg, but None for a RequestException whose code is noneCode.)") {
    nb::object answer;
    if (vb::Caught e = vb::attempt([&] {
            answer = vb::call_method(comm_cls(), VB_STR("_getTlg"), address, sendRcvFnc, adr,
                                     stat, data, auth, iodd, noLock, timeout);
        })) {
        if (!vb::matches(e, "RequestException")) e.rethrow();
        nb::object code = vb::getattr_opt(e.value(), VB_STR("code"));
        // An exception without a code attribute, or with a different code, is rethrown unchanged.
        if (!code.is_valid() || !vb::equal(code, noneCode)) e.rethrow();
        return nb::none();
    }
    return answer;

}

// The body as it goes out: None and texts as they are, bytes as the list of
// their values, anything else as compact JSON (no spaces, non-ASCII escaped).
nb::object encode_body(nb::handle data) {
    // A text is not quoted or escaped, so a caller passing one must already have it in its wire
    // form; a JSON string value cannot be sent by passing the bare text.
    if (data.is_none() || PyUnicode_Check(data.ptr())) return nb::borrow(data);
    nb::object v = nb::borrow(data);
    if (PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr())) v = vb::list_of(v);
    return vb::call_method(vb::global(VB_STR("json")), VB_STR("dumps"), v,
                           vb::kw<"separators">(VB_CONST(Py_BuildValue("(ss)", ",", ":"))));
}

// An error's text: "text", else "message" (the official form's name).
nb::object error_text(nb::handle obj) {
    nb::object text = vb::call_method(obj, VB_STR("get"), nb::str("text"));
    // The fallback depends on the key being absent, not on its value: {"text": null, "message":
    // "x"} yields None, and so does an object with neither key.
    if (!vb::contains(obj, nb::str("text")))
        text = vb::call_method(obj, VB_STR("get"), nb::str("message"));
    return text;
}

// Encodes the body, calls the send function, decodes the answer, records the duration, then sorts
// error objects from data. The other request methods of this class end up here, so a change to the
// error rules reaches them all.
VB_STATIC(RestCommDriver, _getTlg,
          "address, sendRcvFnc, adr, stat, data=None, auth=None, iodd=None, noLock=False, "
          "timeout=0, req=None",
          ((common::Text<"address">) address, (SendFunction) sendRcvFnc,
           (common::Text<"adr">) adr, (common::Stat) stat, (Body) data, (Auth) auth,
           (Iodd) iodd, (common::Flag<"noLock">) noLock, (common::Seconds<"timeout">) timeout,
           (RequestMode) req),
R"(Request data and return result)") {
    // Taken before the body is encoded, so the recorded duration covers encoding, sending and
    // decoding.
    double start = wall_clock();
    nb::object body = encode_body(data);
    // The send function must accept these seven values in this order, and req by keyword.
    nb::object answer = vb::call(sendRcvFnc, address, adr, body, stat, auth, noLock, timeout,
                                 vb::kw<"req">(req));
    nb::object value = nb::none();
    // A None or empty answer is not decoded; value stays None and is returned as the result.
    if (!answer.is_none() && vb::truthy(answer)) {
        if (vb::Caught e = vb::attempt([&] {
            value = shared::json_loads(answer);
        })) {
            // JSON decoding errors are ValueErrors and become a RequestException with code 0, as
            // there is no API code to report. Other exceptions pass through.
            if (!e.matches(PyExc_ValueError)) e.rethrow();
            vb::raise("RequestException",
                      vb::add(vb::add(nb::str("Request failed for "), vb::str(address)),
                              nb::str(": Invalid JSON data")),
                      nb::int_(0));
        }
    }
    // Comes before the error checks, so an exchange answered with an API error object is timed
    // too; one whose sending or decoding raised is not. A stat of None skips the step.
    if (vb::truthy(stat))
        vb::call_method(vb::getattr(stat, VB_STR("receiveDuration")), VB_STR("add"),
                        nb::float_(wall_clock() - start));
    if (!PyDict_Check(value.ptr())) return value;
    // A handle owns no reference: code and iolink stay usable because value keeps the dict alive
    // until the exception is raised.
    nb::handle code = vb::dict_get(value, nb::str("code"));
    // A missing, null or zero "code" marks ordinary data, so {"code": 0, "value": 5} is returned
    // as it is.
    if (!code.is_valid() || !vb::truthy(code)) return value;
    nb::handle iolink = vb::dict_get(value, nb::str("iolinkError"));
    // The device's own error takes precedence: when it is present, the outer code and text are
    // left out of the exception.
    if (iolink.is_valid() && vb::truthy(iolink)) {
        nb::object ioCode = vb::call_method(iolink, VB_STR("get"), nb::str("code"));
        nb::object text = error_text(iolink);
        // With a text the exception gets (text, code). Without one it gets (code, iodd), so the
        // text can be asked of the device's front-end object; mind the different argument order.
        if (vb::truthy(text)) vb::raise("IOLinkException", text, ioCode);
        vb::raise("IOLinkException", ioCode, iodd);
    }
    // Turned into a text even when error_text finds nothing, so the message then reads "None".
    nb::object text = vb::str(error_text(value));
    nb::object codeText = vb::str(code);
    // Compares with the integer, so a code sent as the text "150" takes the general branch below.
    // For text "Denied" and address "gw" the message is "Denied for gw (150)".
    if (vb::equal(code, VB_CONST(PyLong_FromLong(150))))
        vb::raise("PermissionDeniedException",
                  vb::percent(nb::str("%s for %s (%s)"), vb::items(text, vb::str(address), codeText)),
                  code);
    // The code is handed over as decoded, not as codeText, since _getTlgWithNoneCode compares the
    // exception's code with the caller's noneCode.
    vb::raise("RequestException",
              vb::percent(nb::str("Request failed for %s: %s (%s)"),
                          vb::items(vb::str(address), text, codeText)),
              code);
}

} // namespace VB_UNIT
} // namespace
