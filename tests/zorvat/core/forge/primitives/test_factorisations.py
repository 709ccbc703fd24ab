"""Tucker, CP and SVD factorisation: block layout, size estimates, and function preservation."""
import os
import subprocess
import sys

import numpy as np
import pytest
import torch

from helpers import primitive_doubles as pd

# CP initialised by SVD asks for more singular vectors than a short mode has; tensorly says so.
pytestmark = pytest.mark.filterwarnings("ignore:Trying to compute SVD with n_eigenvecs")


def weight_shapes(layers):
    return [tuple(l.weights.shape) for l in layers]


def block_size_without_bias(layers):
    return sum(pd.size(l) for l in layers) - sum(l.bias.size for l in layers if l.bias is not None)


# ----------------------------------------------------------------------------- Tucker

def test_tucker_worked_example(lt, fw):
    assert lt.Tucker(fw, rank=(32, 16)).estimate_size(
        pd.conv(in_channels=64, out_channels=128, kernel_size=3, stride=2)) == 9728
    # the same layout at a quarter of the widths (the factorisation itself is slow here)
    layer = pd.conv(in_channels=16, out_channels=32, kernel_size=3, stride=2)
    op = lt.Tucker(fw, rank=(8, 4))
    new, side = op.transform_layer(layer)
    assert side is None
    first, core, last = new
    assert weight_shapes(new) == [(4, 16, 1, 1), (8, 4, 3, 3), (32, 8, 1, 1)]
    assert [type(l) for l in new] == [pd.Conv2D] * 3
    assert (core.kernel_size, core.stride, first.kernel_size, last.stride) == ((3, 3), (2, 2), (1, 1), (1, 1))
    assert first.bias is None and core.bias is None
    np.testing.assert_array_equal(last.bias, layer.bias)
    assert block_size_without_bias(new) == op.estimate_size(layer) == 16 * 4 + 8 * 4 * 9 + 32 * 8


# A transposed layer's ranks are bounded by (in, out) while its factorisation reads
# them as (out, in): only equal widths can be factorised at full rank.
@pytest.mark.parametrize("cls, in_shape, out_channels", [(pd.Conv2D, (2, 6, 7, 7), 8), (pd.ConvT2D, (2, 6, 5, 5), 6)])
def test_full_rank_tucker_keeps_the_function(lt, fw, cls, in_shape, out_channels):
    layer = pd.conv(cls, in_channels=6, out_channels=out_channels, kernel_size=3, stride=2, padding=1)
    x = torch.randn(*in_shape)
    dims = layer.weights.shape[:2]
    new, _ = lt.Tucker(fw, rank=tuple(dims), strictly_size_decreasing=False).transform_layer(layer)
    assert [type(l) for l in new] == [pd.Conv2D, cls, pd.Conv2D]
    if cls is pd.ConvT2D:
        # core keeps the transposed layout: (rank2, rank1, k, k)
        assert new[1].weights.shape == (6, 6, 3, 3)
    assert torch.allclose(pd.run(new, x), pd.run(layer, x), atol=1e-4)


@pytest.mark.parametrize("cls, shapes", [
    (pd.Conv1D, [(2, 5, 1), (3, 2, 3), (7, 3, 1)]),
    (pd.Conv3D, [(2, 5, 1, 1, 1), (3, 2, 3, 3, 3), (7, 3, 1, 1, 1)]),
])
def test_tucker_other_dimensions(lt, fw, cls, shapes):
    layer = pd.conv(cls, in_channels=5, out_channels=7, kernel_size=3, use_bias=False)
    new, _ = lt.Tucker(fw, rank=(3, 2), strictly_size_decreasing=False).transform_layer(layer)
    assert weight_shapes(new) == shapes
    assert all(l.bias is None for l in new)


@pytest.mark.parametrize("rank, remove_pointwise, count", [(4, True, 2), ((4, 3), True, 3), (4, False, 3)])
def test_tucker_pointwise_core(lt, fw, rank, remove_pointwise, count):
    layer = pd.conv(in_channels=6, out_channels=8, kernel_size=1)
    op = lt.Tucker(fw, rank=rank, remove_pointwise=remove_pointwise, strictly_size_decreasing=False)
    new, _ = op.transform_layer(layer)
    assert len(new) == count


