#!/usr/bin/env bash
# Benchmarks the vault's age code against the reference age command: speed,
# peak memory and the armored limit of the machine.
# Builds an optimised, unsanitised copy of the core library in build-bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v age >/dev/null || { echo "the reference age command is not installed" >&2; exit 1; }
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVL_SANITIZE=OFF >/dev/null
cmake --build build-bench -j "${JOBS:-3}" --target qvl_core >/dev/null
cc -O2 -o build-bench/spawn_peak bench/spawn_peak.c
g++ -std=c++20 -O2 -DNDEBUG -Isrc bench/age_bench.cpp build-bench/libqvl_core.a -o build-bench/age_bench \
  $(pkg-config --libs libcrypto icu-uc) -pthread
build-bench/age_bench "$(mktemp -d)"
