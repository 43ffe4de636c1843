#!/usr/bin/env python3
"""Fails when a text would ship half-translated.

Every page catalogue must hold exactly the keys of en-US, each with a text of its own that keeps
the markers the page fills in; every gettext translation must cover exactly the texts that the
sources mark, with none untranslated or fuzzy.

usage: check_translations.py SOURCE_DIR
"""
import json
import pathlib
import re
import subprocess
import sys
import tempfile

LANGUAGES = ("en-US", "fr-FR", "es-ES", "de-DE")
GETTEXT_LANGUAGES = ("fr", "es", "de")
# Domain: (folder of its .po files, the sources whose marked texts it translates)
DOMAINS = {
    "velanto": ("po/shell", ("shell/src/*.cpp", "data/*.metainfo.xml.in")),
    "velanto-renderer": ("po/renderer", ("bridge/src/*.cpp",)),
}
# Parts of a text that the page replaces: a translation must keep them.
MARKERS = ("%d", "app_version")


def check_catalogues(source, failures):
    folder = source / "ui" / "locales"
    catalogues = {}
    for path in sorted(folder.glob("*.json")):
        try:
            catalogue = json.loads(path.read_text(encoding="utf-8"))
        except ValueError as e:
            failures.append(f"{path.name}: not valid JSON: {e}")
            continue
        if catalogue.get("identifier") != path.stem:
            failures.append(f"{path.name}: identifier {catalogue.get('identifier')!r}")
        catalogues[path.stem] = catalogue.get("translations", {})
    for language in LANGUAGES:
        if language not in catalogues:
            failures.append(f"no catalogue for {language}")
    reference = catalogues.get("en-US", {})
    for language, texts in catalogues.items():
        missing = sorted(set(reference) - set(texts))
        unknown = sorted(set(texts) - set(reference))
        empty = sorted(k for k, v in texts.items() if not isinstance(v, str) or v.strip() == "" or v == k)
        lost = sorted(k for k, v in texts.items() if k in reference and isinstance(v, str)
                      for marker in MARKERS + tuple(re.findall(r"\{\w+\}", reference[k]))
                      if marker in reference[k] and marker not in v)
        for label, found in (("missing", missing), ("not in en-US", unknown), ("without text", empty),
                             ("losing a marker", lost)):
            if found:
                failures.append(f"{language}.json: keys {label}: {found}")


def marked_texts(source, patterns):
    """The msgids that xgettext collects from the domain's sources."""
    files = sorted(str(p) for pattern in patterns for p in source.glob(pattern))
    with tempfile.NamedTemporaryFile(suffix=".pot") as template:
        # C++ by its extension; the metainfo file by gettext's own rules for it.
        subprocess.run(["xgettext", "--keyword=_", "--keyword=N_", "--from-code=UTF-8",
                        "-o", template.name, *files], check=True)
        return po_msgids(pathlib.Path(template.name).read_text(encoding="utf-8"))


def po_msgids(text):
    ids = set()
    for entry in re.split(r"\n\s*\n", text):
        match = re.search(r'^msgid ((?:".*"\n?)+)', entry, re.MULTILINE)
        if not match:
            continue
        msgid = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', match.group(1)))
        if msgid:
            ids.add(msgid)
    return ids


def check_po(source, failures):
    for domain, (po_folder, sources) in DOMAINS.items():
        expected = marked_texts(source, sources)
        if not expected:
            failures.append(f"{domain}: the sources mark no text")
        for language in GETTEXT_LANGUAGES:
            path = source / po_folder / f"{language}.po"
            if not path.exists():
                failures.append(f"{domain}: no translation {path.relative_to(source)}")
                continue
            text = path.read_text(encoding="utf-8")
            ids = po_msgids(text)
            for label, found in (("missing", expected - ids), ("no longer in the sources", ids - expected)):
                if found:
                    failures.append(f"{path.relative_to(source)}: texts {label}: {sorted(found)}")
            result = subprocess.run(["msgfmt", "--check", "--statistics", "-o", "/dev/null", str(path)],
                                    capture_output=True, text=True)
            if result.returncode != 0:
                failures.append(f"{path.relative_to(source)}: {result.stderr.strip()}")
            elif "fuzzy" in result.stderr or "untranslated" in result.stderr:
                failures.append(f"{path.relative_to(source)}: {result.stderr.strip()}")


def main():
    source = pathlib.Path(sys.argv[1])
    failures = []
    check_catalogues(source, failures)
    check_po(source, failures)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
