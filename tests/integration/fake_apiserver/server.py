#!/usr/bin/env python3
"""A minimal Kubernetes API server for kubectl: just enough discovery for
`kubectl get clientconfig default -n kube-public -o yaml`, and that one resource.

  server.py CERT KEY RESOURCE_JSON PORT_FILE LOG_FILE LIFETIME_SECONDS

Listens on 127.0.0.1 on a free port (written to PORT_FILE), serves HTTPS with CERT/KEY,
answers the resource from RESOURCE_JSON (read on every request, so a test can change
it; a missing file gives 404), logs each request path to LOG_FILE, and exits by
itself after LIFETIME_SECONDS.
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from peerlib import JSONHandler, serve  # noqa: E402

CERT, KEY, RESOURCE, PORT_FILE, LOG, LIFETIME = sys.argv[1:7]
GROUP = "authentication.kestrel.dev"
VERSION = "v2alpha1"

DISCOVERY = {
    "/api": {"kind": "APIVersions", "versions": ["v1"],
             "serverAddressByClientCIDRs": [{"clientCIDR": "0.0.0.0/0", "serverAddress": "127.0.0.1"}]},
    "/api/v1": {"kind": "APIResourceList", "groupVersion": "v1", "resources": [
        {"name": "namespaces", "singularName": "namespace", "namespaced": False, "kind": "Namespace",
         "verbs": ["get", "list"]}]},
    "/apis": {"kind": "APIGroupList", "apiVersion": "v1", "groups": [
        {"name": GROUP,
         "versions": [{"groupVersion": f"{GROUP}/{VERSION}", "version": VERSION}],
         "preferredVersion": {"groupVersion": f"{GROUP}/{VERSION}", "version": VERSION}}]},
    f"/apis/{GROUP}/{VERSION}": {"kind": "APIResourceList", "apiVersion": "v1",
                                 "groupVersion": f"{GROUP}/{VERSION}", "resources": [
        {"name": "clientconfigs", "singularName": "clientconfig", "namespaced": True, "kind": "ClientConfig",
         "verbs": ["get", "list"]}]},
}
OBJECT = f"/apis/{GROUP}/{VERSION}/namespaces/kube-public/clientconfigs/default"


class Handler(JSONHandler):
    def not_found(self):
        self.send_json(404, {"kind": "Status", "apiVersion": "v1", "status": "Failure",
                             "message": "the server could not find the requested resource",
                             "reason": "NotFound", "code": 404})

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        with open(LOG, "a") as log:
            log.write(path + "\n")
        if self.headers.get("Authorization") != "Bearer test-token":
            self.send_json(401, {"kind": "Status", "apiVersion": "v1", "status": "Failure",
                                 "message": "Unauthorized", "reason": "Unauthorized", "code": 401})
        elif path in DISCOVERY:
            self.send_json(200, DISCOVERY[path])
        elif path == OBJECT and os.path.exists(RESOURCE):
            with open(RESOURCE) as f:
                self.send_json(200, json.load(f))
        else:
            self.not_found()


serve(Handler, PORT_FILE, LIFETIME, CERT, KEY)
