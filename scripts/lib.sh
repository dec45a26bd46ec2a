# Shared by scripts/test and scripts/run: install what is missing, configure and build.
set -euo pipefail

VF_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VF_BUILD_DIR="${VF_BUILD_DIR:-$VF_ROOT/build}"

# Let ccache reuse objects across checkouts in different folders (CI clones elsewhere).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$VF_ROOT}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

# vf_run_group CMD...: runs CMD in a process group of its own and waits for it. A TERM or INT
# sent to the script (to its pid alone, or Ctrl-C on its terminal) is passed to that whole group,
# so the compilers of a build and the tests of a ctest run end with the script.
vf_run_group() {
    local pid status=0 old_term old_int
    old_term="$(trap -p TERM)"
    old_int="$(trap -p INT)"
    setsid "$@" &
    pid=$!
    trap 'vf_stop_group '"$pid"' TERM; exit 143' TERM
    trap 'vf_stop_group '"$pid"' INT; exit 130' INT
    wait "$pid" || status=$?
    eval "${old_term:-trap - TERM}"
    eval "${old_int:-trap - INT}"
    return "$status"
}

# vf_stop_group PID SIGNAL: signals the group PID leads, then waits for its leader; what is left
# after VF_STOP_GRACE_SECONDS (default 15) is killed.
vf_stop_group() {
    local pid="$1" grace="${VF_STOP_GRACE_SECONDS:-15}" deadline
    [[ "$grace" =~ ^[0-9]+$ ]] || grace=15
    deadline=$((SECONDS + grace))
    trap '' TERM INT
    kill -"$2" -- -"$pid" 2>/dev/null || true
    while kill -0 -- -"$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    kill -KILL -- -"$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

VF_PACKAGES=(
    build-essential cmake ninja-build ccache pkg-config git python3
    qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
    qt6-websockets-dev qt6-httpserver-dev qt6-svg-dev qt6-l10n-tools libqt6sql6-sqlite libgl-dev
    qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
    qml6-module-qtquick-window qml6-module-qtqml-workerscript qml6-module-qttest
    qml6-module-qtquick-templates qml6-module-qtquick-dialogs qml6-module-qtqml-models
    qml6-module-qt-labs-folderlistmodel
    fonts-dejavu-core
    libssl-dev libsodium-dev libfmt-dev libsqlite3-dev libsecret-1-dev libjemalloc-dev
    libgtest-dev libgmock-dev googletest
    qt6-base-private-dev libzbar-dev
    dbus dbus-x11 gnome-keyring libglib2.0-bin util-linux  # gdbus and setsid: the test keyring
    python3-nacl libsecret-tools
    socat curl syncthing openssh-client openssh-server  # the plain tools and the peers the benchmarks measure beside ours
    gdb  # a hung agent's threads, in a process test's failure report
    exfatprogs exfat-fuse  # a real exFAT volume through FUSE for the Vault Sync volume tests
    rsync tar sed  # real programs the two-device tests run over a synchronised folder
    clang libclang-rt-14-dev lld
)

vf_install_packages() {
    # One dpkg query for the whole list keeps the common case (all present) instant.
    local -A installed=()
    local missing=() pkg status
    while read -r pkg status; do
        [ "$status" = "install ok installed" ] && installed[$pkg]=1
    done < <(dpkg-query -W -f='${Package} ${Status}\n' "${VF_PACKAGES[@]}" 2>/dev/null || true)
    for pkg in "${VF_PACKAGES[@]}"; do
        [ -n "${installed[$pkg]:-}" ] || missing+=("$pkg")
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    echo "Installing: ${missing[*]}"
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
}

# clang compiles our tests and libraries in less CPU time than GCC, most of all with its own
# precompiled headers. CC/CXX still choose; a build folder keeps the compiler it was made with.
# VF_BUILD_TARGETS (space-separated) builds only those targets and what they need.
vf_configure_and_build() {
    if vf_have_clang; then
        export CC="${CC:-clang}" CXX="${CXX:-clang++}"
    fi
    local targets=() names=()
    if [ -n "${VF_BUILD_TARGETS:-}" ]; then
        read -ra names <<<"$VF_BUILD_TARGETS"
        targets=(--target "${names[@]}")
    fi
    vf_run_group cmake -S "$VF_ROOT" -B "$VF_BUILD_DIR" -G Ninja "$@" >/dev/null
    vf_run_group cmake --build "$VF_BUILD_DIR" --parallel "${VF_JOBS:-$(nproc)}" "${targets[@]}"
}

# Runs a command inside a private D-Bus session with an unlocked throw-away keyring: the agent
# keeps its secrets in the Secret Service and does not start without one.
vf_with_test_keyring() {
    "$VF_ROOT/tests/support/with_test_keyring.sh" "$@"
}

# The end-to-end checks kept beside the project (../shared/repro), when that folder exists. Each
# drives the programs of the build just made (VF_CHECK_BUILD_DIR), so nothing is built twice;
# python3-nacl and libsecret-tools, which they need, are in VF_PACKAGES. VF_REPRO_CHECKS=0 skips
# them; VF_REPRO_DIR names the folder when the checkout sits elsewhere.
vf_run_repro_checks() {
    local checks="${VF_REPRO_DIR:-$VF_ROOT/../shared/repro}/checks"
    if [ "${VF_REPRO_CHECKS:-1}" = "0" ]; then
        echo "end-to-end checks of ../shared/repro skipped (VF_REPRO_CHECKS=0)"
        return 0
    fi
    if [ ! -d "$checks" ]; then
        echo "no ../shared/repro beside the project: end-to-end checks skipped"
        return 0
    fi
    local build
    build="$(cd "$VF_BUILD_DIR" && pwd)"
    echo "check live-relay"
    (cd "$VF_ROOT" && VF_CHECK_BUILD_DIR="$build" vf_run_group /usr/bin/python3 "$checks/live-relay")
}

# The libFuzzer targets in fuzz/ (clang only): build them and run each for a few seconds on
# its committed seeds. A crash fails the run.
vf_have_clang() {
    command -v clang >/dev/null && command -v clang++ >/dev/null
}

# VF_FUZZ_LINE_TABLES=1 builds them with file and line in a crash's stack (slower to compile).
vf_build_fuzzers() {
    local fuzz_build="${VF_BUILD_DIR}-fuzz" line_tables=OFF
    if [ "${VF_FUZZ_LINE_TABLES:-0}" = "1" ]; then line_tables=ON; fi
    vf_run_group cmake -S "$VF_ROOT/fuzz" -B "$fuzz_build" -G Ninja \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DVF_FUZZ_LINE_TABLES="$line_tables" >/dev/null
    vf_run_group cmake --build "$fuzz_build" --parallel "${VF_JOBS:-$(nproc)}"
}

# vf_fuzz_one TARGET: runs one fuzz target on a fresh corpus beside its seeds; prints its log and
# fails when it finds a crash.
# A target named in fuzz/seeds_only.txt (one name and its reason a line) has findings still open:
# its committed seeds run once each, as a regression check, and it is not fuzzed further.
vf_fuzz_one() {
    local fuzz_build="${VF_BUILD_DIR}-fuzz" target="$1" corpus status=0
    corpus="$(mktemp -d)"
    if grep -q "^$target " "$VF_ROOT/fuzz/seeds_only.txt" 2>/dev/null; then
        echo "running the seeds of $target (its fuzzing findings are still open)"
        "$fuzz_build/$target" -runs=0 "$VF_ROOT/fuzz/seeds/$target" >"$corpus.log" 2>&1 \
            || status=$?
    else
        echo "fuzzing $target"
        "$fuzz_build/$target" -max_total_time="${VF_FUZZ_SECONDS:-3}" -print_final_stats=0 \
            "$corpus" "$VF_ROOT/fuzz/seeds/$target" >"$corpus.log" 2>&1 || status=$?
    fi
    if [ "$status" -ne 0 ]; then
        cat "$corpus.log"
        echo "fuzz target $target failed" >&2
        if [ "${VF_FUZZ_LINE_TABLES:-0}" != "1" ]; then
            echo "VF_FUZZ_LINE_TABLES=1 scripts/test gives its stack file and line" >&2
        fi
    fi
    rm -rf "$corpus" "$corpus.log"
    return "$status"
}

vf_run_fuzzers() {
    if ! vf_have_clang; then
        echo "clang not installed: fuzz targets skipped"
        return 0
    fi
    vf_build_fuzzers
    vf_run_fuzz_targets
}

# Each target is a single process with a fixed time budget, so one per core: the budget per
# target stays what it was and the stage takes a core count's share of it.
vf_run_fuzz_targets() {
    local targets=() target
    for target in "$VF_ROOT"/fuzz/seeds/*/; do
        targets+=("$(basename "$target")")
    done
    export VF_ROOT VF_BUILD_DIR VF_FUZZ_SECONDS VF_FUZZ_LINE_TABLES
    export -f vf_fuzz_one
    # The targets run in the children of xargs, where this shell's functions are not defined:
    # the whole xargs run is the one group a TERM reaches.
    local list status=0
    list="$(mktemp)"
    printf '%s\n' "${targets[@]}" >"$list"
    vf_run_group xargs -a "$list" -P "${VF_JOBS:-$(nproc)}" -I{} bash -c 'vf_fuzz_one "$1"' _ {} \
        || status=$?
    rm -f "$list"
    return "$status"
}
