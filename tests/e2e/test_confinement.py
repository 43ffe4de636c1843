"""The page is confined: no network, no script from a URL, no script it did not bring."""

import http.server
import threading
import unittest

from velanto_e2e import Page, TokenFolder, require_built

require_built()


class Server(http.server.BaseHTTPRequestHandler):
    requests = []

    def do_GET(self):
        Server.requests.append(self.path)
        self.send_response(200)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        self.wfile.write(b"answer from the network")

    do_POST = do_GET

    def log_message(self, *args):
        pass


class Confinement(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Server)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.url = f"http://127.0.0.1:{cls.server.server_address[1]}/"
        cls.folder = TokenFolder()
        cls.folder.insert(cls.folder.create("alpha", "Alpha Token"))
        cls.page = Page(cls.folder.env())
        cls.page.wait_token("Alpha Token")

    @classmethod
    def tearDownClass(cls):
        cls.page.close()
        cls.folder.cleanup()
        cls.server.shutdown()

    def run_async(self, body):
        return self.page.session.execute_async(
            "const done = arguments[arguments.length - 1];" + body, self.url)

    def test_page_script_reaches_no_server(self):
        Server.requests.clear()
        attempts = {
            "fetch": "fetch(arguments[0]).then(r => r.text()).then(t => done('read ' + t),"
                     " e => done('refused'));",
            "XMLHttpRequest": "const x = new XMLHttpRequest(); x.open('GET', arguments[0]);"
                              " x.onload = () => done('read ' + x.responseText);"
                              " x.onerror = () => done('refused'); x.send();",
            "image": "const i = new Image(); i.onload = () => done('read');"
                     " i.onerror = () => done('refused'); i.src = arguments[0] + 'x.png';",
        }
        for name, script in attempts.items():
            with self.subTest(name):
                self.assertEqual(self.run_async(script), "refused")
        self.assertEqual(Server.requests, [])

    def test_script_from_a_url_or_added_later_never_runs(self):
        page = self.page
        page.js("location.href = 'javascript:document.body.textContent = \"replaced\"; window.__ran = 1'")
        page.js("const s = document.createElement('script'); s.textContent = 'window.__ran = 2';"
                " document.body.appendChild(s);"
                " const b = document.createElement('button'); b.setAttribute('onclick', 'window.__ran = 3');"
                " document.body.appendChild(b); b.click(); b.remove();")
        # The page is still the interface, its card functions answering.
        page.wait(lambda: page.row_value("id_token_info1") == "Alpha Token", 10, "the interface went")
        self.assertIsNone(page.js("return window.__ran === undefined ? null : window.__ran"))
        self.assertEqual(page.js("return typeof JS_C_GetSlotList"), "function")

    def test_the_documents_own_handlers_and_style_still_work(self):
        page = self.page
        page.click("id_menu_about")
        page.wait(lambda: page.shown("id_about"), 10, "the menu's handler did not run")
        page.click("id_menu_token")
        page.wait(lambda: not page.shown("id_about"), 10, "the menu's handler did not run")
        # The style sheet applies: the tab strip is laid out as the sheet says, not as a list.
        self.assertEqual(page.js("return getComputedStyle(document.querySelector('.tab_strip')).display"),
                         "flex")


if __name__ == "__main__":
    unittest.main(verbosity=2)
