// BalluffMasterDriver: a TMG master reached over UDP that also runs a web
// server. Every TMG operation is the TMG-IP master's; this class adds the
// web side: it reads the master's pages (HTML and scripts as lines of text,
// JSON documents), posts forms, completes the master information with what
// the pages tell, and chooses the command set by the web server's version.
//
// The pages come in three generations, told apart by what the root page
// shows: 2013 (all values on "/home.htm"), 2016 (the root page shows the
// order code and the product name) and 2017 (the root page shows the order
// code, the product name is in "/js/BniData.js"). Some field labels of the
// pages depend on the generation; they are kept as _str* attributes.
//
// All HTTP traffic runs on the base driver's connection pool as exchanges
// of the master (shared/master_http.hpp): under the request lock the base
// driver keeps for the master, not under the TMG link, so a web request may
// run while a TMG exchange with the same master is in progress.
#include "shared/master_http.hpp"
#include "tmg/tmg.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::tmg;

// Builds the master information in layers and derives the command set from it. getMasterInfo
// starts with the TMG values, lays the fields from getMasterWebServerInfo over them, adds what the
// log page tells and keeps the result as _masterInfo, where _initCommands looks for the web
// version. getMasterWebServerInfo has to run before the log page is searched, because it sets the
// label under which the uptime is found. Page access goes through _getHtml, _postHtml,
// _postHtmlRaw and _getJson, and values are cut out of page lines by _findLineData, which the
// command sets use as well.
VB_CLASS(BalluffMasterDriver, "BalluffMasterDriver", "TmgIpMasterDriver",
         R"(Balluff webserver master.)");

using shared::lines_of;

// Separates an entry that is not on the page, which _findLineData reports as DriverException, from
// other errors, which the callers pass on.
bool is_driver_error(const vb::Caught &e) { return vb::matches(e, "DriverException"); }

// self._findLineData(lines, name, addLines, prefix, suffix, maxLines).
nb::object find(nb::handle self, nb::handle lines, nb::handle name, long addLines,
                const char *prefix, const char *suffix, long maxLines = 3) {
    // Goes through the Python attribute, so an override in a subclass takes effect. maxLines is
    // passed each time, and so the default here, not that of _findLineData, counts for calls from
    // this file.
    return vb::call_method(self, VB_STR("_findLineData"), lines, name, nb::int_(addLines),
                           nb::str(prefix), nb::str(suffix), nb::int_(maxLines));
}

// The same, or an invalid object when the page holds no such entry.
nb::object find_opt(nb::handle self, nb::handle lines, nb::handle name, long addLines,
                    const char *prefix, const char *suffix) {
    nb::object found;
    if (vb::Caught e =
            vb::attempt([&] { found = find(self, lines, name, addLines, prefix, suffix); })) {
        if (!is_driver_error(e)) e.rethrow();
        // An invalid object, not None: callers have to test is_valid() before they use the result.
        return nb::object();
    }
    return found;
}

// ---------------------------------------------------------------------------
// Construction and the command set.
// ---------------------------------------------------------------------------
VB_METHOD(BalluffMasterDriver, __init__, "self, baseDrv, address=None, options=None, connect=False",
          (self, (common::BaseDriver) baseDrv,
           (common::MasterAddressAs<"address", true>) address,
           (common::Options<"options">) options, (common::Flag<"connect">) connect),
R"(The driver of the Balluff master at address (a text or a discovered-master record), reached through the TMG-IP base driver baseDrv, whose HTTP pool serves its web requests; registered with the driver registry.

The master is contacted as every TMG-IP master is, and its web pages are read into the master information. The command set follows the web server's version: BalluffMasterCommandsV1 below 2.0, BalluffMasterCommandsV2 from 2.0 on; a master whose pages tell no version gets the first, with a warning. DriverException "Master already active for <address>" while a master at that address is connected.)") {
    // The signature takes no address (the other arguments are converted
    // first), but the master needs one: refused before the pool is made.
    if (address.is_none()) (void)common::master_address(address);
    if (vb::truthy(address)) {
        // address may be a text or a discovery record; the registry is asked with the plain
        // address taken from it.
        nb::object addr = vb::call_method(vb::global(VB_STR("IoddBaseDriver")),
                                          VB_STR("_targetToAddress"), address);
        // Refused before initHttp and before attributes are set, so a second driver for an active
        // master does not touch the base driver's pool.
        if (vb::truthy(vb::call_method(registry(), VB_STR("checkActiveMasterDriver"), addr)))
            vb::raise("DriverException",
                      vb::percent(nb::str("Master already active for %s"), vb::items(addr)));
    }
    // The pool must be there before the TMG-IP constructor runs, since that may contact the master
    // and so lead to page requests.
    vb::call_method(baseDrv, VB_STR("initHttp"));
    vb::setattr(self, VB_STR("_version"), nb::str("1.5.0"));
    vb::setattr(self, VB_STR("_build"), nb::str("0005"));
    vb::setattr(self, VB_STR("_datum"), nb::str("2021/10/13"));
    // Placeholders until getMasterWebServerInfo finds out the generation. They must be set before
    // the constructor call below; set after it, they would wipe out labels already read from the
    // pages.
    for (PyObject *name : {VB_STR("_FwMode"), VB_STR("_strEventFlag"), VB_STR("_strEvent"),
                           VB_STR("_strStatus"), VB_STR("_strApplTag"), VB_STR("_strVendorName")})
        vb::setattr(self, name, nb::none());
    // Comes last because with connect set it may contact the master, and by then the attributes
    // above have to exist.
    vb::call_method(vb::global(VB_STR("TmgIpMasterDriver")), VB_STR("__init__"), self, baseDrv,
                    address, options, connect);
    return nb::none();
}

