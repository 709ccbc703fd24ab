"""The operator registry: registration, building operators and resolving their side effects."""
import logging

import numpy as np
import pytest

from helpers import primitive_doubles as pd


class Operation:
    def __init__(self, name, layer, params):
        self.name, self.layer, self.params = name, layer, params

    def __str__(self):
        return "({}, {}, {})".format(type(self.layer).__name__, self.name, self.params)


class Lines(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record.levelname, record.getMessage()))


@pytest.fixture
def forge_mod():
    from zorvat.core.forge import forge
    from zorvat.core.forge.primitives import _layer_transforms  # noqa: F401  fills the registry
    return forge


@pytest.fixture
def registry(forge_mod):
    """The registry, restored after the test; lines logged by the forge module."""
    saved = dict(forge_mod.Forge.OPERATORS)
    lines = Lines()
    old = forge_mod.logger.level
    forge_mod.logger.setLevel(logging.DEBUG)
    forge_mod.logger.addHandler(lines)
    yield forge_mod.Forge, lines.records
    forge_mod.logger.removeHandler(lines)
    forge_mod.logger.setLevel(old)
    forge_mod.Forge.OPERATORS.clear()
    forge_mod.Forge.OPERATORS.update(saved)


def operator(result=None, effect_result=None, seen=None):
    class Effect:
        def resolve(self, model):
            return effect_result

    class Op:
        def __init__(self, framework, **params):
            if seen is not None:
                seen.append((framework, dict(params)))
            params["added"] = True  # an operator's own copy

        def transform_layer(self, layer):
            return result, (None if effect_result is None else Effect())

        def estimate_size(self, layer):
            return 7

    return Op


def test_register_twice_warns_once_and_the_later_class_wins(registry):
    Forge, lines = registry
    first, second = operator("first"), operator("second")
    Forge.register_operator("test-op", first)
    Forge.register_operator("test-op", second)
    assert lines == [("WARNING", "Overriding forge operator test-op")]
    assert Forge("fw").execute(Operation("test-op", None, {})) == "second"


@pytest.mark.parametrize("name", ["nosuch", None])
def test_unknown_operation(registry, name):
    Forge, _ = registry
    for call in (Forge("fw").execute, Forge("fw").estimate_size):
        with pytest.raises(NotImplementedError, match="^Unsupported forge operation: {}$".format(name)):
            call(Operation(name, None, {}))


def test_operator_is_built_with_framework_and_a_copy_of_the_params(registry):
    Forge, _ = registry
    seen = []
    Forge.register_operator("test-op", operator("new", seen=seen))
    params = {"rank": 3}
    assert Forge("fw").execute(Operation("test-op", None, params), model="m") == "new"
    assert seen == [("fw", {"rank": 3})] and params == {"rank": 3}
    with pytest.raises(TypeError):
        Forge("fw").execute(Operation("test-op", None, None))


@pytest.mark.parametrize("error, expected", [(False, "new"), (0, "new"), (True, None), (1, None), (-1, None)])
def test_side_effect_result_decides(registry, error, expected):
    Forge, lines = registry
    Forge.register_operator("test-op", operator("new", effect_result=error))
    assert Forge("fw").execute(Operation("test-op", "L", {}), model="m") == expected
    cancelled = ("DEBUG", "Side-effect returned a positive error code, operator (str, test-op, {}) is cancelled")
    assert (cancelled in lines) == (expected is None)


def test_side_effect_without_a_model(registry):
    Forge, _ = registry
    layer = pd.Dense.build(4, 4)
    with pytest.raises(TypeError) as failure:
        Forge(pd.Framework()).execute(Operation("l2cprune", layer, {"ratio": 0.5}))
    assert str(failure.value) == ("Operator (Dense, l2cprune, {'ratio': 0.5}) failed. It returned a "
                                  "PrimitiveModelSideEffect but forge was not given a model to resolve the side-effect.")


def test_no_update(registry):
    Forge, _ = registry
    Forge.register_operator("test-op", operator(None))
    assert Forge("fw").execute(Operation("test-op", None, {})) is None


def test_estimate_size(registry):
    Forge, _ = registry
    forge = Forge(pd.Framework())
    layer = pd.Dense.build(4, 4)
    assert forge.estimate_size(Operation("identity", layer, {})) == 0
    assert forge.estimate_size(Operation("svd", layer, {"rank": 1})) == 4 + 4 + 1
    with pytest.raises(TypeError, match="Channel pruning contains side-effect"):
        forge.estimate_size(Operation("l2cprune", layer, {"ratio": 0.5}))


