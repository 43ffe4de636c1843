"""Start-up, token information, slot tracking and login, driven through the real program."""

import json
import unittest

from velanto_e2e import (ADMIN_PIN, FIXTURES, SOURCE_DIR, USER_PIN, login_failure_text, Page, require_built,
                        TokenFolder)

require_built(softhsm=False)


EN = json.loads((SOURCE_DIR / "ui" / "locales" / "en-US.json").read_text())["translations"]


class StartAndLogin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = TokenFolder()
        token = cls.folder.create("alpha", "Alpha Token")
        cls.folder.add(token, FIXTURES / "rsa2048.der", key=FIXTURES / "rsa2048.key", label="RSA 2048 Test")
        cls.folder.insert(token)
        cls.page = Page(cls.folder.env())

    @classmethod
    def tearDownClass(cls):
        cls.page.close()
        cls.folder.cleanup()

    def test_1_splash_then_token_information(self):
        page = self.page
        behind = "BEHIND_COVER"
        state = page.js("return {dismissed: document.querySelector('.splashscreen').classList"
                        ".contains('display-none'), inert: "
                        + behind + ".every(id => document.getElementById(id).inert)"
                        " && document.querySelector('.header').inert}")
        if not state["dismissed"]:
            # The token is read behind the splash, where nothing takes the focus or reaches
            # assistive technology.
            self.assertTrue(state["inert"], "the page behind the splash can be reached")
        dismissed_at = page.wait(lambda: page.js(
            "return document.querySelector('.splashscreen').classList.contains('display-none')"
            " && performance.now()"))
        self.assertGreaterEqual(dismissed_at, 2000)

        page.wait_token("Alpha Token")
        self.assertEqual(page.row_value("id_token_info3"), "SN-ALPHA")
        self.assertRegex(page.row_value("id_token_info2"), r"\d")
        self.assertEqual(page.row_value("id_token_info4"), "3")
        self.assertTrue(page.shown("table_prop5"), "the signature PIN row is missing")
        self.assertEqual(page.text("id_slot") != "", True)
        self.assertEqual(page.visible_tabs(), ["id_menu_token", "id_menu_about"])
        self.assertIsNone(page.alert())
        self.assertFalse(page.js("return " + behind + ".some(id => document.getElementById(id)"
                                 ".inert) || document.querySelector('.header').inert"),
                         "the page stayed out of reach after the splash")

    def test_2_wrong_pin_shows_code_and_keeps_user_logged_out(self):
        page = self.page
        page.wait_token("Alpha Token")
        page.login("0000")
        # The card counts the tries: the alert gives its number.
        alert = page.wait_alert_text(login_failure_text(EN, 2))
        self.assertEqual(alert["color"], "rgb(192, 57, 43)")
        self.assertEqual(page.js("return document.getElementById('id_pin_value').value"), "")
        self.assertFalse(page.enabled("id_login_btn"))
        page.wait(lambda: page.row_value("id_token_info4") == "2", message="tries left not re-read")
        self.assertEqual(page.visible_tabs(), ["id_menu_token", "id_menu_about"])
        page.dismiss_alert()

    def test_3_user_and_admin_see_their_screens(self):
        page = self.page
        page.wait_token("Alpha Token")
        page.login(USER_PIN)
        self.assertEqual(page.visible_tabs(), ["id_menu_token", "id_menu_certificates", "id_menu_changepin",
                                               "id_menu_changesignpin", "id_menu_about"])
        self.assertTrue(page.shown("id_logout_btn") and not page.shown("id_login_btn"),
                        "the Logout button did not take the Login button's place")
        self.assertFalse(page.enabled("id_pin_type"))
        self.assertEqual(page.row_value("id_token_info4"), "3", "a good login restores the tries")
        page.logout()
        self.assertEqual(page.visible_tabs(), ["id_menu_token", "id_menu_about"])
        self.assertTrue(page.enabled("id_pin_type"))

        # A wrong administrator PIN: its tries appear, in the alert and in a row of their own.
        self.assertFalse(page.shown("table_prop11"))
        page.login("00000000", admin=True)
        page.wait_alert_text(login_failure_text(EN, 2))
        page.wait(lambda: page.shown("table_prop11") and page.row_value("id_token_info11") == "2",
                  message="the administrator's tries are not shown")
        page.dismiss_alert()

        page.login(ADMIN_PIN, admin=True)
        self.assertIsNone(page.alert())
        page.wait(lambda: not page.shown("table_prop11"), message="a good login leaves the row up")
        self.assertEqual(page.visible_tabs(), ["id_menu_token", "id_menu_changepin", "id_menu_unblockpin",
                                               "id_menu_unblocksignpin", "id_menu_setup", "id_menu_about"])
        page.logout()
        self.assertTrue(page.shown("id_token_info"))

    def test_4_text_routines_in_the_page(self):
        cases = [
            ("truncate('x'.repeat(55), 55)", "x" * 55),
            ("truncate('x'.repeat(60), 55)", "x" * 54 + "..."),
            ("SerialNumberHex([0, 15])", "000f"),
            ("SerialNumberHex([1, 171, -1])", "01abff"),
            # A refused operation in words, the code kept after it.
            ("FailureText('LOGIN_FAILED', 160, {tries: 2})", "Login failed. The PIN is wrong. 2 tries left. (code A0)"),
            ("FailureText('LOGIN_FAILED', 160, {tries: 'countLow'})",
             "Login failed. The PIN is wrong. Few tries are left. (code A0)"),
            ("FailureText('LOGIN_FAILED', 160, {tries: 0})",
             "Login failed. The PIN is wrong. The PIN is now blocked. An administrator can unblock it. (code A0)"),
            ("FailureText('LOGIN_FAILED', 0xA4)",
             "Login failed. The PIN is blocked. An administrator can unblock it. (code A4)"),
            ("FailureText('CHANGE_PIN_FAILED', 160, {currentPin: true, tries: 1})",
             "The PIN could not be changed. The current PIN is wrong. 1 try left. (code A0)"),
            ("FailureText('CHANGE_PIN_FAILED', 0xA2, {newPinLength: 2, limits: {minLength: 4, maxLength: 8, digitsOnly: true}})",
             "The PIN could not be changed. The new PIN is too short: at least 4 digits. (code A2)"),
            ("FailureText('CHANGE_PIN_FAILED', 0xA2, {newPinLength: 9, limits: {minLength: 4, maxLength: 8}})",
             "The PIN could not be changed. The new PIN is too long: at most 8 characters. (code A2)"),
            ("FailureText('CHANGE_PIN_FAILED', 0xA2)", "The PIN could not be changed. The new PIN is too short or too long. (code A2)"),
            ("FailureText('CHANGE_PIN_FAILED', 0x80000001, {limits: {minLength: 4, maxLength: 8, digitsOnly: true}})",
             "The PIN could not be changed. The new PIN is too short: at least 4 digits. (code 80000001)"),
            ("FailureText('CHANGE_PIN_FAILED', 0x8000000B)",
             "The PIN could not be changed. The card's PIN policy refused the new PIN: the new PIN was used before. "
             "(code 8000000B)"),
            ("FailureText('CERTIFICATE_IMPORT_FAILED', 0x8000000F)",
             "The certificate could not be imported. The password of this file is wrong. (code 8000000F)"),
            ("FailureText('CERTIFICATE_DELETE_FAILED', 0xE0)",
             "The certificate could not be deleted. The token was removed. (code E0)"),
            ("FailureText('CERTIFICATE_DELETE_FAILED', 0x32)",
             "The certificate could not be deleted. The token was removed. (code 32)"),
            ("FailureText('LOGIN_FAILED', 0x1234)", "Login failed. The card refused the operation (code 1234)."),
            ("FailureText('LOGOUT_FAILED', -2147483392)", "Logout failed. The card refused the operation (code 80000100)."),
            ("GetSupportedLanguage(null)", "en-US"),
            ("GetSupportedLanguage('fr_CA')", "fr-FR"),
            ("GetSupportedLanguage('ES_mx')", "es-ES"),
            ("GetSupportedLanguage('de_DE')", "de-DE"),
            ("GetSupportedLanguage('it_IT')", "en-US"),
        ]
        for expression, expected in cases:
            with self.subTest(expression):
                self.assertEqual(self.page.js("return " + expression), expected)


