"""The whole work of a user from the keyboard alone: key actions only, no click anywhere."""

import json
import pathlib
import tempfile
import unittest

from velanto_e2e import FIXTURES, P12_PASSWORD, SOURCE_DIR, USER_PIN, Page, require_built, TokenFolder

require_built(softhsm=False)

EN = json.loads((SOURCE_DIR / "ui" / "locales" / "en-US.json").read_text())["translations"]
LABEL = "RSA 2048 Test"


class KeyboardOnly(unittest.TestCase):
    def setUp(self):
        self.folder = TokenFolder()
        self.export_folder = pathlib.Path(tempfile.mkdtemp(prefix="velanto-keys-", dir=self.folder.root))
        token = self.folder.create("keys", "Keyboard Token")
        self.folder.add(token, FIXTURES / "rsa2048.der", key=FIXTURES / "rsa2048.key", label=LABEL)
        self.folder.add(token, FIXTURES / "root-ca.der", label="Velanto Test Root CA")
        self.folder.insert(token)
        self.page = Page(self.folder.env(), extra_env={"VELANTO_TEST_CHOOSER_ANSWER": str(self.export_folder)})
        self.page.wait_token("Keyboard Token")
        self.page.record_alerts()

    def tearDown(self):
        self.page.close()
        self.folder.cleanup()

    def focused(self):
        return self.page.js("const e = document.activeElement;"
                            "return e ? (e.id || e.getAttribute('certificate_id') || e.tagName) : null")

    def focused_label(self):
        return self.page.js("const e = document.activeElement; return e && e.dataset ? e.dataset.label : null")

    def tab_to(self, target, backwards=False, limit=40):
        """Presses Tab (or Shift+Tab) until the element with the id target has the focus; every
        stop on the way must show a focus mark."""
        stroke = ("SHIFT", "TAB") if backwards else "TAB"
        for _ in range(limit):
            if self.focused() == target:
                return
            self.page.session.press(stroke)
            marked = self.page.js("const e = document.activeElement; if (!e || e === document.body) return true;"
                                  "const s = getComputedStyle(e);"
                                  "return s.outlineStyle !== 'none' || s.boxShadow !== 'none'")
            self.assertTrue(marked, f"no visible focus on {self.focused()}")
        self.fail(f"Tab never reached {target} (last: {self.focused()})")

    def keys(self, *strokes):
        self.page.session.press(*strokes)

    def wait_alert_text(self):
        text = self.page.next_alert()
        self.page.wait_idle()
        self.page.dismiss_alert()
        return text

    def test_log_in_view_export_delete_import_change_log_out(self):
        page = self.page
        # Log in: the PIN field, then Enter.
        self.tab_to("id_pin_value")
        page.session.type_keys(USER_PIN)
        self.keys("ENTER")
        page.wait_idle()
        self.assertIn("id_menu_certificates", page.visible_tabs())

        # The Certificates screen, then the list: arrows to the certificate, Enter opens it.
        self.tab_to("id_menu_certificates", backwards=True)
        self.keys("ENTER")
        self.assertTrue(page.shown("id_certificates"))
        self.assertEqual(page.js("return document.querySelectorAll("
                                 "'#id_slotList_certificate_management > li[tabindex=\"0\"]').length"), 1,
                         "the list is not one stop of the tab order")
        self.tab_to(page.js("return document.querySelector('#id_slotList_certificate_management > li')"
                            ".getAttribute('certificate_id')"))
        for _ in range(3):
            if self.focused_label() and LABEL in self.focused_label():
                break
            self.keys("DOWN")
        self.assertIn(LABEL, self.focused_label())
        entry = self.focused()
        self.keys("ENTER")
        self.assertEqual(page.js("return document.activeElement.getAttribute('aria-expanded')"), "true")
        self.keys("SPACE")
        self.assertEqual(page.js("return document.activeElement.getAttribute('aria-expanded')"), "false")

        # Its details, and back with Escape.
        self.tab_to("id_view_cert_btn")
        self.keys("ENTER")
        page.wait(lambda: page.shown("id_view_certificate"))
        self.assertIn("RSA 2048 Test", page.row_value("id_view_cert_details6"))
        self.keys("RIGHT")
        self.assertTrue(page.shown("id_view_cert_path"))
        self.keys("LEFT", "ESCAPE")
        self.assertFalse(page.shown("id_view_certificate"))

        # Export from the context menu (Shift+F10), a name and Enter.
        self.tab_to(entry, backwards=True)
        self.keys(("SHIFT", "F10"))
        page.wait(lambda: self.focused() == "cert-context-menu-export", message="the menu did not take the focus")
        self.keys("ENTER")
        page.wait(lambda: self.focused() == "id_cert_export_file_name", message="the name field has no focus")
        page.session.type_keys("keyboard")
        self.keys("ENTER")
        self.assertEqual(self.wait_alert_text(), EN["CERTIFICATE_EXPORTED_TO"].replace("{file}", "\u2068keyboard.cer\u2069")
                         .replace("{folder}", str(self.export_folder)))
        exported = self.export_folder / "keyboard.cer"
        self.assertEqual(exported.read_bytes(), (FIXTURES / "rsa2048.der").read_bytes())

        # Delete asks first; the focus is on Cancel, Tab goes to Continue.
        self.assertEqual(self.focused(), entry, "the focus did not come back to the entry")
        self.keys("DELETE")
        # The question names what goes once the page has counted it.
        page.wait(lambda: page.shown("id_okcancel_msgbox") and LABEL in page.text("id_okcancel_msg"),
                  message="the deletion was never asked about")
        self.assertEqual(self.focused(), "id_cancel_btn")
        self.keys("TAB", "ENTER")
        self.assertIn(LABEL, self.wait_alert_text())
        self.assertFalse(any(LABEL in label for label in page.certificate_labels()))

        # Import a PKCS#12 file: the password typed, the file handed to the chooser field, OK.
        self.tab_to("id_import_btn")
        self.keys("ENTER")
        page.wait(lambda: self.focused() == "id_file_pwd", message="the import dialog has no focus")
        page.session.type_keys(P12_PASSWORD)
        page.session.find("#id_import_file_input").send_keys(str(FIXTURES / "p256.p12"))
        page.wait(lambda: page.text("cert_file_name") == "p256.p12")
        self.tab_to("id_proceed_import")
        self.keys("ENTER")
        self.assertEqual(self.wait_alert_text(), EN["CERTIFICATE_IMPORT_SUCCESS"])
        self.assertEqual(len(page.certificate_labels()), 2)

        # Change the PIN: its tab, three fields, Enter.
        self.tab_to("id_menu_changepin", backwards=True)
        self.keys("ENTER")
        self.tab_to("id_currentChangePIN")
        page.session.type_keys(USER_PIN)
        self.keys("TAB")
        page.session.type_keys("4321")
        self.keys("TAB")
        page.session.type_keys("4321")
        self.keys("ENTER")
        self.assertEqual(self.wait_alert_text(), EN["CHANGE_PIN_SUCCESS"])

        # Log out.
        self.tab_to("id_logout_btn")
        self.keys("ENTER")
        page.wait_idle()
        self.assertEqual(page.visible_tabs(), ["id_menu_token", "id_menu_about"])
        self.assertIn("user PIN: 3 of 3", self.folder.tool("show", self.folder.path("keys")).stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
