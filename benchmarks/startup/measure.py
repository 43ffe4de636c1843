#!/usr/bin/env python3
"""Start-up time and peak memory of Velanto on the demo token.

Time: from the start of the velanto process to the token's name in the Information table, less
the 2 s splash that the page always shows. Memory, two ways, over velanto and the WebKit processes
below it: the sum of their peak resident sizes (VmHWM), which counts the pages of shared libraries
once per process, and the peak of their summed proportional sizes (Pss, shared pages divided among
the processes that map them), sampled every 20 ms from start until the token is shown and a second
after: what the program with its web processes really holds.

usage: measure.py BUILD_DIR [RUNS]
"""
import os
import pathlib
import statistics
import sys
import threading
import time

BUILD = pathlib.Path(sys.argv[1]).resolve()
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
SOURCE = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tests" / "webdriver"))

from webdriver import Session  # noqa: E402

SPLASH_MS = 2000
TOKEN_NAME = "Velanto Demo"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

# Installed while the splash is up: notes when the token's name is written into the table.
WATCH = """
const cell = document.getElementById('table_val1');
if (cell.textContent === arguments[0]) { return false; }
window.__shownAt = null;
new MutationObserver(function () {
  if (window.__shownAt === null && cell.textContent === arguments[0]) {
    window.__shownAt = performance.timeOrigin + performance.now();
  }
}.bind(null, arguments[0])).observe(cell, {childList: true, characterData: true, subtree: true});
return true;
"""


def children():
    table = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        table.setdefault(int(fields[1]), []).append(int(entry.name))
    return table


def descendants(pid):
    table, found, todo = children(), [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(table.get(current, []))
    return found


def name_of(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


def peak_kib(pid):
    try:
        for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def pss_kib(pid):
    """Proportional share: shared libraries counted once across the processes."""
    try:
        for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def start_epoch(pid):
    stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    ticks = int(stat[stat.rindex(")") + 2:].split()[19])
    boot = time.time() - float(pathlib.Path("/proc/uptime").read_text().split()[0])
    return boot + ticks / CLOCK_TICKS


def program_processes(root):
    return [p for p in descendants(root) if name_of(p) == "velanto" or name_of(p).startswith("WebKit")]


class PssSampler(threading.Thread):
    """Keeps the highest summed Pss of velanto and its web processes seen so far."""

    def __init__(self, driver_pid):
        super().__init__(daemon=True)
        self.driver_pid, self.peak_kib, self.running = driver_pid, 0, True
        self.peak_without_network_kib = 0

    def run(self):
        while self.running:
            programs = [p for p in descendants(self.driver_pid) if name_of(p) == "velanto"]
            if programs:
                sizes = {p: pss_kib(p) for p in program_processes(programs[0])}
                self.peak_kib = max(self.peak_kib, sum(sizes.values()))
                without_network = sum(k for p, k in sizes.items() if name_of(p) != "WebKitNetworkPr")
                self.peak_without_network_kib = max(self.peak_without_network_kib, without_network)
            time.sleep(0.02)


def one_run(env):
    with Session(str(BUILD / "stage" / "bin" / "velanto"), env=env, timeout=60) as session:
        sampler = PssSampler(session.driver.pid)
        sampler.start()
        programs = [p for p in descendants(session.driver.pid) if name_of(p) == "velanto"]
        if not programs:
            raise RuntimeError("velanto is not running under the driver")
        program = programs[0]
        if not session.execute(WATCH, TOKEN_NAME):
            raise RuntimeError("the token was shown before the watch was installed")
        shown_at = session.wait_until(lambda: session.execute("return window.__shownAt"), timeout=60)
        started = start_epoch(program) * 1000
        elapsed_ms = shown_at - started - SPLASH_MS
        origin, loaded = session.execute(
            "const n = performance.getEntriesByType('navigation')[0];"
            "return [performance.timeOrigin, n ? n.domContentLoadedEventStart : 0]")
        phases = {"page created": origin - started, "document loaded": origin + loaded - started,
                  "token shown": shown_at - started}
        time.sleep(1.0)
        sampler.running = False
        sampler.join()
        processes = program_processes(program)
        memory = {f"{name_of(p)}[{p}]": peak_kib(p) for p in processes}
        phases["page part"] = shown_at - (origin + loaded) - SPLASH_MS
        phases["pss without network"] = sampler.peak_without_network_kib / 1024
        return elapsed_ms, sum(memory.values()) / 1024, memory, phases, sampler.peak_kib / 1024


def main():
    env = {"TAVRIN_TOKEN_DIR": str(BUILD / "demo" / "tokens"), "BN_LIBCONF": str(BUILD / "demo" / "libconf"),
           "LANG": "en_US.UTF-8"}
    times, peaks, shares, page_parts = [], [], [], []
    for index in range(RUNS):
        elapsed_ms, peak_mib, detail, phases, pss_mib = one_run(env)
        times.append(elapsed_ms)
        peaks.append(peak_mib)
        shares.append(pss_mib)
        page_parts.append(phases["page part"])
        parts = ", ".join(f"{name} {kib / 1024:.0f} MiB" for name, kib in detail.items())
        print(f"run {index + 1}: {elapsed_ms:6.0f} ms to token information (after the splash), "
              f"peak {peak_mib:5.1f} MiB ({parts})")
        print(f"       page created at {phases['page created']:.0f} ms, document loaded at "
              f"{phases['document loaded']:.0f} ms, token shown at {phases['token shown']:.0f} ms; "
              f"peak proportional memory {pss_mib:.1f} MiB "
              f"({phases['pss without network']:.1f} MiB without the network process)")
    median_ms, median_mib = statistics.median(times), statistics.median(peaks)
    print(f"median of {RUNS}: {median_ms:.0f} ms from start to token information less the splash "
          f"(goal < 500 ms: {'met' if median_ms < 500 else 'NOT met'}); of which the page, from its "
          f"document loaded to the token shown less the splash: {statistics.median(page_parts):.0f} ms")
    median_pss = statistics.median(shares)
    print(f"median of {RUNS}: {median_pss:.1f} MiB peak proportional memory of velanto with its web "
          f"processes (goal < 200 MiB: {'met' if median_pss < 200 else 'NOT met'}); "
          f"{median_mib:.1f} MiB summed peak RSS (shared library pages counted once per process)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
