"""Shared pieces of the end-to-end tests: token folders, the program under WebDriver, page probes.

The build passes its paths through the environment (see CMakeLists.txt beside this file).
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = pathlib.Path(os.environ.get("VELANTO_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "webdriver"))

from webdriver import Session  # noqa: E402

BUILD_DIR = pathlib.Path(os.environ.get("VELANTO_BUILD_DIR", SOURCE_DIR / "build"))
STAGE_DIR = BUILD_DIR / "stage"
VELANTO = STAGE_DIR / "bin" / "velanto"
TAVRIN_TOKEN = STAGE_DIR / "bin" / "tavrin-token"
FIXTURES = pathlib.Path(os.environ.get("VELANTO_FIXTURES_DIR", BUILD_DIR / "fixtures"))
SOFTHSM_MODULE = pathlib.Path("/usr/lib/softhsm/libsofthsm2.so")
P12_PASSWORD = "test1234"

USER_PIN = "1234"
ADMIN_PIN = "12345678"
SIGN_PIN = "5678"

CKR_PIN_INCORRECT = 0xA0
SPLASH_SECONDS = 2.0


SKIPPED = 77


def require_built(softhsm=False):
    """Leaves with CTest's skip code when a piece of the program is not built, so that a missing
    piece is reported as not run rather than as passing."""
    needed = [VELANTO, TAVRIN_TOKEN, STAGE_DIR / "lib" / "Brennet" / "libtavrin.so",
              STAGE_DIR / "share" / "velanto" / "locales" / "en-US.json", FIXTURES / "rsa2048.der"]
    if softhsm:
        needed.append(SOFTHSM_MODULE)
    missing = [str(p) for p in needed if not pathlib.Path(p).exists()]
    if missing:
        print("not built: " + ", ".join(missing), file=sys.stderr)
        sys.exit(SKIPPED)


def run(*command, env=None, check=True):
    result = subprocess.run([str(c) for c in command], env=env, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise AssertionError(f"{command} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result


def policy_record(min_length, max_length, allowed=0x01):
    """A full-form PIN policy with length limits and allowed character sets, every other rule absent."""
    record = bytearray(22)
    record[0:2] = (1).to_bytes(2, "little")
    record[3], record[4], record[5] = min_length, max_length, allowed
    record[8] = record[9] = record[13] = record[14] = 0xFF
    return bytes(record)


def descendants(pid):
    """Every process below pid, children first."""
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout
    found = []
    for child in (int(p) for p in out.split()):
        found += [child] + descendants(child)
    return found


def command_name(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


def alive(pid):
    """True while the process runs (a zombie has ended)."""
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_until_gone(pid, timeout, message):
    """Waits for the process to end; AssertionError(message) when it still runs after timeout."""
    deadline = time.monotonic() + timeout
    while alive(pid):
        if time.monotonic() > deadline:
            raise AssertionError(message)
        time.sleep(0.05)


def wait_for_file_text(path, text, timeout, message):
    """Waits until the file holds text (the shell writes the page's text there once the page's
    process is gone and WebDriver cannot read it)."""
    path = pathlib.Path(path)
    deadline = time.monotonic() + timeout
    while text not in (path.read_text() if path.exists() else ""):
        if time.monotonic() > deadline:
            raise AssertionError(message)
        time.sleep(0.2)


class TokenFolder:
    """A private token folder for the stand-in module and the configuration that points at it."""

    def __init__(self, lib_dir=STAGE_DIR / "lib", tool=TAVRIN_TOKEN):
        """lib_dir: the folder that holds Brennet/libtavrin.so; tool: the tavrin-token to use."""
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="velanto-e2e-"))
        self.tokens = self.root / "tokens"
        self.tokens.mkdir()
        self.config = self.root / "libconf"
        self.config.write_text(f"lib: {lib_dir}\n")
        self.tool_path = tool

    def env(self):
        return {"TAVRIN_TOKEN_DIR": str(self.tokens), "BN_LIBCONF": str(self.config)}

    def tool(self, *args, check=True):
        environment = dict(os.environ, **self.env())
        return run(self.tool_path, *args, env=environment, check=check)

    def path(self, name):
        return self.tokens / f"{name}.token"

    def create(self, name, label, *, sign=True, policy=None, extra=()):
        """Creates a token file outside the folder and moves it in, so it appears whole.
        policy: the 22-byte record (see policy_record) given to all three PINs."""
        staging = self.root / f"{name}.token"
        args = ["create", staging, "--label", label, "--serial", f"SN-{name.upper()}",
                "--user-pin", USER_PIN, "--so-pin", ADMIN_PIN]
        if sign:
            args += ["--sign-pin", SIGN_PIN]
        if policy:
            for pin in ("user", "admin", "sign"):
                args += ["--policy", f"{pin}={policy.hex()}"]
        self.tool(*args, *extra)
        return staging

    def add(self, token_file, cert, key=None, label=None):
        args = ["add", token_file, "--cert", cert]
        if key:
            args += ["--key", key]
        if label:
            args += ["--label", label]
        self.tool(*args)

    def insert(self, token_file):
        target = self.tokens / pathlib.Path(token_file).name
        shutil.move(str(token_file), target)
        return target

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class SoftHsm:
    """A SoftHSM2 token in a private folder, reached through the configuration key "module"."""

    SO_PIN = "87654321"

    def __init__(self, label="SoftHSM e2e", blank=False):
        """blank: only the module's spare slot, with nothing set up on it."""
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="velanto-softhsm-"))
        (self.root / "tokens").mkdir()
        self.softhsm_conf = self.root / "softhsm2.conf"
        self.softhsm_conf.write_text(f"directories.tokendir = {self.root / 'tokens'}\n"
                                     "objectstore.backend = file\nlog.level = ERROR\n")
        self.config = self.root / "libconf"
        self.config.write_text(f"module: {SOFTHSM_MODULE}\n")
        if not blank:
            run("softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", self.SO_PIN,
                "--pin", USER_PIN, env=dict(os.environ, SOFTHSM2_CONF=str(self.softhsm_conf)))

    def env(self):
        return {"SOFTHSM2_CONF": str(self.softhsm_conf), "BN_LIBCONF": str(self.config)}

    def write(self, der_file, object_type, label, object_id):
        run("pkcs11-tool", "--module", SOFTHSM_MODULE, "--login", "--pin", USER_PIN,
            "--write-object", der_file, "--type", object_type, "--label", label, "--id", object_id,
            env=dict(os.environ, **self.env()))

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


