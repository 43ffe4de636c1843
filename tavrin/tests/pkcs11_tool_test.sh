#!/bin/bash
# OpenSC's pkcs11-tool against the module: slots, login, PIN change, unblock, objects.
# usage: pkcs11_tool_test.sh MODULE TAVRIN_TOKEN FIXTURES_DIR
set -u
module=$1 tool=$2 fixtures=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TAVRIN_TOKEN_DIR=$work/tokens
mkdir -p "$TAVRIN_TOKEN_DIR"
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
p11() { pkcs11-tool --module "$module" "$@" 2>&1; }
# expect_ok DESCRIPTION PATTERN COMMAND...: the command succeeds and prints PATTERN
expect_ok() {
    local what=$1 pattern=$2; shift 2
    local out; out=$("$@" 2>&1); local rc=$?
    if [ $rc -ne 0 ]; then fail "$what: exit $rc"; echo "$out"; return; fi
    if [ -n "$pattern" ] && ! grep -qE -- "$pattern" <<<"$out"; then
        fail "$what: no '$pattern' in output"; echo "$out"
    fi
}
# expect_fail DESCRIPTION PATTERN COMMAND...: the command fails and prints PATTERN
expect_fail() {
    local what=$1 pattern=$2; shift 2
    local out; out=$("$@" 2>&1); local rc=$?
    if [ $rc -eq 0 ]; then fail "$what: succeeded"; echo "$out"; return; fi
    if [ -n "$pattern" ] && ! grep -qE -- "$pattern" <<<"$out"; then
        fail "$what: no '$pattern' in output"; echo "$out"
    fi
}

# A certificate and RSA key from a PKCS#12 file: the fixtures' one, or one made here.
p12=$fixtures/rsa2048.p12 pass=test1234
if [ ! -f "$p12" ]; then
    p12=$work/made.p12
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/made.key" -out "$work/made.pem" \
        -subj "/CN=RSA 2048 Test" -days 30 2>/dev/null
    openssl pkcs12 -export -inkey "$work/made.key" -in "$work/made.pem" -out "$p12" \
        -passout pass:$pass
fi
openssl pkcs12 -in "$p12" -passin pass:$pass -nokeys -clcerts 2>/dev/null |
    openssl x509 -outform der -out "$work/cert.der" || fail "certificate from $p12"
openssl pkcs12 -in "$p12" -passin pass:$pass -nocerts -nodes 2>/dev/null |
    openssl pkey -outform der -out "$work/key.der" || fail "key from $p12"
openssl pkey -inform der -in "$work/key.der" -pubout -outform der -out "$work/pub.der"

"$tool" create "$TAVRIN_TOKEN_DIR/alpha" --label Alpha --user-pin 1234 --so-pin 12345678 \
    --serial A0001 --tries 3 || fail "create alpha"
"$tool" create "$TAVRIN_TOKEN_DIR/beta" --label Beta --user-pin 0000 --serial B0002 ||
    fail "create beta"

expect_ok "module info" "Manufacturer +Brennet" p11 --show-info
expect_ok "slot list" "Slot 1 \(0x1\): Brennet Virtual Reader 1" p11 --list-slots
expect_ok "token list" "token label +: Alpha" p11 --list-token-slots
expect_ok "second token" "serial num +: B0002" p11 --list-token-slots
expect_ok "login" "" p11 --slot 0 --login --pin 1234 --list-objects
expect_fail "wrong PIN" "CKR_PIN_INCORRECT" p11 --slot 0 --login --pin 9999 --list-objects
expect_ok "login resets the tries" "" p11 --slot 0 --login --pin 1234 --list-objects

expect_ok "change PIN" "PIN successfully changed" \
    p11 --slot 0 --login --pin 1234 --change-pin --new-pin 4321
expect_fail "old PIN after change" "CKR_PIN_INCORRECT" p11 --slot 0 --login --pin 1234 -O
expect_ok "new PIN after change" "" p11 --slot 0 --login --pin 4321 -O

