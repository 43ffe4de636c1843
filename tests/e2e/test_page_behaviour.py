"""What each action of the page reaches: the PIN its screen names, the token it was opened on,
nothing behind an open dialog, no empty PIN; forms and tries that follow the state."""

import json
import re
import shutil
import time
import unittest

from velanto_e2e import (ADMIN_PIN, FIXTURES, SIGN_PIN, SOURCE_DIR, USER_PIN, Page, require_built,
                        TokenFolder)

require_built(softhsm=False)

EN = json.loads((SOURCE_DIR / "ui" / "locales" / "en-US.json").read_text())["translations"]
FR = json.loads((SOURCE_DIR / "ui" / "locales" / "fr-FR.json").read_text())["translations"]
MUST_CHANGE = ["--user-must-change", "--so-must-change", "--sign-must-change"]


def tries(folder, name):
    """{"user": n, "admin": n, "sign": n} as the token file holds them."""
    out = folder.tool("show", folder.path(name)).stdout
    return {pin: int(left) for pin, left in re.findall(r"(user|admin|sign) PIN: (\d+) of", out)}


def active_id(page):
    return page.js("return document.activeElement ? document.activeElement.id : null")


class Base(unittest.TestCase):
    tokens = [("main", "Main Token", MUST_CHANGE)]

    def setUp(self):
        self.folder = TokenFolder()
        for name, label, extra in self.tokens:
            token = self.folder.create(name, label, extra=extra)
            self.folder.add(token, FIXTURES / "rsa2048.der", key=FIXTURES / "rsa2048.key", label=f"{label} cert")
            self.folder.add(token, FIXTURES / "root-ca.der", label=f"{label} root")
            self.folder.insert(token)
        self.page = Page(self.folder.env())
        self.page.wait(lambda: self.page.row_value("id_token_info1") != "-", 60, "no token shown")
        self.page.wait_idle()

    def tearDown(self):
        self.page.close()
        self.folder.cleanup()

    def row_link(self, row):
        self.page.js("document.querySelector('#' + arguments[0] + ' .change_pin_link').click()", row)


