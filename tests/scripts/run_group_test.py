#!/usr/bin/env python3
"""A TERM or INT sent to a script of scripts/ (to its pid alone, as a supervisor or `kill` does)
ends what it started through vf_run_group (a build's compilers, a ctest run's tests), not only
the script: the script's exit leaves no process of that group behind. Workers that heed the
signal end by it, long before the grace the script gives them; workers that ignore it (as a
shell's background jobs ignore INT) are killed once the grace is over.

Usage: run_group_test.py SOURCE_DIR"""
import os
import signal
import subprocess
import sys
import tempfile
import time

source_dir = sys.argv[1]
failures = []


def wait_until(done, seconds=30.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if done():
            return True
        time.sleep(0.05)
    return done()


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except (OSError, IndexError):
        return False


# What vf_run_group starts inherits INT ignored (the shell starts it in the background), so a
# worker heeds INT only when it sets its own handling, as ninja and ctest do; a plain program,
# like this sleep, goes on ignoring it. Each worker names itself once it is ready for the signal.
HEEDING_WORKER = """import os, signal, sys, time
signal.signal(signal.SIGINT, signal.SIG_DFL)
with open(sys.argv[1], "a") as pids:
    pids.write(f"{os.getpid()}\\n")
time.sleep(600)
"""
HEEDS = 'python3 "{worker}" "{pids}" &'
IGNORES_INT = 'sleep 600 & echo $! >>"{pids}";'
# name, signal, exit code, worker, grace (s). With a grace longer than the wait below, only the
# signal itself can end the heeding workers in time.
CASES = (
    ("TERM", signal.SIGTERM, 143, HEEDS, 600),
    ("INT", signal.SIGINT, 130, HEEDS, 600),
    ("INT ignored", signal.SIGINT, 130, IGNORES_INT, 1),
)

for name, sig, code, worker, grace in CASES:
    with tempfile.TemporaryDirectory() as tmp:
        pids = os.path.join(tmp, "pids")
        worker_path = os.path.join(tmp, "worker.py")
        with open(worker_path, "w") as f:
            f.write(HEEDING_WORKER)
        start = worker.format(worker=worker_path, pids=pids)
        # A stand-in for a build: a tool that starts workers of its own and waits for them.
        tool = f'{start} {start} echo $$ >>"{pids}"; wait'
        script = (f'source "{source_dir}/scripts/lib.sh"; '
                  f'vf_run_group bash -c \'{tool}\'; echo "not reached"')
        # Its own session, so the signal reaches the script alone and not a group around it.
        # Output to a file: a worker left behind would hold a pipe open and hang the read.
        out_path = os.path.join(tmp, "out")
        out_file = open(out_path, "w")
        proc = subprocess.Popen(["bash", "-c", script], stdout=out_file, stderr=subprocess.STDOUT,
                                start_new_session=True,
                                env=dict(os.environ, VF_STOP_GRACE_SECONDS=str(grace)))
        out_file.close()
        started = wait_until(lambda: os.path.exists(pids) and len(open(pids).read().split()) == 3)
        if not started:
            failures.append(f"{name}: the tool never started its workers")
            proc.kill()
            proc.wait()
            continue
        started_pids = [int(p) for p in open(pids).read().split()]
        os.kill(proc.pid, sig)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            failures.append(f"{name}: the script did not end")
        out = open(out_path).read()
        if proc.returncode != code:
            failures.append(f"{name}: the script ended with {proc.returncode}, not {code}")
        if "not reached" in out:
            failures.append(f"{name}: the script went on after the signal")
        left = [p for p in started_pids if alive(p)]
        if left:
            failures.append(f"{name}: processes the script started outlived it: {left}")
            for p in left:
                os.kill(p, signal.SIGKILL)

for failure in failures:
    print("FAILED: " + failure)
sys.exit(1 if failures else 0)