// Only three characters are used, so that a version of several parts still reads as a number:
// "2.1.5" gives 2.1 and V2, "1.5.123" gives 1.5 and V1, "10.2" gives "10.", which is 10.0, and V2.
// Minor numbers of two digits lose their last one: "1.10" counts as 1.1.
VB_METHOD(BalluffMasterDriver, _initCommands, "self", (self),
R"(Set the web version from the master information's "Web Version" (its first three characters) and the command set by it: BalluffMasterCommandsV1 below 2.0, BalluffMasterCommandsV2 from 2.0 on.

Without a "Web Version", or with one that does not begin with a number, a warning is logged, the web version is 0.0 (unknown, an older web server) and the first command set is taken.)") {
    // Without an address nothing is set: webVersion and commands keep whatever they were.
    if (!vb::truthy(address_of(self))) return nb::none();
    nb::object info = vb::getattr(self, VB_STR("_masterInfo"));
    nb::str key("Web Version");
    nb::object version;
    nb::object text;
    if (vb::truthy(info) && vb::contains(info, key)) {
        text = vb::getitem(info, key);
        // str() comes first so that a value that is no text can be sliced too; a text shorter than
        // three characters is taken whole.
        nb::object head = vb::getitem(vb::str(text), vb::checked(PySlice_New(
                                                         nullptr, nb::int_(3).ptr(), nullptr)));
        if (vb::Caught e = vb::attempt([&] {
            version = vb::checked(PyFloat_FromString(head.ptr()));
        })) {
            // A ValueError leaves version invalid, which the branch below treats like a missing
            // version. text stays valid and picks the warning that shows the odd value.
            if (!e.matches(PyExc_ValueError)) e.rethrow();
        }
    }
    // The command sets are looked up on this class and not on the type of self.
    nb::handle cls = VB_THIS_CLASS(BalluffMasterDriver);
    PyObject *set = VB_STR("BalluffMasterCommandsV1");
    if (!version.is_valid()) {
        nb::object name = vb::call_method(self, VB_STR("driverName"));
        if (text.is_valid())
            log(front_end_logger(), VB_STR("warning"),
                "%s %s: web version %r is not a number; using the V1 command set", name,
                address_of(self), text);
        else
            log(front_end_logger(), VB_STR("warning"),
                "%s %s: the web server tells no web version; using the V1 command set", name,
                address_of(self));
        // 0.0 lies below every real version, so a later comparison of webVersion also treats the
        // master as an old one.
        version = nb::float_(0.0);
    } else if (!vb::compare(version, nb::float_(2.0), Py_LT)) {
        // Exactly 2.0 already belongs here, since the test is "not less than".
        set = VB_STR("BalluffMasterCommandsV2");
    }
    // Set before the command set is created, so its constructor already finds the new webVersion
    // on the driver it is given.
    vb::setattr(self, VB_STR("webVersion"), version);
    vb::setattr(self, VB_STR("commands"), vb::call(vb::getattr(cls, set), self));
    return nb::none();
}

// Answered from the attributes that __init__ stores, without a request to the master.
VB_METHOD(BalluffMasterDriver, getDriverInfo, "self", (self),
R"(Driver information of the Balluff master driver: "name", "version", "build", "date".)") {
    nb::dict info;
    vb::dict_set(info, "name", vb::call_method(self, VB_STR("driverName")));
    vb::dict_set(info, "version", vb::getattr(self, VB_STR("_version")));
    vb::dict_set(info, "build", vb::getattr(self, VB_STR("_build")));
    vb::dict_set(info, "date", vb::getattr(self, VB_STR("_datum")));
    return info;
}

