"""The external trainer: what it asks of the user's loop, the model it hands back
(name, profiler, change log and block meta carried over), timing, and its
fine-tuning copies."""
import time
from argparse import Namespace

import pytest
import torch
from torch import nn

from zorvat.core.forge import Forge
from zorvat.core.layer_select import PrimitiveGetter
from zorvat.training import training
from zorvat.training.external import ExternalTrainingLoop
from zorvat.training.training import (ExternalTrainer, TrainerFactory, ZorvatTrainer,
                                      set_training_source_to_external)
from zorvat_torch.model import TorchModel

from helpers.forge_doubles import debug_lines
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401  (a fixture)
from helpers.tinyframework import NativeBN, NativeConv, NativeLinear, NativeSeq, TinyModel
from helpers.torch_data import xy_loader
from helpers.training_doubles import (RecordingLoop, TinyModelFramework, factorised_tiny_model,
                                      restored_training_source, torch_setup)

FRAMEWORK = TinyModelFramework()


def asked(trainer, **call):
    """The keywords the user's loop received for one `train` call."""
    trainer.train(factorised_tiny_model(), **call)
    seen = dict(trainer.external_training_loop.calls[-1])
    del seen["model"]
    return seen


@pytest.mark.parametrize("dryrun, finetuning, call, expected", [
    (False, False, {}, {"epochs": None, "validation": True, "finetuning": False}),
    (False, False, {"epochs": 4, "validation": False}, {"epochs": 4, "validation": False, "finetuning": False}),
    (False, True, {"epochs": 4}, {"epochs": 4, "validation": True, "finetuning": True}),
    (True, False, {"epochs": 7, "validation": "v"}, {"epochs": 1, "validation": "v", "finetuning": False}),
    (True, True, {}, {"epochs": 1, "validation": True, "finetuning": False}),
])
def test_what_the_users_loop_is_asked(dryrun, finetuning, call, expected):
    trainer = ExternalTrainer(FRAMEWORK, RecordingLoop(finetuning_enabled=True), dryrun=dryrun, run=None)
    if finetuning:
        trainer = trainer.mutate_for_finetuning()
    assert isinstance(trainer, ZorvatTrainer) and trainer.dryrun is dryrun
    assert asked(trainer, **call) == expected


def test_the_returned_model_wraps_what_the_loop_returned_and_keeps_what_the_searches_need():
    model = factorised_tiny_model()
    returned = NativeSeq(*model.native_model.children)   # a new native object of the same architecture
    trainer = ExternalTrainer(FRAMEWORK, RecordingLoop(result=lambda native: returned), run=None)

    with debug_lines(training.logger) as lines:
        new = trainer.train(model)

    assert trainer.external_training_loop.calls[0]["model"] is model.native_model
    assert lines == [("DEBUG", "Sending model over to external training loop"), ("DEBUG", "External training done")]
    assert new is not model and isinstance(new, TinyModel) and new.native_model is returned
    assert new.name == "factorised"
    assert new.profiler.native_model is returned and model.profiler.clone_calls == [(returned, False)]
    # change log and meta: the block is found again, and the log is the trained model's own list
    assert new._changelog == model._changelog and new._changelog is not model._changelog
    assert [g.meta["primitive"] for g in PrimitiveGetter(("split",)).get_from_model(new)] == ["split"]
    assert new.layer_group[0].meta["inheritance"] == 3 and new.layer_group[2].meta["inheritance"] == 1
    assert new.flat_view()[-2].meta["ref_size"] == 4
    assert "ref_size" not in new.flat_view()[-3].meta


def test_a_model_without_profiler_gets_none_and_the_input_model_is_unchanged():
    model = factorised_tiny_model()
    model.profiler = None
    meta_before = [dict(layer.meta) for layer in model.flat_view()]
    new = ExternalTrainer(FRAMEWORK, RecordingLoop(), run=None).train(model)
    assert new.profiler is None
    assert [dict(layer.meta) for layer in model.flat_view()] == meta_before


@pytest.mark.parametrize("architecture", [
    lambda native: NativeSeq(NativeConv(3, 8, (3, 3)), NativeBN(8), NativeLinear(8, 4)),           # layers removed
    lambda native: NativeSeq(*native.children[:-1], NativeLinear(4, 4)),                            # a layer swapped
    lambda native: NativeSeq(native.children[0].children[0], *native.children[1:]),                 # block flattened
])
def test_a_loop_that_changes_the_architecture_gives_a_model_without_change_log(architecture):
    model = factorised_tiny_model()
    trainer = ExternalTrainer(FRAMEWORK, RecordingLoop(result=architecture), run=None)
    with debug_lines(training.logger) as lines:
        new = trainer.train(model)
    warnings = [message for level, message in lines if level == "WARNING"]
    assert len(warnings) == 1 and "architecture" in warnings[0] and "cannot be replayed" in warnings[0]
    assert new._changelog == [] and len(model._changelog) == 1
    assert all("primitive" not in element.meta for element in new.layer_group)


