"""The program on a desktop: a window that grows, zoom and large text with every control in reach,
the desktop's colour scheme, Help at the screen's section, and a Wayland compositor.

Keys go through the X server (xdotool), as a person's do: the window's shortcuts are not seen by
WebDriver's key actions, which reach the page alone.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from velanto_e2e import (FIXTURES, SOURCE_DIR, STAGE_DIR, USER_PIN, Page, TokenFolder,
                         require_built)

require_built(softhsm=False)

LABEL = "RSA 2048 Test"
# Each name as long as a certificate allows (64 characters).
LONG_SUBJECT = ("/CN=Anna-Maria Konstantinopoulou-Wittgenstein (Authentication Key)"
                "/OU=Department of Long Organisational Unit Names and Their Keepers"
                "/O=Velanto Test Organisation with a Very Long Registered Name Ltd./C=DE")
LONG_LABEL = "Long Names"
# The list names a certificate by its subject's common name.
LONG_CAPTION = "Konstantinopoulou"


def xdotool(*args):
    return subprocess.run(["xdotool", *map(str, args)], capture_output=True, text=True,
                          timeout=30).stdout


def main_window():
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        ids = xdotool("search", "--onlyvisible", "--name", "^Velanto$").split()
        if ids:
            return ids[-1]
        time.sleep(0.1)
    raise AssertionError("no window titled Velanto")


def keys(window, *strokes):
    xdotool("windowfocus", "--sync", window)
    for stroke in strokes:
        xdotool("key", "--clearmodifiers", stroke)


def make_long_names_certificate(folder):
    key = folder.root / "long.key"
    cert = folder.root / "long.der"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-subj", LONG_SUBJECT,
                    "-set_serial", "0x7f3a9c0b2d4e6f8091a2b3c4d5e6f708192a3b4c", "-days", "3650",
                    "-outform", "DER", "-out", cert], check=True, capture_output=True)
    return cert, key


def token_with_certificates(folder, name="Desk Token"):
    token = folder.create("desk", name)
    folder.add(token, FIXTURES / "rsa2048.der", key=FIXTURES / "rsa2048.key", label=LABEL)
    folder.add(token, FIXTURES / "root-ca.der", label="Velanto Test Root CA")
    cert, key = make_long_names_certificate(folder)
    folder.add(token, cert, key=key, label=LONG_LABEL)
    folder.insert(token)


class _OnToken(unittest.TestCase):
    """One program on a token with a certificate of long names; a subclass may add to its
    environment."""

    ENV = {}

    def setUp(self):
        self.folder = TokenFolder()
        token_with_certificates(self.folder)
        self.help_uri = self.folder.root / "help-uri"
        self.page = Page(self.folder.env(), extra_env={"VELANTO_TEST_HELP_URI": str(self.help_uri),
                                                       **self.ENV})
        self.page.wait_token("Desk Token")
        self.window = main_window()

    def tearDown(self):
        self.page.close()
        self.folder.cleanup()

    def viewport(self):
        return self.page.js("return [innerWidth, innerHeight]")

    def log_in_by_keys(self):
        """The PIN typed and Enter pressed on the keyboard, as the zoomed page is no place for
        WebDriver's typing."""
        self.page.js("document.getElementById('id_pin_value').focus()")
        xdotool("windowfocus", "--sync", self.window)
        xdotool("type", "--delay", "30", USER_PIN)
        keys(self.window, "Return")
        self.page.wait(lambda: self.page.shown("id_menu_certificates"), 60, "the login failed")
        self.page.wait_idle()

    def open_details(self, label):
        self.page.js("ShowCertificates()")
        for item in self.page.session.find_all("#id_slotList_certificate_management .caret"):
            if label in item.text:
                self.page.js("arguments[0].click()", item)
                break
        else:
            self.fail(f"{label!r} is not listed")
        self.page.js("ViewCertificateDetails()")
        self.page.wait(lambda: self.page.js("return getComputedStyle(document.getElementById("
                                            "'id_view_certificate')).display !== 'none'"))