class MustChangeRows(Base):
    def test_each_row_in_each_login_state_changes_its_pin_or_spends_no_try(self):
        page, folder = self.page, self.folder
        refused = [
            # (login, row, message): the row names a PIN of another role than the one logged in.
            (None, "table_val8", "NEEDS_ADMIN_LOGIN"),
            ("user", "table_val8", "NEEDS_LOGOUT_FOR_ADMIN"),
            ("admin", "table_val7", "NEEDS_LOGOUT_FOR_USER"),
            ("admin", "table_val9", "NEEDS_LOGOUT_FOR_USER"),
        ]
        for login, row, message in refused:
            with self.subTest(login=login, row=row):
                if login:
                    page.login(USER_PIN if login == "user" else ADMIN_PIN, admin=login == "admin")
                before = tries(folder, "main")
                page.record_alerts()
                self.row_link(row)
                self.assertEqual(page.next_alert(), EN[message])
                self.assertFalse(page.shown("id_changepin") or page.shown("id_changesignpin"),
                                 "a change opened for a PIN that its login cannot reach")
                # The message has the focus; closed, it leaves the focus on the control it points to.
                self.assertEqual(active_id(page), "id_notify_message")
                page.session.press("ESCAPE")
                if login is None:
                    self.assertEqual(page.js("return document.getElementById('id_pin_type').value"), "0")
                    self.assertEqual(active_id(page), "id_pin_value")
                else:
                    self.assertEqual(active_id(page), "id_logout_btn")
                self.assertEqual(tries(folder, "main"), before)
                if login:
                    page.logout()

        # The module would have changed the logged-in role's PIN: the card layer refuses that too.
        page.login(ADMIN_PIN, admin=True)
        before = tries(folder, "main")
        code = page.ask("JS_C_ChangePIN", page.js("return targetSlot"), 1, USER_PIN, "2222", "2222", False)[0]
        self.assertEqual(code, 0x104)
        self.assertEqual(tries(folder, "main"), before)

        # The administrator's row, logged in as administrator, changes the administrator PIN.
        self.row_link("table_val8")
        self.assertTrue(page.shown("id_changepin"))
        self.assertEqual(page.text("id_changepin_legend"), EN["LEGEND_CHANGE_ADMIN_PIN"])
        self.assertEqual(active_id(page), "id_currentChangePIN")
        self.change("change", ADMIN_PIN, "87654321")
        page.logout()
        page.login("87654321", admin=True)
        self.assertIsNone(page.alert(), "the administrator PIN was not the one changed")
        page.logout()

        # Logged out, the user's row changes the user PIN; logged in, the sign row the sign PIN.
        self.row_link("table_val7")
        self.assertTrue(page.shown("id_changepin"))
        self.assertEqual(page.text("id_changepin_legend"), EN["LEGEND_CHANGE_USER_PIN"])
        # Its tab is shown and marked, though nobody is logged in.
        self.assertTrue(page.shown("id_menu_changepin"))
        self.assertIn("active", page.js("return document.getElementById('id_menu_changepin').className"))
        self.change("change", USER_PIN, "4321")
        page.login("4321")
        self.assertIsNone(page.alert(), "the user PIN was not the one changed")
        self.row_link("table_val9")
        self.assertTrue(page.shown("id_changesignpin"))
        self.change("changeSign", SIGN_PIN, "8765")
        self.assertEqual(tries(folder, "main"), {"user": 3, "admin": 3, "sign": 3})

    def change(self, screen, current, new):
        page = self.page
        ids = {"change": ("id_currentChangePIN", "id_newChangePIN", "id_confirmChangePIN", "id_changepin_btn"),
               "changeSign": ("id_currentChangeSignPIN", "id_newChangeSignPIN", "id_confirmChangeSignPIN",
                              "id_changesignpin_btn")}[screen]
        page.wait_idle()
        for field, value in zip(ids[:3], (current, new, new)):
            page.type(field, value)
        page.wait(lambda: page.enabled(ids[3]) and page.shown(ids[3]), 10,
                  f"{ids[3]} not ready: " + repr(page.js("return [document.activeElement.id, "
                                                         "Array.from(document.querySelectorAll('.pin_panel'))"
                                                         ".map(p => p.id + ':' + p.style.display)]")))
        page.record_alerts()
        page.click(ids[3])
        self.assertEqual(page.next_alert(), EN["CHANGE_PIN_SUCCESS"])
        page.wait_idle()
        page.dismiss_alert()


class NoEmptyPin(Base):
    tokens = [("main", "Main Token", [])]

    def test_buttons_wait_for_their_fields_and_a_double_click_sends_once(self):
        page = self.page
        for admin in (False, True):
            page.js("const s = document.getElementById('id_pin_type'); s.value = arguments[0];"
                    "s.dispatchEvent(new Event('change'))", "0" if admin else "1")
            self.assertFalse(page.enabled("id_login_btn"), f"Login enabled with an empty PIN, admin={admin}")
            page.type("id_pin_value", "1")
            self.assertTrue(page.enabled("id_login_btn"))
            page.session.find("#id_pin_value").clear()
            page.js("document.getElementById('id_pin_value').dispatchEvent(new Event('input'))")
            self.assertFalse(page.enabled("id_login_btn"))
        before = tries(self.folder, "main")
        page.js("Login(false)")
        self.assertEqual(tries(self.folder, "main"), before, "an empty PIN was sent")

        page.login(ADMIN_PIN, admin=True)
        page.click("id_menu_unblockpin")
        page.type("id_newUnblockPIN", "2468")
        self.assertFalse(page.enabled("id_unblockpin_btn"))
        page.type("id_confirmUnblockPIN", "2468")
        self.assertTrue(page.enabled("id_unblockpin_btn"))
        page.js("window.__unblocks = 0; const real = window.JS_C_UnblockPIN;"
                "window.JS_C_UnblockPIN = function () { window.__unblocks++; return real.apply(this, arguments); };")
        self.assertEqual(page.js("return window.JS_C_UnblockPIN.name"), "", "the native call was not wrapped")
        page.record_alerts()
        page.session.double_click(page.session.find("#id_unblockpin_btn"))
        self.assertEqual(page.next_alert(), EN["UNBLOCK_PIN_SUCCESS"])
        page.wait_idle()
        self.assertEqual(page.js("return window.__unblocks"), 1)
        self.assertFalse(page.enabled("id_unblockpin_btn"), "Unblock stayed ready with emptied fields")

        # Change needs the current PIN too.
        page.click("id_menu_changepin")
        page.type("id_newChangePIN", "87654321")
        page.type("id_confirmChangePIN", "87654321")
        self.assertFalse(page.enabled("id_changepin_btn"))
        page.type("id_currentChangePIN", ADMIN_PIN)
        self.assertTrue(page.enabled("id_changepin_btn"))


