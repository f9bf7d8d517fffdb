"""The IO-Link vendor ID table: the packaged copy, the user copy that wins
with a higher version, the class-wide cache behind ``_vidToStr``, and the
download from a loopback server that installs a newer table in one step."""
import http.server
import os
import socket
import tempfile
import threading
import xml.etree.ElementTree as ET

import pytest

from peers.scripted import HANG_LIMIT
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

M = K.IoddMasterDriver
NAME = "Vendor_ID_Table.xml"
DOC_NS = "http://www.profibus.com/Common/2007/08"
IOL_NS = "http://www.io-link.com/IODD/2010/10"


def table(version, vendors, ns=DOC_NS, info=None):
    """The text of a vendor ID table: root and manufacturers in ``ns``, the
    document information (``info``, default: a DocumentInfo in the document
    schema's namespace) first."""
    x = f' xmlns="{ns}"' if ns else ""
    if info is None:
        info = f'<DocumentInfo xmlns="{DOC_NS}" Version="{version}"/>'
    entries = "".join(
        f'<Manufacturer ID="{vid}"><ManufacturerInfo><ManufacturerName>{name}'
        f'</ManufacturerName></ManufacturerInfo></Manufacturer>' for vid, name in vendors)
    return f'<?xml version="1.0" encoding="utf-8"?>\n<VendorTable{x}>{info}{entries}' \
           f'</VendorTable>'.encode()


