// The telegram methods of IfmMasterDriver: the IoT-core telegram operations
// bound to this master (its _commAddr, its _sendRcv and its base driver's
// client id in every request, whatever cid a caller passes), the tolerant
// forms that turn one failing reply code into None or False, and the reads
// and writes of a data point through the master's data-point tree.
//
// Every master-bound request passes the gate of the master's link
// (common::Gate) and goes through self._getTlg: while no subclass
// (or instance) replaces it, the plain forms run the telegram layer's body
// directly; once it is replaced, they hand their request to the replacement
// and take their result from its reply. The tolerant and tree forms call the
// plain forms through self.
#include "ifm/ifm_master.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::ifm;

// Requests leave here in three layers. The plain forms bind a request to the driver, hand it to
// the telegram layer or to a replaced _getTlg, and take the wanted part out of the reply. The
// tolerant forms wrap _getTlgValue and _setTlgValue in tolerating, and their named variants fix
// the code to 404 or 503. The tree forms first ask the tree what a data point holds, then read or
// write through the plain forms and translate between codes and texts. Nothing is stored here
// between calls.
VB_EXTEND(IfmMasterDriver, "IfmMasterDriver");

// The objects a master-bound request borrows, kept alive here, and the
// gate of the master's link the request has passed: a master that is not
// connected sends nothing (MasterNotConnectedException).
struct Bound {
    // Members are initialised in declaration order, so the gate must stay first: it is passed
    // before an attribute of the driver is read, and it is destroyed after the objects below it.
    const common::Gate gate;
    nb::object address, sendRcv, cid;
    // The attributes are read anew for each request, so a changed _commAddr, _sendRcv or client id
    // takes effect with the next one.
    explicit Bound(nb::handle self)
        : gate(self), address(vb::getattr(self, VB_STR("_commAddr"))),
          sendRcv(vb::getattr(self, VB_STR("_sendRcv"))),
          cid(vb::getattr(vb::getattr(self, VB_STR("baseDrv")), VB_STR("_cid"))) {}
    // The Request refers to this object's members and to the caller's handles, so the Bound has to
    // be a named local that outlives the use of the Request. There is no cid parameter, which is
    // how a caller's cid is kept out.
    Request request(nb::handle stat, nb::handle auth, nb::handle iodd, nb::handle noLock,
                    nb::handle timeout) const {
        return {address, sendRcv, stat, auth, cid, iodd, noLock, timeout};
    }
};

// self._getTlg when it is not this class's own, else an invalid handle.
nb::object replaced_telegram(nb::handle self) {
    // The lookup goes through the object, so it finds an override in a subclass as well as a
    // callable set on the single instance.
    nb::object bound = vb::getattr(self, VB_STR("_getTlg"));
    // Only a bound method can be the class's own _getTlg. Another kind of callable, such as a
    // plain function stored on the instance, falls through and counts as a replacement.
    if (PyMethod_Check(bound.ptr())) {
        nb::object cls = vb::global(VB_STR("IfmMasterDriver"));
        // The class dictionary gives the plain function as stored, which can be compared by
        // identity with the function inside the bound method. Both sides must be that underlying
        // function, since a new bound-method object may be made at each attribute access.
        nb::object dict =
            vb::checked(vb::compat::type_dict(reinterpret_cast<PyTypeObject *>(cls.ptr())));
        // This is a borrowed reference, used only for the comparison while dict is held. A missing
        // entry gives null, which equals no function, so the bound method is then taken as a
        // replacement.
        PyObject *own = PyDict_GetItem(dict.ptr(), VB_STR("_getTlg"));
        if (PyMethod_GET_FUNCTION(bound.ptr()) == own) return nb::object();
    }
    return bound;
}

// The reply of the replacement for one request; a text (the code text of a
// 230 answer) has no data.
nb::object replaced_data(nb::handle reply) {
    if (PyUnicode_Check(reply.ptr())) return nb::none();
    return vb::getitem(reply, nb::handle(VB_STR("data")));
}

// The text check is repeated here because replaced_data answers None for a text, and looking up
// "value" in None would raise.
nb::object replaced_value(nb::handle reply) {
    if (PyUnicode_Check(reply.ptr())) return nb::none();
    return vb::getitem(replaced_data(reply), nb::handle(VB_STR("value")));
}

// The timeout for forms that take none. The temporary lives until the end of the full expression,
// so pass it inline to the call that uses it and do not keep a Request built from it.
nb::object zero() { return nb::int_(0); }

