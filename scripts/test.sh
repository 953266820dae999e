#!/usr/bin/env bash
# Runs every unit and end-to-end test of the build in build/ (or
# QVL_BUILD_DIR), CTEST_PARALLEL_LEVEL at a time (default: one per processor).
set -euo pipefail
cd "$(dirname "$0")/.."
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "${QVL_BUILD_DIR:-build}" --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}" "$@"
