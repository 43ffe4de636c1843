#!/usr/bin/env python3
"""Takes the screenshots of docs/screenshots from the real program on a demo token.

usage: tests/with-xvfb.sh python3 docs/make_screenshots.py [LANGUAGE...]   (VELANTO_BUILD_DIR: build folder)

LANGUAGE is en, fr, es or de (all four when none is given); English goes to docs/screenshots,
the others to docs/screenshots/<language>, where the user guide of that language finds them.
"""
import pathlib
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from velanto_e2e import FIXTURES, USER_PIN, Page, TokenFolder, policy_record, require_built  # noqa: E402

SCREENSHOTS = HERE / "screenshots"
LOCALES = {"en": "en_US.UTF-8", "fr": "fr_FR.UTF-8", "es": "es_ES.UTF-8", "de": "de_DE.UTF-8"}


def window_shot(out, name):
    ids = subprocess.run(["xdotool", "search", "--name", "^Velanto$"], capture_output=True, text=True).stdout.split()
    subprocess.run(["import", "-window", ids[-1] if ids else "root", str(out / f"{name}.png")], check=True)


def main():
    require_built()
    for language in sys.argv[1:] or LOCALES:
        out = SCREENSHOTS if language == "en" else SCREENSHOTS / language
        out.mkdir(parents=True, exist_ok=True)
        shoot(out, LOCALES[language])
        print("screenshots in", out)


def shoot(out, lang):
    folder = TokenFolder()
    token = folder.create("demo", "Velanto Demo", policy=policy_record(4, 12),
                          extra=["--firmware", "2.4"])
    folder.add(token, FIXTURES / "rsa2048.der", key=FIXTURES / "rsa2048.key", label="RSA 2048 Test")
    folder.add(token, FIXTURES / "leaf.der", key=FIXTURES / "leaf.key", label="Leaf User")
    folder.add(token, FIXTURES / "intermediate-ca.der", label="Velanto Test Intermediate CA")
    folder.add(token, FIXTURES / "root-ca.der", label="Velanto Test Root CA")
    folder.insert(token)
    page = Page(folder.env(), lang=lang)
    try:
        page.wait_token("Velanto Demo")
        time.sleep(0.8)
        window_shot(out, "information")

        page.login(USER_PIN)
        page.click("id_menu_changepin")
        page.type("id_currentChangePIN", USER_PIN)
        time.sleep(0.3)
        window_shot(out, "change-pin")

        page.click("id_menu_certificates")
        labels = page.certificate_labels()
        leaf = next(label for label in labels if label.startswith("Leaf User"))
        page.choose_certificate(leaf)
        time.sleep(0.3)
        window_shot(out, "certificates")

        page.click("id_view_cert_btn")
        time.sleep(0.3)
        window_shot(out, "details")
        page.click("id_certification_path")
        time.sleep(0.3)
        window_shot(out, "certification-path")
        page.click("id_view_cert_ok")

        page.click("id_new_keypair_btn")
        page.wait(lambda: page.shown("id_new_keypair"))
        page.js("document.getElementById('id_keypair_type').value = '8'")
        page.type("id_request_cn", "Erin Enrolment")
        page.type("id_request_email", "erin@example.org")
        page.type("id_request_org", "Example Org")
        time.sleep(0.3)
        window_shot(out, "new-key-pair")
    finally:
        page.close()
        folder.cleanup()


if __name__ == "__main__":
    main()
