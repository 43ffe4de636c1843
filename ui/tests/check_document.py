#!/usr/bin/env python3
"""Checks the joined document and the catalogues against each other.

usage: check_document.py DOCUMENT LOCALES_DIR
"""
import html.parser
import json
import pathlib
import re
import sys


# Upper-case literals of the page that are no message keys.
NOT_KEYS = {"F10", "UTC", "JS_C_"}
# Texts the catalogues keep that no screen shows at present.
KEPT = {"AVAILABLE", "CERTIFICATE_DELETE_SUCCESS", "CERTIFICATE_EXPORT_SUCCESS", "CONFIRM_CERTIFICATE_DELETE",
        "CONFIRM_CERTIFICATE_DELETE_ALL", "OPERATION_TIMEOUT", "ROW_ADMIN_PIN", "ROW_CERT_FILE_NAME", "ROW_SIGN_PIN",
        "ROW_USER_PIN"}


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


def made_ids(pin_module):
    """The ids of the PIN forms that the page makes from its template, from their table."""
    made = set()
    rows = re.findall(r'\["(\w+)", "(\w+)", (true|false), "(\w*)",', pin_module.read_text(encoding="utf-8"))
    for _, suffix, asks_current, policy_prefix in rows:
        panel = "id_" + suffix.lower()
        made |= {panel, panel + "_legend", panel + "_btn", "id_new" + suffix, "id_confirm" + suffix,
                 policy_prefix + "popupPinPolicy"}
        if asks_current == "true":
            made.add("id_current" + suffix)
    if len(rows) != 4:
        raise SystemExit(f"expected the table of four PIN forms in {pin_module}, found {len(rows)} rows")
    return made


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
    # A literal that an id is made from ("id_new" + name) is no id itself.
    used_ids |= set(re.findall(r'"(id_[\w-]+|table_prop\d|popupPinPolicy|\w+_popupPinPolicy)"(?!\s*\+)', script))
    missing_ids = sorted(i for i in used_ids if i not in scan.ids | made_ids(locales.parent / "pin.js"))
    if missing_ids:
        failures.append(f"the script names elements the document lacks: {missing_ids}")

    # The keys are the page's upper-case string literals and the markup's data-i18n attributes,
    # less the names of the card layer's codes and a few other words that are no keys.
    source = locales.parent
    code = "\n".join(p.read_text(encoding="utf-8") for p in sorted(source.glob("*.js")))
    markup = (source / "index.html").read_text(encoding="utf-8")
    keys = {k for k in re.findall(r'"([A-Z][A-Z0-9_]+)"', code) if not k.startswith("CKR_") and k not in NOT_KEYS}
    keys |= set(re.findall(r'data-i18n(?:-[a-z-]+)?="([A-Z][A-Z0-9_]+)"', markup))
    if not keys:
        failures.append("the script uses no message keys")
    for path in sorted(locales.glob("*.json")):
        catalogue = json.loads(path.read_text(encoding="utf-8"))
        if catalogue.get("identifier") != path.stem:
            failures.append(f"{path.name}: identifier {catalogue.get('identifier')!r}")
        translations = catalogue.get("translations", {})
        missing = sorted(k for k in keys if k not in translations)
        extra = [k for k in translations if k not in keys and k not in KEPT]
        untranslated = [k for k in sorted(keys) if k in translations and
                        (not isinstance(translations[k], str) or translations[k] in ("", k))]
        for label, found in (("missing", missing), ("unknown", extra), ("untranslated", untranslated)):
            if found:
                failures.append(f"{path.name}: {label} keys {found}")

    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
