"""What the certificate screens say is true: keys named, sizes right, the choice and its actions
together, the certification path's gaps and broken links; a list of a hundred filtered and sorted.
On the stand-in module in English and on SoftHSM2 in French."""

import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

from velanto_e2e import (FIXTURES, SOFTHSM_MODULE, SOURCE_DIR, STAGE_DIR, USER_PIN, Page, SoftHsm,
                         TokenFolder, require_built, run)

require_built(softhsm=True)


def catalogue(language):
    return json.loads((SOURCE_DIR / "ui" / "locales" / f"{language}.json").read_text())["translations"]


def size_line(texts, bits):
    return texts["KEY_SIZE_LABEL"] + str(bits) + texts["KEY_SIZE_UNIT"]


# One probe of the managed list: each entry's caption, marks, lines, kind and whether it is drawn chosen.
ENTRIES = """
  return Array.from(document.querySelectorAll('#id_slotList_certificate_management > li')).map(li => ({
    label: li.dataset.label, kind: Number(li.dataset.kind), hidden: li.hidden,
    caption: li.querySelector('.caret').textContent,
    marks: Array.from(li.querySelectorAll(':scope > .cert_mark, :scope > .cert_expiry')).map(m => m.textContent),
    lines: Array.from(li.querySelectorAll('.nested > li')).map(l => l.textContent),
    ca: li.querySelector('.cert_icon').classList.contains('cert_icon_ca'),
    chosen: li.getAttribute('aria-selected') === 'true'}))"""
ACTIONS = ["id_erase_btn", "id_export_btn", "id_view_cert_btn"]


