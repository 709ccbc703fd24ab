"""Whether the time share a run prints is the model's own, from a pass of 0.05 ms to one of 50 ms.

For MLPs from 64 to 3072 wide on friedman1-like data (task "__custom__", an MSE loss and
evaluation, `best_value: "lower"`, one torch thread), it runs the "latency" search as a
user does and reads the summary's "time per sample: result X% +/- Y% of the reference"
line. Then it measures the returned model against the reference again, `--draws` times,
by the engine's own side-by-side path (what the summary's figure comes from), and after
each draw directly, as a user calls the two models: alternating rounds of passes on one
batch of the "val" split, under `torch.no_grad()`, on the thread's CPU clock. A row holds
when the printed interval holds the direct share; so does a draw. Beside each engine draw
it shows the part of its spread that the machine's load adds, and how many points the
share lies off the direct one: on a busy machine the interval is wide, and the offset
says what a quiet machine's narrow one would have to hold.

With ``--busy N``, N busy processes run beside the search and the engine's draws and stop before the direct
remeasures: a share printed beside a load against the share on the machine without it. A row whose share is
more than a third off the direct one then holds only where its line says that the load may put it off. Beside
each row it says whether the rule that said so only where the load's error alone exceeded a third of the share
(or the machine was too busy to tell), read on the same figures, would have.

    python bench/bench_tiny_time.py            # widths 64 to 3072, 4 draws each
    python bench/bench_tiny_time.py --quick    # widths 64 and 128, one draw, short trainings
    python bench/bench_tiny_time.py --widths 64 --busy 16    # beside twice as many busy processes as 8 cores
    python bench/bench_tiny_time.py --conv1d --widths 32 64 --busy 16    # 1-D convolution nets, likewise
"""
import argparse
import contextlib
import copy
import logging
import math
import re
import statistics
import sys
import tempfile
import time

import numpy as np
import torch
from sklearn.datasets import make_friedman1
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from bench_busy_latency import Load
from console_lines import Lines
from halvorin.profiler import ComputeExecutionTime
from squared_error import SquaredError, mse
from zorvat import Zorvat
from zorvat_torch.framework import TorchFramework
from zorvat_torch.model import _prepare_batch

WIDTHS, QUICK_WIDTHS = (64, 128, 256, 512, 1024, 2048, 3072), (64, 128)
BATCH = 128  # the "val" batch, and the engine's profiler batch (twice the training batch)
TIME_LINE = re.compile(r"time per sample: result ([\d.]+)% \+/- ([\d.]+)% of the reference, measured side by side "
                       r"\((\d+) rounds; reference ([\d.]+) ms, result ([\d.]+) ms\)(.*)")


def friedman():
    x, y = make_friedman1(n_samples=1000, n_features=10, noise=0.5, random_state=0)
    x, y = (x - x.mean(0)) / x.std(0), (y - y.mean()) / y.std()
    x, y = torch.tensor(x, dtype=torch.float32), torch.tensor(y, dtype=torch.float32).unsqueeze(1)
    return {"train": DataLoader(TensorDataset(x[:600], y[:600]), batch_size=BATCH // 2, shuffle=True,
                                generator=torch.Generator().manual_seed(0)),
            "val": DataLoader(TensorDataset(x[600:800], y[600:800]), batch_size=BATCH),
            "test": DataLoader(TensorDataset(x[800:], y[800:]), batch_size=BATCH)}


def conv1d(width):
    """A 1-D convolution net over the ten features as a sequence: a text net's kind of pass, of a few hundredths of
    a millisecond."""
    return nn.Sequential(nn.Unflatten(1, (1, 10)), nn.Conv1d(1, width, 3, padding=1), nn.ReLU(),
                         nn.Conv1d(width, width, 3, padding=1), nn.ReLU(), nn.AdaptiveMaxPool1d(1), nn.Flatten(),
                         nn.Linear(width, 1))


def mlp(width):
    return nn.Sequential(nn.Linear(10, width), nn.ReLU(), nn.Linear(width, width), nn.ReLU(),
                         nn.Linear(width, width), nn.ReLU(), nn.Linear(width, 1))