def test_tucker_value_error_retries_with_equal_ranks_then_gives_up(lt, fw, log):
    layer = pd.conv(in_channels=6, out_channels=8)
    op = lt.Tucker(fw, rank=(8, 4), init_method="no-such-init", strictly_size_decreasing=False)
    assert op.transform_layer(layer) == (None, None)
    assert log.messages[1:] == ["ValueError in 'partial_tucker', trying to fix...",
                                "ValueError in 'partial_tucker', trying to fix...",
                                log.messages[-1]]
    assert log.messages[-1].startswith("'raise_scipy' is False. Aborting tucker transformation. Cannot fix:\nGot ")
    with pytest.raises(ValueError):
        lt.Tucker(fw, rank=(8, 4), init_method="no-such-init", raise_scipy=True,
                  strictly_size_decreasing=False).transform_layer(layer)
    with pytest.raises(ValueError):  # ranks that are not whole numbers are not mended
        lt.Tucker(fw, rank=(3.5, 2), init_method="no-such-init", strictly_size_decreasing=False,
                  ).transform_layer(layer)


# --------------------------------------------------------------------------------- CP

def test_cp_worked_example(lt, fw):
    params = dict(kernel_size=(3, 5), stride=(2, 1), padding=(1, 2))
    assert lt.CP(fw, rank=16).estimate_size(pd.conv(in_channels=64, out_channels=128, **params)) == 3200
    # the same layout at a quarter of the widths (the factorisation itself is slow here)
    layer = pd.conv(in_channels=16, out_channels=32, **params)
    op = lt.CP(fw, rank=4, n_iter_max=3)
    new, _ = op.transform_layer(layer)
    assert weight_shapes(new) == [(4, 16, 1, 1), (4, 1, 3, 1), (4, 1, 1, 5), (32, 4, 1, 1)]
    first, dw1, dw2, last = new
    assert (dw1.groups, dw1.kernel_size, dw1.stride, dw1.padding) == (4, (3, 1), (2, 1), (1, 0))
    assert (dw2.groups, dw2.kernel_size, dw2.stride, dw2.padding) == (4, (1, 5), (1, 1), (0, 2))
    assert first.bias is None and dw1.bias is None and dw2.bias is None
    np.testing.assert_array_equal(last.bias, layer.bias)
    assert block_size_without_bias(new) == op.estimate_size(layer) == 16 * 4 + 4 * 3 + 4 * 5 + 32 * 4


def test_exact_rank_cp_keeps_the_function(lt, fw):
    rank = 3
    factors = [np.random.standard_normal((n, rank)) for n in (5, 4, 3, 3)]
    layer = pd.conv(in_channels=4, out_channels=5, kernel_size=3, padding=1)
    layer.weights = np.einsum("ar,br,cr,dr->abcd", *factors).astype(np.float32)
    new, _ = lt.CP(fw, rank=rank, n_iter_max=2000, tol=1e-12, strictly_size_decreasing=False).transform_layer(layer)
    x = torch.randn(2, 4, 6, 6)
    assert torch.allclose(pd.run(new, x), pd.run(layer, x), atol=1e-4)


@pytest.mark.parametrize("cls, count", [(pd.Conv1D, 3), (pd.Conv3D, 5)])
def test_cp_one_depthwise_layer_per_axis(lt, fw, log, cls, count):
    layer = pd.conv(cls, in_channels=3, out_channels=4, kernel_size=3)
    new, _ = lt.CP(fw, rank=2, n_iter_max=3, strictly_size_decreasing=False).transform_layer(layer)
    assert len(new) == count
    forced = "Forcing 'random' init method for ConvND where N > 2" in log.messages
    assert forced == (cls is pd.Conv3D)


@pytest.mark.parametrize("remove_pointwise, count", [(True, 2), (False, 4)])
def test_cp_pointwise_layer(lt, fw, remove_pointwise, count):
    layer = pd.conv(in_channels=6, out_channels=8, kernel_size=1)
    new, _ = lt.CP(fw, rank=2, n_iter_max=3, remove_pointwise=remove_pointwise).transform_layer(layer)
    assert len(new) == count


def test_cp_rank_above_the_widths_is_kept(lt, fw):
    layer = pd.conv(in_channels=3, out_channels=4)
    new, _ = lt.CP(fw, rank=(6, 6), n_iter_max=3, strictly_size_decreasing=False).transform_layer(layer)
    assert [l.out_channels for l in new] == [6, 6, 6, 4]