class TruthFlows:
    """Subclasses give the token (env, token_label), the language and the version row's title."""

    language = "en-US"
    lang = "en_US.UTF-8"
    version_title = "APPLET_VERSION"

    @classmethod
    def write_objects(cls, write):
        """write(file, type, label, id): the objects every token of these tests holds."""
        public = pathlib.Path(cls.work) / "rsa2048.pub.der"
        run("openssl", "pkey", "-in", FIXTURES / "rsa2048.key", "-pubout", "-outform", "DER", "-out", public)
        write(FIXTURES / "p521.der", "cert", "P-521 Test", "01")
        write(FIXTURES / "p521.key.der", "privkey", "P-521 Test", "01")
        write(FIXTURES / "rsa2048.der", "cert", "RSA 2048 Test", "03")  # no key pair
        write(public, "pubkey", "Signing pair", "0a")
        write(FIXTURES / "rsa2048.key.der", "privkey", "Signing pair", "0a")
        write(FIXTURES / "p256.key.der", "privkey", "Lone key", "0b")  # neither certificate nor public key
        write(FIXTURES / "leaf.der", "cert", "Leaf User", "10")
        write(FIXTURES / "intermediate-ca.der", "cert", "Intermediate", "11")
        write(FIXTURES / "fake-self.der", "cert", "Fake Self", "12")

    def setUp(self):
        self.texts = catalogue(self.language)
        self.chosen = pathlib.Path(tempfile.mkdtemp(prefix="velanto-export-"))
        self.addCleanup(shutil.rmtree, self.chosen, True)
        self.page = Page(self.env(), lang=self.lang, extra_env={"VELANTO_TEST_CHOOSER_ANSWER": str(self.chosen)})
        page = self.page
        page.wait(lambda: page.row_value("id_token_info1") not in ("-", ""), 60, "no token shown")
        page.wait_idle()
        if page.row_value("id_token_info1") != self.token_label:
            for index in range(page.js("return document.querySelectorAll('#mySidenav p').length")):
                page.js("document.querySelectorAll('#mySidenav p')[arguments[0]].click()", index)
                page.wait_idle()
                if page.row_value("id_token_info1") == self.token_label:
                    break
        self.assertEqual(page.row_value("id_token_info1"), self.token_label)

    def tearDown(self):
        self.page.close()

    def open_certificates(self):
        self.page.login(USER_PIN)
        self.page.click("id_menu_certificates")
        # The five certificates; the keys may have gone in an earlier test on this token.
        self.page.wait(lambda: sum(e["kind"] == 0 for e in self.entries()) == 5,
                       message=f"not all listed: {self.entries()}")

    def entries(self):
        return self.page.js(ENTRIES)

    def entry(self, start):
        found = [e for e in self.entries() if e["label"].startswith(start)]
        self.assertEqual(len(found), 1, f"{start!r} in {[e['label'] for e in self.entries()]}")
        return found[0]

    def choose(self, start):
        label = self.entry(start)["caption"]
        self.page.choose_certificate(label)

    def confirmation(self):
        page = self.page
        page.wait(lambda: page.shown("id_okcancel_msgbox"), message="no confirmation box")
        return page.text("id_okcancel_msg")

    def assertChoiceAgrees(self, chosen):
        """The entry drawn chosen is `chosen` (or none), and the actions are on exactly then."""
        drawn = [e["label"] for e in self.entries() if e["chosen"]]
        enabled = [self.page.enabled(b) for b in ACTIONS]
        if chosen is None:
            self.assertEqual(drawn, [])
            self.assertEqual(enabled, [False] * 3)
        else:
            self.assertEqual(len(drawn), 1, drawn)
            self.assertTrue(drawn[0].startswith(chosen), drawn)
            self.assertEqual(enabled, [True] * 3)

    def test_keys_by_name_sizes_and_deletion_by_name(self):
        t, page = self.texts, self.page
        # The standard information of a token without the maker's card values is its firmware's.
        self.assertEqual(page.text("id_token_info2"), t[self.version_title])
        self.open_certificates()

        pair, lone = self.entry("Signing pair"), self.entry("Lone key")
        self.assertEqual((pair["caption"], pair["marks"], pair["kind"]), ("Signing pair", [t["NO_CERTIFICATE"]], 1))
        self.assertEqual(pair["lines"][:2], [t["RSA_KEY_LABEL"], size_line(t, 2048)])
        self.assertEqual((lone["caption"], lone["marks"], lone["kind"]), ("Lone key", [t["NO_CERTIFICATE"]], 2))
        self.assertEqual(lone["lines"][:3], [t["ECC_KEY_LABEL"], t["NO_PUBLIC_KEY_LABEL"], size_line(t, 256)])
        # A P-521 key is 521 bits; a certificate without key pair tells its own key.
        self.assertIn(size_line(t, 521), self.entry("P-521 Test")["lines"])
        self.assertEqual(self.entry("RSA 2048 Test")["lines"][:3],
                         [t["RSA_KEY_LABEL"], t["NO_KEY_LABEL"], size_line(t, 2048)])
        self.choose("P-521 Test")
        page.click("id_view_cert_btn")
        page.wait(lambda: page.shown("id_view_certificate"))
        self.assertEqual(page.row_value("id_view_cert_details8"), t["KEY_DESCRIPTION_ECC"].replace("%d", "521"))
        page.click("id_view_cert_ok")

        # Each is deleted by its name, and the messages name it.
        page.record_alerts()
        for start, confirm, done in (("Lone key", "CONFIRM_PRIVATE_KEY_DELETE", "PRIVATE_KEY_DELETE_SUCCESS"),
                                     ("Signing pair", "CONFIRM_KEY_PAIR_DELETE", "KEY_PAIR_DELETE_SUCCESS")):
            self.choose(start)
            page.click("id_erase_btn")
            # Names stand isolated for direction inside the page's own sentences.
            self.assertEqual(self.confirmation(), t[confirm].replace("{name}", f"\u2068{start}\u2069"))
            page.click("id_proceed_btn")
            self.assertEqual(page.next_alert(), t[done].replace("{name}", f"\u2068{start}\u2069"))
            page.wait_idle()
            page.wait(lambda: not any(e["label"] == start for e in self.entries()), message=f"{start} stayed")

    def test_choice_and_actions_agree_after_every_dialog(self):
        page = self.page
        self.open_certificates()
        self.assertChoiceAgrees(None)
        self.choose("P-521 Test")
        self.assertChoiceAgrees("P-521 Test")
        # The details closed: the same certificate, still with its actions.
        page.click("id_view_cert_btn")
        page.wait(lambda: page.shown("id_view_certificate"))
        page.click("id_view_cert_ok")
        page.wait(lambda: not page.busy())
        self.assertChoiceAgrees("P-521 Test")
        # An export done, the list read again: the same certificate, still with its actions.
        page.click("id_export_btn")
        self.confirmation()
        page.type("id_cert_export_file_name", "p521")
        page.click("id_proceed_btn")
        page.wait(lambda: (self.chosen / "p521.cer").exists(), message="nothing exported")
        page.wait_idle()
        self.assertChoiceAgrees("P-521 Test")
        # So does the import dialog, closed again.
        page.click("id_import_btn")
        page.wait(lambda: page.shown("id_import_cert"))
        page.click("id_cancel_import")
        page.wait(lambda: not page.busy())
        self.assertChoiceAgrees("P-521 Test")
        # Cancel lets the choice go, drawn and actions together.
        for button in ("id_export_btn", "id_erase_btn"):
            page.click(button)
            self.confirmation()
            page.click("id_cancel_btn")
            page.wait(lambda: not page.busy())
            self.assertChoiceAgrees(None)
            # The icon is part of the entry: a click on it chooses it again.
            page.js("document.querySelector('#id_slotList_certificate_management > li[data-label^=\"P-521\"] "
                    "> .cert_icon').click()")
            self.assertChoiceAgrees("P-521 Test")
        # A click elsewhere in the page lets it go too.
        page.click("id_certificates_legend")
        self.assertChoiceAgrees(None)

        # The pointer over a name leaves its size, so the list does not move.
        caption = page.session.find("#id_slotList_certificate_management > li[data-label^='Leaf'] > .caret")
        before = page.js("const r = arguments[0].getBoundingClientRect(); return [r.width, r.height]", caption)
        page.session.hover(caption)
        page.wait(lambda: page.js("return arguments[0].matches(':hover')", caption), 5, "the pointer is not over it")
        after = page.js("const r = arguments[0].getBoundingClientRect(); return [r.width, r.height]", caption)
        self.assertEqual(before, after)

    def test_export_of_public_keys(self):
        t, page = self.texts, self.page
        self.open_certificates()
        formats = "return Array.from(document.getElementById('id_cert_export_format').options).map(o => [o.value, o.disabled])"
        # A key pair has only its public key to give, and says so.
        self.choose("Signing pair")
        page.click("id_export_btn")
        self.assertEqual(self.confirmation(), t["CONFIRM_PUBLIC_KEY_EXPORT"])
        self.assertEqual(page.js(formats), [["0", True], ["1", True], ["2", True], ["3", False]])
        self.assertEqual(page.js("return document.getElementById('id_cert_export_format').value"), "3")
        self.assertEqual(page.js("return document.getElementById('id_cert_export_file_name').value"), "Signing pair.pem")
        page.click("id_proceed_btn")
        page.wait(lambda: (self.chosen / "Signing pair.pem").exists(), message="nothing exported")
        page.wait_idle()
        expected = run("openssl", "pkey", "-in", FIXTURES / "rsa2048.key", "-pubout").stdout
        self.assertEqual((self.chosen / "Signing pair.pem").read_text(), expected)

        # An EC private key alone carries no public point: the page says so, and writes nothing.
        page.record_alerts()
        self.choose("Lone key")
        page.click("id_export_btn")
        self.confirmation()
        page.click("id_proceed_btn")
        self.assertEqual(page.next_alert(), t["PUBLIC_KEY_EXPORT_FAILED"] + " " + t["PUBLIC_KEY_NOT_GIVEN"])
        page.wait_idle()
        self.assertFalse((self.chosen / "Lone key.pem").exists())

        # Beside a certificate's own formats: its public key, the one it certifies.
        self.choose("P-521 Test")
        page.click("id_export_btn")
        self.assertEqual(self.confirmation(), t["CONFIRM_CERTIFICATE_EXPORT"])
        self.assertEqual(page.js(formats), [["0", False], ["1", False], ["2", False], ["3", False]])
        self.assertEqual(page.js("return document.getElementById('id_cert_export_format').value"), "0")
        page.js("const s = document.getElementById('id_cert_export_format'); s.value = '3';"
                "s.dispatchEvent(new Event('change'))")
        page.type("id_cert_export_file_name", "p521-key.pem")
        page.click("id_proceed_btn")
        page.wait(lambda: (self.chosen / "p521-key.pem").exists(), message="nothing exported")
        page.wait_idle()
        expected = run("openssl", "x509", "-in", FIXTURES / "p521.pem", "-pubkey", "-noout").stdout
        self.assertEqual((self.chosen / "p521-key.pem").read_text(), expected)
        self.assertEqual(run("openssl", "pkey", "-pubin", "-in", self.chosen / "p521-key.pem", "-noout").returncode, 0)

    def test_path_tells_the_missing_issuer_and_the_broken_signature(self):
        t, page = self.texts, self.page
        self.open_certificates()
        intermediate = self.entry("Velanto Test Intermediate CA")
        self.assertTrue(intermediate["ca"])
        self.assertIn(t["CERT_CA_LABEL"], intermediate["lines"])

        path = ("return {missing: Array.from(document.querySelectorAll('#id_view_cert_path > .path_issuer_missing'))"
                ".map(p => p.textContent), entries: Array.from(document.querySelectorAll('#id_view_cert_path li'))"
                ".map(li => ({name: li.firstChild.textContent, authority: li.classList.contains('path_authority'),"
                " broken: li.classList.contains('path_signature_invalid'), text: li.textContent}))}")
        self.choose("Leaf User")
        page.click("id_view_cert_btn")
        page.wait(lambda: page.shown("id_view_certificate"))
        page.click("id_certification_path")
        shown = page.js(path)
        self.assertEqual(shown["missing"], [t["ISSUER_NOT_ON_TOKEN"]])
        self.assertEqual([(e["name"], e["authority"], e["broken"]) for e in shown["entries"]],
                         [("Velanto Test Intermediate CA", True, False), ("Leaf User", False, False)])
        page.click("id_view_cert_ok")

        self.choose("Fake Self")
        page.click("id_view_cert_btn")
        page.wait(lambda: page.shown("id_view_certificate"))
        shown = page.js(path)
        self.assertEqual(shown["missing"], [])
        self.assertEqual(len(shown["entries"]), 1)
        self.assertTrue(shown["entries"][0]["broken"])
        self.assertIn(t["PATH_SIGNATURE_INVALID"], shown["entries"][0]["text"])
        page.click("id_view_cert_ok")


