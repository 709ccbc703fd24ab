"""A first run of the engine on real data: scikit-learn's bundled hand-written digits.

The full search (`Zorvat(framework, data, model, config).run()`) is not assembled
yet. This script shows what is: a trained PyTorch CNN becomes an engine model,
its convolutions are chosen from the model's traced graph, factorised with Tucker
at a fixed rank ratio, fine-tuned by the engine's own training loop, and compared
with the reference against the target that `delta` sets.
"""
import os
import random

import numpy as np
import torch
from sklearn.datasets import load_digits
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from halvorin.profiler import ComputeEvalMetric
from zorvat.core.forge import Forge
from zorvat.core.layer_select import LayersGetter
from zorvat.core.loop.loop import TrainingLoop
from zorvat.core.loop.loop_pubsub import SubscriberExtension
from zorvat_torch.framework import TorchFramework
from zorvat_torch.losses import TorchCrossEntropyLoss
from zorvat_torch.optim import TorchLoopOptimizer, TorchOptimizerFactory

DELTA = 0.02            # accuracy we accept to give up
RANK_RATIO = 0.5        # Tucker ranks as a fraction of each convolution's channels
FINETUNE_EPOCHS = 3
EXPORT_DIR = os.environ.get("ZORVAT_DEMO_EXPORTS", "exports")


def seed_everything(seed=0):
    random.seed(seed)
    np.random.seed(seed)
    torch.manual_seed(seed)


def digits_splits(batch_size=32):
    digits = load_digits()
    x = torch.tensor(digits.images, dtype=torch.float32).unsqueeze(1) / 16.0
    y = torch.tensor(digits.target, dtype=torch.long)
    order = torch.randperm(len(y))
    train, test = order[:1400], order[1400:]
    return {"train": DataLoader(TensorDataset(x[train], y[train]), batch_size=batch_size, shuffle=True),
            "test": DataLoader(TensorDataset(x[test], y[test]), batch_size=128)}


def small_cnn():
    return nn.Sequential(
        nn.Conv2d(1, 32, 3, padding=1), nn.BatchNorm2d(32), nn.ReLU(),
        nn.Conv2d(32, 64, 3, padding=1), nn.BatchNorm2d(64), nn.ReLU(), nn.MaxPool2d(2),
        nn.Conv2d(64, 64, 3, padding=1), nn.BatchNorm2d(64), nn.ReLU(),
        nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(64, 10))


def train_reference(native, loader, epochs=8):
    """What a user brings: a model trained in their own code."""
    optimizer = torch.optim.Adam(native.parameters(), lr=3e-3)
    native.train()
    for _ in range(epochs):
        for x, y in loader:
            optimizer.zero_grad()
            nn.functional.cross_entropy(native(x), y).backward()
            optimizer.step()
    native.eval()
    return native


def status(model, batch_size):
    profiler = model.profiler
    return {key: profiler.compute_status(key, batch_size=batch_size)
            for key in ("eval_metric", "model_size", "execution_time")}


def tucker_factorise(framework, model, forward_pass):
    forge = Forge(framework)
    convolutions = LayersGetter.factory("g", forward_pass).get_from_model(model)
    for layer in convolutions:
        ranks = [max(1, int(RANK_RATIO * layer.out_channels)), max(1, int(RANK_RATIO * layer.in_channels))]
        operation = Forge.make_operator("tucker", layer, {"rank": ranks})
        new_layers = forge.execute(operation, model=model)
        if new_layers is not None:
            model.replace_layer(layer, new_layers, source_operation=operation)
    return convolutions


class StopAfterEpochs(SubscriberExtension):
    """Ends the fine-tuning after a fixed number of epochs."""

    def __init__(self, epochs):
        super().__init__(after_epoch=True)
        self.stop_at = epochs

    def event_do(self, event):
        if self.epochs >= self.stop_at:
            self.ml_state.finished = True


def fine_tune(model, splits, epochs):
    native_optimizer = TorchOptimizerFactory({"name": "Adam", "lr": 1e-3}).make(model.native_model)
    loop = TrainingLoop(splits, model, TorchCrossEntropyLoss(), TorchLoopOptimizer(native_optimizer),
                        extensions=[StopAfterEpochs(epochs)])
    loop.loop()
    model.native_model.eval()


def main():
    seed_everything()
    native_splits = digits_splits()
    reference_native = train_reference(small_cnn(), native_splits["train"])

    framework = TorchFramework()
    config = {"device": "cpu", "model_name": "Reference Model", "delta": DELTA}
    framework.initialize(config)
    splits = framework.create_dl(native_splits)
    reference = framework.parse_model(reference_native, config)
    eval_metric = ComputeEvalMetric(framework.get_accuracy, default_split="test")
    reference.enable_profiler(splits, eval_metric)
    ref_status = status(reference, batch_size=1)
    target = ref_status["eval_metric"] - DELTA

    candidate = reference.clone()
    candidate.name = "Tucker Model"
    example_inputs = splits["train"].forward_pass.create_random_model_inputs(1)
    factorised = tucker_factorise(framework, candidate, splits["train"].forward_pass)
    candidate.enable_profiler(splits, eval_metric)
    before_tuning = candidate.profiler.compute_status("eval_metric")
    fine_tune(candidate, splits, FINETUNE_EPOCHS)
    cand_status = status(candidate, batch_size=1)

    print(f"\nFactorised {len(factorised)} convolutions with Tucker (rank ratio {RANK_RATIO}); "
          f"accuracy right after factorising: {before_tuning:.3f}, after {FINETUNE_EPOCHS} epochs of "
          f"fine-tuning: {cand_status['eval_metric']:.3f}")
    print(f"{'':24s}{'accuracy':>10s}{'parameters':>12s}{'ms / sample':>13s}")
    for name, st in (("Reference Model", ref_status), ("Tucker Model", cand_status)):
        print(f"{name:24s}{st['eval_metric']:10.3f}{st['model_size']:12d}{st['execution_time']:13.3f}")
    met = cand_status["eval_metric"] >= target
    print(f"Target accuracy (reference - delta {DELTA}): {target:.3f} -> "
          f"{'met' if met else 'not met'}; size {cand_status['model_size'] / ref_status['model_size']:.0%} "
          f"of the reference")

    os.makedirs(EXPORT_DIR, exist_ok=True)
    for name, model in (("ref_model", reference), ("opt_model", candidate)):
        path = os.path.join(EXPORT_DIR, name + ".pt")
        model.save_as("native", path=path)
        model.save_as("pkl", path=os.path.join(EXPORT_DIR, name + ".pkl"), model_args=example_inputs)
        print(f"Exported {name} to {path}")


if __name__ == "__main__":
    main()
