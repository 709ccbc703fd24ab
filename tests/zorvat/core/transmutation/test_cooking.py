"""Rank cooking on tiny layers: the rank rule, the temperature scales, the two
operation generators and the applicator, with a forge that records what it runs."""
import math

import numpy as np
import pytest

from zorvat.core.forge.forge import LayerOperation
from zorvat.core.transmutation import brest, cooking
from zorvat.core.transmutation.cooking import (DecompositionBasedGenerator, EVBMFScale, ExponentialScale,
                                               FixedTemperatures, LinearScale, NoSuitableLayerFound, RankCooking,
                                               SigmoidScale, TemperatureScale, TensorSlicingGenerator, UniformScale,
                                               _LengthBasedScale, scale_rank)
from zorvat.core.transmutation.fission import Decomposer
from zorvat.framework.model import LayerGroup

from helpers.fission_doubles import CountingRank, EVBMFStub, RecordingForge, conv, linear
from helpers.forge_doubles import ListGetter, debug_lines
from helpers.tinyframework import NativeConv, NativeSeq, TinyForge, TinyModel, apply


def block(*layers):
    return LayerGroup(list(layers))


def three_layer_block():
    """First layer weights (48, 64, 1, 1), last (128, 40, 1, 1): ranks (48, 40)."""
    return block(conv(48, 64, (1, 1)), conv(40, 48), conv(128, 40, (1, 1)))


def linear_pair():
    """Weights (32, 256) then (10, 32): ranks (32, 32)."""
    return block(linear(32, 256), linear(10, 32))


def ranks(operations):
    return [None if op.name is None else op.params["rank"] for op in operations]


# ------------------------------------------------------------------ the rank rule


@pytest.mark.parametrize("r, t, m, expected", [
    (64, 0.5, 1, 32), (64, 1, 1, 64), (64, 0, 1, 1), (10, 0.25, 1, 2), (10, 0.15, 1, 1), (3, -1, 1, 1),
    (64, 1.5, 1, 96), (10, 0.5, 4, 4), (3, 0.1, 4, 4), (100, 0.5, 8, 48), (np.int64(64), np.float64(0.5), 1, 32),
])
def test_scale_rank(r, t, m, expected):
    result = scale_rank(r, t, m)
    assert result == expected and type(result) is int


@pytest.mark.parametrize("args, error", [
    ((64, math.nan), ValueError), ((64, math.inf), OverflowError), ((64, None), TypeError),
    ((64, 0.5, 0), ValueError), ((64, 0.5, True), TypeError), (("64", 0.5), TypeError),
])
def test_scale_rank_refusals(args, error):
    with pytest.raises(error):
        scale_rank(*args)


# --------------------------------------------------------------- temperature scales


FIVE = [object()] * 5


@pytest.mark.parametrize("scale, layers, t, expected", [
    (UniformScale(), FIVE, 0.7, [0.7] * 5),
    (LinearScale(), FIVE, 1, [1.5, 1.25, 1.0, 0.75, 0.5]),
    (LinearScale(), FIVE[:2], 0.8, [1.2, 0.4]),
    (LinearScale(-0.5), FIVE[:3], 1, [0.5, 1.0, 1.5]),          # a negative deviation rises
    (ExponentialScale(), FIVE, 1, [1.3, 0.7648786, 0.6115638, 0.5676383, 0.5550535]),
    (SigmoidScale(), FIVE, 1, [1.0, 1.0, 0.9999591, 0.7579527, 0.1003018]),
    # a lone block takes the start of the grid, not its end
    (UniformScale(), FIVE[:1], 0.6, [0.6]),
    (LinearScale(), FIVE[:1], 0.6, [0.3]),
    (ExponentialScale(), FIVE[:1], 1, [0.75 * math.exp(-5) + 0.55]),
    (SigmoidScale(), FIVE[:1], 1, [0.9 / (1 + math.exp(8)) + 0.1]),
    (ExponentialScale(xmin=-1, xmax=1, a=2, b=1, c=0), FIVE[:2], 0.5, [0.5 * math.exp(2), 0.5 * math.exp(-2)]),
])
def test_scale_values(scale, layers, t, expected):
    assert np.allclose(scale(layers, t), expected, rtol=1e-6)


