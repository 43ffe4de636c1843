"""Setting a token up through the page: a blank token's first set-up, a user PIN set later, and an
erasing new start, on the stand-in module and on SoftHSM2's spare slot."""

import json
import os
import re
import unittest

from velanto_e2e import (FIXTURES, P12_PASSWORD, SOFTHSM_MODULE, SOURCE_DIR, STAGE_DIR, Page,
                         SoftHsm, TokenFolder, require_built, run)

require_built(softhsm=True)

EN = json.loads((SOURCE_DIR / "ui" / "locales" / "en-US.json").read_text())["translations"]
STAND_IN = STAGE_DIR / "lib" / "Brennet" / "libtavrin.so"
ADMIN = "24681357"
USER = "9753"
BLANK_FIELDS = ["id_setup_label", "id_setup_admin_pin", "id_setup_admin_confirm", "id_setup_user_pin",
                "id_setup_user_confirm"]
OBJECT_LINE = re.compile(r"^(?:(?:Certificate|Public Key|Private Key|Secret Key) Object;|Data object)", re.M)


def tool_env(place):
    return dict(os.environ, **place.env())


def token_section(listing, label):
    """The lines of `pkcs11-tool -L` about the token of this label."""
    for section in listing.split("Slot "):
        if re.search(rf"token label\s*:\s*{re.escape(label)}\s*$", section, re.M):
            return section
    raise AssertionError(f"no token {label!r} in:\n{listing}")


