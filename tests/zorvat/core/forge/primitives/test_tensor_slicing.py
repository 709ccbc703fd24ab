"""Tensor slicing of factorised blocks, and function-preserving widening."""
import numpy as np
import pytest
import torch

from helpers import primitive_doubles as pd
from zorvat.errors import NotSupportedError
from zorvat.framework.model import LayerGroup

# CP initialised by SVD asks for more singular vectors than a short mode has; tensorly says so.
pytestmark = pytest.mark.filterwarnings("ignore:Trying to compute SVD with n_eigenvecs")


def block(kind="tucker", transposed=False):
    """first 6 -> 4 (pointwise), core 4 -> 3 (3x3), last 3 -> 8 (pointwise, with bias): ranks (4, 3)."""
    core_cls = pd.ConvT2D if transposed else pd.Conv2D
    layers = [pd.conv(in_channels=6, out_channels=4, kernel_size=1, use_bias=False),
              pd.conv(core_cls, in_channels=4, out_channels=3, kernel_size=3, padding=1, use_bias=False),
              pd.conv(in_channels=3, out_channels=8, kernel_size=1)]
    group = LayerGroup(layers)
    if kind is not None:
        group.meta["primitive"] = kind
    return group


def pair():
    return LayerGroup([pd.Dense.build(5, 3, use_bias=False), pd.Dense.build(3, 4)])


def x_conv():
    return torch.randn(2, 6, 5, 5)


def shapes(layers):
    return [tuple(l.weights.shape) for l in layers]


def sliced(lt, fw, group, rank, algorithm=1):
    new, side = lt.TensorSlicing(fw, rank, expansion_algorithm=algorithm).transform_layer(group)
    assert side is None
    return new


@pytest.mark.parametrize("algorithm", [1, 2, 3, 4, 0, 5, -1])
def test_same_ranks_copy_the_block(lt, fw, algorithm):
    group = block()
    new = sliced(lt, fw, group, (4, 3), algorithm)
    assert all(a is not b for a, b in zip(new, group))
    for a, b in zip(new, group):
        np.testing.assert_array_equal(a.weights, b.weights)
    x = x_conv()
    assert torch.equal(pd.run(new, x), pd.run(list(group), x))


def test_cut_keeps_leading_channels_and_leaves_the_block_alone(lt, fw):
    group = block()
    before = [l.weights.copy() for l in group]
    new = sliced(lt, fw, group, (2, 1))
    assert shapes(new) == [(2, 6, 1, 1), (1, 2, 3, 3), (8, 1, 1, 1)]
    assert [(l.in_channels, l.out_channels) for l in new] == [(6, 2), (2, 1), (1, 8)]
    np.testing.assert_array_equal(new[1].weights, group[1].weights[:1, :2])
    np.testing.assert_array_equal(new[2].bias, group[2].bias)
    assert all(np.array_equal(b, l.weights) for b, l in zip(before, group))
    assert pd.run(new, x_conv()).shape == (2, 8, 5, 5)
    # the fill is never used when nothing widens
    for a, b in zip(new, sliced(lt, fw, block_copy(group), (2, 1), algorithm=2)):
        np.testing.assert_array_equal(a.weights, b.weights)


def block_copy(group):
    copy = block(group.meta.get("primitive"))
    for a, b in zip(copy, group):
        a.weights, a.bias = b.weights.copy(), b.bias
    return copy


def test_zero_fill_widening_keeps_the_function(lt, fw):
    group = block()
    new = sliced(lt, fw, group, (6, 3), algorithm=1)
    assert shapes(new)[:2] == [(6, 6, 1, 1), (3, 6, 3, 3)]
    assert not new[0].weights[4:].any() and not new[1].weights[:, 4:].any()
    x = x_conv()
    assert torch.allclose(pd.run(new, x), pd.run(list(group), x), atol=1e-5)


def test_tucker_block_cut_then_widened_with_replication(lt, fw):
    group = block()
    new = sliced(lt, fw, group, (2, 5), algorithm=3)
    assert shapes(new) == [(2, 6, 1, 1), (5, 2, 3, 3), (8, 5, 1, 1)]
    # raising rank2 alone keeps the function
    new = sliced(lt, fw, group, (4, 5), algorithm=3)
    x = x_conv()
    assert torch.allclose(pd.run(new, x), pd.run(list(group), x), atol=1e-5)


@pytest.mark.parametrize("kind", [None, "slicing", "svd"])
@pytest.mark.parametrize("algorithm, fill_is_zero", [(3, True), (4, False), (1, True), (2, False), (5, False),
                                                    (-7, False)])
def test_other_three_layer_blocks_are_padded(lt, fw, kind, algorithm, fill_is_zero):
    new = sliced(lt, fw, block(kind), (6, 3), algorithm)
    padded = new[0].weights[4:]
    assert padded.shape == (2, 6, 1, 1)
    assert (not padded.any()) == fill_is_zero


