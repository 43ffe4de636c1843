"""The PIN screens against the stand-in module: policy lines, refusals, changes and unblocking."""

import json
import unittest

from velanto_e2e import (ADMIN_PIN, SOURCE_DIR, USER_PIN, failure_text, login_failure_text, Page, policy_record,
                        require_built, TokenFolder)

require_built(softhsm=False)

EN = json.loads((SOURCE_DIR / "ui" / "locales" / "en-US.json").read_text())["translations"]
CKR_VENDOR_DEFINED = 0x80000000
POLICY_TOO_SHORT = 1
MIN_LENGTH = 4
MAX_LENGTH = 12



def fill(page, values):
    for field, value in values.items():
        page.type(field, value)


class PinScreens(unittest.TestCase):
    def setUp(self):
        self.folder = TokenFolder()
        token = self.folder.create("pins", "PIN Token", policy=policy_record(MIN_LENGTH, MAX_LENGTH))
        self.folder.insert(token)
        self.page = Page(self.folder.env())
        self.page.wait_token("PIN Token")

    def tearDown(self):
        self.page.close()
        self.folder.cleanup()

    def assert_policy_shown(self, box_ids):
        for box in box_ids:
            lines = self.page.policy_lines(box)
            self.assertGreaterEqual(len(lines), 3, f"{box}: {lines}")
            joined = " ".join(lines)
            self.assertIn(str(MIN_LENGTH), joined, box)
            self.assertIn(str(MAX_LENGTH), joined, box)

    def test_user_pin_change_refused_by_policy_then_accepted(self):
        page = self.page
        page.login(USER_PIN)
        page.click("id_menu_changepin")
        self.assertEqual(page.text("id_changepin_legend"), EN["LEGEND_CHANGE_USER_PIN"])
        self.assert_policy_shown(["popupPinPolicy"])

        # What the policy box says is checked before anything is sent: the reason under its field.
        too_short = EN["FAILURE_PIN_TOO_SHORT"].format(
            rule=EN["PIN_LENGTH_AT_LEAST"].format(count=MIN_LENGTH, unit=EN["PIN_LENGTH_DIGITS"]))
        cases = [
            ("12", "1", too_short, EN["PIN_FORM_MISMATCH"]),
            ("12", "12", too_short, ""),
            ("12a4", "12a4", EN["FAILURE_PIN_INVALID"], ""),
            ("1234567890123", "1234567890123", EN["FAILURE_PIN_TOO_LONG"].format(
                rule=EN["PIN_LENGTH_AT_MOST"].format(count=MAX_LENGTH, unit=EN["PIN_LENGTH_DIGITS"])), ""),
            ("4321", "4322", "", EN["PIN_FORM_MISMATCH"]),
        ]
        page.wait(lambda: page.js("return PIN_SCREENS.change.limits !== null"), message="no limits came")
        for fresh, confirm, new_problem, confirm_problem in cases:
            with self.subTest(fresh=fresh, confirm=confirm):
                fill(page, {"id_currentChangePIN": USER_PIN, "id_newChangePIN": fresh, "id_confirmChangePIN": confirm})
                self.assertEqual(page.text("id_newChangePIN_problem"), new_problem)
                self.assertEqual(page.text("id_confirmChangePIN_problem"), confirm_problem)
                self.assertFalse(page.enabled("id_changepin_btn"))
        fill(page, {"id_newChangePIN": "1234", "id_confirmChangePIN": "1234"})
        self.assertEqual(page.text("id_newChangePIN_problem"), "")
        self.assertTrue(page.enabled("id_changepin_btn"))

        # The card's own refusal still reads in words, when the page had no limits to check.
        page.js("PIN_SCREENS.change.limits = null")
        fill(page, {"id_newChangePIN": "12", "id_confirmChangePIN": "12"})
        self.assertTrue(page.enabled("id_changepin_btn"))
        page.click("id_changepin_btn")
        alert = page.wait_alert()
        # The policy's reason in words follows the code.
        self.assertEqual(alert["text"], failure_text(EN, "CHANGE_PIN_FAILED", CKR_VENDOR_DEFINED | POLICY_TOO_SHORT,
                                                     EN["FAILURE_POLICY_REFUSED"].format(reason=EN["POLICY_REASON_1"])))
        self.assertTrue(page.shown("id_token_info"), "a refused change did not return to Information")
        page.wait_idle()
        page.dismiss_alert()

        page.click("id_menu_changepin")
        fill(page, {"id_currentChangePIN": USER_PIN, "id_newChangePIN": "4321",
                    "id_confirmChangePIN": "4321"})
        page.click("id_changepin_btn")
        alert = page.wait_alert()
        self.assertEqual(alert["text"], EN["CHANGE_PIN_SUCCESS"])
        self.assertEqual(alert["color"], "rgb(23, 130, 68)")
        self.assertTrue(page.shown("id_token_info"))
        self.assertIn("active", page.js("return document.getElementById('id_menu_token').className"))
        page.wait_idle()
        for field in ("id_currentChangePIN", "id_newChangePIN", "id_confirmChangePIN"):
            self.assertEqual(page.js("return document.getElementById(arguments[0]).value", field), "")

        page.dismiss_alert()
        page.logout()
        page.login("4321")
        self.assertIsNone(page.alert(), "the new PIN does not log in")
        self.assertTrue(page.shown("id_menu_certificates"))

    def pin_state(self):
        return self.page.js("const note = document.getElementById('id_pin_state');"
                            "return [note.textContent, note.className]")

    def test_admin_unblocks_a_locked_user_pin(self):
        page = self.page
        page.record_alerts()
        # Each wrong PIN says how many tries are left; the last one is marked, then the PIN is blocked.
        for tries, row, state in ((2, "2", ["", "pin_state"]),
                                  (1, "1 (" + EN["PIN_LAST_TRY"] + ")", [EN["PIN_LAST_TRY_HINT"], "pin_state pin_last_try"]),
                                  (0, "0 (" + EN["PIN_BLOCKED"] + ")",
                                   [EN["PIN_BLOCKED_USER_HINT"], "pin_state pin_blocked"])):
            page.login("0000")
            self.assertEqual(page.next_alert(), login_failure_text(EN, tries))
            page.wait(lambda: page.row_value("id_token_info4") == row, message=f"row 4 is not {row!r}")
            self.assertEqual(self.pin_state(), state)
            page.dismiss_alert()
        self.assertIn("pin_blocked", page.js("return document.getElementById('table_val4').className"))
        # No login for a blocked PIN: the field and the button are off while User is chosen.
        self.assertFalse(page.enabled("id_pin_value"))
        self.assertFalse(page.enabled("id_login_btn"))

        page.login(ADMIN_PIN, admin=True)
        page.click("id_menu_changepin")
        self.assertEqual(page.text("id_changepin_legend"), EN["LEGEND_CHANGE_ADMIN_PIN"])
        self.assert_policy_shown(["popupPinPolicy"])
        page.click("id_menu_unblockpin")
        self.assertEqual(page.text("id_unblockpin_legend"), EN["LEGEND_UNBLOCK_USER_PIN"])
        self.assert_policy_shown(["unblock_popupPinPolicy", "popupPinPolicy"])
        # The policy tells the tries left as such, never as the try limit.
        self.assertEqual(page.policy_lines("unblock_popupPinPolicy")[0], "Tries left: 0")
        page.click("id_menu_unblocksignpin")
        self.assert_policy_shown(["unblockSign_popupPinPolicy", "changeSign_popupPinPolicy"])

        page.click("id_menu_unblockpin")
        fill(page, {"id_newUnblockPIN": "2468", "id_confirmUnblockPIN": "2468"})
        page.click("id_unblockpin_btn")
        alert = page.wait_alert()
        self.assertEqual(alert["text"], EN["UNBLOCK_PIN_SUCCESS"])
        self.assertTrue(page.shown("id_unblockpin"), "unblocking left its screen")
        self.assertEqual(page.js("return document.getElementById('id_newUnblockPIN').value"), "")
        page.wait_idle()

        page.dismiss_alert()
        page.logout()
        page.wait(lambda: page.row_value("id_token_info4") == "3", message="tries not restored")
        page.login("2468")
        self.assertIsNone(page.alert(), "the unblocked PIN does not log in")
        self.assertTrue(page.shown("id_menu_certificates"))

    def test_sign_pin_screen_and_must_change_row(self):
        page = self.page
        page.login(USER_PIN)
        page.click("id_menu_changesignpin")
        self.assertEqual(page.text("id_changesignpin_legend"), EN["LEGEND_CHANGE_SIGN_PIN"])
        self.assert_policy_shown(["changeSign_popupPinPolicy"])
        # A wrong current signature PIN says so with the tries left; the last try is marked.
        page.record_alerts()
        for tries, row in ((2, "2"), (1, "1 (" + EN["PIN_LAST_TRY"] + ")")):
            page.click("id_menu_changesignpin")
            fill(page, {"id_currentChangeSignPIN": "0000", "id_newChangeSignPIN": "8765",
                        "id_confirmChangeSignPIN": "8765"})
            page.click("id_changesignpin_btn")
            self.assertEqual(page.next_alert(), login_failure_text(EN, tries, "CHANGE_PIN_FAILED",
                                                                   "FAILURE_CURRENT_PIN_INCORRECT"))
            page.wait(lambda: page.row_value("id_token_info5") == row, message=f"row 5 is not {row!r}")
            page.wait_idle()
            page.dismiss_alert()
        self.assertIn("pin_last_try", page.js("return document.getElementById('table_val5').className"))
        page.click("id_menu_changesignpin")
        fill(page, {"id_currentChangeSignPIN": "5678", "id_newChangeSignPIN": "8765",
                    "id_confirmChangeSignPIN": "8765"})
        page.click("id_changesignpin_btn")
        self.assertEqual(page.wait_alert()["text"], EN["CHANGE_PIN_SUCCESS"])
        page.wait_idle()
        page.dismiss_alert()
        page.logout()

        # The signature row leaves the selector on a real entry, so the next login passes a number.
        page.js("MustChangePin(2)")
        self.assertTrue(page.shown("id_changesignpin"))
        self.assertEqual(page.js("return document.getElementById('id_pin_type').selectedIndex"), 0)
        page.js("ShowToken(false)")
        page.login(USER_PIN)
        self.assertIsNone(page.alert())
        self.assertTrue(page.shown("id_menu_certificates"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
