"""The web server of a Balluff master: its pages as a master of each page
generation serves them.

Page layout: HTML with one table row per field, the label cell
(``<td ...>Label:</td>``) on one line and the value cell (``<td
...>value</td>``) on the next; the PLC connection is a cell
``<td id="plcConnection">...</td>`` on one line. The generations:

- 2013: the root page is a bare frame page; every field (12 labels) is on
  "/home.htm".
- 2016: the root page holds the fields (13 labels) and a script line
  ``var productName = "...";``.
- 2017: as 2016, but the product name is in "/js/BniData.js" as
  ``Bni.tmpProductName = "...";``.

"/log.htm" holds the "Web Version" row (or, on older servers, a script
``function AddSvnRev()`` whose second line after sets ``rev.textContent``
to the first part of the version, the rest being ``SvnRevision="..."`` of
"/js/SvnRev.js"), the system-uptime row (its value written by the script
call ``RunTimeManip(<milliseconds>)``) and the "Free flash space:" row.

JSON documents: "/index.jsn" is a list whose first element is the LED
object (``pNNLed`` per pin, NN = 2 × port for C/Q and 2 × port + 1 for DIO,
and the module LEDs "US", "UA", "MODST", "NETST", "US2", "UA2"; each a
state code such as "gnst"); "/log.jsn" is a list of entries [number,
severity code, date, origin code, message], or a list holding one text when
there is nothing to show.

Forms: "/user.htm" answers a login with a page whose script ``chkDialog()``
switches on a one-character result code and sets, three lines below each
case label, the message text.

``BalluffWeb(mode, webVersion)`` is an ``HttpPeer`` serving such a site;
pages missing from it answer 404.
"""

from peers.scripted import HttpPeer

# The field values each generation shows, in page order.
FIELDS = {
    2013: {
        "Order Code": "BNI00AA", "Module Description": "Press line",
        "Module Location": "Hall 1", "Firmware Revision": "1.8", "Hardware Revision": "2",
        "Device name": "bni-press", "IP Address": "127.0.0.2", "Subnet Mask": "255.0.0.0",
        "Gateway Address": "0.0.0.0", "MAC Address": "00:19:31:00:00:01",
        "Link Speed Port 1": "100 MBit/s FD", "Link Speed Port 2": "No Link",
    },
    2016: {
        "Order Code": "BNI00BB", "Name": "Conveyor", "Location": "Hall 2",
        "Contact": "Shift lead", "Firmware Revision": "2.3", "Hardware Revision": "3",
        "Station name": "bni-conveyor", "IP Address": "127.0.0.2",
        "Subnet Mask": "255.0.0.0", "Gateway Address": "0.0.0.0",
        "MAC Address": "00:19:31:00:00:02", "Link Speed Port 1": "100 MBit/s FD",
        "Link Speed Port 2": "100 MBit/s FD",
    },
    2017: {
        "Order Code": "BNI00CC", "Name": "Palletizer", "Location": "Hall 3",
        "Contact": "Maintenance", "Firmware Revision": "3.1", "Hardware Revision": "4",
        "Station name": "bni-pallet", "IP Address": "127.0.0.2",
        "Subnet Mask": "255.0.0.0", "Gateway Address": "0.0.0.0",
        "MAC Address": "00:19:31:00:00:03", "Link Speed Port 1": "1 GBit/s FD",
        "Link Speed Port 2": "No Link",
    },
}
PRODUCT = {2016: "BNI Fake-Conveyor-16", 2017: "BNI Fake-Pallet-17"}
PLC = "connected"


def rows(fields, plc=PLC):
    lines = []
    for label, value in fields.items():
        lines += ["<tr>", '<td class="label">%s:</td>' % label,
                  '<td class="value">%s</td>' % value, "</tr>"]
    lines += ["<tr>", '<td class="label">PLC Connection:</td>',
              '<td class="value" id="plcConnection">%s</td>' % plc, "</tr>"]
    return lines


def html(body, script=()):
    lines = ["<!DOCTYPE html>", "<html>", "<head>", "<title>BNI</title>",
             '<script type="text/javascript">', *script, "</script>", "</head>", "<body>",
             "<table>", *body, "</table>", "</body>", "</html>"]
    return "\r\n".join(lines).encode()


