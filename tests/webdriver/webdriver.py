"""Minimal W3C WebDriver client for WebKitWebDriver (Python 3 standard library only).

Starts /usr/bin/WebKitWebDriver on a free local port and opens a session on the
velanto binary, which the driver launches itself with "--automation". Variables
passed as ``env`` are set on the driver process and so reach the program (and its
web process) too. Run it on a display: tests use tests/with-xvfb.sh as launcher.

Typical use::

    import sys; sys.path.insert(0, "<source>/tests/webdriver")
    from webdriver import Session, WebDriverError

    with Session("/path/to/stage/bin/velanto", env={"LANG": "fr_FR.UTF-8"}) as s:
        s.wait_for_script("return document.readyState === 'complete'")
        title = s.execute("return document.title")
        done = s.execute_async("const cb = arguments[arguments.length - 1];"
                               "setTimeout(() => cb(42), 10);")
        button = s.find("#id_login")          # raises NoSuchElement if absent
        button.click()
        s.find("input[type=file]").send_keys("/tmp/cert.pem")
        s.wait_until(lambda: s.find("#id_alert").text != "", timeout=10)
        png = s.screenshot()                  # bytes of a PNG image

``Session(binary, args=(), env=None, timeout=30, driver="/usr/bin/WebKitWebDriver",
capabilities=None)``
  extra ``args`` follow "--automation". ``env`` entries are added to (not replace)
  os.environ; a value of None removes that variable. ``capabilities`` are merged into
  alwaysMatch, e.g. {"pageLoadStrategy": "none"} so that commands do not wait for a
  navigation to finish (by default they do).
Session methods: ``execute(script, *args)``, ``execute_async(script, *args)``,
  ``find(css)``, ``find_all(css)``, ``exists(css)``, ``navigate(url)``, ``url()``,
  ``title()``, ``screenshot()``, ``set_timeouts(script=, page_load=, implicit=)``,
  ``wait_until(predicate, timeout, interval, message)``,
  ``wait_for_script(script, *args, timeout=)``, ``wait_for(css, timeout=)``,
  ``alert_text()``, ``accept_alert()``, ``dismiss_alert()``, ``quit()``,
  ``press(*strokes)`` and ``type_keys(text)`` (key actions on the focused element),
  ``double_click(element)``;
  ``driver_log()`` returns what WebKitWebDriver wrote to stdout/stderr so far (useful in
  failure messages; the driver does not pass on the program's own output).
Element methods and properties: ``click()``, ``send_keys(text)``, ``clear()`` (each first
  waits, ``wait_ready(timeout)``, until the element is shown, enabled, not covered and at rest),
  ``text``, ``attribute(name)``, ``property(name)``, ``css_value(name)``, ``tag_name``,
  ``rect``, ``displayed``, ``enabled``, ``selected``,
  ``find(css)``, ``find_all(css)``. Elements can be passed as script arguments and
  come back from scripts as Element objects.
Errors from the driver raise ``WebDriverError`` (``.error`` holds the W3C error
code, e.g. "no such element"); ``wait_until`` raises ``TimeoutError``.
"""

import base64
import json
import os
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
DEFAULT_DRIVER = "/usr/bin/WebKitWebDriver"
# Key names for Session.press, as the W3C WebDriver specification codes them.
KEYS = {"TAB": "\ue004", "ENTER": "\ue007", "SHIFT": "\ue008", "ESCAPE": "\ue00c", "SPACE": "\ue00d",
        "END": "\ue010", "HOME": "\ue011", "LEFT": "\ue012", "UP": "\ue013", "RIGHT": "\ue014",
        "DOWN": "\ue015", "DELETE": "\ue017", "CONTROL": "\ue009", "F1": "\ue031", "F10": "\ue03a"}