def slot_entries(page):
    """Each token of the side navigation: [its name, the slot's name below it, its tooltip]."""
    return page.js("return Array.from(document.querySelectorAll('#mySidenav p')).map(p =>"
                   " [p.querySelector('.slot_label').textContent, p.querySelector('.slot_reader').textContent,"
                   "  p.title])")


class TokensByName(unittest.TestCase):
    """Tokens are listed by their labels, told apart by serial number when two share one; taking
    another token away leaves the selected one as it was."""

    def setUp(self):
        self.folder = TokenFolder()
        self.files = {}
        for name, label in (("twin-a", "Twin"), ("twin-b", "Twin"), ("gamma", "Gamma Token")):
            self.files[name] = self.folder.insert(self.folder.create(name, label))
        self.page = Page(self.folder.env(), lang="de_DE.UTF-8")

    def tearDown(self):
        self.page.close()
        self.folder.cleanup()

    def test_labels_serials_and_the_other_token_removed(self):
        page = self.page
        de = json.loads((SOURCE_DIR / "ui" / "locales" / "de-DE.json").read_text())["translations"]
        page.wait(lambda: len(slot_entries(page)) == 3, 60, "three tokens were not listed")
        page.wait_idle()
        entries = slot_entries(page)
        twin = de["TOKEN_WITH_SERIAL"].format(label="Twin", serial="{}")
        self.assertEqual(sorted(name for name, _, _ in entries),
                         ["Gamma Token", twin.format("SN-TWIN-A"), twin.format("SN-TWIN-B")])
        for name, reader, tooltip in entries:
            self.assertTrue(reader and reader == tooltip and reader != name, entries)

        gamma = [name for name, _, _ in entries].index("Gamma Token")
        page.js("document.querySelectorAll('#mySidenav p')[arguments[0]].click()", gamma)
        page.wait_token("Gamma Token")
        self.assertEqual(page.text("id_slot"), "Gamma Token")
        self.assertEqual(page.js("return document.getElementById('id_slot').title"), entries[gamma][2])
        page.login(USER_PIN)

        # Another token goes: the selected one stays selected, logged in and shown.
        self.files["twin-a"].unlink()
        page.wait(lambda: len(slot_entries(page)) == 2, 30, "the removed token is still listed")
        page.wait_idle()
        self.assertEqual(page.row_value("id_token_info1"), "Gamma Token")
        self.assertEqual(page.text("id_slot"), "Gamma Token")
        self.assertIn("id_menu_certificates", page.visible_tabs())
        self.assertTrue(page.shown("token_info_table"))
        # The label left is no longer shared: it needs no serial number.
        self.assertEqual(sorted(name for name, _, _ in slot_entries(page)), ["Gamma Token", "Twin"])