class FormsFollowTheState(Base):
    tokens = [("a", "Alpha Token", []), ("b", "Beta Token", [])]

    def test_logout_token_change_and_tries(self):
        page, folder = self.page, self.folder
        first = page.row_value("id_token_info1")
        name = "a" if first == "Alpha Token" else "b"

        page.login(ADMIN_PIN, admin=True)
        page.logout()
        self.assertEqual(page.js("return document.getElementById('id_pin_type').value"), "1")

        # A wrong current PIN in a change: the tries shown are read again.
        page.login(USER_PIN)
        page.click("id_menu_changepin")
        for field, value in (("id_currentChangePIN", "0000"), ("id_newChangePIN", "4321"),
                             ("id_confirmChangePIN", "4321")):
            page.type(field, value)
        page.click("id_changepin_btn")
        page.wait_alert()
        page.wait_idle()
        self.assertEqual(page.row_value("id_token_info4"), "2")
        self.assertEqual(tries(folder, name)["user"], 2)
        page.dismiss_alert()
        page.logout()

        # After an unblock the tries are read again at once, on the Unblock screen.
        page.login(ADMIN_PIN, admin=True)
        page.click("id_menu_unblockpin")
        page.type("id_newUnblockPIN", USER_PIN)
        page.type("id_confirmUnblockPIN", USER_PIN)
        page.click("id_unblockpin_btn")
        page.wait_alert()
        page.wait_idle()
        self.assertTrue(page.shown("id_unblockpin"))
        self.assertEqual(page.js("return tokenMap.get(targetSlot).token.userPinRetry"), 3)
        page.dismiss_alert()
        page.logout()

        # Admin chosen and a PIN typed on one token; another token brings the bar back to User.
        page.js("const s = document.getElementById('id_pin_type'); s.value = '0';"
                "s.dispatchEvent(new Event('change'))")
        page.type("id_pin_value", "123")
        page.js("document.querySelectorAll('#mySidenav p')[1].click()")
        page.wait_idle()
        self.assertNotEqual(page.row_value("id_token_info1"), first)
        self.assertEqual(page.js("return document.getElementById('id_pin_type').value"), "1")
        self.assertEqual(page.js("return document.getElementById('id_pin_value').value"), "")


