#!/usr/bin/env python3
"""The Syncthing pair the Vault Sync benchmark runs beside itself ends every process it started:
after a timed run, and when it is sent a TERM mid-sync (as the benchmark does when its own wait
runs out). Syncthing's monitor starts its worker in a process group of its own, which a kill of
the script's groups alone once left running. A port another program takes before syncthing binds
it starts the pair again on other ports. A TERM while a syncthing starts still ends it. Bad options
are refused before anything starts.

Usage: syncthing_pair_script_test.py SOURCE_DIR; exits 77 (skipped) without syncthing."""
import argparse
import contextlib
import importlib.util
import io
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

source_dir = sys.argv[1]
script = os.path.join(source_dir, "bench", "syncthing_pair_first_sync.py")
failures = []

if shutil.which("syncthing") is None:
    print("syncthing is not installed")
    sys.exit(77)


def wait_until(done, seconds=120.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if done():
            return True
        time.sleep(0.05)
    return done()


def syncthings_below(folder):
    """Live syncthing processes whose command line names a home below `folder`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
            with open(f"/proc/{entry}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
        except (OSError, IndexError):
            continue
        if words and os.path.basename(words[0]) == b"syncthing" and any(
                w.startswith(b"--home=" + folder.encode()) for w in words):
            found.append(int(entry))
    return found


def check(condition, text):
    if not condition:
        failures.append(text)


with tempfile.TemporaryDirectory() as tmp:
    timed = subprocess.run([sys.executable, script, "--files", "200", "--dir", tmp, "--timeout", "240"],
                           capture_output=True, text=True, timeout=300)
    check(timed.returncode == 0, f"a timed run exited {timed.returncode}: {timed.stderr}")
    check("syncthing_pair_files 200" in timed.stdout and "syncthing_pair_seconds " in timed.stdout,
          f"a timed run printed {timed.stdout!r}")
    check(not syncthings_below(tmp), f"left running after a timed run: {syncthings_below(tmp)}")
    check(os.listdir(tmp) == [], f"left behind after a timed run: {os.listdir(tmp)}")

with tempfile.TemporaryDirectory() as tmp:
    # Enough files that the sync is still running when both devices are up.
    run = subprocess.Popen([sys.executable, script, "--files", "20000", "--dir", tmp, "--timeout", "240"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        up = wait_until(lambda: len(syncthings_below(tmp)) >= 2 or run.poll() is not None)
        check(up and run.poll() is None, "the pair never started")
        run.send_signal(signal.SIGTERM)
        out, err = run.communicate(timeout=60)
        check(run.returncode == 143, f"a TERM ended the script with {run.returncode}: {err}")
        check("syncthing_pair_seconds" not in out, "a stopped run printed a time")
        check(not syncthings_below(tmp), f"left running after a TERM: {syncthings_below(tmp)}")
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
        for pid in syncthings_below(tmp):
            os.kill(pid, signal.SIGKILL)

# A port taken by another program between its choice and syncthing's bind: the pair starts
# again on other ports and still gives its figure.
spec = importlib.util.spec_from_file_location("syncthing_pair", script)
pair = importlib.util.module_from_spec(spec)
spec.loader.exec_module(pair)
with tempfile.TemporaryDirectory() as tmp, socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    chosen = [taken.getsockname()[1]]
    real_free_port = pair.free_port
    pair.free_port = lambda: chosen.pop() if chosen else real_free_port()
    printed, noted = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(printed), contextlib.redirect_stderr(noted):
        status = pair.run(argparse.Namespace(source=None, files=20, dir=tmp, timeout=240.0, keep=False))
    check(status == 0, f"a start on a taken port ended {status}: {noted.getvalue()}")
    check("starting again on other ports" in noted.getvalue(), f"no new start: {noted.getvalue()!r}")
    check("syncthing_pair_seconds " in printed.getvalue(), f"no figure after a new start: {printed.getvalue()!r}")
    check(not syncthings_below(tmp), f"left running after a new start: {syncthings_below(tmp)}")

# A TERM that lands while a syncthing starts, after the fork and before Popen returns, still
# ends that syncthing: once left running, unknown to the clean-up.
with tempfile.TemporaryDirectory() as tmp:
    real_popen = subprocess.Popen

    def popen_then_term(command, *popen_args, **popen_kwargs):
        child = real_popen(command, *popen_args, **popen_kwargs)
        # A device's own start: the one Popen in a session of its own.
        if popen_kwargs.get("start_new_session"):
            os.kill(os.getpid(), signal.SIGTERM)
        return child

    previous = signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    subprocess.Popen = popen_then_term
    ended = None
    try:
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            pair.run(argparse.Namespace(source=None, files=20, dir=tmp, timeout=240.0, keep=False))
    except SystemExit as stop:
        ended = stop.code
    finally:
        subprocess.Popen = real_popen
        signal.signal(signal.SIGTERM, previous)
    check(ended == 143, f"a TERM while starting ended the run with {ended}")
    left = syncthings_below(tmp)
    check(not left, f"left running after a TERM while starting: {left}")
    for pid in left:
        os.kill(pid, signal.SIGKILL)

for arguments in (["--files", "0"], ["--source", "/nonexistent/tree"], ["--timeout", "0"]):
    refused = subprocess.run([sys.executable, script, *arguments], capture_output=True, text=True, timeout=60)
    check(refused.returncode == 2, f"{arguments} exited {refused.returncode}")

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
