#!/usr/bin/env bash
# Runs every unit and end-to-end test of the build in build/ (or
# QVL_BUILD_DIR), CTEST_PARALLEL_LEVEL at a time (default: one per processor).
# With EMULATED_CPUS=N every test runs as on N processors: the tests'
# preload (tests/tools/cpu_count.c) is set for ctest and all it starts.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${QVL_BUILD_DIR:-build}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Read before anything is preloaded: the machine's own count sets the load.
jobs="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
if [ -n "${EMULATED_CPUS:-}" ]; then
    if ! [[ "$EMULATED_CPUS" =~ ^[1-9][0-9]*$ ]] || [ "$EMULATED_CPUS" -gt 1024 ]; then
        echo "test.sh: EMULATED_CPUS must be a count of processors from 1 to 1024, not '$EMULATED_CPUS'" >&2
        exit 2
    fi
    if [ ! -f "$build/qvl_test_cpus.so" ]; then
        echo "test.sh: $build/qvl_test_cpus.so is missing: build the qvl_test_cpus target" >&2
        exit 2
    fi
    # The tests run qvl as other users too, who may not enter a private
    # clone: the preload goes where every user can read it.
    preload_dir="$(mktemp -d)"
    trap 'rm -rf "$preload_dir"' EXIT
    chmod 755 "$preload_dir"
    install -m 644 "$build/qvl_test_cpus.so" "$preload_dir/"
    export LD_PRELOAD="$preload_dir/qvl_test_cpus.so${LD_PRELOAD:+ $LD_PRELOAD}"
    export ASAN_OPTIONS="$ASAN_OPTIONS:verify_asan_link_order=0"
fi
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