class StandInTruth(TruthFlows, unittest.TestCase):
    token_label = "Truth Token"

    @classmethod
    def setUpClass(cls):
        cls.folder = TokenFolder()
        cls.work = cls.folder.root
        token = cls.folder.insert(cls.folder.create("truth", cls.token_label))
        environment = dict(os.environ, **cls.folder.env())
        module = STAGE_DIR / "lib" / "Brennet" / "libtavrin.so"

        def write(path, kind, label, object_id):
            run("pkcs11-tool", "--module", module, "--login", "--pin", USER_PIN, "--write-object", path,
                "--type", kind, "--label", label, "--id", object_id, env=environment)
        cls.token = token
        cls.write_objects(write)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def env(self):
        return self.folder.env()


class SoftHsmTruthInFrench(TruthFlows, unittest.TestCase):
    token_label = "SoftHSM truth"
    language = "fr-FR"
    lang = "fr_FR.UTF-8"
    version_title = "FIRMWARE_VERSION"

    @classmethod
    def setUpClass(cls):
        cls.hsm = SoftHsm(cls.token_label)
        cls.work = cls.hsm.root
        cls.write_objects(cls.hsm.write)

    @classmethod
    def tearDownClass(cls):
        cls.hsm.cleanup()

    def env(self):
        return self.hsm.env()


