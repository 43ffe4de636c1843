""""More about this token": the token's maker, model, versions and flags in words, as pkcs11-tool -T
reports them for the same token, on the stand-in module and on SoftHSM2."""

import json
import os
import re
import unittest

from velanto_e2e import (AXE_SOURCE, SOFTHSM_MODULE, SOURCE_DIR, STAGE_DIR, Page, SoftHsm, TokenFolder, axe_violations,
                         require_built, run)

require_built(softhsm=True)

# The words pkcs11-tool writes for the token's flags; the others come as "other flags=0x…".
TOOL_FLAG_WORDS = {
    "rng": 0x1, "readonly": 0x2, "login required": 0x4, "PIN initialized": 0x8, "PIN pad present": 0x100,
    "token initialized": 0x400, "user PIN count low": 0x10000, "final user PIN try": 0x20000,
    "user PIN locked": 0x40000, "user PIN to be changed": 0x80000, "SO PIN count low": 0x100000,
    "final SO PIN try": 0x200000, "SO PIN locked": 0x400000, "SO PIN to be changed": 0x800000,
}
SHOWN_FLAGS = [("TOKEN_FLAG_RNG", 0x1), ("TOKEN_FLAG_LOGIN_REQUIRED", 0x4), ("TOKEN_FLAG_PROTECTED_PATH", 0x100),
               ("TOKEN_FLAG_WRITE_PROTECTED", 0x2), ("TOKEN_FLAG_CLOCK", 0x40)]

MORE = """
  const more = document.getElementById('id_token_more');
  return {hidden: more.hidden, open: more.open,
          summary: document.getElementById('id_token_more_summary').textContent,
          rows: Array.from(document.querySelectorAll('#token_more_table tr')).map(r => [
            r.cells[0].textContent, r.cells[1].textContent, r.querySelector('th[scope=row]') !== null])}"""


def tool_report(module, label, env):
    """pkcs11-tool -T's fields of the token labelled `label`."""
    out = run("pkcs11-tool", "--module", module, "-T", env=env).stdout
    for block in re.split(r"\n(?=Slot )", out):
        fields = dict(re.findall(r"^\s+([a-z/ ]+?)\s*: (.*)$", block, re.M))
        if fields.get("token label") == label:
            return fields
    raise AssertionError(f"{label!r} not in {out}")


def tool_flags(text):
    flags = 0
    for word in text.split(", "):
        other = re.fullmatch(r"other flags=0x([0-9a-f]+)", word)
        if other:
            flags |= int(other.group(1), 16)
        else:
            flags |= TOOL_FLAG_WORDS[word]
    return flags


class TokenDetails:
    """Subclasses give env(), module and label, and the language."""

    language = "en-US"
    lang = "en_US.UTF-8"

    def test_details_agree_with_pkcs11_tool(self):
        t = json.loads((SOURCE_DIR / "ui" / "locales" / f"{self.language}.json").read_text())["translations"]
        environment = dict(os.environ, **self.env())
        tool = tool_report(self.module, self.label, environment)
        page = Page(self.env(), lang=self.lang)
        self.addCleanup(page.close)
        page.wait_token(self.label)
        shown = page.js(MORE)
        # Folded until asked for; its rows are there for a screen reader once unfolded.
        self.assertFalse(shown["hidden"])
        self.assertFalse(shown["open"])
        self.assertEqual(shown["summary"], t["TOKEN_MORE"])
        page.click("id_token_more_summary")
        page.wait(lambda: page.js(MORE)["open"], message="the section did not open")
        self.assertTrue(page.shown("token_more_table"))
        flags = tool_flags(tool["token flags"])
        yes_no = lambda bit: t["YES"] if flags & bit else t["NO"]
        expected = [[t["TOKEN_MANUFACTURER"], tool["token manufacturer"], True],
                    [t["TOKEN_MODEL"], tool["token model"], True],
                    [t["TOKEN_HARDWARE_VERSION"], tool["hardware version"], True],
                    [t["FIRMWARE_VERSION"], tool["firmware version"], True]]
        expected += [[t[key], yes_no(bit), True] for key, bit in SHOWN_FLAGS]
        self.assertEqual(page.js(MORE)["rows"], expected)
        # Unfolded, the section has no fault the accessibility engine finds (contrast, names).
        self.assertTrue(AXE_SOURCE.exists(), f"{AXE_SOURCE} is missing: scripts/install-deps.sh installs it")
        self.assertEqual(axe_violations(page), {})
        self.check_module(tool, flags)


class StandInDetails(TokenDetails, unittest.TestCase):
    label = "Pad Token"
    module = STAGE_DIR / "lib" / "Brennet" / "libtavrin.so"
    language = "fr-FR"
    lang = "fr_FR.UTF-8"

    def setUp(self):
        self.folder = TokenFolder()
        self.addCleanup(self.folder.cleanup)
        # A PIN pad and no login: flags other than the usual ones.
        self.folder.insert(self.folder.create("pad", self.label, extra=("--pinpad", "--no-login-required",
                                                                        "--firmware", "3.14")))

    def env(self):
        return self.folder.env()

    def check_module(self, tool, flags):
        self.assertEqual(tool["firmware version"], "3.14")
        self.assertEqual(flags & 0x104, 0x100)


class SoftHsmDetails(TokenDetails, unittest.TestCase):
    label = "Details HSM"
    module = SOFTHSM_MODULE

    def setUp(self):
        self.softhsm = SoftHsm(self.label)
        self.addCleanup(self.softhsm.cleanup)

    def env(self):
        return self.softhsm.env()

    def check_module(self, tool, flags):
        self.assertEqual(tool["token manufacturer"], "SoftHSM project")
        self.assertEqual(flags & 0x5, 0x5)


if __name__ == "__main__":
    unittest.main()
