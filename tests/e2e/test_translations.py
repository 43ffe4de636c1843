"""Every screen and dialog in each language: no text left in English, certificate texts written the
way the language writes them, and one language for page and policy lines."""

import json
import re
import unittest

from velanto_e2e import (ADMIN_PIN, FIXTURES, SOURCE_DIR, USER_PIN, Page, policy_record, require_built,
                        TokenFolder)

require_built(softhsm=False)

LOCALES = SOURCE_DIR / "ui" / "locales"
CATALOGUES = {path.stem: json.loads(path.read_text(encoding="utf-8"))["translations"]
              for path in LOCALES.glob("*.json")}
EN = CATALOGUES["en-US"]


def english_forms():
    """Every English text the program can show, as patterns: the en-US catalogue and the policy texts."""
    texts = set(EN.values())
    po = (SOURCE_DIR / "po" / "renderer" / "fr.po").read_text(encoding="utf-8")
    texts |= set(re.findall(r'^msgid "(.+)"$', po, re.MULTILINE))
    patterns = []
    for text in texts:
        text = text.strip()
        if text:
            pattern = re.escape(text).replace("%d", r"\d+").replace("app_version", r"[\d.]+")
            patterns.append(re.compile("^" + pattern + "$"))
    return patterns


ENGLISH = english_forms()
# Names, symbols and numbers, the same in every language.
ALLOWED = {"Velanto", "Brennet", "×", "-", "V3", "V1/V2", "RSA", "PKCS#12", "PIN"}
# Words that a language writes as English does.
SAME_WORD = {"es-ES": {"No"}, "de-DE": {"Name"}}

# Everything a user can see or hear in the document: text nodes, placeholders, titles, alt texts and
# accessible names, hidden parts included (they show in some state), with where each was found.
SCAN = """
  const found = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentElement;
    if (parent && !['SCRIPT', 'STYLE'].includes(parent.tagName) && node.textContent.trim() !== '') {
      found.push([(parent.id || parent.className || parent.tagName) + ' text', node.textContent.trim()]);
    }
  }
  for (const element of document.querySelectorAll('[placeholder], [title], [alt], [aria-label]')) {
    for (const name of ['placeholder', 'title', 'alt', 'aria-label']) {
      const value = element.getAttribute(name);
      if (value && value.trim() !== '') found.push([(element.id || element.tagName) + ' ' + name, value.trim()]);
    }
  }
  return found;"""

# How each language writes 5 March 2041, the end of the test certificates' validity.
EXPIRY = {"en-US": "5 March 2041", "fr-FR": "5 mars 2041", "es-ES": "5 de marzo de 2041",
          "de-DE": "5. März 2041"}
LANGS = {"en-US": "en_US.UTF-8", "fr-FR": "fr_FR.UTF-8", "es-ES": "es_ES.UTF-8", "de-DE": "de_DE.UTF-8"}
RSA_LABEL = "RSA 2048 Test's RSA 2048 Test"
ROOT = "Velanto Test Root CA"