class HundredCertificates(unittest.TestCase):
    """Typing narrows a list of a hundred; the order by expiry puts the expired first."""

    @classmethod
    def setUpClass(cls):
        cls.folder = TokenFolder()
        token = cls.folder.create("hundred", "Hundred Token")
        made = cls.folder.root / "made"
        made.mkdir()
        for i in range(98):
            der = made / f"account{i:03}.der"
            # Reversed lifetimes, so that the order by name and the order by expiry differ.
            run("openssl", "req", "-x509", "-new", "-key", FIXTURES / "leaf.key", "-subj", f"/CN=Account {i:03}",
                "-days", str(1000 - i), "-set_serial", str(0x1000 + i), "-outform", "DER", "-out", der)
            cls.folder.add(token, der)
        for name in ("expired-ca", "root-ca"):
            cls.folder.add(token, FIXTURES / f"{name}.der")
        cls.folder.insert(token)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def setUp(self):
        self.page = Page(self.folder.env())

    def tearDown(self):
        self.page.close()

    def shown(self):
        return self.page.js("return Array.from(document.querySelectorAll("
                            "'#id_slotList_certificate_management > li:not([hidden])')).map(li => li.dataset.label)")

    def count(self, shown, total=100):
        return catalogue("en-US")["CERT_FILTER_COUNT"].replace("{shown}", str(shown)).replace("{total}", str(total))

    def test_typing_narrows_and_expiry_orders(self):
        page = self.page
        page.wait_token("Hundred Token")
        page.login(USER_PIN)
        page.click("id_menu_certificates")
        page.wait(lambda: len(self.shown()) == 100, 60, "the hundred are not listed")
        self.assertEqual(page.text("id_cert_count_management"), self.count(100))
        self.assertTrue(self.shown()[0].startswith("Account 000"), self.shown()[:3])

        # From the list, a letter goes on in the filter: the name narrows it to ten.
        page.choose_certificate(page.js("return document.querySelector("
                                        "'#id_slotList_certificate_management .caret').textContent"))
        page.session.type_keys("account 04")
        self.assertEqual(page.js("return document.activeElement.id"), "id_cert_filter_management")
        shown = self.shown()
        self.assertEqual(len(shown), 10, shown)
        self.assertTrue(all(label.startswith("Account 04") for label in shown), shown)
        self.assertEqual(page.text("id_cert_count_management"), self.count(10))
        # The chosen entry went out of sight: nothing stays chosen.
        self.assertFalse(page.enabled("id_erase_btn"))
        page.session.press("ESCAPE")
        self.assertEqual(len(self.shown()), 100)

        # The serial number finds one; the issuer finds what it issued.
        page.type("id_cert_filter_management", "1007")
        self.assertEqual([label[:11] for label in self.shown()], ["Account 007"])
        page.type("id_cert_filter_management", "Expired CA")
        self.assertEqual([label[:10] for label in self.shown()], ["Expired CA"])
        page.session.press("ESCAPE")
        page.wait(lambda: len(self.shown()) == 100, 5, "the emptied filter still narrows")

        # By expiry: the expired first, then the soonest.
        page.js("const s = document.getElementById('id_cert_sort_management'); s.focus();")
        page.session.press("DOWN")
        page.wait(lambda: page.js("return document.getElementById('id_cert_sort_management').value") == "expiry",
                  5, "the keyboard did not choose the order")
        page.js("document.getElementById('id_cert_sort_management').dispatchEvent(new Event('change'))")
        shown = self.shown()
        self.assertTrue(shown[0].startswith("Expired CA"), shown[:3])
        self.assertTrue(shown[1].startswith("Account 097"), shown[:3])


if __name__ == "__main__":
    unittest.main(verbosity=2)