def test_sample_fill_draws_around_the_weights(lt, fw):
    layer = pd.conv(in_channels=3, out_channels=400, kernel_size=1)
    lt.TensorSlicing._slice(layer, (800, 0), 0, "sample")
    fresh = layer.weights[400:]
    assert layer.weights.dtype == np.float32 and fresh.std() == pytest.approx(1 / 10, rel=0.1)


@pytest.mark.parametrize("rank, widened", [(2, False), (5, True)])
def test_two_layer_block_under_replication(lt, fw, rank, widened):
    group = pair()
    new = sliced(lt, fw, group, rank, algorithm=3)
    assert shapes(new) == [(rank, 5), (4, rank)]
    x = torch.randn(3, 5)
    assert torch.allclose(pd.run(new, x), pd.run(list(group), x), atol=1e-5) == (widened or rank == 3)


# a transposed layer's depthwise weights are (channels, 1, ...) as well: they are cut on the same axis
@pytest.mark.parametrize("cls", [pd.Conv2D, pd.ConvT2D])
def test_four_layer_block_with_grouped_middle_layers(lt, fw, cls):
    cp_block = LayerGroup(lt.CP(fw, rank=4, n_iter_max=3, strictly_size_decreasing=False).transform_layer(
        pd.conv(cls, in_channels=3, out_channels=5, kernel_size=3, padding=1))[0])
    new = sliced(lt, fw, cp_block, 2)
    assert shapes(new) == [(2, 3, 1, 1), (2, 1, 3, 1), (2, 1, 1, 3), (5, 2, 1, 1)]
    for middle in new[1:3]:
        # one filter per group, and an input width that matches the groups
        assert (middle.groups, middle.out_channels, middle.in_channels) == (2, 2, 2)
    assert pd.run(new, torch.randn(1, 3, 6, 6)).shape == (1, 5, 6, 6)


def test_transposed_layers_are_cut_in_their_layout(lt, fw):
    group = block(transposed=True)
    new = sliced(lt, fw, group, (2, 1))
    assert shapes(new)[1] == (2, 1, 3, 3)
    np.testing.assert_array_equal(new[1].weights, group[1].weights[:2, :1])
    assert (new[1].in_channels, new[1].out_channels) == (2, 1)
    assert pd.run(new, x_conv()).shape == (2, 8, 5, 5)
    with pytest.raises(NotSupportedError, match="widening layers is not supported for ConvTranspose"):
        sliced(lt, fw, group, (6, 3), algorithm=3)


# The core of a transposed layer's Tucker block holds its input count first; the
# replication algorithms must still cut it like the plain cut does.
@pytest.mark.parametrize("rank", [(2, 3), (4, 2), (2, 1)])
@pytest.mark.parametrize("algorithm", [3, 4])
def test_cutting_a_transposed_tucker_core_matches_the_plain_cut(lt, fw, rank, algorithm):
    group = block(transposed=True)
    new = sliced(lt, fw, group, rank, algorithm)
    plain = sliced(lt, fw, group, rank, algorithm=1)
    for a, b in zip(new, plain):
        np.testing.assert_array_equal(a.weights, b.weights)
    assert (new[1].in_channels, new[1].out_channels) == rank
    assert pd.run(new, x_conv()).shape == (2, 8, 5, 5)


def test_rank_resolution(lt, fw):
    assert shapes(sliced(lt, fw, block(), 2)) == [(2, 6, 1, 1), (2, 2, 3, 3), (8, 2, 1, 1)]
    assert shapes(sliced(lt, fw, pair(), (2, 2))) == [(2, 5), (4, 2)]
    group = pair()
    with pytest.raises(AssertionError, match=r"Ill defined rank \(2, 1\) for tensor slicing operation over layers"):
        lt.TensorSlicing(fw, (2, 1))._modify_rank(group)


def test_slicing_refusals(lt, fw):
    with pytest.raises(RuntimeError, match="slicing only implemented for Linear or Convolution"):
        sliced(lt, fw, LayerGroup([pd.Dense.build(5, 3), pd.Identity.build()]), 2)
    layer = pd.conv(in_channels=4, out_channels=4, groups=4)
    with pytest.raises(ValueError, match="axis can be 0, 1 or 2"):
        lt.TensorSlicing._slice(layer, (2, 2), 3)
    assert layer.groups == 4
    with pytest.raises(ValueError, match="Invalid init_type"):
        lt.TensorSlicing._slice(layer, (2, 2), 0, "ones")
    assert layer.groups == 2 and layer.weights.shape == (4, 1, 3, 3)
    with pytest.raises(NotImplementedError, match="This private method should not be called"):
        lt.TensorSlicing(fw, 2)._estimate_size(layer, 2, 2)


