"""Login and PIN change against a SoftHSM2 token, a module that no one here wrote."""

import json
import os
import re
import shutil
import unittest

from velanto_e2e import (BUILD_DIR, CKR_PIN_INCORRECT, SOFTHSM_MODULE, SOURCE_DIR, USER_PIN, failure_text,
                         login_failure_text, Page, require_built, run, SoftHsm)

require_built(softhsm=True)

EN = json.loads((SOURCE_DIR / "ui" / "locales" / "en-US.json").read_text())["translations"]
LABEL = "SoftHSM e2e"


def show_token(page, label):
    """Shows the token of that label; SoftHSM2 also lists its spare uninitialised slot."""
    page.wait(lambda: page.row_value("id_token_info1") not in ("-", ""), 60, "no token shown")
    page.wait_idle()
    if page.row_value("id_token_info1") != label:
        count = page.js("return document.querySelectorAll('#mySidenav p').length")
        for index in range(count):
            page.js("document.querySelectorAll('#mySidenav p')[arguments[0]].click()", index)
            page.wait_idle()
            if page.row_value("id_token_info1") == label:
                break
    assert page.row_value("id_token_info1") == label, page.row_value("id_token_info1")


class SoftHsmLoginAndPins(unittest.TestCase):
    def setUp(self):
        self.hsm = SoftHsm(LABEL)
        self.page = Page(self.hsm.env())
        show_token(self.page, LABEL)

    def tearDown(self):
        self.page.close()
        self.hsm.cleanup()

    def test_login_and_user_pin_change(self):
        page = self.page
        # The module counts no tries: the flags' state, never a made-up number.
        self.assertEqual(page.row_value("id_token_info4"), EN["PIN_TRIES_NOT_REPORTED"])
        page.login("999999")
        # SoftHSM2 marks the count low after a wrong PIN.
        alert = page.wait_alert_text(login_failure_text(EN, "countLow"))
        self.assertIsNone(re.search(r"\d", alert["text"].split("(code A0)")[0]), alert["text"])
        self.assertEqual(page.row_value("id_token_info4"), EN["PIN_FEW_TRIES_LEFT"])
        page.dismiss_alert()
        self.assertEqual(page.visible_tabs(), ["id_menu_token", "id_menu_about"])

        page.login(USER_PIN)
        self.assertIsNone(page.alert())
        self.assertIn("id_menu_certificates", page.visible_tabs())
        self.assertIn("id_menu_changepin", page.visible_tabs())
        self.assertNotIn("id_menu_changesignpin", page.visible_tabs())

        page.click("id_menu_changepin")
        # The token's own length limits, and no try limit that nobody reported.
        self.assertEqual(page.policy_lines("popupPinPolicy"),
                         ["Must be at least 4 characters long",
                          "Must be less than or equal to 255 characters long"])
        # The token's own minimum, checked before anything is sent.
        page.wait(lambda: page.js("return PIN_SCREENS.change.limits !== null"), message="no limits came")
        for field, value in (("id_currentChangePIN", USER_PIN), ("id_newChangePIN", "12"),
                             ("id_confirmChangePIN", "12")):
            page.type(field, value)
        self.assertEqual(page.text("id_newChangePIN_problem"), EN["FAILURE_PIN_TOO_SHORT"].format(
            rule=EN["PIN_LENGTH_AT_LEAST"].format(count=4, unit=EN["PIN_LENGTH_CHARACTERS"])))
        self.assertFalse(page.enabled("id_changepin_btn"))
        # A wrong current PIN: the alert tells the PIN's state, still without a number.
        for field, value in (("id_currentChangePIN", "999999"), ("id_newChangePIN", "246810"),
                             ("id_confirmChangePIN", "246810")):
            page.type(field, value)
        page.click("id_changepin_btn")
        states = {login_failure_text(EN, "countLow", "CHANGE_PIN_FAILED", "FAILURE_CURRENT_PIN_INCORRECT"),
                  failure_text(EN, "CHANGE_PIN_FAILED", CKR_PIN_INCORRECT, EN["FAILURE_CURRENT_PIN_INCORRECT"])}
        page.wait(lambda: (page.alert() or {}).get("text") in states, message=f"alert {page.alert()!r}")
        page.wait_idle()
        page.dismiss_alert()
        page.click("id_menu_changepin")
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

    def test_spare_token_is_marked_and_offers_only_its_set_up(self):
        page = self.page
        entries = page.js("return Array.from(document.querySelectorAll('#mySidenav p')).map(p => p.textContent)")
        marked = [i for i, text in enumerate(entries) if text.endswith(f"({EN['TOKEN_NOT_INITIALIZED']})")]
        self.assertEqual(len(marked), 1, entries)
        page.js("document.querySelectorAll('#mySidenav p')[arguments[0]].click()", marked[0])
        page.wait_idle()
        page.wait(lambda: page.row_value("id_token_info10") == EN["TOKEN_NOT_INITIALIZED"],
                  message="the blank token is not marked on its Information screen")
        self.assertTrue(page.shown("table_prop10"))
        self.assertEqual(page.row_value("id_token_info4"), "-")
        # Setting it up is all there is to do.
        self.assertEqual(page.visible_tabs(), ["id_menu_token", "id_menu_setup", "id_menu_about"])
        self.assertFalse(page.enabled("id_login_btn"))
        self.assertFalse(page.enabled("id_pin_value"))
        self.assertFalse(page.shown("table_prop7"), "no PIN to change on a blank token")
        self.assertEqual(page.certificate_labels(), [])

        # Back on the initialised token, everything is offered again.
        page.js("document.querySelectorAll('#mySidenav p')[arguments[0]].click()", 1 - marked[0])
        page.wait_token(LABEL)
        self.assertFalse(page.shown("table_prop10"))
        self.assertTrue(page.enabled("id_pin_value"))


