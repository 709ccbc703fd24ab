"""What `ZORVAT_CACHE=1` adds to a search step, on a ResNet-18-sized model: the step signature,
with what it reads besides the weights (the whole training split of 10k CIFAR-sized samples, as a
tensor dataset and as a map-style dataset read sample by sample, the code of the model's classes,
and torch's random state), and the checkpoint's round trip through the cache (written through a
checksummed temporary file and a rename, then read back). Medians of several rounds in one process.

    python bench/bench_step_cache.py [--quick]
"""
import argparse
import os
import statistics
import tempfile
import time

import torch
from torch.utils.data import DataLoader, Dataset, TensorDataset

from zorvat.plans.plan import SimpleCheckpoint
from zorvat.result_cache import ZorvatCache
from zorvat.run_context import RunContext
from zorvat_torch.data import TorchDataLoader
from zorvat_torch.model import TorchModel

from resnets import NARROW, WIDTHS, resnet18


class Samples(Dataset):
    """A map-style dataset read one sample at a time, as image folders are."""

    def __init__(self, x, y):
        self.x, self.y = x, y

    def __len__(self):
        return len(self.x)

    def __getitem__(self, i):
        return self.x[i], self.y[i]


class Plan:
    """What a plan checkpoint reads of its plan for a signature: `run`, the run it works in, which keeps the key's
    read of its data."""

    def __init__(self, ds, run):
        self.ds, self.config, self.name = ds, {}, "bench"
        self.run_context = run

    def checkpoint_hash(self):
        return "bench"


def median_seconds(fn, rounds=5):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="256 samples, one round, a narrow ResNet-18")
    args = parser.parse_args()
    samples_n, rounds = (256, 1) if args.quick else (10_000, 5)
    torch.set_num_threads(1)
    g = torch.Generator().manual_seed(0)
    x, y = torch.randn(samples_n, 3, 32, 32, generator=g), torch.randint(0, 10, (samples_n,), generator=g)
    tensors = TorchDataLoader(DataLoader(TensorDataset(x, y), batch_size=128, shuffle=True))
    samples = TorchDataLoader(DataLoader(Samples(x, y), batch_size=128, shuffle=True))
    model = TorchModel(resnet18(classes=10, widths=NARROW if args.quick else WIDTHS))
    # A checkpoint serves its plan only while the plan is alive: both are kept.
    plan, bare_plan = Plan({"train": tensors}, RunContext(keys=True)), Plan({}, None)
    checkpoint, bare = SimpleCheckpoint(plan), SimpleCheckpoint(bare_plan)
    print(f"model: {sum(p.numel() for p in model.native_model.parameters()) / 1e6:.1f}M parameters; "
          f"data: {x.numel() * 4 / 2**20:.0f} MiB")
    rows = (("the key's read, tensor dataset (no sample read)", tensors.key_read),
            ("the key's read, map-style dataset (no sample read)", samples.key_read),
            ("whole step signature", lambda: checkpoint._make_signature(model)),
            ("weights digest alone (dump + digest)", lambda: bare._make_signature(model)))
    for label, fn in rows:
        print(f"{label:50s} {median_seconds(fn, rounds) * 1e3:8.1f} ms")
    # What a step's checkpoint holds: the trained model's native state (its random states are bytes beside it).
    cache, path = ZorvatCache(), os.path.join(tempfile.mkdtemp(prefix="zorvat-bench-"), "step.pkl")
    stored = {"native_info": model.dump_native_info()}
    save = median_seconds(lambda: cache.save(stored, path=path), rounds)
    megabytes = os.path.getsize(path) / 2**20
    load = median_seconds(lambda: cache.load(path=path), rounds)
    print(f"{'checkpoint save (' + f'{megabytes:.0f} MiB' + ')':50s} {save * 1e3:8.1f} ms ({megabytes / save:7.1f} MiB/s)")
    print(f"{'checkpoint load':50s} {load * 1e3:8.1f} ms ({megabytes / load:7.1f} MiB/s)")


if __name__ == "__main__":
    main()
