"""What the engine itself reads of a training split's dataset, what the cache costs a first run, and what a
rerun's check of what the trainings drew costs against a plain pass over the same samples.

Reads: a map-style dataset of 400,000 items read by index (each read counted), its loader's sampler drawing
2,000 of them an epoch (a `SubsetRandomSampler`, as a user subsamples a large image folder; a sampler of the
user's holding 2,000 indices, drawn each epoch in a seeded order), in a "latency" run with the cache off, a
"compression" run with `ZORVAT_CACHE=1`, and that run again in the same home (the rerun, which reads again what
the first run's trainings drew); the control, a dataset of 2,000 items drawn whole. Each line gives the reads in
all, those the loaders made and the engine's own. The same dataset behind torch's
`RandomSampler(replacement=True, num_samples=2000)` and a `WeightedRandomSampler` of equal weights drawing 2,000
an epoch, samplers that can reach every item: the first run reads nothing by index of its own, cache on or off.

First run's cost: a "compression" run whose sampler (a sampler of the user's, drawing 1,920 samples an epoch)
holds a list of 1,000,000 indices, over a tensor dataset of a million samples, 6 epochs a training, run with the
cache off and on, alternately, each in a process and a home of its own: the CPU time the cache adds, as a share
of the run's with the cache off, and the thread CPU time the run's keys took (each step's and each training
loop's) as a share of the run's (medians of the draws); the control, the same sampler over 480 indices.

Rerun's check: in this process, rounds of a plain pass over a split (``dataset[i]`` for each index) and the
rerun's check of a record of the whole split (each sample read through the one fetch and digested), in turn;
the median of the rounds' ratios, with their spread, for a TensorDataset and a dataset of the user's class.

    python bench/bench_data_reads.py [--quick]
"""
import argparse
import json
import logging
import os
import statistics
import sys
import tempfile
import time

from worker_runs import load, trained_reference, worker_run

HERE = os.path.dirname(os.path.abspath(__file__))


