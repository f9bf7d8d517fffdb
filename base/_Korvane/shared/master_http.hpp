// A master's web server reached through its base driver's HTTP pool
// (HttpBaseDriver.getHttp and postHttp): pages as lines, JSON documents,
// posted forms. The HTTP status is not examined here; the pool's own errors
// (a master that does not answer) pass on.
#pragma once

#include "accessors.hpp"
#include "korvane.hpp"
#include "shared/json_answer.hpp"

namespace korvane::shared {

// The page's URL without the scheme: the master's address and the path.
inline nb::object page_url(nb::handle master, nb::handle path) {
    return vb::add(common::address_of(master), path);
}

inline nb::object lines_of(nb::handle text) { return vb::call_method(text, VB_STR("splitlines")); }

inline nb::object http_get(nb::handle master, nb::handle path) {
    return vb::call_method(vb::getattr(master, VB_STR("baseDrv")), VB_STR("getHttp"),
                           page_url(master, path), nb::none());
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

// Posts `data` to `path`: a text (sent as UTF-8), bytes, or a dictionary
// of form fields (sent form-encoded); `auth` (user, password) for basic
// authentication, no header without it. The HTTP response.
inline nb::object http_post(nb::handle master, nb::handle path, nb::handle data,
                            nb::handle auth) {
    nb::object body = nb::borrow(data);
    if (PyUnicode_Check(body.ptr())) body = vb::call_method(body, VB_STR("encode"), nb::str("utf-8"));
    nb::object headers = nb::dict();
    if (vb::truthy(auth)) {
        nb::object credentials =
            vb::add(vb::add(vb::str(vb::item(auth, 0)), nb::str(":")), vb::str(vb::item(auth, 1)));
        nb::dict kw;
        vb::dict_set(kw, "basic_auth", credentials);
        headers = vb::call_kw(vb::getattr(vb::global(VB_STR("urllib3")), VB_STR("make_headers")),
                              kw);
    }
    if (PyDict_Check(body.ptr()))
        body = vb::call(vb::global(VB_STR("urlencode")), body);
    return vb::call_method(vb::getattr(master, VB_STR("baseDrv")), VB_STR("postHttp"),
                           page_url(master, path), body, headers);
}

} // namespace korvane::shared
