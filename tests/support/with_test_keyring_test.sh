#!/usr/bin/env bash
# INT and TERM sent to the pid of the keyring wrapper, or of scripts/run, stop what runs inside
# while the session still answers, and nothing started there outlives them:
#   with_test_keyring_test.sh WRAPPER SOURCE_ROOT BUILD_DIR
set -uo pipefail

wrapper="$1"
source_root="$2"
build_dir="$3"
work="$(mktemp -d "${TMPDIR:-/tmp}/vf-keyring-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Running and not yet reaped: a zombie answers `kill -0` as well.
is_running() {
    local state
    state="$(ps -o stat= -p "$1" 2>/dev/null)" || return 1
    state="${state//[[:space:]]/}"
    [ -n "$state" ] && [ "${state#Z}" = "$state" ]
}

# Live processes that carry `marker` in their environment: everything started under a run
# inherits it, the detached bus and keyring daemons included.
leftovers() {
    local marker="$1" environ pid
    for environ in /proc/[0-9]*/environ; do
        pid="${environ#/proc/}"
        pid="${pid%/environ}"
        # Bounded: reading another process's environment waits while its memory map is busy.
        if timeout -s KILL 5 grep -qzxF "$marker" "$environ" 2>/dev/null && is_running "$pid"; then
            ps -o pid=,args= -p "$pid"
        fi
    done
}

# Waits for the wrapper like `wait`, but a wrapper that has not ended after `seconds` is shown
# with its processes and killed, so a hang fails the test with something to read.
wait_within() {
    local pid="$1" seconds="$2" status=0
    (
        sleep "$seconds" &
        sleeper=$!
        trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
        wait "$sleeper"
        echo "still running after ${seconds}s:" >&2
        ps -e -o pid=,ppid=,stat=,args= >&2
        kill -KILL "$pid"
    ) &
    local watchdog=$!
    wait "$pid" || status=$?
    kill "$watchdog" 2>/dev/null
    wait "$watchdog" 2>/dev/null
    return "$status"
}

# The command inside the wrapper: says it is ready, then records the first signal it gets and
# whether the bus still answered while it handled it.
cat >"$work/child.sh" <<'EOF_CHILD'
#!/usr/bin/env bash
got=""
idler=""
# The trap ends the idler too: a signal that comes before `wait` begins would otherwise leave
# it waiting out the whole sleep.
trap 'got=INT; kill "$idler" 2>/dev/null' INT
trap 'got=TERM; kill "$idler" 2>/dev/null' TERM
keyring="$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID \
    string:org.freedesktop.secrets | awk '{print $2}')"
sleep 120 &
idler=$!
echo "ready $HOME $keyring" >"$1"
wait "$idler"
kill "$idler" 2>/dev/null
bus=down
if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetId >/dev/null 2>&1; then
    bus=up
fi
echo "${got:-none} $bus" >"$2"
exit 42
EOF_CHILD
chmod +x "$work/child.sh"

for signal in INT TERM; do
    marker="VF_KEYRING_TEST_RUN=$work/child-$signal"
    mkfifo "$work/ready"
    # Opened for reading and writing so the open cannot block when the wrapper fails early.
    exec 3<>"$work/ready"
    # A background job starts with INT ignored; env gives the wrapper the default back, as a
    # shell started from a terminal has it.
    env "$marker" env --default-signal=INT "$wrapper" "$work/child.sh" "$work/ready" \
        "$work/record" &
    wrapper_pid=$!
    if read -r -t 30 -u 3 word home keyring && [ "$word" = ready ]; then
        kill -s "$signal" "$wrapper_pid"
        status=0
        wait_within "$wrapper_pid" 30 || status=$?
        [ "$status" -eq 42 ] || fail "$signal: the wrapper exited $status, not the command's 42"
        record="$(cat "$work/record" 2>/dev/null)"
        [ "$record" = "$signal up" ] \
            || fail "$signal: the command recorded '$record', not '$signal up'"
        [ ! -e "$(dirname "$home")" ] || fail "$signal: the keyring folder was left behind"
        if [ -n "$keyring" ] && is_running "$keyring"; then
            fail "$signal: the keyring daemon still runs"
        fi
        left="$(leftovers "$marker")"
        [ -z "$left" ] || fail "$signal: processes left behind: $left"
    else
        fail "$signal: the command inside the wrapper never became ready"
        kill -KILL "$wrapper_pid" 2>/dev/null
        wait "$wrapper_pid"
    fi
    exec 3<&-
    rm -f "$work/ready" "$work/record"