class TokenSetup(unittest.TestCase):
    def tearDown(self):
        if getattr(self, "page", None):
            self.page.close()
        self.place.cleanup()

    def stand_in(self):
        self.place = TokenFolder()
        staging = self.place.root / "blank.token"
        self.place.tool("create", staging, "--blank", "--serial", "SN-BLANK")
        self.place.insert(staging)
        return STAND_IN

    def soft_hsm(self):
        self.place = SoftHsm(blank=True)
        return SOFTHSM_MODULE

    def open_page(self):
        self.page = Page(self.place.env())
        page = self.page
        page.wait(lambda: page.shown("id_menu_setup"), 60, "a blank token offered no set-up")
        page.wait_idle()
        return page

    def choose_token(self, label, entries=1):
        """entries: how many tokens the list holds once the module's slots have settled (a
        software token's set-up adds a new spare slot, whose arrival selects again)."""
        page = self.page
        page.wait(lambda: page.js("const all = Array.from(document.querySelectorAll('#mySidenav p'));"
                                  "return all.length === arguments[1] &&"
                                  " all.some(p => p.dataset.name === arguments[0])", label, entries),
                  60, f"token {label!r} never listed")
        page.js("Array.from(document.querySelectorAll('#mySidenav p'))"
                ".find(p => p.dataset.name === arguments[0]).click()", label)
        page.wait_token(label)

    def login_when_settled(self, pin, admin=False):
        """A login once the page is idle: a software token's files, read by another program, can
        reach the page as a slot event whose re-read covers the login bar for a moment."""
        page = self.page
        for _ in range(3):
            page.wait_idle()
            try:
                page.login(pin, admin=admin)
                return
            except Exception as e:  # the click met the cover
                if "intercepted" not in str(e):
                    raise
        raise AssertionError("the login bar stayed covered")

    def count_slot_reads(self):
        """From now on the page counts its readings of the slot list: its own after a set-up, and
        one for each slot event. A software token's set-up changes slots, whose polled events
        arrive over the next seconds, each reading the list again and closing what is open."""
        self.page.js("window.__slotReads = 0; if (!window.__readSlots) { window.__readSlots = window.GetSlots;"
                     " window.GetSlots = function () { window.__slotReads++; return window.__readSlots(); }; }")

    def await_slot_reads(self, events):
        if events:
            self.page.wait(lambda: self.page.js("return window.__slotReads") >= 1 + events, 60,
                           f"fewer than {events} slot events came")
        self.page.wait_idle()

    def fill(self, values):
        for field, value in values.items():
            self.page.type(field, value)

    def problem(self, field):
        return self.page.js("const n = document.getElementById(arguments[0] + '_problem');"
                            "return n ? n.textContent : ''", field)

    def objects_in_sight(self, module, label, login=None):
        args = ["pkcs11-tool", "--module", module, "--token-label", label, "--list-objects"]
        if login:
            args += ["--login", "--pin", login]
        return len(OBJECT_LINE.findall(run(*args, env=tool_env(self.place)).stdout))

    def set_up_blank(self, label, entries=1):
        page = self.page
        page.click("id_menu_setup")
        page.wait(lambda: page.shown("id_setup_form"))
        self.assertFalse(page.shown("id_reset_form"))
        page.wait(lambda: page.js("return setupLimits[0] !== undefined && setupLimits[1] !== undefined"),
                  message="the token's PIN limits never came")
        # Each reason shows under its own field, and the button stays off while one is there.
        self.fill({"id_setup_label": "x" * 33, "id_setup_admin_pin": "12", "id_setup_admin_confirm": "13",
                   "id_setup_user_pin": USER, "id_setup_user_confirm": USER})
        self.assertEqual(self.problem("id_setup_label"), EN["SETUP_LABEL_TOO_LONG"].format(count=32))
        self.assertTrue(self.problem("id_setup_admin_pin").startswith(EN["FAILURE_PIN_TOO_SHORT"].split("{")[0]),
                        self.problem("id_setup_admin_pin"))
        self.assertEqual(self.problem("id_setup_admin_confirm"), EN["PIN_FORM_MISMATCH"])
        self.assertFalse(page.enabled("id_setup_btn"))
        # A label's limit is in bytes: 16 two-byte letters fit, 17 do not.
        self.fill({"id_setup_admin_pin": ADMIN, "id_setup_admin_confirm": ADMIN, "id_setup_label": "é" * 17})
        self.assertFalse(page.enabled("id_setup_btn"))
        self.fill({"id_setup_label": label})
        self.assertEqual([self.problem(f) for f in BLANK_FIELDS], [""] * 5)
        self.assertTrue(page.enabled("id_setup_btn"))
        page.record_alerts()
        self.count_slot_reads()
        page.click("id_setup_btn")
        # The PINs leave the fields at once, before the token has answered.
        self.assertEqual(page.js("return arguments[0].map(id => document.getElementById(id).value)",
                                 BLANK_FIELDS), [""] * 5)
        self.assertEqual(page.next_alert(60), EN["SETUP_SUCCESS"])
        page.dismiss_alert()
        # SoftHSM2 moves the token to a slot of its own and opens a new spare slot: two events.
        self.await_slot_reads(2 if entries > 1 else 0)
        self.choose_token(label, entries)

    def check_listed(self, module, label):
        section = token_section(run("pkcs11-tool", "--module", module, "-L", env=tool_env(self.place)).stdout,
                                label)
        for flag in ("token initialized", "PIN initialized", "login required"):
            self.assertIn(flag, section)

    def import_p12(self):
        page = self.page
        page.login(USER)
        self.assertIn("id_menu_certificates", page.visible_tabs())
        page.click("id_menu_certificates")
        page.click("id_import_btn")
        page.wait(lambda: page.shown("id_import_cert"))
        page.type("id_file_pwd", P12_PASSWORD)
        page.session.find("#id_import_file_input").send_keys(str(FIXTURES / "p256.p12"))
        # The file is read aside; OK counts only once its reading has ended.
        page.wait(lambda: page.text("cert_file_name") == "p256.p12" and not page.js("return importReading") and
                  (page.text("id_import_summary") or page.text("id_import_message")),
                  message="the file was not read")
        page.click("id_proceed_import")
        # The import's result is the listed item, whatever became of its alert meanwhile.
        page.wait(lambda: any("P-256 Test" in label for label in page.certificate_labels()), 60,
                  "the imported item was never listed")
        self.assertEqual(page.next_alert(), EN["CERTIFICATE_IMPORT_SUCCESS"])
        page.dismiss_alert()
        page.wait_idle()
        page.logout()

    def on_reset_screen(self, action):
        """Runs action on the reset form, opened again should a slot event (a software token's
        files read by another program) have taken the page back to its Information screen."""
        page = self.page
        for _ in range(3):
            page.wait_idle()
            if not page.shown("id_reset_form"):
                page.click("id_menu_setup")
                page.wait(lambda: page.shown("id_reset_form"))
                page.wait(lambda: page.text("id_reset_note") != "", message="no count of the objects")
            try:
                return action()
            except Exception as e:
                if "not interactable" not in str(e) and "intercepted" not in str(e):
                    raise
        raise AssertionError("the reset form never stayed open")

    def reset(self, module, label, entries=1):
        """The administrator's new start: refused until the label is typed, then erasing all."""
        page = self.page
        # Counted without a login, which would write the token and have the page read it again.
        seen = self.objects_in_sight(module, label)
        self.assertGreater(seen, 0)
        self.assertNotIn("id_menu_setup", page.visible_tabs())
        self.login_when_settled(ADMIN, admin=True)
        fresh = label + " 2"
        values = {"id_reset_label": fresh, "id_reset_admin_pin": ADMIN, "id_reset_user_pin": USER,
                  "id_reset_user_confirm": USER}

        def refused():
            # The user PIN is set: only the new start is offered.
            self.assertFalse(page.shown("id_userpin_form"))
            self.assertFalse(page.shown("id_setup_form"))
            self.assertEqual(page.text("id_reset_note"), EN["RESET_ERASES_OTHER"].replace("%d", str(seen)))
            self.assertEqual(page.js("return document.getElementById('id_reset_label').value"), label)
            self.fill(dict(values, id_reset_typed=label.upper()))
            self.assertEqual(self.problem("id_reset_typed"), EN["RESET_LABEL_DIFFERS"])
            page.click_disabled("id_reset_btn")
        self.on_reset_screen(refused)
        self.assertEqual(self.objects_in_sight(module, label), seen)

        def erased():
            self.fill(dict(values, id_reset_typed=label))
            self.assertTrue(page.enabled("id_reset_btn"))
            page.record_alerts()
            self.count_slot_reads()
            page.click("id_reset_btn")
        self.on_reset_screen(erased)
        self.assertEqual(page.next_alert(60), EN["RESET_SUCCESS"])
        page.dismiss_alert()
        # The new label is a change of the slot's token: one event on SoftHSM2.
        self.await_slot_reads(1 if entries > 1 else 0)
        self.choose_token(fresh, entries)
        # The administrator's login went with the old token.
        self.assertNotIn("id_menu_setup", page.visible_tabs())
        self.login_when_settled(USER)
        self.assertIn("id_menu_certificates", page.visible_tabs())
        self.assertEqual(page.certificate_labels(), [])
        # Private objects too: nothing is left that the user could see.
        self.assertEqual(self.objects_in_sight(module, fresh, USER), 0)

    def test_stand_in_set_up_import_and_start_again(self):
        module = self.stand_in()
        self.open_page()
        self.set_up_blank("Blank stand-in")
        self.check_listed(module, "Blank stand-in")
        self.import_p12()
        self.reset(module, "Blank stand-in")

    def test_softhsm_spare_slot_set_up_import_and_start_again(self):
        module = self.soft_hsm()
        self.open_page()
        self.set_up_blank("Spare / slot; é", entries=2)
        self.check_listed(module, "Spare / slot; é")
        self.import_p12()
        self.reset(module, "Spare / slot; é", entries=2)

    def test_user_pin_set_later_by_the_administrator(self):
        module = self.stand_in()
        # Set up by another program, without a user PIN.
        run("pkcs11-tool", "--module", module, "--slot-index", "0", "--init-token", "--label", "No user PIN",
            "--so-pin", ADMIN, env=tool_env(self.place))
        page = self.page = Page(self.place.env())
        page.wait_token("No user PIN")
        self.assertNotIn("id_menu_setup", page.visible_tabs())
        page.login(ADMIN, admin=True)
        page.click("id_menu_setup")
        page.wait(lambda: page.shown("id_userpin_form"))
        self.assertTrue(page.shown("id_reset_form"))
        self.fill({"id_userpin_new": USER, "id_userpin_confirm": USER + "0"})
        self.assertEqual(self.problem("id_userpin_confirm"), EN["PIN_FORM_MISMATCH"])
        self.assertFalse(page.enabled("id_userpin_btn"))
        self.fill({"id_userpin_confirm": USER})
        page.record_alerts()
        page.click("id_userpin_btn")
        self.assertEqual(page.next_alert(60), EN["SET_USER_PIN_SUCCESS"])
        page.dismiss_alert()
        page.wait_idle()
        self.check_listed(module, "No user PIN")
        # Once set, it is no longer offered.
        page.click("id_menu_setup")
        page.wait(lambda: page.shown("id_reset_form"))
        self.assertFalse(page.shown("id_userpin_form"))
        page.logout()
        page.login(USER)
        self.assertIn("id_menu_certificates", page.visible_tabs())


if __name__ == "__main__":
    unittest.main()
