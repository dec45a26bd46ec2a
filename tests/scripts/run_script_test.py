#!/usr/bin/env python3
"""scripts/run as a person meets it: under a terminal, its last lines say how to sign in, the
printed password signs in, the agent and the window keep the user's own HOME, and Ctrl-C
stops everything and leaves the user's files where they were saved. With --keep, a second run
finds the first one's account, password, session and profiles, even after a file was deleted at
once ("Delete now"); without it, a run starts fresh.

Usage: run_script_test.py SOURCE_DIR BUILD_DIR (the build must hold the four programs)."""
import base64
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
import urllib.error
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


def start(args):
    master, slave = pty.openpty()
    process = subprocess.Popen([os.path.join(source_dir, "scripts", "run")] + args, stdin=slave,
                               stdout=slave, stderr=slave, env=env, start_new_session=True,
                               preexec_fn=take_terminal)
    os.close(slave)
    seen = [""]
    started = read_until(master, r"Press Ctrl-C to stop everything\.\r?\n", time.monotonic() + 180, seen)
    check(started, f"scripts/run {' '.join(args)} printed its last line")
    return process, master, seen


def stop(process, master, seen, pids):
    os.write(master, b"\x03")  # Ctrl-C at the terminal
    stopped = read_until(master, r"Stopping\.", time.monotonic() + 30, seen)
    check(stopped, "Ctrl-C is answered with Stopping.")
    try:
        process.wait(timeout=60)
    except subprocess.TimeoutExpired:
        check(False, "scripts/run ended within 60 s of Ctrl-C")
    check(process.returncode == 0, f"scripts/run exited 0 after Ctrl-C (got {process.returncode})")
    for pid in pids:
        check(not alive(int(pid)), f"process {pid} is gone after Ctrl-C")


def sign_in(url, login, password, master, seen):
    """The check page the window would open, then the printed password signs in; the cookie."""
    with urllib.request.urlopen(urllib.request.Request(url + "/api/v1/desktop-login-challenges", data=b"", method="POST"), timeout=10) as reply:
        challenge = json.load(reply)
    check(read_until(master, r"Sign-in check page .*: " + re.escape(url + challenge["challenge_url"]),
                     time.monotonic() + 10, seen), "the sign-in check page is printed as it comes")
    urllib.request.urlopen(url + challenge["challenge_url"], timeout=10).read()
    form = urllib.parse.urlencode({"username": login, "password": password, "remember_me": "true",
                                   "desktop_login_challenge_id": challenge["desktop_login_challenge_id"]}).encode()
    request = urllib.request.Request(url + "/api/v1/desktop-login", data=form,
                                     headers={"Content-Type": "application/x-www-form-urlencoded"})
    with urllib.request.urlopen(request, timeout=10) as reply:
        check(reply.status == 200 and "Set-Cookie" in reply.headers, "the printed password signs in")
        return reply.headers.get("Set-Cookie", "").split(";")[0]


def signed_in(url, cookie):
    request = urllib.request.Request(url + "/api/v1/me", headers={"Cookie": cookie})
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status == 200
    except urllib.error.HTTPError:
        return False


def api(url, cookie, method, path, body=None, generation=None):
    """A call as the window's agent makes it; the status and the JSON answer."""
    headers = {"Cookie": cookie, "X-VorlenFile-Client-Release": "desktop/3"}
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    if generation is not None:
        headers["X-VorlenFile-Vault-Authorization-Generation"] = generation
    request = urllib.request.Request(url + path, data=data, headers=headers, method=method)
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, json.loads(reply.read() or b"{}")
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read() or b"{}")


def b64(size, fill):
    return base64.b64encode(fill.encode() * size).decode()


def envelope(generation, seed):
    return {"ciphertext_b64": b64(40, seed), "nonce_b64": b64(12, "n"), "metadata_wrapped_key_b64": "",
            "metadata_key_version": 1, "metadata_generation": generation, "metadata_schema_version": 1,
            "metadata_aead_alg": 2, "metadata_key_source": 1, "metadata_wrap_algorithm": 0,
            "metadata_recipient_key_version": 0}


