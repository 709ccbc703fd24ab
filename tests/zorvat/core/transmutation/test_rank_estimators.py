"""Rank estimators: the budget formulas of the alpha-size estimator, the shares
and EVBMF estimates, the mixing and rank-multiple steps of every call, and the
factory that turns configuration values into estimators."""
import numpy as np
import pytest
from torch import nn

from zorvat.core.transmutation import brest, fission
from zorvat.core.transmutation.fission import (AlphaSizeRank, EVBMFRank, FixedRank, MaxEVBMFRank, RankEstimator,
                                               ScaledRank)

from helpers.fission_doubles import EVBMFStub, conv, linear
from helpers.forge_doubles import debug_lines
from helpers.tinyframework import NativeBN, TinyBatchNorm2D


class Preset(RankEstimator):
    """Estimates the ranks it was given, whatever the weights."""

    def __init__(self, ranks, **kwargs):
        super().__init__(**kwargs)
        self.ranks = ranks

    def estimate(self, weights):
        return self.ranks


@pytest.fixture
def evbmf(monkeypatch):
    stub = EVBMFStub((10, 3))
    monkeypatch.setattr(brest, "evbmf_rank_estimator", stub)
    return stub


# ----------------------------------------------------------------- alpha size


@pytest.mark.parametrize("shape, alpha, three_layers, two_layers", [
    ((100, 50), 1.0, (28, 28), 33),
    ((64, 32, 3, 3), 0.5, (27, 27), 26),
    ((256, 16, 3, 3), 1.0, (91, 16), 92),    # the common rank 50 exceeds the input size only
    ((16, 256, 3, 3), 1.0, (16, 91), 15),
    ((2, 2), 8.0, (2, 2), 8),                # the common rank 4 exceeds both sizes
    ((64, 64, 1, 1), 0.25, (7, 7), 8),
    ((3, 1), 8.75, (6, 1), 6),               # 3 equals O: only the input side is replaced, and r0 exceeds O
    ((100, 50), 0.0, (1, 1), 1),             # never below 1
    ((100, 50), 1, (28, 28), 33),            # an integer share
])
def test_alpha_size_budget(shape, alpha, three_layers, two_layers):
    weights = np.zeros(shape)
    assert AlphaSizeRank(alpha).estimate(weights) == three_layers
    assert AlphaSizeRank(alpha, for_two_layers=True).estimate(weights) == two_layers


# Every kernel torch's convolutions take: the budget counts the kernel's taps, whatever their layout, so a share of
# the layer is a share of its parameters for a 3x1, a 1-D or a 3-D kernel as for a square one.
@pytest.mark.parametrize("shape", [(64, 32, 3, 1), (64, 32, 1, 3), (48, 32, 3, 5), (32, 16, 5), (16, 64, 1),
                                   (32, 16, 3, 3, 3), (32, 32, 1, 3, 3)])
@pytest.mark.parametrize("alpha", [0.1, 0.5])
def test_alpha_size_keeps_every_kernel_within_its_budget(shape, alpha):
    o, i, taps = shape[0], shape[1], int(np.prod(shape[2:]))
    budget = alpha * o * i * taps
    r0, r1 = AlphaSizeRank(alpha).estimate(np.zeros(shape))
    assert 1 <= r0 <= o and 1 <= r1 <= i and i * r1 + taps * r0 * r1 + o * r0 <= budget
    # The next rank up would overrun it: the budget is spent, not merely kept.
    assert i * (r1 + 1) + taps * (r0 + 1) * (r1 + 1) + o * (r0 + 1) > budget
    rank = AlphaSizeRank(alpha, for_two_layers=True).estimate(np.zeros(shape))
    assert 1 <= rank and rank * (i * taps + o) <= budget < (rank + 1) * (i * taps + o)


@pytest.mark.parametrize("native", [nn.Conv1d(16, 32, 5), nn.Conv2d(16, 32, (3, 1)), nn.Conv3d(8, 16, 3),
                                    nn.ConvTranspose2d(16, 32, 3)], ids=lambda m: type(m).__name__)
def test_alpha_size_call_on_every_torch_convolution(native):
    from zorvat_torch.model import TorchModel
    layer = TorchModel(nn.Sequential(native)).flat_view()[0]
    ranks = AlphaSizeRank(0.5)(layer)
    assert len(ranks) == 2 and all(type(r) is int and r >= 1 for r in ranks)


def test_alpha_size_call_on_layers():
    assert AlphaSizeRank(1.0)(linear(100, 50)) == (28, 28)
    assert AlphaSizeRank(0.5)(conv(64, 32)) == (27, 27)
    # The two-layer form stays one rank, also when moved to a multiple.
    rank = AlphaSizeRank(1.0, for_two_layers=True, rank_multiple=8)(linear(100, 50))
    assert rank == 32 and type(rank) is int
    ranks = AlphaSizeRank(1.0, rank_multiple=8)(linear(100, 50))
    assert ranks == (32, 32) and all(type(r) is int for r in ranks)