PAGE_ERROR = "Velanto page error:"


def page_error_reports(output):
    """The page errors in a program's standard error: each a line that starts with PAGE_ERROR
    and the indented lines (its stack) that follow it."""
    reports = []
    inside = False
    for line in output.splitlines():
        if line.startswith(PAGE_ERROR):
            reports.append(line)
            inside = True
        elif inside and line.startswith("    "):
            reports[-1] += "\n" + line
        else:
            inside = False
    return reports


class Page:
    """The running program, seen through WebDriver, with probes of the page's own elements.

    Closing it fails the test when the page wrote an error to standard error meanwhile (an
    exception or a rejected promise that page code let escape), unless the test said it expects
    them (page_errors_expected, or expect_page_errors())."""

    def __init__(self, env, lang="en_US.UTF-8", extra_env=None, program=VELANTO, args=(),
                 page_errors_expected=False):
        self.page_errors_expected = page_errors_expected
        environment = {"LANG": lang, "LC_ALL": None, "LC_MESSAGES": None, "LANGUAGE": None}
        environment.update(env)
        environment.update(extra_env or {})
        self.started = time.monotonic()
        # Under a full parallel run a WebKit start can take well over a minute.
        self.session = Session(str(program), args=args, env=environment, timeout=150)

    def close(self):
        self.session.quit()
        errors = self.page_errors()
        if errors and not self.page_errors_expected:
            raise AssertionError(f"the page wrote {len(errors)} error(s) to standard error:\n"
                                 + "\n".join(errors))

    def page_errors(self):
        """The page errors the program wrote to standard error so far, each with its stack."""
        return page_error_reports(self.session.driver_log())

    def expect_page_errors(self):
        """The test causes page errors on purpose: closing does not fail on them."""
        self.page_errors_expected = True

    def program(self):
        """The program's process, which the driver started."""
        children = subprocess.run(["pgrep", "-P", str(self.session.driver.pid)], capture_output=True,
                                  text=True).stdout.split()
        if not children:
            raise AssertionError("the driver started no program")
        return int(children[0])

    def web_processes(self):
        return [p for p in descendants(self.program()) if command_name(p).startswith("WebKitWebProces")]

    # -- probes ---------------------------------------------------------------

    def js(self, script, *args):
        return self.session.execute(script, *args)

    def ask(self, name, *args):
        """Calls the native function `name` with `args` and its callback: the callback's arguments."""
        return self.session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window[arguments[0]](...Array.from(arguments).slice(1, -1), (...answer) => done(answer));",
            name, *args)

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent", element_id)

    def shown(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]);"
                       "return !!e && getComputedStyle(e).display !== 'none' && e.offsetParent !== null",
                       element_id)

    def enabled(self, element_id):
        return self.js("return !document.getElementById(arguments[0]).disabled", element_id)

    def row_value(self, title_cell_id):
        return self.js("return document.getElementById(arguments[0]).nextElementSibling.textContent",
                       title_cell_id)

    def policy_lines(self, box_id):
        """The PIN policy lines of a box, once they have come from the card (the box is busy
        until then)."""
        self.wait(lambda: not self.js("return document.getElementById(arguments[0]).hasAttribute('aria-busy')",
                                      box_id), 30, f"the policy box {box_id} stayed busy")
        return self.js("return Array.from(document.getElementById(arguments[0]).querySelectorAll('p'))"
                       ".map(p => p.textContent)", box_id)

    def visible_tabs(self):
        return self.js("return Array.from(document.querySelectorAll('.tab_strip .tab'))"
                       ".filter(t => getComputedStyle(t).display !== 'none').map(t => t.id)")

    def alert(self):
        return self.js("const bar = document.getElementById('id_notify');"
                       "return !bar.classList.contains('shown') ? null :"
                       " {text: document.getElementById('id_notify_message').textContent,"
                       "  color: getComputedStyle(bar).backgroundColor}")

    def progress_shown(self):
        return self.js("return getComputedStyle(document.getElementById('id_progress_background')).display"
                       " !== 'none'")

    def busy(self):
        """The cover is up, or the splash still is: the token is read behind it."""
        return self.js("return getComputedStyle(document.getElementById('id_cover_background')).display"
                       " !== 'none' || !document.querySelector('.splashscreen').classList.contains('display-none')")

    def wait(self, predicate, timeout=30, message=None):
        return self.session.wait_until(predicate, timeout=timeout, message=message)

    def wait_alert(self, timeout=30):
        return self.wait(self.alert, timeout, "no alert appeared")

    def wait_alert_text(self, text, timeout=30):
        """The alert once it reads `text` (a refused login's alert gains the PIN state)."""
        self.wait(lambda: (self.alert() or {}).get("text") == text, timeout,
                  f"no alert {text!r}; last: {self.alert()!r}")
        return self.alert()

    def record_alerts(self):
        """From now on every alert is also kept in the page, so that one shown for its 3 s while a
        loaded machine answered slowly is not missed."""
        self.js("if (!window.__alertLog) { window.__alertLog = []; const show = window.ShowNotification;"
                " window.ShowNotification = function (msg, color) {"
                "   window.__alertLog.push(String(msg)); return show(msg, color); }; }")

    def next_alert(self, timeout=30):
        """The text of the oldest alert that record_alerts kept and nobody took yet."""
        return self.wait(lambda: self.js("const log = window.__alertLog;"
                                         "return log && log.length ? log.shift() : null"),
                         timeout, "no alert appeared")

    def wait_idle(self, timeout=40):
        self.wait(lambda: not self.busy(), timeout, "the progress box never closed")

    def wait_token(self, name, timeout=60):
        self.wait(lambda: self.row_value("id_token_info1") == name, timeout,
                  f"token {name!r} never appeared")
        self.wait_idle()

    def dismiss_alert(self):
        self.js("NotifyHidden()")

    def certificate_labels(self, list_id="id_slotList_certificate_management"):
        return self.js("return Array.from(document.querySelectorAll('#' + arguments[0] + ' > li > .caret'))"
                       ".map(c => c.textContent)", list_id)

    # -- actions --------------------------------------------------------------

    def control(self, element_id, timeout=30, disabled=False):
        """The element once the holder could use it: shown, enabled (disabled: disabled), not
        under a cover, dialog or menu, and at rest. Looked up anew at each look, since screens
        make their parts anew."""
        memory = {}

        def ready():
            element = self.session.find("#" + element_id)
            return element if element.ready_now(memory, disabled) else None

        return self.wait(ready, timeout, lambda: f"#{element_id} never ready ({memory.get('state')});"
                                                 f" {self.situation()}")

    def situation(self):
        """What the page shows now, for a failure's message: the alert, and whether it is busy."""
        try:
            return f"alert {self.alert()!r}, busy {self.busy()}, progress {self.progress_shown()}"
        except Exception as e:  # the page may be gone
            return f"the page does not answer: {e}"

    def click(self, element_id):
        self.control(element_id).click(wait=False)

    def click_disabled(self, element_id):
        """A click on a control that is shown but disabled, to show that it does nothing."""
        self.control(element_id, disabled=True).click(wait=False)

    def type(self, element_id, text):
        field = self.control(element_id)
        field.clear(wait=False)
        field.send_keys(text, wait=False)

    def login(self, pin, admin=False):
        self.js("const s = document.getElementById('id_pin_type');"
                "if (s.value !== arguments[0]) { s.value = arguments[0]; s.dispatchEvent(new Event('change')); }",
                "0" if admin else "1")
        self.type("id_pin_value", pin)
        self.click("id_login_btn")
        self.wait_idle()

    def logout(self):
        self.click("id_logout_btn")
        self.wait_idle()

    def choose_certificate(self, label):
        for caption in self.session.find_all("#id_slotList_certificate_management .caret"):
            if caption.text == label:
                # An item below the list's fold is not drawn until it is scrolled to.
                self.js("arguments[0].scrollIntoView({block: 'nearest'})", caption)
                caption.click()
                return
        raise AssertionError(f"certificate {label!r} is not listed")

    def screenshot(self, path):
        pathlib.Path(path).write_bytes(self.session.screenshot())


