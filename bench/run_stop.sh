#!/usr/bin/env bash
# The stop of `qvl run`: time from the stop to an empty tree for a 302-process
# tree, a 1,000-level chain and, as root, a fork bomb bounded by its user's
# process limit (BENCH_RUNS rounds each, 5 by default), with an optimised,
# unsanitised build in build-bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVL_SANITIZE=OFF >/dev/null
cmake --build build-bench -j "${JOBS:-3}" --target qvl_core >/dev/null
g++ -std=c++20 -O2 -DNDEBUG -Isrc bench/run_stop_bench.cpp build-bench/libqvl_core.a -o build-bench/run_stop_bench \
  $(pkg-config --libs libcrypto icu-uc) -pthread
# Every process forks on and on; at the limit each keeps trying. It runs as
# another user: a directory anyone may enter.
bomb_dir=$(mktemp -d)
trap 'rm -rf "$bomb_dir"' EXIT
chmod 755 "$bomb_dir"
printf '#include <unistd.h>\nint main(void) {\n    for (;;) fork();\n}\n' | cc -x c -O2 -o "$bomb_dir/bomb" -
BOMB="$bomb_dir/bomb" build-bench/run_stop_bench "${BENCH_RUNS:-5}"
