#!/bin/bash
# tavrin-token: what it writes, what it shows, and how it refuses bad input.
# usage: tavrin_token_test.sh TAVRIN_TOKEN
set -u
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# status WANT DESCRIPTION COMMAND...
status() {
    local want=$1 what=$2; shift 2
    "$@" >"$work/out" 2>&1; local rc=$?
    [ $rc -eq "$want" ] || { fail "$what: exit $rc, wanted $want"; cat "$work/out"; }
}

policy=0100000408070055ff0200aa00ffff00000000000000
status 0 "create" "$tool" create "$work/t" --label "Shown Token" --user-pin 123456 \
    --so-pin 87654321 --sign-pin 24681357 --serial S-42 --firmware 10.2 --tries 5 --pinpad --bio \
    --user-must-change --policy user=$policy
status 0 "show" "$tool" show "$work/t"
for want in "Label: Shown Token" "Serial number: S-42" "Firmware: 10.2" "PIN pad: yes" \
    "Biometrics: yes" "user PIN: 5 of 5 tries left, must be changed" "policy $policy" \
    "sign PIN: 5 of 5 tries left" "admin PIN: 5 of 5 tries left"; do
    grep -qF -- "$want" "$work/out" || { fail "show lacks '$want'"; cat "$work/out"; }
done
for secret in 123456 87654321 24681357; do
    grep -q "$secret" "$work/out" && fail "show prints a PIN"
    grep -qa "$secret" "$work/t" && fail "the file holds a PIN in the clear"
done
status 1 "create over an existing file" "$tool" create "$work/t" --label X --user-pin 1234
status 0 "create --force" "$tool" create "$work/t" --label X --user-pin 1234 --force

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$work/ec.key" -out "$work/ec.pem" -subj "/CN=EC Holder" -days 10 2>/dev/null
status 0 "add cert and key" "$tool" add "$work/t" --cert "$work/ec.pem" --key "$work/ec.key"
status 0 "add key alone" "$tool" add "$work/t" --key "$work/ec.key" --id 01:02 --label solo
status 0 "show objects" "$tool" show "$work/t"
x=$(openssl ec -in "$work/ec.key" -pubout -outform der 2>/dev/null | tail -c 64 | head -c 32 |
    openssl dgst -sha1 -r | cut -d' ' -f1)
for want in "Objects: 5" "label: EC Holder" "id: $x" "subject: CN = EC Holder" \
    "label: solo" "id: 0102"; do
    grep -qF -- "$want" "$work/out" || { fail "show lacks '$want'"; cat "$work/out"; }
done

status 2 "no command" "$tool"
for help in --help -h; do
    "$tool" $help >"$work/out" 2>"$work/err" || fail "$help: exit $?"
    grep -q "tavrin-token create FILE" "$work/out" || fail "$help shows no usage"
    [ -s "$work/err" ] && fail "$help writes to standard error"
done
"$tool" --version | grep -qxE 'tavrin-token [0-9]+(\.[0-9]+)+' || fail "--version"
status 2 "unknown command" "$tool" frobnicate "$work/t"
status 2 "create without label" "$tool" create "$work/n" --user-pin 1234
status 2 "create without user PIN" "$tool" create "$work/n" --label N
status 2 "unknown option" "$tool" create "$work/n" --label N --user-pin 1234 --colour blue
status 2 "option without value" "$tool" create "$work/n" --label N --user-pin
status 2 "short policy" "$tool" create "$work/n" --label N --user-pin 1234 --policy user=0100
status 2 "bad policy PIN" "$tool" create "$work/n" --label N --user-pin 1234 --policy so=$policy
status 2 "bad tries" "$tool" create "$work/n" --label N --user-pin 1234 --tries 0
status 2 "bad firmware" "$tool" create "$work/n" --label N --user-pin 1234 --firmware 1
status 2 "short PIN" "$tool" create "$work/n" --label N --user-pin 12
status 2 "add without objects" "$tool" add "$work/t"
status 2 "bad id" "$tool" add "$work/t" --key "$work/ec.key" --id xyz
[ -e "$work/n" ] && fail "a refused create left a file"
status 1 "show a missing file" "$tool" show "$work/missing"
status 1 "show a non-token file" "$tool" show "$work/ec.pem"
head -c 100 "$work/t" >"$work/cut"
status 1 "show a truncated token" "$tool" show "$work/cut"
grep -q "truncated" "$work/out" || fail "truncation not named"
status 1 "add an unreadable certificate" "$tool" add "$work/t" --cert "$work/missing.pem"
status 1 "add a key that is none" "$tool" add "$work/t" --key "$work/ec.pem"
status 1 "create in a missing folder" "$tool" create "$work/no/such/t" --label N --user-pin 1234
mkdir "$work/reader"
status 0 "insert into a folder" "$tool" insert "$work/t" "$work/reader"
status 0 "inserted token" "$tool" show "$work/reader/t"
grep -qF "Objects: 5" "$work/out" || fail "insert lost objects"
status 1 "insert over a token" "$tool" insert "$work/t" "$work/reader"
status 1 "insert a non-token" "$tool" insert "$work/ec.pem" "$work/reader"
[ -e "$work/reader/ec.pem" ] && fail "insert copied a file that is no token"
status 2 "insert without destination" "$tool" insert "$work/t"
status 0 "remove" "$tool" remove "$work/t"
[ -e "$work/t" ] && fail "remove left the file"
status 1 "remove a non-token file" "$tool" remove "$work/ec.pem"
[ -e "$work/ec.pem" ] || fail "remove deleted a file that is no token"

if [ $failures -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "all tavrin-token checks passed"
