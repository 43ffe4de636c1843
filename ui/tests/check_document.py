#!/usr/bin/env python3
"""Checks the joined document and the catalogues against each other.

usage: check_document.py DOCUMENT LOCALES_DIR
"""
import html.parser
import json
import pathlib
import re
import sys


class Scan(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.ids = set()
        self.references = []
        self.scripts = 0
        self.in_body = False
        self.after_script = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if "id" in attrs:
            self.ids.add(attrs["id"])
        for name in ("src", "href"):
            if name in attrs:
                self.references.append(attrs[name])
        if tag == "script":
            self.scripts += 1
            if "src" in attrs:
                self.references.append(attrs["src"])
        elif self.scripts:
            self.after_script.append(tag)


def main():
    document = pathlib.Path(sys.argv[1]).read_text(encoding="utf-8")
    locales = pathlib.Path(sys.argv[2])
    failures = []

    scan = Scan()
    scan.feed(document)
    external = [r for r in scan.references if not r.startswith("data:")]
    if external:
        failures.append(f"references outside the document: {external}")
    if re.search(r"url\((?!data:)", document):
        failures.append("a style refers to something outside the document")
    if scan.scripts != 1 or scan.after_script:
        failures.append(f"expected one script block last in the body, got {scan.scripts} "
                        f"followed by {scan.after_script}")

    script = document[document.index("<script>"):]
    used_ids = set(re.findall(r'(?:\$|getElementById|Show|Hide|SetTabShown|SetRowShown|SetText|'
                              r'SetPlaceholder|SetButtonEnabled)\("([A-Za-z_][\w-]*)"[,)]', script))
    used_ids |= set(re.findall(r'"(id_[\w-]+|table_prop\d|popupPinPolicy|\w+_popupPinPolicy)"', script))
    missing_ids = sorted(i for i in used_ids if i not in scan.ids)
    if missing_ids:
        failures.append(f"the script names elements the document lacks: {missing_ids}")

    # A key is a constant whose value is its name, written plain or minified.
    keys = re.findall(r'(?<![\w.$])([A-Z][A-Z0-9_]+) ?= ?"\1"', script)
    if len(keys) != len(set(keys)):
        failures.append("a message key is declared twice")
    if not keys:
        failures.append("the script declares no message keys")
    for path in sorted(locales.glob("*.json")):
        catalogue = json.loads(path.read_text(encoding="utf-8"))
        if catalogue.get("identifier") != path.stem:
            failures.append(f"{path.name}: identifier {catalogue.get('identifier')!r}")
        translations = catalogue.get("translations", {})
        missing = [k for k in keys if k not in translations]
        extra = [k for k in translations if k not in keys]
        untranslated = [k for k in keys if k in translations and
                        (not isinstance(translations[k], str) or translations[k] in ("", k))]
        for label, found in (("missing", missing), ("unknown", extra), ("untranslated", untranslated)):
            if found:
                failures.append(f"{path.name}: {label} keys {found}")

    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
