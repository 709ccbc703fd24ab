"""A real PyTorch fine-tuning written after an epoch and resumed in a fresh loop."""
import pickle
import uuid

import pytest
import torch

from halvorin.encryption import decrypt
from zorvat.core.loop.checkpoint import CheckpointManager, TrainingLoopUnpickler
from zorvat.core.loop.loop import TrainingLoop
from zorvat_torch.data import TorchDataLoader
from zorvat_torch.losses import TorchCrossEntropyLoss
from zorvat_torch.model import TorchModel
from zorvat_torch.optim import TorchLoopOptimizer, TorchOptimizerFactory

from helpers.loop_checkpoint_doubles import Saver
from helpers.loop_doubles import FinishOn, LoaderDouble, OptimizerDouble, Recorder, Stopper, constant_loss
from helpers.torch_data import small_cnn, xy_loader

NATIVE = (torch.nn.Module, torch.optim.Optimizer, torch.utils.data.DataLoader)


def build(manager, seed=0):
    native = small_cnn()  # seeded: the same starting weights every time
    if seed:
        torch.manual_seed(seed)
        with torch.no_grad():
            for p in native.parameters():
                p.add_(torch.randn_like(p))
    splits = {"train": TorchDataLoader(xy_loader(samples=12, batch_size=4)),
              "test": TorchDataLoader(xy_loader(samples=6, batch_size=3, seed=1))}
    optimizer = TorchLoopOptimizer(TorchOptimizerFactory({"name": "SGD", "lr": 0.1, "momentum": 0.9}).make(native))
    return TrainingLoop(splits, TorchModel(native), TorchCrossEntropyLoss(), optimizer, extensions=[
        Saver(manager, at=0), Recorder(after_epoch=True, at_reloading=True, after_training=True), Stopper(2)])


class NoNativeObjects(TrainingLoopUnpickler):
    """Refuses any framework object: a checkpoint holds native states only."""

    def find_class(self, module, name):
        found = super().find_class(module, name)
        if module.startswith("zorvat_torch") or (isinstance(found, type) and issubclass(found, NATIVE)):
            raise pickle.UnpicklingError("native object in checkpoint: {}.{}".format(module, name))
        return found


@pytest.fixture
def cache_on(monkeypatch):
    monkeypatch.setenv("ZORVAT_CACHE", "1")
    manager = CheckpointManager(signature_prefix=uuid.uuid4().hex)
    assert manager.enabled()
    return manager


def test_resumed_loop_continues_where_it_stopped(cache_on):
    manager = cache_on
    uninterrupted = build(manager)
    uninterrupted.loop()

    fresh = build(manager)
    loaded = manager.load(fresh)
    assert loaded is not None and loaded is not fresh
    assert fresh.corrupted and loaded.reloading and not loaded.corrupted
    for ext in list(loaded.extensions()) + [loaded.event_publisher, loaded.return_value_publisher]:
        assert ext.main_loop is loaded
    assert loaded.model is fresh.model and loaded.optimizer is fresh.optimizer
    assert (loaded.epochs, loaded.iterations) == (1, 3)
    assert loaded.optimizer.native_optimizer.state  # momentum buffers came back

    assert loaded.loop() is fresh.model
    recorder = loaded.get_extension(instance_type=Recorder)
    # The saver is served first, so the written recorder had not logged epoch 0 yet.
    assert [(k, v) for _, k, v in recorder.log] == [
        ("at_reloading", None), ("after_epoch", 1), ("after_training", None)]
    assert loaded.get_timestamp() == "e1_i5"
    # Weights and momentum were both restored: the resumed run ends where the
    # uninterrupted one did.
    for a, b in zip(uninterrupted.model.native_model.state_dict().values(),
                    loaded.model.native_model.state_dict().values()):
        torch.testing.assert_close(a, b)


def test_checkpoint_stream_holds_no_native_object(cache_on):
    manager = cache_on
    written = build(manager)
    written.loop()
    path = manager.get_file_path(build(manager))
    loaded = decrypt(path, unpickler_function=lambda f: NoNativeObjects(f, build(manager)))
    assert isinstance(loaded, TrainingLoop) and loaded.reloading


def test_other_weights_miss_the_cache(cache_on):
    manager = cache_on
    build(manager).loop()
    other = build(manager, seed=7)
    assert str(other.model.native_model) == str(build(manager).model.native_model)
    assert manager.load(other) is None and not other.corrupted
    assert manager.load(build(manager)) is not None


def test_weights_numpy_cannot_hold_still_sign_the_loop():
    def signature(scale):
        torch.manual_seed(0)
        native = torch.nn.Linear(2, 2).to(torch.bfloat16)
        with torch.no_grad():
            native.weight.mul_(scale)
        loop = TrainingLoop({"train": LoaderDouble([1])}, TorchModel(native), constant_loss, OptimizerDouble(),
                            extensions=[FinishOn("before_training")])
        loop.loop()  # the run takes its starting weights' digest first
        return loop.__checkpoint_hash__()

    assert signature(1.0) == signature(1.0) != signature(2.0)
