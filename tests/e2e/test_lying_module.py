"""The program over a module that lies on purpose (the tests' lying module around the stand-in or
SoftHSM2): whatever the lie, the page's process stays small and calm, the window answers and the
token is shown as it really is. Each case watches its processes for 30 s on purpose, since the point
is that nothing grows; the build registers every case as a test of its own, so they run side by side."""

import os
import pathlib
import sys
import time
import unittest

from velanto_e2e import (BUILD_DIR, FIXTURES, SOFTHSM_MODULE, SOURCE_DIR, STAGE_DIR, USER_PIN, Page, SoftHsm,
                         TokenFolder, alive, require_built, wait_for_file_text, wait_until_gone)

sys.path.insert(0, str(SOURCE_DIR / "tests" / "shell"))
import x11  # noqa: E402

require_built(softhsm=True)
if not (BUILD_DIR / "cardlayer" / "tests" / "velanto_lying_module.so").exists():
    print("not built: the lying module", file=sys.stderr)
    sys.exit(77)

LYING_MODULE = BUILD_DIR / "cardlayer" / "tests" / "velanto_lying_module.so"
STAND_IN = STAGE_DIR / "lib" / "Brennet" / "libtavrin.so"
MOST_RESIDENT_KB = 300 * 1024
# A thread using more than this share of one processor over the sample spins.
MOST_THREAD_SHARE = 0.8
TICKS = os.sysconf("SC_CLK_TCK")






