"""Closing the window on every path that ends the page with it: after the page's process died,
during a module call that hangs, and while each kind of operation is inside the module. The
program must end with status 0 and, in a sanitizer build, without a report: the build registers
this test outside the end-to-end label, so that the address sanitizer stage runs it too.

Run as: with-xvfb.sh python3 test_close_paths.py
Environment: VELANTO_BUILD_DIR, VELANTO_SOURCE_DIR, VELANTO_FIXTURES_DIR (as the end-to-end tests)."""

import glob
import pathlib
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "e2e"))

import x11  # noqa: E402
from velanto_e2e import (BUILD_DIR, FIXTURES, STAGE_DIR, USER_PIN, VELANTO, Page, TokenFolder,  # noqa: E402
                         require_built, wait_for_file_text, wait_until_gone)

require_built()

LYING_MODULE = BUILD_DIR / "cardlayer" / "tests" / "velanto_lying_module.so"
STAND_IN = STAGE_DIR / "lib" / "Brennet" / "libtavrin.so"


def sanitizer_runtime():
    """The address sanitizer's runtime when the program was built with it, else None. The page's
    process (the engine's own program) gets it first, so that it can load our instrumented
    extension."""
    out = subprocess.run(["ldd", str(VELANTO)], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "libasan" in line and "=>" in line:
            return line.split("=>")[1].split()[0]
    return None






class ClosePaths(unittest.TestCase):
    def setUp(self):
        self.folder = TokenFolder()
        token = self.folder.create("alpha", "Alpha Token")
        self.folder.add(token, FIXTURES / "rsa2048.der", key=FIXTURES / "rsa2048.key", label="RSA 2048 Test")
        self.folder.insert(token)
        self.folder.config.write_text(f"module: {LYING_MODULE}\n")
        self.reports = pathlib.Path(tempfile.mkdtemp(prefix="velanto-sanitizer-", dir=self.folder.root))
        self.page = None

    def tearDown(self):
        if self.page:
            try:
                self.page.close()
            except Exception:
                pass
        self.folder.cleanup()

    def start(self, lies):
        env = dict(self.folder.env(), LYING_TARGET=str(STAND_IN), LYING_LIES=lies,
                   VELANTO_TEST_PAGE_TEXT=str(self.folder.root / "page.txt"))
        runtime = sanitizer_runtime()
        program = VELANTO
        if runtime:
            # Only the program and the processes it starts get the runtime, not the driver.
            program = self.folder.root / "velanto-with-sanitizer"
            program.write_text(f"#!/bin/sh\nLD_PRELOAD={runtime} exec {VELANTO} \"$@\"\n")
            program.chmod(0o755)
            env.update(ASAN_OPTIONS=f"log_path={self.reports}/report:detect_leaks=0:handle_segv=0",
                       UBSAN_OPTIONS=f"log_path={self.reports}/report:print_stacktrace=1")
        self.page = Page(env, program=program)
        # The wrapper script ends in the program itself (exec), so its process is the program's.
        self.program = self.page.program()
        self.window = x11.wait_for_window(self.program)
        self.page.wait_token("Alpha Token")

    def close_and_check(self, within=10):
        x11.request_close(self.window)
        wait_until_gone(self.program, within, "the window did not close")
        reports = [pathlib.Path(p).read_text(errors="replace") for p in glob.glob(f"{self.reports}/report*")]
        self.assertEqual([r for r in reports if "Sanitizer" in r or "runtime error" in r], [])

    def click_in_flight(self, element_id):
        try:
            self.page.click(element_id)
        except Exception:
            pass  # the click's answer may be lost with the page

    def test_close_after_the_page_process_died(self):
        self.start("abort-in-login")
        self.page.type("id_pin_value", USER_PIN)
        self.click_in_flight("id_login_btn")
        shown = self.folder.root / "page.txt"
        wait_for_file_text(shown, "stopped working", 60, "the error page never came")
        self.close_and_check()

    def test_close_during_a_call_that_hangs(self):
        self.start("slow=C_Login:60000")
        self.page.type("id_pin_value", USER_PIN)
        self.click_in_flight("id_login_btn")
        self.page.wait(self.page.busy, 10, "the login never started")
        self.close_and_check()

    def test_close_during_each_operation(self):
        def login():
            self.page.type("id_pin_value", USER_PIN)
            self.click_in_flight("id_login_btn")

        def change_pin():
            self.page.login(USER_PIN)
            self.page.click("id_menu_changepin")
            for field, value in (("id_currentChangePIN", USER_PIN), ("id_newChangePIN", "4321"),
                                 ("id_confirmChangePIN", "4321")):
                self.page.type(field, value)
            self.click_in_flight("id_changepin_btn")

        def listing():
            login()  # a login lists the token's certificates again

        def deletion():
            self.page.login(USER_PIN)
            self.page.click("id_menu_certificates")
            self.page.wait_idle()
            self.page.choose_certificate(self.page.certificate_labels()[0])
            self.page.click("id_erase_btn")
            self.page.wait(lambda: self.page.shown("id_okcancel_msgbox"), 10, "no confirmation box")
            self.click_in_flight("id_proceed_btn")

        for slow_call, operation in (("C_Login", login), ("C_SetPIN", change_pin),
                                     ("C_FindObjectsInit", listing), ("C_DestroyObject", deletion)):
            with self.subTest(slow_call):
                self.start(f"slow={slow_call}:2000")
                operation()
                self.page.wait(self.page.busy, 20, "the operation never started")
                self.close_and_check()
                self.page.close()
                self.page = None


if __name__ == "__main__":
    unittest.main(verbosity=2)