// The order of these parameters is also the calling convention for a replaced _getTlg: read_one
// and _getTlgMulti call it by position, so a replacement must accept this order.
constexpr const char *kGetSig =
    "self, adr, stat, data=None, auth=None, cid=-1, iodd=None, noLock=False, timeout=0";

// This body does not look for a replacement. An override can therefore call it to send the real
// request without coming back to itself.
VB_METHOD(IfmMasterDriver, _getTlg, kGetSig,
          (self, adr, stat, data, auth, cid, iodd, noLock, timeout),
R"(Request data and return result)") {
    Bound b(self);
    return telegram(Want::reply, b.request(stat, auth, iodd, noLock, timeout), adr, data);
}

// _getTlgData and _getTlgValue.
nb::object read_one(Want want, nb::handle self, nb::handle adr, nb::handle stat, nb::handle data,
                    nb::handle auth, nb::handle cid, nb::handle iodd, nb::handle noLock,
                    nb::handle timeout) {
    // The replacement is looked for before Bound is made, so on this path neither the gate nor the
    // link attributes are touched here; that is left to the replacement. It also receives the
    // caller's cid as given, while the direct path below uses the base driver's.
    if (nb::object other = replaced_telegram(self); other.is_valid()) {
        nb::object reply = vb::call(other, adr, stat, data, auth, cid, iodd, noLock, timeout);
        // The replacement returns a whole reply, so the part that the telegram layer would pick by
        // want is taken out here.
        return want == Want::data ? replaced_data(reply) : replaced_value(reply);
    }
    Bound b(self);
    return telegram(want, b.request(stat, auth, iodd, noLock, timeout), adr, data);
}

VB_METHOD(IfmMasterDriver, _getTlgValue, kGetSig,
          (self, adr, stat, data, auth, cid, iodd, noLock, timeout),
R"(Request data and return value data)") {
    return read_one(Want::value, self, adr, stat, data, auth, cid, iodd, noLock, timeout);
}

// Unlike _getTlgValue this form has no timeout parameter, so read_one gets zero() in its place.
VB_METHOD(IfmMasterDriver, _getTlgData,
          "self, adr, stat, data=None, auth=None, cid=-1, iodd=None, noLock=False",
          (self, adr, stat, data, auth, cid, iodd, noLock),
R"(Request data and return data content)") {
    return read_one(Want::data, self, adr, stat, data, auth, cid, iodd, noLock, zero());
}

VB_METHOD(IfmMasterDriver, _getTlgMulti,
          "self, adrs, stat, auth=None, cid=-1, base='', strip=None, iodd=None, noLock=False",
          (self, adrs, stat, auth, cid, base, strip, iodd, noLock),
R"(Read several data points with one "getdatamulti" request: a dict data point -> data (see IfmCommDriver._getTlgMulti).)") {
    // Working out the addresses comes first, so an error in them is raised before the gate is
    // tried or anything is sent. The result m serves twice: its members text goes into the
    // request, and m itself is needed again to turn the reply into the dict.
    MultiRead m = multi_read(adrs, base, strip);
    if (nb::object other = replaced_telegram(self); other.is_valid()) {
        // A replacement sees a multi-read as an ordinary telegram to "/getdatamulti", with the
        // members text in the place of data.
        nb::object reply = vb::call(other, nb::handle(VB_STR("/getdatamulti")), stat,
                                    str_of(m.members), auth, cid, iodd, noLock, zero());
        return multi_items(replaced_data(reply), m);
    }
    Bound b(self);
    return read_multi(b.request(stat, auth, iodd, noLock, zero()), m);
}

// _setTlgValue and _setTlgValueStr.
nb::object write_one(nb::handle self, nb::handle adr, nb::handle stat, nb::handle value,
                     nb::handle auth, nb::handle cid, nb::handle duration, nb::handle iodd,
                     nb::handle noLock, bool as_str) {
    // The value is converted before either path is chosen, so a value that cannot be written
    // raises without a request, and both paths send the same members.
    ValueWrite w = value_write(adr, value, duration, as_str);
    if (nb::object other = replaced_telegram(self); other.is_valid()) {
        // A replacement expects the complete address, so the service suffix is joined on here. The
        // direct path passes the bare adr, as set_value gets the suffix inside w.
        nb::object full = vb::add(adr, str_of(std::string(w.suffix)));
        nb::object reply = vb::call(other, full, stat, str_of(w.members), auth, cid, iodd, noLock,
                                    zero());
        // A write has no data to hand back: a text reply is returned as it is, and another reply
        // becomes None.
        return PyUnicode_Check(reply.ptr()) ? reply : nb::none();
    }
    Bound b(self);
    return set_value(b.request(stat, auth, iodd, noLock, zero()), adr, w);
}

