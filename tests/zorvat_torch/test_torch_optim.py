"""The PyTorch loop optimizer and the optimizer and scheduler factories."""
import re

import pytest
import torch

from zorvat.core.loop.loop import TrainingStep
from zorvat.errors import ZUserError
from zorvat.framework.network import LoopOptimizer, NativeOptimizerFactory, NativeSchedulerFactory
from zorvat_torch.optim import TorchLoopOptimizer, TorchOptimizerFactory, TorchSchedulerFactory


def linear():
    torch.manual_seed(0)
    return torch.nn.Linear(3, 1)


def mse(model, batch):
    x, y = batch
    return torch.nn.functional.mse_loss(model(x), y)


BATCH = (torch.ones(4, 3), torch.zeros(4, 1))


@pytest.mark.parametrize("params, cls, settings", [
    ({"name": "SGD", "lr": 0.1, "momentum": 0.9}, torch.optim.SGD, {"lr": 0.1, "momentum": 0.9}),
    ({"type": "SGD", "lr": 0.1, "momentum": 0.9}, torch.optim.SGD, {"lr": 0.1, "momentum": 0.9}),
    ({"lr": 0.2}, torch.optim.SGD, {"lr": 0.2}),
    ({"name": "Adam", "lr": 0.01}, torch.optim.Adam, {"lr": 0.01}),
])
def test_optimizer_factory_from_dict(params, cls, settings):
    original = dict(params)
    factory = TorchOptimizerFactory(params)
    assert isinstance(factory, NativeOptimizerFactory) and params == original
    model = linear()
    native = factory.make(model)
    assert type(native) is cls
    assert {k: native.param_groups[0][k] for k in settings} == settings
    assert native.param_groups[0]["params"] == list(model.parameters())


@pytest.mark.parametrize("params, error, match", [
    ({"name": "NoSuchOptimizer"}, ValueError, "Unknown optimizer 'NoSuchOptimizer'"),
    ({"name": "Optimizer"}, ValueError, "Unknown optimizer"),  # the abstract base builds nothing
    ({"name": "SGD", "type": "Adam"}, ValueError, "under 'name' or 'type'"),
    (["SGD"], TypeError, "described by a dict"),
])
def test_optimizer_factory_rejects_bad_settings(params, error, match):
    with pytest.raises(error, match=match):
        TorchOptimizerFactory(params)


def test_scheduler_factory_from_dict():
    factory = TorchSchedulerFactory({"name": "StepLR", "step_size": 2, "gamma": 0.5})
    assert isinstance(factory, NativeSchedulerFactory)
    optimizer = torch.optim.SGD(linear().parameters(), lr=1.0)
    scheduler = factory.make(optimizer)
    assert isinstance(scheduler, torch.optim.lr_scheduler.StepLR) and scheduler.optimizer is optimizer
    with pytest.raises(ValueError, match="needs a 'name'"):
        TorchSchedulerFactory({"step_size": 2})
    with pytest.raises(ValueError, match="Unknown scheduler 'SGD'"):
        TorchSchedulerFactory({"name": "SGD"})


@pytest.mark.parametrize("factory, params, message", [
    (TorchSchedulerFactory, {"name": "StepLR", "step_size": "ten"},
     "StepLR takes step_size as an int, not 'ten' (str)"),
    (TorchSchedulerFactory, {"name": "StepLR", "step_size": True}, "StepLR takes step_size as an int, not True (bool)"),
    (TorchSchedulerFactory, {"name": "StepLR", "step_size": 2, "gamma": "0.5"},
     "StepLR takes gamma as a number, not '0.5' (str)"),
    (TorchOptimizerFactory, {"name": "SGD", "lr": 0.1, "momentum": 0.9, "nesterov": "yes"},
     "SGD takes nesterov as a bool, not 'yes' (str)"),
    # a value the class takes when built and refuses at its first step
    (TorchSchedulerFactory, {"name": "LambdaLR", "lr_lambda": lambda epoch: 1 / (epoch - 1)},
     "the scheduler LambdaLR refuses these settings"),
])
def test_a_setting_the_class_would_refuse_only_when_it_runs_is_refused_when_read(factory, params, message):
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        factory(params)


@pytest.mark.parametrize("settings", [{"name": "StepLR", "step_size": 2.0}, {"name": "CosineAnnealingLR", "T_max": 3},
                                      {"name": "OneCycleLR", "max_lr": 0.1, "total_steps": 4}])
def test_numbers_of_either_kind_and_schedulers_that_step_are_taken(settings):
    assert isinstance(TorchSchedulerFactory(settings), NativeSchedulerFactory)


@pytest.mark.parametrize("loss, message", [
    (lambda model, batch: (model(batch[0]) - batch[1]) ** 2,
     r"The loss \(function\) gives a tensor of shape \(4, 1\), one value per sample"),
    (lambda model, batch: 0.5, r"The loss \(function\) gives a float, where training needs a tensor"),
])
def test_a_loss_that_is_not_one_number_per_batch_is_refused_in_the_users_terms(loss, message):
    model = linear()
    optimizer = TorchLoopOptimizer(torch.optim.SGD(model.parameters(), lr=0.1))
    with pytest.raises(ZUserError, match=message):
        optimizer.optimize_step(TrainingStep(loss, model, BATCH))


