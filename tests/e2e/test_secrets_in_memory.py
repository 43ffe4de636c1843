"""What the processes keep of the secrets typed into the window: after a login, a PIN change, a
PKCS#12 import and a logout with distinctive secrets typed through X, a core dump (gcore) of the
window's process holds none of them, and the page's process holds them at most in the script
engine's own heap, which no native code can wipe. Both processes are dumpable here only through
the tests' switch; without it, neither lets itself be read."""

import os
import pathlib
import re
import struct
import sys
import tempfile
import unittest

from velanto_e2e import FIXTURES, SOURCE_DIR, TAVRIN_TOKEN, Page, TokenFolder, command_name, require_built, run

sys.path.insert(0, str(SOURCE_DIR / "tests" / "shell"))
import x11  # noqa: E402

require_built()

LOGIN_PIN = "48151623"
NEW_PIN = "90210744"
FILE_PASSWORD = "Qz7vXw2pLmKs"
SECRETS = {"login PIN": LOGIN_PIN, "new PIN": NEW_PIN, "file password": FILE_PASSWORD}
SO_PIN = "12345678"






def core_segments(core):
    """(virtual address, file offset, size in the file) of each loaded segment of an ELF core."""
    with open(core, "rb") as f:
        header = f.read(64)
        phoff, = struct.unpack_from("<Q", header, 0x20)
        phentsize, phnum = struct.unpack_from("<HH", header, 0x36)
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    segments = []
    for i in range(phnum):
        kind, _, offset, vaddr, _, filesz = struct.unpack_from("<IIQQQQ", table, i * phentsize)
        if kind == 1 and filesz:
            segments.append((vaddr, offset, filesz))
    return segments


def dump(pid, folder):
    """The process's mappings, its threads' stack pointers and a core file, read by gdb."""
    maps = []
    for line in pathlib.Path(f"/proc/{pid}/maps").read_text().splitlines():
        parts = line.split(None, 5)
        start, end = (int(x, 16) for x in parts[0].split("-"))
        maps.append((start, end, parts[5] if len(parts) > 5 else ""))
    core = folder / f"core.{pid}"
    out = run("gdb", "-p", pid, "-batch", "-ex", "thread apply all p/x $sp", "-ex", f"gcore {core}").stdout
    stacks = {int(m, 16) for m in re.findall(r"= (0x[0-9a-f]+)", out)}
    return maps, stacks, pathlib.Path(f"{core}")


def where(address, maps, stacks):
    for start, end, name in maps:
        if start <= address < end:
            if name == "[heap]":
                return "native heap"
            if name == "[stack]" or any(start <= sp < end for sp in stacks):
                return "stack"
            if name.startswith("/"):
                return "library data"
            # Anonymous memory: with one malloc arena, the native heap is [heap]; what remains
            # is the engine's own allocator's.
            return "engine heap"
    return "unmapped"


def secret_places(pid, folder):
    """{secret name: {place: count}} for the ASCII and UTF-16 forms of each secret."""
    maps, stacks, core = dump(pid, folder)
    data = core.read_bytes()
    segments = core_segments(core)
    found = {}
    for name, secret in SECRETS.items():
        places = {}
        for form in (secret.encode("ascii"), secret.encode("utf-16-le")):
            for match in re.finditer(re.escape(form), data):
                offset = match.start()
                for vaddr, start, size in segments:
                    if start <= offset < start + size:
                        place = where(vaddr + offset - start, maps, stacks)
                        places[place] = places.get(place, 0) + 1
                        break
        found[name] = places
    core.unlink()
    return found


class SecretsInMemory(unittest.TestCase):
    def setUp(self):
        self.folder = TokenFolder()
        token = self.folder.root / "secrets.token"
        run(TAVRIN_TOKEN, "create", token, "--label", "Secret Token", "--serial", "SN-SECRET",
            "--user-pin", LOGIN_PIN, "--so-pin", SO_PIN, env=dict(os.environ, **self.folder.env()))
        self.folder.insert(token)
        self.work = pathlib.Path(tempfile.mkdtemp(dir=self.folder.root))
        self.p12 = self.work / "secret.p12"
        run("openssl", "pkcs12", "-export", "-passout", f"pass:{FILE_PASSWORD}", "-inkey",
            FIXTURES / "rsa2048.key", "-in", FIXTURES / "rsa2048.pem", "-name", "Secret Import",
            "-out", self.p12)
        # One malloc arena: the native heap is then the [heap] mapping alone.
        self.page = Page(self.folder.env(), extra_env={"VELANTO_TEST_DUMPABLE": "1", "MALLOC_ARENA_MAX": "1"})

    def tearDown(self):
        self.page.close()
        self.folder.cleanup()

    def type_secret(self, window, field, secret):
        self.page.click(field)
        x11.type_into(window, secret)
        self.assertEqual(self.page.js("return document.getElementById(arguments[0]).value.length", field),
                         len(secret))

    def test_no_secret_left_outside_the_engines_heap(self):
        page = self.page
        page.wait_token("Secret Token")
        program = page.program()
        window = x11.wait_for_window(program)

        self.type_secret(window, "id_pin_value", LOGIN_PIN)
        page.click("id_login_btn")
        page.wait_idle()
        self.assertEqual(page.js("return document.getElementById('id_pin_value').value"), "")

        page.click("id_menu_changepin")
        for field, secret in (("id_currentChangePIN", LOGIN_PIN), ("id_newChangePIN", NEW_PIN),
                              ("id_confirmChangePIN", NEW_PIN)):
            self.type_secret(window, field, secret)
        page.click("id_changepin_btn")
        page.wait_alert()
        page.wait_idle()
        page.dismiss_alert()

        page.click("id_menu_certificates")
        page.click("id_import_btn")
        page.wait(lambda: page.shown("id_import_cert"))
        self.type_secret(window, "id_file_pwd", FILE_PASSWORD)
        page.session.find("#id_import_file_input").send_keys(str(self.p12))
        page.wait(lambda: page.js("return document.getElementById('id_file_pwd').disabled"), 30,
                  "the file was not read")
        listed = len(page.certificate_labels())
        page.click("id_proceed_import")
        self.assertEqual(page.js("return document.getElementById('id_file_pwd').value"), "")
        page.wait_alert(60)
        page.wait_idle()
        self.assertGreater(len(page.certificate_labels()), listed, page.alert())

        page.logout()

        web = page.web_processes()
        self.assertEqual(len(web), 1, web)
        ui = secret_places(program, self.work)
        page_process = secret_places(web[0], self.work)
        print(f"window's process: {ui}\npage's process: {page_process}", file=sys.stderr)
        self.assertEqual({name: places for name, places in ui.items() if places}, {})
        self.assertEqual({name: {p: n for p, n in places.items() if p != "engine heap"}
                          for name, places in page_process.items()
                          if set(places) - {"engine heap"}}, {})

    def test_without_the_switch_neither_process_can_be_read(self):
        page = self.page
        page.wait_token("Secret Token")
        page.close()
        self.page = Page(self.folder.env())
        self.page.wait_token("Secret Token")
        program = self.page.program()
        web = self.page.web_processes()
        self.assertEqual(len(web), 1, web)
        for pid in [program] + web:
            # Asked inside the process (PR_GET_DUMPABLE is 3); as root the debugger gets in anyway.
            out = run("gdb", "-p", pid, "-batch", "-ex", "print (int) prctl(3, 0, 0, 0, 0)").stdout
            self.assertRegex(out, r"\$1 = 0\b", command_name(pid))

if __name__ == "__main__":
    unittest.main(verbosity=2)
