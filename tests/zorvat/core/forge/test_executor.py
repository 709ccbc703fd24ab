"""The executor: one fine-tuning round per list, operations applied in order,
None written over those whose operator produced nothing, trained models absorbed."""
import numpy as np
import pytest

from zorvat.core.forge import forge as forge_mod
from zorvat.core.forge.forge import ForgeExecutor, LayerOperation

from helpers.forge_doubles import Decline, EventForge, RecordingPolicy, debug_lines
from helpers.tinyframework import NativeConv, Refuse, TinyIdentity, TinyModel, tiny_native


@pytest.fixture
def model():
    np.random.seed(0)
    return TinyModel(tiny_native(), name="ref")


def op(name, model, position):
    return LayerOperation(name, model.flat_view()[position], {})


def run(model, operations, policy=None, events=None):
    events = [] if events is None else events
    with debug_lines(forge_mod.logger) as lines:
        result = ForgeExecutor(EventForge(events)).execute(model, operations, policy)
    return result, lines


def test_skipped_entries_and_progress_lines(model):
    events = []
    policy = RecordingPolicy(events)
    operations = [None, op(None, model, 0), op("split", model, 2)]
    result, lines = run(model, operations, policy, events)
    assert result is model
    assert [message for _, message in lines] == [
        "Skipping 1/3 operators", "Skipping 2/3 operators", "Applying 3/3 operators", "Updating model"]
    assert events == [("enter", operations), ("execute", "split"), ("fine_tune", "split"), ("exit", None)]
    assert [entry.name for entry in model._changelog] == ["split"]


def test_an_operator_that_gives_nothing_leaves_none_in_the_callers_list(model):
    events = []
    operations = [op("split", model, 0), op("decline", model, 2), op("split", model, 3)]
    declined = operations[1]
    _, lines = run(model, operations, RecordingPolicy(events), events)
    assert operations[0] is not None and operations[1] is None and operations[2] is not None
    assert ("DEBUG", "Operator {} returned None, no update".format(declined)) in lines
    assert ("DEBUG", "Applying 3/3 operators") in lines
    assert [e for e in events if e[0] == "fine_tune"] == [("fine_tune", "split"), ("fine_tune", "split")]
    assert [entry.name for entry in model._changelog] == ["split", "split"]


class SaysWhy:
    """Leaves its layer alone and keeps why, as the engine's primitives do."""

    def __init__(self, framework=None, **settings):
        pass

    def transform_layer(self, layer):
        self.declined = "the layer is too thin"
        return None, None


class _RefusalWithReason:
    def resolve(self, model):
        return "pruning 4 of its channels would leave layer head (4 channels) without channels"


class RefusesWithReason:
    """Its side effect is refused, with the surgeon's reason as the error."""

    def __init__(self, framework=None):
        pass

    def transform_layer(self, layer):
        return layer, _RefusalWithReason()


class Applies:
    def __init__(self, framework=None, **settings):
        pass

    def transform_layer(self, layer):
        return TinyIdentity.build(), None


def test_a_reporting_executor_names_each_layer_and_why_an_operator_declined(model):
    from zorvat.core.forge.forge import Forge

    names = {id(layer): "block.{}".format(i) for i, layer in enumerate(model.flat_view())}
    model.layer_name = lambda layer: names.get(id(layer))
    saved = dict(Forge.OPERATORS)
    for name, cls in (("applies", Applies), ("says_why", SaysWhy), ("refuses_why", RefusesWithReason),
                      ("decline", Decline)):
        Forge.register_operator(name, cls)
    try:
        operations = [LayerOperation("applies", model.flat_view()[0], {"a": 1, "b": [2, 3], "c": 4, "d": 5, "e": 6}),
                      op("says_why", model, 2), op("refuses_why", model, 3), op("decline", model, 1), None]
        executor = ForgeExecutor(Forge("fw"))
        executor.report_progress = True
        with debug_lines(forge_mod.logger) as lines:
            executor.execute(model, operations)
    finally:
        Forge.OPERATORS.clear()
        Forge.OPERATORS.update(saved)
    # Declined rules are warnings with the layer's name and the operator's own reason; a long settings
    # dictionary is cut.
    assert [(level, text) for level, text in lines if level != "DEBUG"] == [
        ("USERINFO", "Applied 1/5 operators: applies {'a': 1, 'b': [2, 3], 'c': 4 and 2 more} on 'block.0'"),
        ("WARNING", "Not applied 2/5 operators: says_why {} on 'block.2' left the layer as it was: "
                    "the layer is too thin"),
        ("WARNING", "Not applied 3/5 operators: refuses_why {} on 'block.3' left the layer as it was: pruning 4 of "
                    "its channels would leave layer head (4 channels) without channels"),
        ("WARNING", "Not applied 4/5 operators: decline {} on 'block.1' left the layer as it was: its operator "
                    "gave no reason"),
        ("USERINFO", "Not applied 5/5 operators: no operator given")]
    assert operations[1:] == [None] * 4