def test_layer_operation_holds_its_parts_by_reference_and_prints_them():
    from zorvat.core.forge.forge import Forge, LayerOperation

    class Linear:
        pass

    layer, params = Linear(), {"rank": 16, "init": "svd", "pair": (1, 2), "flag": None}
    op = Forge.make_operator("svd", layer, params)
    assert isinstance(op, LayerOperation) and op.layer is layer and op.params is params
    assert repr(op) == "(Linear, svd, {'rank': 16, 'init': 'svd', 'pair': (1, 2), 'flag': None})"
    assert repr(LayerOperation(None, layer, {})) == "(Linear, None, {})"
    twin = LayerOperation("svd", layer, params)
    assert twin != op and [twin, op].index(op) == 1  # identity, not value, equality
    with pytest.raises(AttributeError):
        op.extra = 1


# ------------------------------------------------------------- text form


class Linear:
    pass


class DerivedLinear(Linear):
    pass


def _deep(levels):
    value = []
    for _ in range(levels):
        value = [value]
    return value


def _cyclic():
    params = {"rank": 2}
    params["self"] = params
    return params


@pytest.mark.parametrize("name, layer, params, expected", [
    ("svd", Linear(), {"rank": 16}, "(Linear, svd, {'rank': 16})"),
    ("identity", Linear(), {}, "(Linear, identity, {})"),
    (None, Linear(), {"ratio": 0.5}, "(Linear, None, {'ratio': 0.5})"),
    ("tucker", DerivedLinear(), {"rank": (4, 8), "remove_pointwise": True, "one": (1,)},
     "(DerivedLinear, tucker, {'rank': (4, 8), 'remove_pointwise': True, 'one': (1,)})"),
    ("lsq", Linear(), {"wbits": np.int64(4), "scale": np.float32(0.5), "flag": np.bool_(False),
                       "ranks": [np.int32(2), (np.int64(3), np.float64(0.25))], "inner": {np.int64(1): "svd"}},
     "(Linear, lsq, {'wbits': 4, 'scale': 0.5, 'flag': False, 'ranks': [2, (3, 0.25)], 'inner': {1: 'svd'}})"),
    ("cp", Linear(), _cyclic(), "(Linear, cp, {'rank': 2, 'self': {...}})"),
])
def test_operation_text_form(name, layer, params, expected):
    from zorvat.core.forge.forge import LayerOperation
    assert repr(LayerOperation(name, layer, params)) == str(LayerOperation(name, layer, params)) == expected


def test_operation_text_of_very_deep_params_is_refused_without_a_crash():
    from zorvat.core.forge.forge import LayerOperation
    with pytest.raises(RecursionError):
        repr(LayerOperation("svd", Linear(), {"rank": _deep(100_000)}))


# ------------------------------------------------------------- shortcuts


@pytest.fixture
def recording_forge(forge_mod):
    class RecordingForge(forge_mod.Forge):
        def __init__(self, framework):
            super().__init__(framework)
            self.calls = []

        def execute(self, operation, model=None):
            self.calls.append((operation, model))
            return "new layers"

    return RecordingForge("fw")


@pytest.mark.parametrize("call, name, params, model", [
    (lambda f, l: f.tucker(l, (4, 8)), "tucker", [("rank", (4, 8)), ("init_method", "svd")], None),
    (lambda f, l: f.tucker(l, (4, 8), remove_pointwise=True), "tucker",
     [("remove_pointwise", True), ("rank", (4, 8)), ("init_method", "svd")], None),
    (lambda f, l: f.cp(l, 3, "random", n_iter_max=5), "cp",
     [("n_iter_max", 5), ("rank", 3), ("init_method", "random")], None),
    (lambda f, l: f.svd_linear(l, 2, strictly_size_decreasing=False), "svd",
     [("strictly_size_decreasing", False), ("rank", 2)], None),
    (lambda f, l: f.tensor_slicing(l, (2, 2)), "slicing", [("rank", (2, 2))], None),
    (lambda f, l: f.abscale(l, 0.5, beta=0.1), "abscale", [("beta", 0.1), ("alpha", 0.5)], None),
    (lambda f, l: f.identity(l), "identity", [], None),
    (lambda f, l: f.lsq(l, wbits=8, abits=8, polarity="bipolar"), "lsq",
     [("wbits", 8), ("abits", 8), ("polarity", "bipolar")], None),
    (lambda f, l: f.l2_pruning(l, 0.5, "the model", multiple_of=2), "l2cprune",
     [("multiple_of", 2), ("ratio", 0.5)], "the model"),
])
def test_shortcuts_build_one_operation_and_execute_it(recording_forge, call, name, params, model):
    layer = Linear()
    assert call(recording_forge, layer) == "new layers"
    [(operation, given_model)] = recording_forge.calls
    assert (operation.name, operation.layer, list(operation.params.items()), given_model) == \
        (name, layer, params, model)