class DialogsAndTokens(Base):
    tokens = [("a", "Alpha Token", []), ("b", "Beta Token", [])]

    def log_in_both(self):
        page = self.page
        for index in (1, 0):
            page.js("document.querySelectorAll('#mySidenav p')[arguments[0]].click()", index)
            page.wait_idle()
            page.login(USER_PIN)
        return page.row_value("id_token_info1")

    def test_a_context_menu_never_acts_on_another_token(self):
        page, folder = self.page, self.folder
        shown = self.log_in_both()
        other = "b" if shown == "Alpha Token" else "a"
        before = tries(folder, other), folder.tool("show", folder.path(other)).stdout
        page.click("id_menu_certificates")
        page.session.find("#id_slotList_certificate_management > li").click()
        page.session.press(("SHIFT", "F10"))
        page.wait(lambda: page.js("return document.getElementById('cert-context-menu').classList.contains('visible')"),
                  message="Shift+F10 did not open the context menu")
        self.assertEqual(active_id(page), "cert-context-menu-export")

        shutil.move(str(folder.path("a" if other == "b" else "b")), str(folder.root / "out.token"))
        page.wait(lambda: page.row_value("id_token_info1") not in (shown, "-"), 30, "the other token not shown")
        page.wait_idle()
        self.assertFalse(page.js("return document.getElementById('cert-context-menu').classList.contains('visible')"))
        self.assertIsNone(page.js("return selected_certificate_id"))
        for item in ("cert-context-menu-delete", "cert-context-menu-delete-all"):
            page.js("document.getElementById(arguments[0]).click()", item)
            self.assertFalse(page.shown("id_okcancel_msgbox"), f"{item} asked about the other token")
        page.wait_idle()
        self.assertEqual(folder.tool("show", folder.path(other)).stdout, before[1])

    def test_nothing_behind_the_cover_is_reached(self):
        page = self.page
        page.login(USER_PIN)
        page.click("id_menu_certificates")
        page.session.find("#id_import_btn").click()
        page.wait(lambda: page.shown("id_import_cert"))
        dialog = page.session.find("#id_import_cert")
        self.assertEqual((dialog.attribute("role"), dialog.attribute("aria-modal")), ("dialog", "true"))
        self.assertTrue(page.js("return document.getElementById('id_main').inert"))
        inside = "return document.getElementById(arguments[0]).contains(document.activeElement)"
        self.assertTrue(page.js(inside, "id_import_cert"), "the focus did not move into the dialog")
        for stroke in ["TAB"] * 9 + [("SHIFT", "TAB")] * 9:
            page.session.press(stroke)
            self.assertTrue(page.js(inside, "id_import_cert"), f"{stroke} left the dialog: {active_id(page)}")
        page.session.press("ESCAPE")
        self.assertFalse(page.shown("id_import_cert"))
        self.assertEqual(active_id(page), "id_import_btn", "the focus did not come back")
        self.assertFalse(page.js("return document.getElementById('id_main').inert"))

        # While an operation runs, Tab and Enter reach nothing: not even the logout button.
        page.js("document.getElementById('id_menu_token').focus(); StartOperation('x')")
        self.assertEqual(active_id(page), "id_progress_background")
        for stroke in ("TAB", ("SHIFT", "TAB"), "ENTER", "SPACE", "ESCAPE"):
            page.session.press(stroke)
            self.assertEqual(active_id(page), "id_progress_background", stroke)
        self.assertIn("id_menu_certificates", page.visible_tabs(), "a key behind the cover logged out")
        page.js("EndOperation()")
        page.wait_idle()
        self.assertEqual(active_id(page), "id_menu_token")

    def test_the_side_navigation_from_the_keyboard(self):
        page = self.page
        first = page.row_value("id_token_info1")
        page.js("document.getElementById('id_more_tokens').focus()")
        page.session.press("ENTER")
        page.wait(lambda: page.js("return document.getElementById('mySidenav').contains(document.activeElement)"),
                  message="the focus did not move into the side navigation")
        self.assertEqual(page.js("return document.getElementById('id_more_tokens').getAttribute('aria-expanded')"),
                         "true")
        self.assertEqual(page.js("return document.activeElement.getAttribute('aria-current')"), "true")
        page.session.press("TAB")
        self.assertEqual(page.js("return document.activeElement.tagName"), "P")
        page.session.press("ENTER")
        page.wait(lambda: page.row_value("id_token_info1") not in (first, "-"), 30, "the other token not chosen")
        page.wait_idle()
        self.assertEqual(page.js("return document.getElementById('mySidenav').classList.contains('open')"), False)
        # Closed, nothing in it takes the focus.
        page.wait(lambda: page.js("return getComputedStyle(document.getElementById('mySidenav')).visibility")
                  == "hidden", 5, "the closed side navigation is still visible")
        self.assertEqual(page.js("return document.querySelector('#mySidenav p').getClientRects().length > 0 &&"
                                 " getComputedStyle(document.querySelector('#mySidenav p')).visibility"), "hidden")
        page.js("document.getElementById('id_more_tokens').focus()")
        page.session.press("ENTER")
        page.wait(lambda: page.js("return document.getElementById('mySidenav').contains(document.activeElement)"))
        page.session.press("ESCAPE")
        self.assertEqual(active_id(page), "id_more_tokens")

    def test_no_token_says_what_to_do(self):
        page, folder = self.page, self.folder
        for name in ("a", "b"):
            shutil.move(str(folder.path(name)), str(folder.root / f"{name}-out.token"))
        page.wait(lambda: page.shown("id_no_token"), 30, "the page did not say that no token is there")
        self.assertEqual(page.text("id_no_token"), EN["NO_TOKEN_INSERT"])
        self.assertFalse(page.shown("token_info_table"))