def failure_text(texts, head_key, code, reason):
    """A refused operation's alert: what failed, why in words, and the code for support."""
    return f"{texts[head_key]} {reason} {texts['FAILURE_CODE'].format(code=format(code, 'X'))}"


def tries_text(texts, tries):
    """What an alert adds about a wrong PIN's tries: a count, or the state the token's flags tell."""
    if tries == 0 or tries == "locked":
        return texts["FAILURE_PIN_NOW_BLOCKED"]
    if tries == 1 or tries == "finalTry":
        return texts["FAILURE_ONE_TRY_LEFT"]
    if tries == "countLow":
        return texts["FAILURE_FEW_TRIES_LEFT"]
    return texts["FAILURE_TRIES_LEFT"].format(count=tries)


def login_failure_text(texts, tries, head_key="LOGIN_FAILED", wrong_key="FAILURE_PIN_INCORRECT"):
    """A wrong PIN's alert: the failure, then what the token says of the PIN's tries."""
    return failure_text(texts, head_key, CKR_PIN_INCORRECT, texts[wrong_key] + " " + tries_text(texts, tries))


AXE_SOURCE = SOURCE_DIR / "tests" / "accessibility" / "node_modules" / "axe-core" / "axe.min.js"


def axe_violations(page):
    """Runs the accessibility engine on the page as it is now and answers its violations as
    {rule: [impact, [selectors]]}. The engine is injected through WebDriver; the page never carries it."""
    if not page.js("return typeof window.axe === 'object'"):
        page.js(AXE_SOURCE.read_text(encoding="utf-8") + "\nreturn true;")
    return page.session.execute_async(
        "const done = arguments[arguments.length - 1];"
        "axe.run(document, {resultTypes: ['violations']}).then(r => done(Object.fromEntries("
        "  r.violations.map(v => [v.id, [v.impact, v.nodes.map(n => n.target.join(' '))]]))),"
        "  e => done({engine: ['error', [String(e)]]}));")
