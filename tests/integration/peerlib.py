"""What the Python test peers share: a quiet handler that answers JSON, and serving on
an ephemeral loopback port whose number is published atomically to a file."""
import datetime
import json
import os
import ssl
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class JSONHandler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send_json(self, status, obj):
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def serve(handler, port_file, lifetime, cert=None, key=None):
    """Serves until `lifetime` seconds have passed (HTTPS when given a certificate). The
    port appears in port_file only once the server listens, so a test that waits for the
    file never connects too early. PEER_ADDRESS and PEER_PORT choose another loopback
    address or a fixed port (an API server that must sit on 443 of its own address)."""
    address = (os.environ.get("PEER_ADDRESS", "127.0.0.1"), int(os.environ.get("PEER_PORT", "0")))
    server = ThreadingHTTPServer(address, handler)
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    timer = threading.Timer(float(lifetime), server.shutdown)
    timer.daemon = True
    timer.start()
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


def freeze_botocore_clock(amz_date):
    """Makes botocore sign as of amz_date, so its signature can be compared with ours."""
    import botocore.auth
    when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ")
    if hasattr(botocore.auth, "get_current_datetime"):
        botocore.auth.get_current_datetime = lambda *a, **k: when
    else:  # older botocore reads the clock through the datetime module
        class Frozen(datetime.datetime):
            @classmethod
            def utcnow(cls):
                return when
        botocore.auth.datetime.datetime = Frozen