def test_a_cancelled_side_effect_through_the_real_forge(model):
    from zorvat.core.forge.forge import Forge

    saved = dict(Forge.OPERATORS)
    Forge.register_operator("refuse", Refuse)
    try:
        operations = [op("refuse", model, 0)]
        refused = operations[0]
        with debug_lines(forge_mod.logger) as lines:
            assert ForgeExecutor(Forge("fw")).execute(model, operations) is model
    finally:
        Forge.OPERATORS.clear()
        Forge.OPERATORS.update(saved)
    assert operations == [None] and model._changelog == []
    assert [message for _, message in lines] == [
        "Applying 1/1 operators",
        "Side-effect returned a positive error code, operator {} is cancelled".format(refused),
        "Operator (TinyConv2D, refuse, {}) returned None, no update"]


def test_an_empty_list_still_opens_and_closes_one_round(model):
    events = []
    before = model.flat_view()
    result, lines = run(model, [], RecordingPolicy(events), events)
    assert result is model and model.flat_view() == before and lines == []
    assert events == [("enter", []), ("exit", None)]


def test_without_a_policy_nothing_is_absorbed(model):
    absorbed = []
    model.absorb_native = absorbed.append
    operations = [op("split", model, 0)]
    result, _ = run(model, operations)
    assert result is model and absorbed == [] and len(model.flat_view()) == 7


def test_a_trained_model_is_absorbed_before_the_next_operation(model):
    events = []

    class TrainFirst(RecordingPolicy):
        def fine_tune(self, working, layer_operation, new_layers):
            super().fine_tune(working, layer_operation, new_layers)
            if self.calls > 1:
                return None
            self.trained_model = working.clone()
            return self.trained_model

    real_absorb = model.absorb_native

    def absorb(other):
        events.append(("absorb", other))
        return real_absorb(other)

    model.absorb_native = absorb
    policy = TrainFirst(events)
    operations = [op("split", model, 0), op("pointwise", model, 4)]
    result, _ = run(model, operations, policy, events)
    trained = policy.trained_model
    assert result is model
    assert [e[0] for e in events] == ["enter", "execute", "fine_tune", "absorb", "execute", "fine_tune", "exit"]
    assert events[3][1] is trained
    # the second operation worked on the absorbed natives: the trained model's tree holds its result
    assert model.native_model is trained.native_model
    assert isinstance(trained.native_model.children[3], NativeConv)
    assert model.flat_view()[0].native_layer is trained.native_model.children[0].children[0]


def test_a_failure_mid_list_keeps_the_earlier_operations_and_propagates(model):
    events = []
    operations = [op("split", model, 0), op("explode", model, 2), op("split", model, 3)]
    with pytest.raises(RuntimeError, match="operator failed"):
        run(model, operations, RecordingPolicy(events), events)
    assert [entry.name for entry in model._changelog] == ["split"]
    assert [e for e in events if e[0] == "execute"] == [("execute", "split"), ("execute", "explode")]
    assert events[-1] == ("exit", RuntimeError)


def test_an_unregistered_operator_ends_the_round_with_the_registry_error(model):
    events = []
    with pytest.raises(NotImplementedError, match="^Unsupported forge operation: nosuch$"):
        run(model, [op("nosuch", model, 0)], RecordingPolicy(events), events)
    assert events[-1] == ("exit", NotImplementedError)