def trained(width, data, epochs, build=None):
    torch.manual_seed(0)
    model = (build or mlp)(width)
    optimizer = torch.optim.Adam(model.parameters(), lr=1e-3)
    for _ in range(epochs):
        for batch in data["train"]:
            optimizer.zero_grad()
            SquaredError()(model, batch).backward()
            optimizer.step()
    return model.eval()


def said_before(timing):
    """Whether the rule before would have said the load may put this share off: where the load's error alone
    exceeded a third of the share and the rounds told, or where they could not tell and the cause was the load's
    (a result within 5% of its reference whose rounds alone did not tell it from 1 was "too close" then)."""
    if timing.cause is None:
        return timing.load_error > timing.ratio / 3
    if timing.cause == "rounds":
        return False
    scatter, distance = timing.spread - timing.load_error, abs(timing.ratio - 1)
    return distance > scatter or (distance > 0.05 and timing.busy >= 0.1)


def search(reference, data, epochs, exports):
    """The "latency" search as a user runs it: (the returned model, the summary's time line or None, the
    result's side-by-side timing the line gives)."""
    trainer = {"optimizer": {"name": "Adam", "lr": 1e-3}, "epochs": epochs, "eval_freq": 1, "eval_skip": 0,
               "early_stopping_patience": epochs, "eval_key": "MSE", "eval_split": "val", "best_value": "lower"}
    config = {"task_type": "__custom__", "optimization": "latency", "delta": 0.1, "full_trainer": trainer,
              "console_level": "error",
              "finetune_policy": {"loop_params": {**trainer, "epochs": 1}},
              "export": {"format": "native", "kwargs": {"root_path": exports}}}
    summary, timings, measured = Lines(), [], ComputeExecutionTime.side_by_side

    def kept(*args, **kwargs):
        timings.append(measured(*args, **kwargs))
        return timings[-1]
    logging.getLogger("zorvat.job").addHandler(summary)
    ComputeExecutionTime.side_by_side = kept
    try:
        torch.manual_seed(0)
        np.random.seed(0)
        result = Zorvat(TorchFramework(), data, reference, config, eval_func=mse,
                        loss_function_cls=SquaredError).run()
    finally:
        ComputeExecutionTime.side_by_side = measured
        logging.getLogger("zorvat.job").removeHandler(summary)
    lines = [line for line in summary.lines if line.startswith("time per sample")]
    return result, (lines[0] if lines else None), (timings[-1] if timings else None)


def direct_share(reference, result, batch, rounds, round_seconds=0.02):
    """The result's time over the reference's as a user calls them: alternating rounds of `n` passes of each
    (n such that the reference's part of a round lasts about `round_seconds`), each timed on the thread's CPU
    clock; (median of the rounds' ratios, their 10th and 90th percentiles, the reference's ms a pass)."""
    with torch.no_grad():
        for _ in range(3):
            reference(batch), result(batch)
        start = time.thread_time()
        for _ in range(5):
            reference(batch)
        n = max(1, math.ceil(round_seconds / max((time.thread_time() - start) / 5, 1e-7)))

        def timed(model):
            start = time.thread_time()
            for _ in range(n):
                model(batch)
            return time.thread_time() - start

        ratios, passes = [], []
        for i in range(rounds):
            if i % 2:
                c, r = timed(result), timed(reference)
            else:
                r, c = timed(reference), timed(result)
            ratios.append(c / r)
            passes.append(r / n)
    deciles = statistics.quantiles(ratios, n=10)
    return statistics.median(ratios), deciles[0], deciles[-1], 1000.0 * statistics.median(passes)


@contextlib.contextmanager
def beside(busy):
    """`busy` busy processes for the block (none for 0), stopped however it ends."""
    load = Load(busy) if busy else None
    try:
        yield
    finally:
        if load is not None:
            load.stop()


# The words of a line whose share the load may have put off: "a machine this busy (..) may put the share off by up
# to ..", or "too busy a machine (..) to tell whether it is faster".
UNSURE_NOTE = "busy"


