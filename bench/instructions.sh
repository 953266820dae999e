#!/usr/bin/env bash
# Time and peak memory of the instructions functions on hostile inputs, at
# 1 MB and 8 MiB by default (other sizes in bytes as arguments; BENCH_ONLY
# picks inputs by part of their name, BENCH_LIMIT caps one run in seconds).
# Builds an optimised, unsanitised copy of the core library in build-bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVL_SANITIZE=OFF >/dev/null
cmake --build build-bench -j "${JOBS:-2}" --target qvl_core >/dev/null
g++ -std=c++20 -O2 -DNDEBUG -Isrc bench/instructions_bench.cpp build-bench/libqvl_core.a -o build-bench/instructions_bench \
  $(pkg-config --libs libcmark-gfm gumbo icu-uc) -pthread
build-bench/instructions_bench "$@"