// ---------------------------------------------------------------------------
// The web server's information.
// ---------------------------------------------------------------------------
const char *const kLabels2013[] = {
    "Order Code",        "Module Description", "Module Location", "Firmware Revision",
    "Hardware Revision", "Device name",        "IP Address",      "Subnet Mask",
    "Gateway Address",   "MAC Address",        "Link Speed Port 1", "Link Speed Port 2"};

// Used for 2016 and 2017 alike. Each label is both the text searched for on the page and the key
// in the result, so the spelling must be that of the page. "Name", "Location" and "Contact" are
// also the keys that configNames reads.
const char *const kLabels2016[] = {
    "Order Code",        "Name",        "Location",        "Contact",
    "Firmware Revision", "Hardware Revision", "Station name", "IP Address",
    "Subnet Mask",       "Gateway Address",   "MAC Address",  "Link Speed Port 1",
    "Link Speed Port 2"};

struct FieldLabel {
    // A borrowed pointer to the attribute name; the struct does not own a reference.
    PyObject *attr;
    const char *from2017;
    const char *before2017;
};

// The generation follows from two searches on the root page. No order code there means 2013; an
// order code with a product name means 2016; an order code without one means 2017, and the product
// name is fetched from the script. The fields are then read from the page that belongs to the
// generation, and a single missing one makes the whole result None.
VB_METHOD(BalluffMasterDriver, getMasterWebServerInfo, "self", (self),
R"(The master's information as its web pages show it: "Product Name", "Product Code" (the order code), the module, network and link fields of the pages' generation, "PLC Connection"; None when a page cannot be read or a field is missing.

Tells the pages' generation (_FwMode: 2013, 2016 or 2017) and sets the field labels that depend on it.)") {
    const common::Gate gate(self);
    nb::dict info;
    if (vb::Caught e = vb::attempt([&] {
        // Octets outside ASCII are dropped, so decoding this page cannot fail. For 2016 and 2017
        // the fields come from these lines as well, so "Gerät" would arrive as "Gert".
        nb::object root = vb::call_method(self, VB_STR("_getHtml"), nb::str("/"), nb::str("ascii"),
                                          nb::str("ignore"));
        nb::object product = find_opt(self, root, nb::str("var productName = "), 0, "\"", "\"");
        // An empty text stands for "not on the root page"; below it leads to the script, and for
        // 2013 it is returned as it is.
        if (!product.is_valid()) product = nb::str("");
        long mode = find_opt(self, root, nb::str(">Order Code:<"), 1, ">", "</td>").is_valid()
                        ? 2016
                        : 2013;
        // Stored at once, so it remains set even when a later step fails and None is returned.
        vb::setattr(self, VB_STR("_FwMode"), nb::int_(mode));
        nb::object page;
        std::span<const char *const> labels;
        if (mode <= 2013) {
            page = vb::call_method(self, VB_STR("_getHtml"), nb::str("/home.htm"));
            labels = kLabels2013;
        } else {
            if (!vb::truthy(product)) {
                nb::object script = vb::call_method(self, VB_STR("_getHtml"),
                                                    nb::str("/js/BniData.js"));
                // find, not find_opt: the script is the last place to look, and a name missing
                // there makes the method return None.
                product = find(self, script, nb::str("Bni.tmpProductName = "), 0, "\"", "\"");
                mode = 2017;
                vb::setattr(self, VB_STR("_FwMode"), nb::int_(mode));
            }
            // The root page already holds the fields, so it is searched again without another
            // request.
            page = root;
            labels = kLabels2016;
        }
        vb::dict_set(info, "Product Name", product);
        for (const char *label : labels) {
            // The label is enclosed in > and :< so that it matches the whole cell text: ">Name:<"
            // does not match a cell "Station Name:". The value is in the next line, so <td>X1</td>
            // gives "X1".
            nb::object value =
                find(self, page, str_of(std::string(">") + label + ":<"), 1, ">", "</td>");
            vb::dict_set(info, std::string_view(label) == "Order Code" ? "Product Code" : label,
                         value);
        }
        vb::dict_set(info, "PLC Connection",
                     find(self, page, nb::str("id=\"plcConnection\""), 0, ">", "</td>"));
        // Chosen after the script branch, which may have raised mode to 2017.
        const bool recent = mode >= 2017;
        const FieldLabel fields[] = {
            {VB_STR("_strEventFlag"), "eventFlag", "EventFlag"},
            {VB_STR("_strEvent"), "event", "Event"},
            {VB_STR("_strStatus"), "status", "Status"},
            {VB_STR("_strApplTag"), "applicationSpecificTag", "ApplTag"},
            {VB_STR("_strVendorName"), "vendorName", "VendorName"},
            {VB_STR("_strSysUptime"), "System uptime", "System Uptime"}};
        // Reached only when all fields were found; after a failure further up the labels keep
        // their former values.
        for (const FieldLabel &f : fields)
            vb::setattr(self, f.attr, nb::str(recent ? f.from2017 : f.before2017));
    })) {
        // Ordinary errors become None, including failed requests. KeyboardInterrupt and SystemExit
        // are not derived from Exception and pass through.
        if (!e.matches(PyExc_Exception)) e.rethrow();
        return nb::none();
    }
    return info;

}