constexpr const char *kSetSig =
    "self, adr, stat, value, auth=None, cid=-1, duration=None, iodd=None, noLock=False";

VB_METHOD(IfmMasterDriver, _setTlgValue, kSetSig,
          (self, adr, stat, value, auth, cid, duration, iodd, noLock),
R"(Set new value)") {
    return write_one(self, adr, stat, value, auth, cid, duration, iodd, noLock, false);
}

// Differs from _setTlgValue only in the as_str flag, which value_write uses when it forms the
// value.
VB_METHOD(IfmMasterDriver, _setTlgValueStr, kSetSig,
          (self, adr, stat, value, auth, cid, duration, iodd, noLock),
R"(Set new value)") {
    return write_one(self, adr, stat, value, auth, cid, duration, iodd, noLock, true);
}

// ---------------------------------------------------------------------------
// Tolerant forms.
// ---------------------------------------------------------------------------
// body(), or `fallback` when it raises a RequestException whose code is
// `code` (any other error passes).
template <typename Body>
nb::object tolerating(nb::handle code, nb::object fallback, Body &&body) {
    nb::object result;
    if (vb::Caught e = vb::attempt([&] { result = body(); })) {
        // The type is tested first because other exceptions need not have a code attribute. With
        // code 404, a RequestException carrying 503 is rethrown just like an unrelated error.
        if (!vb::matches(e, "RequestException") ||
            !vb::equal(vb::getattr(nb::handle(e.value()), VB_STR("code")), code))
            e.rethrow();
        return fallback;
    }
    return result;

}

VB_METHOD(IfmMasterDriver, _getTlgValueWithNoneCode,
          "self, adr, stat, noneCode, data=None, auth=None, cid=-1, iodd=None, noLock=False, "
          "timeout=0",
          (self, adr, stat, noneCode, data, auth, cid, iodd, noLock, timeout),
R"(Return value or None if code is noneCode)") {
    // The call goes through self, so the replacement handling of _getTlgValue applies here too. A
    // None result is not proof of noneCode: a replaced _getTlg that answers with a text also
    // yields None.
    return tolerating(noneCode, nb::none(), [&] {
        return vb::call_method(self, VB_STR("_getTlgValue"), adr, stat, data, auth, cid, iodd,
                               noLock, timeout);
    });
}

VB_METHOD(IfmMasterDriver, _getTlgValueNotExist,
          "self, adr, stat, data=None, auth=None, cid=-1, iodd=None, noLock=False",
          (self, adr, stat, data, auth, cid, iodd, noLock),
R"(Return value or None if service not existing)") {
    // No timeout is passed on, so the default 0 of _getTlgValueWithNoneCode applies.
    return vb::call_method(self, VB_STR("_getTlgValueWithNoneCode"), adr, stat, nb::int_(404),
                           data, auth, cid, iodd, noLock);
}

VB_METHOD(IfmMasterDriver, _getTlgValueNotAvail, kGetSig,
          (self, adr, stat, data, auth, cid, iodd, noLock, timeout),
R"(Return value or None if service not available)") {
    // Same path as the 404 form, but for code 503 and with the caller's timeout handed through.
    return vb::call_method(self, VB_STR("_getTlgValueWithNoneCode"), adr, stat, nb::int_(503),
                           data, auth, cid, iodd, noLock, timeout);
}

VB_METHOD(IfmMasterDriver, _setTlgValueWithNoneCode,
          "self, adr, stat, value, noneCode, auth=None, cid=-1, duration=None, iodd=None, "
          "noLock=False",
          (self, adr, stat, value, noneCode, auth, cid, duration, iodd, noLock),
R"(Set new value and check if code is noneCode)") {
    // True means that _setTlgValue raised nothing; whatever it returned is dropped. False stands
    // for noneCode alone, since other errors leave as exceptions.
    return tolerating(noneCode, nb::bool_(false), [&]() -> nb::object {
        vb::call_method(self, VB_STR("_setTlgValue"), adr, stat, value, auth, cid, duration, iodd,
                        noLock);
        return nb::bool_(true);
    });
}

VB_METHOD(IfmMasterDriver, _setTlgValueNotExist, kSetSig,
          (self, adr, stat, value, auth, cid, duration, iodd, noLock),
R"(Set a new value of a data point that may not exist: True when written, False when the master answers 404 (service not found).)") {
    return vb::call_method(self, VB_STR("_setTlgValueWithNoneCode"), adr, stat, value,
                           nb::int_(404), auth, cid, duration, iodd, noLock);
}

