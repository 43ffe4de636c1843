"""The page speaks the user's language: French, Spanish and German by language, English otherwise."""

import json
import re
import unittest

from velanto_e2e import (ADMIN_PIN, SOURCE_DIR, STAGE_DIR, USER_PIN, login_failure_text, Page,
                         require_built, TokenFolder)

require_built(softhsm=False)

CATALOGUES = {name: json.loads((SOURCE_DIR / "ui" / "locales" / f"{name}.json").read_text())["translations"]
              for name in ("en-US", "fr-FR", "es-ES", "de-DE")}


class Languages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = TokenFolder()
        cls.folder.insert(cls.folder.create("words", "Words Token"))

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_texts_follow_the_locale(self):
        for lang, catalogue in (("fr_CA.UTF-8", "fr-FR"), ("es_MX.UTF-8", "es-ES"), ("de_AT.UTF-8", "de-DE"), ("it_IT.UTF-8", "en-US")):
            with self.subTest(lang=lang):
                texts = CATALOGUES[catalogue]
                page = Page(self.folder.env(), lang=lang)
                try:
                    page.wait_token("Words Token")
                    self.assertEqual(page.text("id_menu_token"), texts["INFORMATION"])
                    self.assertEqual(page.text("id_menu_about"), texts["ABOUT"])
                    self.assertEqual(page.text("id_token_info1"), texts["TOKEN_NAME"])
                    self.assertEqual(page.text("id_h3_certificates"), texts["CERTIFICATES"])
                    self.assertEqual(page.text("id_unblocksignpin_legend"), texts["UNBLOCK_SIGN_PIN"])
                    self.assertEqual(page.text("id_unblocksignpin_btn"), texts["UNBLOCK"])
                    self.assertEqual(page.js("return document.getElementById('id_newChangePIN').placeholder"),
                                     texts["NEW_PIN"])
                    page.click("id_menu_about")
                    self.assertEqual(page.text("id_copyright"), texts["COPYRIGHT"])
                    self.assertRegex(page.text("id_app_version"),
                                     "^" + re.escape(texts["ABOUT_VERSION"]).replace("app_version", r"\d+\.\d+\.\d+\.\d+") + "$")
                    # The module, the rule that chose it (the configuration's folder) and its own words.
                    module = STAGE_DIR / "lib" / "Brennet" / "libtavrin.so"
                    self.assertEqual(page.js("return Array.from(document.querySelectorAll('#id_about_module p'))"
                                             ".map(p => p.textContent)")[:2],
                                     [texts["ABOUT_MODULE"].format(path=module),
                                      texts["ABOUT_MODULE_RULE_CONFIG_LIB"].format(config=self.folder.config)])
                    self.assertRegex(page.text("id_about_module"), "Brennet, ")
                    page.login("0000")
                    page.wait_alert_text(login_failure_text(texts, 2))
                    page.dismiss_alert()
                    for pin, admin in ((USER_PIN, False), (ADMIN_PIN, True)):
                        page.login(pin, admin=admin)
                        self.assertEqual(self.tab_faults(page), [], f"admin={admin}")
                        page.logout()
                finally:
                    page.close()

    @staticmethod
    def tab_faults(page):
        """What is wrong with the visible tabs: a label wider than its tab, tabs running into each
        other or out of the window, a label of one or two short words broken over lines."""
        return page.js("""
            const tabs = Array.from(document.querySelectorAll('.tab_strip .tab'))
                .filter(t => getComputedStyle(t).display !== 'none');
            const faults = [];
            tabs.forEach((tab, i) => {
              const box = tab.getBoundingClientRect();
              if (tab.scrollWidth > tab.clientWidth) faults.push(tab.id + ' clips its label');
              if (i > 0 && box.left < tabs[i - 1].getBoundingClientRect().right - 0.5)
                faults.push(tab.id + ' overlaps the tab before it');
              if (box.right > window.innerWidth) faults.push(tab.id + ' leaves the window');
            });
            const range = document.createRange();
            range.selectNodeContents(document.getElementById('id_menu_about'));
            const lines = new Set(Array.from(range.getClientRects()).map(r => Math.round(r.top)));
            if (lines.size > 1) faults.push('id_menu_about breaks its label');
            return faults;""")


if __name__ == "__main__":
    unittest.main(verbosity=2)
