"""Optimizers of the PyTorch binding: the loop optimizer the engine's training loop
steps and checkpoints, and the factories that build native optimizers and
learning-rate schedulers from dictionaries.

    factory = TorchOptimizerFactory({"name": "SGD", "lr": 0.1, "momentum": 0.9})
    optimizer = TorchLoopOptimizer(factory.make(native_model))

The dictionary names a class of ``torch.optim`` (or ``torch.optim.lr_scheduler``)
under "name" ("type" is accepted too); every other entry is a keyword argument of
that class. An optimizer dictionary without a name builds ``SGD``.
"""
import copy

import torch

from zorvat.framework.network import LoopOptimizer, NativeOptimizerFactory, NativeSchedulerFactory

__all__ = ["TorchLoopOptimizer", "TorchOptimizerFactory", "TorchSchedulerFactory"]

DEFAULT_OPTIMIZER = "SGD"


def _split_name(param_dict, what, default=None):
    if not isinstance(param_dict, dict):
        raise TypeError("A {} is described by a dict, not {!r}".format(what, type(param_dict).__name__))
    kwargs = dict(param_dict)
    if "name" in kwargs and "type" in kwargs:
        raise ValueError("A {} dict names its class once, under 'name' or 'type': {!r}".format(what, param_dict))
    name = kwargs.pop("name", None)
    if name is None:
        name = kwargs.pop("type", default)
    if name is None:
        raise ValueError("A {} dict needs a 'name': {!r}".format(what, param_dict))
    return name, kwargs


def _lookup(namespace, name, base, what):
    cls = getattr(namespace, name, None) if isinstance(name, str) else None
    # The base class itself is abstract in all but name: it builds nothing usable.
    if not (isinstance(cls, type) and issubclass(cls, base)) or cls is base:
        raise ValueError("Unknown {} {!r}".format(what, name))
    return cls


class TorchOptimizerFactory(NativeOptimizerFactory):
    """Builds a ``torch.optim`` optimizer over a native model's parameters."""

    def __init__(self, param_dict):
        name, kwargs = _split_name(param_dict, "optimizer", DEFAULT_OPTIMIZER)
        # Fail on a bad name when the settings are read, not at the first fine-tune.
        self.optimizer_cls = _lookup(torch.optim, name, torch.optim.Optimizer, "optimizer")
        self.kwargs = kwargs

    def make(self, native_model):
        return self.optimizer_cls(native_model.parameters(), **self.kwargs)

    def __repr__(self):
        return "TorchOptimizerFactory({}, {!r})".format(self.optimizer_cls.__name__, self.kwargs)


class TorchSchedulerFactory(NativeSchedulerFactory):
    """Builds a ``torch.optim.lr_scheduler`` scheduler driving a native optimizer."""

    def __init__(self, param_dict):
        name, kwargs = _split_name(param_dict, "scheduler")
        self.scheduler_cls = _lookup(torch.optim.lr_scheduler, name, torch.optim.lr_scheduler.LRScheduler,
                                     "scheduler")
        self.kwargs = kwargs

    def make(self, native_optimizer):
        return self.scheduler_cls(native_optimizer, **self.kwargs)

    def __repr__(self):
        return "TorchSchedulerFactory({}, {!r})".format(self.scheduler_cls.__name__, self.kwargs)


class TorchLoopOptimizer(LoopOptimizer):
    """One optimizer step per batch: loss through the step, back-propagation, step."""

    def optimize_step(self, step):
        optimizer = self.native_optimizer
        optimizer.zero_grad()
        loss = step.compute()
        loss.backward()
        optimizer.step()
        return loss

    def hyperparameters(self):
        """The settings of every parameter group (learning rate, momentum, weight decay...) without the
        parameters themselves; the training loop's checkpoint signature takes them when the loop starts."""
        return [{key: value for key, value in group.items() if key != "params"}
                for group in self.native_optimizer.param_groups]

    def dump_native_info(self):
        # A snapshot: the live state keeps changing with every later step.
        return copy.deepcopy(self.native_optimizer.state_dict())

    def load_native_info(self, native_state):
        self.native_optimizer.load_state_dict(native_state)
        return self
