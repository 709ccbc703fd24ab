"""The steps a compression run takes on a whole model, on a small ResNet-like network
(CIFAR-sized, built here, random weights): parsing into a TorchModel, cloning, graph
tracing for layer selection, one channel-pruning pass through the graph surgeon, and
one training epoch through the engine's loop against the same epoch as a plain
PyTorch loop.

A search clones, traces and prunes once per candidate and fine-tunes after, so these
costs multiply; the loop comparison shows what the engine adds to every batch
(events, state records, the training step object) on top of the model's own work,
first on the ResNet-like network, then on a tiny one where that overhead is not
hidden by the convolutions, and last the loop's own work with a step that does
nothing. On the ResNet-like network the engine's share is far below this machine's
run-to-run noise (several percent either way on multi-threaded convolutions); the
tiny network and the no-op step are the cases that measure it.
"""
import argparse
import copy
import time

import torch
import torch.nn as nn
import torch.nn.functional as F
from torch.utils.data import DataLoader, TensorDataset

import zorvat_torch.pruning  # noqa: F401  loads the channel surgeon ahead of use
from zorvat.core.forge.forge import Forge
from zorvat.core.forge.primitives import _layer_transforms  # noqa: F401  fills the operator registry
from zorvat.core.layer_select import LayersGetter
from zorvat.core.loop.loop import TrainingLoop
from zorvat.core.loop.loop_pubsub import SubscriberExtension
from zorvat_torch.data import TorchDataLoader, TorchForwardPass
from zorvat_torch.framework import TorchFramework
from zorvat_torch.losses import TorchCrossEntropyLoss
from zorvat_torch.model import TorchModel
from zorvat_torch.optim import TorchLoopOptimizer

from resnets import CifarResNet as ResNetLike

INPUT = (3, 32, 32)
CLASSES = 10
BATCH = 32
BATCHES = 20


def tiny():
    return nn.Sequential(nn.Flatten(), nn.Linear(3 * 32 * 32, 16), nn.ReLU(), nn.Linear(16, CLASSES))


class StopAfterOneEpoch(SubscriberExtension):
    def __init__(self):
        super().__init__(after_epoch=True)

    def event_do(self, event):
        self.ml_state.finished = True


def best_of(fn, repeats=3, setup=None):
    times = []
    for _ in range(repeats):
        arg = setup() if setup else None
        start = time.perf_counter()
        fn(arg) if setup else fn()
        times.append(time.perf_counter() - start)
    return min(times)


def fmt(seconds):
    return f"{seconds * 1e3:9.2f} ms" if seconds < 1 else f"{seconds:9.3f} s "


def line(case, seconds, extra=""):
    print(f"{case:46s} {fmt(seconds)}{extra}", flush=True)


def data(batches=BATCHES, seed=0):
    g = torch.Generator().manual_seed(seed)
    x = torch.randn(batches * BATCH, *INPUT, generator=g)
    y = torch.randint(0, CLASSES, (batches * BATCH,), generator=g)
    return DataLoader(TensorDataset(x, y), batch_size=BATCH)


def forward_pass():
    fp = TorchForwardPass()
    TorchDataLoader(data(batches=1), fp)
    return fp


def params(native):
    return sum(p.numel() for p in native.parameters())


# ------------------------------------------------------------------ model steps

def model_steps(native):
    fp = forward_pass()
    getter = LayersGetter.factory("g", fp, run=None)
    x = torch.randn(1, *INPUT)
    forge = Forge(TorchFramework())

    line("parse into TorchModel", best_of(lambda: TorchModel(native)))
    model = TorchModel(native)
    line("clone (no graph)", best_of(model.clone))
    line("trace + select layers ('g')", best_of(lambda m: getter.get_from_model(m),
                                                setup=lambda: TorchModel(copy.deepcopy(native))))
    getter.get_from_model(model)
    line("clone (with graph)", best_of(model.clone))
    line("select layers ('g'), graph known", best_of(lambda: getter.get_from_model(model)))

    outcome = {}

    def prune(model):
        pruned = refused = 0
        selected = getter.get_from_model(model)
        with model.graph_surgeon_session(x):
            for layer in selected:
                result = forge.execute(Forge.make_operator("l2cprune", layer, {"ratio": 0.25}), model=model)
                pruned, refused = (pruned + 1, refused) if result is not None else (pruned, refused + 1)
        outcome.update(pruned=pruned, refused=refused, layers=len(selected), params=params(model.native_model))

    def traced():
        m = TorchModel(copy.deepcopy(native))
        getter.get_from_model(m)
        return m

    seconds = best_of(prune, setup=traced)
    line("prune 25% of every selected conv (session)", seconds,
         f"  {outcome['pruned']} of {outcome['layers']} pruned ({outcome['refused']} refused),"
         f" params {params(native):,d} -> {outcome['params']:,d}")


