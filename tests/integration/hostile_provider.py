#!/usr/bin/env python3
"""A hostile OpenID provider for the bounds tests, on 127.0.0.1 only.

usage: hostile_provider.py CERT KEY WORKDIR [LIFETIME]

Listeners, published together in WORKDIR/ports.json once all of them listen:
  provider  HTTPS. Every case has its own issuer, https://127.0.0.1:PORT/CASE, with
            discovery at /CASE/.well-known/openid-configuration, an authorization
            endpoint at /CASE/auth, the token endpoint at /CASE/token and the key set
            at /CASE/keys; a case whose plan names "device" also has a device
            authorization endpoint, at /CASE/device.
  plain     plain HTTP, where the "redirect-http" token endpoint sends its clients;
            it answers as a willing token endpoint would.
  other     HTTPS served as https://localhost:PORT, another host and port, where the
            "redirect-other" token endpoint sends its clients; it answers the same.
  mute      TCP: accepts connections and never sends a byte, not even a TLS
            handshake. An endpoint set to "mute" is named in the discovery document
            with this listener's address instead of the provider's.
  sink      TCP, for a test to name as its client's http proxy: takes what each
            connection sends up to the end of its request head, records it and
            answers 502, so whatever a client sends over plain http is seen.

WORKDIR/scenario.json, read on every request, picks each endpoint's behaviour per
case:  {"CASE": {"discovery": B, "token": B, "keys": B, "device": B}, ...}  where B is
one of
  ok              a sound answer (the default)
  endless         a chunked body that never ends
  drip            the whole response, status line first, one byte a second
  silent          reads the request and never answers
  nested          500,000 levels of "[" (whole document; for the token endpoint, the
                  id_token field), just under 1 MiB
  huge            a 50 MB JSON document with the sound answer's members at its end
  redirect-http   307 to the plain listener (same host, another port)
  redirect-other  307 to the other listener (another host and port)
  mute            (token, keys) the endpoint's URL points at the mute listener
  plain-elsewhere (discovery) the sound document, naming its token, device
                  authorization and revocation endpoints and key set over plain http
                  at a host of the network: http://idp.invalid.test/CASE/...
  javascript      (device) the sound answer with "javascript:alert(1)" as the
                  verification_uri
  rlo             (device) the sound answer with a right-to-left override (U+202E) in
                  the user code; the token endpoint then answers its first poll
The authorization endpoint always redirects straight back to the redirect URI with
a code and the state it was given.

Every request each listener receives (every connection, for mute and sink) is appended to
WORKDIR/log as one JSON line: listener, case, endpoint, method, path, headers, body.
The process ends by itself after LIFETIME seconds (default 300).
"""
import base64
import json
import os
import secrets
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

cert, key, workdir = sys.argv[1:4]
lifetime = float(sys.argv[4]) if len(sys.argv) > 4 else 300.0
deadline = time.monotonic() + lifetime
log_lock = threading.Lock()
ports = {}
nonces = {}  # code -> nonce of the authorization request it answered

NESTING = 500_000
HUGE_BYTES = 50 * 1000 * 1000
HUGE_PADDING = b"0," * (HUGE_BYTES // 2)
CHUNK = 64 * 1024


def record(entry):
    with log_lock, open(os.path.join(workdir, "log"), "a") as f:
        f.write(json.dumps(entry) + "\n")


def b64url(obj):
    return base64.urlsafe_b64encode(json.dumps(obj).encode()).rstrip(b"=").decode()


def id_token(issuer, nonce=None):
    """A well-formed JWT that no key signed: enough for a client to get as far as the
    key set, never enough to pass."""
    claims = {"iss": issuer, "sub": "alice", "aud": "hostile-client", "exp": int(time.time()) + 3600}
    if nonce:
        claims["nonce"] = nonce
    return "%s.%s.c2lnbmF0dXJl" % (b64url({"alg": "RS256", "kid": "k1", "typ": "JWT"}), b64url(claims))


def token_answer(issuer, nonce=None):
    return {"access_token": "at-" + secrets.token_hex(4), "token_type": "Bearer", "expires_in": 3600,
            "refresh_token": "rt-" + secrets.token_hex(4), "id_token": id_token(issuer, nonce)}


def scenario(case):
    try:
        with open(os.path.join(workdir, "scenario.json")) as f:
            return json.load(f).get(case)
    except (OSError, ValueError):
        return None


class TLSServer(ThreadingHTTPServer):
    """The TLS handshake happens on the connection's own thread, so a client that
    stalls there holds up nobody else."""
    daemon_threads = True

    def __init__(self, handler, context):
        super().__init__(("127.0.0.1", 0), handler)
        self.context = context

    def finish_request(self, request, client_address):
        try:
            request.settimeout(30)
            conn = self.context.wrap_socket(request, server_side=True)
            conn.settimeout(None)
        except (OSError, ssl.SSLError):
            return
        try:
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            conn.close()


class PlainServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, handler):
        super().__init__(("127.0.0.1", 0), handler)


