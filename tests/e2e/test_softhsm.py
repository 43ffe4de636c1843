"""Login and PIN change against a SoftHSM2 token, a module that no one here wrote."""

import json
import unittest

from velanto_e2e import CKR_PIN_INCORRECT, SOURCE_DIR, USER_PIN, failure_text, Page, require_built, SoftHsm

require_built(softhsm=True)

EN = json.loads((SOURCE_DIR / "ui" / "locales" / "en-US.json").read_text())["translations"]
LABEL = "SoftHSM e2e"


class SoftHsmLoginAndPins(unittest.TestCase):
    def setUp(self):
        self.hsm = SoftHsm(LABEL)
        self.page = Page(self.hsm.env())
        page = self.page
        page.wait(lambda: page.row_value("id_token_info1") not in ("-", ""), 30, "no token shown")
        page.wait_idle()
        if page.row_value("id_token_info1") != LABEL:
            # SoftHSM2 also lists its spare uninitialised slot; choose ours.
            count = page.js("return document.querySelectorAll('#mySidenav p').length")
            for index in range(count):
                page.js("document.querySelectorAll('#mySidenav p')[arguments[0]].click()", index)
                page.wait_idle()
                if page.row_value("id_token_info1") == LABEL:
                    break
        self.assertEqual(page.row_value("id_token_info1"), LABEL)

    def tearDown(self):
        self.page.close()
        self.hsm.cleanup()

    def test_login_and_user_pin_change(self):
        page = self.page
        page.login("999999")
        self.assertEqual(page.wait_alert()["text"], failure_text(EN["LOGIN_FAILED"], CKR_PIN_INCORRECT))
        page.dismiss_alert()
        self.assertEqual(page.visible_tabs(), ["id_menu_token", "id_menu_about"])

        page.login(USER_PIN)
        self.assertIsNone(page.alert())
        self.assertIn("id_menu_certificates", page.visible_tabs())
        self.assertIn("id_menu_changepin", page.visible_tabs())
        self.assertNotIn("id_menu_changesignpin", page.visible_tabs())

        page.click("id_menu_changepin")
        self.assertGreaterEqual(page.js("return document.querySelectorAll('#popupPinPolicy p').length"), 1,
                                "a token without a policy still shows its try limit")
        for field, value in (("id_currentChangePIN", USER_PIN), ("id_newChangePIN", "246810"),
                             ("id_confirmChangePIN", "246810")):
            page.type(field, value)
        page.click("id_changepin_btn")
        alert = page.wait_alert()
        self.assertEqual(alert["text"], EN["CHANGE_PIN_SUCCESS"])
        self.assertTrue(page.shown("id_token_info"))
        page.wait_idle()
        page.dismiss_alert()

        page.logout()
        page.login("246810")
        self.assertIsNone(page.alert(), "the new PIN does not log in")
        self.assertIn("id_menu_certificates", page.visible_tabs())


if __name__ == "__main__":
    unittest.main(verbosity=2)
