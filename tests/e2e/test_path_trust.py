"""The certification path says whether this computer trusts it, from the store that SSL_CERT_FILE
and SSL_CERT_DIR name (an empty folder, so that the machine's own store takes no part), and marks
each link outside its validity."""

import json
import unittest

from velanto_e2e import AXE_SOURCE, FIXTURES, SOURCE_DIR, USER_PIN, Page, TokenFolder, axe_violations, require_built

require_built()

# What the path tab shows: the verdict, the store's root line, and each staircase entry.
PATH = """
  const trust = document.querySelector('#id_view_cert_path > .path_trust');
  return trust === null ? null : {
    verdict: trust.querySelector('.path_trust_verdict').textContent,
    kind: trust.className,
    store: Array.from(trust.querySelectorAll('.path_store_root')).map(p => p.textContent),
    entries: Array.from(document.querySelectorAll('#id_view_cert_path li')).map(li => ({
      name: li.firstChild.textContent,
      notes: Array.from(li.querySelectorAll(':scope > .path_validity_note')).map(n => n.textContent)}))}"""


class PathTrust(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.texts = json.loads((SOURCE_DIR / "ui" / "locales" / "en-US.json").read_text())["translations"]
        cls.folder = TokenFolder()
        token = cls.folder.create("trust", "Trust Token")
        # The root stays off the token: the store alone can end the leaf's path.
        for name, label in (("leaf", "Leaf User"), ("intermediate-ca", "Intermediate"),
                            ("expired-ca", "Expired CA"), ("issued-by-expired", "Issued By Expired")):
            cls.folder.add(token, FIXTURES / f"{name}.der", label=label)
        cls.folder.insert(token)
        cls.empty_dir = cls.folder.root / "no-certificates"
        cls.empty_dir.mkdir()
        cls.with_root = cls.folder.root / "with-root.pem"
        cls.with_root.write_bytes((FIXTURES / "root-ca.pem").read_bytes())
        cls.unrelated = cls.folder.root / "unrelated.pem"
        cls.unrelated.write_bytes((FIXTURES / "p256.pem").read_bytes())

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def setUp(self):
        self.pages = []
        self.addCleanup(lambda: [p.close() for p in self.pages])

    def open_page(self, bundle):
        page = Page(self.folder.env(), extra_env={"SSL_CERT_FILE": str(bundle), "SSL_CERT_DIR": str(self.empty_dir)})
        self.pages.append(page)
        page.wait_token("Trust Token")
        page.login(USER_PIN)
        page.click("id_menu_certificates")
        page.wait(lambda: len(page.certificate_labels()) == 4, message="not all listed")
        return page

    def path_of(self, page, label, check_accessibility=False):
        captions = [c for c in page.certificate_labels() if c.startswith(label + "’s ") or c.startswith(label + "'s ")]
        self.assertEqual(len(captions), 1, page.certificate_labels())
        page.choose_certificate(captions[0])
        page.click("id_view_cert_btn")
        page.wait(lambda: page.shown("id_view_certificate"))
        page.click("id_certification_path")
        page.wait(lambda: page.js(PATH) is not None, message="no trust line")
        shown = page.js(PATH)
        if check_accessibility:
            self.assertTrue(AXE_SOURCE.exists(), f"{AXE_SOURCE} is missing: scripts/install-deps.sh installs it")
            # The verdict's and the notes' contrast, and the path's names, in the open dialog.
            self.assertEqual(axe_violations(page), {})
        # What is shown, in which way, stays visible as text (not as colour alone).
        self.assertTrue(page.js("return document.querySelector('#id_view_cert_path > .path_trust').offsetParent !== null"))
        valid_to = page.row_value("id_view_cert_details5")
        page.click("id_view_cert_ok")
        page.wait_idle()
        return shown, valid_to

    def test_trusted_only_with_the_root_in_the_store(self):
        t = self.texts
        root = t["PATH_STORE_ROOT"].replace("{name}", "\u2068CN=Velanto Test Root CA,O=Velanto Test,C=FR\u2069")
        for bundle, verdict, kind, store in ((self.with_root, "PATH_TRUSTED", "trusted", [root]),
                                             (self.unrelated, "PATH_ROOT_NOT_TRUSTED", "rootNotTrusted", [])):
            with self.subTest(bundle=bundle.name):
                page = self.open_page(bundle)
                shown, _ = self.path_of(page, "Leaf User")
                self.assertEqual(shown["verdict"], t[verdict])
                self.assertIn("path_trust_" + kind, shown["kind"].split())
                self.assertEqual(shown["store"], store)
                self.assertEqual([(e["name"], e["notes"]) for e in shown["entries"]],
                                 [("Velanto Test Intermediate CA", []), ("Leaf User", [])])
                self.pages.pop().close()

    def test_expired_link_marked_with_its_date(self):
        t = self.texts
        page = self.open_page(self.with_root)
        shown, _ = self.path_of(page, "Issued By Expired", check_accessibility=True)
        self.assertEqual(shown["verdict"], t["PATH_ROOT_NOT_TRUSTED"])
        self.assertEqual([e["name"] for e in shown["entries"]], ["Expired CA", "Issued By Expired"])
        expired, current = shown["entries"]
        self.assertEqual(current["notes"], [])
        self.assertEqual(len(expired["notes"]), 1, expired)
        # The date as the page writes dates: the one of the certificate's own "valid to" row.
        head, tail = t["PATH_LINK_EXPIRED"].split("{date}")
        note = expired["notes"][0]
        self.assertTrue(note.startswith(" (" + head) and note.endswith(tail + ")"), note)
        date = note[len(" (" + head):len(note) - len(tail + ")")]
        _, valid_to = self.path_of(page, "Expired CA")
        self.assertIn("2002", date)
        self.assertIn(date, valid_to)


if __name__ == "__main__":
    unittest.main()
