"""Identity replacement and alpha-beta scaling."""
import numpy as np
import pytest

from helpers import primitive_doubles as pd


def test_identity_replacement(lt, fw):
    layer = pd.conv()
    weights = layer.weights.copy()
    op = lt.IdentityReplace(fw)
    assert op.estimate_size(layer) == 0 and op.estimate_size(pd.Dense.build(3, 2)) == 0
    new, side = op.transform_layer(layer)
    assert isinstance(new, pd.Identity) and new is not layer and side is None
    np.testing.assert_array_equal(layer.weights, weights)


@pytest.mark.parametrize("make", [lambda: pd.Dense.build(2, 3), lambda: pd.conv(in_channels=4, out_channels=8)])
def test_scaling_multiplies_each_output_channel(lt, fw, make):
    layer = make()
    weights, bias = layer.weights.copy(), layer.bias.copy()
    alpha = np.arange(1, weights.shape[0] + 1, dtype=np.float64)
    op = lt.AlphaBetaScaleLayer(fw, alpha=alpha)
    assert op.estimate_size(layer) == pd.size(layer)
    new, side = op.transform_layer(layer)
    assert new is layer and side is None
    expected = weights * alpha.reshape((-1,) + (1,) * (weights.ndim - 1))
    np.testing.assert_allclose(layer.weights, expected, rtol=1e-6)
    assert layer.weights.dtype == np.float32
    np.testing.assert_array_equal(layer.bias, bias)


def test_beta_replaces_the_bias(lt, fw):
    layer = pd.Dense.build(2, 3)
    beta = np.array([7.0, 8.0, 9.0])
    lt.AlphaBetaScaleLayer(fw, alpha=np.ones(3), beta=beta, axis=0).transform_layer(layer)
    np.testing.assert_array_equal(layer.bias, beta)


@pytest.mark.parametrize("alpha", [None, np.ones(2)])
def test_unfit_alpha_leaves_the_layer_unchanged(lt, fw, alpha):
    layer = pd.Dense.build(2, 3)
    weights = layer.weights.copy()
    with pytest.raises(Exception):
        lt.AlphaBetaScaleLayer(fw, alpha=alpha).transform_layer(layer)
    np.testing.assert_array_equal(layer.weights, weights)


# `axis` was stored and ignored: axis 1 scaled the output channels all the same.
@pytest.mark.parametrize("axis", [1, -1])
def test_scaling_runs_along_the_given_axis(lt, fw, axis):
    layer = pd.Dense.build(2, 2)
    weights = layer.weights.copy()
    alpha = np.array([2.0, 3.0])
    lt.AlphaBetaScaleLayer(fw, alpha=alpha, axis=axis).transform_layer(layer)
    np.testing.assert_allclose(layer.weights, weights * alpha.reshape(1, 2), rtol=1e-6)


@pytest.mark.parametrize("axis, alpha, error, message", [
    (4, np.ones(6), ValueError, r"^axis must be an axis of the weights of the Conv2D \(shape \(6, 4, 3, 3\)\), got 4$"),
    (True, np.ones(6), TypeError, "^axis must be an integer, not bool$"),
    (1, np.ones(6), ValueError, r"^alpha must hold one factor per entry of axis 1 of the weights \(4\), got shape "
                                r"\(6,\)$"),
    (0, np.ones((6, 1)), ValueError, r"got shape \(6, 1\)$"),
])
def test_scaling_refusals_name_axis_and_alpha(lt, fw, axis, alpha, error, message):
    layer = pd.conv(in_channels=4, out_channels=6)
    weights = layer.weights.copy()
    with pytest.raises(error, match=message):
        lt.AlphaBetaScaleLayer(fw, alpha=alpha, axis=axis).transform_layer(layer)
    np.testing.assert_array_equal(layer.weights, weights)
