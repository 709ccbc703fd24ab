"""Optimizers of the PyTorch binding: the loop optimizer the engine's training loop
steps and checkpoints, the factories that build native optimizers and
learning-rate schedulers from dictionaries, and the loop extension that steps a
learning-rate scheduler.

    factory = TorchOptimizerFactory({"name": "SGD", "lr": 0.1, "momentum": 0.9})
    optimizer = TorchLoopOptimizer(factory.make(native_model))

The dictionary names a class of ``torch.optim`` (or ``torch.optim.lr_scheduler``)
under "name" ("type" is accepted too); every other entry is a keyword argument of
that class. An optimizer dictionary without a name builds ``SGD``.
"""
import copy
import difflib
import inspect
import warnings

import torch

from zorvat.core.loop.extension import AbstractLRScheduler
from zorvat.errors import ZUserError
from zorvat.framework.network import LoopOptimizer, NativeOptimizerFactory, NativeSchedulerFactory

__all__ = ["TorchLoopOptimizer", "TorchOptimizerFactory", "TorchSchedulerFactory", "TorchLRSchedulerExtension"]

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


def _refusal(message, key):
    """A ValueError whose ``key`` names the setting it refuses, for the configuration check's message."""
    error = ValueError(message)
    error.key = key
    return error


def _lookup(namespace, name, base, what):
    cls = getattr(namespace, name, None) if isinstance(name, str) else None
    # The base class itself is abstract in all but name: it builds nothing usable.
    if not (isinstance(cls, type) and issubclass(cls, base)) or cls is base:
        known = [n for n, c in vars(namespace).items() if isinstance(c, type) and issubclass(c, base) and c is not base]
        close = difflib.get_close_matches(name, known, 1, 0.6) if isinstance(name, str) else []
        hint = "; did you mean {!r}?".format(close[0]) if close else ""
        raise _refusal("Unknown {} {!r}{}".format(what, name, hint), "name")
    return cls


# The plain annotations a value can be checked against, written as classes or (postponed) as texts.
_PLAIN_TYPES = {int: (int, float), "int": (int, float), float: (int, float), "float": (int, float),
                bool: (bool, int), "bool": (bool, int), str: (str,), "str": (str,)}


def _refuse_mistyped(cls, accepted, kwargs):
    """Refuses a setting whose value is not of the plain type (int, float, bool, str) its keyword is
    annotated with: most classes take it when built and fail at their first step, in their own words."""
    for key, value in kwargs.items():
        parameter = accepted.get(key)
        annotation = parameter.annotation if parameter is not None else inspect.Parameter.empty
        try:
            types = _PLAIN_TYPES.get(annotation)
        except TypeError:  # an annotation that cannot be a key
            continue
        if types is None or (isinstance(value, types) and not (isinstance(value, bool) and bool not in types)):
            continue
        wanted = {"int": "an int", "float": "a number", "bool": "a bool", "str": "a text"}[
            getattr(annotation, "__name__", annotation)]
        raise _refusal("{} takes {} as {}, not {!r} ({})".format(cls.__name__, key, wanted, value,
                                                              type(value).__name__), key)


def _probe(cls, build, kwargs, what):
    """Builds one ``cls`` on a one-number stand-in by ``build``, so that a keyword it does not take or a value
    it refuses fails when the settings are read, not at the first training after a long search."""
    accepted = inspect.signature(cls.__init__).parameters
    if not any(p.kind is inspect.Parameter.VAR_KEYWORD for p in accepted.values()):
        for key in kwargs:
            if key not in accepted or key == "self":
                close = difflib.get_close_matches(key, [k for k in accepted if k not in ("self", "params")], 1, 0.6)
                hint = "; did you mean {!r}?".format(close[0]) if close else ""
                raise _refusal("{} takes no argument {!r}{}".format(cls.__name__, key, hint), key)
    _refuse_mistyped(cls, accepted, kwargs)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            build()
    except Exception as error:  # a user's function among the settings (a lambda of LambdaLR) may raise anything
        raise _refusal("{} {} refuses these settings {!r}: {}: {}".format(
            what, cls.__name__, kwargs, type(error).__name__, error), None) from None


