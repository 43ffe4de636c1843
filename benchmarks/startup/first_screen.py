#!/usr/bin/env python3
"""The module calls and the time it takes Velanto to show its first screen.

Velanto runs under WebKitWebDriver on three token set-ups: one stand-in token (four
certificates), three stand-in tokens, and a SoftHSM2 token of 500 certificates. A module between
the card layer and the real one logs every call: OpenSC's pkcs11-spy for SoftHSM2, the card
layer's test proxy (velanto_cert_proxy_module, CERT_PROXY_LOG_FILE) for the stand-in, whose
card-value entry points beside the standard list the spy does not pass on. The first screen
is done when the token's name is in the Information table, its certificates are listed and no
progress display is left. The calls logged up to then are counted by function (the slot
watcher's C_WaitForSlotEvent apart). Then, without the spy and at
TAVRIN_DELAY_MS=5, the time from the program's start to the list drawn on the one-token set-up,
the median of RUNS starts.

usage: first_screen.py BUILD_DIR [RUNS]      (under a display, e.g. tests/with-xvfb.sh)
VELANTO_PROXY_MODULE: the proxy to use (default: BUILD_DIR's own)
"""
import collections
import os
import pathlib
import re
import shutil
import statistics
import sys
import tempfile
import time

BUILD = pathlib.Path(sys.argv[1]).resolve()
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
os.environ["VELANTO_BUILD_DIR"] = str(BUILD)
SOURCE = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
sys.path.insert(0, str(SOURCE / "benchmarks"))
sys.path.insert(0, str(SOURCE / "benchmarks" / "startup"))

import velanto_e2e as e2e  # noqa: E402
from proc_tree import descendants, name_of  # noqa: E402

SPY = pathlib.Path("/usr/lib/x86_64-linux-gnu/pkcs11-spy.so")
PROXY = pathlib.Path(os.environ.get("VELANTO_PROXY_MODULE",
                                    BUILD / "cardlayer" / "tests" / "certs" / "velanto_cert_proxy_module.so"))
TAVRIN = e2e.STAGE_DIR / "lib" / "Brennet" / "libtavrin.so"
CERTS = ["rsa2048.der", "p256.der", "leaf.der", "root-ca.der"]

# True once the first screen is complete: the shown token's name and its list, nothing busy.
READY = """
const name = document.getElementById('table_val1');
const list = document.getElementById('id_slotList_certificate_info');
const cover = document.getElementById('id_cover_background');
return name !== null && name.textContent === arguments[0] &&
       list.children.length >= arguments[1] && getComputedStyle(cover).display === 'none';
"""


def stand_in(count):
    folder = e2e.TokenFolder()
    for i in range(count):
        staging = folder.create(f"t{i}", f"Token {i}")
        for cert in CERTS:
            folder.add(staging, e2e.FIXTURES / cert)
        folder.insert(staging)
    return folder, "Token 0", len(CERTS)


def softhsm(count):
    hsm = e2e.SoftHsm("SoftHSM 500")
    for i in range(count):
        hsm.write(e2e.FIXTURES / "rsa2048.der", "cert", f"cert {i:03d}", f"{i + 1:04x}")
    return hsm, "SoftHSM 500", count


def logged(setup, module, log):
    """The environment that puts the logging module in front of `module`."""
    config = setup.root / "logged-libconf"
    if module == TAVRIN:
        config.write_text(f"module: {PROXY}\n")
        return dict(setup.env(), BN_LIBCONF=str(config), CERT_PROXY_TARGET=str(module),
                    CERT_PROXY_LOG_FILE=str(log))
    config.write_text(f"module: {SPY}\n")
    return dict(setup.env(), BN_LIBCONF=str(config), PKCS11SPY=str(module), PKCS11SPY_OUTPUT=str(log))


def count(text, module):
    if module == TAVRIN:
        calls = collections.Counter(text.split())
    else:
        calls = collections.Counter(re.findall(r"^\d+: (C_\w+)", text, re.M))
    calls.pop("C_WaitForSlotEvent", None)
    return calls


def first_screen_calls(setup, module, label, items):
    """The calls up to the first screen, and up to three seconds later: whatever the page still
    asks for by then (a second pass) shows in the second count, beside the slot watcher's
    polling of a module that cannot wait for slot events (a slot list a second)."""
    log = setup.root / "calls.log"
    log.unlink(missing_ok=True)
    page = e2e.Page(logged(setup, module, log))
    try:
        page.wait(lambda: page.js(READY, label, items), timeout=600, message="no first screen")
        ready = log.read_text(errors="replace")
        time.sleep(3)
        later = log.read_text(errors="replace")
    finally:
        page.close()
    if os.environ.get("FIRST_SCREEN_SEQUENCE"):
        print(ready if module == TAVRIN else "\n".join(re.findall(r"^\d+: C_\w+", ready, re.M)))
    return count(ready, module), count(later, module)


def started_at(session):
    program = [p for p in descendants(session.driver.pid) if name_of(p) == "velanto"][0]
    stat = pathlib.Path(f"/proc/{program}/stat").read_text()
    ticks = int(stat[stat.rindex(")") + 2:].split()[19])
    boot = time.time() - float(pathlib.Path("/proc/uptime").read_text().split()[0])
    return boot + ticks / os.sysconf("SC_CLK_TCK")


def start_to_list(setup, label, items):
    env = dict(setup.env(), TAVRIN_DELAY_MS="5")
    times = []
    for _ in range(RUNS):
        page = e2e.Page(env)
        try:
            page.session.wait_until(lambda: page.js(READY, label, items), timeout=60, interval=0.01)
            times.append((time.time() - started_at(page.session)) * 1000)
        finally:
            page.close()
    return times


def main():
    for path in (SPY, PROXY, TAVRIN, e2e.SOFTHSM_MODULE):
        if not path.exists():
            print(f"first_screen.py: {path} is missing", file=sys.stderr)
            return 1
    with open("/proc/loadavg") as f:
        print(f"load average at start: {' '.join(f.read().split()[:3])} on {os.cpu_count()} cores")
    makers = [("stand-in, 1 token", lambda: stand_in(1), TAVRIN),
              ("stand-in, 3 tokens", lambda: stand_in(3), TAVRIN),
              ("SoftHSM2, 500 certificates", lambda: softhsm(500), e2e.SOFTHSM_MODULE)]
    # FIRST_SCREEN_SETUPS=0,1: only those set-ups (the first is the one timed).
    chosen = os.environ.get("FIRST_SCREEN_SETUPS")
    if chosen:
        makers = [makers[int(i)] for i in chosen.split(",")]
    setups = [(title, *make(), module) for title, make, module in makers]
    try:
        for title, setup, label, items, module in setups:
            calls, later = first_screen_calls(setup, module, label, items)
            parts = ", ".join(f"{name} {n}" for name, n in sorted(calls.items()))
            print(f"{title}: {sum(calls.values())} module calls to the first screen ({parts}); "
                  f"3 s later {sum(later.values())}, of them C_GetAttributeValue "
                  f"{later['C_GetAttributeValue']}, C_GetSlotList {later['C_GetSlotList']}")
        title, setup, label, items, _ = setups[0]
        times = start_to_list(setup, label, items)
        print(f"{title}, TAVRIN_DELAY_MS=5: start to the list drawn, median {statistics.median(times):.0f} ms "
              f"of {len(times)} ({', '.join(f'{t:.0f}' for t in times)})")
    finally:
        for _, setup, _, _, _ in setups:
            setup.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
