// A master's web server reached through its base driver's HTTP pool
// (HttpBaseDriver.getHttp and postHttp): pages as lines, JSON documents,
// posted forms. The HTTP status is not examined here; the pool's own errors
// (a master that does not answer) pass on.
//
// Each web request is an exchange of its master: the gate passed, then the
// request lock its base driver keeps for the master's address held through
// the gate's hold (the gate asked again once it is held), so that a web
// request of a master that is not connected sends nothing, its repeats ask
// the master's gate right before they go out, and the master's disconnect
// lets a request in flight end before it returns (it drains that lock). The
// master's other link, the base driver's one for its protocol, is not
// taken: a web request runs beside the master's protocol exchanges.
#pragma once

#include "accessors.hpp"
#include "http_master.hpp"
#include "korvane.hpp"
#include "shared/json_answer.hpp"

#include <utility>

namespace korvane::shared {

inline nb::object lines_of(nb::handle text) { return vb::call_method(text, VB_STR("splitlines")); }

// body(base, url) as one web exchange of `master` (see the head of the
// file) for the page at `path`: `base` the master's base driver, `url` the
// page's URL without the scheme (the master's address and the path);
// DriverException "<driver> <address>: time-out waiting for the link lock"
// when the request lock does not come within the link's bound.
template <typename F>
nb::object web_exchange(nb::handle master, nb::handle path, F &&body) {
    nb::object address = common::address_of(master);
    nb::object base = vb::getattr(master, VB_STR("baseDrv"));
    nb::object lock = common::master_lock(base, address);
    return common::on_link(
        master, lock, common::kLinkWaitLimit,
        [&] {
            return vb::percent(nb::str("%s %s: time-out waiting for the link lock"),
                               vb::items(vb::call_method(master, VB_STR("driverName")), address));
        },
        [&] { return body(base, vb::add(address, path)); });
}

inline nb::object http_get(nb::handle master, nb::handle path) {
    return web_exchange(master, path, [&](nb::handle base, nb::handle url) {
        return vb::call_method(base, VB_STR("getHttp"), url, nb::none());
    });
}

// The page at `path`, decoded with `encoding` and the error mode `errors`,
// as a list of lines.
inline nb::object http_page_lines(nb::handle master, nb::handle path, nb::handle encoding,
                                  nb::handle errors) {
    nb::object response = http_get(master, path);
    return lines_of(vb::call_method(vb::getattr(response, VB_STR("data")), VB_STR("decode"),
                                    encoding, errors));
}

// The JSON document at `path`; its objects become ordered dictionaries in
// the document's key order.
inline nb::object http_json(nb::handle master, nb::handle path) {
    nb::object response = http_get(master, path);
    nb::object text = vb::call_method(vb::getattr(response, VB_STR("data")), VB_STR("decode"),
                                      nb::str("utf-8"));
    nb::dict kw;
    vb::dict_set(kw, "object_pairs_hook", vb::global(VB_STR("OrderedDict")));
    return json_loads(text, kw);
}

// The credentials of a post for basic authentication: a false value (None)
// for none, or the pair (user, password), read once where it enters, each
// written as its text (str()): None or a tuple of two exact strs. TypeError
// "auth <value> is not a (user, password) pair" for anything else (a text,
// a number, a sequence of another length), before anything is sent.
inline nb::object credentials(nb::handle auth) {
    if (auth.is_none()) return nb::none();
    PyObject *a = auth.ptr();
    auto refuse = [&] {
        vb::fail(PyExc_TypeError, "auth %R is not a (user, password) pair", a);
    };
    if (PyUnicode_Check(a) || PyBytes_Check(a) || PyByteArray_Check(a) || !PySequence_Check(a)) {
        if (!vb::truthy(auth)) return nb::none();
        refuse();
    }
    // A sequence is read once: its items tell whether it is empty (none).
    nb::object pair = vb::tuple_from(auth);
    if (PyTuple_GET_SIZE(pair.ptr()) == 0) return nb::none();
    if (PyTuple_GET_SIZE(pair.ptr()) != 2) refuse();
    return vb::tuple_of({vb::str(PyTuple_GET_ITEM(pair.ptr(), 0)),
                         vb::str(PyTuple_GET_ITEM(pair.ptr(), 1))});
}

struct Credentials : vb::Converted {
    Credentials(nb::handle h) : vb::Converted(credentials(h)) {}
    static nb::object describe() {
        return vb::text("credentials or None: auth, a (user, password) pair, each written as "
                        "text, or a false value for none");
    }
};

// Posts `data` to `path`: a text (sent as UTF-8), bytes, or a dictionary
// of form fields (sent form-encoded); `auth` (None or the pair of texts
// Credentials made) for basic authentication, no header without it. The
// HTTP response.
inline nb::object http_post(nb::handle master, nb::handle path, nb::handle data,
                            nb::handle auth) {
    nb::object body = nb::borrow(data);
    if (PyUnicode_Check(body.ptr())) body = vb::call_method(body, VB_STR("encode"), nb::str("utf-8"));
    nb::object headers = nb::dict();
    if (!auth.is_none()) {
        nb::object credentials =
            vb::add(vb::add(nb::borrow(PyTuple_GET_ITEM(auth.ptr(), 0)), nb::str(":")),
                    nb::borrow(PyTuple_GET_ITEM(auth.ptr(), 1)));
        nb::dict kw;
        vb::dict_set(kw, "basic_auth", credentials);
        headers = vb::call_kw(vb::getattr(vb::global(VB_STR("urllib3")), VB_STR("make_headers")),
                              kw);
    }
    if (PyDict_Check(body.ptr()))
        body = vb::call(vb::global(VB_STR("urlencode")), body);
    return web_exchange(master, path, [&](nb::handle base, nb::handle url) {
        return vb::call_method(base, VB_STR("postHttp"), url, body, headers);
    });
}

} // namespace korvane::shared
