#!/usr/bin/env bash
# The long memory sweep: qvl mcp under each load at RLIMIT_AS from an idle
# session's size - 200 MiB and RLIMIT_DATA from its data - 80 MiB, to + 8 MiB
# (a limit under which qvl or its libraries cannot be loaded is skipped);
# qvl run and qvl secret at each MiB up to their first success; then the
# unit tests' sweeps of refused allocations whole. Every cell
# REPEATS times (default 3), optionally beside BUSY busy loops. Prints one
# figure per cell: runs passed out of runs, and how the runs ended.
#   bash scripts/memory_sweep.sh [-n REPEATS] [-b BUSY]
# With -a, instead the sweep of refused allocations (tests/e2e/alloc_sweep.py):
# every row (each command with its options, in text and with --json, and the
# MCP sessions) over HTTPS with its nth allocation refused, and every one from
# the nth on, for each n of its whole count, in each setting (-s, repeatable;
# default all: ip/home, name/home, proxy/home, ip/config-dir, ip/bare), JOBS
# at a time (default 4); prints per row and setting its points and how each
# ended. ALLOC_SWEEP_FINDINGS=FILE appends each fault to FILE. Extra arguments
# name the rows (default: all; `alloc_sweep.py --help` lists them).
#   bash scripts/memory_sweep.sh -a [-j JOBS] [-s SETTING]... [ROW...]
set -euo pipefail
cd "$(dirname "$0")/.."
repeats=3 busy=0 allocations=0 jobs=4 settings=()
while getopts "n:b:aj:s:" opt; do
  case "$opt" in
    n) repeats="$OPTARG" ;;
    b) busy="$OPTARG" ;;
    a) allocations=1 ;;
    j) jobs="$OPTARG" ;;
    s) settings+=(--setting "$OPTARG") ;;
    *) echo "usage: $0 [-n REPEATS] [-b BUSY] | -a [-j JOBS] [-s SETTING]... [ROW...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if ((allocations)); then
  export QVL_BIN="${QVL_BIN:-$PWD/${QVL_BUILD_DIR:-build}/qvl}" PYTHONDONTWRITEBYTECODE=1
  exec /usr/bin/python3 tests/e2e/alloc_sweep.py --jobs "$jobs" "${settings[@]}" "$@"
fi
report=$(mktemp)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -f "$report"
}
trap cleanup EXIT
for ((i = 0; i < busy; i++)); do
  (while :; do :; done) &
  pids+=("$!")
done

export QVL_BIN="${QVL_BIN:-$PWD/${QVL_BUILD_DIR:-build}/qvl}" PYTHONDONTWRITEBYTECODE=1
status=0
QVL_MEMORY_SWEEP="$repeats" QVL_MEMORY_SWEEP_REPORT="$report" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider --tb=line \
  tests/e2e/test_mcp_address_space.py tests/e2e/test_memory_limits.py || status=$?
# The refused-allocation sweeps of the steps whose effect lives on the
# service, each allocation in turn (the test command takes a stride).
QVL_MEMORY_SWEEP="$repeats" "${QVL_BUILD_DIR:-build}/qvl_unit_tests" --gtest_brief=1 \
  --gtest_filter='*ShortOfMemory*' || status=$?

/usr/bin/python3 - "$report" <<'PY'
import collections, re, sys
cells = collections.OrderedDict()
for row in open(sys.argv[1]):
    cell, verdict, figures = row.rstrip("\n").split("\t")
    cells.setdefault(re.sub(r" #\d+$", "", cell), []).append((verdict, figures))
for cell, runs in cells.items():
    passed = sum(v == "pass" for v, _ in runs)
    ends = collections.Counter(f.split()[0] if f != "-" else "-" for _, f in runs)
    print("%-44s %d/%d passed  %s" % (cell, passed, len(runs), " ".join("%s x%d" % e for e in sorted(ends.items()))))
    for verdict, figures in runs:
        if verdict != "pass":
            print("    %s | %s" % (verdict, figures))
PY
exit "$status"