// Works in three stages of falling importance. An error in the TMG read reaches the caller, a
// failure of the web pages leaves out their fields, and a failure on the log page leaves out what
// had not been stored by then.
VB_METHOD(BalluffMasterDriver, getMasterInfo, "self", (self),
R"(The master information: the TMG master information (read from the master at every call), completed with the web server's information and, from the log page, "Web Version", "System uptime secs" and "Free flash space"; kept as _masterInfo. None while the master is not connected.

A web field that the pages leave empty does not replace a value the master told. What the log page does not show is left out.)") {
    const common::Gate gate(self, common::Gate::Answering{});
    // Returns before _masterInfo is touched, so the information of the last successful read stays
    // there.
    if (!gate) return nb::none();
    // Called through the base class with self, because a call on self would come back to this
    // method.
    nb::object info = vb::call_method(vb::global(VB_STR("TmgIpMasterDriver")),
                                      VB_STR("getMasterInfo"), self);
    nb::object web = vb::call_method(self, VB_STR("getMasterWebServerInfo"));
    if (vb::truthy(web)) {
        nb::list items = vb::list_of(vb::call_method(web, VB_STR("items")));
        for (nb::handle pair : items) {
            nb::object key = vb::item(pair, 0), value = vb::item(pair, 1);
            const bool empty = PyUnicode_Check(value.ptr()) && PyUnicode_GetLength(value.ptr()) == 0;
            if (empty && vb::contains(info, key)) continue;
            vb::setitem(info, key, value);
        }
    }
    // The order of the steps decides what survives: if the uptime cannot be read, the web version
    // is already stored, but the free flash space is no longer looked up.
    if (vb::Caught e = vb::attempt([&] {
        nb::object html = vb::call_method(self, VB_STR("_getHtml"), nb::str("/log.htm"));
        nb::object version;
        if (vb::Caught e = vb::attempt([&] {
            version = find(self, html, nb::str("Web Version"), 1, ">", "</td>");
        })) {
            if (!is_driver_error(e)) e.rethrow();
            // For pages that do not show the version as a field, it is joined from two places: the
            // start from a script function in the page, the revision from a separate script.
            // "1.5." and "123" give "1.5.123".
            nb::object head = find(self, html, nb::str("function AddSvnRev()"), 2,
                                   "rev.textContent = \"", "\"");
            nb::object script = vb::call_method(self, VB_STR("_getHtml"), nb::str("/js/SvnRev.js"));
            version = vb::add(head, find(self, script, nb::str("SvnRevision="), 0, "\"", "\""));
        }
        // Stored before the uptime is parsed, since _initCommands depends on this entry and an
        // unreadable uptime must not cost it.
        vb::dict_set(info, "Web Version", version);
        // Uses the label set by getMasterWebServerInfo, as its capital letters differ between
        // generations, and looks at up to four lines instead of three.
        nb::object uptime = find(self, html, vb::getattr(self, VB_STR("_strSysUptime")), 1,
                                 "RunTimeManip(", ")", 4);
        // The page holds milliseconds as a text: "90500" becomes 90500 and then 90.5 seconds. A
        // text that is no integer raises and ends this stage.
        nb::object ms = vb::checked(PyNumber_Long(uptime.ptr()));
        vb::dict_set(info, "System uptime secs",
                     vb::checked(PyNumber_TrueDivide(ms.ptr(), nb::float_(1000.0).ptr())));
        vb::dict_set(info, "Free flash space",
                     find(self, html, nb::str("Free flash space:"), 1, "<td>", "</td>"));
    })) {
        if (!e.matches(PyExc_Exception)) e.rethrow();
    }
    // Stored after all stages, so _masterInfo does not show a half-filled dictionary while pages
    // are still being read.
    vb::setattr(self, VB_STR("_masterInfo"), info);
    return info;
}

