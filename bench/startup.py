"""Start-up time and peak memory of `qvl --version` beside `age --version`
and /bin/true: the median wall time of many runs, each program in turn, and
the peak resident memory measured through spawn_peak (a process started
from this one would inherit the peak of the Python interpreter)."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

RUNS = int(os.environ.get("BENCH_RUNS", "200"))
PEAK_RUNS = 5


def run_once(argv, env):
    t0 = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=[
        (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
        (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0),
    ])
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"startup: {' '.join(argv)} failed")
    return elapsed / 1e6


def peak_mib(spawn_peak, argv, env):
    out = subprocess.run([spawn_peak, *argv], env=env, check=True, capture_output=True, text=True).stdout
    return int(out.split()[-1]) / 1024


def main():
    qvl, spawn_peak = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    age = shutil.which("age")
    with tempfile.TemporaryDirectory() as config:
        # A private configuration directory, so nothing of the user's is read.
        env = {"PATH": os.environ["PATH"], "QVL_CONFIG_DIR": config}
        programs = [("qvl --version", [qvl, "--version"]), ("age --version", [age, "--version"]),
                    ("/bin/true", ["/bin/true"])]
        times = {name: [] for name, _ in programs}
        for _ in range(RUNS):
            for name, argv in programs:
                times[name].append(run_once(argv, env))
        peaks = {name: max(peak_mib(spawn_peak, argv, env) for _ in range(PEAK_RUNS)) for name, argv in programs}
    load = os.getloadavg()
    print(f"start-up, median of {RUNS} runs; load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    print(f"{'':16} {'median ms':>10} {'p10 ms':>8} {'p90 ms':>8} {'peak RSS MiB':>13}")
    for name, _ in programs:
        t = sorted(times[name])
        p10, p90 = t[len(t) // 10], t[len(t) * 9 // 10]
        print(f"{name:16} {statistics.median(t):10.2f} {p10:8.2f} {p90:8.2f} {peaks[name]:13.1f}")
    print("(spawn_peak itself holds about 1 MiB, so no peak falls below that)")


if __name__ == "__main__":
    main()
