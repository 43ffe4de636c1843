#!/usr/bin/env python3
"""Idle cost: processor time of Velanto and its web processes while a token is present and
nothing happens, over a period (60 s unless told), with the stand-in module (its slot watcher
waits in C_WaitForSlotEvent) and with SoftHSM2 (no blocking wait: the watcher polls), beside
the bare WebKitGTK view of the start-up benchmark idling as long in the same run.
Goal: below 0.5 % of one core for Velanto with its web processes.

usage: measure.py BUILD_DIR [SECONDS]
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

BUILD = pathlib.Path(sys.argv[1]).resolve()
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
SOURCE = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tests" / "webdriver"))
sys.path.insert(0, str(SOURCE / "benchmarks"))

from proc_tree import cpu_ms, descendants, name_of, program_processes  # noqa: E402
from webdriver import Session  # noqa: E402

SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
GOAL_PERCENT = 0.5
SETTLE_S = 3.0  # after the token is shown: the listing's answer and the last frames


def program_of(session, name):
    programs = [p for p in descendants(session.driver.pid) if name_of(p) == name]
    if not programs:
        raise RuntimeError(f"{name} is not running under the driver")
    return programs[0]


def idle(session, program):
    processes = program_processes(program)
    before = {p: cpu_ms(p) for p in processes}
    time.sleep(SECONDS)
    used = {f"{name_of(p)}[{p}]": cpu_ms(p) - before[p] for p in processes}
    total = sum(used.values())
    return total / (SECONDS * 1000) * 100, used


def report(label, percent, used, goal=True):
    parts = ", ".join(f"{name} {ms:.0f} ms" for name, ms in used.items())
    verdict = f" (goal < {GOAL_PERCENT} %: {'met' if percent < GOAL_PERCENT else 'NOT met'})" if goal else ""
    print(f"{label}: {percent:.3f} % of one core over {SECONDS:.0f} s{verdict}; {parts}", flush=True)


def velanto_idle(env, token_name):
    with Session(str(BUILD / "stage" / "bin" / "velanto"), env=env, timeout=60) as session:
        session.wait_until(lambda: session.execute(
            "const c = document.getElementById('table_val1'); return c && c.textContent === arguments[0]",
            token_name), timeout=60, interval=0.2)
        time.sleep(SETTLE_S)
        return idle(session, program_of(session, "velanto"))


def bare_idle():
    with Session(str(BUILD / "benchmarks" / "startup" / "bench_bare_view"), timeout=60) as session:
        session.wait_until(lambda: session.execute("return document.readyState === 'complete'"),
                           timeout=60, interval=0.2)
        time.sleep(SETTLE_S)
        return idle(session, program_of(session, "bench_bare_view"))


def main():
    with open("/proc/loadavg") as f:
        print(f"load average at start: {' '.join(f.read().split()[:3])} on {os.cpu_count()} cores")
    report("bare view, idle", *bare_idle(), goal=False)

    stand_in = {"TAVRIN_TOKEN_DIR": str(BUILD / "demo" / "tokens"), "BN_LIBCONF": str(BUILD / "demo" / "libconf"),
                "LANG": "en_US.UTF-8"}
    report("velanto, stand-in token (blocking wait)", *velanto_idle(stand_in, "Velanto Demo"))

    if not pathlib.Path(SOFTHSM_MODULE).exists():
        print(f"SoftHSM2 not installed ({SOFTHSM_MODULE}): left out")
        return 0
    root = pathlib.Path(tempfile.mkdtemp(prefix="velanto-idle-"))
    try:
        (root / "tokens").mkdir()
        conf = root / "softhsm2.conf"
        conf.write_text(f"directories.tokendir = {root / 'tokens'}\nobjectstore.backend = file\n"
                        "log.level = ERROR\n")
        (root / "libconf").write_text(f"module: {SOFTHSM_MODULE}\n")
        subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", "Idle bench", "--so-pin",
                        "87654321", "--pin", "1234"], env=dict(os.environ, SOFTHSM2_CONF=str(conf)),
                       check=True, stdout=subprocess.DEVNULL)
        softhsm = {"SOFTHSM2_CONF": str(conf), "BN_LIBCONF": str(root / "libconf"), "LANG": "en_US.UTF-8"}
        report("velanto, SoftHSM2 token (polling)", *velanto_idle(softhsm, "Idle bench"))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    with open("/proc/loadavg") as f:
        print(f"load average at end: {' '.join(f.read().split()[:3])}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
