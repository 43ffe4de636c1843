"""How other programs reach what is on the token, driven through the page on the stand-in module and
on SoftHSM2: the PKCS#11 URIs shown for the token, a certificate and a key pair find exactly that
object with p11tool, labels that need escapes included; the OpenSSH line copied from the page is
ssh-keygen -D's for RSA and EC keys; and ssh -I logs in with it to an sshd of the test's own."""

import getpass
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from test_desktop import keys, main_window, xdotool
from velanto_e2e import (FIXTURES, SOFTHSM_MODULE, SOURCE_DIR, STAGE_DIR, USER_PIN, Page, SoftHsm,
                         TokenFolder, require_built, run)

require_built(softhsm=True)

EN = json.loads((SOURCE_DIR / "ui" / "locales" / "en-US.json").read_text())["translations"]
STAND_IN = STAGE_DIR / "lib" / "Brennet" / "libtavrin.so"
TOKEN_LABEL = "Refs token; été/1"
# key type for pkcs11-tool, id, label: every label needs escapes in a URI.
KEY_PAIRS = [("rsa:2048", "01", "Nora's key/1; 100% été"), ("EC:prime256v1", "02", "ec p256"),
             ("EC:secp384r1", "03", "ec/384"), ("EC:secp521r1", "04", "ec;521 ünï")]
# A key OpenSSH does not take, on SoftHSM2 (the stand-in makes none).
EDWARDS_LABEL = "edwards key"
CERTIFICATE_LABEL = "Nora's cert/2; 100% été"
# A certificate with its key pair, on the stand-in: both URIs and the line for one entry.
LEAF_LABEL = "Leaf; cert/été"
LEAF_CAPTION = "Leaf User"
# The list names a certificate by its subject and issuer.
CERTIFICATE_CAPTION = "RSA 2048 Test"

# What another program pasting from the desktop's clipboard gets.
READ_CLIPBOARD = """
import gi
gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk
print(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or "", end="")
"""


def clipboard():
    return run("/usr/bin/python3", "-c", READ_CLIPBOARD, env=dict(os.environ)).stdout


class StandIn:
    module = STAND_IN
    unsupported = None
    with_key_certificate = True

    def __init__(self, work):
        self.folder = TokenFolder()
        staging = self.folder.create("refs", TOKEN_LABEL, sign=False)
        # The stand-in makes no P-521 keys: that one is written in.
        p521 = work / "p521.pem"
        run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521", "-out", p521)
        self.folder.tool("add", staging, "--key", p521, "--label", KEY_PAIRS[3][2], "--id", KEY_PAIRS[3][1])
        self.folder.tool("add", staging, "--cert", FIXTURES / "rsa2048.der", "--label", CERTIFICATE_LABEL,
                         "--id", "06")
        self.folder.tool("add", staging, "--cert", FIXTURES / "leaf.der", "--key", FIXTURES / "leaf.key",
                         "--label", LEAF_LABEL, "--id", "08")
        self.folder.insert(staging)
        for key_type, object_id, label in KEY_PAIRS[:3]:
            generate(self, key_type, object_id, label)

    def env(self):
        return self.folder.env()

    def cleanup(self):
        self.folder.cleanup()


class SoftHsmToken:
    module = SOFTHSM_MODULE
    unsupported = EDWARDS_LABEL
    with_key_certificate = False

    def __init__(self, work):
        self.place = SoftHsm(label=TOKEN_LABEL)
        for key_type, object_id, label in KEY_PAIRS + [("EC:edwards25519", "07", EDWARDS_LABEL)]:
            generate(self, key_type, object_id, label)
        self.place.write(FIXTURES / "rsa2048.der", "cert", CERTIFICATE_LABEL, "06")

    def env(self):
        return self.place.env()

    def cleanup(self):
        self.place.cleanup()