def root_page(mode, fields=None, product=None):
    """The root page; it carries bytes that are no UTF-8 (the copyright sign
    in Latin-1), which only the reader that drops them gets past."""
    fields = FIELDS[mode] if fields is None else fields
    if mode == 2013:
        return (b"<html><frameset><frame src=\"home.htm\"></frameset>\r\n"
                b"<p>\xa9 BNI</p></html>")
    script = []
    product = PRODUCT.get(mode) if product is None else product
    if mode == 2016 and product:
        script = ['var productName = "%s";' % product]
    return html(rows(fields), script) + b"\r\n<p>\xa9 BNI</p>"


def home_page(fields=None):
    """The 2013 page of all fields (UTF-8, with a degree sign)."""
    fields = FIELDS[2013] if fields is None else fields
    return html(rows(fields) + ["<tr><td>Temperature</td><td>40 \u00b0C</td></tr>"])


def bni_data(product=PRODUCT[2017]):
    return ("var Bni = {};\n"
            'Bni.tmpProductName = "%s";\n'
            'Bni.tmpOrderCode = "BNI00CC";\n' % product).encode()


def log_page(version="2.1.7", uptimeLabel="System Uptime", uptimeMs=123456, flash="12345 kB",
             svnHead=None):
    """"/log.htm": the "Web Version" row (or, with svnHead, the AddSvnRev
    script instead), the uptime row under uptimeLabel and the flash row."""
    script = []
    body = []
    if svnHead is not None:
        script = ["function AddSvnRev()", "{",
                  '  rev.textContent = "%s";' % svnHead, "}"]
    else:
        body += ["<tr>", '<td class="label">Web Version</td>', "<td>%s</td>" % version, "</tr>"]
    body += ["<tr>", '<td class="label">%s:</td>' % uptimeLabel,
             "<td><script>document.write(RunTimeManip(%s));</script></td>" % uptimeMs, "</tr>",
             "<tr>", '<td class="label">Free flash space:</td>', "<td>%s</td>" % flash, "</tr>"]
    return html(body, script)


def svn_rev(revision="4711"):
    return ('var SvnRevision="%s";\n' % revision).encode()


def login_answer(code="1"):
    """The answer page of a login: chkDialog switches on code; "1" is a
    success, "2" a wrong password."""
    script = ["function chkDialog()", "{", '  switch ("%s")' % code, "  {",
              '    case "1":',
              '      dlg.className = "ok";',
              '      dlg.title = "Login";',
              '      dlg.text = "Successfully logged in.";',
              "      break;",
              '    case "2":',
              '      dlg.className = "error";',
              '      dlg.title = "Login";',
              '      dlg.text = "Wrong password.";',
              "      break;", "  }", "}"]
    return html(['<tr><td><form method="post" action="user.htm">'
                 '<input type="password" name="Password"></form></td></tr>'], script)


def site(mode, webVersion="2.1.7"):
    """The pages of a master of the page generation mode with webVersion in
    its log page ("Web Version" row); "/log.htm" labels the uptime as the
    generation does."""
    pages = {"/": root_page(mode),
             "/log.htm": log_page(webVersion,
                                  "System uptime" if mode >= 2017 else "System Uptime")}
    if mode == 2013:
        pages["/home.htm"] = home_page()
    if mode == 2017:
        pages["/js/BniData.js"] = bni_data()
    return {path: (200, body) for path, body in pages.items()}


class BalluffWeb(HttpPeer):
    """The web server of a Balluff master of page generation ``mode``, with
    ``webVersion`` in its log page; pages not served answer 404."""

    def __init__(self, mode=2016, webVersion="2.1.7"):
        super().__init__()
        self.missing = (404, b"<html><body>Not Found</body></html>")
        self.pages.update(site(mode, webVersion))

    def serve(self, path, body, status=200):
        self.pages[path] = (status, body)

    def posts(self, path=None):
        """(path, body) of each POST (to path, when given)."""
        return [(p, b) for m, p, _, b, _ in self.requests
                if m == "POST" and (path is None or p == path)]

    def paths(self):
        """The path of each request, in order."""
        return [p for _, p, _, _, _ in self.requests]