# ------------------------------------------------------------------ training epoch

def plain_epoch(native, loader):
    optimizer = torch.optim.SGD(native.parameters(), lr=0.01, momentum=0.9)
    native.train()
    for x, y in loader:
        optimizer.zero_grad()
        loss = F.cross_entropy(native(x), y)
        loss.backward()
        optimizer.step()


def engine_epoch(native, loader):
    optimizer = TorchLoopOptimizer(torch.optim.SGD(native.parameters(), lr=0.01, momentum=0.9))
    native.train()
    loop = TrainingLoop({"train": TorchDataLoader(loader)}, TorchModel(native), TorchCrossEntropyLoss(), optimizer,
                        extensions=[StopAfterOneEpoch()], run=None)
    loop.loop()
    assert loop.iterations == len(loader)


def epochs(label, make, batches, repeats):
    """Both epochs alternately, each on a fresh copy of the same starting weights; with
    one-batch epochs too, to tell what a loop run costs once from what each batch costs."""
    torch.manual_seed(0)
    start = make()
    results = {}
    for count in (1, batches):
        loader = data(count)
        times = {"plain": [], "engine": []}
        for _ in range(repeats):
            for name, epoch in (("plain", plain_epoch), ("engine", engine_epoch)):
                native = copy.deepcopy(start)
                begin = time.perf_counter()
                epoch(native, loader)
                times[name].append(time.perf_counter() - begin)
        results[count] = {k: min(v) for k, v in times.items()}
    plain, engine = results[batches]["plain"], results[batches]["engine"]
    fixed = results[1]["engine"] - results[1]["plain"]
    per_batch = (engine - plain - fixed) / (batches - 1)
    line(f"{label}: plain PyTorch epoch ({batches} batches)", plain, f"  {plain / batches * 1e3:.3f} ms/batch")
    line(f"{label}: engine loop epoch ({batches} batches)", engine,
         f"  {engine / batches * 1e3:.3f} ms/batch, {100 * (engine / plain - 1):+.1f}% over plain")
    line(f"{label}: engine once per loop run", fixed, "  (from one-batch epochs)")
    print(f"{label + ': engine per batch':46s} {per_batch * 1e6:9.1f} us"
          f"  ({100 * per_batch / (plain / batches):+.1f}% of a plain batch)", flush=True)


class NoStep:
    """An optimizer doing nothing with its step: leaves the loop's own work per batch."""

    def optimize_step(self, step):
        return None


class NoModel:
    native_model = None


def loop_machinery(batches=20000):
    best = float("inf")
    for _ in range(3):
        loop = TrainingLoop({"train": list(range(batches))}, NoModel(), None, NoStep(),
                            extensions=[StopAfterOneEpoch()], run=None)
        begin = time.perf_counter()
        loop.loop()
        best = min(best, time.perf_counter() - begin)
    print(f"{'engine loop alone (no-op step), per batch':46s} {best / batches * 1e6:9.1f} us", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="two-batch epochs, one repeat")
    args = parser.parse_args()
    batches, repeats = (2, 1) if args.quick else (BATCHES, 5)
    print(f"torch threads {torch.get_num_threads()}, batch {BATCH} x {INPUT}")
    torch.manual_seed(0)
    native = ResNetLike()
    print(f"ResNet-like model: {params(native):,d} parameters, "
          f"{sum(1 for m in native.modules() if isinstance(m, nn.Conv2d))} convolutions")
    model_steps(native)
    epochs("resnet", ResNetLike, batches=batches, repeats=repeats)
    epochs("tiny", tiny, batches=10 * batches, repeats=repeats)
    loop_machinery(200 if args.quick else 20000)


if __name__ == "__main__":
    main()
