#!/usr/bin/env python3
"""A scripted browser for the centralized login: opens the sign-in page it is given,
and posts the page's form to our loopback callback server the way a browser does,
sending first the private-network preflight that a browser sends before a public page
may post to a loopback address. It records what the loopback server answered.

usage: browser.py URL
Environment:
  BROWSER_LOG   file the callback's answer is written to ("STATUS\\nBODY"); with
                BROWSER_MODE=twice, the second answer goes to BROWSER_LOG.2
  BROWSER_CA    CA file for the sign-in page
  BROWSER_FORM  which form of the page to post: "code" (default, /create_kubeconfig)
                or "aws" (/aws/token, with BROWSER_REGION as its region)
  BROWSER_MODE  normal (default); no-code: drops the code; twice: posts the same
                form a second time afterwards
  BROWSER_PROBE before signing in, sends one request the login must answer without
                ending: get (a GET of the callback), icon (/favicon.ico), bare-preflight
                (a preflight without the private-network header), forged-nonce (the
                form posted with a nonce of its own, as a page that did not start the
                login would); its answer goes to BROWSER_LOG.probe
"""
import html.parser
import os
import ssl
import sys
import urllib.error
import urllib.parse
import urllib.request


class Forms(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.forms = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.forms.append({"action": a.get("action", ""), "fields": {}})
        elif tag == "input" and a.get("name") and self.forms:
            self.forms[-1]["fields"][a["name"]] = a.get("value") or ""


def request(url, method="GET", data=None, headers=None):
    ctx = ssl.create_default_context(cafile=os.environ.get("BROWSER_CA") or None)
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=30, context=ctx) as r:
            return r.status, dict(r.headers), r.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode("utf-8", "replace")


def record(name, status, body):
    if name:
        with open(name, "w") as f:
            f.write("%d\n%s" % (status, body))


def main(url):
    log = os.environ.get("BROWSER_LOG")
    mode = os.environ.get("BROWSER_MODE", "normal")
    status, _, page = request(url)
    if status != 200:
        record(log, status, page)
        sys.exit(1)
    parser = Forms()
    parser.feed(page)
    suffix = "/aws/token" if os.environ.get("BROWSER_FORM") == "aws" else "/create_kubeconfig"
    form = next(f for f in parser.forms if f["action"].endswith(suffix))
    fields = dict(form["fields"])
    if "region" in fields:
        fields["region"] = os.environ.get("BROWSER_REGION", "")
    if mode == "no-code":
        fields.pop("code", None)
    origin = "{0.scheme}://{0.netloc}".format(urllib.parse.urlsplit(url))
    probe = os.environ.get("BROWSER_PROBE")
    if probe:
        target = urllib.parse.urljoin(form["action"], "/favicon.ico") if probe == "icon" else form["action"]
        method = {"bare-preflight": "OPTIONS", "forged-nonce": "POST"}.get(probe, "GET")
        headers = {"Origin": origin, "Access-Control-Request-Method": "POST"} if method == "OPTIONS" else {}
        data = None
        if probe == "forged-nonce":
            data = urllib.parse.urlencode(dict(fields, nonce="forged")).encode()
            headers = {"Origin": origin, "Content-Type": "application/x-www-form-urlencoded"}
        status, answer_headers, answer = request(target, method, data, headers)
        cors = [k for k in answer_headers if k.lower().startswith("access-control-")]
        record(log and log + ".probe", status, answer + ("cors headers: %s" % cors if cors else ""))
    preflight, _, _ = request(form["action"], "OPTIONS", headers={
        "Origin": origin, "Access-Control-Request-Method": "POST",
        "Access-Control-Request-Private-Network": "true"})
    if preflight != 204:
        record(log, preflight, "preflight refused")
        sys.exit(1)
    body = urllib.parse.urlencode(fields).encode()
    headers = {"Origin": origin, "Content-Type": "application/x-www-form-urlencoded"}
    status, _, answer = request(form["action"], "POST", body, headers)
    record(log, status, answer)
    if mode == "twice":
        status, _, answer = request(form["action"], "POST", body, headers)
        record(log and log + ".2", status, answer)


if __name__ == "__main__":
    main(sys.argv[1])
