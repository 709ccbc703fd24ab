"""Doubles and small set-ups for the trainers, the training source and the
interface validation.

    loop = RecordingLoop()                  # an external loop that records what it is asked
    model = factorised_tiny_model()         # a TinyModel with a block, a change log and carried meta
    with restored_training_source(): ...    # the process's training source is put back afterwards
    framework, splits = torch_setup()       # a real PyTorch framework with train/test splits
    params = torch_params(epochs=2)         # own-loop training parameters for those
"""
import contextlib

import torch

from helpers.tinyframework import TinyForge, TinyModel, TinyProfiler, apply, tiny_native
from helpers.torch_data import xy_loader


class RecordingLoop:
    """An external training loop as the external trainer sees it. Records the
    keywords of every `train` call; returns what `result(native)` gives (the
    native itself by default) or raises `fail`."""

    def __init__(self, finetuning_enabled=False, result=None, fail=None):
        self.finetuning_enabled = finetuning_enabled
        self.result = result
        self.fail = fail
        self.calls = []

    def train(self, model, epochs=None, validation=True, finetuning=False):
        self.calls.append({"model": model, "epochs": epochs, "validation": validation, "finetuning": finetuning})
        if self.fail is not None:
            raise self.fail
        return model if self.result is None else self.result(model)

    def is_finetuning_enabled(self):
        return self.finetuning_enabled


class TinyModelFramework:
    """What the external trainer asks of a framework: its model class."""
    mdl_cls = TinyModel


def factorised_tiny_model():
    """conv, bn, [conv, conv], linear, other, with the first conv split into a
    "split" block (a group with its operator in meta and one change-log entry),
    a depth-group tag and a pruning width on some layers, and a profiler."""
    model = TinyModel(tiny_native(), name="factorised")
    conv = model.flat_view()[0]
    conv.meta["inheritance"] = 3
    apply(model, TinyForge(), "split", conv, rank=2)
    model.flat_view()[-2].meta["ref_size"] = 4
    model.layer_group[2].meta["inheritance"] = 1
    model.profiler = TinyProfiler(model.native_model)
    return model


@contextlib.contextmanager
def restored_training_source():
    """The process's training source, as it was before the block, is put back after it."""
    from zorvat.training import training
    source = training.training_source
    saved = (source._source, source._external_training_loop)
    try:
        yield source
    finally:
        source._source, source._external_training_loop = saved


def torch_setup(train_samples=12, batch_size=4):
    """A TorchFramework and its (train, test) data splits of the small classifier's data."""
    from zorvat_torch.framework import TorchFramework
    framework = TorchFramework()
    framework.initialize({"device": "cpu"})
    splits = framework.create_dl({"train": xy_loader(samples=train_samples, batch_size=batch_size, seed=0),
                                  "test": xy_loader(samples=6, batch_size=3, seed=1)})
    return framework, splits


def torch_params(**overrides):
    """Own-loop training parameters for the small classifier (accuracy as evaluation)."""
    from zorvat_torch.losses import TorchCrossEntropyLoss, accuracy
    params = {"optimizer": {"name": "SGD", "lr": 0.1}, "epochs": 1,
              "loss_function": {"type": TorchCrossEntropyLoss, "kwargs": {}}, "eval_func": accuracy}
    params.update(overrides)
    return params


def weights(native):
    return [p.detach().clone() for p in native.parameters()]


def changed(before, native):
    return any(not torch.equal(a, b) for a, b in zip(before, native.parameters()))