# Why an element cannot take the user's click or keys now, or "" when it can: it is in the
# document, drawn, enabled and the topmost thing at its centre (no cover, dialog, menu or side
# panel over it). A file input takes its files hidden as well. With a true second argument the element must be disabled instead: a test that
# shows that a click on it does nothing.
READY_SCRIPT = """
const e = arguments[0];
if (!e.isConnected) return 'not in the document';
if (e.localName === 'input' && e.type === 'file') return '';
if (e.matches(':disabled') !== !!arguments[1]) return arguments[1] ? 'enabled' : 'disabled';
const style = getComputedStyle(e);
if (style.visibility !== 'visible' || (e.checkVisibility && !e.checkVisibility())) return 'not displayed';
// Into sight in every box that scrolls, the window's included; nothing moves when it is in sight.
e.scrollIntoView({block: 'nearest', inline: 'nearest'});
const box = e.getBoundingClientRect();
if (box.width === 0 || box.height === 0) return 'not displayed';
const x = box.left + box.width / 2, y = box.top + box.height / 2;
const top = document.elementFromPoint(x, y);
if (top !== e && !e.contains(top) && !(top && top.control === e)) {
  const name = t => t ? t.localName + (t.id ? '#' + t.id : '') +
                        (t.className && typeof t.className === 'string' ? '.' + t.className.trim().split(/\\s+/).join('.') : '') : 'nothing';
  return 'covered by ' + name(top);
}
return 'ready ' + [box.left, box.top, box.width, box.height].join(',');
"""


class WebDriverError(Exception):
    def __init__(self, error, message, status=None):
        super().__init__(f"{error}: {message}")
        self.error = error
        self.message = message
        self.status = status


class NoSuchElement(WebDriverError):
    pass


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Element:
    def __init__(self, session, element_id):
        self.session = session
        self.id = element_id

    def _path(self, suffix=""):
        return f"/element/{self.id}{suffix}"

    def ready_now(self, memory, disabled=False):
        """One look: True when the element can take the user's click or keys and is where it
        was at the last look with the same memory (a dict kept between looks), so that a
        control that slides or a layout that still moves is not hit beside it. disabled: it
        must be disabled instead of enabled."""
        state = self.session.execute(READY_SCRIPT, self, disabled)
        if state == "":
            return True
        was, memory["state"] = memory.get("state"), state
        return state.startswith("ready ") and state == was

    def wait_ready(self, timeout=30):
        """Waits until the element is shown, enabled, not covered and at rest."""
        memory = {}
        self.session.wait_until(lambda: self.ready_now(memory), timeout=timeout, interval=0.05,
                                message=lambda: f"{self!r} never ready ({memory.get('state')})")

    def click(self, wait=True):
        """wait=False clicks at once, for a caller that has just waited itself."""
        if wait:
            self.wait_ready()
        self.session._cmd("POST", self._path("/click"), {})

    def send_keys(self, text, wait=True):
        if wait:
            self.wait_ready()
        self.session._cmd("POST", self._path("/value"), {"text": str(text)})

    def clear(self, wait=True):
        if wait:
            self.wait_ready()
        self.session._cmd("POST", self._path("/clear"), {})

    @property
    def text(self):
        return self.session._cmd("GET", self._path("/text"))

    def attribute(self, name):
        return self.session._cmd("GET", self._path(f"/attribute/{name}"))

    @property
    def tag_name(self):
        return self.session._cmd("GET", self._path("/name"))

    @property
    def selected(self):
        return bool(self.session._cmd("GET", self._path("/selected")))

    @property
    def rect(self):
        """{'x', 'y', 'width', 'height'} in CSS pixels."""
        return self.session._cmd("GET", self._path("/rect"))

    def css_value(self, name):
        return self.session._cmd("GET", self._path(f"/css/{name}"))

    @property
    def displayed(self):
        return bool(self.session._cmd("GET", self._path("/displayed")))

    @property
    def enabled(self):
        return bool(self.session._cmd("GET", self._path("/enabled")))

    def find(self, css):
        return self.session._find(self._path("/element"), css)

    def find_all(self, css):
        return self.session._find_all(self._path("/elements"), css)

    # Defined last: inside the class body this name would hide the builtin.
    def property(self, name):
        return self.session._cmd("GET", self._path(f"/property/{name}"))

    def __repr__(self):
        return f"Element({self.id})"


