#!/usr/bin/env bash
# Runs one GoogleTest program as N shards at once, each a command of its own (a keyring
# wrapper gives each shard its own session and keyring):
#   run_gtest_shards.sh N COMMAND [ARGS...]
#   run_gtest_shards.sh --parts FILTER... -- COMMAND [ARGS...]
# The second form runs one part per GoogleTest filter instead (GTEST_FILTER; COMMAND must not
# pass --gtest_filter), for a program whose cases are too uneven for GoogleTest's round robin.
# A program that mostly waits on agents, timers and sockets overlaps its waits this way while
# every case still runs once. Each line is printed as it comes, behind "[shard i/N] ".
# Exits non-zero when any shard failed, when the shards ran no case between them or when a
# part ran none. INT and TERM go on to every shard, which is waited for before this ends.
set -uo pipefail

usage() {
    echo "usage: $0 N COMMAND [ARGS...] | $0 --parts FILTER... -- COMMAND [ARGS...]" >&2
    exit 2
}
filters=()
if [ "${1:-}" = --parts ]; then
    shift
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        filters+=("$1")
        shift
    done
    [ $# -gt 1 ] && [ "${#filters[@]}" -gt 0 ] || usage
    shift
    shards="${#filters[@]}"
else
    [ $# -ge 2 ] && [[ "$1" =~ ^[1-9][0-9]*$ ]] || usage
    shards="$1"
    shift
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/vf-shards.XXXXXX")"
trap 'rm -rf "$work"' EXIT

pids=()
printers=()
for ((i = 0; i < shards; i++)); do
    mkfifo "$work/pipe.$i"
    sed -u "s|^|[shard $((i + 1))/$shards] |" <"$work/pipe.$i" | tee "$work/out.$i" &
    printers+=("$!")
    # A command started in the background begins with INT ignored; env gives it the default back.
    if [ "${#filters[@]}" -gt 0 ]; then
        GTEST_FILTER="${filters[$i]}" env --default-signal=INT "$@" >"$work/pipe.$i" 2>&1 &
    else
        GTEST_TOTAL_SHARDS="$shards" GTEST_SHARD_INDEX="$i" \
            env --default-signal=INT "$@" >"$work/pipe.$i" 2>&1 &
    fi
    pids+=("$!")
done
forward() { for pid in "${pids[@]}"; do kill "-$1" "$pid" 2>/dev/null || true; done; }
trap 'forward INT' INT
trap 'forward TERM' TERM

statuses=()
for pid in "${pids[@]}"; do
    while :; do
        wait "$pid" && status=0 || status=$?
        # A trapped signal ends `wait` early while the shard still runs: wait again.
        kill -0 "$pid" 2>/dev/null || break
    done
    statuses+=("$status")
done
for pid in "${printers[@]}"; do wait "$pid" || true; done

failed=0
ran=0
for ((i = 0; i < shards; i++)); do
    if [ "${statuses[$i]}" != 0 ]; then
        echo "shard $((i + 1))/$shards ended with status ${statuses[$i]}" >&2
        failed=1
    fi
    # GoogleTest's summary line: "[==========] 5 tests from 2 test suites ran."
    count="$(sed -n 's/.*\[==========\] \([0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' "$work/out.$i" | tail -1)"
    ran=$((ran + ${count:-0}))
    # A part whose filter matches nothing names a case that is gone or renamed.
    if [ "${#filters[@]}" -gt 0 ] && [ "${count:-0}" -eq 0 ]; then
        echo "part $((i + 1)) ran no case: ${filters[$i]}" >&2
        failed=1
    fi
done
if [ "$ran" -eq 0 ]; then
    echo "the shards ran no case" >&2
    failed=1
fi
exit "$failed"
