#!/bin/bash
# A TLS client that signs with a token key through OpenSSL's PKCS#11 engine, made the default
# for every algorithm: the module then runs inside a process whose default RSA and EC
# implementations are that engine, which calls back into the module.
# usage: engine_client_test.sh MODULE TAVRIN_TOKEN FIXTURES_DIR
set -u
module=$1 tool=$2 fixtures=$3
engine=$(find /usr/lib -path '*engines-3/pkcs11.so' -print -quit 2>/dev/null)
for need in curl openssl; do
    command -v $need >/dev/null || { echo "FAIL: $need is missing"; exit 1; }
done
[ -n "$engine" ] || { echo "FAIL: no PKCS#11 engine for OpenSSL (libengine-pkcs11-openssl)"; exit 1; }
work=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill $server 2>/dev/null; rm -rf "$work"' EXIT
export TAVRIN_TOKEN_DIR=$work/tokens
mkdir -p "$TAVRIN_TOKEN_DIR"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$tool" create "$TAVRIN_TOKEN_DIR/client" --label "Engine Test" --user-pin 1234 >/dev/null || exit 1
"$tool" add "$TAVRIN_TOKEN_DIR/client" --cert "$fixtures/rsa2048.pem" --key "$fixtures/rsa2048.key" \
    --label "rsa key" >/dev/null || exit 1
"$tool" add "$TAVRIN_TOKEN_DIR/client" --cert "$fixtures/p256.pem" --key "$fixtures/p256.key" \
    --label "ec key" >/dev/null || exit 1
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/server.key" -out "$work/server.pem" \
    -subj /CN=localhost -days 1 2>/dev/null || exit 1
cat >"$work/openssl.cnf" <<CNF
openssl_conf = init
[init]
engines = engines
[engines]
pkcs11 = pkcs11
[pkcs11]
engine_id = pkcs11
dynamic_path = $engine
MODULE_PATH = $module
default_algorithms = ALL
init = 1
CNF

# One TLS server a client key, asking for a client certificate that its CA file names and
# refusing the handshake without a valid signature of the client's.
for case in "rsa key:rsa2048" "ec key:p256"; do
    label=${case%%:*} ca=${case##*:}
    log=$work/server-$ca.log
    : >"$log"
    openssl s_server -accept 127.0.0.1:0 -cert "$work/server.pem" -key "$work/server.key" \
        -CAfile "$fixtures/$ca.pem" -Verify 1 -verify_return_error -www >"$log" 2>&1 &
    server=$!
    while ! grep -q '^ACCEPT' "$log"; do
        kill -0 $server 2>/dev/null || { fail "$label: the server did not start"; cat "$log"; continue 2; }
        sleep 0.05
    done
    port=$(sed -n 's/^ACCEPT .*:\([0-9]*\)$/\1/p' "$log")
    uri="pkcs11:token=Engine%20Test;object=${label// /%20}"
    out=$(OPENSSL_CONF=$work/openssl.cnf curl -sS --cacert "$work/server.pem" \
        --resolve "localhost:$port:127.0.0.1" --cert "$uri;type=cert;pin-value=1234" \
        --key "$uri;type=private;pin-value=1234" "https://localhost:$port/" 2>&1)
    rc=$?
    if [ $rc -ne 0 ] || ! grep -q "Ciphers supported" <<<"$out"; then
        fail "$label: TLS client authentication through the engine, curl exit $rc"
        echo "$out" | tail -5
    fi
    kill $server 2>/dev/null
    wait $server 2>/dev/null
    server=""
done

if [ $failures -ne 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "TLS client authentication with RSA and EC token keys through the default engine: OK"
