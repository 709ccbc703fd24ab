"""What the engine's training loop costs per batch on top of a plain PyTorch loop, with
the extensions every fine-tune runs: loss monitoring, a per-epoch evaluation, the epoch
limit and its finisher, progress logging and the NaN breaker.

Both loops train the same tiny network (a batch takes about a millisecond, so the loop's
own work is not hidden by the model's), on one thread, timed by that thread's CPU time,
from the same starting weights, and evaluate the same split after every epoch; the plain
loop also reads each batch's loss as a number, as the engine's loss tracking does. The
cost per batch is the slope between a short and a long epoch, taken back to back, so that
what a run costs once (set-up, the evaluation, logging) is not spread over the batches.
Each round times every variant in a new random order; a process's percentage is the
median over its rounds of a variant's cost against the plain loop's in the same round
(on a shared machine the plain batch itself moves by a quarter between minutes).

The figure is the median over several processes, run one after the other. The tiny
network's batch touches about as much memory as a core's second-level cache holds, so
where the allocator and the kernel place its tensors, which is fixed for a process, moves
a batch by several percent either way: one process compares placements as much as
loops. The plain loop is therefore also timed as a variant of its own ("plain loop
again"): its row is what the method reads as a difference where there is none.

    python bench/bench_loop_overhead.py [--processes 9] [--runs 21] [--limit 3] [--breakdown] [--threads 1] [--quick]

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


def engine_loop(native, train, test, extensions):
    splits = {"train": TorchDataLoader(train), "test": test}
    return TrainingLoop(splits, TorchModel(native), TorchCrossEntropyLoss(), TorchLoopOptimizer(optimizer_of(native)),
                        extensions=extensions(), run=None)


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
    """Per round, the thread CPU time per batch of each variant (see `prepared`): the slope
    between a short and a long run taken back to back. Variants run in a new random order
    each round, so that none always follows another, and the whole runs' times are kept
    as well."""
    start = tiny()
    test = data(8, seed=1)
    trains = {n: data(n) for n in (SHORT, LONG)}
    kinds = {PLAIN: PLAIN, **variants}

    def run(variant, n):
        body = prepared(variant, copy.deepcopy(start), trains[n], test)
        spent = timed(body)
        loop = getattr(body, "__self__", None)  # an engine loop's bound loop()
        assert loop is None or loop.iterations == EPOCHS * n
        return spent

    order = random.Random(0)
    slopes = {kind: [] for kind in kinds}
    whole = {kind: [] for kind in kinds}
    for _ in range(runs):
        for kind in order.sample(list(kinds), len(kinds)):
            short, long = run(kinds[kind], SHORT), run(kinds[kind], LONG)
            slopes[kind].append((long - short) / (EPOCHS * (LONG - SHORT)))
            whole[kind].append(long)
    return slopes, whole


def paired_percent(slopes, kind):
    """The median over rounds of a variant's cost per batch against the plain loop's in the
    same round: the machine's speed drifts between rounds far more than within one."""
    return statistics.median(100 * (cost / plain - 1) for cost, plain in zip(slopes[kind], slopes[PLAIN]))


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
    measure(variants, 1)  # warm-up
    slopes, whole = measure(variants, args.runs)
    figures = {kind: {"us": statistics.median(slopes[kind]) * 1e6,
                      "percent": 0.0 if kind == PLAIN else paired_percent(slopes, kind)} for kind in slopes}
    whole_ratio = statistics.median(100 * (e / p - 1) for e, p in zip(whole["engine"], whole[PLAIN]))
    print(json.dumps({"threads": torch.get_num_threads(), "label": label, "figures": figures,
                      "whole_ms": statistics.median(whole["engine"]) * 1e3, "whole_percent": whole_ratio}))


ROWS = ((PLAIN, "plain PyTorch"), (AGAIN, "plain loop again (the method's noise)"),
        ("binding", "binding's loss, step, optimizer"), ("loop", "engine loop, epoch limit only"),
        ("engine", "engine loop, fine-tune extensions"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--processes", type=int, default=9)
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("--limit", type=float, default=None)
    parser.add_argument("--breakdown", action="store_true")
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
    if args.breakdown:
        command.append("--breakdown")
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