@pytest.mark.parametrize("scale", [LinearScale(), ExponentialScale(), SigmoidScale()])
def test_array_scales_give_float64_arrays_and_zero_at_zero(scale):
    values = scale(FIVE, 0)
    assert isinstance(values, np.ndarray) and values.dtype == np.float64 and values.shape == (5,)
    assert not values.any()
    empty = scale([], 1)
    assert isinstance(empty, np.ndarray) and empty.shape == (0,)


def test_uniform_scale_gives_a_plain_list():
    assert UniformScale()([], 1) == [] and UniformScale()(FIVE[:3], 0) == [0, 0, 0]
    assert type(UniformScale()(FIVE[:2], 1)) is list


def test_linear_scale_deviation_must_stay_below_one():
    for deviation in (1, 1.5):
        with pytest.raises(AssertionError):
            LinearScale(deviation)
    assert LinearScale(deviation=0.99).deviation == 0.99


def test_factory():
    for name in ("same", "uniform"):
        assert type(TemperatureScale.factory(name)) is UniformScale
    linear_scale = TemperatureScale.factory("linear", deviation=0.2)
    assert type(linear_scale) is LinearScale and linear_scale.deviation == 0.2
    for name, cls in (("exp", ExponentialScale), ("sigmoid", SigmoidScale), ("evbmf", EVBMFScale)):
        assert type(TemperatureScale.factory(name)) is cls
    existing = SigmoidScale(scale_x=3)
    assert TemperatureScale.factory(existing, scale_x=7) is existing and existing.scale_x == 3
    for name in ("Linear", None, 0.5):
        with pytest.raises(TypeError, match=r"^Unrecognized str %s for TemperatureScale.factory$" % name):
            TemperatureScale.factory(name)
    with pytest.raises(TypeError):
        TemperatureScale.factory("uniform", deviation=0.2)       # the uniform scale takes no parameters


def test_abstract_scales_raise_not_implemented():
    for scale in (TemperatureScale(), _LengthBasedScale()):
        with pytest.raises(NotImplementedError):
            scale(FIVE, 1)


def test_fixed_temperatures_hand_back_the_callers_sequence():
    given = [0.5, None, (0.3, 0.6)]
    scale = FixedTemperatures(given)
    assert scale(FIVE[:3], 0.9) is given
    given.append(1.0)                       # kept by reference
    assert scale(FIVE[:4], 0.9) is given
    with pytest.raises(AssertionError):
        scale(FIVE[:2], 0.9)
    assert FixedTemperatures([])([], 1) == []


def test_evbmf_scale_shares_each_blocks_dimensions(monkeypatch):
    stub = EVBMFStub((16, 8))
    monkeypatch.setattr(brest, "evbmf_rank_estimator", stub)
    scale = EVBMFScale()
    values = scale([conv(64, 32), conv(32, 16)], 0.8)
    # (16/64 + 8/32) / 2 = 0.25 and (16/32 + 8/16) / 2 = 0.5, times t
    assert isinstance(values, np.ndarray) and values.dtype == np.float64
    assert np.allclose(values, [0.2, 0.4])
    assert stub.calls == [((64, 32, 3, 3), 0.2), ((32, 16, 3, 3), 0.2)]
    scale([conv(64, 32)], 1)
    assert len(stub.calls) == 3                  # estimated afresh at every call
    assert scale([], 1).shape == (0,)
    with pytest.raises(AttributeError):
        scale([three_layer_block()], 1)          # a group holds no weights of its own


# --------------------------------------------------------------- slicing generation


@pytest.mark.parametrize("make_block, t, rank", [
    (three_layer_block, 0.5, (24, 20)),
    (three_layer_block, (0.5, 0.25), (24, 10)),
    (three_layer_block, 1, (48, 40)),            # still one operation, with the block's own ranks
    (three_layer_block, 1.5, (72, 60)),
    (linear_pair, 0.5, (16, 16)),
    (linear_pair, (0.5, 0.25), (16, 8)),
])
def test_slicing_operation_per_block(make_block, t, rank):
    layers = [make_block()]
    [operation] = TensorSlicingGenerator(None, None, FixedTemperatures([t])).generate_operations(layers)
    assert isinstance(operation, LayerOperation)
    assert operation.name == "slicing" and operation.layer is layers[0] and operation.params == {"rank": rank}
    assert all(type(r) is int for r in operation.params["rank"])


