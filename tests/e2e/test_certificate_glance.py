"""Certificates at a glance: expiry marks, the count on the Information screen, fingerprints and
names in the details, PEM and chain exports, and the desktop notification for a certificate with a
private key that expired or expires soon."""

import json
import os
import pathlib
import subprocess
import tempfile
import unittest

from velanto_e2e import (AXE_SOURCE, FIXTURES, SOURCE_DIR, USER_PIN, axe_violations, Page, TokenFolder,
                         require_built, run)

require_built()

LISTENER = pathlib.Path(__file__).resolve().parent / "notification_listener.py"
CATALOGUES = {lang: json.loads((SOURCE_DIR / "ui" / "locales" / f"{lang}.json").read_text())["translations"]
              for lang in ("en-US", "fr-FR")}
EN = CATALOGUES["en-US"]
# The list shows a certificate as its subject, "'s " and its issuer.
EXPIRED = "Expired CA's Expired CA"
SOON = "Soon Expiring's Soon Expiring"
TODAY = "Last Day's Last Day"
TOMORROW = "Two Days's Two Days"
LASTING = "Lasting's Lasting"
ROOT = "Velanto Test Root CA"
INTERMEDIATE = "Velanto Test Intermediate CA"
LEAF = f"Leaf User's {INTERMEDIATE}"
NAMES = f"Name Check's {ROOT}"
# Full names as the details write them: most specific part first, ", " between the parts.
NAME_OPTIONS = "esc_2253,esc_ctrl,esc_msb,utf8,dump_nostr,dump_unknown,dump_der,sep_comma_plus_space,dn_rev,sname"

# Each list item's caption and the text and colour of its expiry mark (None without one).
MARKS = """
  return Array.from(document.querySelectorAll('#' + arguments[0] + ' > li')).map(item => {
    const mark = item.querySelector('.cert_expiry');
    return [item.querySelector('.caret').textContent, mark && mark.textContent,
            mark && getComputedStyle(mark).color];
  });"""

# What another program pasting from the desktop's clipboard would get.
READ_CLIPBOARD = """
import gi
gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk
print(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or "", end="")
"""


def make_certificate(folder, name, common_name, days):
    """A self-signed P-256 certificate valid for `days` days from now, and its key."""
    key, der = folder / f"{name}.key", folder / f"{name}.der"
    run("openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes", "-keyout", key, "-outform", "DER", "-out", der, "-subj", f"/CN={common_name}",
        "-days", str(days))
    return der, key


def openssl_value(der, *args):
    out = run("openssl", "x509", "-inform", "DER", "-in", der, "-noout", *args).stdout.strip()
    return out.split("=", 1)[1]


def pem_of(der):
    return run("openssl", "x509", "-inform", "DER", "-in", der, "-outform", "PEM").stdout


