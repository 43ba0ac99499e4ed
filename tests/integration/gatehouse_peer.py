#!/usr/bin/env python3
"""A strict stand-in for the Gatehouse identity service, for tests of our client.

  gatehouse_peer.py CERT KEY STATE_JSON PORT_FILE LOG_FILE LIFETIME_SECONDS

Serves HTTPS on 127.0.0.1 (port written to PORT_FILE) until LIFETIME_SECONDS pass.
STATE_JSON is read on every request, so a test may change it between calls:

  login_uri         the login URI exactly as the client is configured with it; its path
                    is where the endpoints live, its host:port what Host must say, and
                    its whole text the audience of administrator tokens
  login_tokens      {token: {"user": U, "expires_at": UNIX_SECONDS, "admin": BOOL}}
  service_accounts  {token: "system:serviceaccount:NS:NAME"}
  rc_tokens         {token: {"user": U}}
  sessions          [{"user_id": U, ...}] as the listing returns them
  faults            {endpoint: {"status": N, "content_type": T, "body": TEXT}}: what a
                    broken service (or a gateway in front of it) answers once the
                    request itself passed every check (endpoints: sts, revoke, defer,
                    undefer, list, revoke_sessions, code_exchange)
  repeat_page_token the listing hands out the same next-page token forever
  endless_pages     the listing hands out a new next-page token forever
  front_channel_user     the user of login tokens the code exchange issues
  code_expires_in        their "expires_in" (default 3600; negative for a token that
                         is expired when it arrives; null leaves it out of the answer,
                         as OAuth 2.0 allows, while the token still lives an hour)
  front_channel_submit   which form the sign-in page's script posts: "code" (default),
                         "aws" or "none" (a test posts it itself)
  aws_region             the region the AWS form carries (default us-east-1)
  aws_user               the user an AWS token stands for (default "aws:" + its key id)
  well_known             the JSON served at /.well-known/configuration (404 without it)
  issued_tokens_file     where every token issued is published for an API server

The front channel: GET <login path>/select-provider with the PKCE challenge, a session
nonce and the loopback callback's address and port answers a sign-in page whose forms
post, from the page itself, a fresh code bound to that challenge (with the nonce) to
http://ADDRESS:PORT/create_kubeconfig, or an AWS region to http://ADDRESS:PORT/aws/token.
POST <login path>/oauth/v1alpha1/token redeems such a code once, against the PKCE
verifier, for a login token the token exchange then accepts.

Every request is checked the way a picky server would: method, path, Host, content type,
the headers each endpoint wants and no others that carry credentials, and the body's
exact bytes (forms and JSON must be written canonically: keys sorted, compact JSON with
HTML characters escaped, form values escaped as a URL query). A request that fails a
check gets 400 "peer: WHAT" and is logged with the violation. Each request is appended
to LOG_FILE as one JSON line: method, path, headers (lower-case names), body, status,
violation.
"""
import base64
import hashlib
import html
import json
import os
import re
import secrets
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peerlib import JSONHandler, serve  # noqa: E402

CERT, KEY, STATE, PORT_FILE, LOG, LIFETIME = sys.argv[1:7]

GRANT_TOKEN_EXCHANGE = "urn:ietf:params:oauth:grant-type:token-exchange"
ACCESS_TOKEN = "urn:ietf:params:oauth:token-type:access_token"
LOGIN_TOKEN = "urn:k8s:params:oauth:token-type:login_token"
SERVICE_ACCOUNT = "urn:k8s:params:oauth:token-type:serviceaccount"
JWT = "urn:ietf:params:oauth:token-type:jwt"
AWS_TOKEN = "urn:halyard:params:oauth:token-type:aws"
AWS_TOKEN_PREFIX = "k8s-aws-v1."
FORM = "application/x-www-form-urlencoded"
JSON_TYPE = "application/json"
STS_LIFETIME = 300

# What the service handed out while it ran.
issued = {}      # STS access token -> {"audience", "user", "admin"}
deferred = {}    # deferred RC token -> RC token
revoked = set()  # login tokens revoked, and users whose sessions were revoked ("user:U")
codes = {}       # authorization code -> {"challenge", "audience", "used"}
login_issued = {}  # login token from the code exchange -> {"user", "expires_at"}

BASE64URL = re.compile(r"[A-Za-z0-9_-]+")


class Violation(Exception):
    pass