def generate(place, key_type, object_id, label):
    run("pkcs11-tool", "--module", place.module, "--login", "--pin", USER_PIN, "--keypairgen",
        "--key-type", key_type, "--id", object_id, "--label", label, env=dict(os.environ, **place.env()))


def tool_env(place):
    return dict(os.environ, **place.env())


def listed_objects(place, uri, *, certificates=False):
    """The objects p11tool finds for the URI, each as {field: value} of its listing."""
    listing = run("p11tool", "--provider", place.module, "--login", f"--set-pin={USER_PIN}",
                  "--list-all-certs" if certificates else "--list-all", uri, env=tool_env(place)).stdout
    objects = []
    for block in re.split(r"^Object \d+:\n", listing, flags=re.M)[1:]:
        fields = dict(re.findall(r"^\t([^:]+): (.*)$", block, re.M))
        objects.append(fields)
    return objects


# Whether each reference shown lies inside its cell and the window, and the page has no sideways scroll.
REFERENCES_FIT = """
    const shown = Array.from(document.getElementById(arguments[0]).querySelectorAll('.item_reference'))
      .filter(e => e.getClientRects().length > 0 && e.textContent !== '');
    const out = {};
    for (const e of shown) {
      const r = e.getBoundingClientRect(), cell = e.closest('td').getBoundingClientRect();
      // In the details, also within the part of their box in sight, which scrolls sideways.
      const box = e.closest('.cert_view_box'), seen = box ? box.getBoundingClientRect().left + box.clientWidth : innerWidth;
      out[e.id] = r.width > 0 && r.left >= cell.left - 1 && r.right <= cell.right + 1 && r.right <= innerWidth + 1 &&
        r.right <= seen + 1;
    }
    out.page = document.documentElement.scrollWidth <= innerWidth + 1;
    return out;"""


def ssh_keygen_lines(place):
    """ssh-keygen -D's lines, by their comment (the key's label)."""
    out = run("ssh-keygen", "-D", place.module, env=tool_env(place)).stdout
    return {line.split(" ", 2)[2]: line for line in out.splitlines() if line.count(" ") >= 2}


