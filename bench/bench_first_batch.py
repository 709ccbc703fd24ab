"""How soon a run starts training whatever the size of its training dataset, and what the engine reads of it on
its own before that.

For each sampler kind (a plain shuffled loader; a `DistributedSampler(num_replicas=8, rank=0)`, as one process of
a torchrun job of eight draws; a sampler class of the user's drawing 2,000 at random an epoch; torch's
`BatchSampler` over a `SubsetRandomSampler` of 2,000) over 10,000, 100,000 and 1,000,000 items made on the fly
(16 floats and a label, each read counted), a "latency" run with the cache off and with `ZORVAT_CACHE=1`, each
in a process and a home of its own, stopped once its first search step's training has drawn its first batch;
and the shuffled loader and the DistributedSampler over 10,000,000 items with the cache off, where every pass of
those samplers shuffles ten million indexes before its first batch. Each line gives the seconds from `run()` to
that batch against a plain PyTorch loop's first batch of the same loader (`next(iter(loader))`), the reads
before it (all of them the engine's own: its checks, example inputs, training-loop checks, the time estimate's
batches and, with the cache on, the rerun key's read) against what each training draws an epoch, the passes of
the loader's sampler started before it (the training's own included), and whether the key's read was said on
the console.

Then the key's read of a loader whose draws the engine cannot see (one a user's own loop iterates: every sample
once) against a plain pass over the dataset (`ds[i]` for every i), in CPU seconds, for a shuffled loader over
each size, and over 3x32x32 images held in memory (10,000 and 100,000), side by side in one process (a plain
pass, then a read, in each of `--rounds` rounds; the median of the rounds' own ratios, and their range): where a
sample is read from memory in a few microseconds, hashing its bytes (SHA-1, about 1 GB/s) is most of that read.
A training split's own loader is read for no key: its trainings' draws are recorded as they draw.

    python bench/bench_first_batch.py [--quick] [--rounds N] [--key-only]
"""
import argparse
import json
import statistics
import sys
import tempfile
import time

from worker_runs import load, trained_reference, worker_run

KINDS = ("shuffled", "distributed", "user sampler", "batch sampler")