@pytest.mark.parametrize("t, error", [((0.5, 0.25, 1.0), ValueError), ([0.5, 0.25], TypeError), (None, TypeError)])
def test_slicing_refuses_temperatures_it_cannot_read(t, error):
    generator = TensorSlicingGenerator(None, None, FixedTemperatures([0.5, t]))
    with pytest.raises(error):
        generator.generate_operations([three_layer_block(), three_layer_block()])


def test_slicing_walks_as_far_as_the_temperatures_go():
    layers = [three_layer_block(), linear_pair(), linear_pair()]
    generator = TensorSlicingGenerator(None, 0.5, lambda blocks, t: [t, (1, 0.25)], rank_multiple=4)
    operations = generator.generate_operations(layers)
    assert [op.layer for op in operations] == layers[:2]
    assert ranks(operations) == [(24, 20), (32, 8)]


# ---------------------------------------------------------------- re-decomposition


class _Recording:
    def __init__(self, generator, made):
        self.generator, self.made = generator, made

    def generate_operations(self, layers):
        operations = self.generator.generate_operations(layers)
        self.made.extend(operations)
        return operations


class RecordingDecomposer(Decomposer):
    """Keeps every operation its generators made in `made`."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.made = []

    def build_generator(self):
        return _Recording(super().build_generator(), self.made)


def three_bin_decomposer(layers):
    """Absolute pivots (1, 2) over three layers: untouched, Tucker (32, 16), CP of rank 20."""
    return RecordingDecomposer(RecordingForge(), 1, 2, absolute_ab=True, tucker_rank_estimator=CountingRank((32, 16)),
                               cp_rank_estimator=CountingRank(20), layer_getter=ListGetter(layers))


def test_redecomposition_scales_the_decomposers_ranks():
    layers = [conv(8, 8), conv(64, 32), conv(32, 32)]
    decomposer = three_bin_decomposer(layers)
    generator = DecompositionBasedGenerator(decomposer, None, FixedTemperatures([0.5, 0.5, 0.25]))
    operations = generator.generate_operations(layers)
    assert ranks(operations) == [None, (16, 8), (5, 5)]
    assert [op.name for op in operations] == [None, "tucker", "cp"]
    # the decomposer's own operations, rank overwritten, other params kept; the skip is a new one
    assert operations[1] is decomposer.made[1] and operations[2] is decomposer.made[2]
    assert operations[1].layer is layers[1] and operations[1].params["init_method"] == "random"
    skip = operations[0]
    assert skip is not decomposer.made[0] and (skip.name, skip.layer, skip.params) == (None, None, {})
    assert all(type(r) is int for op in operations[1:] for r in op.params["rank"])


@pytest.mark.parametrize("temperatures, expected", [
    ([0.5, (0.5, 0.25), 0.25], [None, (16, 4), (5, 5)]),    # a pair is (output side, input side)
    ([0.5, None, 0.25], [None, None, (5, 5)]),              # None leaves a decomposable layer alone
    ([1, 1, 1], [None, (32, 16), (20, 20)]),                # an integer temperature serves both ranks
    ([0.5, 0.5], [None, (16, 8)]),                          # fewer temperatures, fewer operations
])
def test_redecomposition_temperatures(temperatures, expected):
    layers = [conv(8, 8), conv(64, 32), conv(32, 32)]
    generator = DecompositionBasedGenerator(three_bin_decomposer(layers), None, lambda ls, t: temperatures)
    assert ranks(generator.generate_operations(layers)) == expected


def test_redecomposition_selects_through_the_decomposer():
    layers = [conv(8, 8), conv(64, 32), conv(32, 32)]
    decomposer = three_bin_decomposer(layers)
    with debug_lines(cooking.logger) as lines:
        generator = DecompositionBasedGenerator(decomposer, 0.5, UniformScale(), rank_multiple=4)
    assert lines == []                      # the base's None getter is absorbed silently
    assert generator.layer_getter is decomposer.layer_getter
    other = ListGetter([])
    with debug_lines(cooking.logger) as lines:
        generator.layer_getter = other
        generator.layer_getter = None
    assert lines == [("DEBUG", "Changing DecompositionBased layer_getter is silenced")]
    assert generator.layer_getter is decomposer.layer_getter
    assert ranks(generator.generate(TinyModel(NativeSeq()))) == [None, (16, 8), (12, 12)]
    decomposer.layer_getter = ListGetter([])     # read afresh at every access
    assert generator.layer_getter is decomposer.layer_getter
    assert generator.generate(TinyModel(NativeSeq())) == []


# ----------------------------------------------------------------------- RankCooking


def tagged_model():
    """Two convolutions, each split into a two-layer group of rank 4 tagged "tucker" or "svd",
    and a third split group tagged by its own operator only."""
    np.random.seed(0)
    model = TinyModel(NativeSeq(NativeConv(3, 8, (3, 3)), NativeConv(8, 8, (3, 3)), NativeConv(8, 8, (3, 3))))
    forge = TinyForge()
    for layer, tag in zip(model.flat_view(), ("tucker", "svd", None)):
        first, _ = apply(model, forge, "split", layer, rank=4)
        if tag:
            first.meta["parent"].meta["primitive"] = tag
    return model


def test_backend_and_generator():
    slicing = RankCooking(RecordingForge(), 0.5)
    assert slicing.backend == "tensor_slicing" and type(slicing.build_generator()) is TensorSlicingGenerator
    decomposer = Decomposer(RecordingForge())
    redecomposing = RankCooking(RecordingForge(), 0.5, scaling="exp", decomposer=decomposer)
    generator = redecomposing.build_generator()
    assert redecomposing.backend == "decomposition" and type(generator) is DecompositionBasedGenerator
    assert generator._decomposer is decomposer and type(generator.scaling_function) is ExponentialScale
    with pytest.raises(TypeError, match="Unrecognized str cubic for TemperatureScale.factory"):
        RankCooking(RecordingForge(), 0.5, scaling="cubic")
    assert issubclass(NoSuitableLayerFound, RuntimeError)


def test_default_getter_is_shared_and_takes_tucker_and_svd_groups():
    first, second = RankCooking(RecordingForge(), 0.5), RankCooking(RecordingForge(), 0.5)
    assert first.layer_getter is second.layer_getter
    model = tagged_model()
    assert [group.meta["primitive"] for group in first.get_layers(model)] == ["tucker", "svd"]
    assert first.get_layers(TinyModel(NativeSeq(NativeConv(3, 8)))) == []


def test_cook_logs_one_line_and_reads_the_temperature_anew():
    forge = RecordingForge()
    cooker = RankCooking(forge, 0.5)
    with debug_lines(cooking.logger) as lines:
        assert cooker.cook(tagged_model()) is not None
    assert lines == []
    cooker.temperature = np.float64(0.25)
    with debug_lines(cooking.logger) as lines:
        cooker.cook(tagged_model(), verbose=True)
    assert lines == [("DEBUG", "Channel cooking tensor_slicing at temperature 0.25 using scaling %s"
                      % cooker.scaling)]
    assert ranks(forge.executed) == [(2, 2), (2, 2), (1, 1), (1, 1)]


def test_cook_of_a_model_without_blocks_runs_nothing():
    forge = RecordingForge()
    model = TinyModel(NativeSeq(NativeConv(3, 8)))
    assert RankCooking(forge, 0.5).cook(model) is model and forge.executed == []


class Refusing(ListGetter):
    def get_from_model(self, model):
        raise AssertionError("the getter was consulted")


def test_lazy_cook_with_given_blocks_and_temperatures():
    forge = RecordingForge()
    cooker = RankCooking(forge, temperature=None, scaling="linear", layer_getter=Refusing())
    blocks = [three_layer_block(), linear_pair()]
    temperatures = [(np.float64(0.5), 1), np.float32(0.5)]
    with debug_lines(cooking.logger) as lines:
        cooker.lazy_cook(TinyModel(NativeSeq()), temperatures=temperatures, layers=blocks, verbose=True)
    assert lines == [("DEBUG", "Lazy channel cooking tensor_slicing at temperatures [(0.5, 1), 0.5]")]
    assert ranks(forge.executed) == [(24, 40), (16, 16)]
    assert type(cooker.scaling) is LinearScale        # the applicator's scale is left as it was
    with pytest.raises(AssertionError):
        cooker.lazy_cook(TinyModel(NativeSeq()), temperatures=[0.5], layers=blocks)


def test_lazy_cook_without_arguments_cooks_like_cook():
    forge = RecordingForge()
    with debug_lines(cooking.logger) as lines:
        RankCooking(forge, 0.5).lazy_cook(tagged_model())
    assert lines == [] and ranks(forge.executed) == [(2, 2), (2, 2)]
