#!/usr/bin/env python3
"""A stand-in Kubernetes API server for the demo, on 127.0.0.1 over HTTPS: every GET
needs a bearer token; it answers with a Namespace whose annotation names the person in
the ID token it was shown (the token itself, or the ID token inside a combo token).

usage: apiserver.py CERT KEY PORT_FILE LOG_FILE LIFETIME_SECONDS

With GATEHOUSE_TOKENS naming a JSON file {token: {"user": U, "audience": A}} (the
tokens a Gatehouse stand-in issued) and GATEHOUSE_AUDIENCE naming this cluster, it
accepts those tokens instead, when they were issued for this cluster.
"""
import base64
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from peerlib import JSONHandler, serve  # noqa: E402

CERT, KEY, PORT_FILE, LOG, LIFETIME = sys.argv[1:6]


def b64(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def fields(data):
    """The length-delimited fields of a protocol-buffer message: {number: bytes}."""
    out, i = {}, 0
    while i < len(data):
        key, shift = 0, 0
        while True:
            b = data[i]; i += 1
            key |= (b & 0x7F) << shift; shift += 7
            if b < 0x80:
                break
        if key & 7 != 2:
            raise ValueError("unexpected wire type")
        n, shift = 0, 0
        while True:
            b = data[i]; i += 1
            n |= (b & 0x7F) << shift; shift += 7
            if b < 0x80:
                break
        out[key >> 3] = data[i:i + n]; i += n
    return out


def id_token_of(bearer):
    if bearer.count(".") == 2:
        return bearer, "an ID token"
    inner = fields(fields(base64.b64decode(bearer))[1])
    return inner[1].decode(), "a combo token (ID token and access token)"


def gatehouse_claims(bearer):
    with open(os.environ["GATEHOUSE_TOKENS"]) as f:
        grant = json.load(f)[bearer]
    if grant["audience"] != os.environ["GATEHOUSE_AUDIENCE"]:
        raise ValueError("issued for another cluster")
    return "a Gatehouse token", {"sub": grant["user"], "iss": "gatehouse"}


class Handler(JSONHandler):
    def do_GET(self):
        auth = self.headers.get("Authorization", "")
        try:
            if os.environ.get("GATEHOUSE_TOKENS"):
                kind, claims = gatehouse_claims(auth.removeprefix("Bearer "))
            else:
                token, kind = id_token_of(auth.removeprefix("Bearer "))
                claims = json.loads(b64(token.split(".")[1]))
        except Exception:
            self.send_json(401, {"kind": "Status", "apiVersion": "v1", "status": "Failure", "code": 401,
                              "message": "Unauthorized"})
            return
        with open(LOG, "a") as f:
            f.write("API server: %s %s with %s for %s (issuer %s)\n" % (
                self.command, self.path, kind, claims.get("sub"), claims.get("iss")))
        self.send_json(200, {"kind": "Namespace", "apiVersion": "v1",
                          "metadata": {"name": "default", "annotations": {"demo/user": claims.get("sub", "")}}})


serve(Handler, PORT_FILE, LIFETIME, CERT, KEY)
