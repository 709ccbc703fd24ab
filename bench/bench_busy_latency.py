"""Whether the time shares a "latency" search prints hold on a machine with more busy processes than cores.

It trains three of the demo's CNNs and three MobileNetV2-style nets on the digits (seeds 0, 1, 2; long
enough that the search prunes them), starts twice as many busy processes as there are cores, runs the six
"latency" searches at once beside them (each in a process of its own, at one torch thread), stops the
load, and then measures each returned model against its reference again, side by side, on the quiet
machine: by the engine's own measurement with a long budget, and by the wall clock as a cross-check. A
row holds when the printed share lies within 30% of the quiet one or the summary said the machine was too
busy to tell (at most two of six), when the line's own times give its share within 15%, and when the
verdict agrees with the quiet measurement (a result called faster is faster).

    python bench/bench_busy_latency.py            # six searches beside 2 x cores busy processes
    python bench/bench_busy_latency.py --quick    # one short search of each net beside one busy process

The load ends with the bench, on an error or a SIGTERM too. Each search is bounded by --timeout seconds.
"""
import argparse
import atexit
import json
import os
import pathlib
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import torch

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))
sys.path.insert(0, str(HERE))
import optimize_digits as demo  # noqa: E402  (the demo's data, CNN, training and configuration)
from bench_paired_timing import mobilenet_v2_style  # noqa: E402

NETS = {"cnn": demo.digits_cnn, "mbv2": mobilenet_v2_style}
MARK = "search report: "
TIME_LINE = re.compile(r"time per sample: result ([\d.]+)% \+/- ([\d.]+)% of the reference, measured side by side "
                       r"\((\d+) rounds; reference ([\d.]+) ms, result ([\d.]+) ms\)(.*)")


