#!/usr/bin/env python3
"""Fails when a code that the card layer can answer has no failure text in some catalogue.

The page's table (ui/failures.js) names each code as the PKCS#11 header or the layer's own header
spells it. Every PIN, session, token, device and login code of the PKCS#11 header and every code
the layer defines itself must be in the table with its right value, and every text the table
names must be in all four catalogues.

usage: check_failure_texts.py SOURCE_DIR PKCS11_HEADER
"""
import json
import pathlib
import re
import sys

LANGUAGES = [entry["identifier"] for entry in json.loads(
    (pathlib.Path(__file__).resolve().parents[1] / "languages.json").read_text(encoding="utf-8"))["languages"]]
# The classes of codes a holder meets: every one of these needs words.
CLASSES = re.compile(r"CKR_(PIN|SESSION|TOKEN|DEVICE|USER)_\w+$")
DEFINE = re.compile(r"#define\s+(CKR_\w+)\s+\(?\s*(0x[0-9A-Fa-f]+|\d+)UL\s*\)?")
ROW = re.compile(r'\["(CKR_\w+)",\s*(0x[0-9A-Fa-f]+|\d+),\s*"(\w+)"\]')


def defines(path):
    return {name: int(value, 0) for name, value in DEFINE.findall(path.read_text(encoding="utf-8"))}


def main(source, header):
    failures = []
    standard = defines(header)
    layer = {}
    for path in sorted((source / "cardlayer" / "include" / "cardlayer").glob("*.h")):
        layer.update(defines(path))
    known = dict(standard, **layer)  # the layer's own values win (its load failure keeps 439)

    script = (source / "ui" / "failures.js").read_text(encoding="utf-8")
    rows = ROW.findall(script)
    if not rows:
        failures.append("failures.js: no table rows found")
    table = {}
    for name, value, key in rows:
        table[name] = key
        if name not in known:
            failures.append(f"{name}: not a code of the headers")
        elif known[name] != int(value, 0):
            failures.append(f"{name}: {value} in the table, {known[name]:#x} in the headers")

    needed = {n for n in standard if CLASSES.match(n)} | set(layer)
    for name in sorted(needed - set(table)):
        failures.append(f"{name}: no failure text")

    keys = set(table.values()) | set(re.findall(r'Translate\("(FAILURE_\w+)"\)', script))
    for language in LANGUAGES:
        texts = json.loads((source / "ui" / "locales" / f"{language}.json").read_text(encoding="utf-8"))
        texts = texts.get("translations", {})
        for key in sorted(keys):
            if not isinstance(texts.get(key), str) or not texts[key].strip():
                failures.append(f"{language}.json: no text for {key}")

    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])))