def worker(kind, items, cache):
    """One run in this process, stopped at its first training batch; prints its figures as one JSON line."""
    import logging
    import random

    import numpy as np
    import torch
    from torch import nn
    from torch.utils.data import (BatchSampler, DataLoader, Dataset, DistributedSampler, Sampler,
                                  SubsetRandomSampler, TensorDataset)
    from torch.utils.data import _utils

    from zorvat import Zorvat
    from zorvat.errors import ZUserError
    from zorvat_torch.framework import TorchFramework

    torch.set_num_threads(1)
    random.seed(0)
    np.random.seed(0)
    torch.manual_seed(0)
    base = torch.randn(64, 16, generator=torch.Generator().manual_seed(0))
    state = {"reads": 0, "started": False, "first": None, "said": False, "passes": 0}

    class Items(Dataset):
        def __len__(self):
            return items

        def __getitem__(self, i):
            if state["first"] is not None:
                raise ZUserError("the bench stops the run at its first training batch")
            state["reads"] += 1
            return base[i % 64], i % 64 % 10

    fetch = _utils.fetch._MapDatasetFetcher.fetch

    def fetched(self, index):
        batch = fetch(self, index)
        if state["started"] and state["first"] is None and self.dataset is dataset:
            state["first"] = (time.perf_counter() - start, state["reads"])
        return batch

    _utils.fetch._MapDatasetFetcher.fetch = fetched

    class Draws(Sampler):
        """A sampler of the user's: 2,000 indexes at random an epoch."""

        def __init__(self, generator):
            self.generator = generator

        def __iter__(self):
            return iter(torch.randint(items, (2_000,), generator=self.generator).tolist())

        def __len__(self):
            return 2_000

    class Watch(logging.Handler):
        def emit(self, record):
            message = record.getMessage()
            if message.startswith("Starting ..."):
                state["started"] = True
            if message.startswith("The rerun key reads"):
                state["said"] = True

    g = torch.Generator().manual_seed(0)
    dataset = Items()
    if kind == "shuffled":
        train, per_epoch = DataLoader(dataset, batch_size=64, shuffle=True, generator=g), items
    elif kind == "distributed":
        sampler = DistributedSampler(dataset, num_replicas=8, rank=0, seed=0)
        train, per_epoch = DataLoader(dataset, batch_size=64, sampler=sampler), len(sampler)
    elif kind == "user sampler":
        train, per_epoch = DataLoader(dataset, batch_size=64, sampler=Draws(g)), 2_000
    else:
        subset = SubsetRandomSampler(range(0, items, items // 2_000), generator=g)
        train, per_epoch = DataLoader(dataset, batch_sampler=BatchSampler(subset, 64, False)), 2_000
    plain = time.perf_counter()
    next(iter(train))
    plain = time.perf_counter() - plain
    state["reads"] = 0
    # Every pass of the loader's own sampler (the one that picks its indexes), counted until the first batch.
    batcher = train.batch_sampler
    drawer = batcher.sampler if type(batcher) is BatchSampler else batcher
    own_iter = type(drawer).__iter__

    def counted(self):
        if self is drawer and state["first"] is None:
            state["passes"] += 1
        return own_iter(self)

    type(drawer).__iter__ = counted
    val = DataLoader(TensorDataset(base, torch.arange(64) % 10), batch_size=64)
    model = trained_reference(nn.Sequential(nn.Linear(16, 32), nn.ReLU(), nn.Linear(32, 32), nn.ReLU(),
                                            nn.Linear(32, 10)), base, 150)
    config = {"optimization": "latency", "delta": 0.1,
              "export": {"format": "native", "kwargs": {"root_path": tempfile.mkdtemp()}},
              "full_trainer": {"epochs": 1, "eval_skip": 0, "early_stopping_patience": 1, "eval_split": "val"},
              "finetune_policy": {"loop_params": {"epochs": 1}}, "bspu": {"steps": 2}}
    logging.getLogger("zorvat").addHandler(Watch())
    start = time.perf_counter()
    Zorvat(TorchFramework(), {"train": train, "val": val}, model, config).run()
    first, before = state["first"] if state["first"] is not None else (None, None)
    print(json.dumps({"first": first, "plain": plain, "before": before, "per_epoch": per_epoch,
                      "said": state["said"], "passes": state["passes"]}))


def key_read(items, images, rounds):
    """The key's read of a shuffled loader over `items` (16 floats and a label each, or with `images` a 3x32x32
    image held in memory) whose draws the engine cannot see, against a plain pass, in CPU seconds, side by side: `rounds` of a plain pass then a
    read, each round's ratio its own; one JSON line with every round's."""
    import torch
    from torch.utils.data import DataLoader, Dataset

    from zorvat_torch.data import TorchDataLoader

    torch.set_num_threads(1)
    base = torch.randn(64, *((3, 32, 32) if images else (16,)), generator=torch.Generator().manual_seed(0))

    class Items(Dataset):
        def __len__(self):
            return items

        def __getitem__(self, i):
            return base[i % 64], i % 64 % 10

    dataset = Items()
    loader = TorchDataLoader(DataLoader(dataset, batch_size=64, shuffle=True))
    plain, read = [], []
    for _ in range(rounds):
        start = time.process_time()
        for i in range(items):
            dataset[i]
        plain.append(time.process_time() - start)
        start = time.process_time()
        loader.key_read().whole_digest()
        read.append(time.process_time() - start)
    print(json.dumps({"plain": plain, "read": read}))


def key_row(label, r):
    """A line of the key's read against a plain pass: the medians of the rounds, and their ratios' median and
    range."""
    ratios = sorted(b / a for a, b in zip(r["plain"], r["read"]))
    print(f"{label:>35s} {statistics.median(r['plain']):26.3f} {statistics.median(r['read']):20.3f} "
          f"{statistics.median(ratios):7.2f} ({ratios[0]:.2f}-{ratios[-1]:.2f})")


def run(args):
    return worker_run(__file__, args, args[-1] == "on")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10,000 items only, cache off and on")
    parser.add_argument("--rounds", type=int, help="rounds of the key's read against a plain pass (default 7, "
                        "with --quick 2)")
    parser.add_argument("--key-only", action="store_true", help="the key's read against a plain pass only")
    parser.add_argument("--worker", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        if args.worker[0] == "key":
            return key_read(int(args.worker[1]), args.worker[2] == "images", int(args.worker[3]))
        kind, items, cache = args.worker
        return worker(kind, int(items), cache == "on")
    sizes = (10_000,) if args.quick else (10_000, 100_000, 1_000_000)
    args.rounds = args.rounds or (2 if args.quick else 7)
    print(f"load before: {load()}")
    rows = [] if args.key_only else [(items, kind, cache) for items in sizes for kind in KINDS
                                     for cache in ("off", "on")]
    if rows and not args.quick:
        rows += [(10_000_000, kind, "off") for kind in ("shuffled", "distributed")]
    if rows:
        print("sampler, items, cache          to the first training batch (s)   plain loop's (s)   reads before it   "
              "a training's draws an epoch   sampler passes   key read said")
    for items, kind, cache in rows:
        r = run([kind, str(items), cache])
        first = "n/a" if r["first"] is None else f"{r['first']:.2f}"
        before = "n/a" if r["before"] is None else f"{r['before']:,}"
        label = f"{kind}, {items:,}, {cache}"
        print(f"{label:35s} {first:>26s} {r['plain']:18.3f} {before:>17s} {r['per_epoch']:29,} {r['passes']:16} "
              f"{'yes' if r['said'] else 'no':>14s}")
    print(f"the key's read of a shuffled loader, {args.rounds} rounds side by side   plain ds[i] pass (CPU s)   "
          "key's read (CPU s)   ratio (range)")
    for items in sizes:
        key_row(f"{items:,} of 16 floats", run(["key", str(items), "floats", args.rounds, "on"]))
    for items in sizes[:2]:
        # 12 KiB a sample, each read from memory: the key's SHA-1 of its bytes is most of its read.
        key_row(f"{items:,} 3x32x32 images", run(["key", str(items), "images", args.rounds, "on"]))
    print(f"load after: {load()}")


if __name__ == "__main__":
    sys.exit(main())