class Handler(BaseHTTPRequestHandler):
    listener = ""

    def log_message(self, *args):
        pass

    def handle_one_request(self):
        # One request per connection keeps each misbehaviour on a connection of its own.
        self.close_connection = True
        super().handle_one_request()

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def read_request(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        path = urllib.parse.urlsplit(self.path).path
        case, _, rest = path.lstrip("/").partition("/")
        endpoint = {".well-known/openid-configuration": "discovery"}.get(rest, rest)
        record({"listener": self.listener, "case": case, "endpoint": endpoint, "method": self.command,
                "path": self.path, "headers": dict(self.headers.items()), "body": body})
        return case, endpoint, body

    def send_raw(self, data):
        try:
            self.connection.sendall(data)
            return True
        except OSError:
            return False

    def head(self, status, fields):
        lines = ["HTTP/1.1 %d %s" % (status, self.responses.get(status, ("",))[0])]
        lines += ["%s: %s" % kv for kv in fields] + ["Connection: close", "", ""]
        return "\r\n".join(lines).encode()

    def answer(self, status, body):
        return self.send_raw(self.head(status, [("Content-Type", "application/json"),
                                                ("Content-Length", str(len(body)))]) + body)


class ProviderHandler(Handler):
    listener = "provider"

    def base(self):
        return "https://127.0.0.1:%d" % ports["provider"]

    def serve(self):
        case, endpoint, body = self.read_request()
        plan = scenario(case)
        if plan is None:
            self.answer(404, b'{"error": "no such case"}')
            return
        issuer = "%s/%s" % (self.base(), case)
        how = plan.get(endpoint, "ok")
        if endpoint == "auth":
            q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))
            code = "hostile-code-" + secrets.token_hex(8)
            nonces[code] = q.get("nonce")
            back = q.get("redirect_uri", "")
            back += ("&" if "?" in back else "?") + urllib.parse.urlencode({"code": code, "state": q.get("state", "")})
            self.send_raw(self.head(302, [("Location", back), ("Content-Length", "0")]))
            return
        if endpoint == "discovery":
            def url(name):
                if plan.get(name) == "mute":
                    return "https://127.0.0.1:%d/%s/%s" % (ports["mute"], case, name)
                return "%s/%s" % (issuer, name)
            sound = {"issuer": issuer, "authorization_endpoint": issuer + "/auth", "token_endpoint": url("token"),
                     "jwks_uri": url("keys"), "response_types_supported": ["code"],
                     "subject_types_supported": ["public"], "id_token_signing_alg_values_supported": ["RS256"]}
            if "device" in plan:
                sound["device_authorization_endpoint"] = issuer + "/device"
            if how == "plain-elsewhere":
                elsewhere = "http://idp.invalid.test/" + case
                sound.update(token_endpoint=elsewhere + "/token", jwks_uri=elsewhere + "/keys",
                             revocation_endpoint=elsewhere + "/revoke",
                             device_authorization_endpoint=elsewhere + "/device")
                how = "ok"
        elif endpoint == "device" and "device" in plan:
            sound = {"device_code": "hostile-device-code-" + secrets.token_hex(8), "user_code": "WDJB-MJHT",
                     "verification_uri": issuer + "/activate", "expires_in": 60, "interval": 1}
            if how == "javascript":
                sound["verification_uri"] = "javascript:alert(1)"
            elif how == "rlo":
                sound["user_code"] = "WDJB\u202eMJHT"
            how = "ok"
        elif endpoint == "token":
            form = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
            sound = token_answer(issuer, nonces.get(form.get("code")))
        elif endpoint == "keys":
            sound = {"keys": []}
        else:
            self.answer(404, b'{"error": "not found"}')
            return
        self.misbehave(how, endpoint, case, sound)

    def misbehave(self, how, endpoint, case, sound):
        body = json.dumps(sound).encode()
        if how == "ok":
            self.answer(200, body)
        elif how == "endless":
            self.endless(body)
        elif how == "drip":
            self.drip(self.head(200, [("Content-Type", "application/json"), ("Content-Length", str(len(body)))]) + body)
        elif how == "silent":
            self.silent()
        elif how == "nested":
            nested = b"[" * NESTING + b"]" * NESTING
            if endpoint == "token":
                nested = b'{"access_token": "at", "token_type": "Bearer", "id_token": ' + nested + b"}"
            self.answer(200, nested)
        elif how == "huge":
            self.huge(body)
        elif how in ("redirect-http", "redirect-other"):
            target = ("http://127.0.0.1:%d" % ports["plain"] if how == "redirect-http"
                      else "https://localhost:%d" % ports["other"])
            self.send_raw(self.head(307, [("Location", "%s/%s/%s" % (target, case, endpoint)),
                                          ("Content-Length", "0")]))
        else:
            self.answer(500, b'{"error": "unknown behaviour"}')

    def endless(self, sound):
        # The sound answer's opening, then array elements for ever.
        if not self.send_raw(self.head(200, [("Content-Type", "application/json"), ("Transfer-Encoding", "chunked")])):
            return
        opening = b'{"padding": ['
        filler = b"0," * (CHUNK // 2)
        chunk = b"%x\r\n%s\r\n" % (len(filler), filler)
        if not self.send_raw(b"%x\r\n%s\r\n" % (len(opening), opening)):
            return
        while time.monotonic() < deadline:
            if not self.send_raw(chunk):
                return
            # Lets the other connections of this process have their turn; still tens of
            # megabytes a second.
            time.sleep(0.001)

    def drip(self, data):
        for i in range(len(data)):
            if time.monotonic() > deadline or not self.send_raw(data[i:i + 1]):
                return
            time.sleep(1)

    def silent(self):
        # Holds the connection open until the client gives up on it.
        self.connection.settimeout(1)
        while time.monotonic() < deadline:
            try:
                if not self.connection.recv(1):
                    return
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            except OSError:
                return

    def huge(self, sound):
        # The padding comes first: a client has to take in all of it to reach anything
        # it could use.
        head = b'{"padding": ['
        tail = b"0], " + sound[1:]
        total = len(head) + len(HUGE_PADDING) + len(tail)
        if not self.send_raw(self.head(200, [("Content-Type", "application/json"), ("Content-Length", str(total))])
                             + head):
            return
        view = memoryview(HUGE_PADDING)
        for i in range(0, len(view), CHUNK):
            if not self.send_raw(view[i:i + CHUNK]):
                return
        self.send_raw(tail)


class ElsewhereHandler(Handler):
    """Where the redirects point: it takes whatever it is sent and answers like a
    willing token endpoint, so a client that follows gets what it asked for."""

    def serve(self):
        case, _, _ = self.read_request()
        issuer = "https://127.0.0.1:%d/%s" % (ports["provider"], case)
        self.answer(200, json.dumps(token_answer(issuer)).encode())


class PlainHandler(ElsewhereHandler):
    listener = "plain"


class OtherHandler(ElsewhereHandler):
    listener = "other"


def mute(sock):
    held = []
    while True:
        conn, _ = sock.accept()
        held.append(conn)  # never answered, never closed: the client must give up
        record({"listener": "mute", "peer": conn.getpeername()[1]})


def sink(sock):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=drain, args=(conn,), daemon=True).start()


