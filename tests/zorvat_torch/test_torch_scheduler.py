"""The learning-rate scheduler extension of the PyTorch binding, in real training loops."""
import enum
import uuid
import warnings

import pytest
import torch

from zorvat.core.loop.checkpoint import CheckpointManager
from zorvat.core.loop.extension import AbstractLRScheduler, MainLoopFinisher, MaxSteps, SplitEval
from zorvat.core.loop.loop import TrainingLoop
from zorvat.core.loop.loop_pubsub import SubscriberExtension
from zorvat_torch.data import TorchDataLoader
from zorvat_torch.framework import TorchNetwork
from zorvat_torch.losses import TorchCrossEntropyLoss
from zorvat_torch.model import TorchModel
from zorvat_torch.optim import (TorchLoopOptimizer, TorchLRSchedulerExtension, TorchOptimizerFactory,
                                TorchSchedulerFactory)

from helpers.loop_checkpoint_doubles import Saver
from helpers.torch_data import small_cnn, xy_loader

LR = 0.1
BATCHES = 3  # per epoch


@pytest.fixture(autouse=True)
def quiet_step_order():
    # The scheduler's first step in these tiny loops may come before any optimizer step.
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="Detected call of `lr_scheduler.step()`")
        yield


class Rates(SubscriberExtension):
    """Collects the rates the scheduler reports."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def message_do(self, message):
        self.seen.append((message.key, message.value, message.destination))


def constant_metric(native_model, loader, device=None):
    return {"acc": 0.5}


def fine_tune(epochs, scheduler_of, *extensions, evaluate=False):
    """A real loop of `epochs` epochs whose scheduler extension `scheduler_of(native optimizer)` builds."""
    native = small_cnn()
    optimizer = TorchLoopOptimizer(TorchOptimizerFactory({"name": "SGD", "lr": LR}).make(native))
    scheduler = scheduler_of(optimizer.native_optimizer)
    limit, finisher = MaxSteps(epochs), MainLoopFinisher()
    finisher.subscribe(limit)
    rates = Rates()
    rates.subscribe(scheduler)
    listed = [limit, finisher, scheduler]
    if evaluate:
        evaluation = SplitEval(constant_metric, "test", after_n_epoch=1)
        scheduler.subscribe(evaluation)
        listed.insert(0, evaluation)
    splits = {"train": TorchDataLoader(xy_loader(samples=4 * BATCHES, batch_size=4)),
              "test": TorchDataLoader(xy_loader(samples=4, batch_size=4, seed=1))}
    loop = TrainingLoop(splits, TorchModel(native), TorchCrossEntropyLoss(), optimizer,
                        extensions=listed + list(extensions), run=None)
    return loop, scheduler, rates


def step_lr(optimizer, step_size=1):
    return TorchSchedulerFactory({"name": "StepLR", "step_size": step_size, "gamma": 0.5}).make(optimizer)


def current_lr(loop):
    return loop.optimizer.native_optimizer.param_groups[0]["lr"]


@pytest.mark.parametrize("triggers, steps", [({"after_epoch": True}, 2), ({"after_iteration": True}, 2 * BATCHES),
                                             ({"after_n_iteration": 2}, BATCHES)])
def test_event_based_scheduler_steps_at_each_triggering_event(triggers, steps):
    loop, scheduler, rates = fine_tune(2, lambda opt: TorchLRSchedulerExtension(step_lr(opt), **triggers))
    loop.loop()
    assert scheduler.native_scheduler.last_epoch == steps
    assert current_lr(loop) == pytest.approx(LR * 0.5 ** steps)
    assert type(rates.seen[-1][1]) is float and rates.seen[-1][1] == pytest.approx(LR * 0.5 ** steps)


def test_rate_is_reported_only_when_a_step_changes_it():
    loop, scheduler, rates = fine_tune(4, lambda opt: TorchLRSchedulerExtension(step_lr(opt, step_size=2),
                                                                                after_epoch=True))
    loop.loop()
    # Rates after the four steps: 0.1, 0.05, 0.05, 0.025; the first step always reports.
    assert [(k, pytest.approx(v), d) for k, v, d in rates.seen] == [
        ("learning_rate", 0.1, "epoch"), ("learning_rate", 0.05, "epoch"), ("learning_rate", 0.025, "epoch")]
    recorded = [dict(record.items()).get("learning_rate") for record in loop.state.epoch_records]
    assert recorded == [pytest.approx(0.1), pytest.approx(0.05), None, pytest.approx(0.025)]


def test_plateau_scheduler_steps_on_the_evaluated_metric():
    def plateau(opt):
        native = TorchSchedulerFactory({"name": "ReduceLROnPlateau", "mode": "max", "factor": 0.5,
                                        "patience": 0}).make(opt)
        return TorchLRSchedulerExtension(native, keys="test_acc")

    loop, scheduler, rates = fine_tune(3, plateau, evaluate=True)
    loop.loop()
    # A metric that never improves: the first evaluation sets the best, each later one halves the rate.
    assert current_lr(loop) == pytest.approx(LR * 0.25)
    assert [pytest.approx(v) for _, v, _ in rates.seen] == [LR, LR / 2, LR / 4]


@pytest.mark.parametrize("triggers", [{"after_epoch": True}, {"after_n_iteration": 5}])
def test_plateau_scheduler_on_loop_events_is_refused(triggers):
    optimizer = torch.optim.SGD(small_cnn().parameters(), lr=LR)
    plateau = torch.optim.lr_scheduler.ReduceLROnPlateau(optimizer)
    with pytest.raises(ValueError, match="ReduceLROnPlateau steps on the evaluated metric: it must be "
                                         "evaluation-based"):
        TorchLRSchedulerExtension(plateau, **triggers)


@pytest.fixture
def cache_on(monkeypatch):
    monkeypatch.setenv("ZORVAT_CACHE", "1")
    return CheckpointManager(signature_prefix=uuid.uuid4().hex)


def test_scheduler_resumes_from_a_loop_checkpoint(cache_on):
    def scheduled(opt):
        return TorchLRSchedulerExtension(step_lr(opt), after_epoch=True)

    uninterrupted, _, _ = fine_tune(3, scheduled, Saver(cache_on, at=0))
    uninterrupted.loop()

    fresh, fresh_scheduler, _ = fine_tune(3, scheduled, Saver(cache_on, at=0))
    loaded = cache_on.load(fresh)
    assert loaded is not None and loaded is not fresh
    restored = loaded.get_extension(instance_type=TorchLRSchedulerExtension)
    assert restored is not fresh_scheduler and restored.native_scheduler is fresh_scheduler.native_scheduler
    assert restored.native_scheduler.last_epoch == 1 and restored._current_lr == pytest.approx(LR / 2)
    assert restored.native_scheduler.optimizer is loaded.optimizer.native_optimizer

    loaded.loop()
    assert restored.native_scheduler.last_epoch == 3
    assert current_lr(loaded) == pytest.approx(current_lr(uninterrupted)) == pytest.approx(LR / 8)


class Task(enum.Enum):
    CLS = "classification"
    OD = "object_detection"
    SEG = "segmentation"
    CUSTOM = "__custom__"


@pytest.mark.parametrize("task", list(Task) + ["classification", None])
def test_default_scheduler_dict_is_the_trainer_form(task):
    assert TorchNetwork({}).loop_scheduler_cls is TorchLRSchedulerExtension
    assert issubclass(TorchLRSchedulerExtension, AbstractLRScheduler)
    settings = TorchLRSchedulerExtension.get_default_scheduler_dict(task)
    assert set(settings) == {"factory", "triggers", "eval_based"} and settings["eval_based"] is False
    optimizer = torch.optim.SGD(small_cnn().parameters(), lr=LR)
    native = TorchSchedulerFactory(settings["factory"]).make(optimizer)
    TorchLRSchedulerExtension(native, **settings["triggers"])  # the assembly's construction
    settings["factory"]["gamma"] = 0  # the caller edits its own copy
    assert TorchLRSchedulerExtension.get_default_scheduler_dict(task)["factory"]["gamma"] == 0.1


def test_default_scheduler_dict_refuses_an_unknown_task():
    with pytest.raises(ValueError, match="Unknown task type 'translation'"):
        TorchLRSchedulerExtension.get_default_scheduler_dict("translation")
