"""A page error is never silent: the holder reads that nothing was changed, standard error gets the
error with its stack, and the end-to-end check that closes every Page fails on it."""

import json
import unittest

from velanto_e2e import SOURCE_DIR, Page, TokenFolder, require_built

require_built(softhsm=False)

EN = json.loads((SOURCE_DIR / "ui" / "locales" / "en-US.json").read_text())["translations"]
FR = json.loads((SOURCE_DIR / "ui" / "locales" / "fr-FR.json").read_text())["translations"]


class PageErrors(unittest.TestCase):
    def setUp(self):
        self.folder = TokenFolder()
        self.folder.insert(self.folder.create("alpha", "Alpha Token"))
        self.page = None

    def tearDown(self):
        if self.page:
            self.page.expect_page_errors()
            self.page.close()
        self.folder.cleanup()

    def cause(self, script, texts=EN):
        """Runs script in the page, then waits for the failure text and for one more page error
        on standard error: that report."""
        page = self.page
        before = len(page.page_errors())
        page.dismiss_alert()
        page.js(script)
        page.wait_alert_text(texts["FAILURE_IN_PAGE"])
        page.wait(lambda: len(page.page_errors()) > before, 10, "no page error on standard error")
        reports = page.page_errors()[before:]
        self.assertEqual(len(reports), 1, reports)
        return reports[0]

    def test_a_thrown_error_and_a_rejected_promise_are_shown_written_and_fail_the_check(self):
        self.page = page = Page(self.folder.env())
        page.wait_token("Alpha Token")
        self.assertEqual(page.page_errors(), [])

        # Thrown by a script of the test's own, the engine keeps the error's words to itself.
        report = self.cause("setTimeout(() => { throw new Error('thrown on purpose'); })")
        self.assertTrue(report.startswith("Velanto page error:"), report)

        # Thrown inside page code: its words and the page function it came from.
        report = self.cause("setTimeout(UpdateCertificateList)")
        self.assertTrue(report.startswith("Velanto page error: TypeError: "), report)
        self.assertIn("\n    UpdateCertificateList@velanto:", report)

        report = self.cause("Promise.reject(new RangeError('rejected on purpose'))")
        first, *stack = report.split("\n")
        self.assertEqual(first, "Velanto page error: RangeError: rejected on purpose")
        self.assertTrue(stack, report)
        self.assertFalse(any("data:" in line for line in stack), report)

        # What page code writes to its console as an error reaches standard error too.
        page.js("console.error('written on purpose', new TypeError('with its stack'))")
        page.wait(lambda: len(page.page_errors()) == 4, 10, "console.error never reached standard error")
        self.assertTrue(page.page_errors()[3].startswith(
            "Velanto page error: written on purpose TypeError: with its stack\n    "), page.page_errors()[3])

        # The page still works after each of them.
        self.assertEqual(page.row_value("id_token_info1"), "Alpha Token")

        self.page = None
        with self.assertRaises(AssertionError) as failed:
            page.close()
        self.assertIn("wrote 4 error(s)", str(failed.exception))
        self.assertIn("rejected on purpose", str(failed.exception))

    def test_the_failure_text_is_in_the_holders_language(self):
        self.page = Page(self.folder.env(), lang="fr_FR.UTF-8")
        self.page.wait_token("Alpha Token")
        self.cause("Promise.reject('rejected on purpose')", texts=FR)

    def test_a_caught_exception_and_a_misspelt_key_are_never_silent(self):
        self.page = page = Page(self.folder.env())
        page.wait_token("Alpha Token")
        # What a catch block hands on is shown as the general failure, whatever was thrown.
        report = self.cause("NotifyError(new TypeError('caught on purpose'))")
        self.assertTrue(report.startswith("Velanto page error: TypeError: caught on purpose\n"), report)
        report = self.cause("NotifyError({ code: 5 })")
        self.assertTrue(report.startswith("Velanto page error: [object Object]"), report)
        # A key no catalogue has is shown as itself, never as a blank, and reported once.
        before = len(page.page_errors())
        self.assertEqual(page.js("return [Translate('MISSPELT_KEY'), Translate('MISSPELT_KEY')]"),
                         ["MISSPELT_KEY", "MISSPELT_KEY"])
        page.wait(lambda: len(page.page_errors()) > before, 10, "the missing key never reached standard error")
        self.assertEqual(page.page_errors()[before:],
                         ['Velanto page error: no text for "MISSPELT_KEY" in the en-US catalogue'])


if __name__ == "__main__":
    unittest.main(verbosity=2)