def upload_and_delete_now(url, cookie):
    """A vault with one uploaded file, then "Delete now" of that file: what kept the next run
    from starting. Opaque values of the right sizes stand in for the cryptography."""
    vault_body = {"name": "Kept", "display_name": "Kept", "is_vault_intake": False,
                  "metadata_privacy_mode": "encrypted_names_v1", "encrypted_names_enabled": True,
                  "encrypted_metadata": envelope(1, "v"), "name_lookup_token_b64": b64(32, "v"),
                  "root_dir_key_wrap_version": 1, "wrapped_root_dir_key_b64": b64(72, "d"),
                  "umk_wrap_algorithm": 1, "umk_salt_b64": b64(16, "s"), "wrapped_umk_b64": b64(72, "u"),
                  "wrapped_recovery_umk_b64": b64(72, "r"), "wrapped_access_private_key_b64": b64(104, "p"),
                  "access_public_key_b64": b64(1184, "k"), "access_key_algorithm": 2}
    status, made = api(url, cookie, "POST", "/api/v1/vaults", vault_body)
    check(status == 201, f"a vault is made in the kept run (got {status} {made})")
    if status != 201:
        return
    vault, root = made["id"], made["root_object_id"]
    status, listed = api(url, cookie, "GET", "/api/v1/vault/list")
    vaults = listed if isinstance(listed, list) else listed.get("vaults", [])
    generation = next((v["authorization_generation"] for v in vaults if v.get("id") == vault), "")
    check(status == 200 and generation != "", f"the vault is listed with its generation (got {status})")
    content = b"kept across runs\n"
    token = b64(32, "f")
    block = {"block_index": 0, "plain_byte_size": len(content), "cipher_byte_size": len(content) + 16,
             "content_type": "application/octet-stream"}
    entry = {"parent_object_id": root, "encrypted_metadata": envelope(1, "f"), "name_lookup_token_b64": token,
             "name_lookup_token_version": 1,
             "search_index": {"index_version": 1, "normalization_version": 1, "scope_object_id": root,
                              "tokens_b64": [token]},
             "plain_byte_size": len(content), "block_size_bytes": 33554432, "block_count": 1,
             "wrapped_file_key_b64": b64(72, "k"), "key_wrap_version": 1, "blocks": [dict(block, blob_guid="part-0")]}
    base = f"/api/v1/vaults/{vault}/"
    status, prepared = api(url, cookie, "POST", base + "prepare-upload", {"files": [entry]}, generation)
    check(status == 200, f"the file's upload is prepared (got {status} {prepared})")
    if status != 200:
        return
    session = prepared["upload_prepare_token"]
    file = prepared["files"][0]
    target = file["uploads"][0]
    put = urllib.request.Request(target["url"], data=content + b"t" * 16, method="PUT",
                                 headers=dict(target.get("required_headers", {})))
    with urllib.request.urlopen(put, timeout=10) as reply:
        check(reply.status == 200, "the file's block is stored")
    object_id = file["object_id"]
    status, _ = api(url, cookie, "POST", base + "complete-upload",
                    {"object_id": object_id, "upload_prepare_token": session, "blocks": [block]}, generation)
    check(status == 200, f"the block is completed (got {status})")
    metadata_generation = file["encrypted_metadata"]["metadata_generation"]
    status, _ = api(url, cookie, "POST", base + "finalize-upload",
                    {"object_id": object_id, "upload_prepare_token": session,
                     "expected_metadata_generation": metadata_generation,
                     "encrypted_metadata": envelope(metadata_generation + 1, "f"),
                     "encrypted_file_format": {"format_id": "vorlenfile-vault", "format_version": 1,
                                               "chunk_nonce_scheme": "fixed-zero32-be64-index-v1",
                                               "manifest_auth_algorithm": "HMAC-SHA-256",
                                               "manifest_auth_tag_b64": b64(32, "f")}}, generation)
    check(status == 200, f"the upload is finalised (got {status})")
    status, deleted = api(url, cookie, "DELETE", base + "objects",
                          {"object_id": object_id, "object_ids": [object_id], "delete_now": True}, generation)
    check(status == 200 and deleted.get("delete_now") is True, f"Delete now deletes the file (got {status} {deleted})")


def logged(name, text):
    try:
        with open(os.path.join(run_dir, "first", "logs", name), encoding="utf-8", errors="replace") as f:
            return f.read().count(text)
    except OSError:
        return 0


def answering_when_printed(runs_so_far):
    """When the last line is out, this run's agent listens and has answered the window: a kept
    run folder holds the earlier runs' log lines too, which must not pass for this run's."""
    check(logged("VorlenFileAgent.log", "desktop_agent ready") == runs_so_far,
          f"run {runs_so_far}: the agent was ready before the last line")
    check(logged("VorlenFileDesktop.log", "desktop_agent connected") == runs_so_far,
          f"run {runs_so_far}: the window had reached its agent before the last line")


def parse(seen):
    output = seen[0].replace("\r", "")
    account = re.search(r"^Sign in as (demo@example\.test) with password (\S+)$", output, re.M)
    check(account is not None, "a line says how to sign in")
    pair = re.search(r"^first: agent pid (\d+), window pid (\d+);", output, re.M)
    check(pair is not None, "the agent's and the window's pids are printed")
    base = re.search(r"^Local service: pid \d+, EU (http://\S+)", output, re.M)
    check(base is not None, "the service's address is printed")
    return output, account, pair, base


