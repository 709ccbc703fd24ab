"""Small plans, trainers and status models for the plan framework's tests.

    plan = RecordingPlan(None, splits(), model, {"full_trainer": {}}, None, run=None)   # counts its work
    trainer = RecordingTrainer()            # records what it trains, shifts the weights it trains
    model = status_model(0.8, 100)          # a model whose profiler reports that metric and size
"""
import os

import numpy as np
import pytest

from zorvat.plans.plan import Plan, SimpleCheckpoint

from helpers.tinyframework import TinyModel, tiny_native


class RandomInputs:
    """A forward pass whose example inputs are new at every call."""

    def create_random_model_inputs(self, batch_size):
        return [np.random.standard_normal((batch_size, 3, 4, 4))]


class Split:
    def __init__(self):
        self.forward_pass = RandomInputs()


def splits():
    return {"train": Split(), "test": Split()}


class RecordingPlan(Plan):
    """A complete plan: its preparation is a new object per call, its run returns
    the preparation it was handed, and both are counted."""
    defaults = {"alpha": 1, "nested": {"x": 1, "y": 2}}

    @property
    def name(self):
        return "rec"

    def make_specific_config(self, config):
        return {"alpha": self.defaults["alpha"], "nested": dict(self.defaults["nested"])}

    def _prepare_plan(self):
        self.prepared = getattr(self, "prepared", 0) + 1
        return object()

    def _run(self, prepare_rval):
        return prepare_rval

    def estimate_execution(self):
        return 1, self.prepare_plan()


class SteppedPlan(RecordingPlan):
    """A plan that checkpoints its steps."""
    checkpoint_cls = SimpleCheckpoint


def stepped_plan(config=None, run=None, **kwargs):
    config = {"full_trainer": {"epochs": 1}, "target": 0.5} if config is None else config
    return SteppedPlan(None, splits(), None, config, None, run=run, **kwargs)


class RecordingTrainer:
    """Trains by adding `shift` to every weight; records the models it trained."""

    def __init__(self, shift=1.0, dryrun=False, params=None):
        self.shift = shift
        self.dryrun = dryrun
        self.params = {"lr": 0.1} if params is None else params
        self.trained = []

    def train(self, model, epochs=None, validation=True, verbosity="low"):
        self.trained.append((model, verbosity))
        for layer in model.flat_view():
            if getattr(layer, "weights", None) is not None:
                layer.weights = layer.weights + self.shift
        return model


def tiny_model(seed=0):
    np.random.seed(seed)
    return TinyModel(tiny_native(), name="candidate")


def first_weights(model):
    return model.flat_view()[0].weights.copy()


def checkpoint_files():
    from zorvat.result_cache import CHECKPOINTS_HOME
    return sorted(os.listdir(CHECKPOINTS_HOME))


class StatusProfiler:
    def __init__(self, status):
        self.status = status
        self.kwargs = []

    def compute_network_status(self, **kwargs):
        self.kwargs.append(kwargs)

    def status_to_dict(self):
        return self.status


class StatusModel:
    """A model whose profiler reports a fixed status; clones are recorded."""

    def __init__(self, metric, size, label=None):
        self.profiler = StatusProfiler({"eval_metric": metric, "model_size": size})
        self.label = label

    def clone(self):
        copy = StatusModel(None, None, label=self.label)
        copy.profiler.status = None
        copy.source = self
        return copy


def status_model(metric, size, label=None):
    return StatusModel(metric, size, label)


@pytest.fixture
def cache_on(monkeypatch):
    """The result cache switched on; the entries the test writes are removed after it."""
    from zorvat.result_cache import CHECKPOINTS_HOME
    monkeypatch.setenv("ZORVAT_CACHE", "1")
    before = set(os.listdir(CHECKPOINTS_HOME))
    yield
    for name in set(os.listdir(CHECKPOINTS_HOME)) - before:
        os.remove(os.path.join(CHECKPOINTS_HOME, name))


def failed_training(run, model, why="its loss __loss__ became nan"):
    """`model` as a training of `run` (a RunContext) that said it failed hands it back."""
    run.note_training_outcome(model, why)
    return model
