#!/usr/bin/env python3
"""scripts/run as a person meets it: under a terminal, its last lines say how to sign in, the
printed password signs in, the agent and the window keep the user's own HOME, and Ctrl-C
stops everything and leaves the user's files where they were saved.

Usage: run_script_test.py SOURCE_DIR BUILD_DIR (the build must hold the four programs)."""
import fcntl
import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import termios
import tempfile
import time
import urllib.parse
import urllib.request

source_dir, build_dir = sys.argv[1], sys.argv[2]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, flush=True)


def read_until(fd, pattern, deadline, seen):
    while time.monotonic() < deadline:
        if re.search(pattern, seen[0]):
            return True
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        seen[0] += chunk.decode("utf-8", "replace")
    return re.search(pattern, seen[0]) is not None


def environ_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        pairs = [item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item]
    return {k.decode(): v.decode() for k, v in pairs}


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


work = tempfile.mkdtemp(prefix="vf-run-test.")
home = os.path.join(work, "home")
os.makedirs(home, mode=0o700)
run_dir = os.path.join(work, "run")
env = dict(os.environ)
env.update(HOME=home, VF_BUILD_DIR=build_dir, VF_RUN_DIR=run_dir, VF_RUN_SKIP_BUILD="1")
for name in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"):
    env.pop(name, None)

def take_terminal():
    # A session of its own whose controlling terminal is the pty: Ctrl-C written to it reaches
    # the script's process group as a terminal's would.
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


master, slave = pty.openpty()
process = subprocess.Popen([os.path.join(source_dir, "scripts", "run")], stdin=slave,
                           stdout=slave, stderr=slave, env=env, start_new_session=True,
                           preexec_fn=take_terminal)
os.close(slave)
seen = [""]
try:
    started = read_until(master, r"Press Ctrl-C to stop everything\.\r?\n", time.monotonic() + 180, seen)
    check(started, "scripts/run printed its last line")
    output = seen[0].replace("\r", "")
    lines = [line for line in output.split("\n") if line]
    check(bool(lines) and lines[-1] == "Press Ctrl-C to stop everything.", "the last line says how to stop")
    account = re.search(r"^Sign in as (demo@example\.test) with password (\S+)$", output, re.M)
    check(account is not None, "a line says how to sign in")
    check("No display: the window runs offscreen" in output, "without a display the output says how to see the window")
    check("every run starts fresh" in output, "the output says the service's data is throw-away")
    pair = re.search(r"^first: agent pid (\d+), window pid (\d+);", output, re.M)
    check(pair is not None, "the agent's and the window's pids are printed")
    base = re.search(r"^Local service: pid \d+, EU (http://\S+)", output, re.M)
    check(base is not None, "the service's address is printed")

    if pair:
        for pid in pair.groups():
            process_env = environ_of(int(pid))
            check(process_env.get("HOME") == home, f"process {pid} runs with the user's own HOME")
            check(process_env.get("XDG_DATA_HOME", "").startswith(run_dir),
                  f"process {pid} keeps its profile in the run folder")
            check("DBUS_SESSION_BUS_ADDRESS" in process_env, f"process {pid} reaches the keyring session")

    if account and base:
        # The check page the window would open, then the printed password signs in.
        url = base.group(1)
        with urllib.request.urlopen(urllib.request.Request(url + "/api/v1/desktop-login-challenges", data=b"", method="POST"), timeout=10) as reply:
            challenge = json.load(reply)
        check(read_until(master, r"Sign-in check page .*: " + re.escape(url + challenge["challenge_url"]),
                         time.monotonic() + 10, seen), "the sign-in check page is printed as it comes")
        urllib.request.urlopen(url + challenge["challenge_url"], timeout=10).read()
        form = urllib.parse.urlencode({"username": account.group(1), "password": account.group(2),
                                       "remember_me": "false",
                                       "desktop_login_challenge_id": challenge["desktop_login_challenge_id"]}).encode()
        request = urllib.request.Request(url + "/api/v1/desktop-login", data=form,
                                         headers={"Content-Type": "application/x-www-form-urlencoded"})
        with urllib.request.urlopen(request, timeout=10) as reply:
            check(reply.status == 200 and "Set-Cookie" in reply.headers, "the printed password signs in")

    # A file saved into the user's download folder while everything runs.
    downloads = os.path.join(home, "Downloads")
    os.makedirs(downloads, exist_ok=True)
    saved = os.path.join(downloads, "saved.txt")
    with open(saved, "w") as f:
        f.write("kept")

    os.write(master, b"\x03")  # Ctrl-C at the terminal
    stopped = read_until(master, r"Stopping\.", time.monotonic() + 30, seen)
    check(stopped, "Ctrl-C is answered with Stopping.")
    try:
        process.wait(timeout=60)
    except subprocess.TimeoutExpired:
        check(False, "scripts/run ended within 60 s of Ctrl-C")
    check(process.returncode == 0, f"scripts/run exited 0 after Ctrl-C (got {process.returncode})")
    if pair:
        for pid in pair.groups():
            check(not alive(int(pid)), f"process {pid} is gone after Ctrl-C")
    check(os.path.exists(saved) and open(saved).read() == "kept", "the saved file is still there after Ctrl-C")
finally:
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    os.close(master)
    if failures:
        print("--- scripts/run output ---\n" + seen[0].replace("\r", ""), flush=True)
    shutil.rmtree(work, ignore_errors=True)

print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
sys.exit(1 if failures else 0)