class Session:
    def __init__(self, binary, args=(), env=None, timeout=30, driver=DEFAULT_DRIVER,
                 capabilities=None):
        self.binary = os.path.abspath(binary)
        self.session_id = None
        self.port = _free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        environment = dict(os.environ)
        for key, value in (env or {}).items():
            if value is None:
                environment.pop(key, None)
            else:
                environment[key] = str(value)
        self._log = tempfile.TemporaryFile()
        self.driver = subprocess.Popen([driver, f"--port={self.port}"], env=environment,
                                       stdout=self._log, stderr=subprocess.STDOUT)
        try:
            self._wait_ready(timeout)
            always = {"webkitgtk:browserOptions": {"binary": self.binary,
                                                   "args": ["--automation", *args]}}
            always.update(capabilities or {})
            caps = {"capabilities": {"alwaysMatch": always}}
            value = self._request("POST", "/session", caps, timeout=timeout)
            self.session_id = value["sessionId"]
        except BaseException:
            self._stop_driver()
            raise

    # -- transport -------------------------------------------------------------

    def _wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.driver.poll() is not None:
                raise WebDriverError("driver exited", self.driver_log())
            try:
                self._request("GET", "/status", timeout=2)
                return
            except (OSError, WebDriverError):
                time.sleep(0.05)
        raise TimeoutError("WebKitWebDriver did not answer /status\n" + self.driver_log())

    def _request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode("utf-8")
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                payload = json.loads(resp.read().decode("utf-8") or "{}")
        except urllib.error.HTTPError as e:
            try:
                value = json.loads(e.read().decode("utf-8")).get("value", {})
            except ValueError:
                value = {}
            error = value.get("error", f"http {e.code}")
            cls = NoSuchElement if error == "no such element" else WebDriverError
            raise cls(error, value.get("message", ""), e.code) from None
        return payload.get("value")

    def _cmd(self, method, suffix, body=None, timeout=60):
        if self.session_id is None:
            raise WebDriverError("invalid session id", "session is closed")
        return self._wrap(self._request(method, f"/session/{self.session_id}{suffix}",
                                        body, timeout))

    def _wrap(self, value):
        if isinstance(value, dict):
            if ELEMENT_KEY in value and len(value) == 1:
                return Element(self, value[ELEMENT_KEY])
            return {k: self._wrap(v) for k, v in value.items()}
        if isinstance(value, list):
            return [self._wrap(v) for v in value]
        return value

    @staticmethod
    def _unwrap(value):
        if isinstance(value, Element):
            return {ELEMENT_KEY: value.id}
        if isinstance(value, (list, tuple)):
            return [Session._unwrap(v) for v in value]
        if isinstance(value, dict):
            return {k: Session._unwrap(v) for k, v in value.items()}
        return value

    # -- commands --------------------------------------------------------------

    def execute(self, script, *args):
        return self._cmd("POST", "/execute/sync",
                         {"script": script, "args": self._unwrap(list(args))})

    def execute_async(self, script, *args):
        """The script's last argument is the callback; its argument is the result."""
        return self._cmd("POST", "/execute/async",
                         {"script": script, "args": self._unwrap(list(args))})

    def set_timeouts(self, script=None, page_load=None, implicit=None):
        body = {k: v for k, v in (("script", script), ("pageLoad", page_load),
                                  ("implicit", implicit)) if v is not None}
        self._cmd("POST", "/timeouts", body)

    def navigate(self, url):
        self._cmd("POST", "/url", {"url": url})

    def url(self):
        return self._cmd("GET", "/url")

    def title(self):
        return self._cmd("GET", "/title")

    def _find(self, path, css):
        return self._cmd("POST", path, {"using": "css selector", "value": css})

    def _find_all(self, path, css):
        return self._cmd("POST", path, {"using": "css selector", "value": css})

    def find(self, css):
        return self._find("/element", css)

    def find_all(self, css):
        return self._find_all("/elements", css)

    def exists(self, css):
        return len(self.find_all(css)) > 0

    def screenshot(self):
        return base64.b64decode(self._cmd("GET", "/screenshot"))

    def press(self, *strokes):
        """Key actions on whatever has the focus. Each stroke is a key (a character or a name of
        KEYS, e.g. "TAB") or a tuple of keys held together, e.g. ("SHIFT", "F10")."""
        actions = []
        for stroke in strokes:
            keys = [KEYS.get(k, k) for k in (stroke if isinstance(stroke, tuple) else (stroke,))]
            actions += [{"type": "keyDown", "value": k} for k in keys]
            actions += [{"type": "keyUp", "value": k} for k in reversed(keys)]
        self._cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self._cmd("DELETE", "/actions")

    def type_keys(self, text):
        """Types text as key actions, character by character, into whatever has the focus."""
        self.press(*list(str(text)))

    def double_click(self, element):
        """Two clicks of the left button in quick succession in the middle of the element."""
        origin = {ELEMENT_KEY: element.id}
        click = [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
        actions = [{"type": "pointerMove", "x": 0, "y": 0, "origin": origin}] + click + click
        self._cmd("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse",
                                                    "parameters": {"pointerType": "mouse"},
                                                    "actions": actions}]})
        self._cmd("DELETE", "/actions")

    def hover(self, element):
        """Moves the pointer to the middle of the element, without a click."""
        origin = {ELEMENT_KEY: element.id}
        self._cmd("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse",
                                                    "parameters": {"pointerType": "mouse"},
                                                    "actions": [{"type": "pointerMove", "x": 0, "y": 0,
                                                                 "origin": origin}]}]})

    def alert_text(self):
        """Text of the open alert/confirm/prompt; raises WebDriverError when none is open."""
        return self._cmd("GET", "/alert/text")

    def accept_alert(self):
        self._cmd("POST", "/alert/accept", {})

    def dismiss_alert(self):
        self._cmd("POST", "/alert/dismiss", {})

    # -- waiting ---------------------------------------------------------------

    def wait_until(self, predicate, timeout=10, interval=0.1, message=None):
        """Calls predicate until it returns a true value and returns that value.
        Driver errors inside predicate count as 'not yet'."""
        deadline = time.monotonic() + timeout
        last_error = None
        while True:
            try:
                value = predicate()
                if value:
                    return value
            except WebDriverError as e:
                last_error = e
            if time.monotonic() >= deadline:
                detail = f" (last error: {last_error})" if last_error else ""
                text = message() if callable(message) else message
                raise TimeoutError((text or "condition not met") + f" within {timeout}s{detail}")
            time.sleep(interval)

    def wait_for_script(self, script, *args, timeout=10):
        return self.wait_until(lambda: self.execute(script, *args), timeout,
                               message=f"script never returned true: {script!r}")

    def wait_for(self, css, timeout=10):
        return self.wait_until(lambda: self.find(css), timeout,
                               message=f"no element matches {css!r}")

    # -- lifetime --------------------------------------------------------------

    def driver_log(self):
        self._log.flush()
        self._log.seek(0)
        text = self._log.read().decode("utf-8", "replace")
        self._log.seek(0, os.SEEK_END)
        return text

    def quit(self):
        try:
            if self.session_id is not None:
                try:
                    self._request("DELETE", f"/session/{self.session_id}", timeout=15)
                except (OSError, WebDriverError):
                    pass
                self.session_id = None
        finally:
            self._stop_driver()

    def _stop_driver(self):
        if self.driver.poll() is None:
            self.driver.terminate()
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.quit()
        return False
