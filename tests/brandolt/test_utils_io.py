"""HTTP helpers over the module's pool, XML namespaces, file digests and
package versions."""
import hashlib
import http.server
import socket
import threading
import types
import xml.etree.ElementTree as ET
from importlib import metadata

import pytest
import urllib3

from velmora.base import Brandolt
from peers.scripted import HANG_LIMIT


# --- loopback HTTP server ----------------------------------------------------------

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.server.requests.append((self.command, self.path, body))
        path = self.path
        if path == "/ok":
            self._reply(200, b"hello")
        elif path == "/created":
            self._reply(201, b"")
        elif path == "/fail":
            self._reply(500, b"broken")
        elif path.startswith("/redirect/"):
            left = int(path.rsplit("/", 1)[1])
            if left == 0:
                self._reply(200, b"arrived")
            else:
                self.send_response(302)
                self.send_header("Location", f"/redirect/{left - 1}")
                self.send_header("Content-Length", "0")
                self.end_headers()
        elif path == "/drop":
            self.close_connection = True  # hang up without an answer
        else:
            self.send_error(404)

    def _reply(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_DELETE = do_PUT = _handle


@pytest.fixture
def server():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    srv.requests = []
    thread = threading.Thread(target=srv.serve_forever, args=(0.02,), daemon=True)
    thread.start()
    srv.url = f"http://127.0.0.1:{srv.server_address[1]}"
    yield srv
    Brandolt._http.clear()  # drop the kept-alive connections to this server
    srv.shutdown()
    srv.server_close()
    thread.join(HANG_LIMIT)


def test_readUrl_returns_the_response_of_status_200(server):
    r = Brandolt.readUrl(server.url + "/ok")
    assert r.status == 200 and r.data == b"hello"
    assert server.requests == [("GET", "/ok", b"")]


@pytest.mark.parametrize("path, status, reason", [
    ("/missing", 404, "Not Found"),
    ("/fail", 500, "Internal Server Error"),
    ("/created", 201, "Created"),  # any status but 200 is a failure
])
def test_readUrl_raises_request_exception_with_the_status(server, path, status, reason):
    with pytest.raises(Brandolt.RequestException) as info:
        Brandolt.readUrl(server.url + path)
    assert info.value.code == status
    assert info.value.message == f"{status} {reason}" == str(info.value)


def test_readUrl_hands_the_connection_of_a_refused_response_back(server):
    # The caller never sees the response of a failed readUrl, so an unread
    # body (preload_content=False) must not keep its connection from the pool.
    for _ in range(3):
        with pytest.raises(Brandolt.RequestException):
            Brandolt.readUrl(server.url + "/fail", preload_content=False)
    assert Brandolt._http.connection_from_url(server.url).num_connections == 1


@pytest.mark.parametrize("path, status", [("/missing", 404), ("/fail", 500), ("/ok", 200)])
def test_no_exception_variants_return_the_response(server, path, status):
    assert Brandolt.readUrlNoException(server.url + path).status == status
    assert Brandolt.postUrlNoException(server.url + path, body=b"x").status == status
    assert [m for m, _, _ in server.requests] == ["GET", "POST"]


def test_methods_and_keyword_arguments_reach_the_pool(server):
    Brandolt.readUrl(server.url + "/ok", "DELETE")
    Brandolt.readUrl(server.url + "/ok", method="PUT", body=b"put-data")
    r = Brandolt.postUrl(server.url + "/ok", fields={"a": "1"}, encode_multipart=False)
    assert r.status == 200
    assert server.requests == [("DELETE", "/ok", b""), ("PUT", "/ok", b"put-data"),
                               ("POST", "/ok", b"a=1")]
    with pytest.raises(Brandolt.RequestException):
        Brandolt.postUrl(server.url + "/missing")


def test_postUrl_method_keyword_collides():
    with pytest.raises(TypeError):
        Brandolt.postUrl("http://127.0.0.1:1/", method="GET")


def test_closed_port_raises_the_pools_error():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    for call in (Brandolt.readUrl, Brandolt.readUrlNoException, Brandolt.postUrlNoException):
        with pytest.raises(urllib3.exceptions.MaxRetryError):
            call(f"http://127.0.0.1:{port}/")


def test_pool_follows_three_redirects_and_no_more(server):
    assert Brandolt.readUrl(server.url + "/redirect/3").data == b"arrived"
    with pytest.raises(urllib3.exceptions.MaxRetryError):
        Brandolt.readUrlNoException(server.url + "/redirect/4")


def test_pool_does_not_retry_a_broken_answer(server):
    with pytest.raises(urllib3.exceptions.MaxRetryError):
        Brandolt.readUrlNoException(server.url + "/drop")
    assert server.requests == [("GET", "/drop", b"")]


def test_pool_is_shared_and_configured():
    pool = Brandolt._http
    assert isinstance(pool, urllib3.PoolManager)
    assert pool.connection_pool_kw["timeout"] == 10.0


# --- XML namespaces -----------------------------------------------------------------

@pytest.mark.parametrize("tag, expected", [
    ("{http://example.com/ns}root", "{http://example.com/ns}"),
    ("root", ""),
    ("{a}{b}root", "{a}{b}"),
])
def test_getRootNamespace(tag, expected):
    assert Brandolt.getRootNamespace(ET.Element(tag)) == expected


@pytest.mark.parametrize("attrib, expected", [
    ({"{ns}schemaLocation": "x.xsd", "version": "1"}, "{ns}"),
    ({"version": "1", "{ns}schemaLocation": "x.xsd"}, "{ns}"),
    ({}, ""),
    ({"schemaLocation": "x.xsd"}, ""),
    ({"{ns}other": "1"}, ""),
])
def test_getRootSchema(attrib, expected):
    assert Brandolt.getRootSchema(ET.Element("root", attrib)) == expected


def test_getRootSchema_of_a_parsed_document():
    root = ET.fromstring(
        '<IODevice xmlns="http://www.io-link.com/IODD/2010/10" '
        'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
        'xsi:schemaLocation="http://www.io-link.com/IODD/2010/10 IODD1.1.xsd"/>')
    assert Brandolt.getRootNamespace(root) == "{http://www.io-link.com/IODD/2010/10}"
    assert Brandolt.getRootSchema(root) == "{http://www.w3.org/2001/XMLSchema-instance}"


def test_xml_helpers_need_an_element():
    with pytest.raises(AttributeError):
        Brandolt.getRootNamespace(None)
    with pytest.raises(AttributeError):
        Brandolt.getRootSchema(None)


# --- file digest ------------------------------------------------------------------

@pytest.mark.parametrize("content", [b"", b"abc", bytes(range(256)) * 41])
@pytest.mark.parametrize("block_size", [1, 7, 1048576])
def test_filesha256(tmp_path, content, block_size):
    f = tmp_path / "data.bin"
    f.write_bytes(content)
    assert Brandolt.filesha256(str(f), block_size) == hashlib.sha256(content).digest()
    assert Brandolt.filesha256(f) == hashlib.sha256(content).digest()


def test_filesha256_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        Brandolt.filesha256(tmp_path / "missing")
    f = tmp_path / "data.bin"
    f.write_bytes(b"abc")
    with pytest.raises(ValueError):
        Brandolt.filesha256(f, 0)  # would otherwise hash nothing


# --- package versions -------------------------------------------------------------

def module(name, version=None):
    m = types.ModuleType(name)
    if version is not None:
        m.__version__ = version
    return m


def test_getModuleVersions():
    pytest_version = metadata.version("pytest")
    report = Brandolt.getModuleVersions([
        module("urllib3", "0.0.1"),          # __version__ wins over the metadata
        None, "",
        "pytest",                            # name: from the package metadata
        "no-such-package-velmora",           # not installed: no line
        module("no_such_module_velmora"),    # no version anywhere: unknown
        module("pytest"),                    # no __version__: metadata
    ])
    assert report == ("urllib3 = 0.0.1\n"
                      f"pytest = {pytest_version}\n"
                      "no_such_module_velmora = unknown\n"
                      f"pytest = {pytest_version}\n")
    assert Brandolt.getModuleVersions([]) == ""
    assert Brandolt.getModuleVersions([None, "", 0]) == ""


@pytest.mark.parametrize("have, need, ok", [
    ("1.2", "1.10", False),   # version order, not text order
    ("1.2", "1.2.0", True),
    ("2.0", "1.9.9", True),
    ("1.0rc1", "1.0", False),
])
def test_checkModuleVersion(capsys, have, need, ok):
    mod = module("somepkg", have)
    if ok:
        assert Brandolt.checkModuleVersion(mod, need) is None
        assert capsys.readouterr().out == ""
    else:
        msg = f"Minimum required somepkg version is {need}. Found: {have}"
        with pytest.raises(RuntimeError, match=f"^{msg}$".replace(".", r"\.")):
            Brandolt.checkModuleVersion(mod, need)
        assert capsys.readouterr().out == msg + "\n"