def test_cp_of_transposed_convolution(lt, fw):
    layer = pd.conv(pd.ConvT2D, in_channels=3, out_channels=4, stride=2)
    new, _ = lt.CP(fw, rank=2, n_iter_max=3, strictly_size_decreasing=False).transform_layer(layer)
    assert [type(l) for l in new] == [pd.Conv2D, pd.ConvT2D, pd.ConvT2D, pd.Conv2D]
    assert weight_shapes(new)[1:3] == [(2, 1, 3, 1), (2, 1, 1, 3)]
    assert pd.run(new, torch.randn(1, 3, 5, 5)).shape == pd.run(layer, torch.randn(1, 3, 5, 5)).shape


# -------------------------------------------------------------------------------- SVD

def test_svd_worked_example(lt, fw):
    assert lt.SVDLinear(fw, rank=64).estimate_size(pd.Dense.build(1024, 512)) == 102400
    # the same layout at an eighth of the widths (the factorisation itself is slow here)
    layer = pd.Dense.build(128, 64)
    op = lt.SVDLinear(fw, rank=8)
    new, _ = op.transform_layer(layer)
    u, s, v = new
    assert weight_shapes(new) == [(8, 128), (8, 8), (64, 8)]
    np.testing.assert_array_equal(s.weights, np.diag(np.diag(s.weights)))
    assert u.bias is None and s.bias is None
    np.testing.assert_array_equal(v.bias, layer.bias)
    assert block_size_without_bias(new) == op.estimate_size(layer) == 64 * 8 + 128 * 8 + 8 * 8


def test_svd_rank_is_cut_to_the_smaller_width(lt, fw):
    assert tuple(lt.SVDLinear(fw, rank=64)._modify_rank(pd.Dense.build(512, 10))) == (10, 10)


@pytest.mark.parametrize("use_bias", [True, False])
def test_full_rank_svd_keeps_the_function(lt, fw, use_bias):
    layer = pd.Dense.build(6, 4, use_bias=use_bias)
    new, _ = lt.SVDLinear(fw, rank=4, strictly_size_decreasing=False).transform_layer(layer)
    assert [l.use_bias for l in new] == [False, False, use_bias]
    x = torch.randn(3, 6)
    assert torch.allclose(pd.run(new, x), pd.run(layer, x), atol=1e-4)


@pytest.mark.parametrize("cls", ["CP", "SVDLinear"])
def test_single_rank_factorisations_take_a_pair_only_when_equal(lt, fw, cls):
    op = getattr(lt, cls)(fw, rank=(8, 8))
    assert tuple(op._modify_rank(pd.Dense.build(32, 32))) == (8, 8)
    with pytest.raises(AssertionError, match="Only a tuple of equal ints is allowed"):
        getattr(lt, cls)(fw, rank=(8, 4))


@pytest.mark.parametrize("make, op", [
    (lambda: pd.conv(in_channels=16, out_channels=32, kernel_size=3), lambda lt, fw: lt.Tucker(fw, rank=(8, 4))),
    (lambda: pd.conv(in_channels=16, out_channels=32, kernel_size=3), lambda lt, fw: lt.CP(fw, rank=8)),
    (lambda: pd.Dense.build(40, 30), lambda lt, fw: lt.SVDLinear(fw, rank=5)),
])
def test_reduced_rank_shrinks_as_estimated(lt, fw, make, op):
    layer = make()
    operator = op(lt, fw)
    new, _ = operator.transform_layer(layer)
    assert block_size_without_bias(new) == operator.estimate_size(layer) < pd.size(layer)


def test_constructors_reject_unknown_keywords(lt, fw):
    with pytest.raises(TypeError):
        lt.SVDLinear(fw, rank=4, init_method="svd")
    with pytest.raises(TypeError):
        lt.Tucker(fw, rank=4, n_iter_max=3)
    op = lt.Tucker(fw, 4, False, init_method="random", remove_pointwise=True, raise_scipy=True)
    assert (op.rank, op.strictly_size_decreasing, op.init_method, op.remove_pointwise, op.raise_scipy) == \
        (4, False, "random", True, True)


def test_rank_assertions_disappear_under_optimize():
    code = ("from zorvat.core.forge.primitives import _layer_transforms as lt\n"
            "op = lt.CP(None, rank=(8, 4))\n"
            "print(tuple(op._modify_rank(None)))\n")
    done = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, env=os.environ.copy())
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "(4, 4)"