done

# One keyring daemon serves the session, unlocked, and nothing can start another: once it is
# gone, a Secret Service call fails instead of reaching a new daemon whose login keyring never
# got the password and stays locked, as a window test once found it mid-run.
cat >"$work/alone.sh" <<'EOF_ALONE'
#!/usr/bin/env bash
locked() {
    local answer
    answer="$(dbus-send --session --print-reply=literal --dest=org.freedesktop.secrets \
        /org/freedesktop/secrets/collection/login org.freedesktop.DBus.Properties.Get \
        string:org.freedesktop.Secret.Collection string:Locked 2>&1)"
    case "$answer" in
        *ServiceUnknown*) echo ServiceUnknown ;;
        *) echo "$answer" | awk '{print $NF}' ;;
    esac
}
owner="$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID \
    string:org.freedesktop.secrets | awk '{print $2}')"
daemons=0
for pid in $(pgrep -x gnome-keyring-d); do
    grep -qzxF "$1" "/proc/$pid/environ" 2>/dev/null && daemons=$((daemons + 1))
done
before="$(locked)"
kill "$owner"
while kill -0 "$owner" 2>/dev/null; do sleep 0.05; done
after="$(locked)"
restarted=0
for pid in $(pgrep -x gnome-keyring-d); do
    grep -qzxF "$1" "/proc/$pid/environ" 2>/dev/null && restarted=$((restarted + 1))
done
echo "$daemons $before $after $restarted"
EOF_ALONE
chmod +x "$work/alone.sh"
marker="VF_KEYRING_TEST_RUN=$work/alone"
alone="$(env "$marker" "$wrapper" "$work/alone.sh" "$marker" 2>"$work/alone.err")" \
    || fail "one daemon: the wrapper failed: $(cat "$work/alone.err")"
[ "$alone" = "1 false ServiceUnknown 0" ] \
    || fail "one daemon: found '$alone' (daemons, locked before, after it went, daemons after), not '1 false ServiceUnknown 0'"

# A daemon that ends while the wrapper checks it (gnome-keyring-daemon aborted there under load,
# on a caller it had not yet registered) is started again, and the command finds it unlocked.
restarted="$(VF_TEST_KEYRING_ABORT_FIRST=1 "$wrapper" bash -c 'dbus-send --session \
    --print-reply=literal --dest=org.freedesktop.secrets /org/freedesktop/secrets/collection/login \
    org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked \
    | awk "{print \$NF}"' 2>"$work/restart.err")" \
    || fail "a daemon that ended while starting: the wrapper failed: $(cat "$work/restart.err")"
[ "$restarted" = false ] || fail "a daemon that ended while starting: the keyring is '$restarted', not unlocked"
grep -q "starting it again" "$work/restart.err" \
    || fail "a daemon that ended while starting: the wrapper did not say it started it again"

# A daemon that ends while the command runs is not replaced; the wrapper says so once the
# command has ended, and the command's own status stands.
"$wrapper" bash -c 'owner="$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID \
    string:org.freedesktop.secrets | awk "{print \$2}")"; kill -ABRT "$owner"
    while kill -0 "$owner" 2>/dev/null && [ "$(ps -o stat= -p "$owner" | tr -d " ")" != Z ]; do sleep 0.05; done
    exit 3' 2>"$work/ended.err"