def test_identity_uses_a_new_dictionary_each_time(recording_forge):
    recording_forge.identity(Linear())
    recording_forge.identity(Linear())
    first, second = (operation.params for operation, _ in recording_forge.calls)
    assert first == second == {} and first is not second


def test_l2_pruning_needs_a_model_argument(registry):
    Forge, _ = registry
    layer = pd.Dense.build(4, 4)
    with pytest.raises(TypeError, match="model"):
        Forge(pd.Framework()).l2_pruning(layer, 0.5)
    with pytest.raises(TypeError) as failure:
        Forge(pd.Framework()).l2_pruning(layer, 0.5, None)
    assert str(failure.value) == ("Operator (Dense, l2cprune, {'ratio': 0.5}) failed. It returned a "
                                  "PrimitiveModelSideEffect but forge was not given a model to resolve the side-effect.")


def test_real_shortcuts_run_the_registered_operators(registry):
    Forge, _ = registry
    forge = Forge(pd.Framework())
    assert isinstance(forge.identity(pd.Dense.build(4, 4)), pd.Identity)
    block = forge.svd_linear(pd.Dense.build(6, 5), 2)
    assert (block[0].weights.shape, block[-1].weights.shape) == ((2, 6), (5, 2))


# ------------------------------------------------ quantization operators


def test_register_quantization_operator_enters_both_registries(registry, forge_mod):
    from zorvat.framework.framework import Framework

    class QFramework(Framework):
        QUANTIZATION = {}

    Forge, lines = registry

    @forge_mod.register_quantization_operator(QFramework)
    class FakeLSQ:
        NAME = "lsq"

    assert isinstance(FakeLSQ, type) and FakeLSQ.NAME == "lsq"
    assert QFramework.QUANTIZATION == {"lsq": FakeLSQ} and Forge.OPERATORS["lsq"] is FakeLSQ


def test_register_quantization_operator_leaves_the_registry_when_the_framework_refuses(registry, forge_mod):
    Forge, _ = registry

    class Refusing:
        @classmethod
        def register_quantization_method(cls, quantization_cls):
            raise ValueError("refused")

    class FakeLSQ:
        NAME = "lsq-test"

    before = dict(Forge.OPERATORS)
    with pytest.raises(ValueError, match="refused"):
        forge_mod.register_quantization_operator(Refusing)(FakeLSQ)
    assert Forge.OPERATORS == before


# --------------------------------------------------- operation factories


@pytest.mark.parametrize("made, error", [
    (["svd", {"rank": 2}], None),
    (("svd", {"rank": 2}), None),
    (("svd", {}, "extra"), ValueError),
    (("svd",), ValueError),
    (None, TypeError),
    (5, TypeError),
])
def test_make_layer_op_splits_the_pair(forge_mod, made, error):
    class Made(forge_mod.LayerOperationFactory):
        def _make_layer_op(self, layer):
            return made

        @staticmethod
        def make_from_args(layer, *args, **kwargs):
            return Made().make_layer_op(layer)

    layer = Linear()
    if error is not None:
        with pytest.raises(error):
            Made().make_layer_op(layer)
        return
    operation = Made.make_from_args(layer)
    assert isinstance(operation, forge_mod.LayerOperation)
    assert (operation.name, operation.layer, operation.params) == ("svd", layer, {"rank": 2})
    assert operation.params is made[1]


def test_factory_abstract_members(forge_mod):
    Factory = forge_mod.LayerOperationFactory
    with pytest.raises(NotImplementedError) as failure:
        Factory.make_from_args(Linear(), 1, key=2)
    assert str(failure.value) == ""

    class OnlyMake(Factory):
        def _make_layer_op(self, layer):
            return super()._make_layer_op(layer)

    with pytest.raises(TypeError, match="abstract"):
        OnlyMake()

    class Both(OnlyMake):
        make_from_args = staticmethod(lambda layer: None)

    with pytest.raises(NotImplementedError) as failure:
        Both().make_layer_op(Linear())
    assert str(failure.value) == ""