for i in 1 2; do p11 --slot 0 --login --pin 0000 -O >/dev/null; done
expect_fail "third wrong PIN" "CKR_PIN_INCORRECT" p11 --slot 0 --login --pin 0000 -O
expect_fail "locked PIN" "CKR_PIN_LOCKED" p11 --slot 0 --login --pin 4321 -O
expect_ok "locked in the token's flags" "user PIN locked" p11 --list-token-slots
expect_ok "unblock as security officer" "User PIN successfully initialized" \
    p11 --slot 0 --login --login-type so --so-pin 12345678 --init-pin --new-pin 2468
expect_ok "unblocked PIN" "" p11 --slot 0 --login --pin 2468 -O
expect_fail "no SO PIN on beta" "" p11 --slot 1 --login --login-type so --so-pin 12345678 -O

expect_ok "write certificate" "Certificate Object" p11 --slot 0 --login --pin 2468 \
    --write-object "$work/cert.der" --type cert --id 0a0b --label imported
expect_ok "write private key" "Private Key Object; RSA" p11 --slot 0 --login --pin 2468 \
    --write-object "$work/key.der" --type privkey --id 0a0b --label imported
expect_ok "write public key" "Public Key Object; RSA 2048 bits" p11 --slot 0 --login \
    --pin 2468 --write-object "$work/pub.der" --type pubkey --id 0a0b --label imported
listing=$(p11 --slot 0 --login --pin 2468 --list-objects)
for want in "Certificate Object; type = X.509 cert" "subject: +DN: .*CN=RSA 2048 Test" \
    "Private Key Object; RSA" "Public Key Object; RSA 2048 bits" "ID: +0a0b" "label: +imported"; do
    grep -qE -- "$want" <<<"$listing" || { fail "listing lacks '$want'"; echo "$listing"; }
done
public=$(p11 --slot 0 --list-objects)
grep -q "Private Key Object" <<<"$public" && fail "private key visible without login"
grep -q "Certificate Object" <<<"$public" || fail "certificate hidden without login"
expect_ok "read back the certificate" "" p11 --slot 0 --read-object --type cert --id 0a0b \
    --output-file "$work/back.der"
cmp -s "$work/cert.der" "$work/back.der" || fail "certificate read back differs"
expect_ok "objects in the token file" "Objects: 3" "$tool" show "$TAVRIN_TOKEN_DIR/alpha"

# The imported key signs on the token; openssl checks the signature against the certificate.
echo "signed data" >"$work/data"
expect_ok "sign with the imported key" "" p11 --slot 0 --login --pin 2468 --sign \
    -m SHA256-RSA-PKCS --id 0a0b -i "$work/data" -o "$work/imported.sig"
openssl x509 -inform der -in "$work/cert.der" -pubkey -noout >"$work/cert-pub.pem"
openssl dgst -sha256 -verify "$work/cert-pub.pem" -signature "$work/imported.sig" "$work/data" \
    >/dev/null || fail "signature of the imported key does not verify"

for type in privkey pubkey cert; do
    expect_ok "delete $type" "" p11 --slot 0 --login --pin 2468 --delete-object --type $type \
        --id 0a0b
done
listing=$(p11 --slot 0 --login --pin 2468 --list-objects)
grep -q "Object" <<<"$listing" && { fail "objects left after deletion"; echo "$listing"; }
expect_ok "token file emptied" "Objects: 0" "$tool" show "$TAVRIN_TOKEN_DIR/alpha"

# Keys made on the token: generated, listed as local and sensitive, used by the self-test.
for spec in rsa:2048:0c EC:prime256v1:0d EC:secp384r1:0e; do
    expect_ok "generate ${spec%:*}" "Key pair generated" p11 --slot 0 --login --pin 2468 \
        --keypairgen --key-type "${spec%:*}" --id "${spec##*:}" --label "made ${spec##*:}"
done
listing=$(p11 --slot 0 --login --pin 2468 --list-objects)
for want in "Public Key Object; RSA 2048 bits" "Public Key Object; EC +EC_POINT 256 bits" \
    "Public Key Object; EC +EC_POINT 384 bits" \
    "Access: +sensitive, always sensitive, never extractable, local"; do
    grep -qE -- "$want" <<<"$listing" || { fail "listing lacks '$want'"; echo "$listing"; }