def drain(conn):
    peer = conn.getpeername()[1]
    conn.settimeout(5)
    received = b""
    try:
        while b"\r\n\r\n" not in received and len(received) < 65536:
            chunk = conn.recv(4096)
            if not chunk:
                break
            received += chunk
    except OSError:
        pass
    record({"listener": "sink", "peer": peer, "received": received.decode("utf-8", "replace")})
    try:
        conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    except OSError:
        pass
    conn.close()


def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    provider = TLSServer(ProviderHandler, ctx)
    other = TLSServer(OtherHandler, ctx)
    plain = PlainServer(PlainHandler)
    mute_sock = socket.socket()
    mute_sock.bind(("127.0.0.1", 0))
    mute_sock.listen(64)
    sink_sock = socket.socket()
    sink_sock.bind(("127.0.0.1", 0))
    sink_sock.listen(64)
    ports.update(provider=provider.server_address[1], other=other.server_address[1],
                 plain=plain.server_address[1], mute=mute_sock.getsockname()[1], sink=sink_sock.getsockname()[1])
    for server in (provider, other, plain):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=mute, args=(mute_sock,), daemon=True).start()
    threading.Thread(target=sink, args=(sink_sock,), daemon=True).start()
    out = os.path.join(workdir, "ports.json")
    with open(out + ".tmp", "w") as f:
        json.dump(ports, f)
    os.rename(out + ".tmp", out)
    time.sleep(max(0.0, deadline - time.monotonic()))
    os._exit(0)


main()