runs = []
marker = os.path.join(run_dir, "data", "kept-marker")
try:
    # --keep, twice: the second run finds the account, its password, the session made in the first
    # and the agents' profiles, in the same keyring session's files.
    process, master, seen = start(["--keep"])
    runs.append((process, master, seen))
    answering_when_printed(1)
    output, account, pair, base = parse(seen)
    check(f"kept in {run_dir}" in output and "state is kept" in output, "--keep says state is kept and where")
    check("every run starts fresh" not in output, "--keep does not say every run starts fresh")
    cookie = None
    if pair:
        for pid in pair.groups():
            bus = environ_of(int(pid)).get("DBUS_SESSION_BUS_ADDRESS", "")
            check(os.path.join(run_dir, "keyring") in bus, f"process {pid} uses the kept keyring session")
    if account and base:
        cookie = sign_in(base.group(1), account.group(1), account.group(2), master, seen)
        status, plan = api(base.group(1), cookie, "GET", "/api/v1/get-user-entitlements")
        check(status == 200 and plan.get("vault_sync_enabled") is True, f"the ready account's plan includes Vault Sync ({plan})")
        upload_and_delete_now(base.group(1), cookie)
    with open(marker, "w") as f:
        f.write("kept")
    stop(process, master, seen, pair.groups() if pair else [])
    check(os.path.exists(os.path.join(run_dir, "keyring", "data", "keyrings", "login.keyring")),
          "the keyring's files are kept in the run folder")

    process, master, seen = start(["--keep"])
    runs.append((process, master, seen))
    answering_when_printed(2)
    output2, account2, pair2, base2 = parse(seen)
    if account and account2:
        check(account2.group(2) == account.group(2), "the second --keep run prints the same password")
    check("kept state cannot be loaded" not in output2, "a kept state with a file deleted at once loads")
    if base and base2:
        check(base2.group(1) == base.group(1), "the second --keep run serves on the same address")
        check(cookie is not None and signed_in(base2.group(1), cookie), "the session of the first run still works")
    check(os.path.exists(marker), "the agents' profiles are kept")
    stop(process, master, seen, pair2.groups() if pair2 else [])

    # Without --keep: a fresh start, the kept run folder gone.
    process, master, seen = start([])
    runs.append((process, master, seen))
    answering_when_printed(1)
    output, account, pair, base = parse(seen)
    lines = [line for line in output.split("\n") if line]
    check(bool(lines) and lines[-1] == "Press Ctrl-C to stop everything.", "the last line says how to stop")
    check("No display: the window runs offscreen" in output, "without a display the output says how to see the window")
    check("every run starts fresh" in output, "the output says the service's data is throw-away")
    # Said before it is done: the kept folder, by name, and the option that keeps it.
    notice = output.find(f"this run deletes the state kept in {run_dir}")
    check(notice >= 0 and "scripts/run --keep" in output[notice:output.find("\n", notice)],
          "a run without --keep says it deletes the kept state, where, and how to keep it")
    started = output.find("Local service:")
    check(0 <= notice < started, "the deletion is announced before the service starts")
    check(f"Deleted {run_dir}." in output, "the output says the kept state was deleted")
    if base:
        page = re.search(r"open (http://\S+/auth\?mode=register)\)", output)
        check(page is not None and page.group(1).startswith(base.group(1)),
              "the registration page's address is printed for a machine without a browser")
        if page:
            with urllib.request.urlopen(page.group(1), timeout=10) as reply:
                check(b"/auth/register" in reply.read(), "the printed registration page serves its form")
    check(not os.path.exists(marker) and not os.path.exists(os.path.join(run_dir, "keyring")),
          "a run without --keep starts fresh")
    if account2 and account:
        check(account.group(2) != account2.group(2), "a fresh run has a new password")

    if pair:
        for pid in pair.groups():
            process_env = environ_of(int(pid))
            check(process_env.get("HOME") == home, f"process {pid} runs with the user's own HOME")
            check(process_env.get("XDG_DATA_HOME", "").startswith(run_dir),
                  f"process {pid} keeps its profile in the run folder")
            check("DBUS_SESSION_BUS_ADDRESS" in process_env, f"process {pid} reaches the keyring session")

    if account and base:
        sign_in(base.group(1), account.group(1), account.group(2), master, seen)

    # A file saved into the user's download folder while everything runs.
    downloads = os.path.join(home, "Downloads")
    os.makedirs(downloads, exist_ok=True)
    saved = os.path.join(downloads, "saved.txt")
    with open(saved, "w") as f:
        f.write("kept")

    stop(process, master, seen, pair.groups() if pair else [])
    check(os.path.exists(saved) and open(saved).read() == "kept", "the saved file is still there after Ctrl-C")
finally:
    for process, master, seen in runs:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        os.close(master)
    if failures:
        for _, _, seen in runs:
            print("--- scripts/run output ---\n" + seen[0].replace("\r", ""), flush=True)
    shutil.rmtree(work, ignore_errors=True)

print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
sys.exit(1 if failures else 0)