// ---------------------------------------------------------------------------
// Pages and forms.
// ---------------------------------------------------------------------------
VB_METHOD(BalluffMasterDriver, _getHtml, "self, addr, encoding='UTF-8', errors='strict'",
          (self, (common::Text<"addr">) addr, (common::Text<"encoding">) encoding,
           (common::Text<"errors">) errors),
R"(The page at the path addr, decoded with encoding and the error mode errors, as a list of lines. The HTTP status is not examined.)") {
    // With the default mode "strict" an octet sequence that does not fit the encoding raises; only
    // the root page is read with "ignore".
    return shared::http_page_lines(self, addr, encoding, errors);
}

VB_METHOD(BalluffMasterDriver, _postHtmlRaw, "self, addr, data, auth=None",
          (self, (common::Text<"addr">) addr,
           (vb::AsGiven<"a text, octets or a dictionary of form fields, encoded as it is sent">) data,
           (shared::Credentials) auth),
R"(Post data to the path addr and return the HTTP response (status, reason, data) unexamined.

data: a text (sent as UTF-8), bytes, or a dictionary of form fields (sent form-encoded). auth: (user, password) for basic authentication; without it no header is sent.)") {
    // The response is handed back whole for callers that need its status, as reboot does.
    return shared::http_post(self, addr, data, auth);
}

VB_METHOD(BalluffMasterDriver, _postHtml, "self, addr, data, auth=None",
          (self, (common::Text<"addr">) addr,
           (vb::AsGiven<"a text, octets or a dictionary of form fields, encoded as it is sent">) data,
           (shared::Credentials) auth),
R"(Post data to the path addr (as _postHtmlRaw) and return the answer decoded as UTF-8, as a list of lines. The HTTP status is not examined.)") {
    // Sent through _postHtmlRaw, so both kinds of post share one way of encoding and
    // authentication. The status is lost here, and callers can judge success only by the text.
    nb::object response = vb::call_method(self, VB_STR("_postHtmlRaw"), addr, data, auth);
    return lines_of(
        vb::call_method(vb::getattr(response, VB_STR("data")), VB_STR("decode"), nb::str("UTF-8")));
}

VB_METHOD(BalluffMasterDriver, _getJson, "self, addr", (self, (common::Text<"addr">) addr),
R"(The JSON document at the path addr; its objects become ordered dictionaries in the document's key order. The HTTP status is not examined.)") {
    // Only the syntax is checked here; getLog and getStatus test the shape of the document
    // themselves.
    return shared::http_json(self, addr);
}

// For the lines <td>Web Version</td> and <td>2.1</td>, the name "Web Version" with addLines 1,
// prefix ">" and suffix "</td>" gives "2.1". With addLines 0 the value is sought from the line of
// the name itself.
VB_STATIC(BalluffMasterDriver, _findLineData, "lines, name, addLines, prefix, suffix, maxLines=3",
          ((vb::AsGiven<"the page's lines, searched by the utility's find_line_data">) lines,
           (vb::AsGiven<"handed to find_line_data, which checks it">) name,
           (vb::AsGiven<"handed to find_line_data, which checks it">) addLines,
           (vb::AsGiven<"handed to find_line_data, which checks it">) prefix,
           (vb::AsGiven<"handed to find_line_data, which checks it">) suffix,
           (vb::AsGiven<"handed to find_line_data, which checks it">) maxLines),
R"(The text between prefix and suffix, from the line addLines after the first line holding name (looking at no more than maxLines lines), stripped.

DriverException 'Identifier "<name>" not found' when the lines hold no such entry.)") {
    nb::object value =
        vb::call(vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("find_line_data")), lines, name,
                 addLines, prefix, suffix, maxLines);
    // Only None counts as not found. An empty text is a valid result, which lets getMasterInfo
    // tell an empty field from a missing one.
    if (value.is_none())
        vb::raise("DriverException",
                  vb::percent(nb::str("Identifier \"%s\" not found"), vb::items(vb::str(name))));
    return value;
}

// Used as the name in getDriverInfo and at the start of the warnings of _initCommands.
VB_STATIC_VALUE(BalluffMasterDriver, driverName, nb::str("Balluff"), R"(Name of the driver type.)");

} // namespace VB_UNIT
} // namespace
