#!/usr/bin/env python3
"""The page's side of a large certificate listing, in Velanto on stand-in tokens.

For each token file: Velanto starts on it (every module call delayed by TAVRIN_DELAY_MS), and
the page notes when the listing's answer reaches it, when its callback returns and when the
first frame that holds the whole list has been rendered; a 4 ms timer and a frame loop note the longest
gap of the main thread from the answer until the list is drawn and half a second after. Then
the Information screen's certificate box is scrolled from top to bottom and back, a step a
frame, and the longest frame interval is noted. Goals: the list drawn within 100 ms of the
answer (500 items), no main-thread gap above 50 ms, no scroll frame above 50 ms.

usage: page_scale.py BUILD_DIR TOKEN_FILE...
"""
import os
import pathlib
import shutil
import statistics
import sys
import tempfile

BUILD = pathlib.Path(sys.argv[1]).resolve()
SOURCE = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tests" / "webdriver"))

from webdriver import Session  # noqa: E402

DRAW_GOAL_MS, GAP_GOAL_MS = 100, 50

# Installed while the splash is up: wraps the listing call so that its answer is timed.
HOOK = """
const probe = window.__listingProbe = {answer: null, returned: null, drawn: null, items: 0,
                                       gaps: [], lastTick: null, watching: false};
function tick(now) {
  if (probe.watching && probe.lastTick !== null) probe.gaps.push(now - probe.lastTick);
  probe.lastTick = now;
}
setInterval(function () { tick(performance.now()); }, 4);
(function frame() { tick(performance.now()); requestAnimationFrame(frame); })();
const original = window.JS_C_ExportCertificate;
window.JS_C_ExportCertificate = function (slot, callback) {
  return original(slot, function (code, certificates) {
    probe.answer = performance.now();
    probe.lastTick = probe.answer;
    probe.watching = true;
    probe.items = Array.isArray(certificates) ? certificates.length : -1;
    const result = callback(code, certificates);
    probe.returned = performance.now();
    // Drawn when the rendering of the first frame that holds the whole list is done: a task
    // queued from that frame's animation callback runs after its style, layout and paint.
    const settled = function () {
      const list = document.getElementById('id_slotList_certificate_info');
      if (list.children.length < probe.items) { requestAnimationFrame(settled); return; }
      setTimeout(function () {
        probe.drawn = performance.now();
        setTimeout(function () { probe.watching = false; }, 500);
      }, 0);
    };
    requestAnimationFrame(settled);
    return result;
  });
};
return typeof original === 'function';
"""

SCROLL = """
const done = arguments[arguments.length - 1];
const box = document.getElementById('id_slotList_certificate_info').closest('.cert_list_box');
const intervals = [];
let last = null, direction = 1, turns = 0;
const step = Math.max(20, Math.round(box.clientHeight / 4));
box.scrollTop = 0;
function frame(now) {
  if (last !== null) intervals.push(now - last);
  last = now;
  box.scrollTop += direction * step;
  if (direction > 0 && box.scrollTop + box.clientHeight >= box.scrollHeight - 1) { direction = -1; turns++; }
  else if (direction < 0 && box.scrollTop <= 0) { direction = 1; turns++; }
  if (turns < 2) requestAnimationFrame(frame);
  else done([intervals.length, Math.max(...intervals), statistics(intervals), box.scrollHeight]);
}
function statistics(values) {
  const sorted = values.slice().sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}
requestAnimationFrame(frame);
"""


def one(token, delay):
    folder = pathlib.Path(tempfile.mkdtemp(prefix="velanto-page-scale-"))
    try:
        (folder / "tokens").mkdir()
        shutil.copy(token, folder / "tokens" / "bench.token")
        (folder / "libconf").write_text(f"lib: {BUILD / 'stage' / 'lib'}\n")
        env = {"TAVRIN_TOKEN_DIR": str(folder / "tokens"), "BN_LIBCONF": str(folder / "libconf"),
               "TAVRIN_DELAY_MS": str(delay), "LANG": "en_US.UTF-8"}
        with Session(str(BUILD / "stage" / "bin" / "velanto"), env=env, timeout=60) as session:
            if not session.execute(HOOK):
                raise RuntimeError("the page has no listing function")
            session.set_timeouts(script=120000)
            session.wait_until(lambda: session.execute(
                "const p = window.__listingProbe; return p.drawn !== null && !p.watching"),
                timeout=300, interval=0.2)
            probe = session.execute("return window.__listingProbe")
            count, longest, median, height = session.execute_async(SCROLL)
        return probe, (count, longest, median, height)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    delay = os.environ.get("TAVRIN_DELAY_MS", "5")
    with open("/proc/loadavg") as f:
        print(f"load average at start: {' '.join(f.read().split()[:3])} on {os.cpu_count()} cores")
    for token in sys.argv[2:]:
        probe, (frames, longest_frame, median_frame, height) = one(token, delay)
        items = probe["items"]
        callback = probe["returned"] - probe["answer"]
        drawn = probe["drawn"] - probe["answer"]
        gap = max(probe["gaps"]) if probe["gaps"] else 0
        print(f"page, {items} items: callback {callback:.0f} ms, list drawn {drawn:.0f} ms after the "
              f"answer (goal for 500 <= {DRAW_GOAL_MS}: {'met' if drawn <= DRAW_GOAL_MS else 'NOT met'}); "
              f"longest main-thread gap {gap:.0f} ms (goal <= {GAP_GOAL_MS}: "
              f"{'met' if gap <= GAP_GOAL_MS else 'NOT met'})")
        print(f"page, {items} items: scrolled {height} px down and up in {frames} frames, median frame "
              f"{median_frame:.0f} ms, longest {longest_frame:.0f} ms (goal <= {GAP_GOAL_MS}: "
              f"{'met' if longest_frame <= GAP_GOAL_MS else 'NOT met'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