class Sshd:
    """An sshd of the test's own on 127.0.0.1, run as the current user, with its own host key and
    an authorized_keys file in the test's folder."""

    SSHD = pathlib.Path("/usr/sbin/sshd")

    def __init__(self, work):
        if not self.SSHD.exists():
            raise AssertionError(f"{self.SSHD} is missing: openssh-server is one of scripts/deps.txt")
        self.work = work
        self.authorized_keys = work / "authorized_keys"
        self.authorized_keys.write_text("")
        host_key = work / "host_key"
        run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key)
        if os.geteuid() == 0:
            # Run as root, sshd wants its empty folder for the unprivileged part of a session.
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.config = work / "sshd_config"
        self.config.write_text(f"ListenAddress 127.0.0.1\nHostKey {host_key}\nPidFile {work / 'sshd.pid'}\n"
                               f"AuthorizedKeysFile {self.authorized_keys}\nUsePAM no\nStrictModes no\n"
                               "PubkeyAuthentication yes\nPasswordAuthentication no\n"
                               "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                               "MaxAuthTries 12\nLogLevel VERBOSE\n")
        self.log = work / "sshd.log"
        self.port = free_port()
        self.process = subprocess.Popen([str(self.SSHD), "-D", "-f", str(self.config), "-p", str(self.port),
                                         "-E", str(self.log)], stdin=subprocess.DEVNULL)
        self.wait_accepting(30)

    def wait_accepting(self, timeout):
        """Until the port answers with an SSH banner; fails at once when sshd has ended."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(f"sshd ended ({self.process.returncode}): {self.log_text()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as connection:
                    if connection.recv(64).startswith(b"SSH-2.0-"):
                        return
            except OSError:
                pass
            time.sleep(0.05)
        raise AssertionError(f"sshd never accepted on port {self.port}: {self.log_text()}")

    def log_text(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def login(self, module, env, line):
        """ssh -I module with only this line authorized; the PIN comes from an askpass script.
        Answers ssh's completed process."""
        self.authorized_keys.write_text(line + "\n")
        askpass = self.work / "askpass"
        askpass.write_text(f"#!/bin/sh\necho {USER_PIN}\n")
        askpass.chmod(0o700)
        environment = dict(os.environ, **env, SSH_ASKPASS=str(askpass), SSH_ASKPASS_REQUIRE="force")
        environment.pop("SSH_AUTH_SOCK", None)
        environment.setdefault("DISPLAY", ":0")
        return subprocess.run(["ssh", "-F", "/dev/null", "-I", str(module), "-p", str(self.port),
                               "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                               "-o", "PasswordAuthentication=no", "-o", "KbdInteractiveAuthentication=no",
                               "-o", "ConnectTimeout=20",
                               f"{getpass.getuser()}@127.0.0.1", "echo", "logged-in-by-token"],
                              env=environment, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=120)

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=20)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class References(unittest.TestCase):
    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="velanto-refs-"))
        self.place = None
        self.page = None
        self.sshd = None

    def tearDown(self):
        if self.sshd:
            self.sshd.close()
        if self.page:
            self.page.close()
        if self.place:
            self.place.cleanup()
        shutil.rmtree(self.work, ignore_errors=True)

    def test_stand_in(self):
        self.check_references(StandIn(self.work))

    def test_softhsm(self):
        self.check_references(SoftHsmToken(self.work))

    def test_long_references_fit_the_window_and_200_percent(self):
        self.place = StandIn(self.work)
        self.page = page = Page(self.place.env())
        page.wait_token(TOKEN_LABEL)
        window = main_window()

        def check(ids, where):
            fit = page.js(REFERENCES_FIT, "token_info_table" if ids == ["id_token_uri"] else "id_view_certificate")
            self.assertEqual(fit, {key: True for key in ids + ["page"]}, where)

        def size(width, height):
            xdotool("windowsize", window, width, height)
            page.wait(lambda: page.js("return innerWidth") == width, 20, f"the page never got {width} wide")

        page.wait(lambda: page.text("id_token_uri") != "", 20, "no token URI")
        # The window at its smallest, the size it was designed for.
        size(750, 520)
        check(["id_token_uri"], "token, 750 wide")
        page.login(USER_PIN)
        page.click("id_menu_certificates")
        self.open_details(KEY_PAIRS[0][2])
        self.reference("id_ssh_key")
        check(["id_key_uri", "id_ssh_key"], "details, 750 wide")
        # Selectable, as a holder may copy a part of it by hand.
        self.assertEqual(page.js("return getComputedStyle(document.getElementById('id_ssh_key')).webkitUserSelect"),
                         "text")
        for _ in range(8):
            if page.js("return innerWidth") <= 375:
                break
            keys(window, "ctrl+plus")
            page.wait(lambda: page.js("return innerWidth") < 750, 10, "ctrl+plus did not zoom")
        self.assertEqual(page.js("return innerWidth"), 375)
        check(["id_key_uri", "id_ssh_key"], "details at 200 %")
        page.js("CloseViewCertWindow()")
        page.wait(lambda: page.js("return getComputedStyle(document.getElementById('id_view_certificate')).display")
                  == "none", message="the details stayed")
        # Zoomed in, the tab strip scrolls: the screen is chosen as its tab would choose it.
        page.js("ShowToken(false)")
        page.wait(lambda: page.shown("id_token_info"))
        check(["id_token_uri"], "token at 200 %")

    def open_details(self, caption):
        page = self.page
        page.dismiss_alert()
        page.choose_certificate(caption)
        page.click("id_view_cert_btn")
        page.wait(lambda: page.shown("id_view_certificate"), message="the details did not open")

    def close_details(self):
        self.page.click("id_view_cert_ok")
        self.page.wait(lambda: not self.page.shown("id_view_certificate"), message="the details stayed")

    def reference(self, value_id):
        """The reference's text once its answer came; None when its rows are hidden."""
        page = self.page
        page.wait(lambda: not page.js("return document.getElementById('id_view_cert_details')"
                                      ".hasAttribute('aria-busy')"), 20, "the references never came")
        shown, text = page.js("const v = document.getElementById(arguments[0]);"
                              "return [getComputedStyle(v.closest('tr')).display, v.textContent]", value_id)
        return None if shown == "none" else text

    def copy(self, button_id):
        """Clicks a Copy button and answers what the clipboard then holds (each copy here puts
        another text there than the one before)."""
        page = self.page
        page.js("document.getElementById(arguments[0]).scrollIntoView({block: 'center'})", button_id)
        # "Copied" stays for 2 s only, which a loaded machine's polling can miss: the page notes it.
        page.js("const button = document.getElementById(arguments[0]), said = arguments[1];"
                "window.__copiedSaid = false;"
                "new MutationObserver((changes, observer) => { if (button.textContent === said) {"
                "  window.__copiedSaid = true; observer.disconnect(); } })"
                ".observe(button, {childList: true, characterData: true, subtree: true});",
                button_id, EN["COPIED"])
        page.click(button_id)
        page.wait(lambda: page.js("return window.__copiedSaid"), 10, f"{button_id} did not say it copied")
        return clipboard()

    def copy_from_menu(self, caption):
        """The list's context menu, opened with Shift+F10 on the entry, and its Copy SSH public key."""
        page = self.page
        page.dismiss_alert()
        page.choose_certificate(caption)
        page.session.press(("SHIFT", "F10"))
        page.wait(lambda: page.js("return document.activeElement.id") == "cert-context-menu-export",
                  message="the menu did not open")
        page.wait(lambda: page.js("return !document.getElementById('cert-context-menu-ssh')"
                                  ".hasAttribute('aria-disabled')"), 10, "the line never came")
        page.session.press("DOWN")
        self.assertEqual(page.js("return document.activeElement.id"), "cert-context-menu-ssh")
        page.session.press("ENTER")
        self.assertEqual(page.wait_alert()["text"],
                         EN["SSH_KEY_COPIED"].replace("{name}", f"\u2068{caption}\u2069"))
        return clipboard()

    def check_references(self, place):
        self.place = place
        self.page = page = Page(place.env())
        page.wait_token(TOKEN_LABEL)
        lines = ssh_keygen_lines(place)

        # The token's URI finds the token's objects.
        page.wait(lambda: page.text("id_token_uri").startswith("pkcs11:"), 20, "no token URI shown")
        token_uri = page.text("id_token_uri")
        self.assertEqual(page.row_value("id_token_info13"), token_uri + EN["COPY"])
        self.assertNotIn("object=", token_uri)
        on_token = listed_objects(place, token_uri)
        self.assertEqual(sorted(o["Label"] for o in on_token if o["Type"].startswith("Private key")),
                         sorted([label for _, _, label in KEY_PAIRS] + [place.unsupported] * bool(place.unsupported) +
               [LEAF_LABEL] * place.with_key_certificate))
        self.assertEqual(self.copy("id_copy_token_uri"), token_uri)

        page.login(USER_PIN)
        page.click("id_menu_certificates")
        copied = {}
        for key_type, object_id, label in KEY_PAIRS:
            with self.subTest(key=label):
                self.open_details(label)
                uri = self.reference("id_key_uri")
                self.assertIsNotNone(uri)
                found = listed_objects(place, uri)
                self.assertEqual([(o["Label"], o["ID"]) for o in found], [(label, object_id)], uri)
                self.assertTrue(found[0]["Type"].startswith("Private key"), found)
                self.assertIsNone(self.reference("id_cert_uri"))
                line = self.reference("id_ssh_key")
                self.assertEqual(line, lines[label])
                copied[label] = self.copy("id_copy_ssh_key")
                self.assertEqual(copied[label], line)
                self.assertEqual(self.copy("id_copy_key_uri"), uri)
                self.close_details()
        for _, _, label in KEY_PAIRS[:2]:
            with self.subTest(menu=label):
                self.assertEqual(self.copy_from_menu(label), lines[label])

        if place.with_key_certificate:
            caption = next(c for c in page.certificate_labels() if c.startswith(LEAF_CAPTION))
            self.open_details(caption)
            for value_id, kind, certificates in (("id_cert_uri", "X.509 Certificate", True),
                                                 ("id_key_uri", "Private key", False)):
                uri = self.reference(value_id)
                found = listed_objects(place, uri, certificates=certificates)
                self.assertEqual([(o["Label"], o["ID"]) for o in found], [(LEAF_LABEL, "08")], uri)
                self.assertTrue(found[0]["Type"].startswith(kind), found)
            copied[LEAF_LABEL] = self.copy("id_copy_ssh_key")
            self.assertEqual(copied[LEAF_LABEL], lines[LEAF_LABEL])
            self.close_details()

        if place.unsupported:
            # A key OpenSSH does not take: the details say why, and so does the menu.
            self.open_details(place.unsupported)
            self.assertEqual(self.reference("id_ssh_key"), EN["SSH_KEY_NOT_MADE"])
            self.assertFalse(page.shown("id_copy_ssh_key"))
            self.assertIsNotNone(self.reference("id_key_uri"))
            self.close_details()
            page.choose_certificate(place.unsupported)
            page.session.press(("SHIFT", "F10"))
            page.wait(lambda: page.js("return !document.getElementById('cert-context-menu-ssh')"
                                      ".hasAttribute('aria-disabled')"), 10, "the answer never came")
            page.session.press("DOWN", "ENTER")
            self.assertEqual(page.wait_alert()["text"], EN["SSH_KEY_NOT_MADE"])

        # A certificate without key pair: its URI, and no SSH line offered.
        caption = next(c for c in page.certificate_labels() if c.startswith(CERTIFICATE_CAPTION))
        self.open_details(caption)
        uri = self.reference("id_cert_uri")
        found = listed_objects(place, uri, certificates=True)
        self.assertEqual([(o["Label"], o["ID"]) for o in found], [(CERTIFICATE_LABEL, "06")], uri)
        self.assertIsNone(self.reference("id_key_uri"))
        self.assertIsNone(self.reference("id_ssh_key"))
        self.close_details()
        page.choose_certificate(caption)
        page.session.press(("SHIFT", "F10"))
        page.wait(lambda: page.js("return document.activeElement.id") == "cert-context-menu-export")
        self.assertFalse(page.shown("cert-context-menu-ssh"))
        page.session.press("ESCAPE")
        page.close()
        self.page = None

        # Each line as pasted into authorized_keys lets ssh -I in with that key, and only with it.
        self.sshd = Sshd(self.work)
        for label, line in copied.items():
            with self.subTest(ssh=label):
                before = len(self.sshd.log_text())
                done = self.sshd.login(place.module, place.env(), line)
                self.assertEqual((done.returncode, done.stdout), (0, "logged-in-by-token\n"),
                                 done.stderr + self.sshd.log_text()[-3000:])
                # The key sshd let in is the one of this line.
                fingerprint = subprocess.run(["ssh-keygen", "-l", "-f", "-"], input=line, capture_output=True,
                                             text=True, check=True).stdout.split(" ")[1]
                accepted = re.findall(rf"Accepted publickey for {re.escape(getpass.getuser())} from 127\.0\.0\.1 "
                                      r"port \d+ ssh2: \S+ (\S+)", self.sshd.log_text()[before:])
                self.assertEqual(accepted, [fingerprint], self.sshd.log_text()[before:])
        refused = self.sshd.login(place.module, place.env(), "")
        self.assertNotEqual(refused.returncode, 0, refused.stdout)


if __name__ == "__main__":
    unittest.main()
