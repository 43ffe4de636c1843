#!/bin/bash
# Seed corpora from the generated fixtures: FIXTURES_DIR OUT_DIR.
set -euo pipefail
fixtures=${1:?usage: make-corpora.sh FIXTURES_DIR OUT_DIR}
out=${2:?usage: make-corpora.sh FIXTURES_DIR OUT_DIR}
rm -rf "$out"
mkdir -p "$out/certificate_details" "$out/ecc_oid" "$out/config_reader" "$out/pkcs12_key" \
    "$out/token_file" "$out/page_value"

cp "$fixtures"/*.der "$out/certificate_details/"
rm -f "$out"/certificate_details/*.key.der

# DER object identifiers of the curves of the EC fixtures, and of a few more named curves.
for key in p256 p521 leaf; do
    openssl pkeyparam -in "$fixtures/$key.key" -outform DER -out "$out/ecc_oid/$key.der" 2>/dev/null ||
        openssl ec -in "$fixtures/$key.key" -param_out -outform DER -out "$out/ecc_oid/$key.der" 2>/dev/null
done
for curve in secp384r1 brainpoolP256r1 sect283k1; do
    openssl ecparam -name "$curve" -outform DER -out "$out/ecc_oid/$curve.der"
done

printf 'lib: /usr/lib\n' >"$out/config_reader/lib"
printf '# comment\nlib: /opt/Brennet\r\nmodule: /usr/lib/softhsm/libsofthsm2.so\n' \
    >"$out/config_reader/crlf"
printf 'count: 42x\nlib:no-blank\nlib:  two blanks  \nlib: second\nkey: a: b # c' \
    >"$out/config_reader/mixed"
{
    printf 'lib: '
    head -c 1100 /dev/zero | tr '\0' 'v'
    printf '\nshort: 1\n'
} >"$out/config_reader/long"

# PKCS#12 files of every kind the fixtures have, and private keys in DER.
cp "$fixtures"/*.p12 "$fixtures"/*.key.der "$out/pkcs12_key/"

# Token files written by the module's tool: with PINs, a policy, a certificate and keys.
tool=${TAVRIN_TOKEN:-}
if [ -n "$tool" ] && [ -x "$tool" ]; then
    "$tool" create "$out/token_file/plain" --label Plain --user-pin 1234 >/dev/null
    "$tool" create "$out/token_file/full" --label Full --serial SN-1 --user-pin 1234 \
        --so-pin 12345678 --sign-pin 5678 >/dev/null
    "$tool" add "$out/token_file/full" --cert "$fixtures/rsa2048.pem" \
        --key "$fixtures/rsa2048.key" >/dev/null
    # The payloads alone, for the enveloped half of the fuzzer.
    for file in "$out"/token_file/plain "$out"/token_file/full; do
        tail -c +17 "$file" | head -c -32 >"$file.json"
    done
fi

# Values a page hands to the native functions.
printf '%s' '[1, "1234", true, null, {"a": [1, 2, {"b": "c"}]}]' >"$out/page_value/mixed"
printf '%s' '"\ud800 lone \u0000 nul \u00e9"' >"$out/page_value/texts"
printf '%s' '[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]' >"$out/page_value/deep"
printf '%s' '{"__proto__": 1, "length": 3, "0": "x", "": -0, "n": 1e308}' >"$out/page_value/object"
