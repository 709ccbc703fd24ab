"""What the single-layer operators refuse before they touch a layer: layers of another
kind, weights without the axes of their kind, ranks below 1, grouped convolutions,
out-of-range codes and counts; and what they cancel (CP factors that are not finite)."""
import numpy as np
import pytest
from torch import nn

from helpers import primitive_doubles as pd
from zorvat.framework.model import LayerGroup

# CP initialised by SVD asks for more singular vectors than a short mode has; tensorly says so.
pytestmark = pytest.mark.filterwarnings("ignore:Trying to compute SVD with n_eigenvecs")

CHANNEL_PRUNING = ["SlicePruning", "RandomChannelPruning", "L1ChannelPruning", "L2ChannelPruning"]


def layers_of_every_kind():
    from zorvat_torch import layers as tl
    return {"conv": tl.TorchConvolution2D(nn.Conv2d(4, 6, 3)), "linear": tl.TorchLinear(nn.Linear(5, 4)),
            "batchnorm": tl.TorchBatchNorm2D(nn.BatchNorm2d(4))}


@pytest.mark.parametrize("cls, params, accepts", [
    ("Tucker", {"rank": 2}, {"conv"}),
    ("CP", {"rank": 2}, {"conv"}),
    ("SVDLinear", {"rank": 2}, {"linear"}),
] + [(cls, {"ratio": 0.5}, {"conv", "linear"}) for cls in CHANNEL_PRUNING])
def test_each_operator_names_the_layer_kinds_it_works_on(lt, fw, cls, params, accepts):
    operator = getattr(lt, cls)(fw, **params)
    second = operator.get_prunable_idxs if "ratio" in params else operator.estimate_size
    for kind, layer in layers_of_every_kind().items():
        if kind in accepts:
            continue
        for call in (operator.transform_layer, second):
            with pytest.raises(TypeError, match=r"^{} \('\w+'\) works on .*layers, not on {}$".format(
                    cls, type(layer).__name__)):
                call(layer)


def calls_on(lt, fw, names):
    """One call per name, each taking the layer under test."""
    calls = {
        "slice first": lambda layer: lt.TensorSlicing._slice(layer, (2, 2), 0),
        "slice last": lambda layer: lt.TensorSlicing._slice(layer, (2, 2), 1),
        "tucker": lambda layer: lt.Tucker(fw, rank=2).transform_layer(layer),
        "cp": lambda layer: lt.CP(fw, rank=2).transform_layer(layer),
        "svd": lambda layer: lt.SVDLinear(fw, rank=2).transform_layer(layer),
        "widen first": lambda layer: lt.TensorSlicing._widen_layers(layer, pd.conv(in_channels=6), 8),
        "widen second": lambda layer: lt.TensorSlicing._widen_layers(pd.conv(out_channels=4, kernel_size=1), layer,
                                                                     8),
    }
    calls.update({cls: lambda layer, cls=cls: getattr(lt, cls)(fw, ratio=0.5).transform_layer(layer)
                  for cls in CHANNEL_PRUNING})
    return [calls[name] for name in names + CHANNEL_PRUNING + ["slice first", "slice last"]]


# Weights of the wrong number of axes were read past the end of their shape (a crash).
@pytest.mark.parametrize("weights", [np.float32(1.5), np.zeros(3, np.float32)], ids=["0-D", "1-D"])
@pytest.mark.parametrize("make, expected, names", [
    (pd.conv, r"the weights of a Conv2D must have 4 dimensions \(two channel axes and 2 kernel axes\)",
     ["tucker", "cp", "widen first", "widen second"]),
    (lambda: pd.conv(pd.ConvT2D), r"the weights of a ConvT2D must have 4 dimensions \(two channel axes and 2 kernel axes\)",
     ["tucker", "cp"]),
    (lambda: pd.Dense.build(3, 4), r"the weights of a Dense must have 2 dimensions \(output and input features\)",
     ["svd"]),
])
def test_weights_without_the_axes_of_their_layer_are_refused(lt, fw, weights, make, expected, names):
    for call in calls_on(lt, fw, names):
        layer = make()
        layer.weights = weights
        with pytest.raises(ValueError, match=expected + r", got shape \(.*\)$"):
            call(layer)
        assert np.shape(layer.weights) == np.shape(weights)