class WindowThatGrows(_OnToken):
    def resize(self, width, height):
        xdotool("windowmove", self.window, 0, 0)
        xdotool("windowsize", self.window, width, height)
        self.page.wait(lambda: self.viewport()[0] == width, 20,
                       f"the page never got {width} pixels wide")

    def details_fit(self):
        """For each row of the details: does its value fit its cell, and the table its box?"""
        return self.page.js("""
            const box = document.querySelector('.cert_view_box');
            const rows = {};
            for (const id of ['id_view_cert_details2', 'id_view_cert_details3',
                              'id_view_cert_details6', 'id_view_cert_details10']) {
              const value = document.getElementById(id).nextElementSibling;
              rows[id] = value.scrollWidth <= value.clientWidth + 1;
            }
            const sha = document.getElementById('id_cert_sha256').getBoundingClientRect();
            const inner = box.getBoundingClientRect();
            return {rows: rows, box: box.scrollWidth <= box.clientWidth + 1,
                    fingerprint: sha.right <= inner.left + box.clientWidth + 1,
                    subject: document.getElementById('id_view_cert_details10')
                      .nextElementSibling.textContent};""")

    def test_long_subject_whole_at_1280_by_900_and_the_design_back_at_750_by_520(self):
        self.page.login(USER_PIN)
        self.open_details(LONG_CAPTION)
        designed = self.page.js("return document.getElementById('id_view_certificate')"
                                ".getBoundingClientRect().width")
        self.resize(1280, 900)
        fit = self.details_fit()
        self.assertIn("Konstantinopoulou-Wittgenstein", fit["subject"])
        self.assertEqual(fit["rows"], {key: True for key in fit["rows"]}, fit)
        self.assertTrue(fit["box"], "the table is wider than its box at 1280 by 900")
        self.assertTrue(fit["fingerprint"], "the fingerprint runs under the box's edge")
        # The lists and panels take the room too.
        self.page.js("CloseViewCertWindow()")
        wide = self.page.js("return document.querySelector('#id_certificates .management')"
                            ".getBoundingClientRect().width")
        self.resize(750, 520)
        self.assertEqual(self.viewport()[0], 750)
        self.open_details(LONG_CAPTION)
        self.assertAlmostEqual(self.page.js(
            "return document.getElementById('id_view_certificate').getBoundingClientRect().width"),
            designed, delta=1)
        self.page.js("CloseViewCertWindow()")
        narrow = self.page.js("return document.querySelector('#id_certificates .management')"
                              ".getBoundingClientRect().width")
        self.assertGreater(wide, narrow * 1.5)


# Every control of the page a screen offers, as the keyboard meets them.
FOCUSABLE = """
    const scope = arguments[0] ? document.getElementById(arguments[0]) : document;
    return Array.from(scope.querySelectorAll(
        'button, input:not([type=file]), select, [tabindex]'))
      .filter(e => !e.disabled && !e.closest('[inert]') && e.getClientRects().length > 0 &&
                   e.getAttribute('tabindex') !== '-1' &&
                   getComputedStyle(e).visibility !== 'hidden')
      .map(NAME);
"""
FOCUSED = """
    const e = document.activeElement;
    if (!e || e === document.body) return null;
    const r = e.getBoundingClientRect();
    // A scrolling region larger than the window is in sight when its start is.
    const across = r.width <= innerWidth ? r.left >= -1 && r.right <= innerWidth + 1
                                         : r.left >= -1 && r.left < innerWidth;
    const down = r.height <= innerHeight ? r.top >= -1 && r.bottom <= innerHeight + 1
                                         : r.top >= -1 && r.top < innerHeight;
    return {id: NAME(e), box: [r.left, r.top, r.right, r.bottom, innerWidth, innerHeight],
            inside: across && down && r.width > 0 && r.height > 0};
"""
NAME = ("const NAME = e => e.id || e.getAttribute('certificate_id') || e.className ||"
        " e.textContent.trim().slice(0, 40);")
FOCUSABLE, FOCUSED = NAME + FOCUSABLE, NAME + FOCUSED


class _Reach:
    """Every control of every screen is reached by Tab and is in sight once it has the focus."""

    def walk(self, screen, scope=None):
        expected = set(self.page.js(FOCUSABLE, scope))
        self.assertTrue(expected, f"{screen}: nothing to reach")
        reached, outside = set(), []
        focused = self.page.js(FOCUSED)
        for _ in range(len(expected) * 2 + 4):
            before = focused
            keys(self.window, "Tab")
            # The key reaches the page after a while; then the focus moves and the page scrolls.
            try:
                self.page.wait(lambda: self.page.js(FOCUSED) != before, 5)
            except TimeoutError:
                pass
            def settled():
                first, second = self.page.js(FOCUSED), self.page.js(FOCUSED)
                return (first,) if first == second else None

            focused = self.page.wait(settled, 5, "the focus did not settle")[0]
            if focused is None:
                continue
            reached.add(focused["id"])
            if not focused["inside"]:
                outside.append((focused["id"], focused["box"]))
            if expected <= reached:
                break
        self.assertEqual(sorted(expected - reached), [], f"{screen}: not reached by Tab")
        self.assertEqual(outside, [], f"{screen}: focused out of sight")
        # Only certificate values may make the page wider than the window.
        self.assertLessEqual(self.page.js("return document.documentElement.scrollWidth"),
                             self.viewport()[0] + 1, f"{screen}: the page scrolls sideways")

    def test_every_control_in_reach_by_keyboard(self):
        self.walk("information, logged out")
        self.log_in_by_keys()
        self.walk("information")
        for show, screen in (("ShowCertificates()", "certificates"),
                             ("ShowChangePIN()", "change PIN"),
                             ("ShowChangeSignPIN()", "change sign PIN"),
                             ("ShowAbout()", "about")):
            self.page.js(show)
            self.walk(screen)
        self.open_details(LONG_CAPTION)
        self.walk("details", "id_view_certificate")
        self.page.js("CloseViewCertWindow()")
        self.page.js("ShowImportCertificate()")
        self.walk("import", "id_import_cert")
        self.page.js("CloseImportCertWindow()")
        if self.page.js("return !document.getElementById('id_new_keypair_btn').hidden"):
            self.page.js("ShowNewKeyPair()")
            self.walk("new key pair", "id_new_keypair")
            self.page.js("CloseNewKeyPairWindow()")


