#!/bin/bash
# Seed corpora from the generated fixtures: FIXTURES_DIR OUT_DIR.
set -euo pipefail
fixtures=${1:?usage: make-corpora.sh FIXTURES_DIR OUT_DIR}
out=${2:?usage: make-corpora.sh FIXTURES_DIR OUT_DIR}
rm -rf "$out"
mkdir -p "$out/certificate_details" "$out/ecc_oid" "$out/config_reader"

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
