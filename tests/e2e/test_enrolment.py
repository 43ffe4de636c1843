"""Enrolment through the page: a new EC key pair made on the token, its request saved through the
folder chooser, the certificate a test CA issues for it imported and shown as one pair."""

import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

from velanto_e2e import BUILD_DIR, SOURCE_DIR, STAGE_DIR, USER_PIN, Page, TokenFolder, require_built

require_built()

EN = json.loads((SOURCE_DIR / "ui" / "locales" / "en-US.json").read_text())["translations"]
PROXY = BUILD_DIR / "cardlayer" / "tests" / "certs" / "velanto_cert_proxy_module.so"
TAVRIN = STAGE_DIR / "lib" / "Brennet" / "libtavrin.so"
SCREENSHOT = os.environ.get("VELANTO_ENROLMENT_SCREENSHOT")
CKM_RSA_PKCS, CKM_ECDSA = 0x1, 0x1041


def openssl(*args):
    return subprocess.run(["openssl", *map(str, args)], capture_output=True, text=True, check=True).stdout


class Enrolment(unittest.TestCase):
    def setUp(self):
        self.folder = TokenFolder()
        self.folder.insert(self.folder.create("enrol", "Enrolment Token", sign=False))
        self.chosen = pathlib.Path(tempfile.mkdtemp(prefix="velanto-requests-"))
        self.page = None

    def tearDown(self):
        if self.page:
            self.page.close()
        self.folder.cleanup()
        shutil.rmtree(self.chosen, ignore_errors=True)

    def start(self, env=None):
        self.page = Page(env or self.folder.env(), extra_env={"VELANTO_TEST_CHOOSER_ANSWER": str(self.chosen)})
        self.page.wait_token("Enrolment Token")
        self.page.login(USER_PIN)
        self.page.click("id_menu_certificates")

    def fill_subject(self, common_name, email="", organisation=""):
        page = self.page
        page.type("id_request_cn", common_name)
        if email:
            page.type("id_request_email", email)
        if organisation:
            page.type("id_request_org", organisation)

    def lone_key_pairs(self):
        return self.page.js("return Array.from(document.querySelectorAll("
                            "'#id_slotList_certificate_management > li[data-kind=\"1\"]'))"
                            ".map(c => c.getAttribute('certificate_id'))")

    def test_new_ec_key_pair_request_and_issued_certificate(self):
        self.start()
        page = self.page
        page.wait(lambda: page.shown("id_new_keypair_btn"), message="the action is not offered")
        self.assertEqual(page.js("return document.getElementById('id_new_keypair_btn').getAttribute('aria-label')"),
                         EN["NEW_KEY_PAIR"])
        page.click("id_new_keypair_btn")
        page.wait(lambda: page.shown("id_new_keypair"), message="no dialog")
        self.assertEqual(page.text("id_keypair_heading"), EN["NEW_KEY_PAIR"])
        options = page.js("return Array.from(document.getElementById('id_keypair_type').options)"
                          ".map(o => [o.value, o.textContent])")
        self.assertEqual(options, [["1", "RSA, 2048 bits"], ["2", "RSA, 3072 bits"], ["4", "RSA, 4096 bits"],
                                   ["8", "Elliptic curve P-256"], ["16", "Elliptic curve P-384"]])
        # Every control can be reached by keyboard and has a name; the first one has the focus.
        self.assertEqual(page.js("return document.activeElement.id"), "id_keypair_type")
        unnamed = page.js("return Array.from(document.querySelectorAll('#id_new_keypair select, #id_new_keypair input,"
                          " #id_new_keypair button')).filter(e => e.tabIndex < 0 || !((e.labels && e.labels.length"
                          " && e.labels[0].textContent.trim()) || e.getAttribute('aria-label') ||"
                          " e.textContent.trim())).map(e => e.id)")
        self.assertEqual(unnamed, [])

        # Without a common name nothing is made.
        page.click("id_proceed_keypair")
        self.assertEqual(page.wait_alert()["text"], EN["REQUEST_NAME_MISSING"])
        self.assertTrue(page.shown("id_new_keypair"))
        page.dismiss_alert()

        page.js("document.getElementById('id_keypair_type').value = '8'")
        page.click("id_keypair_sign")
        self.fill_subject("Erin Enrolment", "erin@example.org", "Example Org")
        if SCREENSHOT:
            page.screenshot(SCREENSHOT)
        page.click("id_proceed_keypair")
        request = self.chosen / "Erin Enrolment.csr"
        page.wait_alert_text(EN["REQUEST_SAVED"] + request.name, timeout=60)
        page.wait_idle()
        checked = subprocess.run(["openssl", "req", "-in", str(request), "-verify", "-noout", "-subject"],
                                 capture_output=True, text=True)
        self.assertIn("verify OK", checked.stdout + checked.stderr)
        self.assertIn("subject=CN = Erin Enrolment, emailAddress = erin@example.org, O = Example Org",
                      checked.stdout)
        self.assertIn("ASN1 OID: prime256v1", openssl("req", "-in", request, "-noout", "-text"))
        lone = self.lone_key_pairs()
        self.assertEqual(len(lone), 1, page.certificate_labels())

        # The lone key pair asks for its request again, from the keyboard.
        page.js("document.querySelector('#id_slotList_certificate_management > li[data-kind=\"1\"] > .caret').click()")
        page.wait(lambda: page.enabled("id_create_request_btn"), message="Create request stays disabled")
        page.session.find("#id_create_request_btn").send_keys("\ue007")  # Enter
        page.wait(lambda: page.shown("id_new_keypair"))
        self.assertEqual(page.text("id_keypair_heading"), EN["CREATE_REQUEST"])
        self.assertFalse(page.shown("id_keypair_type_row"))
        self.assertEqual(page.js("return document.activeElement.id"), "id_request_cn")
        self.fill_subject("Erin Again")
        page.click("id_proceed_keypair")
        again = self.chosen / "Erin Again.csr"
        page.wait_alert_text(EN["REQUEST_SAVED"] + again.name, timeout=60)
        self.assertIn("CN = Erin Again", openssl("req", "-in", again, "-verify", "-noout", "-subject"))
        page.dismiss_alert()

        # A test CA issues the certificate; imported as a plain file it joins its key pair.
        ca_key, ca = self.chosen / "ca.key", self.chosen / "ca.pem"
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                ca_key, "-out", ca, "-subj", "/CN=Enrolment Test CA", "-days", "2")
        issued = self.chosen / "erin.cer"
        openssl("x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "1",
                "-outform", "DER", "-out", issued)
        page.click("id_import_btn")
        page.wait(lambda: page.shown("id_import_cert"))
        page.session.find("#id_import_file_input").send_keys(str(issued))
        page.wait(lambda: page.text("cert_file_name") == "erin.cer", message="the file was not read")
        # OK waits until the file has been read.
        page.wait(lambda: page.enabled("id_proceed_import"), message="the file was never read")
        page.click("id_proceed_import")
        self.assertEqual(page.wait_alert(60)["text"], EN["CERTIFICATE_IMPORT_SUCCESS"])
        page.wait_idle()
        self.assertEqual(page.certificate_labels(), ["Erin Enrolment's Enrolment Test CA"])
        self.assertEqual(self.lone_key_pairs(), [])
        lines = page.js("return Array.from(document.querySelectorAll("
                        "'#id_slotList_certificate_management > li > .nested > li')).map(l => l.textContent)")
        self.assertIn(EN["ECC_KEY_LABEL"], lines)
        self.assertIn(EN["KEY_SIZE_LABEL"] + "256 Bits", lines)

    def test_not_offered_without_the_mechanisms(self):
        if not PROXY.exists():
            self.skipTest("the counting proxy module is not built")
        config = self.folder.root / "proxy.conf"
        config.write_text(f"module: {PROXY}\n")
        env = dict(self.folder.env(), BN_LIBCONF=str(config), CERT_PROXY_TARGET=str(TAVRIN),
                   CERT_PROXY_HIDE_MECHANISM=f"{CKM_RSA_PKCS},{CKM_ECDSA}")
        self.start(env)
        page = self.page
        page.wait_idle()
        self.assertTrue(page.shown("id_import_btn"))
        self.assertFalse(page.shown("id_new_keypair_btn"))
        self.assertFalse(page.shown("id_create_request_btn"))


if __name__ == "__main__":
    unittest.main()