def resident_kb(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def thread_ticks(pid):
    ticks = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        ticks[task.name] = int(fields[11]) + int(fields[12])
    return ticks


def busiest_thread_share(pid, seconds=3.0):
    before = thread_ticks(pid)
    time.sleep(seconds)
    after = thread_ticks(pid)
    return max([(after[t] - before.get(t, after[t])) / TICKS / seconds for t in after] or [0.0])


class LyingModule(unittest.TestCase):
    def setUp(self):
        self.page = None
        self.folder = self.softhsm = None
        self.shown_file = None

    def tearDown(self):
        if self.page:
            try:
                self.page.close()
            except Exception:
                pass
        for holder in (self.folder, self.softhsm):
            if holder:
                holder.cleanup()

    def start(self, lies, target="stand-in", key_label=None):
        """The program over the lying module; the lie's target holds one token, "Alpha Token"
        (on the stand-in with a key pair of that label, when one is given)."""
        if target == "stand-in":
            self.folder = TokenFolder()
            token = self.folder.create("alpha", "Alpha Token")
            if key_label:
                self.folder.tool("add", token, "--key", FIXTURES / "rsa2048.key", "--label", key_label)
            self.folder.insert(token)
            env, config, wrapped = self.folder.env(), self.folder.config, STAND_IN
        else:
            self.softhsm = SoftHsm(label="Alpha Token")
            env, config, wrapped = self.softhsm.env(), self.softhsm.config, SOFTHSM_MODULE
        config.write_text(f"module: {LYING_MODULE}\n")
        self.shown_file = config.parent / "page.txt"
        env = dict(env, LYING_TARGET=str(wrapped), LYING_LIES=lies,
                   VELANTO_TEST_PAGE_TEXT=str(self.shown_file))
        self.page = Page(env)
        self.program = self.page.program()
        self.window = x11.wait_for_window(self.program)

    def web_process(self):
        found = self.page.web_processes()
        return found[0] if found else None

    def slots_shown(self):
        return self.page.js("return slotMap.size")

    def assertCalmAndSmall(self, pid, what="the page's process"):
        """From the program's start: no spinning thread after 10 s, and under the memory bound
        after 30 s."""
        self.assertIsNotNone(pid, f"{what} is gone")
        time.sleep(max(0.0, self.page.started + 10 - time.monotonic()))
        share = busiest_thread_share(pid)
        self.assertLess(share, MOST_THREAD_SHARE, f"a thread of {what} spins ({share:.0%} of a processor)")
        time.sleep(max(0.0, self.page.started + 30 - time.monotonic()))
        resident = resident_kb(pid)
        self.assertLess(resident, MOST_RESIDENT_KB, f"{what} holds {resident // 1024} MB after 30 s")
        print(f"{self.id()}: busiest thread {share:.0%}, {resident // 1024} MB after 30 s", file=sys.stderr)

    def assertAnswers(self):
        asked = time.monotonic()
        self.assertEqual(self.page.js("return 1 + 1"), 2)
        self.assertLess(time.monotonic() - asked, 5, "the window took long to answer")

    def test_wait_that_answers_at_once(self):
        self.start("wait-at-once")
        self.page.wait_token("Alpha Token")
        self.assertCalmAndSmall(self.web_process())
        self.assertAnswers()
        self.assertEqual(self.page.row_value("id_token_info1"), "Alpha Token")
        self.assertEqual(self.slots_shown(), 1)
        # The module's events still come, one a second at the most, and each has the token read
        # again behind the cover: the cover must lift, not stay down.
        self.page.wait_idle(timeout=10)

    def test_search_without_end(self):
        self.start("endless-search", target="softhsm")
        self.page.wait_token("Alpha Token")
        self.page.login(USER_PIN)
        self.page.click("id_menu_certificates")
        # The listing ends in an error: the cover lifts and no certificate is made up.
        self.page.wait_idle(timeout=60)
        self.assertCalmAndSmall(self.web_process())
        self.assertAnswers()
        self.assertEqual(self.page.certificate_labels(), [])
        self.assertFalse(self.page.busy())

    def test_nul_in_names(self):
        """A NUL inside the token's label and serial number and inside a key's label is shown as a
        visible \\x00 with the rest of the name after it, never cut there."""
        self.start("nul-in-names", key_label="Pair Key")
        self.page.wait_token("A\\x00lpha Token")
        self.assertEqual(self.page.row_value("id_token_info3"), "S\\x00N-ALPHA")
        self.assertEqual(self.page.js("return document.querySelector('#mySidenav .slot_label').textContent"),
                         "A\\x00lpha Token")
        self.page.login(USER_PIN)
        self.page.click("id_menu_certificates")
        self.page.wait(lambda: self.page.certificate_labels() == ["P\\x00air Key"], 30,
                       f"the key's label is not shown whole: {self.page.certificate_labels()!r}")
        self.assertAnswers()

    def test_slot_list_always_too_small(self):
        self.start("slot-list-too-small")
        self.assertCalmAndSmall(self.web_process())
        self.assertAnswers()
        self.assertEqual(self.slots_shown(), 0)
        self.assertFalse(self.page.busy())

    def test_slot_count_grown_past_what_was_written(self):
        self.start("grown-slot-count", target="softhsm")
        self.assertCalmAndSmall(self.web_process())
        self.assertAnswers()
        # No phantom readers: the list that cannot be trusted is not shown at all.
        self.assertEqual(self.slots_shown(), 0)

    def test_makers_name_without_its_entries(self):
        self.start("maker-without-entries", target="softhsm")
        self.page.wait_token("Alpha Token")
        self.page.login(USER_PIN)
        self.assertCalmAndSmall(self.web_process())
        self.assertAnswers()
        self.assertEqual(self.page.row_value("id_token_info1"), "Alpha Token")

    def test_token_pulled_before_the_login(self):
        self.start("pull-before=C_Login")
        self.page.wait_token("Alpha Token")
        self.page.type("id_pin_value", USER_PIN)
        self.page.click("id_login_btn")
        self.page.wait(lambda: self.slots_shown() == 0, 30, "the pulled token is still shown")
        self.page.wait_idle()
        self.assertCalmAndSmall(self.web_process())
        self.assertAnswers()
        self.assertTrue(self.page.shown("id_no_token"))

    def test_abort_in_login_then_close(self):
        self.start("abort-in-login")
        self.page.wait_token("Alpha Token")
        web = self.web_process()
        self.page.type("id_pin_value", USER_PIN)
        try:
            self.page.click("id_login_btn")
        except Exception:
            pass  # the click's answer may be lost with the process
        # The driver's session ends with the page's process; the page's text is read from the
        # shell's file from here on.
        wait_for_file_text(self.shown_file, "stopped working", 60, "the error page never came")
        self.assertFalse(alive(web), "the page's process still runs")
        self.assertCalmAndSmall(self.program, "the window's process")
        x11.request_close(self.window)
        wait_until_gone(self.program, 10, "the window did not close")

if __name__ == "__main__":
    unittest.main(verbosity=2)
