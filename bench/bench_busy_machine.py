"""Whether a run holds on a machine with twice as many busy processes as cores: its printed time intervals,
its thread count, and how much of it is the engine's own work.

Three phases, the first two beside 2 x cores busy processes (each bounded by --phase seconds, the load
always stopped at the end, on an error or a SIGTERM too):

1. Two "latency" searches of a small 1-D convolution net (about 53k parameters, the digits read as 64-sample
   signals) and two of the demo's CNN, at one torch thread each, all four at once. Once the load stopped,
   each returned model is measured again against its reference on the quiet machine (the engine's
   measurement with a long budget, and the wall clock as a cross-check). A row holds when the printed
   interval holds the quiet share or the line says it could not tell (at most one row in four), and when
   the line's own times give its share.
2. The same "latency" search of the demo's CNN twice at once: at torch's default threads (no
   OMP_NUM_THREADS: the run picks the cores the load leaves free and says so in its first line) and at one
   thread. The default run must finish within three times the one-thread run's wall time.
3. Quiet, one thread: the demo's "latency" and "compression" runs as the demo makes them, their wall time
   split into training (the training loops), evaluation outside them (the metric on a split), and the
   engine's own work (the rest), of which exports and side-by-side timing. The import of onnx that a
   process's first ONNX export makes is timed apart.

    python bench/bench_busy_machine.py             # all three phases
    python bench/bench_busy_machine.py --quick     # short searches beside two busy processes
    python bench/bench_busy_machine.py --profile-only
"""
import argparse
import json
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))
sys.path.insert(0, str(HERE))
import optimize_digits as demo  # noqa: E402  (the demo's data, CNN, training and configuration)
from bench_busy_latency import MARK, TIME_LINE, Load, quiet_remeasure, run_search  # noqa: E402


def conv1d_net():
    """A small 1-D convolution net: 1 -> 48 -> 96 -> 96 channels over 64 samples, then a linear layer."""
    return nn.Sequential(
        nn.Conv1d(1, 48, 5, padding=2), nn.BatchNorm1d(48), nn.ReLU(),
        nn.Conv1d(48, 96, 5, padding=2), nn.BatchNorm1d(96), nn.ReLU(), nn.MaxPool1d(2),
        nn.Conv1d(96, 96, 3, padding=1), nn.BatchNorm1d(96), nn.ReLU(),
        nn.AdaptiveAvgPool1d(1), nn.Flatten(), nn.Linear(96, 10))


NETS = {"conv1d": conv1d_net, "cnn": demo.digits_cnn}


def data_for(net):
    """The demo's digit splits; for the 1-D net each 8 x 8 image read as one signal of 64 samples."""
    data = demo.digits_data()
    if net != "conv1d":
        return data
    return {name: DataLoader(TensorDataset(loader.dataset.tensors[0].reshape(-1, 1, 64), loader.dataset.tensors[1]),
                             batch_size=loader.batch_size, shuffle=name == "train")
            for name, loader in data.items()}


def train(net, seed, epochs, path):
    demo.seed_everything(seed)
    torch.save(demo.train_reference(NETS[net](), data_for(net)["train"], epochs=epochs), path)


def search(net, reference_path, result_path, epochs, delta):
    run_search(lambda: data_for(net), reference_path, result_path, epochs, delta)


def start_search(net, reference, result, epochs, delta, threads):
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    env.pop("MKL_NUM_THREADS", None)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    return subprocess.Popen([sys.executable, __file__, "--delta", str(delta), "--search", net, str(reference),
                             str(result), str(epochs)], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True)


