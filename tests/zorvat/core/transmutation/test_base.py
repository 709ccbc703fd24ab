"""The three-bin base: pivots as positions, the bins of the pivots generator, the
first-match bins, the no-op factory, and construction through several bases."""
import math

import numpy as np
import pytest

from zorvat.core.forge.forge import ForgeApplicator, LayerOperation
from zorvat.core.transmutation.base import (ABForgeApplicator, ForgePolicyBinGenerator, ForgePolicyPivotsGenerator,
                                            NoneOperation)

from helpers.forge_doubles import EventForge, Factory, ListGetter, RecordingPolicy
from helpers.tinyframework import TinyModel, tiny_native


class ThreeBins(ABForgeApplicator):
    """Middle bin "pointwise", last bin "split"."""

    def build_generator(self):
        return ForgePolicyPivotsGenerator(self.layer_getter, (self.a, self.b),
                                          (NoneOperation(), Factory("pointwise"), Factory("split")),
                                          absolute_pivots=self.absolute_ab)


def bins(a, b, n, absolute=False):
    """The bin (0 first, 1 middle, 2 last) of each of n layers."""
    names = {None: 0, "mid": 1, "last": 2}
    generator = ForgePolicyPivotsGenerator(ListGetter(), (a, b), (NoneOperation(), Factory("mid"), Factory("last")),
                                           absolute_pivots=absolute)
    operations = generator.generate_operations(list(range(n)))
    assert all(isinstance(o, LayerOperation) for o in operations) and [o.layer for o in operations] == list(range(n))
    return [names[o.name] for o in operations]


@pytest.mark.parametrize("a, b, n, absolute, expected", [
    (0.2, 0.6, 10, False, [0, 0, 1, 1, 1, 1, 2, 2, 2, 2]),
    (0, 1, 4, False, [1, 1, 1, 1]),                 # every layer in the middle bin
    (0.0, 0.0, 3, False, [2, 2, 2]),
    (1, 1, 3, False, [0, 0, 0]),
    (0.25, 0.5, 7, False, [0, 1, 1, 2, 2, 2, 2]),   # floor(1.75) = 1, floor(3.5) = 3
    (-0.5, 1.5, 3, False, [1, 1, 1]),               # clamped
    (1, 3, 5, True, [0, 1, 1, 2, 2]),
    (np.int64(0), np.int64(2), 3, True, [1, 1, 2]),
    (-2, 9, 3, True, [1, 1, 1]),                    # clamped
    (0.5, 1.0, 0, False, []),
])
def test_pivot_bins(a, b, n, absolute, expected):
    assert bins(a, b, n, absolute) == expected


@pytest.mark.parametrize("a, b, n, absolute, expected", [
    (0.2, 0.6, 10, False, (2, 6)),
    (0, 1, 7, False, (0, 7)),
    (0.29, 0.57, 100, False, (29, 57)),             # the positions the fractions name, not 28 and 56
    (0.5, 1.0, 3, False, (1, 3)),
    (-1.0, math.inf, 4, False, (0, 4)),
    (3, 5, 4, True, (3, 5)),                        # absolute pivots come back unchanged
])
def test_make_a_b(a, b, n, absolute, expected):
    applicator = ThreeBins(EventForge(), a, b, absolute_ab=absolute)
    pivots = applicator.make_a_b(list(range(n)))
    assert pivots == expected and all(type(p) is int for p in pivots)


@pytest.mark.parametrize("a, b, absolute, error, message", [
    (5, 3, True, ValueError, r"^pivot a \(5\) must not exceed pivot b \(3\)$"),
    (0.8, 0.2, False, ValueError, r"^pivot a \(0.8\) must not exceed pivot b \(0.2\)$"),
    ("x", 1, False, TypeError, "^pivot a must be a number, not str$"),
    (0, None, False, TypeError, "^pivot b must be a number, not NoneType$"),
    (math.nan, 1, False, ValueError, "^pivot a must be a number, not nan$"),
    (True, 2, True, TypeError, "^pivot a must be an integer, not bool$"),
    (0.5, 2, True, TypeError, "^pivot a must be an integer, not float$"),
])
def test_bad_pivots_are_refused(a, b, absolute, error, message):
    applicator = ThreeBins(EventForge(), a, b, absolute_ab=absolute)
    with pytest.raises(error, match=message):
        applicator.make_a_b([1, 2, 3])
    generator = applicator.build_generator()
    with pytest.raises(error, match=message):
        generator.generate_operations([1, 2, 3])


