"""botocore as the judge of our AWS tokens.

    aws_oracle.py check TOKEN CLUSTER REGION

resolves credentials with botocore in this process's environment (the one the token
was made in), pre-signs the same GetCallerIdentity request with botocore at the
token's own X-Amz-Date, and compares endpoint, query and signature. Prints the access
key ID the token was signed with. Exit status 1 on any difference.

botocore may only talk to loopback: any other connection attempt fails the check, so
a test can never reach AWS or a real metadata service.
"""
import base64
import ipaddress
import os
import socket
import sys
import urllib.parse

_real_connect = socket.socket.connect


def _loopback_only(sock, address):
    host = address[0] if isinstance(address, tuple) else address
    try:
        if not ipaddress.ip_address(host).is_loopback:
            raise OSError(f"test refused a connection to {host}")
    except ValueError:
        raise OSError(f"test refused a connection to {host}")
    return _real_connect(sock, address)


socket.socket.connect = _loopback_only

import botocore.auth  # noqa: E402
import botocore.session  # noqa: E402

from peerlib import freeze_botocore_clock  # noqa: E402


def decode(token):
    prefix = "k8s-aws-v1."
    if not token.startswith(prefix):
        raise SystemExit(f"token does not start with {prefix}")
    body = token[len(prefix):]
    if "=" in body or "+" in body or "/" in body:
        raise SystemExit("token body is not unpadded base64url")
    return base64.urlsafe_b64decode(body + "=" * (-len(body) % 4)).decode()


def check(token, cluster, region):
    ours = urllib.parse.urlsplit(decode(token))
    our_query = dict(urllib.parse.parse_qsl(ours.query, keep_blank_values=True))
    freeze_botocore_clock(our_query["X-Amz-Date"])

    os.environ["AWS_STS_REGIONAL_ENDPOINTS"] = "regional"
    session = botocore.session.Session()
    session.set_config_variable("region", region)
    creds = session.get_credentials()
    if creds is None:
        raise SystemExit("botocore found no credentials in this environment")
    client = session.create_client("sts", region_name=region)

    def add_cluster(request, **_):
        request.headers["x-k8s-aws-id"] = cluster

    client.meta.events.register("before-sign.sts.GetCallerIdentity", add_cluster)
    theirs = urllib.parse.urlsplit(client.generate_presigned_url(
        "get_caller_identity", Params={}, ExpiresIn=0, HttpMethod="GET"))
    their_query = dict(urllib.parse.parse_qsl(theirs.query, keep_blank_values=True))

    problems = []
    if (ours.scheme, ours.netloc, ours.path or "/") != (theirs.scheme, theirs.netloc, theirs.path or "/"):
        problems.append(f"endpoint: ours {ours.scheme}://{ours.netloc}{ours.path}, "
                        f"botocore {theirs.scheme}://{theirs.netloc}{theirs.path}")
    for key in sorted(set(our_query) | set(their_query)):
        if our_query.get(key) != their_query.get(key):
            problems.append(f"{key}: ours {our_query.get(key)!r}, botocore {their_query.get(key)!r}")
    if problems:
        print("token differs from botocore's:\n  " + "\n  ".join(problems))
        return 1
    print(our_query["X-Amz-Credential"].split("/")[0])
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 5 or sys.argv[1] != "check":
        raise SystemExit(__doc__)
    sys.exit(check(*sys.argv[2:]))