def _stand_in():
    return torch.zeros(1, requires_grad=True)


class TorchOptimizerFactory(NativeOptimizerFactory):
    """Builds a ``torch.optim`` optimizer over a native model's parameters."""

    def __init__(self, param_dict):
        name, kwargs = _split_name(param_dict, "optimizer", DEFAULT_OPTIMIZER)
        # Fail on a bad name when the settings are read, not at the first fine-tune.
        self.optimizer_cls = _lookup(torch.optim, name, torch.optim.Optimizer, "optimizer")
        self.kwargs = kwargs
        _probe(self.optimizer_cls, lambda: self.optimizer_cls([_stand_in()], **kwargs), kwargs, "the optimizer")

    def make(self, native_model):
        return self.optimizer_cls(native_model.parameters(), **self.kwargs)

    def __repr__(self):
        return "TorchOptimizerFactory({}, {!r})".format(self.optimizer_cls.__name__, self.kwargs)


def _step_once(scheduler):
    """Most settings a scheduler takes unread when it is built show at its first step."""
    if isinstance(scheduler, torch.optim.lr_scheduler.ReduceLROnPlateau):
        return
    scheduler.optimizer.step()
    scheduler.step()


class TorchSchedulerFactory(NativeSchedulerFactory):
    """Builds a ``torch.optim.lr_scheduler`` scheduler driving a native optimizer."""

    def __init__(self, param_dict):
        name, kwargs = _split_name(param_dict, "scheduler")
        self.scheduler_cls = _lookup(torch.optim.lr_scheduler, name, torch.optim.lr_scheduler.LRScheduler,
                                     "scheduler")
        self.kwargs = kwargs
        _probe(self.scheduler_cls, lambda: _step_once(self.scheduler_cls(torch.optim.SGD([_stand_in()], lr=0.1),
                                                                          **kwargs)), kwargs, "the scheduler")

    def make(self, native_optimizer):
        return self.scheduler_cls(native_optimizer, **self.kwargs)

    def __repr__(self):
        return "TorchSchedulerFactory({}, {!r})".format(self.scheduler_cls.__name__, self.kwargs)


def _plain_loss(value):
    if isinstance(value, torch.Tensor):
        value = value.detach()
        return value.item() if value.numel() == 1 else value
    return value


def _plain_losses(loss_dict):
    """The step's losses as plain numbers (a multi-element part stays a detached tensor)."""
    if not isinstance(loss_dict, dict):
        return loss_dict
    return {key: _plain_loss(value) for key, value in loss_dict.items()}


def _refuse_unfit_loss(loss, step):
    """A loss that is one number in a tensor passes; anything else is refused in the user's terms, as
    back-propagation would refuse it in torch's ("grad can be implicitly created only for scalar outputs")."""
    if isinstance(loss, torch.Tensor) and loss.numel() == 1:
        return
    name = type(step.loss_function).__name__
    if isinstance(loss, torch.Tensor):
        raise ZUserError("The loss ({}) gives a tensor of shape {}, one value per sample (reduction='none'?), "
                         "where training needs one number per batch: reduce it in the loss (reduction='mean', or "
                         "its .mean())".format(name, tuple(loss.shape)))
    raise ZUserError("The loss ({}) gives a {}, where training needs a tensor holding the batch's loss, computed "
                     "from the model's output so that it can be back-propagated".format(name, type(loss).__name__))


