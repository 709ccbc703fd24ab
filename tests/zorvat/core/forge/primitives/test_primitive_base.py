"""The primitive base contract: transform result, default size estimate, framework primitives, registration."""
import pytest

from helpers import primitive_doubles as pd


@pytest.fixture
def base():
    from zorvat.core.forge.primitives import base
    return base


@pytest.fixture
def Forge():
    from zorvat.core.forge.forge import Forge
    return Forge


def returning(base, value):
    class Op(base.Primitive):
        def _transform_layer(self, layer):
            return value(self) if callable(value) else value
    return Op


def test_transform_result_is_always_a_pair(base):
    layer = pd.Dense.build(2, 2)
    fw = object()
    assert returning(base, None)(fw).transform_layer(layer) == (None, None)
    assert returning(base, [1, 2])(fw).transform_layer(layer) == ([1, 2], None)
    assert returning(base, ("a", "b"))(fw).transform_layer(layer) == (("a", "b"), None)

    class Effect(base.PrimitiveModelSideEffect):
        def resolve(self, model):
            return False

    op = returning(base, lambda self: (layer, Effect(self)))(fw)
    new, side = op.transform_layer(layer)
    assert new is layer and side.primitive is op and op.framework is fw


def test_abstract_members(base):
    with pytest.raises(TypeError):
        base.Primitive(None)
    with pytest.raises(TypeError):
        base.PrimitiveModelSideEffect(None)
    with pytest.raises(TypeError):
        base.FrameworkPrimitive(None)


def test_default_estimate_counts_the_new_layers(base):
    layer = pd.Dense.build(4, 3)  # 15 parameters
    smaller = [pd.Dense.build(4, 1, use_bias=False), pd.Dense.build(1, 3)]
    assert returning(base, smaller)(None).estimate_size(layer) == 4 + 3 + 3
    assert returning(base, smaller[0])(None).estimate_size(layer) == 4
    assert returning(base, None)(None).estimate_size(layer) == 15


def test_framework_primitive_hands_the_work_over(base):
    calls = []

    class Concrete:
        def transform_layer(self, layer):
            calls.append(("transform", layer))
            return ["new"], None

        def estimate_size(self, layer):
            calls.append(("estimate", layer))
            return 42

    class Neutral(base.FrameworkPrimitive):
        def _get_framework_primitive(self):
            return Concrete()

    op = Neutral("fw")
    assert op.framework == "fw"
    assert op.transform_layer("layer") == (["new"], None)
    assert op.estimate_size("layer") == 42
    assert calls == [("transform", "layer"), ("estimate", "layer")]


def test_register_enters_the_class_and_returns_it(base, Forge):
    class Probe(base.Primitive):
        NAME = "test-probe-op"

        def _transform_layer(self, layer):
            return layer

    try:
        assert base.register(Probe) is Probe
        assert Forge.OPERATORS["test-probe-op"] is Probe
    finally:
        Forge.OPERATORS.pop("test-probe-op", None)


def test_operators_of_the_module_are_registered_in_order(lt, Forge):
    names = ["identity", "tucker", "cp", "svd", "slicing", "abscale", "sprune", "rcprune", "l1cprune", "l2cprune"]
    assert [n for n in Forge.OPERATORS if n in names] == names
    for name in names:
        assert Forge.OPERATORS[name].NAME == name
    assert [c.__name__ for c in (lt.SlicePruning.__mro__[1], lt.L1ChannelPruning.__mro__[1])] == \
        ["RatioBasedChannelPrunning", "_LnChannelPruning"]


@pytest.mark.parametrize("name, user_name, removes_channels, default_keys", [
    ("identity", None, False, None),
    ("tucker", None, False, ["rank", "strictly_size_decreasing", "init_method", "remove_pointwise", "raise_scipy"]),
    ("cp", None, False,
     ["rank", "strictly_size_decreasing", "init_method", "n_iter_max", "tol", "remove_pointwise"]),
    ("svd", None, False, ["rank", "strictly_size_decreasing"]),
    ("svd2l", None, False, None),
    ("slicing", None, False, ["rank", "expansion_algorithm"]),
    ("abscale", None, False, ["alpha", "beta", "axis"]),
    ("sprune", "slice", True, ["ratio"]),
    ("rcprune", "random", True, ["ratio"]),
    ("l1cprune", "l1_norm", True, ["ratio"]),
    ("l2cprune", "l2_norm", True, ["ratio"]),
    ("lsq", None, False, ["wbits", "abits", "polarity", "channel_quant", "act_polarity"]),
])
def test_each_operator_class_declares_its_facts(lt, Forge, name, user_name, removes_channels, default_keys):
    from zorvat.core.forge.primitives import quantization  # noqa: F401  registers "lsq"
    from zorvat.plans.layerwise_config import ConfigHelper
    cls = Forge.OPERATORS[name]
    assert (cls.USER_NAME, cls.REMOVES_CHANNELS) == (user_name, removes_channels)
    assert (None if cls.DEFAULTS is None else list(cls.DEFAULTS)) == default_keys
    # The per-layer configuration takes its rows from the classes, as copies.
    if default_keys is None:
        assert name not in ConfigHelper.defaults
    else:
        assert ConfigHelper.default_params(name) == cls.DEFAULTS
        assert ConfigHelper.default_params(name) is not cls.DEFAULTS


def test_a_new_primitive_declares_nothing_unless_it_says_so(base):
    class Plain(base.Primitive):
        def _transform_layer(self, layer):
            return layer

    assert (Plain.USER_NAME, Plain.REMOVES_CHANNELS, Plain.DEFAULTS) == (None, False, None)
