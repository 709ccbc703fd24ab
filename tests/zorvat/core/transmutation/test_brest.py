"""EVBMF rank estimation: ranks recovered from noisy low-rank weights, the fallback
ratio, and what the estimator refuses."""
import math

import numpy as np
import pytest

from zorvat.core.transmutation import brest


def low_rank(shape, rank, noise, seed):
    rng = np.random.default_rng(seed)
    signal = rng.standard_normal((shape[0], rank)) @ rng.standard_normal((rank, shape[1]))
    return (signal + noise * signal.std() * rng.standard_normal(shape)).astype(np.float32)


@pytest.mark.parametrize("rank", [5, 10, 20])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_recovers_the_rank_of_a_noisy_matrix(rank, seed):
    ranks = brest.evbmf_rank_estimator(low_rank((64, 48), rank, 0.05, seed), rank_ratio_if_EVBMF_fails=0.2)
    assert all(abs(r - rank) <= 1 for r in ranks), ranks


def test_each_channel_axis_gets_the_rank_of_its_own_unfolding():
    # A Tucker-structured kernel: rank 6 over the outputs, 4 over the inputs.
    rng = np.random.default_rng(0)
    weights = np.einsum("abkl,oa,ib->oikl", rng.standard_normal((6, 4, 3, 3)), rng.standard_normal((32, 6)),
                        rng.standard_normal((24, 4)))
    weights += 0.05 * weights.std() * rng.standard_normal(weights.shape)
    assert brest.evbmf_rank_estimator(weights.astype(np.float32), rank_ratio_if_EVBMF_fails=0.5) == (6, 4)


@pytest.mark.parametrize("weights, expected", [
    (np.ones((10, 20)), (1, 1)),
    (np.arange(200.0).reshape(10, 20), (2, 2)),
    # a rank-5 product rounded to float32: the rounding left behind is not a component
    (low_rank((64, 48), 5, 0.0, 0), (5, 5)),
])
def test_exact_low_rank(weights, expected):
    assert brest.evbmf_rank_estimator(weights) == expected


@pytest.mark.parametrize("weights, ratio, expected", [
    (np.zeros((64, 48, 3, 3)), 0.2, (13, 10)),                  # no component at all
    (np.full((8, 6), np.nan), 0.5, (4, 3)),                     # values that are not finite
    (np.random.default_rng(0).standard_normal((64, 48)), 0.25, (16, 12)),  # pure noise
    (np.zeros((10, 20)), 0.3, (3, 6)),                          # 0.3 * 10 is 3, not 3.0000000000000004 -> 4
    (np.zeros((20, 48)), 0.2, (4, 10)),                         # 0.2 * 20 is 4
    (np.zeros((48, 64)), 0.01, (1, 1)),                         # never below 1
    (np.zeros((7, 3)), 1, (7, 3)),                              # the whole axis
])
def test_fallback_ratio(weights, ratio, expected):
    assert brest.evbmf_rank_estimator(weights, rank_ratio_if_EVBMF_fails=ratio) == expected


def test_ranks_are_plain_python_ints():
    for weights in (low_rank((64, 48), 5, 0.05, 0), np.zeros((6, 4, 3, 3))):
        ranks = brest.evbmf_rank_estimator(weights)
        assert type(ranks) is tuple and [type(r) for r in ranks] == [int, int]


def test_default_fallback_ratio_is_a_fifth():
    assert brest.evbmf_rank_estimator(np.zeros((10, 25))) == (2, 5)


@pytest.mark.parametrize("weights, ratio, error, names", [
    ([[1.0, 2.0], [3.0, 4.0]], 0.2, TypeError, "weights"),
    (np.zeros(5), 0.2, ValueError, "weights"),
    (np.float32(1.5), 0.2, TypeError, "weights"),
    (np.zeros((0, 4)), 0.2, ValueError, "weights"),
    (np.zeros((3, 4), dtype=complex), 0.2, TypeError, "weights"),
    (np.zeros((3, 4), dtype=object), 0.2, TypeError, "weights"),
    (np.zeros((3, 4), dtype=bool), 0.2, TypeError, "weights"),
    (np.zeros((3, 4)), 0, ValueError, "rank_ratio_if_EVBMF_fails"),
    (np.zeros((3, 4)), 1.5, ValueError, "rank_ratio_if_EVBMF_fails"),
    (np.zeros((3, 4)), math.nan, ValueError, "rank_ratio_if_EVBMF_fails"),
    (np.zeros((3, 4)), "0.2", TypeError, "rank_ratio_if_EVBMF_fails"),
    (np.zeros((3, 4)), True, TypeError, "rank_ratio_if_EVBMF_fails"),
])
def test_refusals_name_the_argument(weights, ratio, error, names):
    with pytest.raises(error, match=names):
        brest.evbmf_rank_estimator(weights, rank_ratio_if_EVBMF_fails=ratio)


def test_on_the_weights_of_a_pytorch_convolution():
    import torch
    from torch import nn

    from zorvat_torch import layers

    rng = np.random.default_rng(0)
    kernel = np.einsum("abkl,oa,ib->oikl", rng.standard_normal((5, 3, 3, 3)), rng.standard_normal((16, 5)),
                       rng.standard_normal((12, 3)))
    native = nn.Conv2d(12, 16, 3)
    with torch.no_grad():
        native.weight.copy_(torch.from_numpy(kernel + 0.02 * kernel.std() * rng.standard_normal(kernel.shape)))
    layer = layers.layer_class_for(native)(native)
    assert brest.evbmf_rank_estimator(layer.weights, rank_ratio_if_EVBMF_fails=0.5) == (5, 3)
