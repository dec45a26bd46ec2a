#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with a throw-away, unlocked keyring
# (gnome-keyring's Secret Service) under a temporary HOME and XDG folders:
#   with_test_keyring.sh COMMAND [ARGS...]
# The agent cannot start without a Secret Service, so tests and scripts/run that start it go
# through here. Exits with the command's status.
set -euo pipefail

if [ "${1:-}" = "--inside-session" ]; then
    shift
    # A fresh login keyring is created unlocked with this password; it guards nothing real.
    printf 'vf-test-keyring' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    # The daemon takes its bus name when activated; activate it now to learn its pid.
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.StartServiceByName string:org.freedesktop.secrets uint32:0 >/dev/null
    keyring_pid="$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus \
        /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID \
        string:org.freedesktop.secrets | awk '{print $2}')"
    status=0
    "$@" || status=$?
    if [ -n "$keyring_pid" ]; then
        kill "$keyring_pid" 2>/dev/null || true
    fi
    exit "$status"
fi

if [ $# -eq 0 ]; then
    echo "usage: $0 COMMAND [ARGS...]" >&2
    exit 2
fi
for tool in dbus-run-session gnome-keyring-daemon dbus-send; do
    if ! command -v "$tool" >/dev/null; then
        echo "$0: $tool is missing (packages dbus, dbus-x11, gnome-keyring)" >&2
        exit 2
    fi
done

root="$(mktemp -d "${TMPDIR:-/tmp}/vf-keyring.XXXXXX")"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/home" "$root/runtime" "$root/data" "$root/config" "$root/cache"
chmod 700 "$root" "$root/runtime"
status=0
HOME="$root/home" XDG_RUNTIME_DIR="$root/runtime" XDG_DATA_HOME="$root/data" \
    XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" \
    dbus-run-session -- "$0" --inside-session "$@" 2> >(grep -v -e '^dbus-daemon\[[0-9]*\]: \[session' -e '^discover_other_daemon' >&2) \
    || status=$?
exit "$status"
