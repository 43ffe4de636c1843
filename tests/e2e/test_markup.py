"""A certificate whose names hold markup is shown as text everywhere and runs nothing."""

import subprocess
import tempfile
import pathlib
import unittest

from velanto_e2e import USER_PIN, Page, require_built, TokenFolder

require_built(softhsm=False)

MARKUP = '<img src=x onerror="window.__markupRan=1">'


def make_certificate(directory):
    key = directory / "markup.key"
    pem = directory / "markup.pem"
    der = directory / "markup.der"
    # In -subj, "=" and "/" inside a value must be escaped.
    name = MARKUP.replace("=", "\\=").replace("/", "\\/")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
                    "-out", str(pem), "-days", "365", "-subj", f"/O={name}/CN={name}"],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-in", str(pem), "-outform", "DER", "-out", str(der)],
                   check=True, capture_output=True)
    return der, key


class MarkupInNames(unittest.TestCase):
    def setUp(self):
        self.folder = TokenFolder()
        self.workdir = pathlib.Path(tempfile.mkdtemp(dir=self.folder.root))
        der, key = make_certificate(self.workdir)
        token = self.folder.create("markup", "Markup Token")
        self.folder.add(token, der, key=key, label=MARKUP)
        self.folder.insert(token)
        self.page = Page(self.folder.env())

    def tearDown(self):
        self.page.close()
        self.folder.cleanup()

    def test_names_are_text_everywhere(self):
        page = self.page
        page.wait_token("Markup Token")
        page.login(USER_PIN)
        for list_id in ("id_slotList_certificate_info", "id_slotList_certificate_management"):
            labels = page.certificate_labels(list_id)
            self.assertEqual(len(labels), 1)
            self.assertIn(MARKUP, labels[0])
            self.assertEqual(page.js("return document.querySelectorAll('#' + arguments[0] + ' .caret img')"
                                     ".length", list_id), 0)

        page.click("id_menu_certificates")
        page.choose_certificate(labels[0])
        page.click("id_view_cert_btn")
        page.wait(lambda: page.shown("id_view_certificate"))
        self.assertIn(MARKUP, page.row_value("id_view_cert_details3"))
        self.assertIn(MARKUP, page.row_value("id_view_cert_details6"))
        page.click("id_certification_path")
        self.assertIn(MARKUP, page.text("id_view_cert_path"))
        self.assertEqual(page.js("return document.querySelectorAll("
                                 "'#id_view_certificate img, #id_main .nested img, .caret img').length"), 0)
        self.assertIsNone(page.js("return window.__markupRan === undefined ? null : window.__markupRan"))
        page.click("id_view_cert_ok")


# Each of the confirmation's own words, in the order the page wrote them, with the left edge of
# where it is drawn.
OWN_WORD_PLACES = """
  const box = document.getElementById('id_okcancel_msg');
  const text = box.firstChild.textContent;
  const start = text.indexOf('\\u2068'), end = text.indexOf('\\u2069');
  const places = [];
  for (const match of text.matchAll(/[A-Za-z]+/g)) {
    if (match.index > start && match.index < end) continue;
    const range = document.createRange();
    range.setStart(box.firstChild, match.index);
    range.setEnd(box.firstChild, match.index + match[0].length);
    const rect = range.getClientRects()[0];
    places.push([match[0], Math.round(rect.top), Math.round(rect.left)]);
  }
  return places;"""


class DirectionInNames(unittest.TestCase):
    def setUp(self):
        self.folder = TokenFolder()
        work = pathlib.Path(tempfile.mkdtemp(dir=self.folder.root))
        self.name = "evil\u202e tnemucod"
        key, der = work / "rlo.key", work / "rlo.der"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
                        "-outform", "DER", "-out", str(der), "-days", "365", "-utf8", "-subj",
                        f"/CN={self.name}"], check=True, capture_output=True)
        token = self.folder.create("rlo", "RLO Token")
        self.folder.add(token, der, key=key, label=self.name)
        self.folder.insert(token)
        self.page = Page(self.folder.env())

    def tearDown(self):
        self.page.close()
        self.folder.cleanup()

    def test_a_right_to_left_override_leaves_the_confirmations_words_in_order(self):
        page = self.page
        page.wait_token("RLO Token")
        page.login(USER_PIN)
        page.click("id_menu_certificates")
        label = page.certificate_labels()[0]
        self.assertIn(self.name, label)
        page.choose_certificate(label)
        page.click("id_erase_btn")
        # The question names what goes once the page has counted it.
        page.wait(lambda: page.shown("id_okcancel_msgbox") and page.enabled("id_proceed_btn"), 10,
                  "no confirmation")
        places = page.js(OWN_WORD_PLACES)
        words = [word for word, _, _ in places]
        self.assertEqual(words, ["Delete", "the", "certificate", "its", "private", "key", "and", "its", "public",
                                 "key", "from", "the", "smart", "card", "This", "cannot", "be", "undone"])
        # On each line the words stand left to right in the order they were written.
        for (_, top, left), (_, next_top, next_left) in zip(places, places[1:]):
            if top == next_top:
                self.assertLess(left, next_left, places)
        page.click("id_cancel_btn")


if __name__ == "__main__":
    unittest.main(verbosity=2)
