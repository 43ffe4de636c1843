"""Certificate lists, details, export, deletion and import, against the stand-in module and SoftHSM2."""

import json
import os
import pathlib
import subprocess
import tempfile
import unittest

from velanto_e2e import (BUILD_DIR, FIXTURES, P12_PASSWORD, SOFTHSM_MODULE, SOURCE_DIR, STAGE_DIR, USER_PIN,
                        failure_text, Page, require_built, SoftHsm, TokenFolder)

require_built(softhsm=True)


EN = json.loads((SOURCE_DIR / "ui" / "locales" / "en-US.json").read_text())["translations"]
PINK = "rgb(241, 104, 139)"
# The dangerous button, also under the pointer.
REDS = ("rgb(214, 18, 28)", "rgb(180, 14, 22)")


def caption(subject, issuer=None):
    """The list shows a certificate as its subject, "'s " and its issuer."""
    return f"{subject}'s {issuer or subject}"


ROOT = "Velanto Test Root CA"
INTERMEDIATE = "Velanto Test Intermediate CA"


def deletion_text(*parts):
    """The delete confirmation naming what goes, as the page joins it in English."""
    joined = parts[0] if len(parts) == 1 else ", ".join(parts[:-1]) + " and " + parts[-1]
    text = EN["CONFIRM_DELETE_PARTS"].replace("{parts}", joined)
    return text[0].upper() + text[1:]


def isolated(name):
    """A name from the token as the page's sentences hold it."""
    return f"\u2068{name}\u2069"


def counted(key, n):
    return EN[key + ("_ONE" if n == 1 else "_OTHER")].replace("{count}", str(n))


def serial_hex(der_file):
    out = subprocess.run(["openssl", "x509", "-inform", "DER", "-in", str(der_file), "-noout", "-serial"],
                         capture_output=True, text=True, check=True).stdout
    digits = out.strip().split("=", 1)[1].lower()
    return digits if len(digits) % 2 == 0 else "0" + digits


