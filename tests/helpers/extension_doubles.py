"""Stand-ins for the loop extension tests: a cloneable model, scripted losses and
schedulers, a native moving-average trainer, a fake clock and a message collector.

Module level throughout, so that loops holding them can be written into checkpoints.
"""
from zorvat.core.loop.extension import AbstractLRScheduler, MainLoopFinisher, MaxSteps
from zorvat.core.loop.loop import StateMessage, TrainingLoop
from zorvat.core.loop.loop_pubsub import SubscriberExtension

from helpers.loop_doubles import LoaderDouble, ModelDouble, OptimizerDouble, constant_loss


class CloneableModel(ModelDouble):
    """A `Model` with `clone`: every clone is a new object carrying a copy of the weights."""

    def __init__(self, native_model="native", weights=(1.0, 2.0), origin=None):
        super().__init__(native_model, weights)
        self.origin = origin

    def clone(self):
        return CloneableModel(self.native_model, self.weights, origin=self)


def make_loop(*extensions, batches=2, model=None, loss=constant_loss, splits=None):
    splits = {"train": LoaderDouble(range(batches)), "test": LoaderDouble(["t"])} if splits is None else splits
    return TrainingLoop(splits, model or CloneableModel(), loss, OptimizerDouble(), extensions=list(extensions),
                        run=None)


def limited(epochs, *extensions, **loop_options):
    """A loop of the extensions that a step limit and its finisher stop after `epochs` epochs."""
    steps, finisher = MaxSteps(epochs), MainLoopFinisher()
    finisher.subscribe(steps)
    return make_loop(steps, finisher, *extensions, **loop_options)


def bound(extension, loop=None):
    """The extension added to a loop that stands in epoch 0, iteration 0."""
    loop = loop or make_loop()
    loop.add_extension(extension)
    if not loop.state.epochs:
        loop.state.new_epoch()
        loop.state.new_batch()
    return extension


def message(key, value, destination="epoch"):
    return StateMessage(key, value, destination)


class Collector(SubscriberExtension):
    """Keeps (key, value, destination) of every message it receives."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.seen = []

    def message_do(self, message):
        if hasattr(message, "key"):
            self.seen.append((message.key, message.value, message.destination))
        else:  # a loop's return value
            self.seen.append(message)

    def values(self, key):
        return [entry[1] for entry in self.seen if isinstance(entry, tuple) and entry[0] == key]


def listening(publisher, **kwargs):
    collector = Collector(**kwargs)
    collector.subscribe(publisher)
    return collector


class LossSequence:
    """A loss function giving the listed values in turn, then the last one again."""

    def __init__(self, *values):
        self.values = list(values)
        self.calls = 0

    def __call__(self, native_model, batch):
        value = self.values[min(self.calls, len(self.values) - 1)]
        self.calls += 1
        return dict(value) if isinstance(value, dict) else value


class NativeAverager:
    """The native trainer of a moving-average model: records every update."""

    def __init__(self, model, decay_rate=0.5, period=1):
        self.model = model
        self.decay_rate = decay_rate
        self.period = period
        self.updates = []
        self.loaded = None

    def update(self, interval, interval_nb, training_model):
        self.updates.append((interval, interval_nb, training_model))

    def dump_native_info(self):
        return {"updates": len(self.updates)}

    def load_native_info(self, native_state):
        self.loaded = native_state


class ScriptedScheduler(AbstractLRScheduler):
    """Steps through the given learning rates; records each step's arguments."""

    def __init__(self, rates, native_scheduler="native", **kwargs):
        super().__init__(native_scheduler, **kwargs)
        self.rates = list(rates)
        self.steps = []

    def _step_lr(self, *args):
        self.steps.append(args)
        return self.rates.pop(0)

    def dump_native_info(self):
        return {"native": self.native_scheduler}

    def load_native_info(self, native_state):
        return ("loaded", native_state)


class ManagerDouble:
    """A checkpoint manager that records what it was asked to save."""

    def __init__(self, name="M"):
        self.name = name
        self.saved = []

    def save(self, loop):
        self.saved.append((loop, loop.get_timestamp()))


class FakeClock:
    """time.time stand-in: each reading returns the next listed time."""

    def __init__(self, *readings):
        self.readings = list(readings)

    def __call__(self):
        return self.readings.pop(0)
