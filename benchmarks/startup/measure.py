#!/usr/bin/env python3
"""Start-up time and peak memory of Velanto on the demo token, against a bare WebKitGTK view.

The bare view (bench_bare_view: Velanto's window size and web-context settings, a one-line page)
is the floor that the web engine sets. Both are started by WebKitWebDriver, alternating, in the
same run; the ratios of their medians are what carries from one machine to another.

Time, bare view: from the start of its process to its page's load event. Time, Velanto: from
the start of the velanto process to its first screen (the token's name in the Information
table, and the splash gone), less the 2 s splash that the page always shows; the token is read
behind the splash, so a token read within those 2 s costs nothing here. Memory, over the program and the WebKit processes below it,
sampled every 10 ms from start until ready and a second after: the peak of their summed
proportional sizes (Pss: shared pages divided among the processes that map them, so it falls
when other programs on the machine map the same libraries), the peak of what the group holds
as if it ran alone (its shared pages counted once; what other programs do moves it not), and
the summed peak resident sizes (VmHWM, shared library pages once per process). Processor time
of each process until ready is shown too: the machine's load moves it less than wall time.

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
sys.path.insert(0, str(SOURCE / "benchmarks"))

from proc_tree import cpu_ms, descendants, name_of, program_processes  # noqa: E402
from webdriver import Session  # noqa: E402

SPLASH_MS = 2000
TOKEN_NAME = "Velanto Demo"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

# Installed while the splash is up: notes when the first screen shows, that is when the token's
# name is in the table and the splash has gone (the token is read behind the splash).
WATCH = """
const cell = document.getElementById('table_val1');
const splash = document.querySelector('.splashscreen');
if (splash.classList.contains('display-none')) { return false; }
window.__shownAt = null;
const check = function () {
  if (window.__shownAt === null && cell.textContent === arguments[0] &&
      splash.classList.contains('display-none')) {
    window.__shownAt = performance.timeOrigin + performance.now();
  }
}.bind(null, arguments[0]);
new MutationObserver(check).observe(cell, {childList: true, characterData: true, subtree: true});
new MutationObserver(check).observe(splash, {attributes: true});
window.__phases = {};
// The page's calls from here on, timed: the first native call, and when each answer arrives.
const phases = window.__phases;
const wrap = function (name, asynchronous) {
  const original = window[name];
  window[name] = function (...args) {
    const first = !(name in phases);
    if (first) phases[name] = {called: performance.timeOrigin + performance.now()};
    if (asynchronous && typeof args[args.length - 1] === 'function') {
      const callback = args[args.length - 1];
      args[args.length - 1] = function (...answer) {
        if (first) phases[name].answered = performance.timeOrigin + performance.now();
        return callback(...answer);
      };
    }
    const result = original(...args);
    if (first) phases[name].returned = performance.timeOrigin + performance.now();
    return result;
  };
};
wrap('JS_C_Init', true);
wrap('JS_C_GetSlotList', true);
wrap('JS_C_GetTokenInfo', true);
wrap('JS_C_ExportCertificate', true);
return true;
"""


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


def mappings(pid):
    """Resident KiB of each mapping: file-backed ones by (device, inode, offset), so that a page
    shared inside the group is counted once; anonymous ones by the process."""
    found, key = {}, None
    try:
        with open(f"/proc/{pid}/smaps") as smaps:
            for line in smaps:
                if line.startswith("Rss:"):
                    if key is not None:
                        found[key] = max(found.get(key, 0), int(line.split()[1]))
                elif not line[0].isupper() or ":" not in line.split()[0]:
                    fields = line.split()
                    inode = fields[4] if len(fields) > 4 else "0"
                    key = (fields[3], inode, fields[2]) if inode != "0" else (pid, fields[0])
    except OSError:
        pass
    return found


def group_kib(pids):
    """What the group holds as if it ran alone: shared library and memory-file pages once."""
    union = {}
    for pid in pids:
        for key, kib in mappings(pid).items():
            union[key] = max(union.get(key, 0), kib)
    return sum(union.values())


def start_epoch(pid):
    stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    ticks = int(stat[stat.rindex(")") + 2:].split()[19])
    boot = time.time() - float(pathlib.Path("/proc/uptime").read_text().split()[0])
    return boot + ticks / CLOCK_TICKS


class PssSampler(threading.Thread):
    """Keeps the highest summed Pss of the program and its web processes seen so far."""

    def __init__(self, driver_pid, name):
        super().__init__(daemon=True)
        self.driver_pid, self.name, self.peak_kib, self.running = driver_pid, name, 0, True
        self.peak_without_network_kib = 0
        self.peak_group_kib = 0

    def run(self):
        while self.running:
            programs = [p for p in descendants(self.driver_pid) if name_of(p) == self.name]
            if programs:
                processes = program_processes(programs[0])
                sizes = {p: pss_kib(p) for p in processes}
                self.peak_kib = max(self.peak_kib, sum(sizes.values()))
                self.peak_group_kib = max(self.peak_group_kib, group_kib(processes))
                without_network = sum(k for p, k in sizes.items() if name_of(p) != "WebKitNetworkPr")
                self.peak_without_network_kib = max(self.peak_without_network_kib, without_network)
            time.sleep(0.01)


class Run:
    """One start of a program under the driver, sampled until a second after it is ready."""

    def __init__(self, binary, env):
        self.binary = binary
        self.name = binary.name[:15]
        self.session = Session(str(binary), env=env, timeout=60)
        self.sampler = PssSampler(self.session.driver.pid, self.name)
        self.sampler.start()
        programs = [p for p in descendants(self.session.driver.pid) if name_of(p) == self.name]
        if not programs:
            self.close()
            raise RuntimeError(f"{self.name} is not running under the driver")
        self.program = programs[0]
        self.started = start_epoch(self.program) * 1000

    def ready(self):
        """Called as soon as the program is ready: its processes' processor time so far."""
        self.cpu = {}
        for p in program_processes(self.program):
            name = "program" if p == self.program else name_of(p).replace("WebKit", "").replace("Pr", "")
            self.cpu[name] = self.cpu.get(name, 0) + cpu_ms(p)

    def finish(self):
        time.sleep(1.0)
        self.sampler.running = False
        self.sampler.join()
        processes = program_processes(self.program)
        self.rss = {f"{name_of(p)}[{p}]": peak_kib(p) for p in processes}
        self.pss_mib = self.sampler.peak_kib / 1024
        self.pss_without_network_mib = self.sampler.peak_without_network_kib / 1024
        self.group_mib = self.sampler.peak_group_kib / 1024

    def close(self):
        self.sampler.running = False
        self.session.quit()


