"""Doubles for the executor, applicators, generators and fine-tuning policies.

    with debug_lines(forge_module.logger) as lines: ...   # (level, message) pairs
    forge = EventForge(events)        # TinyForge that records each execution in `events`
    policy = RecordingPolicy(events)  # a policy whose round and fine_tune calls are recorded
"""
import contextlib
import logging

from zorvat.core.forge.forge import LayerOperationFactory
from zorvat.core.layer_select import LayersGetter

from helpers.tinyframework import TinyForge


class _Lines(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record.levelname, record.getMessage()))


@contextlib.contextmanager
def debug_lines(logger):
    """The (level, message) pairs that `logger` emits inside the block, debug included."""
    handler, old = _Lines(), logger.level
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    try:
        yield handler.records
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old)


class Decline:
    """An operator that declines every layer: (None, None)."""
    NAME = "decline"

    def __init__(self, framework=None):
        pass

    def transform_layer(self, layer):
        return None, None


class Explode:
    """An operator whose transform raises."""
    NAME = "explode"

    def __init__(self, framework=None):
        pass

    def transform_layer(self, layer):
        raise RuntimeError("operator failed")


class EventForge(TinyForge):
    """TinyForge with two more operators; each execution is appended to `events`."""
    OPERATORS = dict(TinyForge.OPERATORS, decline=Decline, explode=Explode)

    def __init__(self, events=None):
        super().__init__()
        self.events = events if events is not None else []

    def execute(self, operation, model=None):
        self.events.append(("execute", operation.name))
        return super().execute(operation, model=model)


class _Round:
    def __init__(self, policy, operations):
        self.policy, self.operations = policy, operations

    def __enter__(self):
        self.policy.events.append(("enter", self.operations))
        return self.policy

    def __exit__(self, exc_type, exc, tb):
        self.policy.events.append(("exit", exc_type))
        return False


class RecordingPolicy:
    """A policy double: records its round and each fine_tune call; `trained` maps
    an operation's position in the round (by call count) to the model to return."""
    run = None  # trains outside a run

    def __init__(self, events=None, trained=None):
        self.events = events if events is not None else []
        self.trained = dict(trained or {})
        self.calls = 0

    def begin_fine_tuning_round(self, operations):
        return _Round(self, operations)

    def fine_tune(self, model, layer_operation, new_layers):
        self.events.append(("fine_tune", layer_operation.name))
        result = self.trained.get(self.calls)
        self.calls += 1
        return result


class StubTrainer:
    """Records each train call and returns `result(model)` (the model itself when none is given)."""

    def __init__(self, result=None):
        self.result = result
        self.calls = []
        self.run = None  # trains outside a run

    def train(self, model, epochs=None, validation=True, verbosity="low"):
        self.calls.append((model, epochs, validation))
        return model if self.result is None else self.result(model)


class Factory(LayerOperationFactory):
    """Operations named `name` with a new copy of `params` each."""

    def __init__(self, name, **params):
        self.name, self.params = name, params

    def _make_layer_op(self, layer):
        return self.name, dict(self.params)

    @staticmethod
    def make_from_args(layer, name, **params):
        return Factory(name, **params).make_layer_op(layer)


class ListGetter(LayersGetter):
    """Selects a fixed list (or, when None, the model's flat view); counts its calls."""

    def __init__(self, layers=None):
        super().__init__(condition=None)
        self.layers = layers
        self.calls = 0

    def get_from_model(self, model):
        self.calls += 1
        return list(model.flat_view() if self.layers is None else self.layers)
