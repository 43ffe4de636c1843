"""X11 helpers for the shell's end-to-end tests: find a program's window, read its
geometry and hints (xdotool, xwininfo, xprop) and ask it to close as a window manager would."""

import ctypes
import ctypes.util
import re
import subprocess
import time


def _run(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=20)


def visible_windows(pid):
    """Ids of the mapped top-level windows that belong to process pid."""
    out = _run("xdotool", "search", "--onlyvisible", "--pid", str(pid)).stdout
    return [int(line) for line in out.split()]


def wait_for_window(pid, timeout=30, process=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise AssertionError(f"process ended with status {process.returncode} before "
                                 "showing a window")
        windows = visible_windows(pid)
        if windows:
            return windows[0]
        time.sleep(0.1)
    raise AssertionError(f"no window of pid {pid} within {timeout}s")


def geometry(window):
    """(x, y, width, height) of the window on the screen."""
    out = _run("xwininfo", "-id", str(window)).stdout
    values = {}
    for key, label in (("x", "Absolute upper-left X"), ("y", "Absolute upper-left Y"),
                       ("width", "Width"), ("height", "Height")):
        match = re.search(rf"^\s*{label}:\s*(-?\d+)", out, re.M)
        if not match:
            raise AssertionError(f"xwininfo gave no {label}:\n{out}")
        values[key] = int(match.group(1))
    return values["x"], values["y"], values["width"], values["height"]


def title(window):
    out = _run("xprop", "-id", str(window), "_NET_WM_NAME").stdout
    match = re.search(r'= "(.*)"', out)
    return match.group(1) if match else None


def size_hints(window):
    """{'min': (w, h), 'max': (w, h)} from WM_NORMAL_HINTS, where present."""
    out = _run("xprop", "-id", str(window), "WM_NORMAL_HINTS").stdout
    hints = {}
    for key in ("minimum", "maximum"):
        match = re.search(rf"program specified {key} size: (\d+) by (\d+)", out)
        if match:
            hints[key[:3]] = (int(match.group(1)), int(match.group(2)))
    return hints


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def request_close(window):
    """Sends WM_DELETE_WINDOW, as the window manager does when the close button is clicked."""
    xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                ctypes.POINTER(_Event)]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = xlib.XOpenDisplay(None)
    if not display:
        raise AssertionError("cannot open the X display")
    try:
        event = _Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        if not xlib.XSendEvent(display, window, 0, 0, ctypes.byref(event)):
            raise AssertionError("XSendEvent failed")
        xlib.XFlush(display)
    finally:
        xlib.XCloseDisplay(display)


def wait_for_named_window(name, timeout=20):
    """First mapped window titled exactly name."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        out = _run("xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(name)}$").stdout
        if out.split():
            return int(out.split()[0])
        time.sleep(0.1)
    raise AssertionError(f"no window titled {name!r} within {timeout}s")


def transient_for(window):
    out = _run("xprop", "-id", str(window), "WM_TRANSIENT_FOR").stdout
    match = re.search(r"window id # (0x[0-9a-f]+)", out)
    return int(match.group(1), 16) if match else None


def is_modal(window):
    return "_NET_WM_STATE_MODAL" in _run("xprop", "-id", str(window), "_NET_WM_STATE").stdout


def type_into(window, *keys_or_text):
    """Focuses window, then types each item: ("key", "Return") presses a key, a string is typed.
    A character outside ASCII goes through GTK's own Unicode entry (Ctrl+Shift+U, its hex code,
    space): xdotool would type it through a keycode it remaps for the moment, which a client
    busy under load can read after the mapping went back, losing the character."""
    _run("xdotool", "windowfocus", "--sync", str(window))
    for item in keys_or_text:
        if isinstance(item, tuple):
            _run("xdotool", "key", "--clearmodifiers", item[1])
        else:
            for run in re.findall(r"[\x00-\x7f]+|[^\x00-\x7f]", item):
                if run.isascii():
                    _run("xdotool", "type", "--delay", "15", run)
                else:
                    _run("xdotool", "key", "--clearmodifiers", "ctrl+shift+u")
                    _run("xdotool", "type", "--delay", "15", f"{ord(run):x}")
                    _run("xdotool", "key", "--clearmodifiers", "space")
        time.sleep(0.4)


def visible_windows_named(name):
    out = _run("xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(name)}$").stdout
    return [int(line) for line in out.split()]


def wait_for_window_named_of(pid, name, timeout=20):
    """First mapped window of process pid titled exactly name."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        mine = set(visible_windows(pid))
        for window in visible_windows_named(name):
            if window in mine:
                return window
        time.sleep(0.1)
    raise AssertionError(f"no window of pid {pid} titled {name!r} within {timeout}s")


def resize(window, width, height):
    _run("xdotool", "windowsize", str(window), str(width), str(height))


def focus(window):
    _run("xdotool", "windowraise", str(window))
    _run("xdotool", "windowfocus", "--sync", str(window))


def focused():
    out = _run("xdotool", "getwindowfocus").stdout.strip()
    return int(out) if out.isdigit() else None


def stacking(windows):
    """The given top-level windows from the bottom of the screen's stack to its top."""
    out = _run("xwininfo", "-root", "-children").stdout
    # xwininfo lists the topmost child first.
    order = [int(match.group(1), 16) for match in re.finditer(r"^\s+(0x[0-9a-f]+) ", out, re.M)]
    return [window for window in reversed(order) if window in windows]
