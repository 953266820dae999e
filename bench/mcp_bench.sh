#!/usr/bin/env bash
# Benchmarks `qvl mcp` (concurrent tool calls, idle memory, a flood of pings
# nobody reads) against the fake service, with an optimised, unsanitised
# build in build-bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVL_SANITIZE=OFF >/dev/null
cmake --build build-bench -j "${JOBS:-3}" --target qvl >/dev/null
cc -O2 -o build-bench/spawn_peak bench/spawn_peak.c
/usr/bin/python3 bench/mcp_bench.py build-bench/qvl "${1:-qvl_status}"