class NotificationServer:
    """The tests' own notification server on the private session bus."""

    def __init__(self):
        self.log = pathlib.Path(tempfile.mkstemp(prefix="velanto-notices-")[1])
        self.process = subprocess.Popen(["/usr/bin/python3", str(LISTENER), str(self.log)],
                                        stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            raise AssertionError("the notification server did not start")

    def notices(self):
        return [json.loads(line) for line in self.log.read_text().splitlines() if line.strip()]

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.log.unlink(missing_ok=True)


class Notifications(unittest.TestCase):
    def setUp(self):
        self.folder = TokenFolder()
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="velanto-glance-"))
        self.server = NotificationServer()
        self.page = None

    def tearDown(self):
        if self.page:
            self.page.close()
        self.server.close()
        self.folder.cleanup()
        subprocess.run(["rm", "-rf", str(self.work)])

    def test_one_notice_per_certificate_with_a_key_that_needs_attention(self):
        soon = make_certificate(self.work, "soon", "Soon Expiring", 10)
        lasting = make_certificate(self.work, "lasting", "Lasting", 3650)
        without_key = make_certificate(self.work, "nokey", "Soon Without Key", 5)
        token = self.folder.create("glance", "Glance Token")
        self.folder.add(token, soon[0], soon[1])
        self.folder.add(token, lasting[0], lasting[1])
        self.folder.add(token, FIXTURES / "expired-ca.der", FIXTURES / "root-ca.key")
        self.folder.add(token, without_key[0])
        inserted = self.folder.insert(token)

        self.page = Page(self.folder.env(), extra_env={"GNOTIFICATION_BACKEND": "freedesktop"})
        self.page.wait_token("Glance Token")
        self.page.wait(lambda: len(self.server.notices()) >= 2, 30, "no notifications came")

        # The token pulled out and put back is listed again, but the same day brings no repeat.
        aside = self.folder.root / "aside.token"
        self.pull_and_put_back(inserted, aside)
        # Then a certificate the token did not hold: its notice comes after anything that the
        # listings before sent (the page's process, the window and the bus keep their order),
        # so once it is there, a notice too many would be there too.
        late = make_certificate(self.work, "late", "Late Comer", 20)
        self.pull_and_put_back(inserted, aside, lambda: self.folder.add(aside, late[0], late[1]))
        self.page.wait(lambda: any("Late Comer" in n["body"] for n in self.server.notices()), 30,
                       "the late certificate's notice never came")

        bodies = sorted(n["body"] for n in self.server.notices())
        self.assertEqual(len(bodies), 3, bodies)
        self.assertEqual(bodies[0], "“Expired CA” has expired.")
        self.assertIn(bodies[1], ("“Late Comer” expires in 19 days.", "“Late Comer” expires in 20 days."))
        self.assertIn(bodies[2], ("“Soon Expiring” expires in 9 days.",
                                  "“Soon Expiring” expires in 10 days."))
        self.assertTrue(all(n["summary"] == "A certificate needs attention"
                            for n in self.server.notices()))

    def pull_and_put_back(self, inserted, aside, meanwhile=lambda: None):
        inserted.rename(aside)
        self.page.wait(lambda: self.page.row_value("id_token_info1") != "Glance Token", 30,
                       "the token never went")
        meanwhile()
        aside.rename(inserted)
        self.page.wait_token("Glance Token")

    def test_markup_in_a_name_is_shown_as_text(self):
        name = '<b>B</b> <span foreground="red" size="x-large">R</span> &amp;'
        # In -subj, "=" and "/" inside a value are escaped.
        der, key = make_certificate(self.work, "markup", name.replace("=", "\\=").replace("/", "\\/"), 5)
        token = self.folder.create("glance", "Glance Token")
        self.folder.add(token, der, key)
        self.folder.insert(token)
        self.page = Page(self.folder.env(), extra_env={"GNOTIFICATION_BACKEND": "freedesktop"})
        self.page.wait_token("Glance Token")
        self.page.wait(lambda: self.server.notices(), 30, "no notification came")
        notice = self.server.notices()[0]
        self.assertIn(f"“{name}”", notice["shown"], notice)
        self.assertFalse(notice["styled"], notice)


