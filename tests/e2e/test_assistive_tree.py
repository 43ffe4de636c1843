"""A card holder's session as assistive technology gets it: the accessibility tree and its events,
read with pyatspi on the accessibility bus, for every step a screen reader user takes."""

import json
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

from assistive import PAGE_ENV, AccessibilityBus, Tree, focus_window, wait_until
from velanto_e2e import (FIXTURES, SOURCE_DIR, USER_PIN, Page, TokenFolder,
                         login_failure_text, require_built)

require_built(softhsm=False)

EN = json.loads((SOURCE_DIR / "ui" / "locales" / "en-US.json").read_text())["translations"]
LABEL = "RSA 2048 Test"
NEW_PIN = "4321"


def is_alert(event, text):
    return event["role"].value_nick in ("alert", "notification") and text in event["name"]


class AssistiveTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bus = AccessibilityBus()
        cls.tree = Tree()

    @classmethod
    def tearDownClass(cls):
        cls.tree.close()
        cls.bus.stop()

    def setUp(self):
        self.folder = TokenFolder()
        self.export_folder = pathlib.Path(tempfile.mkdtemp(prefix="velanto-at-", dir=self.folder.root))
        token = self.folder.create("at", "Spoken Token")
        self.folder.add(token, FIXTURES / "rsa2048.der", key=FIXTURES / "rsa2048.key", label=LABEL)
        self.folder.add(token, FIXTURES / "root-ca.der", label="Velanto Test Root CA")
        self.folder.insert(token)
        self.page = Page(self.folder.env(),
                         extra_env=dict(PAGE_ENV, VELANTO_TEST_CHOOSER_ANSWER=str(self.export_folder)))
        self.page.wait_token("Spoken Token")
        focus_window()

    def tearDown(self):
        self.page.close()
        self.folder.cleanup()

    # -- helpers ----------------------------------------------------------------

    @property
    def document(self):
        # Looked up each time: the engine may replace the document's object as the page loads.
        return self.tree.document()

    def role(self, name):
        return getattr(self.tree.pyatspi, "ROLE_" + name)

    def login_bar(self):
        return self.tree.find(self.document, self.role("LANDMARK"), EN["LOGIN"])

    def keys(self, *strokes):
        self.page.session.press(*strokes)

    def focus(self, element_id):
        self.page.js("document.getElementById(arguments[0]).focus()", element_id)

    def heard_alert(self, mark, text):
        """The result reached the bus as a focused alert that names itself, and Escape closes it."""
        event = self.tree.wait_focus(mark, lambda e: is_alert(e, text), f"no alert {text!r} reached the bus")
        print(f"  alert: {event['name']!r}", file=sys.stderr)
        return event

    def dismiss(self, back_to_role, back_to_name):
        mark = self.tree.mark()
        self.keys("ESCAPE")
        return self.tree.wait_focus(mark, lambda e: e["role"] == back_to_role and e["name"] == back_to_name,
                                    f"the focus did not go back to {back_to_name!r}")

    def combo_options(self):
        combo = self.tree.find(self.login_bar(), self.role("COMBO_BOX"), EN["PIN_TYPE_LABEL"])
        return [a.name for a in self.tree.find_all(combo, self.role("MENU_ITEM"))]

    # -- the flow ---------------------------------------------------------------

    def test_a_card_holders_session_reaches_the_bus(self):
        page, tree, role = self.page, self.tree, self.role
        user, admin = EN["SELECT_USER"], EN["SELECT_ADMIN"]

        # The alert's message region is in the tree from the start, before anything is written.
        regions = tree.find_all(self.document, role("NOTIFICATION"))
        self.assertEqual([(a.name, "id:id_notify_message" in a.getAttributes()) for a in regions], [("", True)])

        # The reader's name is in the login bar; the selector kept its options through the splash
        # and keeps them after a progress display (which, modal, hides the page meanwhile).
        bar = self.login_bar()
        slot_name = page.text("id_slot")
        self.assertTrue(slot_name and any(slot_name in text for text in tree.texts(bar)),
                        f"{slot_name!r} not in the login bar: {tree.texts(bar)!r}")
        self.assertEqual(self.combo_options(), [user, admin])
        page.js("StartOperation('x')")
        wait_until(lambda: not tree.find_all(self.document, role("COMBO_BOX")), 10,
                   "the page behind the progress display is still in the tree", tree.pump)
        page.js("EndOperation()")
        page.wait_idle()
        self.assertEqual(self.combo_options(), [user, admin], "options gone after the progress display")

        # The window gets the focus back after another one had it: the page's control, not a filler.
        self.focus("id_pin_value")
        other = subprocess.Popen(["/usr/bin/python3", "-c",
                                  "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk;"
                                  "w = Gtk.Window(title='Elsewhere'); w.show_all(); Gtk.main()"])
        try:
            focus_window("Elsewhere")
            mark = tree.mark()
            focus_window()
            wait_until(lambda: tree.last_focus(mark), 20, "nothing took the focus", tree.pump)
            tree.wait_focus(mark, lambda e: e["role"] == role("PASSWORD_TEXT"),
                            "the PIN field did not get the focus back")
            last = tree.last_focus(mark)
            self.assertEqual((last["role"], last["name"]), (role("PASSWORD_TEXT"), EN["PIN_LABEL"]))
        finally:
            other.terminate()
            other.wait()

        # A wrong PIN: the failure and the tries left are heard, and the focus comes back.
        self.focus("id_pin_value")
        page.session.type_keys("0000")
        mark = tree.mark()
        self.keys("ENTER")
        self.heard_alert(mark, login_failure_text(EN, 2))
        self.dismiss(role("PASSWORD_TEXT"), EN["PIN_LABEL"])

        # Login: the Logout button that took the Login button's place takes the focus, and says who
        # is logged in.
        page.session.type_keys(USER_PIN)
        mark = tree.mark()
        self.keys("ENTER")
        tree.wait_focus(mark, lambda e: (e["role"], e["name"]) == (role("PUSH_BUTTON"), EN["LOGOUT"])
                        and EN["LOGIN_STATE_USER"] in e["description"], "the login was not said")
        buttons = [a.name for a in tree.find_all(self.login_bar(), role("PUSH_BUTTON"), showing=True)]
        self.assertIn(EN["LOGOUT"], buttons)
        self.assertNotIn(EN["LOGIN"], buttons)
        self.assertEqual(self.combo_options(), [user, admin])

        # The screens are tabs that say which one is chosen.
        def selected_tabs():
            return [a.name for a in tree.find_all(self.document, role("PAGE_TAB"))
                    if tree.has_state(a, tree.pyatspi.STATE_SELECTED)]
        self.assertEqual(selected_tabs()[:1], [EN["INFORMATION"]])
        self.focus("id_menu_certificates")
        self.keys("ENTER")
        wait_until(lambda: EN["CERTIFICATES"] in selected_tabs(), 10, lambda: f"selected: {selected_tabs()}",
                   tree.pump)
        self.assertNotIn(EN["INFORMATION"], selected_tabs())

        # New key pair: "required" and "invalid" are said only once the name was left empty.
        page.wait(lambda: page.shown("id_new_keypair_btn"), message="no New key pair button")
        self.focus("id_new_keypair_btn")
        self.keys("ENTER")
        page.wait(lambda: page.shown("id_new_keypair"))
        name_field = tree.find(self.document, role("ENTRY"), EN["REQUEST_COMMON_NAME"])

        def marks():
            return (tree.has_state(name_field, tree.pyatspi.STATE_REQUIRED),
                    tree.has_state(name_field, tree.pyatspi.STATE_INVALID_ENTRY))
        self.assertEqual(marks(), (False, False), "required or invalid before anything was typed")
        self.focus("id_request_cn")
        self.keys("TAB")
        wait_until(lambda: marks() == (True, True), 10, lambda: f"left empty: {marks()}", tree.pump)
        self.keys("ESCAPE")
        page.wait(lambda: not page.shown("id_new_keypair"))

        # A certificate entry: its name without decoration; opened, its lines are its description.
        listing = tree.find(self.document, role("TREE"), EN["MANAGE_CERTIFICATES"], showing=True)
        entries = tree.find_all(listing, role("TREE_ITEM"))
        names = [entry.name for entry in entries]
        self.assertTrue(any(name.startswith(LABEL) for name in names), names)
        self.assertFalse([name for name in names if re.search(r"[\u25b6\u25bc\u25b8\u25be]", name)], names)
        page.js("const item = Array.from(document.querySelectorAll('#id_slotList_certificate_management > li'))"
                ".find(i => i.dataset.label.startsWith(arguments[0])); item.focus()", LABEL)
        entry = next(e for e in entries if e.name.startswith(LABEL))
        self.keys("ENTER")
        wait_until(lambda: EN["RSA_KEY_LABEL"] in (entry.description or ""), 10,
                   lambda: f"the opened entry says {entry.description!r}", tree.pump)
        for line in (EN["KEY_SIZE_LABEL"] + "2048", EN["EXPIRATION_LABEL"], EN["USAGE_LABEL"]):
            self.assertIn(line, entry.description)

        # Details: a table with a header for each row, reached with Tab from the dialog's tabs.
        self.focus("id_view_cert_btn")
        self.keys("ENTER")
        page.wait(lambda: page.shown("id_view_certificate"))
        mark = tree.mark()
        self.keys("TAB")
        event = tree.wait_focus(mark, lambda e: e["role"] == role("TABLE"), "Tab did not reach the details table")
        self.assertEqual(event["name"], EN["DETAILS"])
        headers = {}
        for row in tree.find_all(event["source"], role("TABLE_ROW")):
            cells = [row.getChildAtIndex(index) for index in range(row.childCount)]
            if len(cells) == 2 and cells[0].getRole() == role("ROW_HEADER"):
                headers[cells[0].name or " ".join(tree.texts(cells[0]))] = " ".join(tree.texts(cells[1]))
        self.assertEqual(headers.get(EN["SERIAL_NUMBER"]), page.row_value("id_view_cert_details2"), headers)
        self.assertIn(LABEL, headers.get(EN["SUBJECT"], ""), headers)
        self.assertIn(EN["VALID_TO"], headers)
        self.keys("ESCAPE")
        page.wait(lambda: not page.shown("id_view_certificate"))

        # Export and delete: each result is heard.
        mark = tree.mark()
        page.js("ExecuteExportCertificate()")
        page.wait(lambda: page.shown("id_okcancel_msgbox"))
        page.session.type_keys("spoken")
        self.keys("ENTER")
        self.heard_alert(mark, EN["CERTIFICATE_EXPORTED_TO"].replace("{file}", "\u2068spoken.cer\u2069")
                         .replace("{folder}", str(self.export_folder)))
        self.keys("ESCAPE")
        self.assertTrue((self.export_folder / "spoken.cer").exists())
        page.js("ExecuteDeleteCertificate()")
        # The question names what goes once the page has counted it.
        page.wait(lambda: page.shown("id_okcancel_msgbox") and page.enabled("id_proceed_btn"))
        mark = tree.mark()
        self.keys("TAB", "ENTER")
        self.heard_alert(mark, EN["CERTIFICATE_DELETE_ONE_SUCCESS"].split("{name}")[0] + "\u2068" + LABEL)
        self.keys("ESCAPE")

        # A PIN change: its result is heard, then the screen it moved to.
        self.focus("id_menu_changepin")
        self.keys("ENTER")
        for field, value in (("id_currentChangePIN", USER_PIN), ("id_newChangePIN", NEW_PIN),
                             ("id_confirmChangePIN", NEW_PIN)):
            self.focus(field)
            page.session.type_keys(value)
        mark = tree.mark()
        self.keys("ENTER")
        event = self.heard_alert(mark, EN["CHANGE_PIN_SUCCESS"])
        self.assertEqual(event["description"], EN["SCREEN_SHOWN"].replace("{name}", EN["INFORMATION"]))
        back = self.dismiss(role("PAGE_TAB"), EN["INFORMATION"])
        self.assertTrue(tree.has_state(back["source"], tree.pyatspi.STATE_SELECTED))

        # Logout is said too.
        self.focus("id_logout_btn")
        mark = tree.mark()
        self.keys("ENTER")
        tree.wait_focus(mark, lambda e: EN["LOGIN_STATE_NONE"] in e["description"], "the logout was not said")
        self.assertEqual(self.combo_options(), [user, admin])


if __name__ == "__main__":
    unittest.main(verbosity=2)