class Load:
    """`count` processes that spin until stopped, on the CPUs `cpus` names ("2-7", as taskset reads them) or on
    any; stopped at exit and on SIGTERM whatever happens."""

    def __init__(self, count, cpus=None):
        pinned = ["taskset", "-c", cpus] if cpus else []
        self.processes = [subprocess.Popen(pinned + [sys.executable, "-c", "while True: pass"])
                          for _ in range(count)]
        atexit.register(self.stop)

    def stop(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
        for process in self.processes:
            process.wait()
        self.processes = []


def train(name, seed, epochs, path):
    demo.seed_everything(seed)
    data = demo.digits_data()
    torch.save(demo.train_reference(NETS[name](), data["train"], epochs=epochs), path)


def run_search(make_data, reference_path, result_path, epochs, delta):
    """One "latency" search as a user runs it, on the splits make_data() gives once the seed is set; prints, as
    JSON, the console's warnings and summary lines, whether a model came back (saved at result_path), the run's
    wall time and torch's thread count before and after run()."""
    import logging
    from zorvat import Zorvat
    from zorvat_torch.framework import TorchFramework

    lines = []

    class Lines(logging.Handler):
        def emit(self, record):
            if record.levelno >= logging.WARNING or record.name == "zorvat.job":
                lines.extend(record.getMessage().splitlines())

    demo.seed_everything(0)
    data = make_data()
    reference = torch.load(reference_path, weights_only=False)
    logging.getLogger("zorvat").addHandler(Lines())
    threads_before = torch.get_num_threads()
    with tempfile.TemporaryDirectory(prefix="zorvat-bench-exports-") as exports:
        config = demo.run_config("latency", delta, exports)
        config["full_trainer"]["epochs"] = epochs
        started = time.perf_counter()
        result = Zorvat(TorchFramework(), data, reference, config).run()
        seconds = time.perf_counter() - started
    if result is not None:
        torch.save(result, result_path)
    print(MARK + json.dumps({"lines": lines, "result": result is not None, "seconds": seconds,
                             "threads": [threads_before, torch.get_num_threads()]}), flush=True)


def search(reference_path, result_path, epochs, delta):
    run_search(demo.digits_data, reference_path, result_path, epochs, delta)


def quiet_remeasure(reference, result, budget, data=None):
    """The result against its reference on the quiet machine: the engine's measurement (with a long budget)
    and the median of the rounds' wall-clock ratios, on the batch the engine times (of `data`, by default
    the demo's digits)."""
    from halvorin.profiler.side_by_side import measure_side_by_side
    from zorvat_torch.model import _prepare_batch

    data = demo.digits_data() if data is None else data
    batch = 2 * data["train"].batch_size  # the engine's profiler batch: twice the training batch
    run_reference, run_result = _prepare_batch.prepare_pair(reference, result, data, batch, "cpu")
    timing = measure_side_by_side(run_reference, run_result, max_spread=0.01, budget=budget, max_rounds=2000)
    walls = []
    # Entered once, as the engine's measurement enters them: the passes are the models' own.
    with run_reference as bare_reference, run_result as bare_result:
        for _ in range(200):
            times = []
            for run in (bare_reference, bare_result, bare_result, bare_reference):
                start = time.perf_counter()
                run()
                times.append(time.perf_counter() - start)
            walls.append((times[1] + times[2]) / (times[0] + times[3]))
    return timing, statistics.median(walls)


def judge(row, timing, wall):
    """The row's checks against the quiet measurement; a dict of what held."""
    match = TIME_LINE.search(row["time_line"] or "")
    row.update(quiet=timing.ratio, quiet_verdict=timing.verdict, wall=wall)
    if not match:
        row.update(share=None, too_busy=False, share_ok=False, own_times_ok=False, verdict_ok=False)
        return row
    share, spread = float(match.group(1)) / 100, float(match.group(2)) / 100
    ref_ms, res_ms = float(match.group(4)), float(match.group(5))
    too_busy = "too busy" in match.group(6)
    row.update(share=share, spread=spread, ref_ms=ref_ms, res_ms=res_ms, too_busy=too_busy)
    row["share_ok"] = too_busy or abs(share / timing.ratio - 1) <= 0.30
    # The times are printed with three decimals: half a unit of the last one is not the engine's error.
    own = res_ms / ref_ms if ref_ms > 0 else float("nan")
    slack = 0.0005 / res_ms + 0.0005 / ref_ms if res_ms > 0 and ref_ms > 0 else 0.0
    row["own_times_ok"] = abs(own / share - 1) <= 0.15 + slack
    # A result called faster must be faster; one called no faster must not be; too busy to tell claims neither.
    if row["verdict"] == "target met":
        row["verdict_ok"] = timing.verdict == "faster"
    elif row["verdict"] == "nothing gained over the reference":
        row["verdict_ok"] = timing.verdict != "faster"
    else:
        row["verdict_ok"] = True
    return row


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    # One busy process is enough for a smoke pass: the suite runs it beside other work on two cores, where more
    # would only slow that work down.
    parser.add_argument("--quick", action="store_true", help="one short search per net beside one busy process")
    parser.add_argument("--busy", type=int, default=None, help="busy processes (default: twice the cores)")
    parser.add_argument("--timeout", type=float, default=1500, help="seconds a search may take")
    parser.add_argument("--delta", type=float, default=0.05)
    parser.add_argument("--search", nargs=3, metavar=("REFERENCE", "RESULT", "EPOCHS"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.search:
        torch.set_num_threads(1)
        search(args.search[0], args.search[1], int(args.search[2]), args.delta)
        return 0
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # atexit then stops the load
    torch.set_num_threads(1)
    cores = os.cpu_count() or 1
    busy = args.busy if args.busy is not None else (1 if args.quick else 2 * cores)
    seeds = [0] if args.quick else [0, 1, 2]
    train_epochs, search_epochs = (2, 1) if args.quick else (8, 4)
    env = dict(os.environ, OMP_NUM_THREADS="1")
    with tempfile.TemporaryDirectory(prefix="zorvat-bench-busy-") as work:
        work = pathlib.Path(work)
        rows = []
        for name in NETS:
            for seed in seeds:
                reference = work / f"{name}{seed}-reference.pt"
                train(name, seed, train_epochs, reference)
                rows.append({"net": name, "seed": seed, "reference": reference, "result": work / f"{name}{seed}.pt"})
        print(f"{cores} cores, load average {os.getloadavg()[0]:.1f}; starting {busy} busy processes and "
              f"{len(rows)} searches at one torch thread", flush=True)
        load = Load(busy)
        try:
            searches = [subprocess.Popen([sys.executable, __file__, "--delta", str(args.delta), "--search",
                                          str(row["reference"]), str(row["result"]), str(search_epochs)],
                                         env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                        for row in rows]
            deadline = time.monotonic() + args.timeout
            for row, process in zip(rows, searches):
                try:
                    out, _ = process.communicate(timeout=max(1.0, deadline - time.monotonic()))
                except subprocess.TimeoutExpired:
                    process.kill()
                    out, _ = process.communicate()
                reports = [line[len(MARK):] for line in out.splitlines() if line.startswith(MARK)]
                report = json.loads(reports[-1]) if reports else {}
                lines = report.get("lines", [])
                row["seconds"] = report.get("seconds")
                row["verdict"] = next((line[len("Verdict: "):] for line in lines if line.startswith("Verdict: ")), None)
                row["time_line"] = next((line for line in lines if line.startswith("time per sample")), None)
                row["returned"] = report.get("result", False)
            peak = os.getloadavg()[0]
        finally:
            load.stop()
        print(f"load stopped (load average {peak:.1f} at its end); measuring again on the quiet machine", flush=True)
        time.sleep(2 if args.quick else 10)
        for row in rows:
            if not row["returned"]:
                row.update(share=None, too_busy=False, share_ok=False, own_times_ok=False, verdict_ok=False)
                continue
            reference = torch.load(row["reference"], weights_only=False).eval()
            result = torch.load(row["result"], weights_only=False).eval()
            judge(row, *quiet_remeasure(reference, result, 1.0 if args.quick else 4.0))
    print(f"\n{'net':5s} {'seed':>4s} {'search s':>8s} {'printed share':>20s} {'own times':>9s} {'quiet':>6s} "
          f"{'wall':>6s}  {'verdict':40s} {'quiet verdict':14s} checks")
    for row in rows:
        share = (f"{row['share']:.3f} +/- {row['spread']:.3f}" if row.get("share") is not None else "none")
        own = f"{row['res_ms'] / row['ref_ms']:.3f}" if row.get("share") is not None and row["ref_ms"] else "-"
        quiet = f"{row['quiet']:.3f}" if "quiet" in row else "-"
        wall = f"{row['wall']:.3f}" if "wall" in row else "-"
        checks = "share " + ("busy" if row.get("too_busy") else "ok" if row["share_ok"] else "FAIL") + \
            ", times " + ("ok" if row["own_times_ok"] else "FAIL") + ", verdict " + ("ok" if row["verdict_ok"] else "FAIL")
        seconds = f"{row['seconds']:.0f}" if row.get("seconds") else "-"
        print(f"{row['net']:5s} {row['seed']:4d} {seconds:>8s} {share:>20s} {own:>9s} {quiet:>6s} {wall:>6s}  "
              f"{str(row.get('verdict')):40s} {row.get('quiet_verdict', '-'):14s} {checks}")
    busy_rows = sum(1 for row in rows if row.get("too_busy"))
    held = all(row["share_ok"] and row["own_times_ok"] and row["verdict_ok"] for row in rows) and \
        busy_rows <= max(1, len(rows) // 3)
    print(f"\n{'every row holds' if held else 'SOME ROWS DO NOT HOLD'} ({busy_rows} of {len(rows)} too busy to tell)")
    return 0 if held or args.quick else 1


if __name__ == "__main__":
    sys.exit(main())