def test_time_train_times_one_validated_epoch_and_keeps_the_mode(monkeypatch):
    # the user's epoch moves the wall clock back (a clock adjustment): the time is still positive
    now = [100.0]
    monkeypatch.setattr(time, "time", lambda: now[0])
    loop = RecordingLoop(finetuning_enabled=True, result=lambda native: now.__setitem__(0, 97.5) or native)
    trainer = ExternalTrainer(FRAMEWORK, loop, run=None).mutate_for_finetuning()
    assert trainer.time_train(factorised_tiny_model()) == 2.5
    assert {k: v for k, v in loop.calls[0].items() if k != "model"} == \
        {"epochs": 1, "validation": True, "finetuning": False}
    assert trainer.finetuning is True


def test_a_failing_timing_leaves_the_finetuning_mode_as_it_was():
    loop = RecordingLoop(finetuning_enabled=True, fail=ValueError("user loop broke"))
    trainer = ExternalTrainer(FRAMEWORK, loop, run=None).mutate_for_finetuning()
    with pytest.raises(ValueError, match="user loop broke"):
        trainer.time_train(factorised_tiny_model())
    assert trainer.finetuning is True


def test_finetuning_copies_and_clones():
    loop = RecordingLoop(finetuning_enabled=True)
    trainer = ExternalTrainer(FRAMEWORK, loop, dryrun=True, run=None)
    with debug_lines(training.logger) as lines:
        quiet = trainer.mutate_for_finetuning()
        tuned = trainer.mutate_for_finetuning(epochs=5, lr=0.1)
    assert lines == [("DEBUG", "Silent kwargs when mutating an external trainer for finetuning")]
    assert (trainer.finetuning, quiet.finetuning, tuned.finetuning) == (False, True, True)
    clone = tuned.clone()
    assert type(clone) is ExternalTrainer and clone.finetuning is False and clone.dryrun is True
    assert clone.external_training_loop is loop and clone.framework is FRAMEWORK
    assert trainer.can_finetune() is True
    loop.finetuning_enabled = False
    assert trainer.can_finetune() is False
    with pytest.raises(RuntimeError, match="^External loop is not finetuning enabled$"):
        trainer.mutate_for_finetuning()


def test_errors_of_the_users_loop_reach_the_caller():
    trainer = ExternalTrainer(FRAMEWORK, RecordingLoop(fail=KeyError("data")), run=None)
    with pytest.raises(KeyError, match="data"):
        trainer.train(factorised_tiny_model())


def reference_cnn():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 8, 3, padding=1), nn.ReLU(),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 3))


@pytest.mark.usefixtures("one_torch_thread")
def test_a_users_pytorch_loop_trains_a_factorised_model_that_stays_searchable_and_replayable(tmp_path):
    framework, splits = torch_setup()
    model = TorchModel(reference_cnn(), name="factorised")
    conv, linear = model.flat_view()[2], model.flat_view()[-1]
    conv.meta["inheritance"] = 1
    forge = Forge(framework)
    for layer, name, params in ((conv, "tucker", {"rank": [4, 4]}), (linear, "svd", {"rank": 2})):
        operation = Forge.make_operator(name, layer, params)
        model.replace_layer(layer, forge.execute(operation, model=model), source_operation=operation)
    model.enable_profiler(splits)
    before = [p.detach().clone() for p in model.native_model.parameters()]

    data, seen = xy_loader(samples=12, batch_size=4), []

    def user_training(net, args):                 # the user's own, plain PyTorch training
        seen.append((args.epochs, args.validation))
        optimizer = torch.optim.SGD(net.parameters(), lr=args.lr)
        net.train()
        for _ in range(args.epochs):
            for x, y in data:
                optimizer.zero_grad()
                nn.functional.cross_entropy(net(x), y).backward()
                optimizer.step()
        return net

    with restored_training_source():
        set_training_source_to_external(ExternalTrainingLoop(user_training, Namespace(epochs=2, validation=False,
                                                                                       lr=0.05)))
        trainer = TrainerFactory(splits, framework, loop_test=False, epochs=9, run=None)
        new = trainer.train(model, validation=False)

    assert seen == [(2, False)]
    assert any(not torch.equal(a, b) for a, b in zip(before, new.native_model.parameters()))
    assert new.name == "factorised" and new.profiler.native_model is new.native_model
    assert [entry.name for entry in new._changelog] == ["tucker", "svd"]
    blocks = PrimitiveGetter(("tucker", "svd")).get_from_model(new)
    assert [block.meta["primitive"] for block in blocks] == ["tucker", "svd"]
    assert blocks[0].meta["inheritance"] == 1

    x = torch.randn(2, 1, 8, 8)
    path = str(tmp_path / "trained.pkl")
    new.save_as("pkl", path=path, model_args=x[:1])
    rebuilt = TorchModel(reference_cnn()).load_from_pkl(path, Forge(framework))
    new.native_model.eval(), rebuilt.native_model.eval()
    with torch.no_grad():
        torch.testing.assert_close(rebuilt.native_model(x), new.native_model(x))