class CertificateFlows:
    """The flows every module must carry; subclasses provide the token."""

    token_label = None
    rsa_label = None
    # Whether the RSA certificate's key pair has a public key on the token, and how many
    # certificates and private keys the token holds at the start.
    rsa_public_key = True
    everything = None

    def start(self, extra_env=None):
        self.page = Page(self.env(), extra_env=extra_env)
        self.select_token()
        self.page.login(USER_PIN)
        self.page.click("id_menu_certificates")

    def select_token(self):
        page = self.page
        page.wait(lambda: page.row_value("id_token_info1") not in ("-", ""), 30, "no token shown")
        page.wait_idle()
        if page.row_value("id_token_info1") == self.token_label:
            return
        for index in range(page.js("return document.querySelectorAll('#mySidenav p').length")):
            page.js("document.querySelectorAll('#mySidenav p')[arguments[0]].click()", index)
            page.wait_idle()
            if page.row_value("id_token_info1") == self.token_label:
                return
        self.fail(f"token {self.token_label!r} is not listed")

    def tearDown(self):
        if getattr(self, "page", None):
            self.page.close()

    def choose_import_file(self, path, password=None):
        """Opens the import dialog, types the password (when given) and chooses the file; waits
        until the file is read."""
        page = self.page
        if not page.shown("id_import_cert"):
            page.click("id_import_btn")
            page.wait(lambda: page.shown("id_import_cert"))
        if password is not None:
            page.type("id_file_pwd", password)
        # As Browse does: the same file chosen again is a new choice.
        page.js("document.getElementById('id_import_file_input').value = ''")
        page.session.find("#id_import_file_input").send_keys(str(path))
        page.wait(lambda: page.text("cert_file_name") == pathlib.Path(path).name and
                  not page.js("return importReading") and
                  (page.text("id_import_summary") or page.text("id_import_message")),
                  message="the file was not read")

    def token_objects(self):
        """The token's objects as pkcs11-tool lists them."""
        out = subprocess.run(["pkcs11-tool", "--module", str(self.module), "--token-label", self.token_label,
                              "--login", "--pin", USER_PIN, "--list-objects"],
                             env=dict(os.environ, **self.env()), capture_output=True, text=True, check=True)
        return out.stdout

    def object_counts(self):
        listing = self.token_objects()
        return {kind: listing.count(f"{kind} Object") for kind in ("Certificate", "Private Key", "Public Key")}

    def confirm(self):
        self.page.wait(lambda: self.page.shown("id_okcancel_msgbox"), message="no confirmation box")
        self.page.click("id_proceed_btn")

    def asked(self):
        """The confirmation's text once the page has counted what the deletion takes."""
        page = self.page
        page.wait(lambda: page.shown("id_okcancel_msgbox") and page.text("id_okcancel_msg") != EN["DELETE_COUNTING"],
                  message="the deletion was never asked about")
        return page.text("id_okcancel_msg")

    def assert_safe_answer_first(self, focus=True):
        page = self.page
        if focus:
            self.assertEqual(page.js("return document.activeElement.id"), "id_cancel_btn")
        colours = page.js("return ['id_cancel_btn', 'id_proceed_btn'].map("
                          "id => getComputedStyle(document.getElementById(id)).backgroundColor)")
        self.assertNotIn(colours[0], REDS, "Cancel is drawn as the dangerous button")
        if page.enabled("id_proceed_btn"):
            self.assertIn(colours[1], REDS, "Continue is not drawn as the dangerous button")

    def test_details_show_serial_in_hexadecimal(self):
        self.start()
        page = self.page
        page.choose_certificate(self.rsa_label)
        self.assertTrue(page.enabled("id_view_cert_btn"))
        page.click("id_view_cert_btn")
        page.wait(lambda: page.shown("id_view_certificate"))
        self.assertEqual(page.row_value("id_view_cert_details2"), serial_hex(FIXTURES / "rsa2048.der"))
        self.assertIn("RSA 2048 Test", page.row_value("id_view_cert_details6"))
        self.assertEqual(page.row_value("id_view_cert_details7"), "rsa@example.org")
        # Left scrolled to its end, the box shows the next certificate's details from their top.
        box = "document.querySelector('.cert_view_box')"
        page.js(f"{box}.scrollTop = {box}.scrollHeight")
        self.assertGreater(page.js(f"return {box}.scrollTop"), 0)
        page.click("id_view_cert_ok")
        self.assertFalse(page.busy())
        page.choose_certificate(caption(ROOT))
        page.click("id_view_cert_btn")
        page.wait(lambda: page.shown("id_view_certificate"))
        self.assertEqual(page.js(f"return {box}.scrollTop"), 0)
        page.click("id_view_cert_ok")

    def test_export_writes_the_token_bytes(self):
        folder = pathlib.Path(tempfile.mkdtemp(prefix="velanto-export-"))
        self.start({"VELANTO_TEST_CHOOSER_ANSWER": str(folder)})
        page = self.page
        page.choose_certificate(self.rsa_label)
        page.click("id_export_btn")
        page.wait(lambda: page.shown("id_cert_export_file_name"))
        page.type("id_cert_export_file_name", "cert")
        self.confirm()
        alert = page.wait_alert()
        self.assertEqual(alert["text"], EN["CERTIFICATE_EXPORTED_TO"].replace("{file}", isolated("cert.cer"))
                         .replace("{folder}", str(folder)))
        exported = folder / "cert.cer"
        self.assertTrue(exported.exists(), list(folder.iterdir()))
        self.assertEqual(exported.read_bytes(), (FIXTURES / "rsa2048.der").read_bytes())
        page.wait_idle()

        # A name that cannot be a file name is refused in the field, before any folder is asked for.
        refused = [("", "EXPORT_FILE_PATH_EMPTY"), ("   ", "EXPORT_FILE_PATH_EMPTY"),
                   ("sub/cert", "EXPORT_FILE_NAME_INVALID"), ("..", "EXPORT_FILE_NAME_INVALID"),
                   ("x" * 245, "EXPORT_FILE_NAME_INVALID"), ("bell\x07", "EXPORT_FILE_NAME_INVALID")]
        page.dismiss_alert()
        page.choose_certificate(self.rsa_label)
        page.click("id_export_btn")
        for name, key in refused:
            with self.subTest(name=name):
                page.js("const f = document.getElementById('id_cert_export_file_name'); f.value = arguments[0];",
                        name)
                self.confirm()
                self.assertEqual(page.text("id_export_name_error"), EN[key])
                self.assertTrue(page.shown("id_okcancel_msgbox"), "the confirmation closed")
                self.assertEqual(page.js("return document.getElementById('id_cert_export_file_name')"
                                         ".getAttribute('aria-invalid')"), "true")
                self.assertIsNone(page.alert())
        self.assertEqual(sorted(p.name for p in folder.iterdir()), ["cert.cer"])
        page.type("id_cert_export_file_name", "x" * 244)
        page.record_alerts()
        self.confirm()
        self.assertEqual(page.next_alert(), EN["CERTIFICATE_EXPORTED_TO"].replace("{file}", isolated("x" * 244 + ".cer"))
                         .replace("{folder}", str(folder)))
        self.assertTrue((folder / ("x" * 244 + ".cer")).exists())
        page.wait_idle()

    def test_export_names_start_from_the_certificate_and_nothing_is_replaced_unasked(self):
        folder = pathlib.Path(tempfile.mkdtemp(prefix="velanto-export-"))
        existing = folder / "RSA 2048 Test.cer"
        existing.write_bytes(b"the holder's own file")
        self.start({"VELANTO_TEST_CHOOSER_ANSWER": str(folder)})
        page = self.page
        field = "return document.getElementById('id_cert_export_file_name').value"
        # Each time the dialog opens, the name is the certificate's own with the format's extension.
        for label, name in ((self.rsa_label, "RSA 2048 Test.cer"), (caption(ROOT), ROOT + ".cer"),
                            (self.rsa_label, "RSA 2048 Test.cer")):
            with self.subTest(label):
                page.choose_certificate(label)
                page.click("id_export_btn")
                page.wait(lambda: page.shown("id_cert_export_file_name"))
                self.assertEqual(page.js(field), name)
                page.type("id_cert_export_file_name", "something else")
                page.click("id_cancel_btn")
        page.choose_certificate(self.rsa_label)
        page.click("id_export_btn")
        page.js("const s = document.getElementById('id_cert_export_format');"
                "s.value = '1'; s.dispatchEvent(new Event('change'));")
        self.assertEqual(page.js(field), "RSA 2048 Test.pem")
        page.js("const s = document.getElementById('id_cert_export_format');"
                "s.value = '0'; s.dispatchEvent(new Event('change'));")

        # A file of that name: the holder is asked, No keeps it as it was, Yes replaces it.
        question = (EN["CONFIRM_EXPORT_REPLACE"].replace("{file}", isolated(existing.name))
                    .replace("{folder}", str(folder)))
        self.confirm()
        page.wait(lambda: page.text("id_okcancel_msg") == question, message="nothing asked before replacing")
        self.assertEqual(page.text("id_proceed_btn"), EN["REPLACE"])
        self.assert_safe_answer_first()
        page.click("id_cancel_btn")
        page.wait_idle()
        self.assertEqual(existing.read_bytes(), b"the holder's own file")
        self.assertIsNone(page.alert())
        self.assertEqual(sorted(p.name for p in folder.iterdir()), [existing.name])

        page.choose_certificate(self.rsa_label)
        page.click("id_export_btn")
        self.confirm()
        page.wait(lambda: page.text("id_okcancel_msg") == question, message="nothing asked before replacing")
        page.click("id_proceed_btn")
        self.assertEqual(page.wait_alert()["text"], EN["CERTIFICATE_EXPORTED_TO"]
                         .replace("{file}", isolated(existing.name)).replace("{folder}", str(folder)))
        self.assertEqual(existing.read_bytes(), (FIXTURES / "rsa2048.der").read_bytes())
        self.assertEqual(sorted(p.name for p in folder.iterdir()), [existing.name])
        page.wait_idle()

    def test_delete_confirmation_names_the_keys(self):
        self.start()
        page = self.page
        before = page.certificate_labels()
        page.choose_certificate(self.rsa_label)
        page.click("id_erase_btn")
        certificate = EN["DELETE_PART_CERTIFICATE"].replace("{name}", isolated(self.rsa_label))
        keys = [EN["DELETE_PART_ITS_PRIVATE_KEY"]] + ([EN["DELETE_PART_ITS_PUBLIC_KEY"]] if self.rsa_public_key else [])
        self.assertEqual(self.asked(), deletion_text(certificate, *keys))
        self.assert_safe_answer_first()
        self.assertTrue(page.shown("id_delete_keys_row"))
        self.assertEqual(page.text("id_delete_keys_label"), EN["DELETE_ALSO_KEY_PAIR"])
        self.assertTrue(page.js("return document.getElementById('id_delete_keys').checked"))
        page.click("id_delete_keys")
        self.assertEqual(page.text("id_okcancel_msg"),
                         deletion_text(certificate) + " " + EN["DELETE_KEY_PAIR_STAYS"])
        page.click("id_delete_keys")
        self.assertEqual(page.text("id_okcancel_msg"), deletion_text(certificate, *keys))
        page.click("id_proceed_btn")
        self.assertEqual(page.wait_alert()["text"],
                         EN["CERTIFICATE_DELETE_ONE_SUCCESS"].replace("{name}", f"\u2068{self.rsa_label}\u2069"))
        page.wait_idle()
        after = page.certificate_labels()
        self.assertEqual(sorted(after), sorted(label for label in before if label != self.rsa_label))
        self.assertEqual(page.certificate_labels("id_slotList_certificate_info"), after)

        # A certificate without keys is named alone, with nothing to keep.
        page.dismiss_alert()
        page.choose_certificate(caption(ROOT))
        page.click("id_erase_btn")
        self.assertEqual(self.asked(), deletion_text(EN["DELETE_PART_CERTIFICATE"].replace("{name}", isolated(caption(ROOT)))))
        self.assertFalse(page.shown("id_delete_keys_row"))
        page.click("id_cancel_btn")
        self.assertEqual(page.certificate_labels(), after)

    def test_delete_all_waits_until_the_holder_understands(self):
        self.start()
        page = self.page
        page.js("const item = document.querySelector('#id_slotList_certificate_management > li');"
                "item.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 300, clientY: 250}));")
        page.wait(lambda: page.js("return document.getElementById('cert-context-menu').classList"
                                  ".contains('visible')"), message="the context menu did not open")
        page.js("document.getElementById('cert-context-menu-delete-all').click()")
        certificates, keys = self.everything
        self.assertEqual(self.asked(), EN["CONFIRM_DELETE_EVERYTHING"]
                         .replace("{certificates}", counted("COUNT_CERTIFICATES", certificates))
                         .replace("{keys}", counted("COUNT_PRIVATE_KEYS", keys)))
        self.assert_safe_answer_first()
        self.assertEqual(page.text("id_delete_understand_label"), counted("DELETE_UNDERSTAND_KEYS", keys))
        self.assertFalse(page.enabled("id_proceed_btn"))
        page.js("document.getElementById('id_proceed_btn').click()")
        self.assertTrue(page.shown("id_okcancel_msgbox"), "Continue went ahead unticked")
        self.assertEqual(len(page.certificate_labels()), certificates)
        page.click("id_delete_understand")
        self.assert_safe_answer_first(focus=False)
        self.assertTrue(page.enabled("id_proceed_btn"))
        page.click("id_proceed_btn")
        self.assertEqual(page.wait_alert()["text"],
                         EN["CERTIFICATE_DELETE_ALL_SUCCESS"].replace("{count}", str(certificates)))
        page.wait_idle()
        self.assertEqual(page.certificate_labels(), [])
        self.assertEqual(page.certificate_labels("id_slotList_certificate_info"), [])

    def test_import_pkcs12_after_a_wrong_password(self):
        self.start()
        page = self.page
        before = page.certificate_labels()
        page.click("id_import_btn")
        page.wait(lambda: page.shown("id_import_cert"))
        self.choose_import_file(FIXTURES / "p256.p12", "wrong password")
        self.assertEqual(page.js("return document.getElementById('id_file_pwd').style.backgroundColor"), PINK)
        self.assertEqual(page.text("id_import_message"), EN["IMPORT_PASSWORD_WRONG"])
        self.assertTrue(page.shown("id_import_cert"), "a wrong password closed the dialog")

        # The corrected password opens the file read before: no second choice of it.
        page.type("id_file_pwd", P12_PASSWORD)
        page.click("id_proceed_import")
        self.assertEqual(page.wait_alert(30)["text"], EN["CERTIFICATE_IMPORT_SUCCESS"])
        page.wait_idle()
        after = page.certificate_labels()
        self.assertEqual(len(after), len(before) + 1)
        self.assertTrue(any("P-256 Test" in label for label in after), after)

        # The file was released with the import: OK without a new file must not import again.
        page.dismiss_alert()
        page.click("id_import_btn")
        page.click("id_proceed_import")
        self.assertEqual(page.wait_alert()["text"], EN["CERTIFICATE_FILE_NOT_READ"])
        self.assertFalse(page.busy())

        # Closing the dialog forgets a file that was read.
        page.dismiss_alert()
        page.click("id_import_btn")
        certificate = pathlib.Path(tempfile.mkdtemp(prefix="velanto-import-")) / "root-ca.cer"
        certificate.write_bytes((FIXTURES / "root-ca.der").read_bytes())
        self.choose_import_file(certificate)
        self.assertTrue(page.js("return document.getElementById('id_file_pwd').disabled"),
                        "the certificate was not accepted")
        page.click("id_cancel_import")
        page.click("id_import_btn")
        page.click("id_proceed_import")
        self.assertEqual(page.wait_alert()["text"], EN["CERTIFICATE_FILE_NOT_READ"])
        self.assertEqual(page.certificate_labels(), after)

    def test_keys_the_token_cannot_carry_import_nothing(self):
        self.start()
        page = self.page
        before = page.certificate_labels()
        for name in ("ed25519.p12", "p256-explicit.p12"):
            with self.subTest(name):
                self.choose_import_file(FIXTURES / name, P12_PASSWORD)
                # Told as soon as the file is read, in the dialog.
                self.assertEqual(page.text("id_import_message"),
                                 failure_text(EN, "CERTIFICATE_KEY_TYPE_UNSUPPORTED", 0x80000010,
                                              EN["FAILURE_KEY_TYPE_UNSUPPORTED"]))
                page.click("id_cancel_import")
                self.assertEqual(page.certificate_labels(), before)

    def test_files_are_known_by_their_content_whatever_their_name(self):
        self.start()
        page = self.page
        before = page.certificate_labels()
        # Alerts follow each other within their 3 s: each one is kept.
        page.record_alerts()
        folder = pathlib.Path(tempfile.mkdtemp(prefix="velanto-import-"))
        names = [("LONE.CER", "p256.der"), ("lone.der", "p256.der"), ("lone.pem", "p256.pem"),
                 ("Lone.Crt", "p256.pem"), ("BUNDLE.PFX", "p256.p12"), ("bundle.p12", "p256.p12")]
        for index, (name, fixture) in enumerate(names):
            with self.subTest(name):
                path = folder / name
                path.write_bytes((FIXTURES / fixture).read_bytes())
                self.choose_import_file(path, P12_PASSWORD)
                self.assertEqual(page.text("id_import_message"), "")
                with_key = fixture.endswith(".p12")
                self.assertEqual(page.text("id_import_summary"),
                                 EN["IMPORT_WILL_WRITE_WITH_KEY" if with_key else "IMPORT_WILL_WRITE"]
                                 .replace("{name}", "\u2068P-256 Test\u2069"))
                # The first of them is new; each later one finds it there and replaces it.
                self.assertEqual(page.shown("id_import_present"), index > 0)
                if index > 0:
                    page.click("id_import_replace")
                page.click("id_proceed_import")
                self.assertEqual(page.next_alert(), EN["CERTIFICATE_IMPORT_SUCCESS"])
                page.wait_idle()
        after = page.certificate_labels()
        self.assertEqual(len(after), len(before) + 1, after)
        self.assertEqual(self.object_counts()["Private Key"], self.keys_before + 1)
        accepted = page.js("return document.getElementById('id_import_file_input').accept")
        self.assertEqual([t.strip() for t in accepted.split(",")][:6],
                         [".cer", ".crt", ".der", ".pem", ".p12", ".pfx"])

    def test_reimport_keeps_or_replaces_what_another_tool_wrote(self):
        """The RSA certificate and key were written by another tool under their own identifier."""
        self.start()
        page = self.page
        before = self.token_objects()
        labels = page.certificate_labels()
        page.record_alerts()
        self.choose_import_file(FIXTURES / "rsa2048.p12", P12_PASSWORD)
        self.assertTrue(page.shown("id_import_present"))
        self.assertIn("RSA 2048 Test", page.text("id_import_present_text"))
        self.assertTrue(page.js("return document.getElementById('id_import_keep').checked"))
        page.click("id_proceed_import")
        self.assertEqual(page.next_alert(), EN["IMPORT_KEPT"])
        page.wait_idle()
        self.assertEqual(self.token_objects(), before)
        self.assertEqual(page.certificate_labels(), labels)

        self.choose_import_file(FIXTURES / "rsa2048.p12", P12_PASSWORD)
        page.click("id_import_replace")
        page.click("id_proceed_import")
        self.assertEqual(page.next_alert(), EN["CERTIFICATE_IMPORT_SUCCESS"])
        page.wait_idle()
        listing = self.token_objects()
        counts = self.object_counts()
        self.assertEqual(counts["Private Key"], self.keys_before, listing)
        self.assertEqual(counts["Public Key"], self.keys_before, listing)
        self.assertEqual(counts["Certificate"], before.count("Certificate Object"), listing)
        self.assertEqual(len(page.certificate_labels()), len(labels))