@pytest.mark.parametrize("cls", ["Tucker", "CP", "SVDLinear", "TensorSlicing"])
@pytest.mark.parametrize("rank, error, message", [
    (0, ValueError, "^rank must be at least 1, got 0$"),
    (-1, ValueError, "^rank must be at least 1, got -1$"),
    ((2, 0), ValueError, r"^rank\[1\] must be at least 1, got 0$"),
    ([-1, 2], ValueError, r"^rank\[0\] must be at least 1, got -1$"),
    ((2.5, 2), ValueError, r"^rank\[0\] must be a whole number, got 2.5$"),
    (2.0, TypeError, "^rank must be an integer or a pair of integers, not float$"),
    (True, TypeError, "^rank must be an integer or a pair of integers, not bool$"),
    ("2", TypeError, "^rank must be an integer or a pair of integers, not str$"),
    ((2, 2, 2), ValueError, r"^rank must be an integer or a pair of integers, got \(2, 2, 2\)$"),
])
def test_ranks_below_one_are_refused_when_the_operator_is_built(lt, fw, cls, rank, error, message):
    with pytest.raises(error, match=message):
        getattr(lt, cls)(fw, rank=rank)


# Rank 0 gave layers of no width, rank -1 silently a rank one below the width.
@pytest.mark.parametrize("cls, make", [
    ("Tucker", lambda: pd.conv(in_channels=6, out_channels=8)),
    ("CP", lambda: pd.conv(in_channels=6, out_channels=8)),
    ("SVDLinear", lambda: pd.Dense.build(6, 8)),
])
@pytest.mark.parametrize("rank", [0, -1])
def test_ranks_below_one_are_refused_by_the_transform_and_the_estimate(lt, fw, cls, make, rank):
    operator = getattr(lt, cls)(fw, rank=2, strictly_size_decreasing=False)
    layer = make()
    with pytest.raises(ValueError, match="^rank1 must be at least 1, got {}$".format(rank)):
        operator._rank_transform_layer(layer, rank, rank)
    with pytest.raises(ValueError, match="^rank2 must be at least 1, got {}$".format(rank)):
        operator._estimate_size(layer, 2, rank)
    operator.rank = rank  # changed after the checks at construction
    with pytest.raises(ValueError, match="must be at least 1"):
        operator.transform_layer(layer)


@pytest.mark.parametrize("cls, make", [
    ("Tucker", lambda: pd.conv(in_channels=32, out_channels=16)),
    ("CP", lambda: pd.conv(in_channels=32, out_channels=16)),
    ("SVDLinear", lambda: pd.Dense.build(32, 16)),
])
def test_estimates_at_huge_ranks_are_exact(lt, fw, cls, make):
    r = 2 ** 63
    expected = {"Tucker": 32 * r + r * r * 9 + 16 * r, "CP": 32 * r + 6 * r + 16 * r,
                "SVDLinear": 16 * r + 32 * r + r * r}[cls]
    assert getattr(lt, cls)(fw, rank=2)._estimate_size(make(), r, r) == expected


# The block was built and the model failed only at its next forward pass.
@pytest.mark.parametrize("cls", ["Tucker", "CP"])
@pytest.mark.parametrize("layer_cls", [pd.Conv2D, pd.ConvT2D])
def test_grouped_convolutions_are_not_factorised(lt, fw, cls, layer_cls):
    layer = pd.conv(layer_cls, in_channels=4, out_channels=6, groups=2)
    operator = getattr(lt, cls)(fw, rank=2, strictly_size_decreasing=False)
    expected = r"^{} \('\w+'\) cannot factorise a grouped convolution: the {} has groups=2, it needs groups=1$".format(
        cls, layer_cls.__name__)
    for call in (operator.transform_layer, operator.estimate_size):
        with pytest.raises(ValueError, match=expected):
            call(layer)


def test_cp_factors_that_are_not_finite_cancel_the_operation(lt, fw, log):
    layer = pd.conv(in_channels=4, out_channels=6)
    weights = layer.weights.copy()
    weights[0, 0, 0, 0] = np.nan  # parafac from a random start then iterates to NaN factors
    layer.weights = weights
    operator = lt.CP(fw, rank=3, init_method="random", n_iter_max=5, strictly_size_decreasing=False)
    assert operator.transform_layer(layer) == (None, None)
    assert ("WARNING", "CP gave factors that are not finite, cancelling CP on layer") in log.records


