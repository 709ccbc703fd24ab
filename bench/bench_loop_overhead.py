"""What the engine's training loop costs per batch on top of a plain PyTorch loop, with
the extensions every fine-tune runs: loss monitoring, a per-epoch evaluation, the epoch
limit and its finisher, progress logging and the NaN breaker.

Both loops train the same tiny network (a batch takes about a millisecond, so the loop's
own work is not hidden by the model's), on one thread, timed by that thread's CPU time,
from the same starting weights, and evaluate the same split after every epoch; the plain
loop also reads each batch's loss as a number, as the engine's loss tracking does. The
engine loop is the one a fine-tune of a default run trains with: in a run (the result
cache off, as by default, so nothing is recorded for a rerun key), over a training split
named as the framework names it, so that each batch gets the check for NaN and infinite
values a training pass makes. A loop built outside any run records what every batch drew
as a run with the cache on does, and a split without its name skips the check: such a loop
is no fine-tune's. `--keyed` times the loop of a run with the cache on as well.

The cost per batch is the slope between a short and a long epoch, taken back to back, so
that what a run costs once (set-up, the evaluation, logging) is not spread over the
batches. Every variant's slope is taken between two plain ones and compared with their
mean, in a new random order each round: on a shared machine the plain batch itself moves
by a quarter between minutes and by several percent between seconds, and a variant timed
a few seconds from its reference reads that drift as its own cost (the method's noise
reached 11% when each variant was compared with one plain run per round). A process's
percentage is the median over its rounds.

The figure is the median over several processes, run one after the other. The tiny
network's batch touches about as much memory as a core's second-level cache holds, so
where the allocator and the kernel place its tensors, which is fixed for a process, moves
a batch by several percent either way: one process compares placements as much as
loops. The plain loop is therefore also timed as a variant of its own ("plain loop
again"): its row is what the method reads as a difference where there is none.

    python bench/bench_loop_overhead.py [--processes 9] [--runs 21] [--limit 3] [--breakdown] [--keyed]
                                        [--threads 1] [--quick]

`--limit P` exits with status 1 when the engine's cost per batch is above P percent of
a plain batch. `--breakdown` also times, in the same rounds, the binding's loss,
step and optimizer called from a plain loop with no engine loop around them, and the
engine loop with its epoch limit as its only extension: what the binding, the loop
itself and the fine-tune extensions each add. `--threads 0` leaves torch its default
number of threads (the timing still counts the calling thread's CPU time only).
"""
import argparse
import copy
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("ZORVAT_HOME", tempfile.mkdtemp(prefix="zorvat-bench-"))

import torch  # noqa: E402
import torch.nn as nn  # noqa: E402
import torch.nn.functional as F  # noqa: E402
from torch.utils.data import DataLoader, TensorDataset  # noqa: E402

from zorvat.core.loop.loop import TrainingLoop, TrainingStep  # noqa: E402
from zorvat.core.loop.loop_pubsub import SubscriberExtension  # noqa: E402
from zorvat.run_context import RunContext  # noqa: E402
from zorvat_torch.data import TorchDataLoader  # noqa: E402
from zorvat_torch.losses import TorchCrossEntropyLoss, accuracy  # noqa: E402
from zorvat_torch.model import TorchModel  # noqa: E402
from zorvat_torch.optim import TorchLoopOptimizer  # noqa: E402

INPUT = (3, 32, 32)
CLASSES = 10
BATCH = 32
EPOCHS = 2
SHORT, LONG = 10, 110  # batches per epoch of the two runs whose difference is timed


def tiny():
    torch.manual_seed(0)
    return nn.Sequential(nn.Flatten(), nn.Linear(3 * 32 * 32, 16), nn.ReLU(), nn.Linear(16, CLASSES))


def data(batches, seed=0):
    g = torch.Generator().manual_seed(seed)
    x = torch.randn(batches * BATCH, *INPUT, generator=g)
    y = torch.randint(0, CLASSES, (batches * BATCH,), generator=g)
    return DataLoader(TensorDataset(x, y), batch_size=BATCH)


def optimizer_of(native):
    return torch.optim.SGD(native.parameters(), lr=0.01, momentum=0.9)


def plain_run(native, train, test):
    optimizer = optimizer_of(native)
    for _ in range(EPOCHS):
        native.train()
        total = 0.0
        for x, y in train:
            optimizer.zero_grad()
            loss = F.cross_entropy(native(x), y)
            loss.backward()
            optimizer.step()
            total += loss.detach().item()
        accuracy(native, test)


