"""Import files that would exhaust the page: a file far too large and a PKCS#12 file whose key
derivation asks for 100,000,000 iterations are refused before any work, with the page answering
all the while. The figures printed (time to the refusal, longest gap of a 10 ms page timer, the
web process's peak memory) are measurements of this run, not goals the test holds."""

import json
import pathlib
import sys
import tempfile
import time
import unittest

from velanto_e2e import FIXTURES, P12_PASSWORD, SOURCE_DIR, USER_PIN, Page, require_built, TokenFolder

sys.path.insert(0, str(SOURCE_DIR / "benchmarks"))
import proc_tree  # noqa: E402

require_built()

EN = json.loads((SOURCE_DIR / "ui" / "locales" / "en-US.json").read_text())["translations"]


def _header(data, pos):
    """A DER element's content position and length at pos."""
    first = data[pos + 1]
    if first < 0x80:
        return pos + 2, first
    count = first & 0x7F
    return pos + 2 + count, int.from_bytes(data[pos + 2:pos + 2 + count], "big")


def _children(data, pos):
    start, length = _header(data, pos)
    parts, cursor = [], start
    while cursor < start + length:
        content, size = _header(data, cursor)
        parts.append(data[cursor:content + size])
        cursor = content + size
    return parts


def _sequence(parts):
    body = b"".join(parts)
    size = len(body)
    length = bytes([size]) if size < 0x80 else bytes([0x80 | ((size.bit_length() + 7) // 8)]) + \
        size.to_bytes((size.bit_length() + 7) // 8, "big")
    return b"\x30" + length + body


def with_mac_iterations(p12, count):
    """The file with its MAC's iteration count set to count (the MAC itself no longer checks,
    which a reader that refuses before any work never finds out)."""
    version, auth_safe, mac_data = _children(p12, 0)
    mac, salt, _ = _children(mac_data, 0)
    iterations = count.to_bytes((count.bit_length() + 8) // 8, "big")
    return _sequence([version, auth_safe, _sequence([mac, salt, b"\x02" + bytes([len(iterations)]) + iterations])])


class ImportLimits(unittest.TestCase):
    def setUp(self):
        self.folder = TokenFolder()
        token = self.folder.create("limits", "Limits Token")
        self.folder.insert(token)
        self.files = pathlib.Path(tempfile.mkdtemp(prefix="velanto-limits-"))
        self.page = Page(self.folder.env())
        self.page.wait_token("Limits Token")
        self.page.login(USER_PIN)
        self.page.click("id_menu_certificates")
        # Counts the page's file reads and the longest gap between ticks of a 10 ms timer.
        self.page.js("window.__reads = 0; const read = FileReader.prototype.readAsArrayBuffer;"
                     "FileReader.prototype.readAsArrayBuffer = function (b) { window.__reads++;"
                     " return read.call(this, b); };"
                     "window.__gap = 0; window.__last = performance.now();"
                     "setInterval(function () { const now = performance.now();"
                     " window.__gap = Math.max(window.__gap, now - window.__last); window.__last = now; }, 10);")

    def tearDown(self):
        self.page.close()
        self.folder.cleanup()

    def choose(self, path):
        page = self.page
        if not page.shown("id_import_cert"):
            page.click("id_import_btn")
            page.wait(lambda: page.shown("id_import_cert"))
        page.type("id_file_pwd", P12_PASSWORD)
        page.js("window.__gap = 0; window.__last = performance.now();"
                "document.getElementById('id_import_file_input').value = ''")
        started = time.monotonic()
        page.session.find("#id_import_file_input").send_keys(str(path))
        page.wait(lambda: page.text("id_import_message"), message="the file was not refused")
        return time.monotonic() - started

    def web_process_peak_mib(self):
        program = proc_tree.children().get(self.page.session.driver.pid, [None])[0]
        peaks = []
        for pid in proc_tree.program_processes(program):
            if not proc_tree.name_of(pid).startswith("WebKitWebProces"):
                continue
            for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
                if line.startswith("VmHWM:"):
                    peaks.append(int(line.split()[1]) / 1024)
        return max(peaks) if peaks else -1

    def test_a_file_far_too_large_is_refused_unread(self):
        huge = self.files / "huge.p12"
        with open(huge, "wb") as out:
            out.truncate(100 * 1024 * 1024)
        peak_before = self.web_process_peak_mib()
        took = self.choose(huge)
        page = self.page
        self.assertEqual(page.text("id_import_message"), EN["IMPORT_FILE_TOO_LARGE"])
        self.assertEqual(page.js("return window.__reads"), 0, "the page read the file")
        self.assertFalse(page.js("return certificateLoaded"))
        gap = page.js("return window.__gap")
        print(f"\nmeasured: 100 MB file refused after {took * 1000:.0f} ms, longest page timer gap"
              f" {gap:.0f} ms, web process peak {self.web_process_peak_mib():.0f} MiB"
              f" ({peak_before:.0f} MiB before the file was chosen)", file=sys.stderr)
        # OK then says that no file was read.
        page.click("id_proceed_import")
        self.assertEqual(page.wait_alert()["text"], EN["CERTIFICATE_FILE_NOT_READ"])

        # A file just within the limit is read, and refused for what it holds.
        within = self.files / "within.cer"
        with open(within, "wb") as out:
            out.truncate(10 * 1024 * 1024)
        self.choose(within)
        self.assertEqual(page.text("id_import_message"), EN["IMPORT_NOT_A_CERTIFICATE"])
        self.assertEqual(page.js("return window.__reads"), 1)

    def test_a_pkcs12_asking_for_too_many_iterations_is_refused_at_once(self):
        heavy = self.files / "heavy.p12"
        heavy.write_bytes(with_mac_iterations((FIXTURES / "rsa2048.p12").read_bytes(), 100_000_000))
        took = self.choose(heavy)
        page = self.page
        self.assertEqual(page.text("id_import_message"), EN["IMPORT_TOO_MUCH_WORK"])
        gap = page.js("return window.__gap")
        print(f"\nmeasured: 100,000,000-iteration PKCS#12 refused after {took * 1000:.0f} ms, longest page"
              f" timer gap {gap:.0f} ms", file=sys.stderr)
        # The same file at its own count opens, so the refusal was the count's.
        fair = self.files / "fair.p12"
        fair.write_bytes(with_mac_iterations((FIXTURES / "rsa2048.p12").read_bytes(), 2048))
        # The refused read took the password out of its field: it is typed again.
        page.type("id_file_pwd", P12_PASSWORD)
        page.js("document.getElementById('id_import_file_input').value = ''")
        page.session.find("#id_import_file_input").send_keys(str(fair))
        page.wait(lambda: page.text("id_import_summary").startswith("The certificate"),
                  message="the file at its own count did not open")
        self.assertEqual(page.text("id_import_message"), "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