done
expect_ok "self-test with the made keys" "No errors" p11 --slot 0 --login --pin 2468 --test
out=$(p11 --slot 0 --login --pin 2468 --test)
for want in "RSA-PKCS: OK" "SHA256-RSA-PKCS: OK" "seems to be OK" \
    "all 4 digest functions seem to work" "Verify (currently only for RSA)"; do
    grep -q -- "$want" <<<"$out" || { fail "self-test lacks '$want'"; echo "$out"; }
done
# pkcs11-tool's self-test leaves the elliptic-curve and PSS signatures out: check them here.
for case in "0d ECDSA-SHA256 -sha256" "0e ECDSA-SHA256 -sha256" \
    "0c SHA256-RSA-PKCS-PSS -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32"; do
    read -r id mech digest <<<"$case"
    expect_ok "sign with $mech ($id)" "" p11 --slot 0 --login --pin 2468 --sign -m "$mech" \
        --id "$id" -i "$work/data" -o "$work/$id.sig" --signature-format openssl
    if [ "$id" = 0e ]; then
        # pkcs11-tool 0.23 cannot export a P-384 key (with any module): wrap the listed point
        # in the fixed SubjectPublicKeyInfo header of that curve.
        point=$(p11 --slot 0 --list-objects --type pubkey --id 0e | sed -n 's/.*EC_POINT: *0461//p')
        echo "3076301006072a8648ce3d020106052b81040022036200$point" | tr a-f A-F |
            basenc --base16 -d >"$work/$id.pub"
    else
        p11 --slot 0 --read-object --type pubkey --id "$id" -o "$work/$id.pub" >/dev/null
    fi
    # shellcheck disable=SC2086
    openssl dgst $digest -verify "$work/$id.pub" -keyform der -signature "$work/$id.sig" \
        "$work/data" >/dev/null || fail "$mech signature of key $id does not verify"
done
openssl pkeyutl -encrypt -pubin -keyform der -inkey "$work/0c.pub" -in "$work/data" \
    -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 \
    -out "$work/cipher" || fail "encrypt for the made key"
expect_ok "decrypt with OAEP" "" p11 --slot 0 --login --pin 2468 --decrypt -m RSA-PKCS-OAEP \
    --hash-algorithm SHA256 --mgf MGF1-SHA256 --id 0c -i "$work/cipher" -o "$work/plain"
cmp -s "$work/data" "$work/plain" || fail "OAEP decryption differs"

# A blank token set up by pkcs11-tool: C_InitToken, then the first user PIN with C_InitPIN.
rm -f "$TAVRIN_TOKEN_DIR"/*
"$tool" create "$TAVRIN_TOKEN_DIR/blank" --blank >/dev/null || fail "create --blank"
listing=$(p11 -L)
grep -q "token initialized" <<<"$listing" && { fail "a blank token says it is initialized"; echo "$listing"; }
expect_ok "initialise the blank token" "Token successfully initialized" p11 --slot 0 \
    --init-token --label "Fresh Token" --so-pin 87654321
expect_ok "set the first user PIN" "User PIN successfully initialized" p11 --slot 0 --login \
    --login-type so --so-pin 87654321 --init-pin --pin 1357
listing=$(p11 -L)
for want in "token label        : Fresh Token" "token initialized" "PIN initialized"; do
    grep -q -- "$want" <<<"$listing" || { fail "after set-up, -L lacks '$want'"; echo "$listing"; }
done
expect_ok "log in with the first user PIN" "" p11 --slot 0 --login --pin 1357 --list-objects
expect_fail "set up again with a wrong administrator PIN" "" p11 --slot 0 --init-token \
    --label "Other" --so-pin 11112222
expect_ok "the token keeps its label" "Fresh Token" "$tool" show "$TAVRIN_TOKEN_DIR/blank"

if [ $failures -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "all pkcs11-tool checks passed"
