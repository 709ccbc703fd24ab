"""Scripted neighbours of the conductor: a framework, models that record their
exports, data loaders that record their forward passes, and a composer.

    fw = ScriptedFramework()
    conductor = Conductor(fw, {"train": "tr", "test": "te"}, "native", {"delta": 0.1})
    ScriptedComposer.script = (best, True, None)   # what play() returns
"""
import contextlib

import zorvat.config_check
from zorvat.framework.functions import KnowledgeDistillation


@contextlib.contextmanager
def unchecked():
    """The conductor's stages behind the configuration check, on configurations
    that the check refuses: each stage's own refusals stay testable."""
    check = zorvat.config_check.check_config
    zorvat.config_check.check_config = lambda *args, **kwargs: None
    try:
        yield
    finally:
        zorvat.config_check.check_config = check


def accuracy(native_model, data_loader, device=None):
    return {"accuracy": 1.0}


class ScriptedKD(KnowledgeDistillation):
    """The framework's distillation class."""


class UserKD(KnowledgeDistillation):
    """A user's distillation class: the conductor replaces it by the framework's."""


class UserLoss:
    """A user's loss class that is no distillation: kept with its keyword arguments."""


class SchedulerCls:
    """The framework's scheduler extension class: records the tasks it is asked about."""
    calls = []

    @classmethod
    def get_default_scheduler_dict(cls, task=None):
        cls.calls.append(task)
        return {"factory": {"name": "StepLR"}, "triggers": {"after_epoch": True}, "eval_based": False}


class Network:
    loop_scheduler_cls = SchedulerCls


class QuantizedLayer:
    def __quantized__(self):
        return "stub"


class PlainLayer:
    def __quantized__(self):
        return None


class RecordingModel:
    """A model whose exports are recorded in the shared list `saved` as (name of the
    model, format, keywords); `fail_pickle` is raised by the pickle export."""
    backend = "scripted"

    def __init__(self, native_model=None, name=None, quantized=False, saved=None, fail_pickle=None):
        self.native_model = native_model
        self.name = name
        self.layers = [PlainLayer(), QuantizedLayer() if quantized else PlainLayer()]
        self.saved = [] if saved is None else saved
        self.fail_pickle = fail_pickle
        self.clones = []

    def flat_view(self):
        return list(self.layers)

    def save_as(self, f, **kwargs):
        self.saved.append((self.name, f, kwargs))
        if f == "pkl" and self.fail_pickle is not None:
            raise self.fail_pickle
        return f + "-written"

    def clone(self, retain_profiler=False):
        copy = RecordingModel(self.native_model, self.name, saved=self.saved)
        copy.layers = list(self.layers)
        self.clones.append(copy)
        return copy


class ScriptedLoader:
    """A data loader of the framework: records its forward passes, raises what it is given."""

    def __init__(self, native=None, size=10, fail_forward=None, fail_random=None):
        self.native = native
        self.dataset_size = size
        self.fail_forward = fail_forward
        self.fail_random = fail_random
        self.calls = []

    def sample_forward(self, *args, **kwargs):
        self.calls.append(("sample_forward", args, kwargs))
        if self.fail_forward is not None:
            raise self.fail_forward

    def sample_random_forward(self, *args, **kwargs):
        self.calls.append(("sample_random_forward", args, kwargs))
        if self.fail_random is not None:
            raise self.fail_random


class ScriptedFramework:
    """Records initialize, parse_model and create_dl; the models it parses share one export log."""
    knowledge_distillation_cls = ScriptedKD

    def __init__(self):
        self.calls = []
        self.get_accuracy = None
        self.saved = []

    def initialize(self, config):
        self.calls.append(("initialize", config))
        self.network = Network()
        self.get_accuracy = accuracy

    def parse_model(self, native_model, config):
        self.calls.append(("parse_model", native_model))
        return RecordingModel(native_model, name=config.get("model_name"), saved=self.saved)

    def create_dl(self, native_ds, forward_pass=None):
        self.calls.append(("create_dl", forward_pass))
        return {name: ScriptedLoader(native) for name, native in native_ds.items()}


class ScriptedComposer:
    """Stands for zorvat.composer.Composer: records how it was built, and play() returns `script`
    (or raises it when it is an exception)."""
    built = []
    script = (None, False, None)

    def __init__(self, *args, **kwargs):
        type(self).built.append((args, kwargs))

    def play(self):
        if isinstance(self.script, BaseException):
            raise self.script
        return self.script

    @classmethod
    def reset(cls, script=(None, False, None)):
        cls.built = []
        cls.script = script


class ExternalLoop:
    """A user's external training loop: trains nothing, records the epochs it was asked for."""

    def __init__(self, can_finetune=True):
        self.can_finetune = can_finetune
        self.trained = []

    def is_finetuning_enabled(self):
        return self.can_finetune

    def train(self, native_model, epochs=None, validation=True, finetuning=False):
        self.trained.append((epochs, validation, finetuning))
        return native_model


class RecordingTrainerFactory:
    """Stands for TrainerFactory: records how it was called and what its trainer trained."""

    def __init__(self):
        self.calls = []
        self.trained = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self

    def train(self, model, **kwargs):
        self.trained.append((model, kwargs))
        return model