NAVIGATION = """const n = performance.getEntriesByType('navigation')[0];
return [performance.timeOrigin, n ? n.domContentLoadedEventStart : 0, n ? n.loadEventEnd : 0]"""


def bare_run(binary, env):
    run = Run(binary, env)
    try:
        run.session.wait_until(lambda: run.session.execute(
            "return document.readyState === 'complete' && "
            "performance.getEntriesByType('navigation')[0].loadEventEnd > 0"), timeout=60, interval=0.02)
        run.ready()
        origin, _, loaded = run.session.execute(NAVIGATION)
        run.elapsed_ms = origin + loaded - run.started
        run.phases = {"page created": origin - run.started}
        run.finish()
        return run
    finally:
        run.close()


def velanto_run(binary, env):
    run = Run(binary, env)
    try:
        if not run.session.execute(WATCH, TOKEN_NAME):
            raise RuntimeError("the splash had gone before the watch was installed")
        shown_at = run.session.wait_until(lambda: run.session.execute("return window.__shownAt"),
                                          timeout=60, interval=0.02)
        run.ready()
        origin, loaded, _ = run.session.execute(NAVIGATION)
        run.elapsed_ms = shown_at - run.started - SPLASH_MS
        run.phases = {"page created": origin - run.started, "document loaded": origin + loaded - run.started,
                      "page part": shown_at - (origin + loaded) - SPLASH_MS}
        calls = run.session.execute("return window.__phases")
        init = calls.get("JS_C_Init", {})
        if init:
            # From the splash's end (the first native call) to the token shown, step by step.
            if "answered" in init:
                run.phases["init answered"] = init["answered"] - init["called"]
            for name, label in (("JS_C_GetSlotList", "slot list"), ("JS_C_GetTokenInfo", "token info")):
                if "answered" in calls.get(name, {}):
                    run.phases[label + " answered"] = calls[name]["answered"] - init["called"]
            run.phases["token shown"] = shown_at - init["called"]
        run.finish()
        return run
    finally:
        run.close()


def describe(run):
    parts = ", ".join(f"{name} {kib / 1024:.0f}" for name, kib in run.rss.items())
    phases = ", ".join(f"{name} {ms:.0f} ms" for name, ms in run.phases.items())
    phases += "; processor ms " + ", ".join(f"{name} {ms:.0f}" for name, ms in run.cpu.items())
    return (f"{run.elapsed_ms:6.0f} ms; Pss peak {run.pss_mib:5.1f} MiB "
            f"({run.pss_without_network_mib:.1f} without the network process), alone "
            f"{run.group_mib:5.1f} MiB; {phases}; "
            f"RSS peaks MiB: {parts}")