def fine_tune_extensions():
    """The extensions a fine-tune's loop holds, wired as the trainer assembly wires them."""
    from zorvat.core.loop.extension import (MainLoopFinisher, MaxSteps, NaNBreaker, PrettyLogging, SplitEval,
                                            TrainingLossMonitoring)
    steps = MaxSteps(EPOCHS)
    finisher = MainLoopFinisher()
    finisher.subscribe(steps)
    return [TrainingLossMonitoring(), SplitEval(accuracy, "test", eval_key="acc", after_n_epoch=1), steps, finisher,
            PrettyLogging(), NaNBreaker()]


class EpochLimit(SubscriberExtension):
    """Without the extensions module: the evaluation and the epoch limit in one extension."""

    def __init__(self):
        super().__init__(after_epoch=True)

    def event_do(self, event):
        accuracy(self.main_loop.model.native_model, self.data_splits["test"])
        if self.epochs >= EPOCHS:
            self.ml_state.finished = True


def epoch_limit_only():
    return [EpochLimit()]


def binding_run(native, train, test):
    """The plain loop with the engine's loss, step and optimizer in place of the direct calls."""
    optimizer = TorchLoopOptimizer(optimizer_of(native))
    loss_function = TorchCrossEntropyLoss()
    for _ in range(EPOCHS):
        native.train()
        total = 0.0
        for batch in train:
            step = TrainingStep(loss_function, native, batch)
            loss = optimizer.optimize_step(step)  # held until the next, as the plain loop holds its loss
            total += step.loss_dict["__loss__"]
        accuracy(native, test)


def keyed_fine_tune():
    return fine_tune_extensions()


keyed_fine_tune.keyed = True  # the loop of a run with the result cache on


def engine_loop(native, train, test, extensions):
    """The loop a fine-tune of a run trains with: its training split named as the framework names it (so that
    each batch is checked as it is drawn), in a run that keys its trainings only where ``extensions`` says so
    (the result cache is off by default; on, the loop records what each batch drew)."""
    train = TorchDataLoader(train)
    train.split = "train"
    run = RunContext(keys=getattr(extensions, "keyed", False))
    return TrainingLoop({"train": train, "test": test}, TorchModel(native), TorchCrossEntropyLoss(),
                        TorchLoopOptimizer(optimizer_of(native)), extensions=extensions(), run=run)


def timed(run):
    # The thread's CPU time: on a shared machine, time spent waiting for a core
    # would otherwise swamp differences of a few percent.
    begin = time.thread_time()
    run()
    return time.thread_time() - begin


PLAIN = "plain"


def prepared(variant, model, train, test):
    """One run of a variant, ready to time: ``PLAIN``, None for the binding alone, or a function
    of the extensions of an engine loop, whose loop is built here, outside the timing."""
    if variant == PLAIN:
        return lambda: plain_run(model, train, test)
    if variant is None:
        return lambda: binding_run(model, train, test)
    return engine_loop(model, train, test, variant).loop


def measure(variants, runs):
    """Per round, the thread CPU time per batch of each variant (see `prepared`) and of the plain runs that
    bracket it: the slope between a short and a long run taken back to back. Every variant's run is taken
    between two plain ones, in a new random order each round, and is compared with their mean: what the
    machine does to a batch drifts over seconds, and a variant timed far from its reference would read that
    drift as its own cost. Gives, per variant, its percentages per batch over the plain runs around it, the
    same for its long run whole, its costs per batch, and its long runs' times."""
    start = tiny()
    test = data(8, seed=1)
    trains = {n: data(n) for n in (SHORT, LONG)}

    def run(variant, n):
        body = prepared(variant, copy.deepcopy(start), trains[n], test)
        spent = timed(body)
        loop = getattr(body, "__self__", None)  # an engine loop's bound loop()
        assert loop is None or loop.iterations == EPOCHS * n
        return spent

    def slope(variant):
        short, long = run(variant, SHORT), run(variant, LONG)
        return (long - short) / (EPOCHS * (LONG - SHORT)), long

    order = random.Random(0)
    percents = {kind: [] for kind in variants}
    whole = {kind: [] for kind in variants}
    costs = {kind: [] for kind in (PLAIN, *variants)}
    longs = {kind: [] for kind in variants}
    for _ in range(runs):
        before, before_whole = slope(PLAIN)
        costs[PLAIN].append(before)
        for kind in order.sample(list(variants), len(variants)):
            cost, cost_whole = slope(variants[kind])
            after, after_whole = slope(PLAIN)
            percents[kind].append(100 * (2 * cost / (before + after) - 1))
            whole[kind].append(100 * (2 * cost_whole / (before_whole + after_whole) - 1))
            costs[kind].append(cost)
            longs[kind].append(cost_whole)
            costs[PLAIN].append(after)
            before, before_whole = after, after_whole
    return percents, costs, whole, longs