ended=$?
[ "$ended" = 3 ] || fail "a daemon that ended during the command: the wrapper exited $ended, not the command's 3"
grep -q "the test keyring daemon ended while the command ran" "$work/ended.err" \
    || fail "a daemon that ended during the command: the wrapper did not say so: $(cat "$work/ended.err")"
"$wrapper" true 2>"$work/quiet.err" || fail "a plain command: the wrapper failed: $(cat "$work/quiet.err")"
! grep -q "ended while the command ran" "$work/quiet.err" \
    || fail "a daemon that lived on: the wrapper said it ended"

# VF_KEYRING_DIR: the session's files stay in that folder, and the next session unlocks the same
# keyring and finds what the first one stored; the daemons still go with each session.
kept="$work/kept-keyring"
for round in store lookup; do
    if [ "$round" = store ]; then
        inside='printf kept-secret | secret-tool store --label=kept vf-test kept && echo "$(secret-tool lookup vf-test kept)"'
    else
        inside='echo "$(secret-tool lookup vf-test kept)"'
    fi
    found="$(VF_KEYRING_DIR="$kept" "$wrapper" bash -c "$inside" 2>"$work/kept.err")" \
        || fail "kept keyring, $round: the wrapper failed: $(cat "$work/kept.err")"
    [ "$found" = kept-secret ] || fail "kept keyring, $round: found '$found', not the stored secret"
    [ -f "$kept/data/keyrings/login.keyring" ] || fail "kept keyring, $round: its files were not kept"
    [ ! -e "$kept/runtime" ] || fail "kept keyring, $round: the session's runtime folder was left behind"
    [ "$(stat -c %a "$kept")" = 700 ] || fail "kept keyring, $round: the folder is not owner-only"
    left="$(leftovers "VF_KEYRING_DIR=$kept")"
    [ -z "$left" ] || fail "kept keyring, $round: processes left behind: $left"
done

# scripts/run as it runs after its build: the wrapper in its place, the local service, the
# agent and the window inside. No display, so the window runs offscreen.
for signal in INT TERM; do
    marker="VF_RUN_DIR=$work/run-$signal"
    mkfifo "$work/output"
    exec 3<>"$work/output"
    env -u DISPLAY -u WAYLAND_DISPLAY "$marker" VF_BUILD_DIR="$build_dir" \
        env --default-signal=INT "$wrapper" "$source_root/scripts/run" --inside-keyring \
        >"$work/output" 2>"$work/run-$signal.err" &
    wrapper_pid=$!
    agent_pid=""
    service_pid=""
    window_pid=""
    while IFS= read -r -t 60 -u 3 line; do
        case "$line" in
            "Local service: pid "*)
                service_pid="${line#Local service: pid }"
                service_pid="${service_pid%%,*}"
                ;;
            "first: agent pid "*)
                # "first: agent pid A, window pid W; logs in …"
                agent_pid="${line#first: agent pid }"
                agent_pid="${agent_pid%%,*}"
                window_pid="${line#*, window pid }"
                window_pid="${window_pid%%;*}"
                ;;
            "Press Ctrl-C"*) break ;;
        esac
    done
    if [ -n "$agent_pid" ] && [ -n "$service_pid" ] && [ -n "$window_pid" ]; then
        kill -s "$signal" "$wrapper_pid"
        wait_within "$wrapper_pid" 40
        is_running "$agent_pid" && fail "run, $signal: the agent still runs"
        is_running "$service_pid" && fail "run, $signal: the local service still runs"
        is_running "$window_pid" && fail "run, $signal: the window still runs"
        left="$(leftovers "$marker")"
        [ -z "$left" ] || fail "run, $signal: processes left behind: $left"
    else
        fail "run, $signal: scripts/run never reported all three: $(cat "$work/run-$signal.err")"
        kill -TERM "$wrapper_pid" 2>/dev/null
        wait "$wrapper_pid"
    fi
    exec 3<&-
    rm -f "$work/output"
done

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "all signal cases passed"