def test_optimize_step_computes_backpropagates_and_steps():
    model = linear()
    optimizer = TorchLoopOptimizer(torch.optim.SGD(model.parameters(), lr=0.1))
    assert isinstance(optimizer, LoopOptimizer) and optimizer.checkpoint_hash() == "SGD"
    before = mse(model, BATCH).item()
    for _ in range(3):
        step = TrainingStep(mse, model, BATCH)
        optimizer.optimize_step(step)
        assert set(step.loss_dict) == {"__loss__"}
    assert mse(model, BATCH).item() < before


def test_gradients_do_not_accumulate_across_steps():
    model = linear()
    optimizer = TorchLoopOptimizer(torch.optim.SGD(model.parameters(), lr=0.0))
    optimizer.optimize_step(TrainingStep(mse, model, BATCH))
    first = model.weight.grad.clone()
    optimizer.optimize_step(TrainingStep(mse, model, BATCH))
    torch.testing.assert_close(model.weight.grad, first)


def test_native_state_is_a_snapshot_and_reloads():
    model = linear()
    optimizer = TorchLoopOptimizer(torch.optim.SGD(model.parameters(), lr=0.1, momentum=0.9))
    optimizer.optimize_step(TrainingStep(mse, model, BATCH))
    dumped = optimizer.dump_native_info()
    buffer = dumped["state"][0]["momentum_buffer"].clone()
    optimizer.optimize_step(TrainingStep(mse, model, BATCH))
    torch.testing.assert_close(dumped["state"][0]["momentum_buffer"], buffer)

    fresh = TorchLoopOptimizer(torch.optim.SGD(linear().parameters(), lr=0.5, momentum=0.9))
    assert fresh.load_native_info(dumped) is fresh
    torch.testing.assert_close(fresh.native_optimizer.state_dict()["state"][0]["momentum_buffer"], buffer)
    assert fresh.native_optimizer.param_groups[0]["lr"] == 0.1


def parts(model, batch):
    x, y = batch
    out = model(x)
    return {"mse": torch.nn.functional.mse_loss(out, y), "l1": out.abs().mean()}


@pytest.mark.parametrize("loss, keys", [(mse, {"__loss__"}), (parts, {"__loss__", "mse", "l1"})])
def test_the_loop_sees_plain_numbers_after_each_step(loss, keys):
    """Trackers, the NaN breaker and the best-value flag test the losses with numpy, which refuses
    tensors that still hold their graph."""
    import numpy as np

    from zorvat.core.loop.loop import TrainingLoop
    from zorvat.core.loop.loop_pubsub import SubscriberExtension

    seen = []

    class Watch(SubscriberExtension):
        def __init__(self):
            super().__init__(after_iteration=True)

        def event_do(self, event):
            seen.append(dict(self.ml_state.loss_dict))
            self.ml_state.finished = len(seen) == 2

    model = linear()
    optimizer = TorchLoopOptimizer(torch.optim.SGD(model.parameters(), lr=0.1))
    handle = type("Model", (), {"native_model": model})()
    TrainingLoop({"train": [BATCH, BATCH]}, handle, loss, optimizer, extensions=[Watch()], run=None).loop()
    assert len(seen) == 2 and all(set(d) == keys for d in seen)
    for losses in seen:
        assert all(type(v) is float for v in losses.values())
        assert np.isfinite(losses["__loss__"]) and not np.isnan(losses["__loss__"])
    if loss is parts:
        assert seen[0]["__loss__"] == pytest.approx(seen[0]["mse"] + seen[0]["l1"])


def test_a_model_handed_in_for_inference_trains_in_training_mode():
    # A trained reference usually arrives after .eval(): training it so would keep
    # the batch-norm statistics frozen and never initialise the LSQ step sizes.
    from zorvat_torch.quantization import LSQConv2d

    torch.manual_seed(0)
    conv = LSQConv2d(1, 4, 3)
    model = torch.nn.Sequential(conv, torch.nn.BatchNorm2d(4), torch.nn.Flatten(), torch.nn.LazyLinear(2))
    model(torch.randn(2, 1, 6, 6))
    model.eval()
    stats = model[1].running_mean.clone()

    def loss(native, batch):
        x, y = batch
        return torch.nn.functional.cross_entropy(native(x), y)

    batch = (torch.randn(8, 1, 6, 6) + 1.0, torch.randint(0, 2, (8,)))
    optimizer = TorchLoopOptimizer(torch.optim.SGD(model.parameters(), lr=0.01))
    optimizer.optimize_step(TrainingStep(loss, model, batch))
    assert model.training
    assert not torch.equal(model[1].running_mean, stats)
    assert conv.is_initialized