class EveryScreen(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.folder = TokenFolder()
        token = cls.folder.create("words", "Words Token", policy=policy_record(6, 12, allowed=0x03))
        cls.folder.add(token, FIXTURES / "rsa2048.der", key=FIXTURES / "rsa2048.key", label="RSA 2048 Test")
        cls.folder.add(token, FIXTURES / "root-ca.der", label=ROOT)
        cls.folder.insert(token)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def faults(self, language):
        """Texts of the current state that are message keys or, outside English, English forms."""
        faults = []
        for where, text in self.page.js(SCAN):
            if text in ALLOWED or text in SAME_WORD.get(language, ()):
                continue
            if text in EN:
                faults.append(f"{where}: the key {text}")
            elif language != "en-US" and any(p.match(text) for p in ENGLISH):
                faults.append(f"{where}: {text!r}")
        return faults

    def visit(self, language, state):
        self.faults_seen.extend(f"[{state}] {fault}" for fault in self.faults(language))

    def walk(self, language):
        """Every screen and dialog of a user and of the administrator, scanning each."""
        page = self.page
        texts = CATALOGUES[language]
        page.wait_token("Words Token")
        self.visit(language, "information")
        page.login("0000")
        page.wait_alert()
        self.visit(language, "login failed")
        page.dismiss_alert()

        page.login(USER_PIN)
        self.visit(language, "user logged in")
        page.click("id_menu_certificates")
        page.wait_idle()
        self.visit(language, "certificates")
        self.check_list(language)
        page.click("id_import_btn")
        page.wait(lambda: page.shown("id_import_cert"))
        self.visit(language, "import dialog")
        page.click("id_cancel_import")

        page.choose_certificate(RSA_LABEL)
        page.click("id_view_cert_btn")
        page.wait(lambda: page.shown("id_view_certificate"))
        self.visit(language, "details")
        self.check_details(language)
        page.click("id_certification_path")
        self.visit(language, "certification path")
        page.click("id_cert_details")
        page.click("id_view_cert_ok")

        for button in ("id_erase_btn", "id_export_btn"):
            page.choose_certificate(RSA_LABEL)
            page.click(button)
            page.wait(lambda: page.shown("id_okcancel_msgbox"))
            self.visit(language, "confirmation of " + button)
            self.assertEqual(page.text("id_cancel_btn"), texts["CANCEL"])
            page.click("id_cancel_btn")
        page.js("const item = document.querySelector('#id_slotList_certificate_management > li');"
                "item.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 300, clientY: 250}));")
        page.wait(lambda: page.js("return document.getElementById('cert-context-menu').classList"
                                  ".contains('visible')"), message="the context menu did not open")
        self.visit(language, "context menu")
        self.assertEqual(page.text("cert-context-menu-delete-all"), texts["DELETE_ALL_CERTIFICATES"])
        page.js("document.body.click()")

        for tab in ("id_menu_changepin", "id_menu_changesignpin", "id_menu_about"):
            page.click(tab)
            self.visit(language, tab)
        self.assertTrue(page.js("return document.querySelectorAll('#popupPinPolicy p').length > 0"),
                        "the PIN policy is not shown")
        page.logout()
        page.login(ADMIN_PIN, admin=True)
        for tab in ("id_menu_changepin", "id_menu_unblockpin", "id_menu_unblocksignpin"):
            page.click(tab)
            self.visit(language, "admin " + tab)
        page.logout()

    def check_list(self, language):
        texts = CATALOGUES[language]
        lines = self.page.js("return Array.from(document.querySelectorAll("
                             "'#id_slotList_certificate_management > li')).map(i => Array.from("
                             "i.querySelectorAll('.nested li')).map(l => l.textContent))")
        rsa = next(item for item in lines if item[0] == texts["RSA_KEY_LABEL"])
        usage = texts["USAGE_KEY_ENCIPHERMENT"] + ", " + texts["USAGE_DIGITAL_SIGNATURE"]
        self.assertEqual(rsa[1:], [texts["KEY_SIZE_LABEL"] + "2048" + texts["KEY_SIZE_UNIT"],
                                   texts["EXPIRATION_LABEL"] + EXPIRY[language],
                                   texts["USAGE_LABEL"] + usage])
        root = next(item for item in lines if item[-1] == texts["CERT_CA_LABEL"])
        self.assertEqual(root[1], texts["USAGE_LABEL"] + texts["USAGE_CRL_SIGN"] + ", " + texts["USAGE_KEY_CERT_SIGN"])

    def check_details(self, language):
        texts = CATALOGUES[language]
        page = self.page
        self.assertEqual(page.row_value("id_view_cert_details4"), EXPIRY[language].replace("2041", "2021"))
        self.assertEqual(page.row_value("id_view_cert_details5"), EXPIRY[language])
        self.assertEqual(page.row_value("id_view_cert_details8"), texts["KEY_DESCRIPTION_RSA"].replace("%d", "2048"))
        self.assertEqual(page.row_value("id_view_cert_details9"),
                         texts["USAGE_KEY_ENCIPHERMENT"] + ", " + texts["USAGE_DIGITAL_SIGNATURE"])

    def test_each_language_everywhere(self):
        for language, lang in LANGS.items():
            with self.subTest(language=language):
                self.faults_seen = []
                self.page = Page(self.folder.env(), lang=lang)
                try:
                    self.walk(language)
                finally:
                    self.page.close()
                self.assertEqual(self.faults_seen, [])

    def test_language_variable_decides_page_and_policy_lines(self):
        """LANGUAGE comes before the locale, as in gettext: the first translated entry wins."""
        texts = CATALOGUES["de-DE"]
        self.page = Page(self.folder.env(), lang="fr_FR.UTF-8", extra_env={"LANGUAGE": "it:de_AT:fr"})
        try:
            page = self.page
            page.wait_token("Words Token")
            self.assertEqual(page.text("id_menu_token"), texts["INFORMATION"])
            page.login(USER_PIN)
            page.click("id_menu_changepin")
            lines = page.policy_lines("popupPinPolicy")
            self.assertIn("Muss mindestens 6 Zeichen lang sein", lines)
        finally:
            page.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