class TorchLoopOptimizer(LoopOptimizer):
    """One optimizer step per batch: loss through the step, back-propagation, step."""

    def optimize_step(self, step):
        optimizer = self.native_optimizer
        model = step.model
        # A model handed in after .eval() (as a trained reference usually is) would
        # otherwise train with frozen batch-norm statistics and never initialise its
        # LSQ step sizes. Evaluation switches to its own mode and back around itself.
        if getattr(model, "training", True) is False:
            model.train()
        optimizer.zero_grad()
        loss = step.compute()
        if type(loss) is not torch.Tensor or loss.dim():
            _refuse_unfit_loss(loss, step)
        loss.backward()
        optimizer.step()
        # The loop publishes the step's losses to trackers, the NaN breaker and the
        # best-value flag, which aggregate and test them with numpy: tensors that
        # still hold the graph would make those values tensors (and keep the graph
        # alive until the epoch ends).
        losses = step.loss_dict
        if type(losses) is dict and len(losses) == 1 and losses.get("__loss__") is loss:
            step.loss_dict = {"__loss__": loss.item()}  # the common case, once per batch: item() reads no graph
        else:
            step.loss_dict = _plain_losses(losses)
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


# The task types by their values ("classification" ...): a run names them by
# members of the conductor's enumeration, whose values these are.
_TASK_VALUES = ("classification", "object_detection", "segmentation", "__custom__")


class TorchLRSchedulerExtension(AbstractLRScheduler):
    """Steps a ``torch.optim.lr_scheduler`` scheduler inside the training loop.

    Event-based (built with trigger keywords such as ``after_epoch=True`` or
    ``after_iteration=True``) it steps once at each triggering event;
    evaluation-based (subscribed to the split evaluation, with ``keys`` naming the
    evaluated metric) it steps once per evaluation, ``ReduceLROnPlateau`` with the
    metric's value. It reports the learning rate of the first parameter group as
    "learning_rate" whenever a step changes it, and travels through loop
    checkpoints as the native scheduler's state.

        TorchLRSchedulerExtension(StepLR(optimizer, step_size=10), after_epoch=True)
    """

    def __init__(self, native_scheduler, **kwargs):
        super().__init__(native_scheduler, **kwargs)
        if isinstance(native_scheduler, torch.optim.lr_scheduler.ReduceLROnPlateau) and self.event_based:
            raise ValueError(
                "ReduceLROnPlateau steps on the evaluated metric: it must be evaluation-based (scheduler "
                "'eval_based': True, subscribed to the split evaluation), not stepped on the loop events {}".format(
                    sorted(trigger.key for trigger in self.triggers)))

    def _step_lr(self, *metric):
        scheduler = self.native_scheduler
        if isinstance(scheduler, torch.optim.lr_scheduler.ReduceLROnPlateau):
            if not metric:
                raise ValueError("ReduceLROnPlateau needs the evaluated metric to step")
            scheduler.step(float(metric[0]))
        else:
            # The metric of an evaluation-based scheduler only says when to step.
            scheduler.step()
        return float(scheduler.optimizer.param_groups[0]["lr"])

    def dump_native_info(self):
        # A snapshot: the live state keeps changing with every later step.
        return copy.deepcopy(self.native_scheduler.state_dict())

    def load_native_info(self, native_state):
        self.native_scheduler.load_state_dict(native_state)
        return self.native_scheduler

    @classmethod
    def get_default_scheduler_dict(cls, task=None):
        """The default scheduler of a run of task type ``task`` (a member of the task enumeration, its value,
        or None), in the form the trainer reads: the factory's dictionary, the triggers, and whether it
        steps on evaluations. A new dictionary every call: the caller edits it."""
        value = getattr(task, "value", task)
        if value is not None and value not in _TASK_VALUES:
            raise ValueError("Unknown task type {!r}: expected one of {}".format(task, ", ".join(_TASK_VALUES)))
        # Fine-tunes are short: the rate steps down tenfold every 30 epochs, so
        # that only long trainings see it move.
        return {"factory": {"name": "StepLR", "step_size": 30, "gamma": 0.1},
                "triggers": {"after_epoch": True},
                "eval_based": False}
