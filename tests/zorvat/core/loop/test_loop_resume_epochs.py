"""A run killed mid-way and resumed from a save taken before an epoch trains exactly
the epochs the uninterrupted run trains."""
import uuid

import pytest
import torch

from zorvat.core.loop.checkpoint import CheckpointManager
from zorvat.core.loop.extension import Checkpoint, MainLoopFinisher, MaxSteps
from zorvat.core.loop.loop import TrainingLoop
from zorvat.core.loop.loop_pubsub import SubscriberExtension
from zorvat_torch.data import TorchDataLoader
from zorvat_torch.losses import TorchCrossEntropyLoss
from zorvat_torch.model import TorchModel
from zorvat_torch.optim import TorchLoopOptimizer, TorchOptimizerFactory

from helpers.loop_doubles import LoaderDouble, ModelDouble, OptimizerDouble, Recorder, constant_loss
from helpers.torch_data import small_cnn, xy_loader

EPOCHS, SAVE_EVERY, CRASH_AFTER, BATCHES = 5, 2, 3, 3


class Killed(Exception):
    pass


class KillAfter(SubscriberExtension):
    """Ends the first run after epoch number `at` as a killed process would; a resumed run goes on."""

    def __init__(self, at):
        super().__init__(after_epoch=True)
        self.at = at

    def event_do(self, event):
        if event.value == self.at and not self.main_loop.reloading:
            raise Killed()


@pytest.fixture
def manager(monkeypatch):
    monkeypatch.setenv("ZORVAT_CACHE", "1")
    return CheckpointManager(signature_prefix=uuid.uuid4().hex)


def extensions(manager, kill_at):
    steps = MaxSteps(EPOCHS)
    finisher = MainLoopFinisher()
    finisher.subscribe(steps)
    return [Checkpoint(manager, before_n_epoch=SAVE_EVERY), steps, finisher, KillAfter(kill_at),
            Recorder(before_epoch=True, after_epoch=True, at_reloading=True)]


def double_loop(manager, kill_at=CRASH_AFTER):
    return TrainingLoop({"train": LoaderDouble(range(BATCHES))}, ModelDouble(), constant_loss, OptimizerDouble(),
                        extensions=extensions(manager, kill_at), run=None)


def kill_and_resume(build):
    with pytest.raises(Killed):
        build().loop()
    fresh = build()
    loaded = manager_of(fresh).load(fresh)
    assert loaded is not None and loaded is not fresh
    return loaded


def manager_of(loop):
    return loop.get_extension(instance_type=Checkpoint).checkpoint_manager


def test_resume_from_a_save_before_an_epoch_trains_that_epoch(manager):
    uninterrupted = double_loop(manager, kill_at=None)
    uninterrupted.loop()
    assert uninterrupted.optimizer.steps == EPOCHS * BATCHES

    loaded = kill_and_resume(lambda: double_loop(manager))
    # The last save was taken at "before_epoch" 2: epoch 2 begun, none of its batches.
    assert (loaded.epochs, loaded.iterations, loaded.optimizer.steps) == (3, 6, 6)
    seen = len(loaded.get_extension(instance_type=Recorder).log)
    loaded.loop()

    assert loaded.optimizer.steps == uninterrupted.optimizer.steps
    assert [len(r.iteration_records) for r in loaded.state.epoch_records] == [BATCHES] * EPOCHS
    assert (loaded.epochs, loaded.iterations) == (uninterrupted.epochs, uninterrupted.iterations)
    assert loaded.state["finished_by"] == "max_epochs"
    # The resumed run goes on with the epoch the save was taken in, under its own number.
    resumed = [(key, value) for _, key, value in loaded.get_extension(instance_type=Recorder).log[seen:]]
    assert resumed == [("at_reloading", None), ("before_epoch", 2), ("after_epoch", 2), ("before_epoch", 3),
                       ("after_epoch", 3), ("before_epoch", 4), ("after_epoch", 4)]


def torch_loop(manager, kill_at=CRASH_AFTER):
    native = small_cnn()  # seeded: the same starting weights every time
    # Shuffled from torch's stream: a resumed run must draw the batches the uninterrupted one drew.
    splits = {"train": TorchDataLoader(xy_loader(samples=8, batch_size=4, shuffle=True))}
    optimizer = TorchLoopOptimizer(TorchOptimizerFactory({"name": "SGD", "lr": 0.1, "momentum": 0.9}).make(native))
    return TrainingLoop(splits, TorchModel(native), TorchCrossEntropyLoss(), optimizer,
                        extensions=extensions(manager, kill_at), run=None)


def test_resumed_torch_run_ends_with_the_uninterrupted_weights(manager):
    uninterrupted = torch_loop(manager, kill_at=None)
    uninterrupted.loop()

    loaded = kill_and_resume(lambda: torch_loop(manager))
    loaded.loop()

    assert (loaded.epochs, loaded.iterations) == (uninterrupted.epochs, uninterrupted.iterations) == (EPOCHS, 10)
    for a, b in zip(uninterrupted.model.native_model.state_dict().values(),
                    loaded.model.native_model.state_dict().values()):
        torch.testing.assert_close(a, b)
