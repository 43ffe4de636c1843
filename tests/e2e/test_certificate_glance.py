"""Certificates at a glance: expiry marks, the count on the Information screen, fingerprints and
names in the details, PEM and chain exports, and the desktop notification for a certificate with a
private key that expired or expires soon."""

import json
import pathlib
import subprocess
import tempfile
import time
import unittest

from velanto_e2e import FIXTURES, Page, TokenFolder, require_built, run

require_built()

LISTENER = pathlib.Path(__file__).resolve().parent / "notification_listener.py"


def make_certificate(folder, name, common_name, days):
    """A self-signed P-256 certificate valid for `days` days from now, and its key."""
    key, der = folder / f"{name}.key", folder / f"{name}.der"
    run("openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes", "-keyout", key, "-outform", "DER", "-out", der, "-subj", f"/CN={common_name}",
        "-days", str(days))
    return der, key


class NotificationServer:
    """The tests' own notification server on the private session bus."""

    def __init__(self):
        self.log = pathlib.Path(tempfile.mkstemp(prefix="velanto-notices-")[1])
        self.process = subprocess.Popen(["/usr/bin/python3", str(LISTENER), str(self.log)],
                                        stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            raise AssertionError("the notification server did not start")

    def notices(self):
        return [json.loads(line) for line in self.log.read_text().splitlines() if line.strip()]

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.log.unlink(missing_ok=True)


class Notifications(unittest.TestCase):
    def setUp(self):
        self.folder = TokenFolder()
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="velanto-glance-"))
        self.server = NotificationServer()
        self.page = None

    def tearDown(self):
        if self.page:
            self.page.close()
        self.server.close()
        self.folder.cleanup()
        subprocess.run(["rm", "-rf", str(self.work)])

    def test_one_notice_per_certificate_with_a_key_that_needs_attention(self):
        soon = make_certificate(self.work, "soon", "Soon Expiring", 10)
        lasting = make_certificate(self.work, "lasting", "Lasting", 3650)
        without_key = make_certificate(self.work, "nokey", "Soon Without Key", 5)
        token = self.folder.create("glance", "Glance Token")
        self.folder.add(token, soon[0], soon[1])
        self.folder.add(token, lasting[0], lasting[1])
        self.folder.add(token, FIXTURES / "expired-ca.der", FIXTURES / "root-ca.key")
        self.folder.add(token, without_key[0])
        inserted = self.folder.insert(token)

        self.page = Page(self.folder.env(), extra_env={"GNOTIFICATION_BACKEND": "freedesktop"})
        self.page.wait_token("Glance Token")
        self.page.wait(lambda: len(self.server.notices()) >= 2, 30, "no notifications came")
        time.sleep(1)
        bodies = sorted(n["body"] for n in self.server.notices())
        self.assertEqual(len(bodies), 2, bodies)
        self.assertEqual(bodies[0], "“Expired CA” has expired.")
        self.assertIn(bodies[1], ("“Soon Expiring” expires in 9 days.",
                                  "“Soon Expiring” expires in 10 days."))
        self.assertTrue(all(n["summary"] == "A certificate needs attention"
                            for n in self.server.notices()))

        # The token pulled out and put back is listed again, but the same day brings no repeat.
        aside = self.folder.root / "aside.token"
        inserted.rename(aside)
        self.page.wait(lambda: self.page.row_value("id_token_info1") != "Glance Token", 30,
                       "the token never went")
        aside.rename(inserted)
        self.page.wait_token("Glance Token")
        time.sleep(3)
        self.assertEqual(len(self.server.notices()), 2, self.server.notices())


if __name__ == "__main__":
    unittest.main(verbosity=2)
