#!/usr/bin/env bash
# Start-up time and peak memory of `qvl --version` against `age --version`
# and /bin/true (BENCH_RUNS runs each, 200 by default), with an optimised,
# unsanitised build in build-bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v age >/dev/null || { echo "the reference age command is not installed" >&2; exit 1; }
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVL_SANITIZE=OFF >/dev/null
cmake --build build-bench -j "${JOBS:-3}" --target qvl >/dev/null
cc -O2 -o build-bench/spawn_peak bench/spawn_peak.c
/usr/bin/python3 bench/startup.py build-bench/qvl build-bench/spawn_peak