// ---------------------------------------------------------------------------
// Through the data-point tree.
// ---------------------------------------------------------------------------
nb::object comm_driver() { return vb::global(VB_STR("IfmCommDriver")); }

// The text of `code` in an enumeration (None for a code without text).
nb::object enum_text(nb::handle values, nb::handle code) {
    // A plain dictionary lookup: the code has to equal a key, so the number 3 does not find an
    // entry stored under the text "3".
    return vb::call_method(values, VB_STR("get"), code);
}

// The last argument of PyUnicode_Tailmatch picks the end to compare: 1 for the tail here, -1 for
// the head in starts_with. A negative result means that a Python error is set, for example when s
// is not a str, and it must be raised instead of read as "no match".
bool ends_with(nb::handle s, const char *suffix) {
    const Py_ssize_t r =
        PyUnicode_Tailmatch(s.ptr(), nb::str(suffix).ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (r < 0) throw nb::python_error();
    return r == 1;
}
bool starts_with(nb::handle s, nb::handle prefix) {
    const Py_ssize_t r = PyUnicode_Tailmatch(s.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw nb::python_error();
    return r == 1;
}
// PyUnicode_Substring clamps the end to the length of the text, so PY_SSIZE_T_MAX means "to the
// end", and n = 0 yields the whole text.
nb::object without_head(nb::handle s, Py_ssize_t n) {
    return vb::checked(PyUnicode_Substring(s.ptr(), n, PY_SSIZE_T_MAX));
}

VB_METHOD(IfmMasterDriver, _getTlgMultiTreeValues,
          "self, name, adrs, stat, auth=None, cid=-1, base='', strip=None, raw=False",
          (self, name, adrs, stat, auth, cid, base, strip, raw),
R"(Read several data points with one request; unless raw, an enumeration value is given as its text (None for a code without text).)") {
    // The tree is fetched even when raw is true. With raw false, adrs is walked several times, so
    // it must be something that can be iterated again, such as a list or tuple.
    nb::object tree = vb::call_method(self, VB_STR("_getTree"));
    const bool texts = !vb::truthy(raw);
    nb::dict lists;
    if (texts)
        vb::for_each(adrs, [&](nb::handle adr) {
            nb::object values = vb::call_method(comm_driver(), VB_STR("_getTreeValueList"), tree,
                                                adr, name, vb::kw<"raiseException">(nb::handle(Py_False)));
            // Only addresses with a value list are remembered. One without a list is passed over
            // after the request and keeps the value the master sent.
            if (vb::truthy(values)) vb::setitem(lists, adr, values);
        });
    nb::object result =
        vb::call_method(self, VB_STR("_getTlgMulti"), adrs, stat, auth, cid, base, strip);
    if (!texts) return result;
    // A strip of None or an empty text leaves the keys uncut.
    const bool cut = PyUnicode_Check(strip.ptr()) && vb::truthy(strip);
    vb::for_each(adrs, [&](nb::handle adr) {
        nb::handle values = vb::dict_get(lists, adr);
        if (!values.is_valid()) return;
        // The addresses are read a third time here: an iterable may give
        // other objects than the texts checked by the request.
        nb::object key = without_head(text_arg(adr, "address"), 0);
        // The key must be rebuilt just as the request formed it, or the lookup in result fails.
        // The 8 is the length of "/getdata". With strip "/a/", the address "/a/mode/getdata"
        // becomes "/a/mode" and then "mode".
        if (ends_with(key, "/getdata"))
            key = vb::checked(PyUnicode_Substring(key.ptr(), 0, PyUnicode_GET_LENGTH(key.ptr()) - 8));
        if (cut && starts_with(key, strip)) key = without_head(key, PyUnicode_GET_LENGTH(strip.ptr()));
        // The code is replaced in place under the same key, so the dict keeps its set of keys.
        vb::setitem(result, key, enum_text(values, vb::getitem(result, key)));
    });
    return result;
}

VB_METHOD(IfmMasterDriver, _getTlgTreeValue,
          "self, name, adr, stat, auth=None, cid=-1, raw=False, check=True",
          (self, name, adr, stat, auth, cid, raw, check),
R"(The value of the data point adr (name labels it), read through the tree: an enumeration value as its text (None for a code without text) unless raw; a structure as a dict of its members' values, read with one request. raw with check False reads no tree.)") {
    const bool is_raw = vb::truthy(raw);
    nb::object values = nb::none();
    bool structure = false;
    // The tree is needed either to translate a code or to find out whether adr is a structure.
    // With raw true and check true it is read for the structure test alone.
    if (vb::truthy(check) || !is_raw) {
        nb::object tree = vb::call_method(self, VB_STR("_getTree"));
        nb::object info = vb::call_method(comm_driver(), VB_STR("_getTreeValueInfo"), tree, adr,
                                          name, vb::kw<"raiseException">(nb::handle(Py_False)));
        values = vb::item(info, 0);
        structure = vb::equal(vb::item(info, 1), nb::str("structure"));
        if (structure) {
            // A structure is not read by its own address. The addresses of its members' getdata
            // services are collected from the tree and read together.
            nb::object services =
                vb::call_method(comm_driver(), VB_STR("_getServices"), tree, adr,
                                nb::str("getdata"), nb::str(""), name);
            // The prefix gets a slash at both ends so that stripping leaves bare member names:
            // "port/info" becomes "/port/info/", and the member "/port/info/name/getdata" ends up
            // under the key "name".
            nb::object prefix = nb::borrow(adr);
            if (!starts_with(prefix, nb::str("/"))) prefix = vb::add(nb::str("/"), prefix);
            if (!ends_with(prefix, "/")) prefix = vb::add(prefix, nb::str("/"));
            return vb::call_method(self, VB_STR("_getTlgMultiTreeValues"), name, services, stat,
                                   vb::kw<"strip">(prefix), vb::kw<"raw">(raw));
        }
    }
    // An address that already names the service is used as it is, so "/getdata" is not appended
    // twice.
    nb::object full = ends_with(adr, "/getdata") ? nb::borrow(adr)
                                                  : vb::add(adr, nb::str("/getdata"));
    // The None fills the data parameter; without it auth and cid would each move one place to the
    // left.
    nb::object value =
        vb::call_method(self, VB_STR("_getTlgValue"), full, stat, nb::none(), auth, cid);
    // When the tree was not read, values is still None, so the value goes back untranslated.
    if (is_raw || !vb::truthy(values)) return value;
    return enum_text(values, value);
}

VB_METHOD(IfmMasterDriver, _setTlgTreeValue, "self, name, adr, stat, value, auth=None, cid=-1",
          (self, name, adr, stat, value, auth, cid),
R"(Set the data point adr to value, an enumeration value given as its code or its text (any letter case). The value "?" prints what the data point takes and writes nothing.)") {
    nb::object tree = vb::call_method(self, VB_STR("_getTree"));
    nb::object info = vb::call_method(comm_driver(), VB_STR("_getTreeValueInfo"), tree, adr, name,
                                      vb::kw<"raiseException">(nb::handle(Py_False)));
    nb::object values = vb::item(info, 0);
    nb::object out = nb::borrow(value);
    // The question is answered before the conversion and the write, so "?" cannot be written as a
    // value through this method.
    if (vb::equal(value, nb::str("?"))) {
        // Python's own print is used, so the output follows a redirected sys.stdout.
        nb::object print = vb::getattr(vb::import("builtins"), VB_STR("print"));
        if (vb::truthy(values)) {
            vb::call(print, name);
            vb::for_each(vb::call_method(values, VB_STR("items")), [&](nb::handle entry) {
                vb::call(print, vb::percent(nb::str("  value %s : %s"),
                                            vb::items(vb::item(entry, 0), vb::item(entry, 1))));
            });
        } else {
            // For a data point without a value list, one line shows the type and, where there is
            // one, the valuation. A type "number" with the valuation min 0 and max 10 prints as
            // "name: number (min: 0, max: 10)".
            nb::object valuation = vb::item(info, 2);
            nb::object suffix = nb::str("");
            if (vb::truthy(valuation)) {
                nb::list parts;
                vb::for_each(vb::call_method(valuation, VB_STR("items")), [&](nb::handle entry) {
                    parts.append(vb::percent(nb::str("%s: %s"),
                                             vb::items(vb::item(entry, 0), vb::item(entry, 1))));
                });
                suffix = vb::percent(nb::str(" (%s)"),
                                     vb::items(vb::call_method(nb::str(", "), VB_STR("join"), parts)));
            }
            vb::call(print, vb::percent(nb::str("%s: %s%s"),
                                        vb::items(name, vb::item(info, 1), suffix)));
        }
        return nb::none();
    }
    // Only an enumeration value is converted to its code; otherwise the caller's value goes to the
    // write unchanged.
    if (vb::truthy(values))
        out = vb::call_method(vb::global(VB_STR("IoddBaseDriver")), VB_STR("_getSetValue"), values,
                              value);
    // adr is passed without a service name, because the write itself joins on its suffix.
    return vb::call_method(self, VB_STR("_setTlgValue"), adr, stat, out, auth, cid);
}

} // namespace VB_UNIT
} // namespace