class PinStatesOfTheFlags(unittest.TestCase):
    """SoftHSM2 never locks a PIN; the tests' proxy module sets the flags that a module which does
    would set, and the page says the state in words with no number nobody reported."""

    PROXY = BUILD_DIR / "cardlayer" / "tests" / "certs" / "velanto_cert_proxy_module.so"

    def test_blocked_and_last_try_in_words(self):
        if not self.PROXY.exists():
            self.skipTest("the proxy module is not built")
        hsm = SoftHsm(LABEL)
        try:
            config = hsm.root / "proxied"
            config.write_text(f"module: {self.PROXY}\n")
            cases = [(0x40000, "en_US.UTF-8", "en-US", "PIN_BLOCKED", "PIN_BLOCKED_USER_HINT", "pin_blocked"),
                     (0x20000, "es_ES.UTF-8", "es-ES", "PIN_LAST_TRY", "PIN_LAST_TRY_HINT", "pin_last_try")]
            for flags, lang, catalogue, row, hint, mark in cases:
                with self.subTest(flags=hex(flags)):
                    texts = json.loads((SOURCE_DIR / "ui" / "locales" / f"{catalogue}.json").read_text())["translations"]
                    page = Page(dict(hsm.env(), BN_LIBCONF=str(config)), lang=lang,
                                extra_env={"CERT_PROXY_TARGET": str(SOFTHSM_MODULE),
                                           "CERT_PROXY_TOKEN_FLAGS_SET": str(flags)})
                    try:
                        show_token(page, LABEL)
                        self.assertEqual(page.row_value("id_token_info4"), texts[row])
                        self.assertIn(mark, page.js("return document.getElementById('table_val4').className"))
                        self.assertEqual(page.text("id_pin_state"), texts[hint])
                        self.assertEqual(page.enabled("id_login_btn") or page.enabled("id_pin_value"),
                                         flags != 0x40000, "a blocked PIN is offered a login")
                    finally:
                        page.close()
        finally:
            hsm.cleanup()


