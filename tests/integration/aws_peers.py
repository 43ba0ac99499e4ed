"""Loopback stand-ins for the AWS services a credential search talks to.

    aws_peers.py WORKDIR

Serves on 127.0.0.1 (port written to WORKDIR/port), logging one JSON line per request
to WORKDIR/log:
  POST /            STS: AssumeRole (its SigV4 Authorization header is checked with
                    botocore against the keys in WORKDIR/keys.json) and
                    AssumeRoleWithWebIdentity; answers with credentials derived from
                    the role ARN.
  PUT  /latest/api/token and GET /latest/meta-data/iam/security-credentials/[role]
                    instance metadata, session token required (with WORKDIR/imds_v1_only:
                    no session tokens, as an older service).
  GET  /container   container credentials; the Authorization header must be "ctok".
  GET  /federation/credentials
                    the SSO portal's GetRoleCredentials: the x-amz-sso_bearer_token
                    header must be one of the access tokens in WORKDIR/sso_tokens.json,
                    else 401 UnauthorizedException.
Ends by itself after 5 minutes.
"""
import datetime
import hashlib
import json
import os
import sys
import threading
import urllib.parse

import botocore.auth
import botocore.awsrequest
import botocore.credentials

from peerlib import JSONHandler, freeze_botocore_clock, serve

work = sys.argv[1]
log_lock = threading.Lock()
IMDS_TOKEN = "imds-session-token"
ROLE = "node-role"


def log(entry):
    with log_lock, open(os.path.join(work, "log"), "a") as f:
        f.write(json.dumps(entry) + "\n")


def issued(role_arn, kind):
    # Deterministic per role, so botocore and the program under test get the same keys.
    digest = hashlib.sha256(f"{kind}:{role_arn}".encode()).hexdigest().upper()
    return {"AccessKeyId": "ASIA" + digest[:16], "SecretAccessKey": "s-" + digest[16:40],
            "SessionToken": "t-" + digest[40:]}


def known_keys():
    try:
        with open(os.path.join(work, "keys.json")) as f:
            keys = json.load(f)
    except FileNotFoundError:
        keys = {}
    return keys