class Server(http.server.BaseHTTPRequestHandler):
    """Answers each path with ``server.answers[path]`` = (status, body)."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.requests.append(self.path)
        status, body = self.server.answers.get(self.path, (404, b"no such file"))
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


@pytest.fixture
def server(monkeypatch):
    """A loopback HTTP server; ``_vendorUrl`` points at its table path."""
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Server)
    srv.daemon_threads = True
    srv.requests, srv.answers = [], {}
    thread = threading.Thread(target=srv.serve_forever, args=(0.02,), daemon=True)
    thread.start()
    srv.path = "/share/Downloads/" + NAME
    monkeypatch.setattr(M, "_vendorUrl", f"http://127.0.0.1:{srv.server_address[1]}{srv.path}")
    yield srv
    Brandolt._http.clear()
    srv.shutdown()
    srv.server_close()
    thread.join(HANG_LIMIT)


@pytest.fixture(autouse=True)
def cache(monkeypatch, tmp_path):
    """An empty cache; the user copy in a directory of the test; temporary
    files in another one."""
    monkeypatch.setattr(M, "_vendors", {})
    monkeypatch.setattr(M, "_vendorsVersion", 0)
    user = tmp_path / "user"
    user.mkdir()
    monkeypatch.setattr(M, "_userDir", str(user))
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    return user


@pytest.fixture
def packaged(monkeypatch, tmp_path):
    """A packaged copy of the test's own: write bytes to it, or leave it
    missing."""
    where = tmp_path / "package"
    where.mkdir()
    monkeypatch.setattr(K, "__file__", str(where / "_KorvaneBase.so"))
    return where / NAME


def user_copy(cache):
    return cache / NAME


def leftovers(tmp_path):
    return sorted(p.name for p in (tmp_path / "temp").iterdir()) + \
        sorted(p.name for p in (tmp_path / "user").iterdir() if p.name != NAME)


# --- the packaged copy ---------------------------------------------------------------

@pytest.mark.parametrize("vid, name", [
    (1, "Pepperl+Fuchs"), (26, "SICK"), (317, "Turck"), (888, "Balluff"), (31281, "Velmora"),
])
def test_the_packaged_table_names_the_vendors_of_the_known_masters(monkeypatch, vid, name):
    monkeypatch.setattr(M, "_userDir", None)
    assert K.IoddBaseDriver._vidToStr(vid) == name
    assert K.IoddBaseDriver._vidToStr(4711, "unknown") == "unknown"
    assert M._vendorsVersion >= 1
    version, vendors = M._readVendorListEx()
    assert vendors[vid] == name and version == M._vendorsVersion


# --- reading one copy ----------------------------------------------------------------

@pytest.mark.parametrize("text, result", [
    # the document information in the document schema's namespace, anywhere
    # among the root's children
    (table(7, [(1, "A"), (2, "B")], ns=IOL_NS), (7, {1: "A", 2: "B"})),
    (table(7, [(1, "A")], info=f'<Extra xmlns="urn:x"/><DocumentInfo xmlns="{DOC_NS}" '
           f'Version="8"/>'), (8, {1: "A"})),
    # otherwise a first child named DocumentInfo in any namespace
    (table(0, [(1, "A")], ns=IOL_NS, info='<DocumentInfo Version="9"/>'), (9, {1: "A"})),
    (table(0, [(1, "A")], ns="", info='<DocumentInfo Version="9"/>'), (9, {1: "A"})),
    # manufacturers of another namespace are not the table's; a later entry
    # of the same ID replaces an earlier one
    (table(3, [(5, "First"), (5, "Second")]).replace(
        b"</VendorTable>", b'<Manufacturer xmlns="urn:x" ID="6"><ManufacturerInfo>'
        b'<ManufacturerName>Other</ManufacturerName></ManufacturerInfo></Manufacturer>'
        b"</VendorTable>"), (3, {5: "Second"})),
    (table(3, [(5, "Gr\u00fcn &amp; S\u00f6hne")]), (3, {5: "Gr\u00fcn & S\u00f6hne"})),
], ids=["document-schema", "document-schema-later", "first-child", "no-namespace",
        "namespaces-and-duplicates", "text"])
def test_a_copy_gives_its_version_and_its_manufacturers(tmp_path, text, result):
    f = tmp_path / "t.xml"
    f.write_bytes(text)
    assert M._readVendorListEx(str(f)) == result
    assert M._readVendorListEx(file=str(f)) == result


@pytest.mark.parametrize("text, error, message", [
    (table(0, [], info='<Info Version="1"/>'), Brandolt.QuenlixException,
     "Could not find DocumentInfo in Vendor ID file"),
    (table(0, [], ns=IOL_NS, info='<Docs Version="1"/><DocumentInfo Version="2"/>'),
     Brandolt.QuenlixException, "Could not find DocumentInfo in Vendor ID file"),
    (b"<VendorTable/>", Brandolt.QuenlixException, "Could not find DocumentInfo in Vendor ID file"),
    (b"<VendorTable><DocumentInfo", ET.ParseError, None),
    (table(0, [], info=f'<DocumentInfo xmlns="{DOC_NS}"/>'), KeyError, None),
    (table("1.5", [(1, "A")]), ValueError, None),
    (table(1, [("0x1A", "A")]), ValueError, None),
    (table(1, []).replace(b"</VendorTable>",
                          f'<Manufacturer xmlns="{DOC_NS}" ID="4"/></VendorTable>'.encode()),
     AttributeError, None),
], ids=["no-info", "info-not-first", "no-children", "malformed", "no-version", "version-text",
        "id-text", "no-name"])
def test_a_copy_that_is_no_table_is_refused(tmp_path, text, error, message):
    f = tmp_path / "t.xml"
    f.write_bytes(text)
    with pytest.raises(error) as e:
        M._readVendorListEx(str(f))
    if message:
        assert str(e.value) == message


@pytest.mark.parametrize("doctype", [
    # entities declared in the document: a growing expansion
    b'<!DOCTYPE VendorTable [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">'
    b'<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]>',
    # an outside file named as entity or as the document type
    b'<!DOCTYPE VendorTable [<!ENTITY secret SYSTEM "file:///etc/hostname">]>',
    b'<!DOCTYPE VendorTable SYSTEM "http://127.0.0.1:9/table.dtd">',
], ids=["entities", "outside-entity", "outside-dtd"])
def test_a_copy_declaring_a_doctype_is_refused(tmp_path, doctype):
    text = table(1, [(1, "&c;")]).replace(b"\n", b"\n" + doctype, 1)
    f = tmp_path / "t.xml"
    f.write_bytes(text)
    with pytest.raises(Brandolt.QuenlixException) as e:
        M._readVendorListEx(str(f))
    assert str(e.value) == "Vendor ID file must not contain a DOCTYPE declaration"


def test_a_missing_copy(packaged, tmp_path):
    # derived from a directory: no table
    assert M._readVendorListEx() == (0, None)
    assert M._readVendorListEx(path=str(tmp_path)) == (0, None)
    # named by the caller: read as given
    with pytest.raises(FileNotFoundError):
        M._readVendorListEx(str(tmp_path / NAME))


# --- the cache -----------------------------------------------------------------------

@pytest.mark.parametrize("user, result", [
    (None, (1, {1: "Packaged"})),            # no user copy
    (1, (1, {1: "Packaged"})),               # the same version: the packaged one
    (2, (2, {1: "User", 7: "Seven"})),       # a higher version wins
])
def test_the_user_copy_wins_only_with_a_higher_version(packaged, cache, user, result):
    packaged.write_bytes(table(1, [(1, "Packaged")]))
    if user is not None:
        user_copy(cache).write_bytes(table(user, [(1, "User"), (7, "Seven")]))
    M._readVendorList()
    assert (M._vendorsVersion, M._vendors) == result


def test_no_copy_at_all_leaves_no_table_and_is_looked_for_again(packaged):
    M._readVendorList()
    assert (M._vendors, M._vendorsVersion) == (None, 0)
    assert K.IoddBaseDriver._vidToStr(26) == "vid 26"
    packaged.write_bytes(table(4, [(26, "Found")]))
    assert K.IoddBaseDriver._vidToStr(26) == "Found"


def test_a_loaded_table_is_kept_until_it_is_cleared(packaged, monkeypatch):
    packaged.write_bytes(table(1, [(5, "Five")]))
    reads = []
    read = M._readVendorListEx
    monkeypatch.setattr(M, "_readVendorListEx",
                        staticmethod(lambda *a, **k: reads.append(k) or read(*a, **k)))
    assert K.IoddBaseDriver._vidToStr(5) == "Five"
    assert K.IoddBaseDriver._vidToStr(5) == "Five"
    assert len(reads) == 2                   # one load: packaged and user copy
    M.clearVendorList()
    assert (M._vendors, M._vendorsVersion) == ({}, 0)
    assert K.IoddBaseDriver._vidToStr(5) == "Five"
    assert len(reads) == 4


def test_a_failing_read_leaves_the_cache_as_it_was(packaged, cache):
    packaged.write_bytes(table(1, [(1, "Packaged")]))
    user_copy(cache).write_bytes(b"<broken")
    with pytest.raises(ET.ParseError):
        M._readVendorList()
    assert (M._vendors, M._vendorsVersion) == ({}, 0)


# --- download ------------------------------------------------------------------------

@pytest.fixture
def loaded(packaged):
    """A loaded table of version 5 from the packaged copy."""
    packaged.write_bytes(table(5, [(1, "Old")]))
    M._readVendorList()
    return M._vendors


def test_a_check_reports_a_newer_table_and_installs_nothing(server, loaded, cache, tmp_path):
    server.answers[server.path] = (200, table(6, [(1, "New")]))
    assert M._updateVendorList(checkOnly=True) is True
    assert server.requests == [server.path]
    assert M._vendors is loaded and M._vendorsVersion == 5
    assert not user_copy(cache).exists() and leftovers(tmp_path) == []


@pytest.mark.parametrize("version", [5, 4])
def test_a_table_that_is_not_newer_is_not_installed(server, loaded, cache, tmp_path, version):
    server.answers[server.path] = (200, table(version, [(1, "New")]))
    assert M._updateVendorList() is False
    assert M._vendors is loaded and not user_copy(cache).exists()
    assert leftovers(tmp_path) == []


def test_a_newer_table_replaces_the_user_copy_and_is_loaded(server, loaded, cache, tmp_path):
    user_copy(cache).write_bytes(table(4, [(1, "Older user copy")]))
    body = table(9, [(1, "New"), (2, "Two")])
    server.answers[server.path] = (200, body)
    assert M._updateVendorList() is True
    assert user_copy(cache).read_bytes() == body
    assert (M._vendorsVersion, M._vendors) == (9, {1: "New", 2: "Two"})
    assert K.IoddBaseDriver._vidToStr(2) == "Two"
    assert leftovers(tmp_path) == []
    # the next download of the same table finds nothing newer
    assert M._updateVendorList() is False


def test_a_failed_replacement_keeps_the_user_copy(server, loaded, cache, tmp_path, monkeypatch):
    old = table(4, [(1, "Older user copy")])
    user_copy(cache).write_bytes(old)
    server.answers[server.path] = (200, table(9, [(1, "New")]))

    def replace(src, dst):
        raise PermissionError(13, "Permission denied", dst)

    monkeypatch.setattr(os, "replace", replace)
    with pytest.raises(PermissionError):
        M._updateVendorList()
    assert user_copy(cache).read_bytes() == old
    assert M._vendors is loaded and leftovers(tmp_path) == []


@pytest.mark.parametrize("status, text", [
    (404, "404 Not Found"),
    (500, "500 Internal Server Error"),
    (204, "204 No Content"),
])
def test_an_answer_other_than_200_is_a_failed_download(server, loaded, cache, tmp_path, status,
                                                       text):
    # the body may even be a valid table: only status 200 counts
    server.answers[server.path] = (status, table(9, [(1, "New")]) if status != 204 else b"")
    with pytest.raises(Brandolt.QuenlixException) as e:
        M._updateVendorList()
    assert str(e.value) == "Failed to download vendor ID table: " + text
    assert M._vendors is loaded and not user_copy(cache).exists()
    assert leftovers(tmp_path) == []


def test_an_unreachable_host_is_a_failed_download(monkeypatch, loaded, tmp_path):
    with socket.socket() as unused:          # a loopback port nobody listens on
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
        monkeypatch.setattr(M, "_vendorUrl", f"http://127.0.0.1:{port}/share/Downloads/{NAME}")
        with pytest.raises(Brandolt.QuenlixException) as e:
            M._updateVendorList(checkOnly=True)
    assert str(e.value).startswith("Failed to download vendor ID table: ")
    assert "Max retries exceeded" in str(e.value)
    assert leftovers(tmp_path) == []


def test_a_download_that_is_no_table_is_not_installed(server, loaded, cache, tmp_path):
    server.answers[server.path] = (200, b"<html><body>maintenance</body></html>")
    with pytest.raises(Brandolt.QuenlixException, match="Could not find DocumentInfo"):
        M._updateVendorList()
    assert M._vendors is loaded and not user_copy(cache).exists()
    assert leftovers(tmp_path) == []


def test_installing_needs_a_user_directory(server, loaded, monkeypatch, tmp_path):
    monkeypatch.setattr(M, "_userDir", None)
    server.answers[server.path] = (200, table(9, [(1, "New")]))
    assert M._updateVendorList(checkOnly=True) is True
    with pytest.raises(Brandolt.QuenlixException) as e:
        M._updateVendorList()
    assert str(e.value) == "No user directory for the vendor ID table: _userDir is not set"
    assert M._vendors is loaded and leftovers(tmp_path) == []


def test_the_file_name_of_every_copy_follows_the_download_address(server, packaged, cache,
                                                                  monkeypatch):
    server.answers["/tables/Other.xml?lang=en"] = (200, table(3, [(8, "Eight")]))
    monkeypatch.setattr(M, "_vendorUrl",
                        M._vendorUrl.replace(server.path, "/tables/Other.xml?lang=en"))
    (packaged.parent / "Other.xml").write_bytes(table(2, [(8, "Packaged")]))
    assert M._updateVendorList() is True
    assert (cache / "Other.xml").exists() and not user_copy(cache).exists()
    assert K.IoddBaseDriver._vidToStr(8) == "Eight"


# --- deleting the user copy ----------------------------------------------------------

def test_deleting_the_user_copy_keeps_the_loaded_table(packaged, cache, monkeypatch):
    packaged.write_bytes(table(1, [(1, "Packaged")]))
    user_copy(cache).write_bytes(table(2, [(1, "User")]))
    (cache / "notes.txt").write_text("kept")
    M._readVendorList()
    assert M.deleteUserVendorList() is None
    assert sorted(p.name for p in cache.iterdir()) == ["notes.txt"]
    assert M._vendors == {1: "User"}
    # nothing to delete: nothing happens
    M.deleteUserVendorList()
    monkeypatch.setattr(M, "_userDir", None)
    M.deleteUserVendorList()
    assert sorted(p.name for p in cache.iterdir()) == ["notes.txt"]



# --- the first look-up from several threads at once ----------------------------------

FIRST_LOOKUPS = """
import sys, threading, json
from velmora.base import _KorvaneBase as K
K.IoddMasterDriver._userDir = None
sys.setswitchinterval(1e-6)
lookups = [lambda: K.IoddBaseDriver._vidToStr(26),
           lambda: K.CommonMasterDriver._didToNameCode(26, 1)]
start = threading.Barrier(8)
answers = []
def first_lookup(k):
    start.wait()
    answers.append(str(lookups[k % 2]()))
threads = [threading.Thread(target=first_lookup, args=(k,)) for k in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps(sorted(set(answers))))
"""


@pytest.mark.parametrize("run", range(6))
def test_first_lookups_in_several_threads_at_once_all_finish(run):
    """The vendor table's first use makes Python objects once per process;
    threads switching while one of them makes them must not wait for each
    other for ever."""
    import subprocess
    from fakes.child import RUN_LIMIT, run_python
    try:
        answers = run_python(FIRST_LOOKUPS)
    except subprocess.TimeoutExpired:
        pytest.fail("the first look-ups from 8 threads did not finish within %s s" % RUN_LIMIT)
    assert "SICK" in answers
