#!/usr/bin/env python3
"""Takes the screenshots of docs/screenshots from the real program on a demo token.

usage: tests/with-xvfb.sh python3 docs/make_screenshots.py [LANGUAGE...]   (VELANTO_BUILD_DIR: build folder)

LANGUAGE is en, fr, es or de (all four when none is given); English goes to docs/screenshots,
the others to docs/screenshots/<language>, where the user guide of that language finds them.
The store of trusted roots is the demo root alone (SSL_CERT_FILE), so the certification path
reads trusted. English also gets the window on a desktop: grown to 1280 by 900 (wide-*.png), zoomed to 200 %
(zoom-200-*.png) and in the dark style (dark-*.png).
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


def main_window():
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Velanto$"], capture_output=True,
                         text=True).stdout.split()
    return ids[-1] if ids else "root"


def window_shot(out, name):
    subprocess.run(["import", "-window", main_window(), str(out / f"{name}.png")], check=True)


def press(*keys):
    """Keys through the X server, where the window's own shortcuts (zoom) see them."""
    window = main_window()
    subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)
    for key in keys:
        subprocess.run(["xdotool", "key", "--clearmodifiers", key], check=True)


def main():
    require_built()
    for language in sys.argv[1:] or LOCALES:
        out = SCREENSHOTS if language == "en" else SCREENSHOTS / language
        out.mkdir(parents=True, exist_ok=True)
        shoot(out, LOCALES[language])
        if language == "en":
            shoot_desktop(out)
        print("screenshots in", out)


def demo_token():
    folder = TokenFolder()
    token = folder.create("demo", "Velanto Demo", policy=policy_record(4, 12),
                          extra=["--firmware", "2.4"])
    folder.add(token, FIXTURES / "rsa2048.der", key=FIXTURES / "rsa2048.key", label="RSA 2048 Test")
    folder.add(token, FIXTURES / "leaf.der", key=FIXTURES / "leaf.key", label="Leaf User")
    folder.add(token, FIXTURES / "intermediate-ca.der", label="Velanto Test Intermediate CA")
    folder.add(token, FIXTURES / "root-ca.der", label="Velanto Test Root CA")
    folder.add(token, FIXTURES / "san-eku.der", key=FIXTURES / "leaf.key", label="Name Check")
    folder.add(token, FIXTURES / "expired-ca.der", key=FIXTURES / "root-ca.key", label="Expired CA")
    folder.insert(token)
    return folder


def demo_store(folder):
    """This computer's store for the shots: the demo root alone, so the path reads trusted."""
    empty = folder.root / "no-certificates"
    empty.mkdir(exist_ok=True)
    return {"SSL_CERT_FILE": str(FIXTURES / "root-ca.pem"), "SSL_CERT_DIR": str(empty)}


def shoot(out, lang):
    folder = demo_token()
    page = Page(folder.env(), lang=lang, extra_env=demo_store(folder))
    try:
        page.wait_token("Velanto Demo")
        time.sleep(0.8)
        window_shot(out, "information")
        page.click("id_token_more_summary")
        page.js("document.getElementById('id_token_more').scrollIntoView({block: 'end'})")
        time.sleep(0.3)
        window_shot(out, "token-details")
        page.click("id_token_more_summary")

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
        page.wait(lambda: page.js("return document.querySelector('#id_view_cert_path > .path_trust') !== null"))
        time.sleep(0.3)
        window_shot(out, "certification-path")
        page.click("id_view_cert_ok")

        # The names, usages and fingerprints at the end of the details of a certificate that has them.
        page.choose_certificate(next(label for label in labels if label.startswith("Name Check")))
        page.click("id_view_cert_btn")
        page.click("id_cert_details")
        page.js("document.getElementById('id_view_cert_details13').scrollIntoView({block: 'start'})")
        time.sleep(0.3)
        window_shot(out, "details-names")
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


def open_details(page, prefix):
    page.js("ShowCertificates()")
    page.choose_certificate(next(label for label in page.certificate_labels() if label.startswith(prefix)))
    page.js("ViewCertificateDetails()")
    time.sleep(0.3)


def shoot_desktop(out):
    """The window grown, zoomed in and in the dark style."""
    folder = demo_token()
    try:
        page = Page(folder.env())
        try:
            page.wait_token("Velanto Demo")
            time.sleep(0.8)
            window = main_window()
            # At the screen's corner, so that the whole window is on the 1280 by 1024 screen.
            subprocess.run(["xdotool", "windowmove", window, "0", "0"], check=True)
            subprocess.run(["xdotool", "windowsize", window, "1280", "900"], check=True)
            page.wait(lambda: page.js("return innerWidth") == 1280)
            window_shot(out, "wide-information")
            page.login(USER_PIN)
            open_details(page, "Name Check")
            window_shot(out, "wide-details")
            page.js("CloseViewCertWindow()")
            subprocess.run(["xdotool", "windowsize", window, "750", "520"], check=True)
            page.wait(lambda: page.js("return innerWidth") == 750)
            press(*["ctrl+plus"] * 5)
            page.wait(lambda: page.js("return innerWidth") == 375)
            page.js("ShowToken(false); window.scrollTo(0, 0)")
            time.sleep(0.3)
            window_shot(out, "zoom-200-information")
            page.js("ShowCertificates(); window.scrollTo(0, 0)")
            time.sleep(0.3)
            window_shot(out, "zoom-200-certificates")
        finally:
            page.close()
        page = Page(folder.env(), extra_env={"GTK_THEME": "Adwaita:dark"})
        try:
            page.wait_token("Velanto Demo")
            time.sleep(0.8)
            window_shot(out, "dark-information")
            page.login(USER_PIN)
            page.js("ShowCertificates()")
            page.choose_certificate(next(label for label in page.certificate_labels() if label.startswith("Leaf User")))
            time.sleep(0.3)
            window_shot(out, "dark-certificates")
            open_details(page, "Name Check")
            window_shot(out, "dark-details")
        finally:
            page.close()
    finally:
        folder.cleanup()


if __name__ == "__main__":
    main()