def signature_ok(handler, body, issued_keys):
    auth = handler.headers.get("Authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return False, "no SigV4 Authorization header"
    fields = dict(part.strip().split("=", 1) for part in auth[len("AWS4-HMAC-SHA256 "):].split(","))
    akid, date, region, service, _ = fields["Credential"].split("/")
    # Keys this server handed out may sign the next hop of a role chain.
    secret = {**known_keys(), **issued_keys}.get(akid)
    if secret is None:
        return False, f"unknown access key {akid}"
    secret_key, token = secret if isinstance(secret, list) else (secret, None)
    signed = fields["SignedHeaders"].split(";")
    headers = {name: handler.headers.get(name) for name in signed if name != "host"}
    request = botocore.awsrequest.AWSRequest(
        method="POST", url=f"http://{handler.headers['Host']}{handler.path}", data=body, headers=headers)
    freeze_botocore_clock(handler.headers["X-Amz-Date"])
    signer = botocore.auth.SigV4Auth(botocore.credentials.Credentials(akid, secret_key, token), service, region)
    signer.add_auth(request)
    if request.headers["Authorization"] != auth:
        return False, "signature does not match botocore's"
    return True, f"signed by {akid} for {region}/{service}"


issued_secrets = {}


class Handler(JSONHandler):
    def reply(self, status, body, ctype="text/xml"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        form = dict(urllib.parse.parse_qsl(body.decode()))
        action = form.get("Action")
        entry = {"kind": "sts", "action": action, "role": form.get("RoleArn"),
                 "session": form.get("RoleSessionName"), "external_id": form.get("ExternalId")}
        if action == "AssumeRole":
            ok, why = signature_ok(self, body, issued_secrets)
            entry["signature"] = why
            if not ok:
                log(entry)
                return self.reply(403, "<ErrorResponse><Error><Type>Sender</Type><Code>SignatureDoesNotMatch"
                                       f"</Code><Message>{why}</Message></Error></ErrorResponse>")
            kind = "role"
        elif action == "AssumeRoleWithWebIdentity":
            entry["web_identity_token"] = form.get("WebIdentityToken")
            if form.get("WebIdentityToken") != "web-token-123":
                log(entry)
                return self.reply(400, "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidIdentityToken"
                                       "</Code><Message>bad &amp; wrong token</Message></Error></ErrorResponse>")
            kind = "web"
        else:
            log(entry)
            return self.reply(400, "<ErrorResponse><Error><Code>InvalidAction</Code></Error></ErrorResponse>")
        log(entry)
        c = issued(form["RoleArn"], kind)
        issued_secrets[c["AccessKeyId"]] = [c["SecretAccessKey"], c["SessionToken"]]
        expiry = (datetime.datetime.utcnow() + datetime.timedelta(hours=1)).strftime("%Y-%m-%dT%H:%M:%SZ")
        self.reply(200, f"<{action}Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
                        f"<{action}Result><Credentials><AccessKeyId>{c['AccessKeyId']}</AccessKeyId>"
                        f"<SecretAccessKey>{c['SecretAccessKey']}</SecretAccessKey>"
                        f"<SessionToken>{c['SessionToken']}</SessionToken><Expiration>{expiry}</Expiration>"
                        f"</Credentials></{action}Result></{action}Response>")

    def do_PUT(self):
        log({"kind": "imds", "method": "PUT", "path": self.path,
             "ttl": self.headers.get("X-aws-ec2-metadata-token-ttl-seconds")})
        if os.path.exists(os.path.join(work, "imds_v1_only")):
            return self.reply(404, "", "text/plain")
        if self.path == "/latest/api/token" and self.headers.get("X-aws-ec2-metadata-token-ttl-seconds"):
            return self.reply(200, IMDS_TOKEN, "text/plain")
        self.reply(400, "", "text/plain")

    def do_GET(self):
        expiry = (datetime.datetime.utcnow() + datetime.timedelta(hours=1)).strftime("%Y-%m-%dT%H:%M:%SZ")
        if self.path == "/container":
            log({"kind": "container", "authorization": self.headers.get("Authorization")})
            if self.headers.get("Authorization") != "ctok":
                return self.reply(401, '{"message": "unauthorized"}', "application/json")
            c = issued("container", "container")
            return self.reply(200, json.dumps({"AccessKeyId": c["AccessKeyId"], "SecretAccessKey": c["SecretAccessKey"],
                                               "Token": c["SessionToken"], "Expiration": expiry}), "application/json")
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/federation/credentials":
            return self.role_credentials(dict(urllib.parse.parse_qsl(url.query)))
        base = "/latest/meta-data/iam/security-credentials/"
        log({"kind": "imds", "method": "GET", "path": self.path, "token": self.headers.get("X-aws-ec2-metadata-token")})
        if not self.path.startswith(base):
            return self.reply(404, "", "text/plain")
        v1 = os.path.exists(os.path.join(work, "imds_v1_only"))
        if self.headers.get("X-aws-ec2-metadata-token") != (None if v1 else IMDS_TOKEN):
            return self.reply(401, "", "text/plain")
        if self.path == base:
            return self.reply(200, ROLE, "text/plain")
        if self.path == base + ROLE:
            c = issued("imds", "imds")
            return self.reply(200, json.dumps({"Code": "Success", "Type": "AWS-HMAC", "AccessKeyId": c["AccessKeyId"],
                                               "SecretAccessKey": c["SecretAccessKey"], "Token": c["SessionToken"],
                                               "Expiration": expiry}), "application/json")
        self.reply(404, "", "text/plain")

    def role_credentials(self, query):
        token = self.headers.get("x-amz-sso_bearer_token")
        try:
            with open(os.path.join(work, "sso_tokens.json")) as f:
                valid = json.load(f)
        except FileNotFoundError:
            valid = []
        log({"kind": "sso", "role_name": query.get("role_name"), "account_id": query.get("account_id"),
             "token_valid": token in valid})
        if token not in valid:
            body = json.dumps({"message": "Session token not found or invalid"}).encode()
            self.send_response(401)
            self.send_header("x-amzn-ErrorType", "UnauthorizedException")
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            return self.wfile.write(body)
        c = issued(f"{query.get('account_id')}/{query.get('role_name')}", "sso")
        issued_secrets[c["AccessKeyId"]] = [c["SecretAccessKey"], c["SessionToken"]]
        expiry_ms = int((datetime.datetime.utcnow() + datetime.timedelta(hours=1)).timestamp() * 1000)
        self.reply(200, json.dumps({"roleCredentials": {
            "accessKeyId": c["AccessKeyId"], "secretAccessKey": c["SecretAccessKey"],
            "sessionToken": c["SessionToken"], "expiration": expiry_ms}}), "application/json")


serve(Handler, os.path.join(work, "port"), 300)