def main():
    env = {"TAVRIN_TOKEN_DIR": str(BUILD / "demo" / "tokens"), "BN_LIBCONF": str(BUILD / "demo" / "libconf"),
           "LANG": "en_US.UTF-8"}
    velanto = BUILD / "stage" / "bin" / "velanto"
    bare = BUILD / "benchmarks" / "startup" / "bench_bare_view"
    with open("/proc/loadavg") as f:
        print(f"load average at start: {' '.join(f.read().split()[:3])} on {os.cpu_count()} cores")
    bares, velantos = [], []
    # Alternating, so that a change in the machine's load falls on both alike.
    for index in range(RUNS):
        bares.append(bare_run(bare, env))
        print(f"run {index + 1} bare view: {describe(bares[-1])}")
        velantos.append(velanto_run(velanto, env))
        print(f"run {index + 1} velanto:   {describe(velantos[-1])}")
    median = statistics.median
    bare_ms, velanto_ms = median(r.elapsed_ms for r in bares), median(r.elapsed_ms for r in velantos)
    bare_mib, velanto_mib = median(r.pss_mib for r in bares), median(r.pss_mib for r in velantos)
    bare_net = median(r.pss_without_network_mib for r in bares)
    velanto_net = median(r.pss_without_network_mib for r in velantos)
    with open("/proc/loadavg") as f:
        print(f"load average at end: {' '.join(f.read().split()[:3])}")
    print(f"median of {RUNS}: bare view {bare_ms:.0f} ms from start to its page loaded; velanto "
          f"{velanto_ms:.0f} ms from start to the token information less the splash "
          f"(of which the page, from its document loaded: "
          f"{median(r.phases['page part'] for r in velantos):.0f} ms)")
    steps = [k for k in ("init call", "slot list answered", "token info answered", "token shown")
             if all(k in r.phases for r in velantos)]
    if steps:
        print("median of velanto's steps after the splash, from its first native call: " + ", ".join(
            f"{k} {median(r.phases[k] for r in velantos):.1f} ms" for k in steps))
    print(f"median of when the page exists: bare view {median(r.phases['page created'] for r in bares):.0f} ms, "
          f"velanto {median(r.phases['page created'] for r in velantos):.0f} ms after the process started; "
          f"velanto's document loaded {median(r.phases['document loaded'] for r in velantos):.0f} ms")
    def cpu(runs):
        return median(sum(r.cpu.values()) for r in runs)
    names = sorted(set(k for r in bares + velantos for k in r.cpu))
    print(f"median processor time until ready: bare view {cpu(bares):.0f} ms, velanto {cpu(velantos):.0f} ms "
          f"(ratio {cpu(velantos) / cpu(bares):.2f}); by process, bare / velanto: " + ", ".join(
              f"{n} {median(r.cpu.get(n, 0) for r in bares):.0f} / {median(r.cpu.get(n, 0) for r in velantos):.0f}"
              for n in names))
    time_ratio = velanto_ms / bare_ms
    # Each start of Velanto against the bare view's start just before it: under a load that
    # changes during the run, these pairs see the same machine.
    pairs = median(v.elapsed_ms / b.elapsed_ms for b, v in zip(bares, velantos))
    print(f"time ratio velanto / bare view: {time_ratio:.2f} of the medians, {pairs:.2f} median of "
          f"the run pairs (goal <= 1.15: {'met' if max(time_ratio, pairs) <= 1.15 else 'NOT met'})")
    memory_ratio = velanto_mib / bare_mib
    print(f"median peak proportional memory with web processes: bare view {bare_mib:.1f} MiB, "
          f"velanto {velanto_mib:.1f} MiB; ratio {memory_ratio:.2f} "
          f"(goal <= 1.10: {'met' if memory_ratio <= 1.10 else 'NOT met'}); "
          f"without the network process {bare_net:.1f} / {velanto_net:.1f} MiB, "
          f"ratio {velanto_net / bare_net:.2f}")
    bare_alone, velanto_alone = median(r.group_mib for r in bares), median(r.group_mib for r in velantos)
    alone_ratio = velanto_alone / bare_alone
    print(f"median peak memory of the group alone (its shared pages counted once, whatever other "
          f"programs share them): bare view {bare_alone:.1f} MiB, velanto {velanto_alone:.1f} MiB; "
          f"ratio {alone_ratio:.2f} (goal <= 1.10: {'met' if alone_ratio <= 1.10 else 'NOT met'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