AGAIN = "plain again"


def one_process(args):
    """This process's figures, as one line of JSON: per variant, its median cost per batch
    and its paired percentage, and the engine's whole run against the plain one's."""
    if args.threads > 0:
        torch.set_num_threads(args.threads)
    try:
        fine_tune_extensions()
        extensions, label = fine_tune_extensions, "fine-tune extensions"
    except ImportError:
        extensions, label = epoch_limit_only, "epoch limit only (no extensions module)"
    variants = {AGAIN: PLAIN, "engine": extensions}
    if args.breakdown:
        variants = {AGAIN: PLAIN, "binding": None, "loop": epoch_limit_only, "engine": extensions}
    if args.keyed:
        variants["keyed"] = keyed_fine_tune
    measure(variants, 1)  # warm-up
    percents, costs, whole, longs = measure(variants, args.runs)
    figures = {kind: {"us": statistics.median(costs[kind]) * 1e6,
                      "percent": statistics.median(percents[kind]) if kind in percents else 0.0}
               for kind in costs}
    total = statistics.median(whole["engine"])
    print(json.dumps({"threads": torch.get_num_threads(), "label": label, "figures": figures,
                      "whole_ms": statistics.median(longs["engine"]) * 1e3, "whole_percent": total}))


ROWS = ((PLAIN, "plain PyTorch"), (AGAIN, "plain loop again (the method's noise)"),
        ("binding", "binding's loss, step, optimizer"), ("loop", "engine loop, epoch limit only"),
        ("engine", "engine loop, fine-tune extensions"), ("keyed", "the same, result cache on (draws recorded)"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--processes", type=int, default=9)
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("--limit", type=float, default=None)
    parser.add_argument("--breakdown", action="store_true")
    parser.add_argument("--keyed", action="store_true", help="also the engine loop with the result cache on")
    parser.add_argument("--threads", type=int, default=1, help="torch threads; 0: torch's default")
    parser.add_argument("--quick", action="store_true", help="one process of one round")
    parser.add_argument("--one-process", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.quick:
        args.processes, args.runs = 1, 1
    if args.processes < 1 or args.runs < 1:
        parser.error("--processes and --runs take a positive number")
    if args.one_process:
        one_process(args)
        return
    command = [sys.executable, __file__, "--one-process", "--runs", str(args.runs), "--threads", str(args.threads)]
    for flag in ("breakdown", "keyed"):
        if getattr(args, flag):
            command.append("--" + flag)
    results = []
    for n in range(args.processes):
        done = subprocess.run(command, stdout=subprocess.PIPE, text=True, check=True)
        results.append(json.loads(done.stdout.strip().splitlines()[-1]))
        engine = results[-1]["figures"]["engine"]["percent"]
        print(f"process {n + 1}/{args.processes}: engine {engine:+.1f}%", file=sys.stderr, flush=True)
    first = results[0]
    print(f"torch threads {first['threads']}, batch {BATCH} x {INPUT}, {EPOCHS} epochs, {first['label']}; "
          f"{args.processes} processes of {args.runs} rounds: medians over the processes, their range in brackets")
    for kind, what in ROWS:
        if kind not in first["figures"]:
            continue
        cost = statistics.median(r["figures"][kind]["us"] for r in results)
        line = f"{what + ', per batch':52s} {cost:7.1f} us"
        if kind != PLAIN:
            percents = sorted(r["figures"][kind]["percent"] for r in results)
            line += f"  {statistics.median(percents):+5.1f}%  [{percents[0]:+.1f} .. {percents[-1]:+.1f}]"
        print(line)
    percent = statistics.median(r["figures"]["engine"]["percent"] for r in results)
    whole = statistics.median(r["whole_percent"] for r in results)
    print(f"{'engine overhead, per batch':52s} {percent:+5.1f}% of a plain batch")
    print(f"{'engine run of ' + str(EPOCHS * LONG) + ' batches, whole':52s} "
          f"{statistics.median(r['whole_ms'] for r in results):7.1f} ms  ({whole:+.1f}% over plain, set-up and "
          f"evaluation included)", flush=True)
    if args.limit is not None and percent > args.limit:
        sys.exit(1)


if __name__ == "__main__":
    main()
