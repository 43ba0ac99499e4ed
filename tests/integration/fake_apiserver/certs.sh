#!/usr/bin/env bash
# certs.sh DIR [NAME...]: a throw-away CA and a server certificate for 127.0.0.1,
# localhost and any further names (DNS names, or IP:ADDRESS), signed by it: DIR/ca.pem, DIR/server.pem, DIR/server.key.
set -euo pipefail
d="$1"; shift
san="IP:127.0.0.1,DNS:localhost"
for name in "$@"; do
  case "$name" in IP:*) san="$san,$name" ;; *) san="$san,DNS:$name" ;; esac
done
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=test CA" \
  -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$d/server.key" -out "$d/server.csr" 2>/dev/null
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\n' "$san" >"$d/ext.cnf"
openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
  -extfile "$d/ext.cnf" -out "$d/server.pem" 2>/dev/null