class StandInCertificates(CertificateFlows, unittest.TestCase):
    token_label = "Certificate Token"
    rsa_label = caption("RSA 2048 Test")
    everything = (4, 2)
    module = STAGE_DIR / "lib" / "Brennet" / "libtavrin.so"
    keys_before = 2  # the RSA and the leaf key pairs

    def setUp(self):
        self.folder = TokenFolder()
        token = self.folder.create("certs", self.token_label)
        self.folder.add(token, FIXTURES / "rsa2048.der", key=FIXTURES / "rsa2048.key", label="RSA 2048 Test")
        self.folder.add(token, FIXTURES / "root-ca.der", label=ROOT)
        self.folder.add(token, FIXTURES / "intermediate-ca.der", label=INTERMEDIATE)
        self.folder.add(token, FIXTURES / "leaf.der", key=FIXTURES / "leaf.key", label="Leaf User")
        self.token_file = self.folder.insert(token)

    def tearDown(self):
        super().tearDown()
        self.folder.cleanup()

    def env(self):
        return self.folder.env()

    def test_lists_and_certification_path(self):
        self.start()
        page = self.page
        labels = page.certificate_labels()
        self.assertEqual(sorted(labels), sorted([self.rsa_label, caption(ROOT), caption(INTERMEDIATE, ROOT),
                                                 caption("Leaf User", INTERMEDIATE)]))
        self.assertEqual(page.certificate_labels("id_slotList_certificate_info"), labels)
        ca_lines = page.js(
            "const caption = Array.from(document.querySelectorAll('#id_slotList_certificate_management .caret'))"
            ".find(c => c.textContent === arguments[0]);"
            "return {icon: getComputedStyle(caption.parentElement.querySelector('.cert_icon_ca'))"
            ".backgroundImage.startsWith('url(\"data:image/'),"
            " lines: Array.from(caption.parentElement.querySelectorAll('.nested li')).map(l => l.textContent)}",
            caption(ROOT))
        self.assertTrue(ca_lines["icon"])
        self.assertIn(EN["CERT_CA_LABEL"], ca_lines["lines"])
        self.assertFalse(any(line.startswith(EN["KEY_SIZE_LABEL"]) for line in ca_lines["lines"]))

        page.choose_certificate(caption("Leaf User", INTERMEDIATE))
        page.click("id_view_cert_btn")
        page.click("id_certification_path")
        path = page.js("return Array.from(document.querySelectorAll('#id_view_cert_path li'))"
                       ".map(l => [l.textContent, l.closest('ul').parentElement.id])")
        texts = " | ".join(text for text, _ in path)
        self.assertGreaterEqual(len(path), 2, texts)
        self.assertIn("Leaf User", texts)
        self.assertIn("Intermediate", texts)
        # Each entry sits one level inside the previous one.
        self.assertEqual(path[0][1], "id_view_cert_path")
        self.assertEqual(page.js("return document.querySelectorAll('#id_view_cert_path ul ul').length"),
                         len(path) - 1)
        page.click("id_view_cert_ok")


    def test_refused_exports_show_their_codes(self):
        root = pathlib.Path(tempfile.mkdtemp(prefix="velanto-export-"))
        folder = root / "chosen"
        folder.mkdir()
        self.start({"VELANTO_TEST_CHOOSER_ANSWER": str(folder)})
        page = self.page
        cases = [
            ("an identifier the token does not know", "cert", "999", 0x82, EN["CERTIFICATE_NOT_FOUND"]),
            ("a folder that is gone", "cert", None, 0x6, EN["FAILURE_FILE_NOT_WRITTEN"]),
        ]
        for what, name, identifier, code, reason in cases:
            with self.subTest(what):
                if code == 0x6:
                    folder.rmdir()
                page.dismiss_alert()
                page.choose_certificate(self.rsa_label)
                if identifier:
                    page.js("selected_certificate_id = arguments[0]", identifier)
                page.click("id_export_btn")
                page.type("id_cert_export_file_name", name)
                self.confirm()
                alert = page.wait_alert()
                self.assertEqual(alert["text"], failure_text(EN, "CERTIFICATE_EXPORT_FAILED", code, reason))
                self.assertEqual(alert["color"], "rgb(192, 57, 43)")
                page.wait_idle()
                self.assertEqual(list(root.rglob("*.cer")), [])
                self.assertIsNone(page.js("return exportFileName"))

    def test_a_kept_key_pair_stays_and_is_deleted_by_its_own_name(self):
        self.start()
        page = self.page
        before = page.certificate_labels()
        page.choose_certificate(self.rsa_label)
        page.click("id_erase_btn")
        self.asked()
        page.click("id_delete_keys")
        page.click("id_proceed_btn")
        page.wait_alert()
        page.wait_idle()
        after = page.certificate_labels()
        self.assertNotIn(self.rsa_label, after)
        self.assertEqual(len(after), len(before), "the key pair is not listed on its own")
        pair = [label for label in after if label not in before]
        self.assertEqual(len(pair), 1, after)
        page.dismiss_alert()
        page.choose_certificate(pair[0])
        page.click("id_erase_btn")
        self.assertEqual(self.asked(), EN["CONFIRM_KEY_PAIR_DELETE"].replace("{name}", isolated(pair[0])))
        self.assertFalse(page.shown("id_delete_keys_row"))
        page.click("id_proceed_btn")
        page.wait_alert()
        page.wait_idle()
        self.assertEqual(sorted(page.certificate_labels()), sorted(label for label in before if label != self.rsa_label))

    def test_removing_the_token_closes_the_details(self):
        self.start()
        page = self.page
        page.choose_certificate(self.rsa_label)
        page.click("id_view_cert_btn")
        page.wait(lambda: page.shown("id_view_certificate"))
        self.token_file.unlink()
        page.wait(lambda: not page.shown("id_view_certificate"), 20, "the details stayed open")
        page.wait(lambda: page.row_value("id_token_info1") == "-", 20, "the page was not reset")
        self.assertFalse(page.busy())
        self.assertIsNone(page.alert())


