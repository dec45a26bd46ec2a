#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with a throw-away, unlocked keyring
# (gnome-keyring's Secret Service) under a temporary HOME and XDG folders:
#   with_test_keyring.sh COMMAND [ARGS...]
# The agent cannot start without a Secret Service, so tests and scripts/run that start it go
# through here. INT and TERM sent to this script go on to COMMAND, and the session is taken
# down only after COMMAND has ended, so it can stop what it started while the bus and the
# keyring still answer. Exits with the command's status.
# VF_KEYRING_DIR names a folder to hold the session's files instead of a temporary one; it is
# kept afterwards, and the same password unlocks its keyring again in the next session.
set -euo pipefail

if [ $# -eq 0 ]; then
    echo "usage: $0 COMMAND [ARGS...]" >&2
    exit 2
fi
for tool in dbus-daemon gnome-keyring-daemon dbus-send gdbus setsid; do
    if ! command -v "$tool" >/dev/null; then
        echo "$0: $tool is missing (packages dbus, dbus-x11, gnome-keyring, libglib2.0-bin, util-linux)" >&2
        exit 2
    fi
done

if [ -n "${VF_KEYRING_DIR:-}" ]; then
    (umask 077 && mkdir -p "$VF_KEYRING_DIR")
    root="$(cd "$VF_KEYRING_DIR" && pwd)"
    keep_root=1
    # What a session that ended left of its bus and daemons; the keyrings themselves stay.
    rm -rf "$root/runtime" "$root/bus.address" "$root/bus.pid" "$root/keyring.err"
else
    root="$(mktemp -d "${TMPDIR:-/tmp}/vf-keyring.XXXXXX")"
    keep_root=0
fi
bus_pid=""
keyring_pid=""
# Alive and not yet reaped: a zombie answers `kill -0` too, and one whose parent never reaps
# it is gone all the same.
alive() {
    local state
    state="$(ps -o stat= -p "$1" 2>/dev/null)" || return 1
    state="${state//[[:space:]]/}"
    [ -n "$state" ] && [ "${state#Z}" = "$state" ]
}
# Stops a daemon and waits until it has gone, so nothing of the session outlives this script;
# one that has not ended after five seconds is killed.
stop_daemon() {
    local pid="$1" tries=0
    kill "$pid" 2>/dev/null || return 0
    while alive "$pid"; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ]; then
            kill -KILL "$pid" 2>/dev/null || true
            return 0
        fi
        sleep 0.05
    done
}
take_session_down() {
    if [ -n "$keyring_pid" ]; then stop_daemon "$keyring_pid"; fi
    if [ -n "$bus_pid" ]; then stop_daemon "$bus_pid"; fi
    if [ "$keep_root" = 1 ]; then
        rm -rf "$root/runtime"
    else
        rm -rf "$root"
    fi
}
# Before the command runs, a signal simply ends this script; this takes the session down.
trap take_session_down EXIT

(umask 077 && mkdir -p "$root/home" "$root/runtime" "$root/data" "$root/config" "$root/cache")
chmod 700 "$root" "$root/runtime"
export HOME="$root/home" XDG_RUNTIME_DIR="$root/runtime" XDG_DATA_HOME="$root/data" \
    XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache"

# The session bus as the standard one, except that nothing can start a keyring daemon on it: a
# call to the Secret Service while it has no owner would otherwise start a second daemon that
# never got the password, and its login keyring stays locked.
mkdir -p "$root/runtime/services"
IFS=: read -r -a data_dirs <<<"${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
for folder in "${data_dirs[@]}"; do
    for service in "$folder"/dbus-1/services/*.service; do
        [ -f "$service" ] || continue
        [ -e "$root/runtime/services/${service##*/}" ] && continue
        grep -q 'gnome-keyring-daemon' "$service" && continue
        cp "$service" "$root/runtime/services/"
    done
