"""End-to-end tests of the velanto program under a private X display and session bus.

Run as: with-xvfb.sh python3 test_shell.py <TestCaseName>
Environment: VELANTO_BINARY (the staged program), VELANTO_UI_DOCUMENT (the embedded document,
optional), WEBDRIVER_DIR (folder of webdriver.py). Exit status 77 means skipped.
"""

import base64
import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("WEBDRIVER_DIR", ""))

import x11  # noqa: E402
from webdriver import Session  # noqa: E402

BINARY = os.environ.get("VELANTO_BINARY", "")
STAGE = os.path.dirname(os.path.dirname(BINARY))
EXTENSION = os.path.join(STAGE, "lib", "velanto", "web-extensions", "libvelanto-webext.so")
APP_ID = "org.velanto.Velanto"
SKIP = 77


def start(*args, env=None):
    environment = dict(os.environ)
    for key, value in (env or {}).items():
        if value is None:
            environment.pop(key, None)
        else:
            environment[key] = value
    return subprocess.Popen([BINARY, *args], env=environment, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def finish(process, timeout=30):
    """Waits for the process; returns (status, stdout, stderr)."""
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        raise AssertionError(f"velanto did not end within {timeout}s; stderr:\n{err}")
    return process.returncode, out, err


def activate_action(name):
    """Starts activating one of the application's actions over the session bus, as its menu
    does. Does not wait: the action may end the program before it answers."""
    return subprocess.Popen(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path",
                             "/org/velanto/Velanto", "--method", "org.gtk.Actions.Activate",
                             name, "[]", "{}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


RECORDER = """[Desktop Entry]
Type=Application
Name=Recorder
Exec=sh -c 'printf "%%s\\n" "$1" > "$0"' {out} %u
MimeType=x-scheme-handler/file;text/html;
"""


class RunningWindow(unittest.TestCase):
    def setUp(self):
        # A desktop whose default opener only records what it was asked to open.
        self.home = tempfile.TemporaryDirectory()
        self.opened = os.path.join(self.home.name, "opened")
        apps = os.path.join(self.home.name, "data", "applications")
        os.makedirs(apps)
        with open(os.path.join(apps, "recorder.desktop"), "w") as f:
            f.write(RECORDER.format(out=self.opened))
        os.makedirs(os.path.join(self.home.name, "config"))
        with open(os.path.join(self.home.name, "config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/file=recorder.desktop\n"
                    "text/html=recorder.desktop\n")
        self.process = start(env={"XDG_DATA_HOME": os.path.join(self.home.name, "data"),
                                  "XDG_CONFIG_HOME": os.path.join(self.home.name, "config")})
        self.window = x11.wait_for_window(self.process.pid, process=self.process)

    def tearDown(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate()
        self.home.cleanup()

    def test_help_opens_the_guide_in_a_window_of_its_own(self):
        """The desktop's default opener is not asked: the guide shows on a machine without one."""
        activate_action("help").wait(20)
        helps = x11.wait_for_window_named_of(self.process.pid, "Velanto Help", timeout=60)
        self.assertNotIn(helps, x11.visible_windows_named("Velanto"))
        # A second Help brings the same window forward instead of opening another.
        activate_action("help").wait(20)
        time.sleep(1)
        self.assertEqual(len(x11.visible_windows_named("Velanto Help")), 1)
        self.assertFalse(os.path.exists(self.opened), "the default opener was asked")
        self.assertIsNone(self.process.poll())
        # Closing the guide leaves the program running; closing the main window ends it.
        x11.request_close(helps)
        deadline = time.monotonic() + 20
        while x11.visible_windows_named("Velanto Help") and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(x11.visible_windows_named("Velanto Help"), [])
        self.assertIsNone(self.process.poll())
        x11.request_close(self.window)
        status, _, err = finish(self.process)
        self.assertEqual(status, 0, err)

    def test_window_starts_at_its_designed_size_grows_and_keeps_its_least(self):
        # GTK settles the position after mapping; give it a moment.
        x11_geometry = None
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            x11_geometry = x11.geometry(self.window)
            if x11_geometry == (400, 200, 750, 520):
                break
            time.sleep(0.1)
        self.assertEqual(x11_geometry, (400, 200, 750, 520))
        self.assertEqual(x11.title(self.window), "Velanto")
        hints = x11.size_hints(self.window)
        self.assertEqual(hints.get("min"), (750, 520), hints)
        self.assertNotIn("max", hints)
        for asked, given in (((1280, 900), (1280, 900)), ((600, 400), (750, 520)),
                             ((750, 520), (750, 520))):
            with self.subTest(asked=asked):
                x11.resize(self.window, *asked)
                deadline = time.monotonic() + 20
                while x11.geometry(self.window)[2:] != given and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(x11.geometry(self.window)[2:], given)

    def test_closing_the_window_ends_the_program_with_status_0(self):
        x11.request_close(self.window)
        status, _, err = finish(self.process)
        self.assertEqual(status, 0, err)

    def test_quit_twice_in_a_row_closes_once(self):
        calls = [activate_action("quit"), activate_action("quit")]
        status, _, err = finish(self.process)
        for call in calls:
            call.wait(20)
        self.assertEqual(status, 0, err)
        self.assertNotIn("CRITICAL", err)


class SingleInstance(unittest.TestCase):
    def test_second_copy_brings_the_first_forward_and_ends(self):
        first = start()
        other = None
        try:
            window = x11.wait_for_window(first.pid, process=first)
            # Another program's window above it, with the focus.
            other = subprocess.Popen(["xmessage", "-geometry", "800x600+300+150", "other"])
            covering = x11.wait_for_named_window("xmessage")
            for args, note in (((), None), (("--module", "/tmp/other-module.so"),
                                            "keeps the module")):
                with self.subTest(args=args):
                    deadline = time.monotonic() + 10
                    while time.monotonic() < deadline and (
                            x11.focused() != covering or
                            x11.stacking([window, covering]) != [window, covering]):
                        x11.focus(covering)
                        time.sleep(0.1)
                    self.assertEqual(x11.stacking([window, covering]), [window, covering])
                    began = time.monotonic()
                    status, out, err = finish(start(*args), timeout=20)
                    self.assertEqual(status, 0, err)
                    self.assertLess(time.monotonic() - began, 15)
                    if note:
                        self.assertIn(note, err)
                        self.assertIn("/tmp/other-module.so", err)
                        self.assertEqual(len(err.splitlines()), 1, err)
                    else:
                        self.assertEqual(err, "")
                    self.assertIsNone(first.poll(), "the first copy ended")
                    self.assertEqual(x11.visible_windows(first.pid), [window])
                    deadline = time.monotonic() + 10
                    while x11.focused() != window and time.monotonic() < deadline:
                        time.sleep(0.1)
                    self.assertEqual(x11.focused(), window)
                    self.assertEqual(x11.stacking([window, covering]), [covering, window])
        finally:
            if other is not None:
                other.kill()
                other.wait()
            first.kill()
            first.communicate()


class Menus(unittest.TestCase):
    # The submenu titles carry their mnemonics: Alt and the underlined letter opens each.
    CASES = {
        "C.UTF-8": ["_Velanto", "About Velanto", "-", "Quit", "_Window", "Minimize", "Zoom In",
                    "Zoom Out", "Actual Size", "_Help", "Velanto Help"],
        "fr_FR.UTF-8": ["_Velanto", "À propos de Velanto", "-", "Quitter", "_Fenêtre", "Réduire",
                        "Zoom avant", "Zoom arrière", "Taille réelle", "_Aide",
                        "Aide de Velanto"],
        "es_ES.UTF-8": ["_Velanto", "Acerca de Velanto", "-", "Salir", "Ve_ntana", "Minimizar",
                        "Acercar", "Alejar", "Tamaño real", "A_yuda", "Ayuda de Velanto"],
        "de_DE.UTF-8": ["_Velanto", "Über Velanto", "-", "Beenden", "_Fenster", "Minimieren",
                        "Vergrößern", "Verkleinern", "Originalgröße", "_Hilfe", "Velanto-Hilfe"],
        # No catalogue for Italian: the English titles stay.
        "it_IT.UTF-8": ["_Velanto", "About Velanto", "-", "Quit", "_Window", "Minimize",
                        "Zoom In", "Zoom Out", "Actual Size", "_Help", "Velanto Help"],
    }
    POSITIONS = ["0", "0.0", "0.1", "0.2", "1", "1.0", "1.1", "1.2", "1.3", "2", "2.0"]

    def test_mnemonics_of_one_menu_bar_differ(self):
        for lang, titles in self.CASES.items():
            with self.subTest(lang=lang):
                letters = [t[t.index("_") + 1].lower() for t in titles if "_" in t]
                self.assertEqual(len(letters), 3)
                self.assertEqual(len(set(letters)), 3, titles)

    def test_menu_titles_follow_the_language(self):
        for lang, titles in self.CASES.items():
            with self.subTest(lang=lang):
                env = {"VELANTO_TEST_PRINT_MENU": "1", "LANG": lang, "LC_ALL": None,
                       "LC_MESSAGES": None, "LANGUAGE": None}
                status, out, err = finish(start(env=env))
                self.assertEqual(status, 0, err)
                lines = [line.split("\t") for line in out.splitlines()]
                self.assertEqual(lines, [list(pair) for pair in zip(self.POSITIONS, titles)])

    def test_language_variable_comes_first_as_in_the_page(self):
        """gettext's order, the one the page and the policy lines follow too."""
        cases = [({"LANG": "fr_FR.UTF-8", "LANGUAGE": "it:de_AT:fr"}, "de_DE.UTF-8"),
                 ({"LANG": "C", "LANGUAGE": "fr"}, "it_IT.UTF-8")]
        for environment, same_as in cases:
            with self.subTest(**environment):
                env = {"VELANTO_TEST_PRINT_MENU": "1", "LC_ALL": None, "LC_MESSAGES": None,
                       **environment}
                status, out, err = finish(start(env=env))
                self.assertEqual(status, 0, err)
                lines = [line.split("\t") for line in out.splitlines()]
                self.assertEqual(lines, [list(pair) for pair in zip(self.POSITIONS,
                                                                    self.CASES[same_as])])


class StartFailures(unittest.TestCase):
    def test_exits_1_with_one_line_when_it_cannot_start(self):
        with tempfile.TemporaryDirectory() as tree:
            lonely = os.path.join(tree, "bin", "velanto")
            os.makedirs(os.path.dirname(lonely))
            shutil.copy(BINARY, lonely)
            cases = [
                ("no display", [BINARY], {"DISPLAY": None, "WAYLAND_DISPLAY": None},
                 "cannot open display"),
                ("no renderer extension", [lonely], {}, "renderer extension not found"),
            ]
            for name, command, changes, message in cases:
                with self.subTest(name):
                    env = dict(os.environ)
                    for key, value in changes.items():
                        env.pop(key, None)
                    result = subprocess.run(command, env=env, capture_output=True, text=True,
                                            timeout=30)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    self.assertIn(message, result.stderr)


class _SlowHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.requests += 1
        time.sleep(5)
        try:
            self.send_response(200)
            self.end_headers()
            self.wfile.write(b"<p>late</p>")
        except OSError:
            pass

    def log_message(self, *args):
        pass


class _StoringPage(http.server.BaseHTTPRequestHandler):
    """A page that asks to keep a cookie for a long time."""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Set-Cookie", "kept=1; Max-Age=999999")
        self.end_headers()
        self.wfile.write(b"<p style='transform: rotate(3deg)'>stored</p>")

    def log_message(self, *args):
        pass


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The view keeps to its own document; these tests take it elsewhere on purpose.
NAVIGATE = {"VELANTO_TEST_ALLOW_NAVIGATION": "1"}


class Automation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = Session(BINARY, env=NAVIGATE)

    @classmethod
    def tearDownClass(cls):
        cls.session.quit()

    def setUp(self):
        self.session.set_timeouts(script=10000, page_load=20000)

    def test_1_session_reads_the_embedded_document(self):
        url = self.session.url()
        prefix = "data:text/html;base64,"
        self.assertTrue(url.startswith(prefix), url[:60])
        body = base64.b64decode(urllib.parse.unquote(url[len(prefix):]))
        document = os.environ.get("VELANTO_UI_DOCUMENT")
        if document and os.path.exists(document):
            with open(document, "rb") as f:
                expected = f.read()
            self.assertEqual(body, expected.split(b"\0")[0])
        self.assertEqual(self.session.execute("return document.readyState"), "complete")
        self.assertTrue(self.session.execute("return document.body !== null"))

    def test_2_page_title_never_reaches_the_window(self):
        window = x11.wait_for_window(self._program_pid())
        self.session.execute("document.title = 'Something else entirely'")
        self.session.wait_for_script("return document.title === 'Something else entirely'")
        time.sleep(0.5)
        self.assertEqual(x11.title(window), "Velanto")
        self.assertEqual(x11.size_hints(window).get("min"), (750, 520))

    def test_3_failed_load_shows_the_error_page(self):
        url = f"http://127.0.0.1:{free_port()}/missing?card=1"
        self.session.navigate(url)
        text = self.session.wait_until(
            lambda: self.session.execute("return document.body && document.body.textContent"),
            timeout=20)
        match = re.fullmatch(r"Failed to load URL (\S+) with error (.+) \((-?\d+)\)\.", text)
        self.assertIsNotNone(match, text)
        self.assertEqual(match.group(1), url)
        self.assertIn("refused", match.group(2).lower())
        self.assertEqual(self.session.execute("return document.querySelectorAll('h2').length"), 1)

    def test_4_abandoned_loads_leave_the_frame_alone(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _SlowHandler)
        server.requests = 0
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        slow = f"http://127.0.0.1:{server.server_address[1]}/slow"

        def stopped_by_the_page(session):
            session.execute(f"location.href = {slow!r}")
            session.wait_until(lambda: server.requests > 0, timeout=10,
                               message="the slow load never reached the server")
            session.execute("window.stop()")

        def taken_as_a_download(session):
            # What dropping a key file on the window does: the engine cannot show it.
            session.navigate("file://" + urllib.parse.quote(keys))

        try:
            with tempfile.TemporaryDirectory() as base:
                keys = os.path.join(base, "keys.p12")
                with open(keys, "wb") as f:
                    f.write(b"\x30\x82\x01\x00" + bytes(256))
                for abandon in (stopped_by_the_page, taken_as_a_download):
                    # Without waiting for navigations, the stop can land while the slow load
                    # is pending.
                    with self.subTest(abandon.__name__), \
                            Session(BINARY, env=NAVIGATE,
                                    capabilities={"pageLoadStrategy": "none"}) as session:
                        session.navigate("data:text/html,<p id=start>start</p>")
                        session.wait_for_script(
                            "return document.getElementById('start') !== null")
                        abandon(session)
                        time.sleep(1.5)
                        self.assertEqual(session.execute("return document.body.textContent"),
                                         "start")
        finally:
            server.shutdown()
            server.server_close()

    def test_5_with_enable_chrome_runtime_load_errors_are_left_to_the_engine(self):
        with Session(BINARY, args=["--enable-chrome-runtime"], env=NAVIGATE) as session:
            url = f"http://127.0.0.1:{free_port()}/missing"
            session.navigate(url)
            text = session.wait_until(
                lambda: session.execute("return document.body && document.body.textContent"),
                timeout=20)
            self.assertNotIn("Failed to load URL", text)
            self.assertIn("refused", text.lower())

    def test_6_nothing_of_the_pages_is_kept_on_disk(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _StoringPage)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            with tempfile.TemporaryDirectory() as home:
                env = {"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"),
                       "XDG_CACHE_HOME": os.path.join(home, "cache"),
                       "MESA_SHADER_CACHE_DISABLE": None, "__GL_SHADER_DISK_CACHE": None,
                       **NAVIGATE}
                with Session(BINARY, env=env) as session:
                    session.wait_for_script("return document.readyState === 'complete'")
                    session.navigate(f"http://127.0.0.1:{server.server_address[1]}/")
                    self.assertIsNone(session.execute("return window.localStorage"))
                    opened = session.execute_async(
                        "const done = arguments[arguments.length - 1];"
                        "const request = indexedDB.open('kept');"
                        "request.onsuccess = () => done(true); request.onerror = () => done(false);")
                    self.assertTrue(opened)
                    self.assertIn("kept=1", session.execute("return document.cookie"))
                    time.sleep(1)
                kept = [os.path.relpath(os.path.join(folder, name), home)
                        for folder, _, names in os.walk(home) for name in names]
                # Settings of the desktop (dconf) and media plug-in lists are not the page's.
                kept = [path for path in kept
                        if not path.startswith(("cache/dconf", "cache/gstreamer"))]
                self.assertEqual(kept, [])
        finally:
            server.shutdown()
            server.server_close()

    def _program_pid(self):
        out = subprocess.run(["pgrep", "-P", str(self.session.driver.pid)],
                             capture_output=True, text=True).stdout.split()
        self.assertTrue(out, "the driver started no program")
        return int(out[0])


class _CountingPage(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.requests += 1
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.end_headers()
        self.wfile.write(b"<p>elsewhere</p>")

    def log_message(self, *args):
        pass


class NavigationPolicy(unittest.TestCase):
    """The card functions belong to the interface document alone: the view goes nowhere else
    and opens no other window, whoever asks."""

    def test_the_view_stays_on_its_own_document(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _CountingPage)
        server.requests = 0
        threading.Thread(target=server.serve_forever, daemon=True).start()
        other = f"http://127.0.0.1:{server.server_address[1]}/"
        try:
            with Session(BINARY, capabilities={"pageLoadStrategy": "none"}) as session:
                session.wait_for_script("return typeof JS_C_Init === 'function'", timeout=30)
                document = session.url()
                self.assertTrue(document.startswith("data:text/html;base64,"), document[:40])
                pid = int(subprocess.run(["pgrep", "-P", str(session.driver.pid)],
                                         capture_output=True, text=True).stdout.split()[0])
                attempts = {
                    "driver": lambda: session.navigate(other),
                    "link": lambda: session.execute(
                        "const a = document.createElement('a'); a.href = arguments[0];"
                        "document.body.appendChild(a); a.click();", other),
                    "location": lambda: session.execute("location.href = arguments[0]",
                                                        "data:text/html,<p id=other>other</p>"),
                    "new window": lambda: session.execute(
                        "window.open(arguments[0], '_blank')", other),
                }
                for name, attempt in attempts.items():
                    with self.subTest(name):
                        attempt()
                        time.sleep(1.0)
                        self.assertEqual(session.url(), document)
                        self.assertTrue(session.execute("return typeof JS_C_Init === 'function'"))
                        self.assertEqual(len(x11.visible_windows(pid)), 1)
                self.assertEqual(server.requests, 0)
        finally:
            server.shutdown()
            server.server_close()


class DirectoryExchange(unittest.TestCase):
    ASK = """
        const done = arguments[arguments.length - 1];
        JS_C_GetDirectory(function (path) { done({answer: path}); });
        setTimeout(function () { done({none: true}); }, arguments[0]);
    """

    def ask(self, answer, wait_ms):
        """What the page's callback received within wait_ms, or {"none": True}."""
        with Session(BINARY, env={"VELANTO_TEST_CHOOSER_ANSWER": answer}) as session:
            session.set_timeouts(script=wait_ms + 10000)
            session.wait_for_script("return typeof JS_C_GetDirectory === 'function'",
                                    timeout=20)
            return session.execute_async(self.ASK, wait_ms)

    def test_chosen_folder_reaches_the_page_exactly(self):
        with tempfile.TemporaryDirectory() as base:
            for name in ("plain", "Données été", "証明書 ☃"):
                with self.subTest(name=name):
                    folder = os.path.join(base, name)
                    os.mkdir(folder)
                    self.assertEqual(self.ask(folder, 20000), {"answer": folder})

    def test_cancel_answers_nothing(self):
        self.assertEqual(self.ask("cancel", 3000), {"none": True})

    def test_real_chooser_is_modal_to_the_window_and_answers_the_folder(self):
        with tempfile.TemporaryDirectory() as base:
            folder = os.path.join(base, "Clés été")
            os.mkdir(folder)
            cases = [("chosen", [("key", "ctrl+l"), folder, ("key", "Return")], folder),
                     ("cancelled", [("key", "Escape")], None)]
            for name, keys, expected in cases:
                # xdotool types a character outside the keymap through a keycode it remaps for
                # the moment; a client busy under load can read the key after the mapping went
                # back and lose the character. A typed path that came out otherwise is typed again.
                for attempt in range(3):
                    with self.subTest(name, attempt=attempt), Session(BINARY) as session:
                        session.wait_for_script("return typeof JS_C_GetDirectory === 'function'",
                                                timeout=20)
                        session.execute("window.answers = [];"
                                        "JS_C_GetDirectory(p => window.answers.push(p));")
                        main = x11.wait_for_named_window("Velanto")
                        chooser = x11.wait_for_named_window("Choose a Folder")
                        self.assertEqual(x11.transient_for(chooser), main)
                        self.assertTrue(x11.is_modal(chooser))
                        x11.type_into(chooser, *keys)
                        if expected is None:
                            session.wait_until(lambda: not x11.visible_windows_named(
                                "Choose a Folder"), timeout=10, message="the chooser stayed open")
                            time.sleep(1)
                            self.assertEqual(session.execute("return window.answers"), [])
                            break
                        answers = session.wait_until(
                            lambda: session.execute("return window.answers"), timeout=10)
                        # The chooser may even have made the mistyped folder: any other
                        # single path beside the expected one is a mistyped one.
                        mistyped = (len(answers) == 1 and answers[0] != expected and
                                    os.path.dirname(answers[0]) == base and attempt < 2)
                        if mistyped:
                            continue
                        self.assertEqual(answers, [expected])
                        break


class InstalledTree(unittest.TestCase):
    """cmake --install gives a tree whose program finds its extension, data and translations."""

    DEMO = [os.path.join("lib", "Brennet", "libtavrin.so"), os.path.join("bin", "tavrin-token"),
            os.path.join("share", "man", "man1", "tavrin-token.1.gz")]

    def test_demo_module_comes_only_when_asked_for(self):
        """At the maker's default path the stand-in module would hide every real token."""
        for component, present in (([], False), (["--component", "demo"], True)):
            with self.subTest(component=component), tempfile.TemporaryDirectory() as prefix:
                subprocess.run([os.environ["CMAKE_COMMAND"], "--install", os.environ["BUILD_DIR"],
                                "--prefix", prefix, *component],
                               check=True, capture_output=True, timeout=120)
                for path in self.DEMO:
                    self.assertEqual(os.path.exists(os.path.join(prefix, path)), present, path)
                self.assertEqual(os.path.exists(os.path.join(prefix, "bin", "velanto")),
                                 not present)

    def test_installed_program_finds_its_pieces(self):
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run([os.environ["CMAKE_COMMAND"], "--install", os.environ["BUILD_DIR"],
                            "--prefix", prefix], check=True, capture_output=True, timeout=120)
            program = os.path.join(prefix, "bin", "velanto")
            env = {"VELANTO_TEST_PRINT_MENU": "1", "LANG": "fr_FR.UTF-8", "LC_ALL": None,
                   "LC_MESSAGES": None, "LANGUAGE": None}
            environment = {k: v for k, v in os.environ.items() if k not in env}
            environment.update({k: v for k, v in env.items() if v is not None})
            result = subprocess.run([program], env=environment, capture_output=True, text=True,
                                    timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("0.2\tQuitter", result.stdout.splitlines())
            # Where the program looks for it, beside its own tree.
            self.assertTrue(os.path.isfile(os.path.join(prefix, "share", "doc", "velanto",
                                                        "user-guide.html")))
            with Session(program) as session:
                session.wait_for_script("return typeof JS_C_GetDirectory === 'function'",
                                        timeout=20)
                locales = session.execute("return JS_C_GetLocales()")
                self.assertTrue(locales, "no locale catalogues found by the installed tree")


if __name__ == "__main__":
    if not BINARY or not os.access(BINARY, os.X_OK):
        sys.exit(f"VELANTO_BINARY does not name the program: {BINARY!r}")
    names = sys.argv[1:]
    if names == ["DirectoryExchange"] and not os.path.exists(EXTENSION):
        print(f"skipped: the web-process extension is not built yet ({EXTENSION})")
        sys.exit(SKIP)
    suite = unittest.defaultTestLoader.loadTestsFromNames(names, sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
