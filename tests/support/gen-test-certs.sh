#!/usr/bin/env bash
# Makes a local certificate authority and one server certificate for the test and demo
# services: gen-test-certs.sh <output directory>. The server certificate names every service
# host explicitly (libcurl refuses a *.localhost wildcard) plus 127.0.0.1.
set -euo pipefail
out="$1"
mkdir -p "$out"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

hosts=(localhost account-data.localhost sessions.localhost oauth.accounts.localhost accounts.localhost launcher.localhost
       connectivity.localhost clock.localhost)
san=""
for h in "${hosts[@]}"; do san+="DNS:$h,"; done
san+="IP:127.0.0.1"

ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout "$tmp/ca-key.pem" -out "$tmp/ca.pem" -days 3650 \
  -subj "/CN=Orlith Launcher Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -new "${ec[@]}" -keyout "$tmp/server-key.pem" -out "$tmp/server.csr" -subj "/CN=localhost" 2>/dev/null
cat >"$tmp/ext.cnf" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$san
EXT
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca-key.pem" \
  -set_serial "0x$(openssl rand -hex 8)" -days 3650 -extfile "$tmp/ext.cnf" -out "$tmp/server.pem" 2>/dev/null

# The CA key is not needed after signing and is not kept.
install -m 0644 "$tmp/ca.pem" "$tmp/server.pem" "$out/"
install -m 0600 "$tmp/server-key.pem" "$out/"