class SlotTracking(unittest.TestCase):
    def setUp(self):
        self.folder = TokenFolder()
        self.files = {}
        for name, label in (("first", "First Token"), ("second", "Second Token")):
            token = self.folder.create(name, label)
            self.files[label] = self.folder.insert(token)
        self.page = Page(self.folder.env())

    def tearDown(self):
        self.page.close()
        self.folder.cleanup()

    def selected_label(self):
        return self.page.row_value("id_token_info1")

    def test_removal_selects_the_other_token_then_resets(self):
        page = self.page
        page.wait(lambda: self.selected_label() in self.files, 30, "no token shown")
        page.wait_idle()
        self.assertEqual(page.js("return document.querySelectorAll('#mySidenav p').length"), 2)
        self.assertTrue(page.shown("id_more_tokens"))
        # Both readers share the start of their names: the open panel must show each name whole.
        page.js("OpenNav()")
        page.wait(lambda: page.js("return document.getElementById('mySidenav').offsetWidth") == 150,
                  message="the side navigation did not open")
        clipped = page.js("return Array.from(document.querySelectorAll('#mySidenav p'))"
                          ".filter(p => p.scrollWidth > p.clientWidth).map(p => p.textContent)")
        self.assertEqual(clipped, [])
        page.js("CloseNav()")
        self.assertEqual(page.js("return document.querySelector('#mySidenav p').style.backgroundColor"),
                         "rgb(107, 176, 250)", "the first slot of the list is not the selected one")

        shown = self.selected_label()
        other = next(label for label in self.files if label != shown)
        self.files[shown].unlink()
        page.wait(lambda: self.selected_label() == other, 20, "the other token was not selected")
        page.wait_idle()
        self.assertEqual(page.js("return document.querySelectorAll('#mySidenav p').length"), 1)
        self.assertFalse(page.shown("id_more_tokens"))
        self.assertIsNone(page.alert())
        self.assertTrue(page.shown("id_token_info"))

        page.login(USER_PIN)
        self.files[other].unlink()
        page.wait(lambda: self.selected_label() == "-", 20, "the page was not reset")
        self.assertEqual(page.js("return document.querySelectorAll('#mySidenav p').length"), 0)
        self.assertEqual(page.certificate_labels("id_slotList_certificate_info"), [])
        self.assertEqual(page.visible_tabs(), ["id_menu_token", "id_menu_about"])
        for control in ("id_pin_type", "id_pin_value", "id_login_btn"):
            self.assertFalse(page.enabled(control), control)
        self.assertFalse(page.busy())
        self.assertIsNone(page.alert())

    def test_dialogs_across_slot_events(self):
        page = self.page
        page.wait(lambda: self.selected_label() in self.files, 30, "no token shown")
        page.wait_idle()
        shown = self.selected_label()
        other = next(label for label in self.files if label != shown)
        page.login(USER_PIN)
        page.click("id_menu_certificates")
        page.click("id_import_btn")
        page.wait(lambda: page.shown("id_import_cert"), message="the import dialog did not open")

        # A token put into another reader re-reads the selected one, but leaves the dialog open.
        self.folder.insert(self.folder.create("third", "Third Token"))
        page.wait(lambda: page.js("return document.querySelectorAll('#mySidenav p').length") == 3,
                  message="the third token was not listed")
        page.wait(lambda: not page.progress_shown(), 40, "the progress box never closed")
        self.assertTrue(page.shown("id_token_info"), "the page did not return to the Information screen")
        self.assertTrue(page.shown("id_import_cert"), "the import dialog was closed by another reader")
        page.click("id_cancel_import")
        self.assertFalse(page.busy())

        # A question about the selected token is withdrawn when that token is pulled out.
        page.click("id_menu_certificates")
        page.js("ExecuteDeleteAllCertificates()")
        page.wait(lambda: page.shown("id_okcancel_msgbox"), message="no confirmation box")
        self.files[shown].unlink()
        page.wait(lambda: self.selected_label() in (other, "Third Token"), 30, "no other token was selected")
        page.wait_idle()
        self.assertEqual(page.js("return getComputedStyle(document.getElementById('id_okcancel_msgbox'))"
                                 ".display"), "none")
        self.assertIsNone(page.js("return callback_continue"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