def collect(processes, deadline):
    """The report of each search, {} for one that did not finish by the deadline (it is killed)."""
    reports = []
    for process in processes:
        try:
            out, _ = process.communicate(timeout=max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            process.kill()
            out, _ = process.communicate()
        found = [line[len(MARK):] for line in out.splitlines() if line.startswith(MARK)]
        reports.append(json.loads(found[-1]) if found else {})
    return reports


def stop(processes):
    """Kills the searches still running (an interrupted phase): none outlives the bench."""
    for process in processes:
        if process.poll() is None:
            process.kill()
            process.wait()


def judge(row, timing, wall):
    """Whether the printed interval holds the quiet share (or the line says it could not tell), and whether
    the line's own times give its share."""
    match = TIME_LINE.search(row.get("time_line") or "")
    row.update(quiet=timing.ratio, wall=wall)
    if not match:
        row.update(share=None, held=False, could_not_tell=False, own_ok=False)
        return row
    share, spread = float(match.group(1)) / 100, float(match.group(2)) / 100
    ref_ms, res_ms = float(match.group(4)), float(match.group(5))
    note = match.group(6).lstrip("; ")
    could_not_tell = "to tell whether it is faster" in note
    row.update(share=share, spread=spread, note=note, could_not_tell=could_not_tell)
    row["held"] = could_not_tell or share - spread <= timing.ratio <= share + spread
    # The times are printed with three decimals or two significant digits: half a unit of the last one.
    own = res_ms / ref_ms if ref_ms > 0 else float("nan")
    row["own"] = own
    row["own_ok"] = abs(own / share - 1) <= 0.05 + 0.0005 / max(res_ms, 1e-9) + 0.0005 / max(ref_ms, 1e-9)
    return row


def phase_intervals(args, work, busy):
    nets = ["conv1d", "cnn"]
    seeds = [0] if args.quick else [0, 1]
    train_epochs, search_epochs = (2, 1) if args.quick else (8, 3)
    rows = []
    for net in nets:
        for seed in seeds:
            reference = work / f"{net}{seed}-reference.pt"
            train(net, seed, train_epochs, reference)
            rows.append({"net": net, "seed": seed, "reference": reference, "result": work / f"{net}{seed}.pt"})
    print(f"phase 1: {busy} busy processes and {len(rows)} searches at one torch thread "
          f"(load average {os.getloadavg()[0]:.1f} before)", flush=True)
    load, processes = Load(busy), []
    try:
        started = time.monotonic()
        processes += [start_search(row["net"], row["reference"], row["result"], search_epochs, args.delta, 1)
                      for row in rows]
        reports = collect(processes, started + args.phase)
        for row, report in zip(rows, reports):
            lines = report.get("lines", [])
            row["seconds"] = report.get("seconds")
            row["verdict"] = next((line[len("Verdict: "):] for line in lines if line.startswith("Verdict: ")), None)
            row["time_line"] = next((line for line in lines if line.startswith("time per sample")), None)
            row["returned"] = report.get("result", False)
        loads = os.getloadavg()
        phase_seconds = time.monotonic() - started
    finally:
        stop(processes)
        load.stop()
    print(f"phase 1 took {phase_seconds:.0f} s, load average {loads[0]:.1f} at its end (5 min: {loads[1]:.1f}); "
          "measuring again on the quiet machine", flush=True)
    time.sleep(2 if args.quick else 10)
    for row in rows:
        if not row["returned"]:
            row.update(share=None, held=False, could_not_tell=False, own_ok=False)
            continue
        reference = torch.load(row["reference"], weights_only=False).eval()
        result = torch.load(row["result"], weights_only=False).eval()
        judge(row, *quiet_remeasure(reference, result, 1.0 if args.quick else 4.0, data_for(row["net"])))
    print(f"\n| net | seed | search s | printed | interval | its own times | quiet | quiet wall | holds | note |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for row in rows:
        if row.get("share") is None:
            print(f"| {row['net']} | {row['seed']} | - | none | - | - | - | - | FAIL | {row.get('verdict')} |")
            continue
        print(f"| {row['net']} | {row['seed']} | {row['seconds']:.0f} | {row['share']:.3f} +/- {row['spread']:.3f} | "
              f"{row['share'] - row['spread']:.3f}-{row['share'] + row['spread']:.3f} | {row['own']:.3f} | "
              f"{row['quiet']:.3f} | {row['wall']:.3f} | "
              f"{'could not tell' if row['could_not_tell'] else 'yes' if row['held'] else 'NO'}"
              f"{'' if row['own_ok'] else ', own times FAIL'} | {row.get('note') or ''} |")
    untold = sum(1 for row in rows if row.get("could_not_tell"))
    held = all(row["held"] and row["own_ok"] for row in rows) and untold <= len(rows) // 4
    print(f"\n{'every row holds' if held else 'SOME ROWS DO NOT HOLD'} ({untold} of {len(rows)} could not tell)",
          flush=True)
    return held


def phase_threads(args, work, busy):
    reference = work / "threads-reference.pt"
    train("cnn", 0, 2 if args.quick else 8, reference)
    epochs = 1 if args.quick else 3
    print(f"\nphase 2: {busy} busy processes; the demo's CNN searched at torch's default threads and at one "
          f"thread, at once (load average {os.getloadavg()[0]:.1f} before)", flush=True)
    load, processes = Load(busy), []
    try:
        started = time.monotonic()
        processes += [start_search("cnn", reference, work / f"threads-{name}.pt", epochs, args.delta, threads)
                      for name, threads in (("default", None), ("one", 1))]
        reports = collect(processes, started + args.phase)
        loads = os.getloadavg()
    finally:
        stop(processes)
        load.stop()
    print(f"load average {loads[0]:.1f} at its end (5 min: {loads[1]:.1f})")
    print("\n| threads | wall s | torch threads before/after run() | first warning |")
    print("|---|---|---|---|")
    for name, report in zip(("default", "one"), reports):
        first = next((line for line in report.get("lines", []) if "thread" in line and "cores" in line), "-")
        seconds = f"{report['seconds']:.0f}" if report.get("seconds") else "did not finish"
        print(f"| {name} | {seconds} | {report.get('threads', '-')} | {first} |")
    default, one = (report.get("seconds") for report in reports)
    held = default is not None and one is not None and default <= 3 * one
    print(f"\n{'default threads finished within three times one thread' if held else 'DEFAULT THREADS TOO SLOW'}"
          + (f" ({default / one:.2f} x)" if default and one else ""), flush=True)
    return held


class Anatomy:
    """Splits a run's wall time: training loops, evaluation outside them, exports (every format, the pickles
    too), side-by-side timing."""

    def __init__(self):
        import zorvat_torch.framework as torch_framework
        import zorvat_torch.model as torch_model
        from halvorin.profiler import ComputeExecutionTime
        from zorvat.core.loop.loop import TrainingLoop
        self.seconds = {"training": 0.0, "evaluation": 0.0, "exports": 0.0, "side-by-side timing": 0.0}
        self.depth = 0
        self.patched = [(TrainingLoop, "loop", "training"), (torch_framework, "accuracy", "evaluation"),
                        (torch_model.TorchModel, "save_as", "exports"),
                        (ComputeExecutionTime, "side_by_side", "side-by-side timing")]
        self.originals = []
        for owner, name, part in self.patched:
            original = getattr(owner, name)
            # An inherited method is put back by removing the wrapper, not by shadowing the base's.
            self.originals.append((owner, name, original if name in vars(owner) else None))
            setattr(owner, name, self.timed(original, part))

    def timed(self, original, part):
        anatomy = self

        def wrapper(*args, **kwargs):
            # Only the outermost counts: an evaluation inside a training loop is training's.
            if anatomy.depth:
                return original(*args, **kwargs)
            anatomy.depth += 1
            start = time.perf_counter()
            try:
                return original(*args, **kwargs)
            finally:
                anatomy.seconds[part] += time.perf_counter() - start
                anatomy.depth -= 1
        return wrapper

    def restore(self):
        for owner, name, original in self.originals:
            if original is None:
                delattr(owner, name)
            else:
                setattr(owner, name, original)


def profile_demo(mode, quick):
    """The demo's run of `mode` at one thread: (wall seconds, {part: seconds}); `quick`: one epoch."""
    from zorvat import Zorvat
    from zorvat_torch.framework import TorchFramework

    demo.seed_everything()
    data = demo.digits_data()
    reference = demo.train_reference(demo.digits_cnn(), data["train"], epochs=2 if quick else 8)
    anatomy = Anatomy()
    try:
        with tempfile.TemporaryDirectory(prefix="zorvat-bench-exports-") as exports:
            config = demo.run_config(mode, 0.02, exports)
            config["console_level"] = "warning"
            if quick:
                config["full_trainer"]["epochs"] = 1
            start = time.perf_counter()
            Zorvat(TorchFramework(), data, reference, config).run()
            wall = time.perf_counter() - start
    finally:
        anatomy.restore()
    return wall, anatomy.seconds


def phase_profile(repeats, quick):
    torch.set_num_threads(1)
    # torch's ONNX exporter (and the check of its file) imports onnx, once per process: a process's first
    # run() pays it, the later ones do not. Timed on its own here, so that the medians below leave it out.
    start = time.perf_counter()
    import onnx  # noqa: F401
    imported = time.perf_counter() - start
    print(f"\nphase 3: the demo's two runs, one thread, quiet (load average {os.getloadavg()[0]:.1f}); "
          f"medians of {repeats}; importing onnx, which a process's first ONNX export does, took {imported:.1f} s "
          "before them", flush=True)
    print("\n| mode | wall s | training | evaluation | engine's own | of which exports | of which timing |")
    print("|---|---|---|---|---|---|---|")
    for mode in ("latency", "compression"):
        runs = [profile_demo(mode, quick) for _ in range(repeats)]
        wall = statistics.median(run[0] for run in runs)
        parts = {part: statistics.median(run[1][part] for run in runs) for part in runs[0][1]}
        own = wall - parts["training"] - parts["evaluation"]
        print(f"| {mode} | {wall:.1f} | {parts['training']:.1f} s ({parts['training'] / wall:.0%}) | "
              f"{parts['evaluation']:.1f} s ({parts['evaluation'] / wall:.0%}) | {own:.1f} s ({own / wall:.0%}) | "
              f"{parts['exports']:.1f} s | {parts['side-by-side timing']:.1f} s |", flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="short searches beside two busy processes")
    parser.add_argument("--busy", type=int, default=None, help="busy processes (default: twice the cores)")
    parser.add_argument("--phase", type=float, default=600, help="seconds a load phase may take")
    parser.add_argument("--delta", type=float, default=0.05)
    parser.add_argument("--profile-only", action="store_true")
    parser.add_argument("--search", nargs=4, metavar=("NET", "REFERENCE", "RESULT", "EPOCHS"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.search:
        search(args.search[0], args.search[1], args.search[2], int(args.search[3]), args.delta)
        return 0
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # the phases' finally (and atexit) stop the load
    torch.set_num_threads(1)
    cores = os.cpu_count() or 1
    busy = args.busy if args.busy is not None else (2 if args.quick else 2 * cores)
    held = True
    if not args.profile_only:
        with tempfile.TemporaryDirectory(prefix="zorvat-bench-busy-") as work:
            work = pathlib.Path(work)
            held = phase_intervals(args, work, busy)
            held = phase_threads(args, work, busy) and held
    phase_profile(1 if args.quick else 3, args.quick)
    return 0 if held or args.quick else 1


if __name__ == "__main__":
    sys.exit(main())