class Glance(unittest.TestCase):
    """The marks, the count and the details on a token of the tests' own."""

    maxDiff = None

    def setUp(self):
        self.folder = TokenFolder()
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="velanto-glance-"))
        self.page = None

    def tearDown(self):
        if self.page:
            self.page.close()
        self.folder.cleanup()
        subprocess.run(["rm", "-rf", str(self.work)])

    def insert(self, label, certificates):
        token = self.folder.create("glance", label)
        for der, key in certificates:
            self.folder.add(token, der, key)
        self.folder.insert(token)

    def open_details(self, caption):
        page = self.page
        page.choose_certificate(caption)
        page.click("id_view_cert_btn")
        page.wait(lambda: page.shown("id_view_certificate"), message="the details did not open")

    def assertNoAccessibilityFaults(self, language, screen):
        """The marks' contrast and names, through the accessibility engine, once (in English)."""
        if language != "en-US":
            return
        self.assertTrue(AXE_SOURCE.exists(), f"{AXE_SOURCE} is missing: scripts/install-deps.sh installs it")
        self.assertEqual(axe_violations(self.page), {}, screen)

    def test_marks_in_both_lists_and_the_count_in_english_and_french(self):
        soon = make_certificate(self.work, "soon", "Soon Expiring", 10)
        today = make_certificate(self.work, "today", "Last Day", 1)
        tomorrow = make_certificate(self.work, "tomorrow", "Two Days", 2)
        lasting = make_certificate(self.work, "lasting", "Lasting", 3650)
        self.insert("Marks Token", [soon, today, tomorrow, lasting,
                                    (FIXTURES / "expired-ca.der", FIXTURES / "root-ca.key")])
        for language, lang in (("en-US", "en_US.UTF-8"), ("fr-FR", "fr_FR.UTF-8")):
            texts = CATALOGUES[language]
            with self.subTest(language=language):
                self.page = page = Page(self.folder.env(), lang=lang)
                page.wait_token("Marks Token")
                page.wait(lambda: page.shown("table_prop12"), message="no count of certificates to look at")
                self.assertEqual(page.text("id_token_info12"), texts["ROW_CERT_ATTENTION"])
                self.assertEqual(page.row_value("id_token_info12"), "4")
                self.assertNoAccessibilityFaults(language, "information")

                page.login(USER_PIN)
                page.click("id_menu_certificates")
                self.assertNoAccessibilityFaults(language, "certificates")
                for list_id in ("id_slotList_certificate_info", "id_slotList_certificate_management"):
                    marks = {caption: (text, colour) for caption, text, colour in page.js(MARKS, list_id)}
                    self.assertEqual(set(marks), {EXPIRED, SOON, TODAY, TOMORROW, LASTING}, list_id)
                    self.assertEqual(marks[EXPIRED][0], texts["EXPIRED_MARK"], list_id)
                    # Made for N days at least the splash's two seconds before the listing: N - 1
                    # whole days are left.
                    self.assertEqual(marks[SOON][0], texts["EXPIRES_IN_DAYS_OTHER"].replace("%d", "9"), list_id)
                    self.assertEqual(marks[TOMORROW][0], texts["EXPIRES_IN_DAYS_ONE"].replace("%d", "1"), list_id)
                    self.assertEqual(marks[TODAY][0], texts["EXPIRES_WITHIN_DAY_MARK"], list_id)
                    self.assertEqual(marks[LASTING], (None, None), list_id)
                    # Colour beside the text, and not the same for both.
                    self.assertNotEqual(marks[EXPIRED][1], marks[SOON][1], list_id)
                page.close()
                self.page = None

    def test_no_count_and_no_marks_when_every_certificate_lasts(self):
        lasting = make_certificate(self.work, "lasting", "Lasting", 3650)
        self.insert("Calm Token", [lasting, (FIXTURES / "root-ca.der", None)])
        self.page = page = Page(self.folder.env())
        page.wait_token("Calm Token")
        page.wait(lambda: page.shown("table_prop12"), message="no count of certificates to look at")
        self.assertEqual(page.row_value("id_token_info12"), EN["CERT_ATTENTION_NONE"])
        self.assertEqual([m[1] for m in page.js(MARKS, "id_slotList_certificate_info")], [None, None])

    def test_details_fingerprints_full_names_alternative_names_and_usages(self):
        self.insert("Names Token", [(FIXTURES / "san-eku.der", FIXTURES / "leaf.key"),
                                    (FIXTURES / "expired-ca.der", FIXTURES / "root-ca.key")])
        self.page = page = Page(self.folder.env())
        page.wait_token("Names Token")
        page.login(USER_PIN)
        page.click("id_menu_certificates")
        self.open_details(NAMES)
        der = FIXTURES / "san-eku.der"
        sha256 = openssl_value(der, "-fingerprint", "-sha256")
        sha1 = openssl_value(der, "-fingerprint", "-sha1")
        self.assertEqual(page.text("id_cert_sha256"), sha256)
        self.assertEqual(page.text("id_cert_sha1"), sha1)
        self.assertEqual(page.row_value("id_view_cert_details10"),
                         openssl_value(der, "-subject", "-nameopt", NAME_OPTIONS))
        self.assertEqual(page.row_value("id_view_cert_details11"),
                         openssl_value(der, "-issuer", "-nameopt", NAME_OPTIONS))
        self.assertEqual(page.row_value("id_view_cert_details12").split("\n"),
                         [EN["NAME_KIND_EMAIL"] + ": names@example.org",
                          EN["NAME_KIND_DNS"] + ": host.example.org",
                          EN["NAME_KIND_UPN"] + ": names@corp.example",
                          EN["NAME_KIND_IP"] + ": 192.0.2.7"])
        self.assertEqual(page.row_value("id_view_cert_details13").split("\n"),
                         [EN["EKU_CLIENT_AUTH"], EN["EKU_EMAIL_PROTECTION"], EN["EKU_SMARTCARD_LOGON"],
                          "1.2.3.4.5"])
        # Each name on its own line, and the fingerprint as text a user can select.
        self.assertEqual(page.js("return getComputedStyle(document.getElementById('id_view_cert_details12')"
                                 ".nextElementSibling).whiteSpace"), "pre-wrap")
        self.assertEqual(page.js("return getComputedStyle(document.getElementById('id_cert_sha256'))"
                                 ".webkitUserSelect"), "text")

        # The Copy button is a button of its own name, reached by the keyboard, and fills the clipboard.
        copy = page.session.find("#id_copy_sha256")
        self.assertEqual(copy.attribute("aria-label"), EN["COPY_SHA256_FINGERPRINT"])
        page.js("document.getElementById('id_copy_sha256').scrollIntoView({block: 'center'})")
        copy.click()
        # Text and name together, read at once: the button says Copied for a moment only.
        button_state = lambda: page.js("const b = document.getElementById('id_copy_sha256');"  # noqa: E731
                                       "return [b.textContent, b.getAttribute('aria-label')]")
        page.wait(lambda: button_state() == [EN["COPIED"], EN["COPIED"]], 5, "the button did not say it copied")
        clipboard = run("/usr/bin/python3", "-c", READ_CLIPBOARD, env=dict(os.environ)).stdout
        self.assertEqual(clipboard, sha256)
        page.wait(lambda: button_state() == [EN["COPY"], EN["COPY_SHA256_FINGERPRINT"]], 5,
                  "the button kept its Copied")
        page.click("id_view_cert_ok")

        # A certificate without names or usages shows a dash there, and its end of validity says it is past.
        self.open_details(EXPIRED)
        self.assertEqual(page.row_value("id_view_cert_details12"), " - ")
        self.assertEqual(page.row_value("id_view_cert_details13"), " - ")
        self.assertTrue(page.row_value("id_view_cert_details5").endswith(f" ({EN['EXPIRED_MARK']})"),
                        page.row_value("id_view_cert_details5"))
        self.assertEqual(page.text("id_cert_sha1"), openssl_value(FIXTURES / "expired-ca.der", "-fingerprint",
                                                                  "-sha1"))
        page.click("id_view_cert_ok")

    def test_pem_and_chain_exports(self):
        chosen = self.work / "chosen"
        chosen.mkdir()
        self.insert("Export Token", [(FIXTURES / "leaf.der", FIXTURES / "leaf.key"),
                                     (FIXTURES / "intermediate-ca.der", None), (FIXTURES / "root-ca.der", None)])
        self.page = page = Page(self.folder.env(), extra_env={"VELANTO_TEST_CHOOSER_ANSWER": str(chosen)})
        page.wait_token("Export Token")
        page.login(USER_PIN)
        page.click("id_menu_certificates")
        leaf = FIXTURES / "leaf.der"
        # typed name, format chosen after typing (None: the one the name gave), format shown, file written
        cases = [
            ("leaf.pem", None, "1", "leaf.pem"),
            ("leaf.crt", None, "1", "leaf.crt"),
            ("leaf.der", None, "0", "leaf.der"),
            ("plain", "0", "0", "plain.cer"),
            ("text", "1", "1", "text.pem"),
            ("chain", "2", "2", "chain.pem"),
            ("chain-named.pem", "2", "2", "chain-named.pem"),
        ]
        for name, choice, shown, written in cases:
            with self.subTest(name=name, choice=choice):
                page.dismiss_alert()
                page.choose_certificate(LEAF)
                page.click("id_export_btn")
                page.wait(lambda: page.shown("id_cert_export_format"), message="no format to choose")
                page.type("id_cert_export_file_name", name)
                if choice is not None:
                    page.js("const s = document.getElementById('id_cert_export_format');"
                            "s.value = arguments[0]; s.dispatchEvent(new Event('change'));", choice)
                self.assertEqual(page.js("return document.getElementById('id_cert_export_format').value"), shown)
                page.click("id_proceed_btn")
                self.assertEqual(page.wait_alert()["text"], EN["CERTIFICATE_EXPORTED_TO"]
                                 .replace("{file}", f"\u2068{written}\u2069").replace("{folder}", str(chosen)))
                page.wait_idle()
                written_file = chosen / written
                self.assertTrue(written_file.exists(), sorted(p.name for p in chosen.iterdir()))
                if shown == "0":
                    self.assertEqual(written_file.read_bytes(), leaf.read_bytes())
                elif shown == "1":
                    self.assertEqual(written_file.read_text(), pem_of(leaf))
                else:
                    bundle = run("openssl", "crl2pkcs7", "-nocrl", "-certfile", written_file).stdout
                    listed = subprocess.run(["openssl", "pkcs7", "-print_certs", "-noout"], input=bundle,
                                            capture_output=True, text=True, check=True).stdout
                    subjects = [line for line in listed.splitlines() if line.startswith("subject=")]
                    self.assertEqual(len(subjects), 3, listed)
                    self.assertIn("Leaf User", subjects[0])
                    self.assertIn(INTERMEDIATE, subjects[1])
                    self.assertIn(ROOT, subjects[2])
                    self.assertEqual(written_file.read_text(),
                                     pem_of(leaf) + pem_of(FIXTURES / "intermediate-ca.der") +
                                     pem_of(FIXTURES / "root-ca.der"))
                written_file.unlink()

    def tab_to(self, target, limit=30, marked=True):
        """Tab until the element with the id target has the focus, each stop with a visible focus mark."""
        page = self.page
        for _ in range(limit):
            if page.js("return document.activeElement && document.activeElement.id") == target:
                return
            page.session.press("TAB")
            self.assertTrue(not marked or page.js("const s = getComputedStyle(document.activeElement);"
                                    "return s.outlineStyle !== 'none' || s.boxShadow !== 'none'"),
                            "no visible focus on " + page.js("return document.activeElement.outerHTML.slice(0, 80)"))
        self.fail(f"Tab never reached {target}")

    def test_copy_and_format_from_the_keyboard(self):
        chosen = self.work / "chosen"
        chosen.mkdir()
        self.insert("Keys Token", [(FIXTURES / "leaf.der", FIXTURES / "leaf.key"),
                                   (FIXTURES / "intermediate-ca.der", None), (FIXTURES / "root-ca.der", None)])
        self.page = page = Page(self.folder.env(), extra_env={"VELANTO_TEST_CHOOSER_ANSWER": str(chosen)})
        page.wait_token("Keys Token")
        page.login(USER_PIN)
        page.click("id_menu_certificates")
        # Chosen with the pointer, then the keyboard only.
        page.choose_certificate(LEAF)
        self.tab_to("id_view_cert_btn", marked=False)
        page.session.press("ENTER")
        page.wait(lambda: page.shown("id_view_certificate"), message="the details did not open")
        self.tab_to("id_copy_sha1")
        page.session.press("ENTER")
        page.wait(lambda: page.text("id_copy_sha1") == EN["COPIED"], 5, "Enter did not copy")
        clipboard = run("/usr/bin/python3", "-c", READ_CLIPBOARD, env=dict(os.environ)).stdout
        self.assertEqual(clipboard, openssl_value(FIXTURES / "leaf.der", "-fingerprint", "-sha1"))
        page.session.press("ESCAPE")
        page.wait(lambda: not page.shown("id_view_certificate"), message="Escape did not close the details")

        # The focus is back on the button that opened the details, which stays enabled while its
        # certificate stays chosen; back on the entry, its context menu exports.
        self.assertEqual(page.js("return document.activeElement.id"), "id_view_cert_btn")
        for _ in range(6):
            if page.js("return document.activeElement.classList.contains('certificateItem')"):
                break
            page.session.press(("SHIFT", "TAB"))
        # The format from the keyboard: the name, Tab to the format, arrows to the chain, Enter on Continue.
        page.session.press(("SHIFT", "F10"))
        page.wait(lambda: page.js("return document.activeElement.id") == "cert-context-menu-export",
                  message="the menu did not take the focus")
        page.session.press("ENTER")
        page.wait(lambda: page.shown("id_cert_export_format"), message="no format to choose")
        page.session.type_keys("keys")
        page.session.press("TAB")
        self.assertEqual(page.js("return document.activeElement.id"), "id_cert_export_format")
        page.session.press("DOWN", "DOWN")
        self.assertEqual(page.js("return document.getElementById('id_cert_export_format').value"), "2")
        self.tab_to("id_proceed_btn")
        page.session.press("ENTER")
        self.assertEqual(page.wait_alert()["text"], EN["CERTIFICATE_EXPORTED_TO"]
                         .replace("{file}", "\u2068keys.pem\u2069").replace("{folder}", str(chosen)))
        self.assertEqual((chosen / "keys.pem").read_text(),
                         "".join(pem_of(FIXTURES / name) for name in ("leaf.der", "intermediate-ca.der",
                                                                       "root-ca.der")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
