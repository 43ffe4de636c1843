"""Every screen and dialog of the page, in each language, through the accessibility engine.

Prints one line per screen and language with the rules violated and the number of elements, and
fails when any rule is violated, whatever its impact.
"""

import shutil
import sys
import unittest

from velanto_e2e import (ADMIN_PIN, AXE_SOURCE, FIXTURES, USER_PIN, axe_violations, Page, require_built,
                        TokenFolder)

require_built(softhsm=False)

LANGUAGES = ["en_US.UTF-8", "fr_FR.UTF-8", "es_ES.UTF-8", "de_DE.UTF-8"]
LABEL = "RSA 2048 Test"


def open_context_menu(page):
    page.js("const item = document.querySelector('#id_slotList_certificate_management > li');"
            "const box = item.getBoundingClientRect();"
            "item.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: box.left + 20,"
            " clientY: box.top + 8}));")
    page.wait(lambda: page.js("return document.getElementById('cert-context-menu').classList.contains('visible')"))


def choose_first(page):
    page.session.find("#id_slotList_certificate_management .caret").click()


class Accessibility(unittest.TestCase):
    def setUp(self):
        if not AXE_SOURCE.exists():
            self.fail(f"{AXE_SOURCE} is missing: scripts/install-deps.sh installs it")
        self.results = []

    def check(self, page, language, screen):
        page.session.wait_until(lambda: True)
        violations = axe_violations(page)
        nodes = sum(len(targets) for _, targets in violations.values())
        summary = ", ".join(f"{rule} ({impact}, {len(targets)}: {' | '.join(targets[:3])})"
                            for rule, (impact, targets) in sorted(violations.items()))
        print(f"axe {language[:5]} {screen}: {len(violations)} rules, {nodes} elements"
              + (f": {summary}" if summary else ""), file=sys.stderr, flush=True)
        self.results.append((language, screen, violations))

    def run_language(self, language, env=None, style=None):
        folder = TokenFolder()
        token = folder.create("a11y", "Access Token")
        folder.add(token, FIXTURES / "rsa2048.der", key=FIXTURES / "rsa2048.key", label=LABEL)
        folder.add(token, FIXTURES / "root-ca.der", label="Velanto Test Root CA")
        folder.insert(token)
        page = Page(folder.env(), lang=language, extra_env=env)
        try:
            if style:
                # The style the desktop asks for has reached the page.
                page.session.wait_for_script("return typeof JS_C_Init === 'function'", timeout=60)
                self.assertTrue(page.js("return matchMedia(arguments[0]).matches", style), env)
            self.walk(page, folder, language)
        finally:
            page.close()
            folder.cleanup()

    def walk(self, page, folder, language):
        check = lambda screen: self.check(page, language, screen)  # noqa: E731
        page.wait_token("Access Token")
        check("information, logged out")
        page.js("for (const id of ['table_prop7', 'table_prop8', 'table_prop9'])"
                " document.getElementById(id).style.display = 'table-row';")
        check("information, must-change rows")
        page.js("NotifyError('x' + FailureText('LOGIN_FAILED', 160))")
        check("alert")
        page.dismiss_alert()
        page.js("OpenNav()")
        page.wait(lambda: page.js("return getComputedStyle(document.getElementById('mySidenav')).visibility"
                                  " === 'visible'"))
        check("side navigation")
        page.js("CloseNav()")

        page.login(USER_PIN)
        check("information, user")
        page.js("ShowCertificates()")
        check("certificates")
        choose_first(page)
        check("certificates, entry opened")
        open_context_menu(page)
        check("certificate context menu")
        page.js("document.body.click()")
        choose_first(page)
        page.js("ExecuteDeleteCertificate()")
        check("confirmation, delete")
        page.js("Cancel()")
        choose_first(page)
        page.js("ExecuteExportCertificate()")
        check("confirmation, export")
        page.js("Proceed(callback_continue)")
        check("confirmation, export name refused")
        page.js("Cancel()")
        choose_first(page)
        page.js("ViewCertificateDetails()")
        check("details dialog")
        page.js("ShowCertificationPath()")
        check("details dialog, certification path")
        page.js("ShowCertificateDetails(); CloseViewCertWindow()")
        page.js("ShowImportCertificate()")
        check("import dialog")
        page.js("CloseImportCertWindow()")
        page.js("StartOperation(Translate('PROGRESS_MSG_IMPORTING'))")
        check("progress display")
        page.js("EndOperation()")
        page.wait_idle()
        page.js("ShowChangePIN()")
        check("change PIN, user")
        page.js("ShowChangeSignPIN()")
        check("change sign PIN")
        page.js("ShowAbout()")
        check("about")
        page.logout()

        page.login(ADMIN_PIN, admin=True)
        page.js("ShowChangePIN()")
        check("change PIN, administrator")
        page.js("ShowUnblockPIN()")
        check("unblock PIN")
        page.js("ShowUnblockSignPIN()")
        check("unblock sign PIN")
        page.logout()

        shutil.move(str(folder.path("a11y")), str(folder.root / "out.token"))
        page.wait(lambda: page.row_value("id_token_info1") == "-", message="the page kept the token")
        page.wait_idle()
        check("no token")

    def test_every_screen_in_every_language(self):
        for language in LANGUAGES:
            self.run_language(language)
        self.assert_clean()

    def test_every_screen_in_the_dark_and_high_contrast_styles(self):
        """The desktop's dark theme and its high-contrast theme give the page palettes of their
        own, which must keep every text readable."""
        for theme, query in (("Adwaita:dark", "(prefers-color-scheme: dark)"),
                             ("HighContrast", "(prefers-contrast: more)")):
            self.run_language("en_US.UTF-8", {"GTK_THEME": theme}, style=query)
        self.assert_clean()

    def assert_clean(self):
        failing = [(language[:5], screen, sorted(v)) for language, screen, v in self.results if v]
        total = sum(len(t) for _, _, v in self.results for _, t in v.values())
        print(f"axe total: {len(failing)} of {len(self.results)} screens with violations, {total} elements",
              file=sys.stderr)
        self.assertEqual(failing, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
