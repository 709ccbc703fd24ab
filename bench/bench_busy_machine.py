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
2. The same "latency" search twice at once, at torch's default threads (no OMP_NUM_THREADS) and at one
   thread, on the demo's CNN and on the 1-D net (--quick: the CNN, one busy process): the runs start on a
   machine made quiet for them (the run queue they read is served from a file that says so), and the load
   rises --rise seconds later (the file then gives the machine's own run queue). A default run holds when it
   ends within 1.5 times its one-thread twin's wall time (the goal is 1.1; a run on one thread from the start
   reads up to 1.3 beside such a load), when every "Estimated time of the search" it says is within a factor
   of two of the search's real time (from that line, or from the first for one said again, to the result's
   measurements), when every change of torch's count is said by the first line logged at the new count, and
   when torch's count is back when run() ends.
3. Quiet, one thread: the demo's "latency" and "compression" runs as the demo makes them, their wall time
   split into training (the training loops), evaluation outside them (the metric on a split), and the
   engine's own work (the rest), of which exports and side-by-side timing. The import of onnx that a
   process's first ONNX export makes is timed apart.

    python bench/bench_busy_machine.py             # all three phases
    python bench/bench_busy_machine.py --quick     # short searches beside one busy process
    python bench/bench_busy_machine.py --profile-only
    python bench/bench_busy_machine.py --threads-only [--rise 3]
