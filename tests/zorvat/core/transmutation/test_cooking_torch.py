"""Rank cooking on real PyTorch models, through the real operator registry: cooked
blocks have the scaled ranks and the model still runs."""
import numpy as np
import pytest
import torch
from torch import nn

from zorvat.core.forge import Forge
from zorvat.core.transmutation import brest
from zorvat.core.transmutation.cooking import EVBMFScale, RankCooking
from zorvat.core.transmutation.fission import Decomposer, FixedRank, decompose

from helpers.fission_doubles import CountingRank, EVBMFStub
from helpers.forge_doubles import ListGetter
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401
from zorvat_torch.framework import TorchFramework
from zorvat_torch.model import TorchModel

pytestmark = pytest.mark.usefixtures("one_torch_thread")


def cnn():
    """conv(16->32) relu conv(32->32) pool flatten linear(32->10)."""
    torch.manual_seed(0)
    return TorchModel(nn.Sequential(nn.Conv2d(16, 32, 3, padding=1), nn.ReLU(), nn.Conv2d(32, 32, 3, padding=1),
                                    nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(32, 10)))


def forge():
    return Forge(TorchFramework())


def shapes(model):
    return [tuple(layer.weights.shape) for layer in model.flat_view() if hasattr(layer, "weights")]


def output(model):
    model.native_model.eval()
    with torch.no_grad():
        return model.native_model(torch.randn(2, 16, 8, 8, generator=torch.Generator().manual_seed(1)))


def tucker_cnn():
    """cnn() with its convolutions Tucker-factorised at ranks (12, 6) and (8, 8), output rank first."""
    model = cnn()
    convolutions = [model.flat_view()[0], model.flat_view()[2]]
    decompose(forge(), model, ["tucker", "tucker"], [(12, 6), (8, 8)], layers=convolutions)
    assert shapes(model) == [(6, 16, 1, 1), (12, 6, 3, 3), (32, 12, 1, 1),
                             (8, 32, 1, 1), (8, 8, 3, 3), (32, 8, 1, 1), (10, 32)]
    return model


def test_cook_halves_the_ranks_of_tucker_blocks():
    model = tucker_cnn()
    before = output(model)
    assert RankCooking(forge(), 0.5).cook(model) is model
    assert shapes(model) == [(3, 16, 1, 1), (6, 3, 3, 3), (32, 6, 1, 1),
                             (4, 32, 1, 1), (4, 4, 3, 3), (32, 4, 1, 1), (10, 32)]
    assert [entry.name for entry in model._changelog][-2:] == ["slicing", "slicing"]
    assert output(model).shape == before.shape == (2, 10)


def test_decomposition_backend_factorises_at_scaled_ranks():
    model = cnn()
    decomposer = Decomposer(forge(), 0.0, 1.0, tucker_rank_estimator=FixedRank(8))
    cooked = RankCooking(forge(), 0.5, decomposer=decomposer).cook(model)
    assert cooked is model
    assert [entry.name for entry in model._changelog] == ["tucker", "tucker"]
    assert shapes(model) == [(4, 16, 1, 1), (4, 4, 3, 3), (32, 4, 1, 1),
                             (4, 32, 1, 1), (4, 4, 3, 3), (32, 4, 1, 1), (10, 32)]
    assert output(model).shape == (2, 10)


def test_a_temperature_pair_is_input_side_first_for_slicing_and_output_side_first_for_decomposition():
    # Halving the input-side rank of a Tucker (12, 6) block on the 16 -> 32 convolution, both ways.
    halved = [(3, 16, 1, 1), (12, 3, 3, 3), (32, 12, 1, 1)]
    sliced = tucker_cnn()
    block = sliced.layer_group[0]
    RankCooking(forge(), None).lazy_cook(sliced, temperatures=[(0.5, 1)], layers=[block])
    assert shapes(sliced)[:3] == halved

    redecomposed = cnn()
    decomposer = Decomposer(forge(), 0.0, 1.0, tucker_rank_estimator=CountingRank((12, 6)),
                            layer_getter=ListGetter(redecomposed.flat_view()[:1]))
    RankCooking(forge(), None, decomposer=decomposer).lazy_cook(redecomposed, temperatures=[(1, 0.5)])
    assert shapes(redecomposed)[:3] == halved
    assert output(sliced).shape == output(redecomposed).shape == (2, 10)


def test_evbmf_share_of_a_transposed_convolution_pairs_each_rank_with_its_axis(monkeypatch):
    # The weights hold the input axis first (16, 64, 3, 3); the estimator answers output first.
    stub = EVBMFStub((16, 8))
    monkeypatch.setattr(brest, "evbmf_rank_estimator", stub)
    layer = TorchModel(nn.Sequential(nn.ConvTranspose2d(16, 64, 3))).flat_view()[0]
    assert np.allclose(EVBMFScale()([layer], 1.0), [(16 / 64 + 8 / 16) / 2])
    assert stub.calls[0][0] == (64, 16, 3, 3)
