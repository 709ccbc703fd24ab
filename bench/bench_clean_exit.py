"""How often a two-process job ends with a status other than 0 on a busy machine: the
two-process fine-tune of the tests and a two-process latency search (`run()`), each
started many times under torchrun beside a CPU load the bench starts itself (as
many busy processes as cores, ended with the bench). A process that aborts at
interpreter exit, after its work was done, shows here and nowhere else.

    python bench/bench_clean_exit.py                      # 100 runs of each
    python bench/bench_clean_exit.py --runs 20 --kind run
    python bench/bench_clean_exit.py --quick              # one run of each, a light load

The target is 0 bad exits. Every bad exit is printed with the end of its output.
"""
import argparse
import os
import pathlib
import re
import socket
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
TESTS = HERE.parent / "tests"
WORKERS = {
    "fine-tune": (TESTS / "helpers" / "distributed_loop_worker.py", []),
    "run": (TESTS / "helpers" / "distributed_run_worker.py", ["64"]),
}
LAUNCH_TIMEOUT = 600  # a hang counts as a bad exit


def start_load(processes):
    """Busy processes, one per core asked for; the caller ends them."""
    spin = "while True:\n    pass\n"
    return [subprocess.Popen([sys.executable, "-c", spin], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL) for _ in range(processes)]


def stop_load(load):
    for proc in load:
        proc.terminate()
    for proc in load:
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def launch(kind):
    """One two-process job under torchrun; gives (launcher's status, seconds, what went wrong or None)."""
    worker, args = WORKERS[kind]
    with tempfile.TemporaryDirectory(prefix="zorvat-bench-exit-") as scratch:
        outdir, home = pathlib.Path(scratch, "out"), pathlib.Path(scratch, "home")
        outdir.mkdir()
        env = dict(os.environ, OMP_NUM_THREADS="1", ZORVAT_HOME=str(home))
        env["PYTHONPATH"] = os.pathsep.join(p for p in (str(TESTS), env.get("PYTHONPATH")) if p)
        cmd = [sys.executable, "-m", "torch.distributed.run", "--nnodes=1", "--nproc-per-node=2",
               "--master-addr=127.0.0.1", "--master-port={}".format(free_port()), str(worker), str(outdir), *args]
        started = time.perf_counter()
        try:
            proc = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=LAUNCH_TIMEOUT)
        except subprocess.TimeoutExpired:
            return None, time.perf_counter() - started, "no exit within {} s".format(LAUNCH_TIMEOUT)
        seconds = time.perf_counter() - started
        written = sorted(p.name for p in outdir.glob("*.json"))
    if proc.returncode == 0:
        return 0, seconds, None
    output = proc.stdout + proc.stderr
    # torchrun's report names each failed process's own status (-6: SIGABRT).
    statuses = re.findall(r"exitcode\s*:\s*(-?\d+)", output)
    what = "status {}, processes' statuses {}, results written: {}{}\n{}".format(
        proc.returncode, statuses or "?", written or "none",
        ", 'terminate called' in the output" if "terminate called" in output else "", output[-2000:])
    return proc.returncode, seconds, what


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="one run of each beside one busy process")
    parser.add_argument("--runs", type=int, default=None, help="runs of each kind (default 100)")
    parser.add_argument("--kind", choices=sorted(WORKERS), action="append",
                        help="the job to start (default: both), may be repeated")
    parser.add_argument("--load", type=int, default=None, help="busy processes beside (default: one per core)")
    args = parser.parse_args(argv)
    runs = args.runs or (1 if args.quick else 100)
    load_size = args.load if args.load is not None else (1 if args.quick else os.cpu_count())
    kinds = args.kind or sorted(WORKERS)
    if runs < 1 or load_size < 0:
        parser.error("--runs must be at least 1 and --load at least 0")
    print("{} run(s) of {} beside {} busy process(es); {} cores, load average now {:.1f}".format(
        runs, " and ".join(kinds), load_size, os.cpu_count(), os.getloadavg()[0]), flush=True)
    bad = {kind: 0 for kind in kinds}
    times = {kind: [] for kind in kinds}
    load = start_load(load_size)
    try:
        for r in range(runs):
            for kind in kinds:
                status, seconds, what = launch(kind)
                times[kind].append(seconds)
                if what is not None:
                    bad[kind] += 1
                    print("run {} of {}: bad exit after {:.1f} s, {}".format(r + 1, kind, seconds, what), flush=True)
            if (r + 1) % 10 == 0 or r + 1 == runs:
                print("after {} run(s): bad exits {}; load average {:.1f}".format(
                    r + 1, ", ".join("{} {}".format(k, bad[k]) for k in kinds), os.getloadavg()[0]), flush=True)
    finally:
        stop_load(load)
    for kind in kinds:
        ordered = sorted(times[kind])
        print("{}: {} bad exit(s) in {} runs (target 0); seconds per run: median {:.1f}, min {:.1f}, "
              "max {:.1f}".format(kind, bad[kind], runs, ordered[len(ordered) // 2], ordered[0], ordered[-1]))
    return 1 if any(bad.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
