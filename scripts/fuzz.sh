#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ into build-fuzz/ and runs each one on
# its corpus for SECONDS (default 10), several at once. Inputs the fuzzer
# finds go to build-fuzz/corpus/<target>/, crashes to build-fuzz/crashes/.
# Exits non-zero when a target crashes; the committed corpus, crash inputs
# included, is replayed first, so a regression fails at once.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
jobs="${QVL_FUZZ_JOBS:-$(nproc)}"

# clang 16 (the first that compiles all of this C++20) and its libFuzzer
# runtime, from Debian's packages when missing.
clang_version=16
if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
    "clang++-$clang_version" -x c++ -fsanitize=fuzzer -o /dev/null - >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    "clang-$clang_version" "libclang-rt-$clang_version-dev" >/dev/null
fi

cmake -S . -B build-fuzz -G Ninja -DQVL_FUZZ=ON -DCMAKE_C_COMPILER="clang-$clang_version" \
  -DCMAKE_CXX_COMPILER="clang++-$clang_version" >/dev/null
cmake --build build-fuzz --target fuzz_targets -j "$jobs"

targets=$(cd fuzz && ls -d corpus/*/ | xargs -n1 basename)
mkdir -p build-fuzz/crashes build-fuzz/logs
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

run_target() {
  local t="$1" rc=0
  mkdir -p "build-fuzz/corpus/$t"
  "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/crashes/$t-" "build-fuzz/corpus/$t" "fuzz/corpus/$t" \
    >"build-fuzz/logs/$t.log" 2>&1 || rc=$?
  echo "$rc" >"build-fuzz/logs/$t.rc"
}

running=0
for t in $targets; do
  rm -f "build-fuzz/logs/$t.rc"
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
done
wait

failed=0
for t in $targets; do
  if [ "$(cat "build-fuzz/logs/$t.rc" 2>/dev/null)" = "0" ]; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "build-fuzz/logs/$t.log" | grep -o '[0-9]*$' || true)
    echo "fuzz_$t: ${seconds} s, ${runs:-?} runs, no crash"
  else
    failed=1
    echo "fuzz_$t: FAILED (build-fuzz/logs/$t.log):"
    tail -n 40 "build-fuzz/logs/$t.log"
  fi
done
exit "$failed"
