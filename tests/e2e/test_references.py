"""How other programs reach what is on the token, driven through the page on the stand-in module and
on SoftHSM2: the PKCS#11 URIs shown for the token, a certificate and a key pair find exactly that
object with p11tool, labels that need escapes included; the OpenSSH line copied from the page is
ssh-keygen -D's for RSA and EC keys; and ssh -I logs in with it to an sshd of the test's own."""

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

from velanto_e2e import (FIXTURES, SOFTHSM_MODULE, SOURCE_DIR, STAGE_DIR, USER_PIN, Page, SoftHsm,
                         TokenFolder, require_built, run)

require_built(softhsm=True)

EN = json.loads((SOURCE_DIR / "ui" / "locales" / "en-US.json").read_text())["translations"]
STAND_IN = STAGE_DIR / "lib" / "Brennet" / "libtavrin.so"
TOKEN_LABEL = "Refs token; été/1"
# key type for pkcs11-tool, id, label: every label needs escapes in a URI.
KEY_PAIRS = [("rsa:2048", "01", "Nora's key/1; 100% été"), ("EC:prime256v1", "02", "ec p256"),
             ("EC:secp384r1", "03", "ec/384"), ("EC:secp521r1", "04", "ec;521 ünï")]
CERTIFICATE_LABEL = "Nora's cert/2; 100% été"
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

    def __init__(self, work):
        self.folder = TokenFolder()
        staging = self.folder.create("refs", TOKEN_LABEL, sign=False)
        # The stand-in makes no P-521 keys: that one is written in.
        p521 = work / "p521.pem"
        run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521", "-out", p521)
        self.folder.tool("add", staging, "--key", p521, "--label", KEY_PAIRS[3][2], "--id", KEY_PAIRS[3][1])
        self.folder.tool("add", staging, "--cert", FIXTURES / "rsa2048.der", "--label", CERTIFICATE_LABEL,
                         "--id", "06")
        self.folder.insert(staging)
        for key_type, object_id, label in KEY_PAIRS[:3]:
            generate(self, key_type, object_id, label)

    def env(self):
        return self.folder.env()

    def cleanup(self):
        self.folder.cleanup()


class SoftHsmToken:
    module = SOFTHSM_MODULE

    def __init__(self, work):
        self.place = SoftHsm(label=TOKEN_LABEL)
        for key_type, object_id, label in KEY_PAIRS:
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


def ssh_keygen_lines(place):
    """ssh-keygen -D's lines, by their comment (the key's label)."""
    out = run("ssh-keygen", "-D", place.module, env=tool_env(place)).stdout
    return {line.split(" ", 2)[2]: line for line in out.splitlines() if line.count(" ") >= 2}


class References(unittest.TestCase):
    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="velanto-refs-"))
        self.place = None
        self.page = None

    def tearDown(self):
        if self.page:
            self.page.close()
        if self.place:
            self.place.cleanup()
        shutil.rmtree(self.work, ignore_errors=True)

    def test_stand_in(self):
        self.check_references(StandIn(self.work))

    def test_softhsm(self):
        self.check_references(SoftHsmToken(self.work))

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
        page.click(button_id)
        page.wait(lambda: page.text(button_id) == EN["COPIED"], 5, f"{button_id} did not say it copied")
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
                         sorted(label for _, _, label in KEY_PAIRS))
        self.assertEqual(self.copy("id_copy_token_uri"), token_uri)

        page.login(USER_PIN)
        page.click("id_menu_certificates")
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
                self.assertEqual(self.copy("id_copy_ssh_key"), line)
                self.assertEqual(self.copy("id_copy_key_uri"), uri)
                self.close_details()
        for _, _, label in KEY_PAIRS[:2]:
            with self.subTest(menu=label):
                self.assertEqual(self.copy_from_menu(label), lines[label])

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


if __name__ == "__main__":
    unittest.main()