class OtherTokenRemoved(unittest.TestCase):
    """Two SoftHSM2 tokens: the folder of the one not shown goes, the one shown stays listed and
    selected (the module then answers nothing for the other's slot)."""

    def test_the_selected_token_stays(self):
        hsm = SoftHsm("Kept Token")
        try:
            before = set((hsm.root / "tokens").iterdir())
            run("softhsm2-util", "--init-token", "--free", "--label", "Going Token", "--so-pin", hsm.SO_PIN,
                "--pin", USER_PIN, env=dict(os.environ, SOFTHSM2_CONF=str(hsm.softhsm_conf)))
            [going] = set((hsm.root / "tokens").iterdir()) - before
            page = Page(hsm.env(), lang="fr_FR.UTF-8")
            try:
                names = "return Array.from(slotMap.values()).map(r => r.tokenName)"
                page.wait(lambda: {"Kept Token", "Going Token"} <= set(page.js(names)), 60, "tokens not listed")
                page.wait_idle()
                index = page.js("return Array.from(document.querySelectorAll('#mySidenav p'))"
                                ".findIndex(p => p.querySelector('.slot_label').textContent === 'Kept Token')")
                page.js("document.querySelectorAll('#mySidenav p')[arguments[0]].click()", index)
                page.wait_token("Kept Token")
                shutil.rmtree(going)
                page.wait(lambda: "Going Token" not in page.js(names), 30, "the removed token is still listed")
                page.wait_idle()
                self.assertEqual(page.row_value("id_token_info1"), "Kept Token")
                self.assertEqual(page.text("id_slot"), "Kept Token")
                self.assertTrue(page.shown("token_info_table"))
                self.assertFalse(page.shown("id_no_token"))
            finally:
                page.close()
        finally:
            hsm.cleanup()


class ModuleForOneRun(unittest.TestCase):
    """velanto --module PATH loads that module whatever the configuration names."""

    def test_module_named_on_the_command_line(self):
        hsm = SoftHsm(LABEL)
        try:
            config = hsm.root / "elsewhere"
            config.write_text(f"module: {hsm.root / 'no-such-module.so'}\n")
            page = Page(dict(hsm.env(), BN_LIBCONF=str(config)), args=["--module", str(SOFTHSM_MODULE)])
            try:
                page.wait(lambda: LABEL in page.js("return Array.from(slotMap.values()).map(r => r.tokenName)"),
                          60, "the module named on the command line was not loaded")
                self.assertIsNone(page.alert())
                # About names it, why it was chosen, and what the module says of itself.
                page.wait_idle()
                page.click("id_menu_about")
                lines = page.js("return Array.from(document.querySelectorAll('#id_about_module p'))"
                                ".map(p => p.textContent)")
                self.assertEqual(lines[:2], [EN["ABOUT_MODULE"].format(path=SOFTHSM_MODULE),
                                             EN["ABOUT_MODULE_RULE_OPTION"]])
                self.assertRegex(lines[2], r"^SoftHSM, .+, version \d+\.\d+$")
            finally:
                page.close()
        finally:
            hsm.cleanup()

    def test_a_module_that_cannot_be_used_says_so(self):
        hsm = SoftHsm(LABEL)
        try:
            text_file = hsm.root / "notes.so"
            text_file.write_text("not a library\n")
            missing = hsm.root / "nonexistent.so"
            cases = [(missing, "en_US.UTF-8", "en-US", "MODULE_MISSING"),
                     (text_file, "fr_FR.UTF-8", "fr-FR", "MODULE_NOT_LOADABLE")]
            for module, lang, catalogue, key in cases:
                with self.subTest(module=module.name, lang=lang):
                    texts = json.loads((SOURCE_DIR / "ui" / "locales" / f"{catalogue}.json").read_text())["translations"]
                    sentence = texts[key].format(path=module)
                    page = Page(hsm.env(), lang=lang, args=["--module", str(module)])
                    try:
                        page.wait(lambda: page.shown("id_no_token") and page.text("id_no_token") == sentence, 60,
                                  f"no sentence: {page.text('id_no_token')!r}")
                        self.assertFalse(page.shown("token_info_table"), "a table of dashes is shown")
                        self.assertEqual(page.wait_alert()["text"],
                                         failure_text(texts, "INITIALIZE_FAILED", 0x1B7, sentence))
                        page.dismiss_alert()
                        # The start is tried behind the splash: the tab is reached once it goes.
                        page.wait_idle()
                        page.click("id_menu_about")
                        self.assertIn(sentence, page.js("return document.getElementById('id_about_module')"
                                                        ".textContent"))
                    finally:
                        page.close()
        finally:
            hsm.cleanup()


if __name__ == "__main__":
    unittest.main(verbosity=2)