@pytest.mark.parametrize("axis, error, message", [
    (True, TypeError, "^axis_type must be an integer, not bool$"),
    ("0", TypeError, "^axis_type must be an integer, not str$"),
    (3, ValueError, r"^axis can be 0, 1 or 2 .*, got 3$"),
    (-1, ValueError, r"^axis can be 0, 1 or 2 .*, got -1$"),
    (2 ** 64, OverflowError, "^axis_type is out of range: 18446744073709551616$"),
])
def test_slice_axis_is_an_integer_from_0_to_2(lt, axis, error, message):
    layer = pd.conv(in_channels=4, out_channels=6)
    with pytest.raises(error, match=message):
        lt.TensorSlicing._slice(layer, (2, 2), axis)
    assert layer.weights.shape == (6, 4, 3, 3)


def test_slice_axis_takes_numpy_integers(lt):
    layer = pd.conv(in_channels=4, out_channels=6)
    lt.TensorSlicing._slice(layer, (2, 3), np.int64(2))
    assert layer.weights.shape == (3, 2, 3, 3)


@pytest.mark.parametrize("new_ranks, error, message", [
    ((0, 2), ValueError, r"^new_ranks\[0\] must be at least 1, got 0$"),
    ((2 ** 63, 2), OverflowError, r"^new_ranks\[0\] is out of range"),
    (2, TypeError, "^new_ranks must be a pair of integers, not int$"),
])
def test_slice_ranks_are_checked_before_the_layer_changes(lt, new_ranks, error, message):
    layer = pd.conv(in_channels=4, out_channels=6)
    with pytest.raises(error, match=message):
        lt.TensorSlicing._slice(layer, new_ranks, 0)
    assert layer.weights.shape == (6, 4, 3, 3)


@pytest.mark.parametrize("code, error", [(True, TypeError), ("1", TypeError), (1.0, TypeError),
                                         (2 ** 64, OverflowError)])
def test_expansion_algorithms_that_are_no_integer_are_refused_at_construction(lt, fw, code, error):
    with pytest.raises(error, match="expansion_algorithm"):
        lt.TensorSlicing(fw, 2, expansion_algorithm=code)


@pytest.mark.parametrize("group, error, message", [
    (pd.conv(), TypeError, r"^TensorSlicing \('slicing'\) works on a group of layers .*, not on Conv2D$"),
    (LayerGroup([pd.Dense.build(3, 4)]), ValueError, "needs a block of at least two layers, got 1$"),
])
def test_slicing_works_on_blocks(lt, fw, group, error, message):
    with pytest.raises(error, match=message):
        lt.TensorSlicing(fw, 2).transform_layer(group)


@pytest.mark.parametrize("new_dim, error", [(2 ** 63, OverflowError), (True, TypeError), (3.5, ValueError)])
def test_widening_takes_an_integer_width(lt, new_dim, error):
    l1, l2 = pd.Dense.build(4, 3), pd.Dense.build(3, 2)
    with pytest.raises(error, match="^new_dim"):
        lt.TensorSlicing._widen_layers(l1, l2, new_dim)
    assert (l1.weights.shape, l2.weights.shape) == ((3, 4), (2, 3))


# (8 - n) mod 3 for n = -2**63 is 1; the 64-bit difference overflowed and gave 0.
def test_pruning_counts_take_any_64_bit_count(lt, fw):
    operator = lt.SlicePruning(fw, ratio=0.5, multiple_of=3)
    layer = pd.conv(in_channels=2, out_channels=8, kernel_size=1)
    assert operator._get_extra_from_multiple(layer, -2 ** 63) == 1
    assert operator._fix_amount_to_prune_from_multiple(layer, -2 ** 63) == 0
    for n in (2 ** 63, -2 ** 63 - 1, 10 ** 30):
        with pytest.raises(OverflowError, match="^n_to_prune is out of range"):
            operator._get_extra_from_multiple(layer, n)
        with pytest.raises(OverflowError, match="^n_to_prune is out of range"):
            operator._fix_amount_to_prune_from_multiple(layer, n)
    with pytest.raises(OverflowError, match="^multiple_of is out of range"):
        lt.SlicePruning(fw, ratio=0.5, multiple_of=2 ** 63)
    with pytest.raises(TypeError, match="^ratio must be a number, not str$"):
        lt.SlicePruning(fw, ratio="0.5")


@pytest.mark.parametrize("count", [-1, 9])
def test_a_count_to_prune_outside_the_width_is_refused(lt, fw, count):
    class Miscounting(lt.SlicePruning):
        def _get_prune_info(self, layer):
            return list(range(8)), count

    with pytest.raises(ValueError, match=r"^the count to prune must lie in \[0, 8\], got {}$".format(count)):
        Miscounting(fw, ratio=0.5).get_idxs(pd.conv(in_channels=2, out_channels=8, kernel_size=1))