def row(width, args, measure):
    data = friedman()
    reference = trained(width, data, args.epochs, conv1d if args.conv1d else mlp)
    pristine = copy.deepcopy(reference)
    batch = next(iter(data["val"]))[0]
    draws = []
    with beside(args.busy):
        with tempfile.TemporaryDirectory(prefix="zorvat-bench-exports-") as exports:
            result, line, printed_timing = search(reference, data, args.epochs, exports)
        if result is None:
            print(f"{width:6d}  run() returned no model", flush=True)
            return []
        result.eval()
        printed = TIME_LINE.match(line) if line else None
        if printed:
            before = None if printed_timing is None else said_before(printed_timing)
            draws.append((float(printed.group(1)) / 100.0, float(printed.group(2)) / 100.0, None, "printed",
                          UNSURE_NOTE in printed.group(6), before))
        for _ in range(args.draws):
            timing = measure.side_by_side(result, pristine, data, batch_size=BATCH)
            draws.append((timing.ratio, timing.spread, timing.load_error, "engine", UNSURE_NOTE in timing.note,
                          said_before(timing)))
    checks = []
    # The direct remeasure after each figure: the machine's load moves over minutes.
    for share, spread, load, source, unsure, before in draws:
        direct, low, high, ms = direct_share(pristine, result, batch, args.rounds)
        held = share - spread <= direct <= share + spread
        off = abs(share - direct) > direct / 3
        if args.busy and off:
            held = held and unsure  # a point the load put off by more than a third is said to be unsure
        checks.append((held, off, unsure, before))
        load = "" if load is None else f"{100 * load:.1f}%"
        print(f"{width:6d} {ms:9.3f} {source:>8s} {100 * share:6.1f}% +/- {100 * spread:4.1f}% {load:>6s}   "
              f"{direct:6.3f} [{low:.3f} .. {high:.3f}] {100 * (share - direct):+6.1f}   "
              f"{'holds' if held else 'MISSES'}{' (said unsure)' if unsure else ''}"
              f"{'' if before is None else ', said before' if before else ', not said before'}", flush=True)
    if not printed:
        print(f"{width:6d}  the summary had no side-by-side time line: {line!r}", flush=True)
    return checks


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="widths 64 and 128, one draw, short trainings")
    parser.add_argument("--widths", type=int, nargs="+", help="MLP widths (default 64 to 3072)")
    parser.add_argument("--draws", type=int, help="engine measurements per model beside the printed one")
    parser.add_argument("--rounds", type=int, help="rounds of the direct remeasure")
    parser.add_argument("--epochs", type=int, help="epochs of the reference's training and of the search's")
    parser.add_argument("--conv1d", action="store_true", help="1-D convolution nets of those widths, not MLPs")
    parser.add_argument("--busy", type=int, default=0,
                        help="busy processes beside the search and the engine's draws (default: none)")
    args = parser.parse_args(argv)
    args.widths = args.widths or (QUICK_WIDTHS if args.quick else WIDTHS)
    args.draws = args.draws if args.draws is not None else (1 if args.quick else 4)
    args.rounds = args.rounds or (15 if args.quick else 40)
    args.epochs = args.epochs or (1 if args.quick else 4)
    return args


def main(argv=None):
    args = parse_args(argv)
    torch.set_num_threads(1)
    measure = ComputeExecutionTime(_prepare_batch)
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    print(f"one torch thread, batch {BATCH}, load average {load}, {args.busy} busy processes beside the search and "
          f"the engine's draws; load: the part of the spread that the "
          f"machine's load adds; direct: median of the rounds' ratios [10th .. 90th percentile]; off: share "
          f"less direct, in points", flush=True)
    print(f"{'width':>6s} {'ref ms':>9s} {'source':>8s} {'share +/- spread':>18s} {'load':>6s}   {'direct':>6s} "
          f"{'[10th .. 90th]':>16s} {'off':>6s}", flush=True)
    checks = [check for width in args.widths for check in row(width, args, measure)]
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    off = [check for check in checks if check[1]]
    print(f"load average {load} at the end; {sum(check[0] for check in checks)} of {len(checks)} rows hold; "
          f"{len(off)} shares more than a third off the direct one, {sum(check[2] for check in off)} of them said "
          f"unsure, {sum(bool(check[3]) for check in off)} by the rule before; "
          f"{sum(check[2] for check in checks)} of {len(checks)} lines said unsure", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
