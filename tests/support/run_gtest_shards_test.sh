#!/usr/bin/env bash
# The shard runner runs every case once across its shards or parts, fails when any shard
# fails or a part runs nothing, and takes its shards down when it is stopped:
#   run_gtest_shards_test.sh RUNNER
# The program it runs is a stand-in below that picks its cases as GoogleTest does.
set -uo pipefail

runner="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/vf-shards-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Cases A..E; GTEST_FILTER is a list of names or "-" and the names left out; case i of the
# filtered list runs in shard i % GTEST_TOTAL_SHARDS. FAIL_CASE fails one; BLOCK_CASE writes
# its pid to the FIFO $WORK/blocked and blocks until it is killed.
cat >"$work/program.sh" <<'EOF'
#!/usr/bin/env bash
filter="${GTEST_FILTER:-}"
selected=()
for name in A B C D E; do
    if [ -z "$filter" ]; then
        selected+=("$name")
    elif [ "${filter#-}" != "$filter" ]; then
        [[ ":${filter#-}:" == *":$name:"* ]] || selected+=("$name")
    else
        [[ ":$filter:" == *":$name:"* ]] && selected+=("$name")
    fi
done
ran=0
status=0
for i in "${!selected[@]}"; do
    [ $((i % ${GTEST_TOTAL_SHARDS:-1})) -eq "${GTEST_SHARD_INDEX:-0}" ] || continue
    name="${selected[$i]}"
    echo "$name" >>"$RAN_LOG"
    if [ "$name" = "${BLOCK_CASE:-}" ]; then
        echo "$$" >"$WORK/blocked"
        exec sleep infinity
    fi
    [ "$name" = "${FAIL_CASE:-}" ] && status=1
    ran=$((ran + 1))
done
echo "[==========] $ran tests from 1 test suite ran. (0 ms total)"
exit "$status"
EOF
chmod +x "$work/program.sh"
export WORK="$work"

# run NAME ARGS...: runs the runner with the program, sets `status` and RAN_LOG.
run() {
    local name="$1"
    shift
    export RAN_LOG="$work/$name.ran"
    : >"$RAN_LOG"
    bash "$runner" "$@" >"$work/$name.out" 2>&1 && status=0 || status=$?
}
ran_sorted() { sort "$RAN_LOG" | tr '\n' ' '; }

# Every case once, whatever the number of shards; each line behind its shard's name.
for shards in 1 2 3 7; do
    run "shards-$shards" "$shards" "$work/program.sh"
    [ "$status" -eq 0 ] || fail "$shards shards: status $status"
    [ "$(ran_sorted)" = "A B C D E " ] || fail "$shards shards ran: $(ran_sorted)"
    grep -q "^\[shard 1/$shards\] \[==========\]" "$work/shards-$shards.out" \
        || fail "$shards shards: no line of shard 1"
done

# A failing case fails the run; the other shards still run theirs.
FAIL_CASE=C run failing 2 "$work/program.sh"
[ "$status" -ne 0 ] || fail "a failing case passed"
[ "$(ran_sorted)" = "A B C D E " ] || fail "with a failure ran: $(ran_sorted)"
grep -q "shard 1/2 ended with status 1" "$work/failing.out" || fail "the failing shard is not named"

# Parts: a filter and its complement run every case once.
run parts --parts "A:D" "-A:D" -- "$work/program.sh"
[ "$status" -eq 0 ] || fail "parts: status $status"
[ "$(ran_sorted)" = "A B C D E " ] || fail "parts ran: $(ran_sorted)"

# A part that matches nothing names a case that is gone: the run fails.
run stale --parts "Gone" "-Gone" -- "$work/program.sh"
[ "$status" -ne 0 ] || fail "a part with no case passed"
grep -q "part 1 ran no case: Gone" "$work/stale.out" || fail "the empty part is not named"

# Nothing at all to run fails; so does a usage error.
run none --parts "Gone" -- "$work/program.sh"
[ "$status" -ne 0 ] || fail "no case at all passed"
run usage 0 "$work/program.sh"
[ "$status" -eq 2 ] || fail "0 shards: status $status, not a usage error"
run usage --parts "A" -- 
[ "$status" -eq 2 ] || fail "parts without a command: status $status, not a usage error"

# TERM to the runner ends the blocked shard; the runner waits for it and fails.
export RAN_LOG="$work/term.ran"
: >"$RAN_LOG"
mkfifo "$work/blocked"
# `timeout` passes the TERM to the runner alone; its KILL ends a runner that would wait on
# for ever.
BLOCK_CASE=B timeout --foreground -s KILL 60 bash "$runner" 2 "$work/program.sh" >"$work/term.out" 2>&1 &
runner_pid=$!
# The shard with B names itself once B has started; the read ends on that, or fails in 30 s.
shard_pid=""
read -r -t 30 shard_pid <>"$work/blocked" || true
if [ -z "$shard_pid" ]; then
    fail "the blocking case never started"
    kill "$runner_pid" 2>/dev/null
else
    kill -TERM "$runner_pid"
    wait "$runner_pid" && status=0 || status=$?
    [ "$status" -ne 0 ] || fail "a stopped run passed"
    kill -0 "$shard_pid" 2>/dev/null && fail "the blocked shard outlived the runner"
    kill "$shard_pid" 2>/dev/null || true
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "run_gtest_shards: all cases passed"
