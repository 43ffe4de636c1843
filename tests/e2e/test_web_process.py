"""The page's process dying or hanging: the card module runs inside it, so a module that crashes
takes the page along, and one that blocks holds it."""

import os
import signal
import subprocess
import sys
import time
import unittest

from velanto_e2e import FIXTURES, SOURCE_DIR, Page, require_built, TokenFolder

sys.path.insert(0, str(SOURCE_DIR / "tests" / "shell"))
import x11  # noqa: E402

require_built(softhsm=False)


def children(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout
    return [int(p) for p in out.split()]


def descendants(pid):
    found = []
    for child in children(pid):
        found.append(child)
        found.extend(descendants(child))
    return found


def command_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split()[2] != "Z"
    except OSError:
        return False


class WebProcess(unittest.TestCase):
    def setUp(self):
        self.folder = TokenFolder()
        token = self.folder.create("alpha", "Alpha Token")
        self.folder.add(token, FIXTURES / "rsa2048.der", key=FIXTURES / "rsa2048.key",
                        label="RSA 2048 Test")
        self.folder.insert(token)
        self.page = None

    def tearDown(self):
        if self.page:
            try:
                self.page.close()
            except Exception:
                pass
        self.folder.cleanup()

    def program(self, page):
        pids = children(page.session.driver.pid)
        self.assertTrue(pids, "the driver started no program")
        return pids[0]

    def web_processes(self, program):
        return [p for p in descendants(program) if command_name(p).startswith("WebKitWebProces")]

    def test_killed_web_process_shows_the_error_page_and_reload_brings_the_token_back(self):
        # The driver ends its session when the page's process dies; from then on the test
        # reads the page through the shell's page-text file and uses the keyboard.
        shown = self.folder.root / "page.txt"
        self.page = page = Page(self.folder.env(), extra_env={"VELANTO_TEST_PAGE_TEXT": str(shown)})
        page.wait_token("Alpha Token")
        program = self.program(page)
        window = x11.wait_for_window(program)
        victims = self.web_processes(program)
        self.assertTrue(victims, "no web process found")
        for pid in victims:
            os.kill(pid, signal.SIGKILL)

        def wait_text(part, timeout=60):
            deadline = time.monotonic() + timeout
            text = ""
            while time.monotonic() < deadline:
                text = shown.read_text() if shown.exists() else ""
                if part in text:
                    return text
                time.sleep(0.2)
            self.fail(f"{part!r} never shown; last page text: {text!r}")

        text = wait_text("The card functions stopped working")
        self.assertIn("Reload", text)
        self.assertNotIn("Alpha Token", text)
        for pid in victims:
            self.assertFalse(alive(pid))
        self.assertTrue(alive(program))
        # Reload has the keyboard focus.
        x11.type_into(window, ("key", "Return"))
        # The token's name in the side navigation comes with the slot list, before its
        # information: the serial number says that the token was read again.
        text = wait_text("SN-ALPHA")
        self.assertIn("Alpha Token", text)
        self.assertNotIn("stopped working", text)

    def test_closing_while_a_module_call_blocks_ends_the_program_within_3_seconds(self):
        # Every call that talks to the card takes ten seconds: once the splash is gone the
        # module's start is inside the module on the card's own thread, and the page still
        # answers meanwhile.
        self.page = page = Page(self.folder.env(), extra_env={"TAVRIN_DELAY_MS": "10000"})
        program = self.program(page)
        window = x11.wait_for_window(program)
        page.wait(lambda: page.js("return document.querySelector('.splashscreen')"
                                  ".classList.contains('display-none')"),
                  timeout=60, message="the splash never ended")
        page.session.set_timeouts(script=1500)
        started = time.monotonic()
        self.assertEqual(page.js("return document.getElementById('id_no_token') !== null"), True)
        self.assertLess(time.monotonic() - started, 1.2, "the page waited on the card")

        asked = time.monotonic()
        x11.request_close(window)
        while alive(program) and time.monotonic() - asked < 10:
            time.sleep(0.05)
        took = time.monotonic() - asked
        self.assertFalse(alive(program), "the program did not end")
        self.assertLess(took, 3.0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
