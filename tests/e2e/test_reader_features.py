"""Tokens that change what the page offers: a PIN pad, no login at all, biometry and must-change marks."""

import json
import unittest

from velanto_e2e import SOURCE_DIR, USER_PIN, Page, TokenFolder, require_built

require_built()

EN = json.loads((SOURCE_DIR / "ui" / "locales" / "en-US.json").read_text())["translations"]


class ReaderFeatures(unittest.TestCase):
    def start(self, label, flags, extra_env=None):
        self.folder = TokenFolder()
        self.folder.insert(self.folder.create("feature", label, extra=flags))
        self.page = Page(self.folder.env(), extra_env=extra_env)
        self.page.wait_token(label)
        return self.page

    def tearDown(self):
        if getattr(self, "page", None):
            self.page.close()
        if getattr(self, "folder", None):
            self.folder.cleanup()

    def test_pin_pad_takes_the_pins_on_the_reader(self):
        page = self.start("Pad Token", ["--pinpad"], {"TAVRIN_PINPAD_PIN": USER_PIN})
        self.assertFalse(page.enabled("id_pin_value"))
        self.assertTrue(page.enabled("id_login_btn"), "nothing to type, so the button must be ready")
        page.click("id_login_btn")
        page.wait_idle()
        self.assertIsNone(page.alert())
        self.assertIn("id_menu_certificates", page.visible_tabs())
        page.click("id_menu_changepin")
        for field in ("id_currentChangePIN", "id_newChangePIN", "id_confirmChangePIN"):
            self.assertFalse(page.enabled(field), field)
        self.assertTrue(page.enabled("id_changepin_btn"))

    def test_token_without_login_shows_the_user_screens_at_once(self):
        page = self.start("Open Token", ["--no-login-required"])
        self.assertIn("id_menu_certificates", page.visible_tabs())
        self.assertIn("id_menu_changepin", page.visible_tabs())
        self.assertFalse(page.enabled("id_login_btn"))

    def test_biometry_and_must_change_rows(self):
        page = self.start("Marked Token", ["--bio", "--user-must-change", "--so-must-change", "--sign-must-change"])
        self.assertEqual(page.row_value("id_token_info6"), EN["YES"])
        self.assertTrue(page.shown("table_prop6"))
        self.assertTrue(page.shown("id_biologin"))
        for row in ("table_prop7", "table_prop8", "table_prop9"):
            self.assertTrue(page.shown(row), row)

        # Nobody is logged in: the administrator's row prepares the administrator's login instead of
        # opening a change that would act on the user PIN.
        page.js("document.querySelector('#table_val8 .change_pin_link').click()")
        self.assertFalse(page.shown("id_changepin"))
        self.assertEqual(page.alert()["text"], EN["NEEDS_ADMIN_LOGIN"])
        self.assertEqual(page.js("return document.getElementById('id_pin_type').value"), "0")
        self.assertFalse(page.shown("id_biologin"), "biometry is the user's, not the administrator's")
        page.dismiss_alert()

        page.js("document.querySelector('#table_val9 .change_pin_link').click()")
        self.assertTrue(page.shown("id_changesignpin"))
        self.assertFalse(page.shown("id_changepin"))
        self.assertEqual(page.text("id_changesignpin_legend"), EN["LEGEND_CHANGE_SIGN_PIN"])
        self.assertEqual(page.js("return document.getElementById('id_pin_type').value"), "1")


if __name__ == "__main__":
    unittest.main(verbosity=2)