class SoftHsmCertificates(CertificateFlows, unittest.TestCase):
    token_label = "SoftHSM e2e"
    rsa_label = caption("RSA 2048 Test")
    # Written as pkcs11-tool writes a key: without a public key.
    rsa_public_key = False
    everything = (2, 1)
    module = SOFTHSM_MODULE
    keys_before = 1

    def setUp(self):
        self.hsm = SoftHsm(self.token_label)
        self.hsm.write(FIXTURES / "rsa2048.der", "cert", "RSA 2048 Test", "01")
        self.hsm.write(FIXTURES / "rsa2048.key.der", "privkey", "RSA 2048 Test", "01")
        self.hsm.write(FIXTURES / "root-ca.der", "cert", ROOT, "02")

    def tearDown(self):
        super().tearDown()
        self.hsm.cleanup()

    def env(self):
        return self.hsm.env()



class RefusedDeletion(unittest.TestCase):
    """A module that will not destroy objects: the page says so with the module's code, and the
    list still shows the certificate."""

    PROXY = BUILD_DIR / "cardlayer" / "tests" / "certs" / "velanto_cert_proxy_module.so"
    CKR_ACTION_PROHIBITED = 0x1B

    def setUp(self):
        if not self.PROXY.exists():
            self.skipTest("the test proxy module is not built")
        self.folder = TokenFolder()
        token = self.folder.create("refusing", "Refusing Token")
        self.folder.add(token, FIXTURES / "rsa2048.der", key=FIXTURES / "rsa2048.key", label="RSA 2048 Test")
        self.folder.insert(token)
        self.folder.config.write_text(f"module: {self.PROXY}\n")
        self.page = Page(self.folder.env(), extra_env={
            "CERT_PROXY_TARGET": str(STAGE_DIR / "lib" / "Brennet" / "libtavrin.so"),
            "CERT_PROXY_FAIL_CALL": "C_DestroyObject",
            "CERT_PROXY_FAIL_CODE": str(self.CKR_ACTION_PROHIBITED)})

    def tearDown(self):
        if getattr(self, "page", None):
            self.page.close()
        self.folder.cleanup()

    def test_refused_deletion_shows_the_code_and_the_certificate_stays(self):
        page = self.page
        page.wait_token("Refusing Token")
        page.login(USER_PIN)
        page.click("id_menu_certificates")
        label = caption("RSA 2048 Test")
        page.wait(lambda: label in page.certificate_labels(), message="the certificate is not listed")
        page.choose_certificate(label)
        page.click("id_erase_btn")
        page.wait(lambda: page.shown("id_okcancel_msgbox"), message="no confirmation box")
        page.click("id_proceed_btn")
        self.assertEqual(page.wait_alert()["text"],
                         failure_text(EN, "CERTIFICATE_DELETE_FAILED", self.CKR_ACTION_PROHIBITED,
                                      EN["FAILURE_ACTION_PROHIBITED"]))
        page.wait_idle()
        self.assertEqual(page.certificate_labels(), [label])


if __name__ == "__main__":
    unittest.main(verbosity=2)
