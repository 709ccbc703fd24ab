"""Checkpointed plan steps on a real PyTorch model trained by the engine's own
loop: a step made again from equal (not identical) settings and weights is
loaded instead of trained, and other weights, another learning rate or another
target, other data, other forward code, another module attribute that forward
reads or another seed train again; a damaged entry of any kind is a warned miss."""
import logging
import os

import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from zorvat.training import TrainerFactory
from zorvat.training.training import InternalTrainer
from zorvat_torch.model import TorchModel

from helpers.plan_doubles import SteppedPlan, cache_on  # noqa: F401  (a fixture)
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401  (a fixture)
from helpers.torch_data import small_cnn, xy_loader
from helpers.training_doubles import torch_params, torch_setup, weights

pytestmark = pytest.mark.usefixtures("one_torch_thread", "cache_on")


@pytest.fixture(scope="module")
def setup():
    return torch_setup()


@pytest.fixture
def trainings(monkeypatch):
    """The models the own-loop trainer trained during the test."""
    trained, train = [], InternalTrainer.train

    def counting(self, model, *args, **kwargs):
        trained.append(model)
        return train(self, model, *args, **kwargs)

    monkeypatch.setattr(InternalTrainer, "train", counting)
    return trained


def step(setup, seed=0, lr=0.1, target=0.5):
    """One checkpointed step of a plan built afresh, as another run would build it."""
    framework, splits = setup
    config = {"full_trainer": torch_params(optimizer={"name": "SGD", "lr": lr}), "target": target}
    plan = SteppedPlan(framework, splits, None, config, None, run=None)
    trainer = TrainerFactory(splits, framework, **plan.config["full_trainer"], run=None)
    native = small_cnn()
    if seed:
        torch.manual_seed(seed)
        for parameter in native.parameters():
            parameter.data.normal_()
    return plan.checkpoint_step(TorchModel(native), 0.5, full_trainer=trainer)


def test_a_repeated_step_is_loaded_and_other_settings_train(setup, trainings):
    first = step(setup)
    assert len(trainings) == 1
    assert any(not torch.equal(a, b) for a, b in zip(weights(small_cnn()), first.native_model.parameters()))
    again = step(setup)
    assert len(trainings) == 1
    for a, b in zip(weights(first.native_model), weights(again.native_model)):
        torch.testing.assert_close(a, b, atol=0, rtol=0)
    for other in ({"seed": 3}, {"lr": 0.05}, {"target": 0.6}):
        step(setup, **other)
    assert len(trainings) == 4


def net_class(scale):
    """A network class named alike whatever its forward does, as a script edited between two runs defines it:
    the printed model does not change."""
    namespace = {"nn": nn}
    exec("class Net(nn.Sequential):\n"
         "    factor = 1.0\n"
         "    def forward(self, x):\n"
         "        return super().forward(x) * {} * self.factor\n".format(scale), namespace)
    return namespace["Net"]


def changed_splits(framework, change):
    """The training split of torch_setup, with its values scaled or one sample after the first batch replaced."""
    x, y = xy_loader(samples=12, batch_size=4, seed=0).dataset.tensors
    if change == "data values":
        x = x * 0.9
    else:
        x = x.clone()
        x[-1] = torch.randn(x[-1].shape, generator=torch.Generator().manual_seed(5))
    return framework.create_dl({"train": DataLoader(TensorDataset(x, y), batch_size=4),
                                "test": xy_loader(samples=6, batch_size=3, seed=1)})


def code_step(setup, change=None):
    """One checkpointed step of a plan built afresh, on a Net of small_cnn's layers, with one thing changed."""
    framework, splits = setup
    if change in ("data values", "a sample"):
        splits = changed_splits(framework, change)
    config = {"full_trainer": torch_params(), "target": 0.5}
    plan = SteppedPlan(framework, splits, None, config, None, run=None)
    trainer = TrainerFactory(splits, framework, **plan.config["full_trainer"], run=None)
    native = net_class(3 if change == "forward code" else 2)(*small_cnn())
    native.factor = 0.5 if change == "a module attribute" else 1.0  # read by forward, not a weight
    if change == "seed":
        torch.manual_seed(1)  # the same weights, another stream for the training to draw from
    return plan.checkpoint_step(TorchModel(native), 0.5, full_trainer=trainer)


@pytest.mark.parametrize("change", [None, "data values", "a sample", "forward code", "a module attribute", "seed"])
def test_a_step_is_found_again_only_with_the_same_data_code_and_seed(setup, trainings, change):
    first = code_step(setup)
    again = code_step(setup, change)
    assert len(trainings) == (1 if change is None else 2)
    if change is None:
        for a, b in zip(weights(first.native_model), weights(again.native_model)):
            torch.testing.assert_close(a, b, atol=0, rtol=0)


@pytest.mark.parametrize("damage", ["a directory", "garbage bytes", "an empty file"])
def test_a_damaged_entry_is_warned_about_and_the_step_trains_again(setup, trainings, damage, caplog):
    from zorvat.result_cache import CHECKPOINTS_HOME
    before = set(os.listdir(CHECKPOINTS_HOME))
    code_step(setup)
    (entry,) = set(os.listdir(CHECKPOINTS_HOME)) - before
    path = os.path.join(CHECKPOINTS_HOME, entry)
    os.remove(path)
    if damage == "a directory":
        os.mkdir(path, 0o700)
    else:
        with open(path, "wb") as f:
            f.write(b"\x00not a pickle" if damage == "garbage bytes" else b"")
    try:
        with caplog.at_level(logging.WARNING):
            again = code_step(setup)
    finally:
        if os.path.isdir(path):
            os.rmdir(path)
    assert len(trainings) == 2 and again is not None
    assert any(r.levelno == logging.WARNING and entry in r.getMessage() for r in caplog.records), caplog.text
