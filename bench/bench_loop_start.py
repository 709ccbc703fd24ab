"""What starting a training loop costs: `TrainingLoop.loop()` over one batch of one sample, on a
tiny CNN of torch's own modules and on the same CNN inside a class of the user's, against the
same loop on a model double with no native classes. A search starts hundreds of loops.

Each round builds a fresh loop (construction untimed) and times `loop()`; medians over the
rounds, the variants interleaved, one thread.

    python bench/bench_loop_start.py [--rounds 300] [--quick]

Runs on whatever `zorvat` Python finds: the installed package or, with PYTHONPATH=src, the
worktree's build.
"""
import argparse
import os
import statistics
import time

import torch
from torch import nn


class UserNet(nn.Module):
    """A model class of the user's own, around the same layers."""

    def __init__(self):
        super().__init__()
        self.body = tiny_cnn()

    def forward(self, x):
        return self.body(x)


def tiny_cnn():
    return nn.Sequential(nn.Conv2d(1, 4, 3, padding=1), nn.BatchNorm2d(4), nn.ReLU(), nn.AdaptiveAvgPool2d(1),
                         nn.Flatten(), nn.Linear(4, 2))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=300)
    parser.add_argument("--quick", action="store_true", help="20 rounds")
    args = parser.parse_args()
    rounds = 20 if args.quick else args.rounds

    import zorvat
    from zorvat.core.loop.extension import MainLoopFinisher, MaxSteps
    from zorvat.core.loop.loop import TrainingLoop
    from zorvat_torch.model import TorchModel
    from zorvat_torch.optim import TorchLoopOptimizer, TorchOptimizerFactory

    torch.set_num_threads(1)
    batch = [(torch.randn(1, 1, 8, 8), torch.zeros(1, dtype=torch.long))]

    def loss(native, b):
        return nn.functional.cross_entropy(native(b[0]), b[1])

    class NoNative:
        """A model with nothing to train, whose optimizer does nothing."""
        native_model = None

    class Still:
        def optimize_step(self, step):
            return step.compute()

    def stops():
        steps, finisher = MaxSteps(1), MainLoopFinisher()
        finisher.subscribe(steps)
        return [steps, finisher]

    def torch_loop(native):
        model = TorchModel(native)
        optimizer = TorchLoopOptimizer(TorchOptimizerFactory({"name": "SGD", "lr": 0.01}).make(native))
        return TrainingLoop({"train": batch}, model, loss, optimizer, extensions=stops(), run=None)

    variants = {
        "no native model": lambda: TrainingLoop({"train": batch}, NoNative(), lambda m, b: 0.0, Still(),
                                                extensions=stops(), run=None),
        "torch's modules": lambda: torch_loop(tiny_cnn()),
        "a user's class": lambda: torch_loop(UserNet()),
    }
    times = {name: [] for name in variants}
    for _ in range(rounds):
        for name, make in variants.items():
            loop = make()
            start = time.perf_counter()
            loop.loop()
            times[name].append(time.perf_counter() - start)
    print(f"zorvat from {os.path.dirname(zorvat.__file__)}; {rounds} rounds, load {os.getloadavg()[0]:.0f}")
    for name, samples in times.items():
        q = statistics.quantiles(samples, n=4)
        print(f"  loop() of one batch, {name:16s} median {statistics.median(samples) * 1e3:7.3f} ms "
              f"(quartiles {q[0] * 1e3:.3f}-{q[2] * 1e3:.3f})")


if __name__ == "__main__":
    main()
