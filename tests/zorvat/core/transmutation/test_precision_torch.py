"""Quantization of real PyTorch models through the operator registry: only 2-D
convolutions are quantized, the quantized model runs, and it replays from its
pickle."""
import pytest
import torch
from torch import nn

from zorvat.core.forge import Forge
from zorvat.core.transmutation.precision import FORGE_MAP, ABQuantizer, Quantizer
from zorvat.framework.network import isquantized
from zorvat_torch.framework import TorchFramework
from zorvat_torch.model import TorchModel

from helpers.surgeon_sessions import one_torch_thread  # noqa: F401

pytestmark = pytest.mark.usefixtures("one_torch_thread")

LSQ_8 = {k: v for k, v in FORGE_MAP["lsq_8"].items() if k != "method"}


def mixed_cnn():
    """conv(3->8), transposed conv(8->8), conv(8->8), linear(8->4)."""
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(), nn.ConvTranspose2d(8, 8, 3, padding=1), nn.ReLU(),
                         nn.Conv2d(8, 8, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(),
                         nn.Linear(8, 4))


def conv_cnn():
    """Three convolutions (3->8->8->8) and a linear classifier."""
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 8, 3, padding=1), nn.ReLU(),
                         nn.Conv2d(8, 8, 1), nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 4))


def quantized_flags(model):
    """isquantized of each layer that has weights, in flat-view order."""
    return [isquantized(layer) for layer in model.flat_view() if hasattr(layer.native_layer, "weight")]


def inputs():
    return torch.randn(4, 3, 8, 8, generator=torch.Generator().manual_seed(1))


def test_only_the_2d_convolutions_get_operations():
    model = TorchModel(mixed_cnn())
    # "il_ill": every convolution, the transposed one included, and the classifier.
    quantizer = Quantizer(Forge(TorchFramework()), q_params=FORGE_MAP["lsq_8"], layer_getter="il_ill")
    operations = quantizer.build_generator().generate(model)
    assert [type(o.layer).__name__ for o in operations] == ["TorchConvolution2D", "TorchConvolutionTranspose2D",
                                                             "TorchConvolution2D", "TorchLinear"]
    assert [(o.name, o.params) for o in operations] == [("lsq", LSQ_8), (None, {}), ("lsq", LSQ_8), (None, {})]


def test_three_bin_quantization_runs_and_replays_from_its_pickle(tmp_path):
    model = TorchModel(conv_cnn())
    result = ABQuantizer(Forge(TorchFramework()), 1, 2, absolute_ab=True).quantize(model)
    assert result is model
    assert quantized_flags(model) == [False, True, True, False]
    assert [(e.fview_idx, e.name, e.params["wbits"]) for e in model._changelog] == [(2, "lsq", 8), (4, "lsq", 2)]

    native, x = model.native_model, inputs()
    native.train()
    native(x)                           # the first training batch sets the step sizes
    native.eval()
    with torch.no_grad():
        out = native(x)
    assert out.shape == (4, 4) and torch.isfinite(out).all()

    path = str(tmp_path / "quantized.pkl")
    model.save_as("pkl", path=path, model_args=x)
    rebuilt = TorchModel(conv_cnn()).load_from_pkl(path, Forge(TorchFramework()))
    assert quantized_flags(rebuilt) == [False, True, True, False]
    rebuilt.native_model.eval()
    with torch.no_grad():
        torch.testing.assert_close(rebuilt.native_model(x), out)
