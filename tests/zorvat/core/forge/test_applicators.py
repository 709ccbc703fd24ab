"""Applicator and generator bases: what they keep, how apply runs a generator and
an executor, and how operation lists are read back."""
import numpy as np
import pytest

from zorvat.core.forge import forge as forge_mod
from zorvat.core.forge.forge import ForgeApplicator, ForgeExecutor, ForgeGenerator, LayerOperation
from zorvat.core.layer_select import DefaultFlatGetter, LayersGetter

from helpers.forge_doubles import EventForge, ListGetter, RecordingPolicy, debug_lines
from helpers.tinyframework import TinyModel, tiny_native


class NamesGenerator(ForgeGenerator):
    """Operation i is named names[i] (None: no operation); records each layer list it is given."""

    def __init__(self, layer_getter, names):
        super().__init__(layer_getter)
        self.names, self.seen = names, []

    def generate_operations(self, layers):
        self.seen.append(layers)
        return [None if name is None else LayerOperation(name, layer, {}) for name, layer in zip(self.names, layers)]


class Applicator(ForgeApplicator):
    def __init__(self, forge, names=(), **kwargs):
        super().__init__(forge, **kwargs)
        self.names = list(names)

    def build_generator(self):
        return NamesGenerator(self.layer_getter, self.names)


@pytest.fixture
def model():
    np.random.seed(0)
    return TinyModel(tiny_native(), name="ref")


def test_what_an_applicator_keeps():
    forge = EventForge()
    bare = Applicator(forge)
    assert bare.forge is forge and bare.finetune_policy is None and type(bare.layer_getter) is DefaultFlatGetter
    getter, policy = ListGetter(), RecordingPolicy()
    given = Applicator(forge, layer_getter=getter, finetune_policy=policy)
    assert given.layer_getter is getter and given.finetune_policy is policy
    assert type(Applicator(forge, layer_getter="il").layer_getter) is DefaultFlatGetter
    with pytest.raises(AssertionError, match="^'LayersGetter' factory asked for 'GraphGetter' but 'forward_pass' "
                                             "is None$"):
        Applicator(forge, layer_getter="g")
    with pytest.raises(TypeError, match="abstract"):
        ForgeApplicator(forge)
    executor = bare.build_executor()
    assert isinstance(executor, ForgeExecutor) and executor.forge is forge and bare.build_executor() is not executor


def test_apply_runs_the_generated_operations_with_the_policy(model):
    events = []
    getter = ListGetter()
    applicator = Applicator(EventForge(events), names=[None, None, "split", None, "pointwise"],
                            layer_getter=getter, finetune_policy=RecordingPolicy(events))
    assert applicator.get_layers(model) == model.flat_view()
    with debug_lines(forge_mod.logger) as lines:
        assert applicator.apply(model) is model
    assert not any(message.startswith("Applicator:") for _, message in lines)
    assert [e for e in events if e[0] != "enter"] == [
        ("execute", "split"), ("fine_tune", "split"), ("execute", "pointwise"), ("fine_tune", "pointwise"),
        ("exit", None)]
    assert [entry.name for entry in model._changelog] == ["split", "pointwise"]


def test_verbose_apply_logs_the_operations_once_before_running_them(model):
    applicator = Applicator(EventForge(), names=["split", None], layer_getter=ListGetter())
    first = model.flat_view()[0]
    with debug_lines(forge_mod.logger) as lines:
        applicator.apply(model, verbose=True)
    logged = [message for _, message in lines]
    assert logged[0] == "Applicator: [{}, None]".format(LayerOperation("split", first, {}))
    assert logged[0] == "Applicator: [(TinyConv2D, split, {}), None]"
    assert logged[1:] == ["Applying 1/2 operators", "Updating model", "Skipping 2/2 operators"]


def test_generate_asks_the_getter_once_and_passes_its_list():
    layers = ["b", "a", "c"]
    getter = ListGetter(layers)
    generator = NamesGenerator(getter, ["x", None, "y"])
    operations = generator.generate("model")
    assert getter.calls == 1 and generator.seen == [layers]
    assert [(o.name, o.layer) if o else None for o in operations] == [("x", "b"), None, ("y", "c")]
    with pytest.raises(TypeError, match="abstract"):
        ForgeGenerator(getter)


def test_generator_assigns_its_getter_through_a_subclass_property():
    class Wrapping(NamesGenerator):
        @property
        def layer_getter(self):
            return self._getter

        @layer_getter.setter
        def layer_getter(self, value):
            self._getter = ListGetter(value)

    generator = Wrapping(["l1", "l2"], ["n", "n"])
    assert isinstance(generator.layer_getter, LayersGetter)
    assert [o.layer for o in generator.generate("model")] == ["l1", "l2"]


def _operations():
    return [LayerOperation("svd", "layer", {"rank": 4, "name": "entry", "params": "entry"}), None,
            LayerOperation(None, "layer", {"rank": 1})]


@pytest.mark.parametrize("param, expected", [
    ("name", ["svd", None, None]),
    ("rank", [4, None, None]),
])
def test_get_op_params(param, expected):
    assert ForgeApplicator.get_op_params(_operations(), param) == expected


def test_get_op_params_gives_the_params_themselves_and_fails_on_a_missing_key():
    operations = _operations()
    assert ForgeApplicator.get_op_params(operations, "params")[0] is operations[0].params
    assert ForgeApplicator.get_op_params([], "name") == []
    with pytest.raises(KeyError, match="ratio"):
        ForgeApplicator.get_op_params(operations, "ratio")


def test_get_methods_names_goes_through_the_instance():
    class Renaming(Applicator):
        @staticmethod
        def get_op_params(operations, param):
            return [None if o is None else "user-" + getattr(o, param) for o in operations]

    assert Applicator(EventForge()).get_methods_names(_operations()) == ["svd", None, None]
    assert Renaming(EventForge()).get_methods_names(_operations()[:2]) == ["user-svd", None]