done
cat >"$root/runtime/bus.conf" <<EOF_CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path=$root/runtime/bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$root/runtime/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <includedir>/etc/dbus-1/session.d</includedir>
</busconfig>
EOF_CONF
# The bus daemon detaches into a session of its own, so a terminal's Ctrl-C does not take it
# away from the command while that is still stopping.
dbus-daemon --config-file="$root/runtime/bus.conf" --fork --nopidfile \
    --print-address=3 --print-pid=4 3>"$root/bus.address" 4>"$root/bus.pid"
bus_pid="$(cat "$root/bus.pid")"
DBUS_SESSION_BUS_ADDRESS="$(cat "$root/bus.address")"
export DBUS_SESSION_BUS_ADDRESS

# The one keyring daemon, this script's child in a session of its own (out of a terminal's
# Ctrl-C, like the bus). A fresh login keyring is created unlocked with this password, and a
# kept one unlocked with it; it guards nothing real.
start_keyring() {
    printf 'vf-test-keyring' \
        | setsid gnome-keyring-daemon --foreground --unlock --components=secrets \
            >/dev/null 2>"$root/keyring.err" &
    keyring_pid=$!
}
keyring_failed() {
    echo "$0: the test keyring did not come up: $1" >&2
    cat "$root/keyring.err" >&2
    exit 2
}
# What keeps the daemon from serving this session, or nothing once it does.
keyring_problem() {
    # Ready once it owns the Secret Service name; a bound only for a daemon that never gets there.
    gdbus wait --session --timeout 120 org.freedesktop.secrets >/dev/null 2>&1 \
        || { echo "it never took the Secret Service name"; return; }
    # Test hook: the daemon ends as it did on its own under load (see below).
    if [ "${VF_TEST_KEYRING_ABORT_FIRST:-0}" = 1 ] && [ "$attempt" = 1 ]; then
        kill -ABRT "$keyring_pid" 2>/dev/null || true
        while alive "$keyring_pid"; do sleep 0.05; done
    fi
    local owner locked
    owner="$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus \
        /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID \
        string:org.freedesktop.secrets 2>/dev/null | awk '{print $2}')" || true
    [ "$owner" = "$keyring_pid" ] || { echo "the Secret Service is process $owner, not $keyring_pid"; return; }
    locked="$(dbus-send --session --print-reply=literal --dest=org.freedesktop.secrets \
        /org/freedesktop/secrets/collection/login org.freedesktop.DBus.Properties.Get \
        string:org.freedesktop.Secret.Collection string:Locked 2>&1 | awk '{print $NF}')" || true
    [ "$locked" = false ] || echo "its login keyring is not unlocked ($locked)"
}
# The daemon can abort on the first call of a caller it has not finished registering (a GLib
# assertion, seen under load): one of ours that died here is started again, twice at most. A
# daemon that lives on and still fails a check is a real problem and ends the run.
attempt=1
while :; do
    start_keyring
    problem="$(keyring_problem)"
    [ -z "$problem" ] && break
    if alive "$keyring_pid" || [ "$attempt" -ge 3 ]; then
        keyring_failed "$problem"
    fi
    wait "$keyring_pid" 2>/dev/null || true
    echo "$0: the test keyring daemon ended while starting ($problem); starting it again" >&2
    attempt=$((attempt + 1))
done

# A command started in the background begins with INT ignored; env gives it the default back,
# so the INT passed on below can reach it.
env --default-signal=INT "$@" &
child=$!
trap 'kill -INT "$child" 2>/dev/null || true' INT
trap 'kill -TERM "$child" 2>/dev/null || true' TERM
status=0
while :; do
    wait "$child" && status=0 || status=$?
    # A trapped signal ends `wait` early while the command still runs: wait again.
    kill -0 "$child" 2>/dev/null || break
done
# Nothing starts a daemon again once the command runs, so a keyring that stopped answering
# partway (gnome-keyring-daemon can abort under load) fails what came after: say so, with its
# own last words, so that failure names its cause.
if ! alive "$keyring_pid"; then
    keyring_status=0
    wait "$keyring_pid" 2>/dev/null || keyring_status=$?
    echo "$0: the test keyring daemon ended while the command ran (status $keyring_status)" >&2
    tail -n 20 "$root/keyring.err" >&2 || true
fi
exit "$status"