@pytest.mark.parametrize("call, error, message", [
    (lambda: AlphaSizeRank().estimate(np.zeros((4, 4, 3, 3, 3, 3))), ValueError, "^Invalid weight matrix shape size$"),
    (lambda: AlphaSizeRank().estimate(np.zeros(3)), ValueError, "^Invalid weight matrix shape size$"),
    (lambda: AlphaSizeRank()(TinyBatchNorm2D(NativeBN(4))), AssertionError, "^Only implemented for convolutions and linear layers$"),
    (lambda: AlphaSizeRank(-1.0).estimate(np.zeros((4, 4))), ValueError, "^alpha must be a finite share"),
    (lambda: AlphaSizeRank(float("nan")).estimate(np.zeros((4, 4))), ValueError, "^alpha must be a finite share"),
    (lambda: AlphaSizeRank("big").estimate(np.zeros((4, 4))), TypeError, "^alpha must be a number, not str$"),
    (lambda: AlphaSizeRank().estimate(np.zeros((0, 4))), ValueError, "^weights must have no empty axis"),
    (lambda: AlphaSizeRank(mixing="median"), AssertionError, "^mixing must be None, 'mean', 'min' or 'max', not 'median'$"),
])
def test_alpha_size_refusals(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_alpha_size_never_mixes():
    assert AlphaSizeRank(0.5, mixing="max").mixing is None
    assert AlphaSizeRank(1.0, mixing="max")(conv(256, 16)) == (91, 16)


@pytest.mark.parametrize("args, expected", [
    ((50, 100, 1, 5000.0), 28),
    ((32, 64, 3, 9216.0), 27),
    ((1, 3, 1, 26.25), 3),
    ((1, 1, 1, 0.0), 1),
])
def test_solve_for_r(args, expected):
    assert AlphaSizeRank.solve_for_r(*args) == expected


@pytest.mark.parametrize("args, expected", [
    ((16, 256, 3, 36864.0, True), 91),     # input rank fixed at 16, output rank solved again
    ((256, 16, 3, 36864.0, False), 91),    # output rank fixed at 16, input rank solved again
    ((1, 3, 1, 26.25, True), 6),
    ((10, 10, 1, 5.0, True), 1),           # a negative numerator gives 1
])
def test_find_other_r(args, expected):
    assert AlphaSizeRank.find_other_r(*args) == expected


def test_budget_formulas_refuse_what_has_no_rank():
    with pytest.raises(ValueError, match="solve_for_r.* gives no finite rank"):
        AlphaSizeRank.solve_for_r(1, 1, 0, 5.0)     # no kernel: a division by zero
    with pytest.raises(TypeError, match="^s must be a number, not str$"):
        AlphaSizeRank.find_other_r(1, 1, 1, "s", True)


# ---------------------------------------------------------- shares, mixing


@pytest.mark.parametrize("scale, shape, expected", [
    (0.25, (64, 32, 3, 3), (16, 8)),
    (0.25, (10, 3), (3, 1)),
    (0, (10, 3), (0, 0)),                  # no lower bound
    (0.2, (64, 32, 3, 3), (13, 7)),
])
def test_scaled_rank(scale, shape, expected):
    assert ScaledRank(scale).estimate(np.zeros(shape)) == expected


def test_scaled_rank_refusals():
    with pytest.raises(ValueError, match=r"^weights must have an output and an input axis, got shape \(3,\)$"):
        ScaledRank(0.5).estimate(np.zeros(3))
    with pytest.raises(TypeError, match="^scale must be a number, not str$"):
        ScaledRank("x").estimate(np.zeros((4, 4)))


@pytest.mark.parametrize("ranks, mixing, rank_multiple, expected", [
    ((13, 6), "mean", 1, (10, 10)),         # ceil(9.5)
    ((13, 7), "mean", 1, (10, 10)),
    ([13, 7], "min", 1, (7, 7)),
    ([13, 7], "max", 1, (13, 13)),
    ([13, 7], None, 1, [13, 7]),             # no mixing: the estimate's own shape
    ((13, 7), None, 4, (12, 8)),
    ((13, 7), "min", 4, (8, 8)),
    ((np.int64(13), np.int64(7)), None, 1, (13, 7)),
])
def test_call_mixes_then_moves_to_multiples(ranks, mixing, rank_multiple, expected):
    result = Preset(ranks, mixing=mixing, rank_multiple=rank_multiple)(conv(4, 4))
    assert result == expected and type(result) is type(expected)
    assert all(type(rank) is int for rank in result)   # numpy integers would print as np.int64(13)


def test_mixing_is_checked_at_construction_and_at_each_call():
    with pytest.raises(AssertionError):
        FixedRank(4, mixing="median")
    estimator = Preset((13, 7))
    estimator.mixing = "median"
    with pytest.raises(ValueError, match="^Unknown rank mixing median$"):
        estimator(conv(4, 4))


def test_fixed_rank_ignores_the_weights():
    assert FixedRank(8).estimate(None) == (8, 8)
    assert FixedRank(8)(linear(3, 2)) == (8, 8)


# --------------------------------------------------------------------- EVBMF


def test_evbmf_rank_calls_the_outside_estimator(evbmf):
    with debug_lines(fission.logger) as lines:
        assert EVBMFRank(rank_ratio_if_EVMBF_fails=0.35)(conv(64, 32)) == (10, 3)
    assert evbmf.calls == [((64, 32, 3, 3), 0.35)]
    assert lines == [("DEBUG", "Computed EVBMF ranks (10, 3)")]
    default = EVBMFRank()
    assert (default.rank_ratio_if_EVMBF_fails, default.mixing, default.rank_multiple) == (0.2, None, 1)


def test_max_evbmf_rank_raises_evbmf_ranks_to_the_floor(evbmf):
    assert MaxEVBMFRank(0.2).estimate(np.zeros((64, 32, 3, 3))) == [13, 7]
    assert MaxEVBMFRank(0.2, mixing="min")(conv(64, 32)) == (7, 7)
    evbmf.ranks = (20, 3)
    assert MaxEVBMFRank(0.2, rank_ratio_if_EVMBF_fails=0.5)(conv(64, 32)) == [20, 7]
    assert evbmf.calls[-1][1] == 0.5
    with pytest.raises(TypeError):
        MaxEVBMFRank()


def test_evbmf_on_real_weights_gives_plain_ints():
    ranks = EVBMFRank()(conv(16, 8))
    assert len(ranks) == 2 and all(type(rank) is int and 1 <= rank for rank in ranks)


def test_transposed_convolutions_are_read_output_first(evbmf):
    # Native layout of a transposed convolution: (in_channels, out_channels, kh, kw).
    from zorvat_torch.model import TorchModel
    layer = TorchModel(nn.Sequential(nn.ConvTranspose2d(4, 12, 3))).flat_view()[0]
    assert layer.weights.shape == (4, 12, 3, 3)
    assert ScaledRank(0.5)(layer) == (6, 2)
    EVBMFRank()(layer)
    assert evbmf.calls[-1][0] == (12, 4, 3, 3)
    grouped = TorchModel(nn.Sequential(nn.ConvTranspose2d(4, 4, 3, groups=4))).flat_view()[0]
    assert ScaledRank(1.0)(grouped) == (4, 1)


# ------------------------------------------------------------------- factory


def test_factory():
    fixed = RankEstimator.factory(8, mixing="min", rank_multiple=4)
    assert type(fixed) is FixedRank and (fixed.rank, fixed.mixing, fixed.rank_multiple) == (8, "min", 4)
    assert type(RankEstimator.factory(True)) is FixedRank          # a boolean counts as an integer
    assert type(RankEstimator.factory(np.int64(3))) is FixedRank
    alpha = RankEstimator.factory(0.5, rank_multiple=2)
    assert type(alpha) is AlphaSizeRank and (alpha.alpha, alpha.rank_multiple) == (0.5, 2)
    assert type(RankEstimator.factory("evbmf")) is EVBMFRank
    capped = RankEstimator.factory("max_evbmf", mixing="mean")
    assert type(capped) is MaxEVBMFRank and capped.mixing == "mean"
    assert (capped.max_rank_estimator.scale, capped.rank_ratio_if_EVMBF_fails) == (0.2, 0.2)
    existing = ScaledRank(0.5, mixing="max")
    assert RankEstimator.factory(existing, mixing="min") is existing and existing.mixing == "max"


@pytest.mark.parametrize("arg, kwargs, message", [
    ("EVBMF", {}, "^arg 'EVBMF' names no rank estimator; use 'evbmf' or 'max_evbmf'$"),
    ("evbfm", {}, "^arg 'evbfm' names no rank estimator; did you mean 'evbmf'.$"),
    ("weekly", {}, "^arg 'weekly' names no rank estimator; use 'evbmf' or 'max_evbmf'$"),
    (None, {}, "^arg must be a RankEstimator, a whole rank, a size ratio, 'evbmf' or 'max_evbmf', not NoneType$"),
    ((4, 4), {}, "^arg must be a RankEstimator, .* not tuple$"),
    ([4, 4], {}, "^arg must be a RankEstimator, .* not list$"),
    (0.5, {"alpha": 0.2}, "^AlphaSizeRank.. got multiple values for argument 'alpha'$"),
    (8, {"rank": 2}, "^FixedRank.. got multiple values for argument 'rank'$"),
])
def test_factory_refusals(arg, kwargs, message):
    with pytest.raises(TypeError, match=message):
        RankEstimator.factory(arg, **kwargs)


def test_estimators_are_real_python_classes():
    import copy
    import pickle
    estimator = MaxEVBMFRank(0.3, mixing="min", rank_multiple=2)
    again = pickle.loads(pickle.dumps(estimator))
    assert type(again) is MaxEVBMFRank and again.max_rank_estimator.scale == 0.3 and again.mixing == "min"
    assert copy.deepcopy(estimator).rank_multiple == 2
    with pytest.raises(TypeError):
        RankEstimator()              # estimate is abstract