def worker(case, items, drawn, mode, epochs):
    """One run in this process; prints its figures as one JSON line."""
    import random

    import numpy as np
    import torch
    from torch import nn
    from torch.utils.data import (DataLoader, Dataset, RandomSampler, Sampler, SubsetRandomSampler, TensorDataset,
                                  WeightedRandomSampler)
    from torch.utils.data import _utils

    from zorvat import Zorvat
    from zorvat.core.loop.loop import TrainingLoop
    from zorvat.plans.plan import PlanCheckpoint
    from zorvat_torch.framework import TorchFramework

    torch.set_num_threads(1)
    random.seed(0)
    np.random.seed(0)
    torch.manual_seed(0)
    reads = {"all": 0, "loaders": 0}
    base = torch.randn(64, 1, 8, 8, generator=torch.Generator().manual_seed(0))

    class Counted(Dataset):
        """Items made on the fly, every read counted."""

        def __len__(self):
            return items

        def __getitem__(self, i):
            reads["all"] += 1
            return base[i % 64], i % 64 % 10

    fetch = _utils.fetch._MapDatasetFetcher.fetch

    def fetched(self, index):
        before = reads["all"]
        try:
            return fetch(self, index)
        finally:
            reads["loaders"] += reads["all"] - before

    _utils.fetch._MapDatasetFetcher.fetch = fetched

    class Subsample(Sampler):
        """A sampler of the user's: `num_samples` of its indices an epoch, drawn afresh each epoch."""

        def __init__(self, indices, num_samples, generator):
            self.indices, self.num_samples, self.generator = indices, num_samples, generator

        def __iter__(self):
            picks = torch.randint(len(self.indices), (self.num_samples,), generator=self.generator)
            return (self.indices[i] for i in picks.tolist())

        def __len__(self):
            return self.num_samples

    g = torch.Generator().manual_seed(0)
    if case == "reads":
        dataset = Counted()
        step = max(1, items // drawn)
        sampler = SubsetRandomSampler(list(range(0, step * drawn, step)), generator=g)
        train = DataLoader(dataset, batch_size=64, sampler=sampler)
    elif case == "reads-own":
        dataset = Counted()
        step = max(1, items // drawn)

        class Held(Sampler):
            """A sampler of the user's holding its indices, all of them drawn each epoch in a seeded order."""

            def __init__(self, indices):
                self.indices = indices

            def __iter__(self):
                return (self.indices[i] for i in torch.randperm(len(self.indices), generator=g).tolist())

            def __len__(self):
                return len(self.indices)

        train = DataLoader(dataset, batch_size=64, sampler=Held(list(range(0, step * drawn, step))))
    elif case == "reads-random":
        dataset = Counted()
        train = DataLoader(dataset, batch_size=64,
                           sampler=RandomSampler(dataset, replacement=True, num_samples=drawn, generator=g))
    elif case == "reads-weighted":
        dataset = Counted()
        weights = torch.ones(items, dtype=torch.double)
        train = DataLoader(dataset, batch_size=64, sampler=WeightedRandomSampler(weights, drawn, generator=g))
    else:
        # Eight features a sample: a million of them are 32 MiB.
        base = base.reshape(64, 8, 8)[:, 0]
        dataset = TensorDataset(base[torch.arange(items) % 64], torch.arange(items) % 64 % 10)
        indices = list(range(0, items, max(1, items // drawn)))[:drawn]
        train = DataLoader(dataset, batch_size=64, sampler=Subsample(indices, 1920, g))
    val = DataLoader(TensorDataset(base, torch.arange(64) % 10), batch_size=64)
    model = trained_reference(nn.Sequential(nn.Flatten(), nn.Linear(base[0].numel(), 64), nn.ReLU(),
                                            nn.Linear(64, 64), nn.ReLU(), nn.Linear(64, 10)), base, 200)
    config = {"optimization": mode, "delta": 0.1, "export": {"format": "native",
                                                              "kwargs": {"root_path": tempfile.mkdtemp()}},
              "full_trainer": {"epochs": epochs, "eval_skip": 0, "early_stopping_patience": 5, "eval_split": "val"},
              "finetune_policy": {"loop_params": {"epochs": 1}}}
    # The rerun key's own cost: the time its makers take, a step's and a training loop's.
    keyed = [0.0]
    for cls, name in ((PlanCheckpoint, "unroll"), (TrainingLoop, "__checkpoint_hash__")):
        method = getattr(cls, name)

        def timed(self, *args, method=method):
            start = time.thread_time()
            try:
                return method(self, *args)
            finally:
                keyed[0] += time.thread_time() - start

        setattr(cls, name, timed)
    start = time.process_time()
    Zorvat(TorchFramework(), {"train": train, "val": val}, model, config).run()
    cpu = time.process_time() - start
    print(json.dumps({"reads": reads["all"], "loaders": reads["loaders"], "cpu": cpu, "key": keyed[0]}))


def run(case, items, drawn, mode, epochs, cache, home=None):
    return worker_run(__file__, [case, items, drawn, mode, epochs], cache, home)


def check_rounds(size, rounds):
    """(median, lowest, highest) over `rounds` rounds of the ratio of the rerun's check of a whole split of
    `size` samples to a plain pass over it, each round's two side by side, for a TensorDataset and a dataset of
    the user's class."""
    import torch
    from torch.utils.data import Dataset, TensorDataset

    from zorvat_torch.data.drawn import drawn_again, record_of, sample_digests

    torch.set_num_threads(1)
    logging.getLogger("zorvat.torch.data").setLevel(logging.WARNING)  # the check's own lines, not the bench's
    x, y = torch.randn(size, 32, generator=torch.Generator().manual_seed(0)), torch.arange(size) % 10

    class Images(Dataset):
        """Samples made by the user's own code, as an image folder's reader returns them."""

        def __len__(self):
            return size

        def __getitem__(self, i):
            return x[i] * 2.0, int(y[i])

    figures = {}
    for name, dataset in (("TensorDataset", TensorDataset(x, y)), ("a dataset of the user's", Images())):
        indexes = torch.arange(size).numpy()
        record = record_of(indexes, sample_digests([dataset[i] for i in range(size)]))
        ratios = []
        for round_ in range(rounds):
            timed = {}
            for side in (("plain", "check") if round_ % 2 == 0 else ("check", "plain")):
                start = time.perf_counter()
                if side == "plain":
                    for i in range(size):
                        dataset[i]
                else:
                    assert drawn_again(record, dataset, "the training split")
                timed[side] = time.perf_counter() - start
            ratios.append(timed["check"] / timed["plain"])
        figures[name] = (statistics.median(ratios), min(ratios), max(ratios))
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="40,000 items and 100,000 indices, one draw, the controls left out (their runs take "
                             "the same path as the cases they control)")
    parser.add_argument("--draws", type=int, default=5, help="runs of each side for the key's cost")
    parser.add_argument("--worker", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        case, items, drawn, mode, epochs = args.worker
        return worker(case, int(items), int(drawn), mode, int(epochs))
    big, indices, draws = (40_000, 100_000, 1) if args.quick else (400_000, 1_000_000, args.draws)
    print(f"load before: {load()}")
    print("rerun's check of a whole split against a plain pass (median ratio, lowest-highest of the rounds):")
    for name, (median, low, high) in check_rounds(20_000 if args.quick else 100_000, 3 if args.quick else 9).items():
        print(f"  {name:26s} {median:5.2f}x ({low:.2f}-{high:.2f})")
    print("reads of the training split's dataset                 in all   by the loaders   the engine's own")
    for case, items in (("reads", big), ("reads-own", big)) + (() if args.quick else (("reads", 2_000),)):
        home = tempfile.mkdtemp(prefix="zorvat-bench-")
        for mode, cache, label in (("latency", False, "cache off"), ("compression", True, "cache on"),
                                   ("compression", True, "its rerun")):
            r = run(case, items, 2_000, mode, 2, cache, home if cache else None)
            sampler = "own sampler" if case == "reads-own" else "subset"
            label = f"{items:,} items, {sampler}, {mode}, {label}"
            print(f"{label:53s} {r['reads']:8,} {r['loaders']:14,} {r['reads'] - r['loaders']:16,}")
    for case, name in (("reads-random", "random"), ("reads-weighted", "weighted")):
        for mode, cache in (("latency", False), ("compression", True)):
            r = run(case, big, 2_000, mode, 2, cache)
            label = f"{big:,} items, {name} 2,000, cache {'on' if cache else 'off'}"
            print(f"{label:53s} {r['reads']:8,} {r['loaders']:14,} {r['reads'] - r['loaders']:16,}")
    print("a sampler of 1,920 an epoch            CPU off (s)   CPU on (s)   on/off - 1   the key (s)   its share")
    for drawn in (indices,) if args.quick else (indices, 480):
        offs, ons, costs, keys, shares = [], [], [], [], []
        for _ in range(draws):
            off = run("key", indices, drawn, "compression", 6, False)
            on = run("key", indices, drawn, "compression", 6, True)
            offs.append(off["cpu"])
            ons.append(on["cpu"])
            costs.append(on["cpu"] / off["cpu"] - 1)
            keys.append(on["key"])
            shares.append(on["key"] / on["cpu"])
        label = f"over {drawn:,} indices"
        print(f"{label:36s} {statistics.median(offs):11.2f} {statistics.median(ons):12.2f} "
              f"{statistics.median(costs) * 100:+11.1f}% {statistics.median(keys):13.3f} "
              f"{statistics.median(shares) * 100:10.1f}%")
    print(f"load after: {load()}")


if __name__ == "__main__":
    sys.exit(main())
