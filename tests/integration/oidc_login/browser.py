#!/usr/bin/env python3
"""A scripted browser for the login tests and the demo: opens the URL it is given,
follows redirects the way a browser does, keeps cookies, fills the provider's sign-in
form (any login name is accepted there) and confirms its consent form, and records the
last page it was shown.

usage: browser.py URL
Environment:
  BROWSER_LOG     file the final status and page are written to ("STATUS\\nBODY")
  BROWSER_CA      CA file for HTTPS pages
  BROWSER_LOGIN   the login name typed into the sign-in form (default "alice")
  BROWSER_MODE    normal (default); tamper-nonce: changes
                  the nonce on its way to the provider; callback=QUERY: goes straight
                  to the login server's callback path with that query;
                  stop-at-loopback: signs in at the provider and stops where it is sent
                  on to a loopback address, logging "0\nTHAT_URL" (a browser on another
                  machine, whose page there fails to load); device: the provider's
                  device verification page, its forms filled (BROWSER_USER_CODE typed
                  into the code field when set); device-abort: the same, but the
                  sign-in is refused on the confirmation page
  BROWSER_CALLBACK_PATH  the callback path for callback=QUERY (default /callback)
  BROWSER_FORGED  requests a page that did not start the login sends to the login
                  server first, "|"-separated paths with their queries
                  ("/callback?state=wrong&code=x|/favicon.ico"); each answer is
                  appended to BROWSER_LOG.forged as "STATUS BODY", one a line. Then
                  the browser signs in as BROWSER_MODE says.
"""
import html.parser
import http.cookiejar
import os
import ssl
import sys
import urllib.error
import urllib.parse
import urllib.request


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


class FormParser(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.form = None
        self.fields = {}

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form" and self.form is None:
            self.form = a
        elif tag == "input" and a.get("name"):
            self.fields[a["name"]] = a.get("value") or ""


ctx = ssl.create_default_context(cafile=os.environ.get("BROWSER_CA") or None)
jar = http.cookiejar.CookieJar()
opener = urllib.request.build_opener(
    NoRedirect, urllib.request.HTTPCookieProcessor(jar), urllib.request.HTTPSHandler(context=ctx))
log_file = os.environ.get("BROWSER_LOG")
mode = os.environ.get("BROWSER_MODE", "normal")


def fetch(url, data=None):
    req = urllib.request.Request(url, data=data)
    try:
        with opener.open(req, timeout=30) as r:
            return r.status, dict(r.headers), r.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode("utf-8", "replace")


def finish(status, body):
    if log_file:
        with open(log_file, "w") as f:
            f.write("%d\n%s" % (status, body))
    sys.exit(0)


def main(url):
    start = urllib.parse.urlsplit(url)
    for target in filter(None, os.environ.get("BROWSER_FORGED", "").split("|")):
        status, _, body = fetch(urllib.parse.urlunsplit((start.scheme, start.netloc, "", "", "")) + target)
        with open(log_file + ".forged", "a") as f:
            f.write("%d %s\n" % (status, body.strip()))
    if mode.startswith("callback="):
        path = os.environ.get("BROWSER_CALLBACK_PATH", "/callback")
        status, _, body = fetch(urllib.parse.urlunsplit((start.scheme, start.netloc, path, mode[9:], "")))
        finish(status, body)
    data = None
    for _ in range(20):
        status, headers, body = fetch(url, data)
        data = None
        if status in (301, 302, 303, 307, 308):
            nxt = urllib.parse.urljoin(url, headers.get("Location") or headers.get("location"))
            target = urllib.parse.urlsplit(nxt)
            if mode == "stop-at-loopback" and target.scheme == "http" and target.hostname in ("127.0.0.1", "localhost", "::1"):
                finish(0, nxt)
            if mode == "tamper-nonce" and "nonce=" in nxt:
                parts = urllib.parse.urlsplit(nxt)
                q = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
                q = [(k, "tampered" if k == "nonce" else v) for k, v in q]
                nxt = urllib.parse.urlunsplit(parts._replace(query=urllib.parse.urlencode(q)))
            url = nxt
            continue
        # Started at the provider itself: every form on the way is the provider's.
        at_provider = mode in ("device", "device-abort", "stop-at-loopback")
        if status == 200 and "<form" in body and (at_provider or urllib.parse.urlsplit(url).netloc != start.netloc):
            p = FormParser()
            p.feed(body)
            fields = dict(p.fields)
            if "user_code" in fields and os.environ.get("BROWSER_USER_CODE"):
                fields["user_code"] = os.environ["BROWSER_USER_CODE"]
            if mode == "device-abort" and fields.get("confirm") == "yes":
                fields["abort"] = "yes"
            if "login" in fields:
                fields["login"] = os.environ.get("BROWSER_LOGIN", "alice")
            if "password" in fields:
                fields["password"] = "any"
            url = urllib.parse.urljoin(url, (p.form or {}).get("action") or url)
            data = urllib.parse.urlencode(fields).encode()
            continue
        finish(status, body)
    finish(0, "too many steps")


main(sys.argv[1])
