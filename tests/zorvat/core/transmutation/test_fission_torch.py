"""The three-bin decomposer on real PyTorch models, through the real operator
registry: smaller models that still run, recorded changes that replay."""
import pytest
import torch
from torch import nn

from zorvat.core.forge import Forge
from zorvat.core.transmutation import fission
from zorvat.core.transmutation.fission import Decomposer

from helpers.forge_doubles import debug_lines
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401
from zorvat_torch.framework import TorchFramework
from zorvat_torch.model import TorchModel

pytestmark = pytest.mark.usefixtures("one_torch_thread")


def classifier_cnn():
    """conv(3->16) conv(16->16) conv(16->16) conv(16->16) pool flatten linear(16->10)."""
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(), nn.Conv2d(16, 16, 3, padding=1), nn.ReLU(),
                         nn.Conv2d(16, 16, 3, padding=1), nn.ReLU(), nn.Conv2d(16, 16, 3, padding=1), nn.ReLU(),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(16, 10))


def inputs():
    return torch.randn(2, 3, 8, 8, generator=torch.Generator().manual_seed(1))


def parameters(model):
    return sum(p.numel() for p in model.native_model.parameters())


def decomposer(a, b, **kwargs):
    # "il_ill": the convolutions and the classifier.
    settings = dict(cp_rank_estimator=4, tucker_rank_estimator=0.3, linear_rank_estimator=(0.5, 0.3),
                    layer_getter="il_ill")
    settings.update(kwargs)
    return Decomposer(Forge(TorchFramework()), a, b, **settings)


def test_decomposition_shrinks_a_cnn_that_still_runs():
    reference = TorchModel(classifier_cnn())
    model = reference.clone()
    with debug_lines(fission.logger) as lines:
        result = decomposer(0.2, 0.6).decompose(model, verbose=True)
    assert result is model
    # Five selected layers: one untouched, two Tucker, the last convolution and the classifier in the CP bin.
    assert lines[0] == ("DEBUG", "Methods [None, 'tucker', 'tucker', 'cp', 'svd']")
    assert lines[1] == ("DEBUG", "Ranks [None, (7, 7), (7, 7), (4, 4), (1, 1)]")
    assert [entry.name for entry in model._changelog] == ["tucker", "tucker", "cp", "svd"]
    assert parameters(model) < parameters(reference)
    model.native_model.eval()
    with torch.no_grad():
        assert model.native_model(inputs()).shape == (2, 10)


def test_svd_middle_bin_replays_from_a_pickle(tmp_path):
    model = TorchModel(classifier_cnn())
    decomposer(0.0, 1.0, before_b="svd").decompose(model)
    # Pivots (0, 1): every selected layer lands in the middle bin.
    assert [entry.name for entry in model._changelog] == ["svd2l"] * 4 + ["svd"]
    path = str(tmp_path / "model.pkl")
    model.save_as("pkl", path=path, model_args=inputs())

    rebuilt = TorchModel(classifier_cnn()).load_from_pkl(path, Forge(TorchFramework()))

    assert [type(layer).__name__ for layer in rebuilt.flat_view()] == \
        [type(layer).__name__ for layer in model.flat_view()]
    model.native_model.eval(), rebuilt.native_model.eval()
    with torch.no_grad():
        torch.testing.assert_close(rebuilt.native_model(inputs()), model.native_model(inputs()))


def test_lazy_decomposition_with_evbmf_ranks():
    reference = TorchModel(classifier_cnn())
    model = reference.clone()
    applied = Decomposer(Forge(TorchFramework()), 0.0, 1.0, tucker_rank_estimator="evbmf", linear_rank_estimator=2,
                         layer_getter="il_ill")
    applied.lazy_decompose(model, methods=[None, "tucker", None, "cp", None])
    assert [entry.name for entry in model._changelog] == ["tucker", "cp"]
    assert parameters(model) < parameters(reference)
    with torch.no_grad():
        assert model.native_model(inputs()).shape == (2, 10)
