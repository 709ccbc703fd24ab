"""A real PyTorch fine-tuning written after an epoch and resumed in a fresh loop."""
import os
import pickle
import uuid

import pytest
import torch

from halvorin.encryption import decrypt
from zorvat.core.loop.checkpoint import CheckpointManager, TrainingLoopUnpickler
from zorvat.core.loop.loop import TrainingLoop
from zorvat_torch.data import TorchDataLoader
from zorvat_torch.framework import TorchFramework
from zorvat_torch.losses import TorchCrossEntropyLoss, TorchKnowledgeDistillation
from zorvat_torch.model import TorchModel
from zorvat_torch.optim import TorchLoopOptimizer, TorchOptimizerFactory

from helpers.loop_checkpoint_doubles import HalveLr, Saver
from helpers.loop_doubles import (FinishOn, LoaderDouble, ModelDouble, OptimizerDouble, Recorder, Stopper,
                                  constant_loss)
from helpers.torch_data import small_cnn, xy_loader

NATIVE = (torch.nn.Module, torch.optim.Optimizer, torch.utils.data.DataLoader)


def shifted(native, seed):
    torch.manual_seed(seed)
    with torch.no_grad():
        for p in native.parameters():
            p.add_(torch.randn_like(p))
    return native


def build(manager, seed=0, loss=TorchCrossEntropyLoss, epochs=2, data_seed=0, extensions=(), native=None,
          **optimizer):
    native = native or small_cnn()  # seeded: the same starting weights every time
    if seed:
        shifted(native, seed)
    splits = {"train": TorchDataLoader(xy_loader(samples=12, batch_size=4, seed=data_seed)),
              "test": TorchDataLoader(xy_loader(samples=6, batch_size=3, seed=1))}
    settings = {"name": "SGD", "lr": 0.1, "momentum": 0.9, **optimizer}
    optimizer = TorchLoopOptimizer(TorchOptimizerFactory(settings).make(native))
    return TrainingLoop(splits, TorchModel(native), loss(), optimizer, extensions=[
        Saver(manager, at=0), Recorder(after_epoch=True, at_reloading=True, after_training=True), Stopper(epochs),
        *extensions], run=None)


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


def test_a_loop_that_cannot_be_written_leaves_no_record_of_its_draws(cache_on):
    manager = cache_on
    path = manager.get_file_path(build(manager))
    os.mkdir(path)  # the loop's file cannot be written there; the record of its draws beside it can
    with pytest.raises(OSError):
        build(manager).loop()
    assert not os.path.exists(path + ".drawn")


def distillation():
    return TorchKnowledgeDistillation(small_cnn())


OTHER_SETTINGS = [
    {"lr": 0.05}, {"momentum": 0.5}, {"weight_decay": 1e-4}, {"loss": distillation}, {"epochs": 3},
    {"data_seed": 5},  # other data, of the same length
]


def test_other_settings_miss_the_cache(cache_on):
    manager = cache_on
    build(manager).loop()
    for change in OTHER_SETTINGS:
        other = build(manager, **change)
        assert manager.load(other) is None and not other.corrupted, change
    assert manager.load(build(manager)) is not None


class Scaled(torch.nn.Module):
    """A network whose forward reads a plain attribute: the same weights and code compute otherwise."""

    def __init__(self, scale):
        super().__init__()
        self.body = small_cnn()
        self.scale = scale

    def forward(self, x):
        return self.body(x) * self.scale


def test_a_forward_reading_another_value_misses_the_cache_and_the_same_one_resumes(cache_on):
    manager = cache_on

    build(manager, native=Scaled(1.0)).loop()
    other = build(manager, native=Scaled(2.0))
    assert manager.load(other) is None and not other.corrupted
    assert manager.load(build(manager, native=Scaled(1.0))) is not None


def test_attributes_no_key_can_stand_for_train_and_are_never_taken_up(cache_on):
    manager = cache_on

    def holding_itself():
        native = Scaled(1.0)
        native.trail = [native.scale]
        native.trail.append(native.trail)  # a list that holds itself: no digest ends
        return native

    build(manager, native=holding_itself()).loop()
    assert manager.load(build(manager, native=holding_itself())) is None


