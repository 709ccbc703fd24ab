"""The operator registry: registration, building operators and resolving their side effects."""
import logging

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
