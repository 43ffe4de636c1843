#!/usr/bin/env python3
"""Kills a process writing a token file with SIGKILL at random moments, again and again, and
checks after each kill that the file still opens whole, with the old content or the new one.

Not a timed test: run it by hand against a build.

    tavrin/tests/token_file_torture.py [--rounds 200] [--tool build/stage/bin/tavrin-token]
                                       [--fixtures build/fixtures] [--seed N]

Exit status 0 when every round left the old or the new file; the figures go to standard output.
"""

import argparse
import hashlib
import os
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--tool", default=str(ROOT / "build" / "stage" / "bin" / "tavrin-token"))
    parser.add_argument("--fixtures", default=str(ROOT / "build" / "fixtures"))
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else int(time.time())
    rng = random.Random(seed)
    fixtures = pathlib.Path(args.fixtures)

    with tempfile.TemporaryDirectory(prefix="tavrin-torture-") as work:
        work = pathlib.Path(work)
        token = work / "token"
        old = work / "old"
        subprocess.run([args.tool, "create", str(token), "--label", "Torture", "--user-pin",
                        "1234", "--so-pin", "12345678"], check=True, capture_output=True)
        # A token of some size, so that a write takes a while to land.
        for i in range(40):
            subprocess.run([args.tool, "add", str(token), "--cert", str(fixtures / "rsa2048.pem"),
                            "--id", f"{i:04x}"], check=True, capture_output=True)
        shutil.copyfile(token, old)
        old_digest = digest(old)

        # The write under test: one more certificate and key. Its complete result, once.
        write = [args.tool, "add", str(token), "--cert", str(fixtures / "p256.pem"),
                 "--key", str(fixtures / "p256.key"), "--id", "ffff"]
        started = time.monotonic()
        subprocess.run(write, check=True, capture_output=True)
        full_run = time.monotonic() - started
        new_digest = digest(token)
        if new_digest == old_digest:
            sys.exit("the write changes nothing; nothing to test")

        seen = {"old": 0, "new": 0}
        leftovers = 0
        failures = []
        for round_number in range(1, args.rounds + 1):
            shutil.copyfile(old, token)
            os.sync()
            delay = rng.uniform(0, full_run * 1.2)
            process = subprocess.Popen(write, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(delay)
            try:
                os.kill(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()

            shown = subprocess.run([args.tool, "show", str(token)], capture_output=True, text=True)
            now = digest(token)
            if shown.returncode != 0:
                failures.append(f"round {round_number}: the file does not open: {shown.stderr.strip()}")
            elif now == old_digest:
                seen["old"] += 1
            elif now == new_digest:
                seen["new"] += 1
            else:
                failures.append(f"round {round_number}: neither the old nor the new content")
            # A write killed before its rename leaves its hidden temporary file; the module's
            # folder scan skips such names.
            for aside in work.glob(".token.tmp-*"):
                leftovers += 1
                aside.unlink()

        print(f"seed {seed}, rounds {args.rounds}, full write {full_run * 1000:.1f} ms")
        print(f"old content {seen['old']}, new content {seen['new']}, "
              f"broken {len(failures)}, temporary files left by killed writes {leftovers}")
        for failure in failures:
            print(failure)
        sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
