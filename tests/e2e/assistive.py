"""The page as assistive technology gets it: the accessibility bus in the test's private session,
the tree and its events read with pyatspi, and a screen reader whose speech goes to its log.

These tests run under tests/with-xvfb.sh with VELANTO_AT_BRIDGE=1, which leaves the toolkit's
bridge to the accessibility bus on; the bus itself is started here, inside the private session.
pyatspi is a module of the system's Python (Debian python3-pyatspi).
"""

import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import threading
import time
import tty

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
ORCA = "/usr/bin/orca"
# Nothing of the bridge is left out, and nothing in the environment turns it off.
PAGE_ENV = {"NO_AT_BRIDGE": None}


def _name_has_owner(bus, name):
    answer = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", GLib.Variant("(s)", (name,)), None, Gio.DBusCallFlags.NONE, -1, None)
    return answer.unpack()[0]


def wait_until(predicate, timeout, message, pump=None):
    """Polls predicate until it answers something true; pump runs between tries (the bus's events)."""
    deadline = time.monotonic() + timeout
    while True:
        if pump:
            pump()
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(message() if callable(message) else message)
        time.sleep(0.05)


class AccessibilityBus:
    """The accessibility bus of the private session, up until stop()."""

    def __init__(self):
        if os.environ.get("NO_AT_BRIDGE"):
            raise AssertionError("NO_AT_BRIDGE is set: run under tests/with-xvfb.sh with VELANTO_AT_BRIDGE=1")
        self.launcher = subprocess.Popen([BUS_LAUNCHER, "--launch-immediately"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        wait_until(lambda: _name_has_owner(session, "org.a11y.Bus"), 30, "the accessibility bus did not start")

    def stop(self):
        self.launcher.terminate()
        try:
            self.launcher.wait(10)
        except subprocess.TimeoutExpired:
            self.launcher.kill()


def describe(accessible):
    try:
        return f"[{accessible.getRoleName()} | {accessible.name!r}]"
    except Exception as error:  # noqa: BLE001 - an object gone from the tree
        return f"[gone: {error}]"


class Tree:
    """The program's accessibility tree and the events it sends, read as a screen reader reads them."""

    EVENTS = ("object:state-changed:focused", "object:state-changed:selected", "object:state-changed:expanded",
              "object:property-change:accessible-name", "object:property-change:accessible-description",
              "object:children-changed", "object:text-changed", "object:announcement")

    def __init__(self):
        import pyatspi  # only once the bus is up: the import connects to it

        self.pyatspi = pyatspi
        self.events = []
        self._context = GLib.MainContext.default()
        self._listener = pyatspi.Registry.registerEventListener(self._record, *self.EVENTS)

    def _record(self, event):
        if not event.type.startswith("object:state-changed") or event.detail1 == 1:
            try:
                entry = {"type": event.type, "role": event.source.getRole(), "name": event.source.name or "",
                         "description": event.source.description or "", "source": event.source,
                         "data": event.any_data if isinstance(event.any_data, str) else ""}
            except Exception:  # noqa: BLE001 - the object went away before it was read
                return
            self.events.append(entry)

    def pump(self):
        while self._context.pending():
            self._context.iteration(False)

    def close(self):
        self.pyatspi.Registry.deregisterEventListener(self._record, *self.EVENTS)

    # -- the tree ---------------------------------------------------------------

    def document(self, timeout=60):
        def find():
            desktop = self.pyatspi.Registry.getDesktop(0)
            for index in range(desktop.childCount):
                application = desktop.getChildAtIndex(index)
                if application is not None and application.name == "velanto":
                    documents = self.find_all(application, self.pyatspi.ROLE_DOCUMENT_WEB, "Velanto")
                    if documents:
                        return documents[0]
            return None
        return wait_until(find, timeout, "the page's document is not on the accessibility bus", self.pump)

    def find_all(self, root, role=None, name=None, showing=None):
        """Every descendant of root with the role and name (a string or a compiled pattern) given."""
        pyatspi = self.pyatspi

        def matches(accessible):
            if accessible is None or (role is not None and accessible.getRole() != role):
                return False
            if name is not None:
                value = accessible.name or ""
                if not (name.search(value) if isinstance(name, re.Pattern) else value == name):
                    return False
            if showing is not None and accessible.getState().contains(pyatspi.STATE_SHOWING) != showing:
                return False
            return True
        found = []

        # The tree changes while it is read: an object gone meanwhile is passed over.
        def walk(accessible):
            try:
                count = accessible.childCount
            except Exception:  # noqa: BLE001
                return
            for index in range(count):
                try:
                    child = accessible.getChildAtIndex(index)
                    if child is None:
                        continue
                    if matches(child):
                        found.append(child)
                except Exception:  # noqa: BLE001
                    continue
                walk(child)
        walk(root)
        return found

    def find(self, root, role=None, name=None, showing=None, timeout=20):
        return wait_until(lambda: (self.find_all(root, role, name, showing) or [None])[0], timeout,
                          lambda: f"no {role} named {name!r} in {describe(root)}", self.pump)

    def texts(self, root):
        """The text of root and of everything under it, in tree order, as flat review reads it."""
        found = []

        def walk(accessible):
            try:
                text = accessible.queryText()
                found.append(text.getText(0, -1).replace("\ufffc", "").strip())
            except NotImplementedError:
                pass
            for index in range(accessible.childCount):
                walk(accessible.getChildAtIndex(index))
        walk(root)
        return [text for text in found if text]

    def has_state(self, accessible, state):
        return accessible.getState().contains(state)

    # -- its events -------------------------------------------------------------

    def mark(self):
        """A point in the event record: the waits below look at what came after it."""
        self.pump()
        return len(self.events)

    def focused_since(self, mark):
        self.pump()
        return [e for e in self.events[mark:] if e["type"] == "object:state-changed:focused"]

    def wait_focus(self, mark, predicate, message, timeout=30):
        """The first focus event after mark whose record predicate accepts."""
        def find():
            return next((e for e in self.focused_since(mark) if predicate(e)), None)
        return wait_until(find, timeout, lambda: f"{message}; focus went to: "
                          + ", ".join(f"{e['role'].value_nick} {e['name']!r}" for e in self.focused_since(mark)),
                          self.pump)

    def last_focus(self, mark):
        focused = self.focused_since(mark)
        return focused[-1] if focused else None


class ScreenReader:
    """The screen reader running in the private session. Its speech goes to a generic speech module
    whose command does nothing, over an audio output that plays nothing; what it says is read
    from its debug log. The log is a terminal: the reader never flushes its log file, and a file on
    a terminal is written line by line."""

    SPOKEN = re.compile(r"SPEECH OUTPUT: '(.*)'\s*\{'established")

    def __init__(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="velanto-reader-"))
        self.lines = []
        self.raw = []
        self._master, terminal = os.openpty()
        tty.setraw(terminal)
        self._drain = threading.Thread(target=self._read_log, daemon=True)
        self._drain.start()
        speech = self.root / "config" / "speech-dispatcher"
        (speech / "modules").mkdir(parents=True)
        (speech / "speechd.conf").write_text('AudioOutputMethod "libao"\n'
                                             'AddModule "silent" "sd_generic" "silent.conf"\n'
                                             'DefaultModule silent\n')
        (speech / "modules" / "silent.conf").write_text('GenericExecuteSynth "true"\n'
                                                        'AddVoice "en" "MALE1" "silent"\n')
        (self.root / ".libao").write_text("default_driver=null\n")
        environment = dict(os.environ, HOME=str(self.root), XDG_CONFIG_HOME=str(self.root / "config"),
                           XDG_DATA_HOME=str(self.root / "data"))
        # The reader refuses to start while another of the same user runs (other suites on the
        # same machine): it gets a process namespace of its own, where it is the only one. Its
        # speech service lives and ends there with it.
        isolate = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child=SIGTERM"]
        if os.geteuid() != 0:
            isolate[1:1] = ["--user", "--map-root-user"]
        self.process = subprocess.Popen(isolate + [ORCA, "--user-prefs", str(self.root / "prefs"),
                                                   "--debug-file", os.ttyname(terminal)],
                                        env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Held open here too, so that the terminal is not hung up before the reader opens it.
        self._terminal = terminal
        wait_until(lambda: any("Screen reader on" in line for line in self.spoken()), 90,
                   lambda: f"the screen reader did not start (exit code {self.process.poll()}):\n"
                   + "\n".join(self.raw[-30:]))
        self.read = 0

    def _read_log(self):
        pending = b""
        while True:
            try:
                chunk = os.read(self._master, 65536)
            except OSError:
                return
            if not chunk:
                return
            pending += chunk
            *complete, pending = pending.split(b"\n")
            for line in complete:
                self.raw.append(line.decode("utf-8", "replace"))
                match = self.SPOKEN.search(self.raw[-1])
                if match:
                    self.lines.append(match.group(1))

    def spoken(self):
        return list(self.lines)

    def mark(self):
        self.read = len(self.spoken())
        return self.read

    def wait_said(self, fragment, mark, timeout=30):
        """Every line spoken since mark, once one of them holds fragment."""
        def heard():
            lines = self.spoken()[mark:]
            return lines if any(fragment in line for line in lines) else None
        return wait_until(heard, timeout, lambda: f"never said {fragment!r}; said: {self.spoken()[mark:]!r}")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self._terminal)
        os.close(self._master)
        shutil.rmtree(self.root, ignore_errors=True)


def focus_window(title="Velanto"):
    """Gives the program's window the X input focus, as a window manager does when it is raised."""
    windows = wait_until(lambda: subprocess.run(["xdotool", "search", "--name", f"^{title}$"],
                                                capture_output=True, text=True).stdout.split(),
                         30, f"no window {title!r}")
    for window in windows:
        subprocess.run(["xdotool", "windowfocus", "--sync", window], capture_output=True)
    return windows