class SlowCard(unittest.TestCase):
    """Every module call takes 200 ms: the page's thread never waits on the card."""

    def setUp(self):
        self.folder = TokenFolder()
        token = self.folder.create("main", "Main Token")
        self.folder.add(token, FIXTURES / "rsa2048.der", label="Main cert")
        self.folder.insert(token)
        self.page = Page(self.folder.env(), extra_env={"TAVRIN_DELAY_MS": "200"})
        self.page.wait_token("Main Token", timeout=120)

    def tearDown(self):
        self.page.close()
        self.folder.cleanup()

    def test_the_page_answers_and_its_progress_moves_while_a_login_runs(self):
        page = self.page
        # The login's answer is noted as it reaches the page, so that every sample below is
        # known to be taken while the login is still running.
        page.js("window.__loginAnswered = false; const real = window.JS_C_Login;"
                "window.JS_C_Login = function (...args) { const callback = args.pop();"
                "  return real(...args, function (...answer) { window.__loginAnswered = true;"
                "    return callback(...answer); }); };")
        page.type("id_pin_value", USER_PIN)
        page.js("document.getElementById('id_login_btn').click()")
        samples = []
        while True:
            began = time.monotonic()
            answered, width, text = page.js(
                "return [window.__loginAnswered, progress_width,"
                " document.getElementById('id_progress_msg').textContent]")
            took = time.monotonic() - began
            if answered:
                break
            self.assertEqual(text, EN["PROGRESS_MSG_LOGGING_IN"])
            samples.append((took, width))
        self.assertTrue(samples, "the page did not answer before the login was done")
        self.assertLess(min(took for took, _ in samples), 0.1,
                        f"no script call answered within 100 ms while the login ran: {samples}")
        self.assertGreater(len({width for _, width in samples}), 1,
                           f"the progress display stood still during the login: {samples}")
        page.wait_idle(timeout=60)
        self.assertEqual(page.visible_tabs().count("id_menu_certificates"), 1, "not logged in")


class LanguageAndNames(unittest.TestCase):
    def test_document_language_and_names_follow_the_page_language(self):
        folder = TokenFolder()
        folder.insert(folder.create("fr", "Jeton"))
        page = Page(folder.env(), lang="fr_FR.UTF-8")
        try:
            page.wait_token("Jeton")
            self.assertEqual(page.js("return document.documentElement.lang"), "fr-FR")
            self.assertEqual(page.js("return document.getElementById('id_pin_type').getAttribute('aria-label')"),
                             FR["PIN_TYPE_LABEL"])
            self.assertEqual(page.js("return document.getElementById('id_newChangePIN').getAttribute('aria-label')"),
                             FR["NEW_PIN"])
            self.assertEqual(page.js("return document.getElementById('id_notify_message').getAttribute('role')"),
                             "alert")
            self.assertEqual(page.js("return document.getElementById('id_progress_track').getAttribute('role')"),
                             "progressbar")
        finally:
            page.close()
            folder.cleanup()


if __name__ == "__main__":
    unittest.main(verbosity=2)
