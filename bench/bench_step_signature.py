"""Cost of what a step signature reads besides the weights: the whole training
split (10k CIFAR-sized samples, as a tensor dataset and as a map-style dataset
read sample by sample), the code of the model's classes, and torch's random
state, on a ResNet-18-sized model. Medians of several rounds in one process."""
import argparse
import statistics
import time

import torch
from torch.utils.data import DataLoader, Dataset, TensorDataset

from zorvat.plans.plan import SimpleCheckpoint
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
    """What a plan checkpoint reads of its plan for a signature."""

    def __init__(self, ds):
        self.ds, self.config, self.name = ds, {}, "bench"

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
    plan, bare_plan = Plan({"train": tensors}), Plan({})
    checkpoint, bare = SimpleCheckpoint(plan), SimpleCheckpoint(bare_plan)
    print(f"model: {sum(p.numel() for p in model.native_model.parameters()) / 1e6:.1f}M parameters; "
          f"data: {x.numel() * 4 / 2**20:.0f} MiB")
    rows = (("data digest, tensor dataset", tensors.data_digest),
            ("data digest, map-style dataset", samples.data_digest),
            ("whole step signature (data read once per plan)", lambda: checkpoint._make_signature(model)),
            ("weights digest alone (dump + digest)", lambda: bare._make_signature(model)))
    for label, fn in rows:
        print(f"{label:50s} {median_seconds(fn, rounds) * 1e3:8.1f} ms")


if __name__ == "__main__":
    main()
