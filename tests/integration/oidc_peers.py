#!/usr/bin/env python3
"""Local HTTPS peers for the token tests, on 127.0.0.1 only:
  - an API server: any path under /api or /apis, or /x, records the Authorization header;
  - an OpenID provider: discovery at /.well-known/openid-configuration and a token
    endpoint at /token that records each request and answers from a scenario file.

usage: oidc_peers.py CERT KEY WORKDIR
Writes WORKDIR/port once listening; appends one JSON line per request to WORKDIR/log.
The token endpoint answers with WORKDIR/scenario.json, re-read on every request:
  {"status": 200, "body": {...}, "reject_basic": false, "delay": 0}
With reject_basic, a request that carries an Authorization header gets 401; with
delay, the answer comes that many seconds after the request was recorded.
Stops by itself after 120 s in case the test that started it dies.
"""
import base64
import json
import os
import sys
import threading
import time
import urllib.parse

from peerlib import JSONHandler, serve

cert, key, workdir = sys.argv[1:4]
log_lock = threading.Lock()


def record(entry):
    with log_lock, open(os.path.join(workdir, "log"), "a") as f:
        f.write(json.dumps(entry) + "\n")


class Handler(JSONHandler):
    def base(self):
        return "https://127.0.0.1:%d" % self.server.server_address[1]

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/.well-known/openid-configuration":
            record({"kind": "discovery"})
            self.send_json(200, {
                "issuer": self.base(),
                "authorization_endpoint": self.base() + "/auth",
                "token_endpoint": self.base() + "/token",
                "jwks_uri": self.base() + "/keys",
            })
            return
        auth = self.headers.get("Authorization", "")
        record({"kind": "api", "path": path, "authorization": auth})
        if not auth.startswith("Bearer "):
            self.send_json(401, {"kind": "Status", "apiVersion": "v1", "status": "Failure", "code": 401})
            return
        self.send_json(200, {"ok": True})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length).decode()
        form = urllib.parse.parse_qs(raw, keep_blank_values=True)
        auth = self.headers.get("Authorization", "")
        basic = None
        if auth.startswith("Basic "):
            user, _, pw = base64.b64decode(auth[6:]).decode().partition(":")
            basic = [urllib.parse.unquote_plus(user), urllib.parse.unquote_plus(pw)]
        record({"kind": "token", "path": self.path, "content_type": self.headers.get("Content-Type", ""),
                "basic": basic, "form": {k: v[0] for k, v in form.items()}})
        with open(os.path.join(workdir, "scenario.json")) as f:
            scenario = json.load(f)
        time.sleep(scenario.get("delay", 0))
        if scenario.get("reject_basic") and auth:
            self.send_json(401, {"error": "invalid_client"})
            return
        self.send_json(scenario.get("status", 200), scenario.get("body", {}))


serve(Handler, os.path.join(workdir, "port"), 120, cert, key)