def test_settings_moved_by_the_run_still_resume(cache_on):
    manager = cache_on
    build(manager, extensions=[HalveLr()]).loop()
    loaded = manager.load(build(manager, extensions=[HalveLr()]))
    assert loaded is not None
    assert loaded.optimizer.native_optimizer.param_groups[0]["lr"] == 0.05  # as written after the first epoch


def test_distillation_signature_names_its_settings_and_teacher():
    def signature(alpha=0.75, teacher_seed=0):
        teacher = small_cnn()
        if teacher_seed:
            shifted(teacher, teacher_seed)
        loop = TrainingLoop({"train": LoaderDouble([1])}, ModelDouble(), TorchKnowledgeDistillation(teacher, alpha),
                            OptimizerDouble(), run=None)
        return loop.__checkpoint_hash__()

    assert signature() == signature()
    assert signature(alpha=0.5) != signature() != signature(teacher_seed=3)


def test_a_teacher_shared_by_trainings_is_read_once_until_its_weights_change(monkeypatch):
    from zorvat_torch import losses
    reads = []
    digest = losses.content_digest
    monkeypatch.setattr(losses, "content_digest", lambda state: reads.append(1) or digest(state))
    teacher, other = small_cnn(), small_cnn()

    def signature():
        loop = TrainingLoop({"train": LoaderDouble([1])}, ModelDouble(), TorchKnowledgeDistillation(teacher),
                            OptimizerDouble(), run=None)
        return loop.__checkpoint_hash__()

    first = signature()
    assert signature() == first and len(reads) == 1
    # Each way a teacher's weights change between trainings: written in place, loaded, replaced.
    changes = [lambda: shifted(teacher, 3), lambda: teacher.load_state_dict(other.state_dict()),
               lambda: setattr(teacher[0], "weight", torch.nn.Parameter(teacher[0].weight.detach() + 1))]
    seen = {first}
    for change in changes:
        change()
        now = signature()
        assert now not in seen
        seen.add(now)
    assert len(reads) == 1 + len(changes)
    # A write through .data moves no version count: a run that starts reads its teacher afresh, so a notebook's
    # second run sees what was written between the two.
    with torch.no_grad():
        teacher[0].weight.data.add_(1.0)
    TorchFramework().initialize({})
    assert signature() not in seen


class Stream(torch.utils.data.IterableDataset):
    """Samples without a length or an index."""

    def __iter__(self):
        return iter(torch.arange(8.0).reshape(4, 2))


@pytest.mark.parametrize("native_loader", [
    lambda: xy_loader(samples=12, batch_size=4, shuffle=True),
    lambda: torch.utils.data.DataLoader(Stream(), batch_size=2),
], ids=["shuffled", "stream"])
def test_split_signs_alike_and_leaves_the_random_stream_alone(native_loader):
    def signature():
        loader = TorchDataLoader(native_loader())
        return TrainingLoop({"train": loader}, ModelDouble(), constant_loss, OptimizerDouble(),
                            run=None).__checkpoint_hash__()

    torch.manual_seed(3)
    first = signature()
    state = torch.get_rng_state()
    assert signature() == first
    assert torch.equal(torch.get_rng_state(), state)


def test_weights_numpy_cannot_hold_still_sign_the_loop():
    def signature(scale):
        torch.manual_seed(0)
        native = torch.nn.Linear(2, 2).to(torch.bfloat16)
        with torch.no_grad():
            native.weight.mul_(scale)
        loop = TrainingLoop({"train": LoaderDouble([1])}, TorchModel(native), constant_loss, OptimizerDouble(),
                            extensions=[FinishOn("before_training")], run=None)
        loop.loop()  # the run takes its starting weights' digest first
        return loop.__checkpoint_hash__()

    assert signature(1.0) == signature(1.0) != signature(2.0)