def test_estimate_size_counts_the_sliced_block(lt, fw):
    group = block()
    assert lt.TensorSlicing(fw, (2, 1)).estimate_size(group) == 2 * 6 + 1 * 2 * 9 + 8 * 1 + 8
    assert lt.TensorSlicing.get_sin_sout(group[0]) == ("in_channels", "out_channels")
    assert lt.TensorSlicing.get_sin_sout(pd.Dense.build(2, 2)) == ("in_dimensions", "out_dimensions")


# ---------------------------------------------------------------------------- widening

def draws(seed, low, size):
    np.random.seed(seed)
    return np.random.randint(0, low, size=size)


def test_widening_by_one_halves_the_copied_column(lt):
    l1, l2 = pd.Dense.build(4, 3, use_bias=False), pd.Dense.build(3, 2)
    w1, w2 = l1.weights.copy(), l2.weights.copy()
    i = draws(5, 3, 1)[0]
    np.random.seed(5)
    lt.TensorSlicing._widen_layers(l1, l2, 4, noise=False)
    assert (l1.out_dimensions, l2.in_dimensions) == (4, 4)
    np.testing.assert_array_equal(l1.weights[3], w1[i])
    np.testing.assert_allclose(l2.weights[:, i], w2[:, i] / 2, rtol=1e-6)
    np.testing.assert_allclose(l2.weights[:, 3], w2[:, i] / 2, rtol=1e-6)
    others = [j for j in range(3) if j != i]
    np.testing.assert_array_equal(l2.weights[:, others], w2[:, others])


def test_unit_drawn_twice_carries_a_third(lt):
    l1, l2 = pd.Dense.build(4, 1, use_bias=False), pd.Dense.build(1, 2)
    w2 = l2.weights.copy()
    lt.TensorSlicing._widen_layers(l1, l2, 3, noise=False)
    np.testing.assert_allclose(l2.weights, np.repeat(w2 / 3, 3, axis=1), rtol=1e-6)


@pytest.mark.parametrize("cls, x", [
    (pd.Dense, torch.randn(2, 4)),
    (pd.Conv1D, torch.randn(2, 4, 7)),
    (pd.Conv2D, torch.randn(2, 4, 7, 7)),
    (pd.Conv3D, torch.randn(1, 4, 5, 5, 5)),
])
def test_widening_without_noise_keeps_the_function(lt, cls, x):
    if cls is pd.Dense:
        l1, l2 = pd.Dense.build(4, 3, use_bias=False), pd.Dense.build(3, 2)
    else:
        l1 = pd.conv(cls, in_channels=4, out_channels=3, kernel_size=1, use_bias=False)
        l2 = pd.conv(cls, in_channels=3, out_channels=2, kernel_size=3)
    before = pd.run([l1, l2], x)
    lt.TensorSlicing._widen_layers(l1, l2, 7, noise=False)
    assert l1.weights.shape[0] == l2.weights.shape[1] == 7
    assert torch.allclose(pd.run([l1, l2], x), before, atol=1e-5)


def test_noise_moves_each_tensor_by_one_draw(lt):
    def widened(noise):
        l1, l2 = pd.conv(in_channels=4, out_channels=3, kernel_size=1), pd.conv(in_channels=3, out_channels=2)
        np.random.seed(3)
        l1.weights, l2.weights = np.ones_like(l1.weights), np.ones_like(l2.weights)
        lt.TensorSlicing._widen_layers(l1, l2, 5, noise=noise)
        return l1.weights, l2.weights

    (c1, c2), (n1, n2) = widened(False), widened(True)
    for clean, noisy in ((c1, n1), (c2, n2)):
        shift = noisy - clean
        assert np.allclose(shift, shift.flat[0], atol=1e-7) and 0 < abs(shift.flat[0]) < 1e-3
    assert not np.isclose((n1 - c1).flat[0], (n2 - c2).flat[0])


@pytest.mark.parametrize("first, second, new_dim, error", [
    (lambda: pd.conv(pd.ConvT2D, in_channels=4, out_channels=3), lambda: pd.conv(in_channels=3), 5,
     NotSupportedError),
    (lambda: pd.Dense.build(4, 3), lambda: pd.Dense.build(3, 2), 3, AssertionError),
    (lambda: pd.Dense.build(4, 3), lambda: pd.Dense.build(2, 2), 5, AssertionError),
])
def test_widening_refusals_leave_layers_alone(lt, first, second, new_dim, error):
    l1, l2 = first(), second()
    w1, w2 = l1.weights.copy(), l2.weights.copy()
    with pytest.raises(error):
        lt.TensorSlicing._widen_layers(l1, l2, new_dim)
    assert np.array_equal(l1.weights, w1) and np.array_equal(l2.weights, w2)