class ZoomedTo200(_Reach, _OnToken):
    def setUp(self):
        super().setUp()
        for _ in range(5):
            keys(self.window, "ctrl+plus")
        self.page.wait(lambda: self.viewport()[0] == 375, 20,
                       f"not at 200 %: {self.viewport()}")


class LargeText(_Reach, _OnToken):
    ENV = {"GDK_DPI_SCALE": "1.5"}

    def test_text_is_larger(self):
        self.assertLessEqual(self.viewport()[0], 520)


class ZoomKeys(_OnToken):
    def width_after(self, *strokes):
        before = self.viewport()[0]
        keys(self.window, *strokes)
        self.page.wait(lambda: self.viewport()[0] != before, 10, f"{strokes} changed nothing")
        return self.viewport()[0]

    def test_keys_and_wheel_step_the_zoom_between_50_and_300_percent(self):
        self.assertEqual(self.width_after("ctrl+plus"), 681)  # 110 %
        self.assertEqual(self.width_after("ctrl+plus"), 600)  # 125 %
        self.assertEqual(self.width_after("ctrl+minus"), 681)
        self.assertEqual(self.width_after("ctrl+0"), 750)
        xdotool("windowfocus", "--sync", self.window)
        xdotool("mousemove", "--window", self.window, 300, 300)
        xdotool("keydown", "ctrl", "click", "4", "keyup", "ctrl")  # wheel up
        self.page.wait(lambda: self.viewport()[0] == 681, 10, "Ctrl+wheel did not zoom")
        for _ in range(12):
            keys(self.window, "ctrl+plus")
        self.page.wait(lambda: self.viewport()[0] == 250, 10, f"not at 300 %: {self.viewport()}")
        for _ in range(12):
            keys(self.window, "ctrl+minus")
        self.page.wait(lambda: self.viewport()[0] == 1500, 10, f"not at 50 %: {self.viewport()}")


class HelpAtTheSection(_OnToken):
    ENV = {"LANG": "fr_FR.UTF-8"}

    def shown_help(self, section):
        """Presses F1 and answers the address the guide's window shows once it is at section
        (an earlier page's load may still report its own address first)."""
        keys(self.window, "F1")

        def at_section():
            text = self.help_uri.read_text() if self.help_uri.exists() else ""
            return text if text.endswith("#" + section) else None

        return self.page.wait(at_section, 30, "the guide's window is not at " + section)

    def test_f1_opens_the_guide_at_the_section_of_the_screen(self):
        guide = STAGE_DIR / "share" / "doc" / "velanto" / "user-guide.fr.html"
        text = guide.read_text(encoding="utf-8")
        self.page.login(USER_PIN)
        cases = [("ShowToken(false)", "information"), ("ShowCertificates()", "certificates"),
                 ("ShowChangePIN()", "change-pin"), ("ShowChangeSignPIN()", "change-pin")]
        if self.page.js("return !document.getElementById('id_new_keypair_btn').hidden"):
            cases.append(("ShowCertificates(); ShowNewKeyPair()", "key-pair"))
        for show, section in cases:
            with self.subTest(section):
                self.page.js(show)
                uri = self.shown_help(section)
                self.assertEqual(uri, guide.as_uri() + "#" + section)
                self.assertIn(f'id="{section}"', text)
                # The focus went to the guide; back to the main window for the next key.
                self.window = main_window()
        self.page.js("if (typeof CloseNewKeyPairWindow === 'function') CloseNewKeyPairWindow()")
        self.open_details(LABEL)
        self.shown_help("details")
        helps = xdotool("search", "--onlyvisible", "--name", "^Aide de Velanto$").split()
        self.assertEqual(len(helps), 1, "one guide window, brought forward each time")