def test_pivots_generator_needs_three_policies_and_a_pair():
    with pytest.raises(ValueError, match="three operation factories"):
        ForgePolicyPivotsGenerator(ListGetter(), (0, 1), (NoneOperation(),)).generate_operations([1])
    with pytest.raises(ValueError, match="unpack"):
        ForgePolicyPivotsGenerator(ListGetter(), (0, 1, 2), (NoneOperation(),) * 3).generate_operations([1])


def test_bins_take_the_first_classifier_that_accepts_the_layer():
    policies = [(lambda layer: layer % 3 == 0, Factory("by3")), (lambda layer: layer % 2, Factory("odd")),
                (lambda layer: [layer] if layer == 4 else [], NoneOperation()), (lambda layer: True, Factory("any"))]
    generator = ForgePolicyBinGenerator(ListGetter(list(range(7))), policies)
    operations = generator.generate("model")
    assert [o.name for o in operations] == ["by3", "odd", "any", "by3", None, "odd", "by3"]
    assert [o.layer for o in operations] == list(range(7))


def test_a_layer_no_bin_accepts_gets_an_operation_without_a_name():
    generator = ForgePolicyBinGenerator(ListGetter(), [(lambda layer: layer == "a", Factory("lsq", wbits=8))])
    first, second = generator.generate_operations(["a", "b"])
    assert (first.name, first.params) == ("lsq", {"wbits": 8})
    assert isinstance(second, LayerOperation) and (second.name, second.layer, second.params) == (None, "b", {})
    assert ForgePolicyBinGenerator(ListGetter(), []).generate_operations([]) == []


def test_none_operation():
    layer = object()
    for operation in (NoneOperation().make_layer_op(layer), NoneOperation.make_from_args(layer, 0.5, method="x")):
        assert isinstance(operation, LayerOperation)
        assert (operation.name, operation.layer, operation.params) == (None, layer, {})
    assert NoneOperation().make_layer_op(layer).params is not NoneOperation().make_layer_op(layer).params


def test_defaults_and_what_goes_on_to_the_applicator_base():
    forge, getter, policy = EventForge(), ListGetter(), RecordingPolicy()
    applicator = ThreeBins(forge, layer_getter=getter, finetune_policy=policy)
    assert (applicator.a, applicator.b, applicator.absolute_ab) == (0.0, 1.0, False)
    assert (applicator.forge, applicator.layer_getter, applicator.finetune_policy) == (forge, getter, policy)
    positional = ThreeBins(forge, 2, 4, absolute_ab=True)
    assert (positional.a, positional.b, positional.absolute_ab) == (2, 4, True)
    with pytest.raises(TypeError):
        ThreeBins(forge, 0, 1, no_such_keyword=1)


def test_construction_in_mro_order_through_a_second_base():
    order = []

    class RatioPruner(ForgeApplicator):
        def __init__(self, forge, low=0.2, high=0.8, **kwargs):
            order.append("pruner")
            self.low, self.high = low, high
            super().__init__(forge, **kwargs)

        def build_generator(self):
            return None

    class Base(ABForgeApplicator):
        def __init__(self, forge, **kwargs):
            order.append("three-bin")
            super().__init__(forge, **kwargs)

    class ABPruner(RatioPruner, Base):
        def __init__(self, forge, a=0.0, b=1.0, low=0.2, high=0.8, **kwargs):
            super().__init__(forge, low=low, high=high, a=a, b=b, **kwargs)
            order.append("own")

    getter = ListGetter()
    pruner = ABPruner("forge", a=0.25, b=0.75, low=0.1, absolute_ab=False, layer_getter=getter,
                      finetune_policy="policy")
    assert order == ["pruner", "three-bin", "own"]
    assert (pruner.low, pruner.high, pruner.a, pruner.b, pruner.absolute_ab) == (0.1, 0.8, 0.25, 0.75, False)
    assert (pruner.forge, pruner.layer_getter, pruner.finetune_policy) == ("forge", getter, "policy")
    assert pruner.make_a_b(list(range(8))) == (2, 6)


def test_three_bins_applied_to_a_model():
    np.random.seed(0)
    model = TinyModel(tiny_native(), name="ref")
    convs = [layer for layer in model.flat_view() if type(layer).__name__ == "TinyConv2D"]
    applicator = ThreeBins(EventForge(), 1, 2, absolute_ab=True, layer_getter=ListGetter(convs))
    assert applicator.get_layers(model) == convs
    applicator.apply(model)
    assert [entry.name for entry in model._changelog] == ["pointwise", "split"]
    assert model.flat_view()[0] is convs[0]