def test_a_round_that_is_not_a_context_manager_is_named(model):
    class Broken(RecordingPolicy):
        def begin_fine_tuning_round(self, operations):
            return object()

    with pytest.raises(TypeError, match="context manager"):
        run(model, [], Broken())


def test_a_failed_fine_tuning_is_noted_in_the_run_of_the_policys_trainer(model):
    from zorvat.core.forge.finetune_policy import NoneFineTuner, StandardFineTuner
    from zorvat.run_context import RunContext

    from helpers.forge_doubles import StubTrainer

    the_run = RunContext()

    def diverged(working):
        trained = working.clone()
        the_run.note_training_outcome(trained, "its loss __loss__ became nan")
        return trained

    trainer = StubTrainer(diverged)
    trainer.run = the_run
    policy = StandardFineTuner(trainer)
    assert policy.run is the_run and NoneFineTuner().run is None
    with pytest.raises(AttributeError):
        policy.run = None
    result, _ = run(model, [op("split", model, 0)], policy)
    assert the_run.noted_failure(result) == ("its loss __loss__ became nan", "fine-tuning after operator 1")


# ------------------------------------------------- a real PyTorch model


def test_torch_tucker_and_svd_with_standard_fine_tuning():
    import torch
    from torch import nn

    from zorvat.core.forge import Forge
    from zorvat.core.forge.finetune_policy import StandardFineTuner
    from zorvat_torch.framework import TorchFramework
    from zorvat_torch.model import TorchModel

    from helpers.forge_doubles import StubTrainer

    torch.manual_seed(0)
    native = nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 8, 3, padding=1), nn.ReLU(),
                           nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 4))
    model = TorchModel(native)

    first_weight = model.flat_view()[0].native_layer.weight.detach().clone()
    clones = []

    def trained_clone(working):
        clones.append(working.clone())
        with torch.no_grad():
            for parameter in clones[-1].native_model.parameters():
                parameter.mul_(0.5)
        return clones[-1]

    trainer = StubTrainer(result=trained_clone)
    conv, linear = model.flat_view()[2], model.flat_view()[-1]
    operations = [Forge.make_operator("tucker", conv, {"rank": [4, 4]}), None,
                  Forge.make_operator("svd", linear, {"rank": 2})]
    result = ForgeExecutor(Forge(TorchFramework())).execute(model, operations, StandardFineTuner(trainer))

    assert result is model and operations[1] is None and None not in (operations[0], operations[2])
    assert [entry.name for entry in model._changelog] == ["tucker", "svd"]
    assert [(given, validation) for given, _, validation in trainer.calls] == [(model, False), (model, False)]
    assert [type(layer).__name__ for layer in model.flat_view()].count("TorchConvolution2D") == 4
    # each training was absorbed before the next step: the second clone started from the first's weights
    assert model.native_model is clones[-1].native_model
    torch.testing.assert_close(model.flat_view()[0].native_layer.weight, first_weight * 0.25)
    with torch.no_grad():
        out = model.native_model.eval()(torch.randn(2, 3, 8, 8))
    assert out.shape == (2, 4) and torch.isfinite(out).all()


def test_in_a_distributed_run_every_change_reaches_the_processes_before_its_fine_tune(model, monkeypatch):
    from helpers.distributed_doubles import install_fake_evaluations, make_manager_cls, reset_current_manager
    from zorvat.framework import distributed

    events = []

    class Syncing(make_manager_cls()):
        def synchronize_model(self, synced):
            events.append(("sync", len(synced.flat_view())))

    install_fake_evaluations(monkeypatch)
    layers = len(model.flat_view())
    level = distributed.nroot.level
    reset_current_manager()
    try:
        Syncing().initialize("cpu")
        operations = [op("split", model, 0), op("decline", model, 2), op("split", model, 3)]
        run(model, operations, RecordingPolicy(events), events)
    finally:
        reset_current_manager()
        distributed.nroot.setLevel(level)
    changes = [e[0] for e in events if e[0] in ("execute", "sync", "fine_tune")]
    # The declined operation changes nothing: nothing to hand on.
    assert changes == ["execute", "sync", "fine_tune", "execute", "execute", "sync", "fine_tune"]
    # Each split adds a layer: the processes get the model as the replacement left it.
    assert [e[1] for e in events if e[0] == "sync"] == [layers + 1, layers + 2]