class DesktopColourScheme(unittest.TestCase):
    """The freedesktop colour-scheme setting, read from the settings portal and followed while the
    program runs; GTK's own dark settings reach the page too."""

    PORTAL = SOURCE_DIR / "tests" / "e2e" / "settings_portal.py"

    def setUp(self):
        self.folder = TokenFolder()
        self.folder.insert(self.folder.create("dark", "Dark Token"))

    def tearDown(self):
        self.folder.cleanup()

    def dark(self, page):
        return page.js("return [matchMedia('(prefers-color-scheme: dark)').matches,"
                       " getComputedStyle(document.body).backgroundColor]")

    def test_portal_setting_is_followed(self):
        control = self.folder.root / "scheme"
        control.write_text("1")
        # The system's Python, which has GObject's bindings.
        portal = subprocess.Popen(["/usr/bin/python3", str(self.PORTAL), str(control)],
                                  stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(portal.stdout.readline().strip(), "ready")
            page = Page(self.folder.env())
            try:
                page.wait_token("Dark Token")
                page.wait(lambda: self.dark(page)[0], 20, "the page stayed light")
                self.assertEqual(self.dark(page)[1], "rgb(18, 19, 24)")
                # The desktop goes light again: so does the page, without a restart.
                control.write_text("2")
                portal.send_signal(subprocess.signal.SIGUSR1)
                page.wait(lambda: not self.dark(page)[0], 20, "the page stayed dark")
            finally:
                page.close()
        finally:
            portal.terminate()
            portal.wait()

    def test_gtk_dark_settings_reach_the_page(self):
        config = pathlib.Path(tempfile.mkdtemp(dir=self.folder.root))
        (config / "gtk-3.0").mkdir()
        (config / "gtk-3.0" / "settings.ini").write_text(
            "[Settings]\ngtk-application-prefer-dark-theme=1\n")
        for name, env in (("theme", {"GTK_THEME": "Adwaita:dark"}),
                          ("setting", {"XDG_CONFIG_HOME": str(config)}),
                          ("none", {})):
            with self.subTest(name):
                page = Page(self.folder.env(), extra_env=env)
                try:
                    page.wait_token("Dark Token")
                    self.assertEqual(self.dark(page)[0], name != "none")
                finally:
                    page.close()


class Wayland(unittest.TestCase):
    """The program under a Wayland compositor (weston, headless), without X."""

    def test_demo_token_shown_under_weston(self):
        if not shutil.which("weston"):
            self.fail("weston is missing: scripts/install-deps.sh installs it")
        runtime = pathlib.Path(os.environ["XDG_RUNTIME_DIR"])
        socket = f"velanto-{os.getpid()}"
        log = open(runtime / "weston.log", "w")
        weston = subprocess.Popen(["weston", "--backend=headless-backend.so", f"--socket={socket}",
                                   "--width=1024", "--height=768", "--idle-time=0"],
                                  stdout=log, stderr=subprocess.STDOUT)
        folder = TokenFolder()
        try:
            deadline = time.monotonic() + 30
            while not (runtime / socket).exists() and time.monotonic() < deadline:
                self.assertIsNone(weston.poll(), (runtime / "weston.log").read_text())
                time.sleep(0.1)
            self.assertTrue((runtime / socket).exists(), "weston made no socket")
            token = folder.create("wl", "Velanto Demo")
            folder.add(token, FIXTURES / "rsa2048.der", key=FIXTURES / "rsa2048.key", label=LABEL)
            folder.insert(token)
            page = Page(folder.env(), extra_env={"GDK_BACKEND": "wayland",
                                                 "WAYLAND_DISPLAY": socket, "DISPLAY": None})
            try:
                page.wait_token("Velanto Demo")
                self.assertTrue(page.js("return document.getElementById("
                                        "'id_slotList_certificate_info').children.length > 0"))
                backend = subprocess.run(
                    ["sh", "-c", f"cat /proc/{page.session.driver.pid}/task/*/children"],
                    capture_output=True, text=True).stdout.split()
                self.assertTrue(backend, "the driver started no program")
                environ = pathlib.Path(f"/proc/{backend[0]}/environ").read_bytes().split(b"\0")
                self.assertIn(b"GDK_BACKEND=wayland", environ)
                self.assertFalse(any(v.startswith(b"DISPLAY=") for v in environ))
            finally:
                page.close()
        finally:
            folder.cleanup()
            weston.terminate()
            weston.wait()
            log.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
