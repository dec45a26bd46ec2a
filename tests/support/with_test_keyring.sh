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
for tool in dbus-daemon gnome-keyring-daemon dbus-send; do
    if ! command -v "$tool" >/dev/null; then
        echo "$0: $tool is missing (packages dbus, dbus-x11, gnome-keyring)" >&2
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

# The bus daemon detaches into a session of its own, so a terminal's Ctrl-C does not take it
# away from the command while that is still stopping.
dbus-daemon --session --fork --nopidfile --address="unix:path=$root/runtime/bus" \
    --print-address=3 --print-pid=4 3>"$root/bus.address" 4>"$root/bus.pid"
bus_pid="$(cat "$root/bus.pid")"
DBUS_SESSION_BUS_ADDRESS="$(cat "$root/bus.address")"
export DBUS_SESSION_BUS_ADDRESS

# A fresh login keyring is created unlocked with this password, and a kept one unlocked with it;
# it guards nothing real.
printf 'vf-test-keyring' \
    | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>"$root/keyring.err" \
    || { cat "$root/keyring.err" >&2; exit 2; }
# The daemon takes its bus name when activated; activate it now to learn its pid.
dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.StartServiceByName string:org.freedesktop.secrets uint32:0 >/dev/null
keyring_pid="$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID \
    string:org.freedesktop.secrets | awk '{print $2}')"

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
exit "$status"