"""
import argparse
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


def wide_cnn():
    """A CNN that gains from threads: 3 x 32 x 32 inputs, 32 and 64 channels (a training step of a batch of 32
    took a third of its one-thread time on 4 threads of a quiet machine)."""
    return nn.Sequential(nn.Conv2d(3, 32, 3, padding=1), nn.BatchNorm2d(32), nn.ReLU(), nn.MaxPool2d(2),
                         nn.Conv2d(32, 64, 3, padding=1), nn.BatchNorm2d(64), nn.ReLU(), nn.MaxPool2d(2),
                         nn.Conv2d(64, 64, 3, padding=1), nn.BatchNorm2d(64), nn.ReLU(),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(64, 10))


def wide_mlp():
    """An MLP that gains from threads: the digits as 64 numbers, two layers 2048 wide."""
    return nn.Sequential(nn.Flatten(), nn.Linear(64, 2048), nn.ReLU(), nn.Linear(2048, 2048), nn.ReLU(),
                         nn.Linear(2048, 10))


NETS = {"conv1d": conv1d_net, "cnn": demo.digits_cnn, "wide": wide_cnn, "mlp2048": wide_mlp}


def data_for(net):
    """The demo's digit splits; for the 1-D net each 8 x 8 image read as one signal of 64 samples, for the wide
    CNN as a 3 x 32 x 32 image (scaled up, the same in each channel), for the MLP as 64 numbers, 1200 of them
    trained on in 4 batches an epoch (as the estimate bench's MLP 2048 wide: a search of a few seconds)."""
    data = demo.digits_data()
    if net == "cnn":
        return data
    if net == "mlp2048":
        return {name: DataLoader(TensorDataset(loader.dataset.tensors[0].reshape(-1, 64)[:1200 if name == "train"
                                                                                         else None],
                                               loader.dataset.tensors[1][:1200 if name == "train" else None]),
                                 batch_size=300 if name == "train" else 128, shuffle=name == "train")
                for name, loader in data.items()}

    def shaped(x):
        if net == "conv1d":
            return x.reshape(-1, 1, 64)
        return torch.nn.functional.interpolate(x, size=32, mode="bilinear").expand(-1, 3, -1, -1).contiguous()
    return {name: DataLoader(TensorDataset(shaped(loader.dataset.tensors[0]), loader.dataset.tensors[1]),
                             batch_size=loader.batch_size, shuffle=name == "train")
            for name, loader in data.items()}


def train(net, seed, epochs, path):
    demo.seed_everything(seed)
    torch.save(demo.train_reference(NETS[net](), data_for(net)["train"], epochs=epochs), path)


def search(net, reference_path, result_path, epochs, delta):
    run_search(lambda: data_for(net), reference_path, result_path, epochs, delta)


def start_child(threads, *args):
    """This script run again with ``args``, at torch's default threads (None) or at ``threads``; its output piped."""
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    env.pop("MKL_NUM_THREADS", None)
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    return subprocess.Popen([sys.executable, __file__, *map(str, args)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)


def start_search(net, reference, result, epochs, delta, threads):
    return start_child(threads, "--delta", delta, "--search", net, reference, result, epochs)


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


TIME = r"(?:(\d+) days?, )?(\d+):(\d\d):(\d\d)"
# The estimate says one time, or a range "between A and B" where the search's course is still open.
ESTIMATE = re.compile(rf"^Estimated time of the search(, said again[^:]*)?: (?:between {TIME} and )?{TIME}")


def estimate_seconds(match):
    """The (low, high) seconds an estimate line says: one time is both ends."""
    def seconds(groups):
        days, hours, minutes, secs = (int(g or 0) for g in groups)
        return days * 86400 + hours * 3600 + minutes * 60 + secs
    high = seconds(match.groups()[5:9])
    low = seconds(match.groups()[1:5]) if match.group(3) is not None else high
    return low, high
STARTED = "run() starts"
COUNT_LINE = re.compile(r"trains and measures on \d+ threads?")


class QuietStart:
    """The run queue as a file says: "quiet" (no other process running) until the bench writes "real" into it,
    then the machine's own. So a run starts as on a quiet machine whatever else shares this one."""

    def __init__(self, path):
        from halvorin.profiler.side_by_side import Machine
        self.path, self.machine = path, Machine()

    def __getattr__(self, name):
        return getattr(self.machine, name)

    def running(self):
        with open(self.path) as f:
            quiet = f.read().strip() == "quiet"
        return (1, 1) if quiet else self.machine.running()


def threads_search(net, reference_path, epochs, delta, quiet_file):
    """One "latency" search as a user runs it, the run queue served from `quiet_file`; prints, as JSON, every
    line of the run (seconds since run() started, torch's thread count when it was said, level, text), the
    run's wall time and torch's thread count before and after run()."""
    import logging
    from halvorin.profiler import side_by_side
    from zorvat import Zorvat
    from zorvat_torch.framework import TorchFramework

    side_by_side.machine = QuietStart(quiet_file)
    # The run's own readings of the machine for its count (the side-by-side timing reads it with a reading of its
    # own in hand), and the side-by-side timings, each of which reads how busy the machine is while it runs.
    readings, crowded_threads, timings = [], side_by_side.crowded_threads, []
    from halvorin.profiler import profiler
    measure = profiler.measure_side_by_side

    def counted(threads, reading=None):
        if reading is None:
            readings.append(time.perf_counter() - started[0])
        return crowded_threads(threads, reading)

    def timed(*args, **kwargs):
        timings.append(time.perf_counter() - started[0])
        return measure(*args, **kwargs)
    side_by_side.crowded_threads, profiler.measure_side_by_side = counted, timed
    demo.seed_everything(0)
    data = data_for(net)
    reference = torch.load(reference_path, weights_only=False)
    lines, started = [], [time.perf_counter()]

    class Lines(logging.Handler):
        def emit(self, record):
            lines.append((time.perf_counter() - started[0], torch.get_num_threads(), record.levelname,
                          record.getMessage()))
    root = logging.getLogger("zorvat")
    root.addHandler(Lines(level=logging.DEBUG))
    root.setLevel(logging.DEBUG)
    threads_before = torch.get_num_threads()
    with tempfile.TemporaryDirectory(prefix="zorvat-bench-exports-") as exports:
        config = demo.run_config("latency", delta, exports)
        config["full_trainer"]["epochs"] = epochs
        config["console_level"] = "warning"
        print(STARTED, flush=True)
        started[0] = time.perf_counter()
        cpu, by_thread = time.process_time(), thread_cpu()
        Zorvat(TorchFramework(), data, reference, config).run()
        seconds, cpu = time.perf_counter() - started[0], time.process_time() - cpu
        by_thread = {name: spent - by_thread.get(name, 0.0) for name, spent in thread_cpu().items()}
    print(MARK + json.dumps({"lines": lines, "seconds": seconds, "cpu": cpu, "readings": readings,
                             "timings": timings, "thread_cpu": by_thread,
                             "threads": [threads_before, torch.get_num_threads()]}),
          flush=True)


def thread_cpu():
    """This process's CPU seconds by thread, the main thread apart and the others summed by their name: what the
    pools of threads (torch's, BLAS's) spent beside the thread that runs the search (a thread that ended is
    left out)."""
    spent, ticks = {}, os.sysconf("SC_CLK_TCK")
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/stat") as f:
                fields = f.read().rpartition(")")[2].split()
            with open(f"/proc/self/task/{task}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        name = "main" if int(task) == os.getpid() else name
        spent[name] = spent.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / ticks
    return spent


def start_threads_search(net, reference, epochs, delta, threads, quiet_file):
    return start_child(threads, "--delta", delta, "--threads-search", net, reference, epochs, quiet_file)


def judge_threads(report):
    """What a default-thread run's lines show: its estimates against the search's time, whether every change of
    torch's count was said by the first line logged at the new count, and whether the count was put back."""
    lines = report.get("lines", [])
    end = next((t for t, _, _, text in lines if text == "Threads read before the result's measurements"),
               report.get("seconds"))
    estimates, first_at = [], None
    for t, _, _, text in lines:
        match = ESTIMATE.match(text)
        if not match:
            continue
        low, high = estimate_seconds(match)
        if match.group(1) is None:
            first_at = t  # the first says the search from its line on
        # One said again says the whole search, from the first on.
        since = first_at if first_at is not None else t
        estimates.append({"said": t, "low": low, "seconds": high, "real": end - since})
    for estimate in estimates:
        # Held when the real time lies within a factor of 2 of the range said (of the one time said).
        estimate["ok"] = (estimate["real"] > 0 and estimate["low"] / estimate["real"] <= 2.0
                          and estimate["seconds"] / estimate["real"] >= 0.5)
    unsaid, changes = [], 0
    for (_, before, _, _), (t, now, _, text) in zip(lines, lines[1:]):
        if now != before:
            changes += 1
            if not COUNT_LINE.search(text):
                unsaid.append(f"{before} -> {now} at {t:.1f} s, first said: {text[:80]}")
    threads = report.get("threads", [None, None])
    return {"estimates": estimates, "changes": changes, "unsaid": unsaid,
            "restored": threads[0] is not None and threads[0] == threads[1]}


def checked_at(report):
    """Seconds into the run at which the checks of the model and the weighing of its threads were done (the
    first forward passes on training data begin), "-" where the run did not get there."""
    return next((f"{t:.1f}" for t, _, _, text in report.get("lines", [])
                 if text == "Trying forward passes on training data..."), "-")


def said_text(estimate):
    if estimate["low"] == estimate["seconds"]:
        return f"{estimate['seconds']:.0f}"
    return f"{estimate['low']:.0f}-{estimate['seconds']:.0f}"


def phase_threads(args, work, busy):
    nets = ["cnn"] if args.quick else ["cnn", "conv1d"]
    epochs = 1 if args.quick else 3
    print(f"\nphase 2: each net's \"latency\" search at torch's default threads and at one thread, started together "
          f"on a start made quiet (the run queue read from a file); {busy} busy processes {args.rise:.0f} s later "
          f"(load average {os.getloadavg()[0]:.1f} before)", flush=True)
    rows = []
    for net in nets:
        reference = work / f"threads-{net}-reference.pt"
        train(net, 0, 2 if args.quick else 8, reference)
        quiet = work / f"threads-{net}-run-queue"
        quiet.write_text("quiet")
        processes, load = [], None
        try:
            started = time.monotonic()
            processes += [start_threads_search(net, reference, epochs, args.delta, threads, quiet)
                          for threads in (None, 1)]
            for process in processes:  # the load rises --rise seconds after both runs started, not their imports
                while process.stdout.readline().strip() not in (STARTED, ""):
                    pass
            time.sleep(args.rise)
            load = Load(busy)
            quiet.write_text("real")
            reports = collect(processes, started + args.phase)
            loads = os.getloadavg()
        finally:
            stop(processes)
            if load is not None:
                load.stop()
        default, one = reports
        row = {"net": net, "default": default.get("seconds"), "one": one.get("seconds"), "load": loads[0],
               **judge_threads(default), "twin": judge_threads(one)["estimates"]}
        row["ratio"] = row["default"] / row["one"] if row["default"] and row["one"] else None
        rows.append(row)
        settled = next((t for t, _, _, text in default.get("lines", []) if "does not gain from threads" in text),
                       None)
        after = "" if settled is None else (
            ", {} of them after its \"does not gain from threads\" line (and {} side-by-side timings after it, each "
            "reading how busy the machine is while its rounds run)").format(
            sum(1 for t in default.get("readings", []) if t > settled),
            sum(1 for t in default.get("timings", []) if t > settled))
        print(f"\n{net}: load average {loads[0]:.1f} at the end; torch threads before/after run(): default "
              f"{default.get('threads')}, one {one.get('threads')}; the default run read the machine "
              f"{len(default.get('readings', []))} times{after}; the model checked and weighed at "
              f"{checked_at(default)} s (the twin at {checked_at(one)} s)", flush=True)
        for t, count, level, text in default.get("lines", []):
            if level in ("WARNING", "USERINFO") and ("thread" in text or text.startswith("Estimated time")):
                print(f"  default run, {t:6.1f} s, {count} thread{'s' if count != 1 else ''}: {text}")
    print("\n| net | default s | one thread s | ratio | estimates (said at s: estimate / search's real time) | "
          "the twin's | count changes | all said first | torch's count put back |")
    print("|---|---|---|---|---|---|---|---|---|")
    held = True

    def shown(estimates):
        return "; ".join(f"{e['said']:.0f} s: {said_text(e)} / {e['real']:.0f} s{'' if e['ok'] else ' (OFF)'}"
                         for e in estimates) or "none"
    for row in rows:
        ratio = f"{row['ratio']:.2f}" if row["ratio"] else "-"
        print(f"| {row['net']} | {row['default'] or 0:.0f} | {row['one'] or 0:.0f} | {ratio} | "
              f"{shown(row['estimates'])} | {shown(row['twin'])} | {row['changes']} | "
              f"{'yes' if not row['unsaid'] else '; '.join(row['unsaid'])} | {'yes' if row['restored'] else 'NO'} |")
        held = held and row["ratio"] is not None and row["ratio"] <= 1.5 and not row["unsaid"] and row["restored"] \
            and all(e["ok"] for e in row["estimates"]) and bool(row["estimates"])
    verdict = ("every default run within 1.5 x its one-thread twin, its estimates within a factor of 2, every "
               "change said, the count put back") if held else "SOME DEFAULT RUNS DO NOT HOLD"
    print(f"\n{verdict}", flush=True)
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
        # Each side-by-side timing's seconds, in order, and the second best's within the result's (its rounds).
        self.timings = []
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
            start, returned = time.perf_counter(), None
            try:
                returned = original(*args, **kwargs)
                return returned
            finally:
                anatomy.seconds[part] += time.perf_counter() - start
                anatomy.depth -= 1
                if part == "side-by-side timing":
                    beside = getattr(returned, "beside", None)
                    anatomy.timings.append((time.perf_counter() - start, None if beside is None else beside.seconds))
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
    return wall, dict(anatomy.seconds, timings=anatomy.timings)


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
    print("\n| mode | wall s | training | evaluation | engine's own | of which exports | of which timing | "
          "each run's timings: s (the second best's s in the result's rounds) | load |")
    print("|---|---|---|---|---|---|---|---|---|")
    for mode in ("latency", "compression"):
        runs = [profile_demo(mode, quick) for _ in range(repeats)]
        wall = statistics.median(run[0] for run in runs)
        parts = {part: statistics.median(run[1][part] for run in runs) for part in runs[0][1] if part != "timings"}
        own = wall - parts["training"] - parts["evaluation"]
        timings = "; ".join(" / ".join(f"{t:.2f}" + ("" if second is None else f" ({second:.2f})")
                                       for t, second in run[1]["timings"]) or "none" for run in runs)
        print(f"| {mode} | {wall:.1f} | {parts['training']:.1f} s ({parts['training'] / wall:.0%}) | "
              f"{parts['evaluation']:.1f} s ({parts['evaluation'] / wall:.0%}) | {own:.1f} s ({own / wall:.0%}) | "
              f"{parts['exports']:.1f} s | {parts['side-by-side timing']:.1f} s | {timings} | "
              f"{os.getloadavg()[0]:.1f} |", flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    # One busy process is enough for a smoke pass: the suite runs it beside other work on two cores, where more
    # would only slow that work down.
    parser.add_argument("--quick", action="store_true", help="short searches beside one busy process")
    parser.add_argument("--busy", type=int, default=None, help="busy processes (default: twice the cores)")
    parser.add_argument("--phase", type=float, default=600, help="seconds a load phase may take")
    parser.add_argument("--delta", type=float, default=0.05)
    parser.add_argument("--profile-only", action="store_true")
    parser.add_argument("--rise", type=float, default=None,
                        help="seconds between the start of phase 2's runs and the load (default 3; 1 with --quick)")
    parser.add_argument("--threads-only", action="store_true", help="phase 2 alone")
    parser.add_argument("--search", nargs=4, metavar=("NET", "REFERENCE", "RESULT", "EPOCHS"), help=argparse.SUPPRESS)
    parser.add_argument("--threads-search", nargs=4, metavar=("NET", "REFERENCE", "EPOCHS", "QUIET"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.rise is None:
        args.rise = 1.0 if args.quick else 3.0
    if args.threads_search:
        net, reference, epochs, quiet = args.threads_search
        threads_search(net, reference, int(epochs), args.delta, quiet)
        return 0
    if args.search:
        search(args.search[0], args.search[1], args.search[2], int(args.search[3]), args.delta)
        return 0
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # the phases' finally (and atexit) stop the load
    torch.set_num_threads(1)
    cores = os.cpu_count() or 1
    busy = args.busy if args.busy is not None else (1 if args.quick else 2 * cores)
    held = True
    if not args.profile_only:
        with tempfile.TemporaryDirectory(prefix="zorvat-bench-busy-") as work:
            work = pathlib.Path(work)
            if not args.threads_only:
                held = phase_intervals(args, work, busy)
            held = phase_threads(args, work, busy) and held
    if not args.threads_only:
        phase_profile(1 if args.quick else 3, args.quick)
    return 0 if held or args.quick else 1


if __name__ == "__main__":
    sys.exit(main())