def parse_query(query):
    """A query with no repeated key, written canonically (sorted keys, query escaping)."""
    try:
        pairs = urllib.parse.parse_qsl(query, keep_blank_values=True, strict_parsing=bool(query), errors="strict")
    except (ValueError, UnicodeDecodeError) as e:
        raise Violation(f"malformed query: {e}")
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        raise Violation(f"repeated query keys: {keys}")
    if urllib.parse.urlencode(sorted(pairs)) != query:
        raise Violation("query is not in canonical form (sorted keys, query escaping)")
    return pairs


def canonical_json(obj):
    """Compact JSON with sorted keys and <, >, &, U+2028, U+2029 escaped, as a Go
    encoder writes it."""
    text = json.dumps(obj, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text


def parse_form(body, required, optional=()):
    try:
        pairs = urllib.parse.parse_qsl(body, keep_blank_values=True, strict_parsing=bool(body),
                                       errors="strict")
    except (ValueError, UnicodeDecodeError) as e:
        raise Violation(f"malformed form: {e}")
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        raise Violation(f"repeated form keys: {keys}")
    if urllib.parse.urlencode(sorted(pairs)) != body:
        raise Violation("form is not in canonical form (sorted keys, query escaping)")
    form = dict(pairs)
    missing = set(required) - set(form)
    extra = set(form) - set(required) - set(optional)
    if missing or extra:
        raise Violation(f"form fields: missing {sorted(missing)}, unexpected {sorted(extra)}")
    return form


def parse_json(body, fields):
    """fields: key -> predicate on the value. Exactly these keys, canonical bytes."""
    try:
        obj = json.loads(body)
    except ValueError as e:
        raise Violation(f"body is not JSON: {e}")
    if not isinstance(obj, dict) or set(obj) != set(fields):
        raise Violation(f"JSON keys: want {sorted(fields)}, got {sorted(obj) if isinstance(obj, dict) else obj!r}")
    if canonical_json(obj) != body:
        raise Violation("JSON body is not compact with sorted keys")
    for key, ok in fields.items():
        if not ok(obj[key]):
            raise Violation(f"JSON field {key} has the wrong type or value: {obj[key]!r}")
    return obj


def is_str(v):
    return isinstance(v, str)


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def is_delegates(v):
    return v is None or (isinstance(v, dict) and all(
        isinstance(accts, list) and all(isinstance(a, str) for a in accts) for accts in v.values()))


class Handler(JSONHandler):
    def answer(self, status, content_type, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.status = status

    def answer_json(self, status, obj):
        self.answer(status, JSON_TYPE, json.dumps(obj))

    def do_GET(self):
        self.handle_any("GET")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_POST(self):
        self.handle_any("POST")

    def handle_any(self, method):
        self.status = 0
        violation = None
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            body = raw.decode("utf-8")
        except UnicodeDecodeError:
            body = raw.decode("latin-1")
        try:
            with open(STATE) as f:
                self.state = json.load(f)
            self.route(method, body)
        except Violation as v:
            violation = str(v)
            self.answer(400, "text/plain", "peer: " + violation)
        with open(LOG, "a") as log:
            log.write(json.dumps({"method": method, "path": self.path, "body": body, "status": self.status,
                                  "headers": {k.lower(): v for k, v in self.headers.items()},
                                  "violation": violation}) + "\n")

    def not_found(self):
        self.answer(404, "text/html", "<html><head><title>404 Not Found</title></head>"
                                      "<body><h1>Not Found</h1></body></html>")

    def route(self, method, body):
        login = urllib.parse.urlsplit(self.state["login_uri"])
        base = "/" + login.path.strip("/") if login.path.strip("/") else ""
        path, _, query = self.path.partition("?")
        if path == "/.well-known/configuration" and not query:
            if method != "GET":
                return self.answer(405, "text/plain", "method not allowed")
            if "well_known" not in self.state:
                return self.not_found()
            return self.answer_json(200, self.state["well_known"])
        if path == base + "/select-provider":
            if method != "GET":
                return self.answer(405, "text/plain", "method not allowed")
            self.check_host(login)
            return self.select_provider(login, query)
        # Every endpoint but the code exchange is called without the login URI's query;
        # the code exchange keeps it.
        endpoints = {
            base + "/sts/v1/token": ("sts", FORM, self.token_exchange, ""),
            base + "/oauth/v1alpha1/revoke": ("revoke", FORM, self.revoke, ""),
            base + "/oauth/v1alpha1/token": ("code_exchange", FORM, self.code_exchange, login.query),
            base + "/v1/token/rc:defer": ("defer", JSON_TYPE, self.defer, ""),
            base + "/v1/token/rc:undefer": ("undefer", JSON_TYPE, self.undefer, ""),
            base + "/v1/admin/sessions:list": ("list", JSON_TYPE, self.list_sessions, ""),
            base + "/v1/admin/sessions:revoke": ("revoke_sessions", JSON_TYPE, self.revoke_sessions, ""),
        }
        if path not in endpoints:
            return self.not_found()
        name, content_type, handler, want_query = endpoints[path]
        if query != want_query or ("?" in self.path) != bool(want_query):
            raise Violation(f"query {query!r}, want {want_query!r}")
        if method != "POST":
            return self.answer(405, "text/plain", "method not allowed")
        self.check_host(login)
        if self.headers.get("Content-Type") != content_type:
            raise Violation(f"Content-Type {self.headers.get('Content-Type')!r}, want {content_type!r}")
        if len(self.headers.get_all("Authorization") or []) > 1:
            raise Violation("more than one Authorization header")
        result = handler(body)
        fault = self.state.get("faults", {}).get(name)
        if fault:
            return self.answer(fault["status"], fault.get("content_type", "text/html"), fault["body"])
        status, obj = result
        self.answer_json(status, obj)

    def check_host(self, login):
        if self.headers.get("Host") != login.netloc:
            raise Violation(f"Host {self.headers.get('Host')!r}, want {login.netloc!r}")

    def select_provider(self, login, query):
        """The sign-in page of the front channel, for the loopback callback the query names."""
        pairs = parse_query(query)
        own = dict(urllib.parse.parse_qsl(login.query, keep_blank_values=True))
        q = dict(pairs)
        for key, value in own.items():
            if q.get(key) != value:
                raise Violation(f"the login URI's query parameter {key}={value!r} was not kept")
        required = {"address", "code_challenge", "code_challenge_method", "nonce", "port"}
        missing = required - set(q)
        extra = set(q) - required - {"audience"} - set(own)
        if missing or extra:
            raise Violation(f"front-channel query: missing {sorted(missing)}, unexpected {sorted(extra)}")
        if q["code_challenge_method"] != "S256":
            raise Violation(f"code_challenge_method {q['code_challenge_method']!r}, want 'S256'")
        if len(q["code_challenge"]) != 43 or not BASE64URL.fullmatch(q["code_challenge"]):
            raise Violation(f"code_challenge {q['code_challenge']!r} is not 43 characters of base64url")
        nonce = q["nonce"]
        if len(nonce) != 24 or not nonce.endswith("==") or not BASE64URL.fullmatch(nonce[:22]):
            raise Violation(f"nonce {nonce!r} is not 16 bytes of padded base64url")
        if q["address"] not in ("127.0.0.1", "::1"):
            raise Violation(f"address {q['address']!r} is not a loopback address")
        if not q["port"].isdigit() or not 0 < int(q["port"]) < 65536 or q["port"] != str(int(q["port"])):
            raise Violation(f"port {q['port']!r}")
        if "audience" in q and not q["audience"]:
            raise Violation("an empty audience is left out, not sent empty")
        code = "code-" + secrets.token_urlsafe(16)
        codes[code] = {"challenge": q["code_challenge"], "audience": q.get("audience", ""), "used": False}
        host = f"[{q['address']}]" if ":" in q["address"] else q["address"]
        callback = f"http://{host}:{q['port']}"
        submit = self.state.get("front_channel_submit", "code")
        script = "" if submit == "none" else \
            f'<script>document.getElementById("{submit}-form").submit();</script>\n'
        e = lambda v: html.escape(v, quote=True)  # noqa: E731
        page = (
            '<!DOCTYPE html>\n<html lang="en">\n<head><meta charset="utf-8"><title>Gatehouse sign-in</title></head>\n'
            "<body>\n"
            f'<form id="code-form" method="POST" action="{e(callback)}/create_kubeconfig">\n'
            f'<input type="hidden" name="code" value="{e(code)}">\n'
            f'<input type="hidden" name="nonce" value="{e(nonce)}">\n'
            '<button type="submit">Continue</button>\n</form>\n'
            f'<form id="aws-form" method="POST" action="{e(callback)}/aws/token">\n'
            f'<input type="text" name="region" value="{e(self.state.get("aws_region", "us-east-1"))}">\n'
            '<button type="submit">Sign in with AWS</button>\n</form>\n'
            f"{script}</body>\n</html>\n")
        self.answer(200, "text/html; charset=utf-8", page)

    def publish(self, token, user, audience):
        """Tells an API server of the test which tokens were issued to whom, for which
        cluster (state "issued_tokens_file": {token: {"user", "audience"}})."""
        name = self.state.get("issued_tokens_file")
        if not name:
            return
        with open(name) as f:
            tokens = json.load(f)
        tokens[token] = {"user": user, "audience": audience}
        with open(name + ".tmp", "w") as f:
            json.dump(tokens, f)
        os.rename(name + ".tmp", name)

    def code_exchange(self, body):
        """Redeems a code of the front channel, once, against its PKCE verifier."""
        self.no_authorization()
        form = parse_form(body, ["code", "code_verifier", "grant_type"])
        if form["grant_type"] != "authorization_code":
            return 400, {"error": "unsupported_grant_type", "error_description": form["grant_type"]}
        verifier = form["code_verifier"]
        if not re.fullmatch(r"[A-Za-z0-9._~-]{43,128}", verifier):
            return 400, {"error": "invalid_request", "error_description": "malformed verifier"}
        record = codes.get(form["code"])
        if record is None or record["used"]:
            return 400, {"error": "invalid_grant", "error_description": "unknown or used code"}
        record["used"] = True
        digest = hashlib.sha256(verifier.encode()).digest()
        if base64.urlsafe_b64encode(digest).rstrip(b"=").decode() != record["challenge"]:
            return 400, {"error": "invalid_grant", "error_description": "bad verifier"}
        expires_in = self.state.get("code_expires_in", 3600)
        token = "login-" + secrets.token_urlsafe(16)
        login_issued[token] = {"user": self.state.get("front_channel_user", "front-channel-user"),
                               "expires_at": time.time() + (3600 if expires_in is None else expires_in)}
        self.publish(token, login_issued[token]["user"], record["audience"])
        answer = {"access_token": token, "token_type": "Bearer"}
        if expires_in is not None:
            answer["expires_in"] = expires_in
        return 200, answer

    def aws_user(self, subject):
        """The user a pre-signed caller-identity request stands for, or None."""
        if not subject.startswith(AWS_TOKEN_PREFIX):
            return None
        encoded = subject[len(AWS_TOKEN_PREFIX):]
        try:
            url = base64.urlsafe_b64decode(encoded + "=" * (-len(encoded) % 4)).decode()
        except ValueError:
            return None
        parts = urllib.parse.urlsplit(url)
        q = dict(urllib.parse.parse_qsl(parts.query))
        if (parts.scheme != "https" or not parts.hostname or not parts.hostname.startswith("sts.")
                or q.get("Action") != "GetCallerIdentity" or not q.get("X-Amz-Signature")
                or "x-k8s-aws-id" not in q.get("X-Amz-SignedHeaders", "").split(";")):
            return None
        return self.state.get("aws_user") or "aws:" + q.get("X-Amz-Credential", "").split("/")[0]

    def no_authorization(self):
        if self.headers.get("Authorization") is not None:
            raise Violation("this endpoint takes no Authorization header")

    def token_exchange(self, body):
        self.no_authorization()
        if self.headers.get("Connection") != "close":
            raise Violation(f"Connection {self.headers.get('Connection')!r}, want 'close'")
        form = parse_form(body, ["audience", "grant_type", "requested_token_type", "subject_token",
                                 "subject_token_type"], ["actor_token", "actor_token_type"])
        if ("actor_token" in form) != ("actor_token_type" in form):
            raise Violation("actor_token and actor_token_type come together")
        if form["grant_type"] != GRANT_TOKEN_EXCHANGE or form["requested_token_type"] != ACCESS_TOKEN:
            raise Violation("wrong grant_type or requested_token_type")
        subject, kind = form["subject_token"], form["subject_token_type"]
        user, admin = None, False
        if kind == LOGIN_TOKEN:
            record = self.state.get("login_tokens", {}).get(subject) or login_issued.get(subject)
            if record is None or subject in revoked:
                return 400, {"error": "invalid_grant", "error_description": "unknown subject token"}
            if record["expires_at"] <= time.time():
                return 400, {"error": "invalid_grant", "error_description": "expired"}
            user, admin = record["user"], record.get("admin", False)
        elif kind == SERVICE_ACCOUNT:
            user = self.state.get("service_accounts", {}).get(subject)
        elif kind == JWT:
            record = self.state.get("rc_tokens", {}).get(subject)
            actor_ok = (form.get("actor_token_type") == SERVICE_ACCOUNT and
                        form.get("actor_token") in self.state.get("service_accounts", {}))
            if record and not actor_ok:
                return 400, {"error": "invalid_request", "error_description": "an RC token needs its actor"}
            user = record and record["user"]
        elif kind == AWS_TOKEN:
            user = self.aws_user(subject)
        else:
            return 400, {"error": "invalid_request", "error_description": "unsupported subject_token_type"}
        if user is None:
            return 400, {"error": "invalid_grant", "error_description": "unknown subject token"}
        token = "sts-" + secrets.token_urlsafe(16)
        issued[token] = {"audience": form["audience"], "user": user, "admin": admin}
        self.publish(token, user, form["audience"])
        return 200, {"access_token": token, "issued_token_type": ACCESS_TOKEN, "token_type": "Bearer",
                     "expires_in": STS_LIFETIME}

    def revoke(self, body):
        self.no_authorization()
        form = parse_form(body, ["token", "token_type_hint"])
        if form["token_type_hint"] != "login_token":
            return 400, {"error": "unsupported_token_type", "error_description": "only login tokens are revoked"}
        revoked.add(form["token"])  # unknown tokens are no error (RFC 7009)
        return 200, {}

    def service_account(self):
        """The caller of the RC-token endpoints: a bearer service-account token."""
        auth = self.headers.get("Authorization")
        if auth is None:
            return None, (401, {"code": 16, "message": "missing service account token"})
        if not auth.startswith("Bearer ") or auth[7:] not in self.state.get("service_accounts", {}):
            return None, (403, {"code": 7, "message": "permission denied"})
        return self.state["service_accounts"][auth[7:]], None

    def defer(self, body):
        req = parse_json(body, {"allow_cap_ttl": lambda v: isinstance(v, bool),
                                "delegated_kubernetes_service_accounts": is_delegates,
                                "rc_token": is_str, "ttl_seconds": is_int})
        _, refused = self.service_account()
        if refused:
            return refused
        if req["rc_token"] not in self.state.get("rc_tokens", {}):
            return 400, {"code": 3, "message": "invalid rc token"}
        if req["ttl_seconds"] <= 0:
            return 400, {"code": 3, "message": "ttl_seconds must be positive"}
        token = "drc-" + secrets.token_urlsafe(16)
        deferred[token] = req["rc_token"]
        return 200, {"deferred_rc_token": token}

    def undefer(self, body):
        req = parse_json(body, {"deferred_rc_token": is_str})
        _, refused = self.service_account()
        if refused:
            return refused
        if req["deferred_rc_token"] not in deferred:
            return 404, {"code": 5, "message": "deferred rc token not found"}
        return 200, {"rc_token": deferred[req["deferred_rc_token"]]}

    def administrator(self):
        """The caller of the admin endpoints: a token exchanged for the login URI."""
        auth = self.headers.get("Authorization", "")
        grant = issued.get(auth[7:]) if auth.startswith("Bearer ") else None
        if grant is None or grant["audience"] != self.state["login_uri"]:
            return (401, {"code": 16, "message": "unauthenticated"})
        if not grant["admin"]:
            return (403, {"code": 7, "message": "permission denied"})
        return None

    def live_sessions(self):
        return [s for s in self.state.get("sessions", []) if "user:" + s["user_id"] not in revoked]

    def list_sessions(self, body):
        req = parse_json(body, {"page_size": is_int, "page_token": is_str})
        refused = self.administrator()
        if refused:
            return refused
        if req["page_size"] <= 0:
            return 400, {"code": 3, "message": "page_size must be positive"}
        token = req["page_token"]
        if token and not (token.startswith("p") and token[1:].isdigit()):
            return 400, {"code": 3, "message": "bad page token"}
        start = int(token[1:]) if token else 0
        sessions = self.live_sessions()
        end = start + req["page_size"]
        next_token = f"p{end}" if end < len(sessions) else ""
        if self.state.get("repeat_page_token"):
            next_token = f"p{req['page_size']}"
        if self.state.get("endless_pages"):
            next_token = f"p{end}"
        return 200, {"sessions": sessions[start:end], "next_page_token": next_token}

    def revoke_sessions(self, body):
        req = parse_json(body, {"user": is_str})
        refused = self.administrator()
        if refused:
            return refused
        affected = sum(1 for s in self.live_sessions() if s["user_id"] == req["user"])
        revoked.add("user:" + req["user"])
        return 200, {"num_sessions_affected": affected}


if __name__ == "__main__":
    serve(Handler, PORT_FILE, LIFETIME, CERT, KEY)
