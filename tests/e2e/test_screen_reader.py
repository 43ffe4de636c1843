"""A screen reader drives the page: what it speaks for a wrong PIN, a login, a deletion and a PIN
change, read from its speech log. Each step prints the lines spoken, for the record."""

import json
import sys
import unittest

from assistive import PAGE_ENV, AccessibilityBus, ScreenReader, focus_window
from velanto_e2e import FIXTURES, SOURCE_DIR, USER_PIN, Page, TokenFolder, require_built, tries_text

require_built(softhsm=False)

EN = json.loads((SOURCE_DIR / "ui" / "locales" / "en-US.json").read_text())["translations"]
LABEL = "RSA 2048 Test"


class ScreenReaderSpeech(unittest.TestCase):
    def setUp(self):
        self.bus = AccessibilityBus()
        self.folder = TokenFolder()
        token = self.folder.create("sr", "Spoken Token")
        self.folder.add(token, FIXTURES / "rsa2048.der", key=FIXTURES / "rsa2048.key", label=LABEL)
        self.folder.insert(token)
        # The reader is there from the start, as it is for its user: it reads the splash too.
        self.reader = ScreenReader()
        self.page = Page(self.folder.env(), extra_env=PAGE_ENV)
        self.page.wait_token("Spoken Token")
        focus_window()

    def tearDown(self):
        self.page.close()
        self.reader.stop()
        self.folder.cleanup()
        self.bus.stop()

    def step(self, title, fragment, action):
        mark = self.reader.mark()
        action()
        said = self.reader.wait_said(fragment, mark)
        print(f"{title}: " + " | ".join(said), file=sys.stderr, flush=True)
        return said

    def keys(self, *strokes):
        self.page.session.press(*strokes)

    def focus(self, element_id):
        self.page.js("document.getElementById(arguments[0]).focus()", element_id)

    def test_results_and_states_are_spoken(self):
        page = self.page

        self.step("PIN type", EN["PIN_TYPE_LABEL"], lambda: self.focus("id_pin_type"))
        self.step("PIN type, Down", EN["SELECT_ADMIN"], lambda: self.keys("DOWN"))
        self.step("PIN type, Up", EN["SELECT_USER"], lambda: self.keys("UP"))

        def wrong_pin():
            self.focus("id_pin_value")
            page.session.type_keys("0000")
            self.keys("ENTER")
        said = self.step("wrong PIN", EN["LOGIN_FAILED"], wrong_pin)
        self.assertTrue(any(tries_text(EN, 2) in line for line in said), said)
        # Escape closes the alert and gives the focus back to the PIN field, where the reader
        # still is: it has nothing new to say.
        self.keys("ESCAPE")
        page.wait(lambda: page.alert() is None)

        def login():
            page.session.type_keys(USER_PIN)
            self.keys("ENTER")
        said = self.step("login", EN["LOGIN_STATE_USER"], login)
        self.assertTrue(any(EN["LOGOUT"] in line for line in said), said)

        def delete():
            self.focus("id_menu_certificates")
            self.keys("ENTER")
            page.js("document.querySelector('#id_slotList_certificate_management > li').focus()")
            self.keys("DELETE")
            # The question names what goes once the page has counted it.
            page.wait(lambda: page.shown("id_okcancel_msgbox") and page.enabled("id_proceed_btn"))
            self.keys("TAB", "ENTER")
        # The name stands isolated for direction in the sentence.
        self.step("deletion", EN["CERTIFICATE_DELETE_ONE_SUCCESS"].split("{name}")[0] + "\u2068" + LABEL, delete)
        self.keys("ESCAPE")

        def change():
            self.focus("id_menu_changepin")
            self.keys("ENTER")
            for field, value in (("id_currentChangePIN", USER_PIN), ("id_newChangePIN", "4321"),
                                 ("id_confirmChangePIN", "4321")):
                self.focus(field)
                page.session.type_keys(value)
            self.keys("ENTER")
        # The page moves to its Information screen: the tab that shows it says so, then the result.
        said = self.step("PIN change", EN["CHANGE_PIN_SUCCESS"], change)
        self.assertTrue(any(EN["INFORMATION"] in line for line in said), said)
        self.keys("ESCAPE")

        def logout():
            self.focus("id_logout_btn")
            self.keys("ENTER")
        self.step("logout", EN["LOGIN_STATE_NONE"], logout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
