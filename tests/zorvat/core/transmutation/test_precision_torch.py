"""Quantization of real PyTorch models through the operator registry: only 2-D
convolutions are quantized, the quantized model runs, and it replays from its
pickle; three bins over a graph view grouped by depth."""
import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from zorvat.core.forge import Forge
from zorvat.core.layer_select import LayersGetter
from zorvat.core.transmutation.precision import FORGE_MAP, ABQuantizer, Quantizer
from zorvat.framework.network import isquantized
from zorvat_torch.framework import TorchFramework
from zorvat_torch.data import TorchDataLoader, TorchForwardPass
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


class InnerLinear(nn.Module):
    """conv1 -> conv2 -> conv3 -> fc1 -> fc2: a linear layer inside, away from the ends."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.conv1, self.conv2, self.conv3 = nn.Conv2d(3, 4, 3), nn.Conv2d(4, 4, 3), nn.Conv2d(4, 4, 3)
        self.fc1, self.fc2 = nn.Linear(4 * 2 * 2, 8), nn.Linear(8, 3)

    def forward(self, x):
        x = self.conv3(torch.relu(self.conv2(torch.relu(self.conv1(x)))))
        return self.fc2(torch.relu(self.fc1(torch.flatten(x, 1))))


def forward_pass():
    forward = TorchForwardPass()
    TorchDataLoader(DataLoader(TensorDataset(torch.randn(4, 3, 8, 8), torch.zeros(4)), batch_size=2), forward)
    return forward


@pytest.mark.parametrize("a, b, flags", [
    (0, 0, [False, True, True, False, False]),   # everything in the 2-bit bin: the linear layer is passed over
    (1, 2, [False, False, True, False, False]),
    (3, 3, [False] * 5),
])
def test_three_bins_over_a_depth_view_with_an_inner_linear_layer(a, b, flags):
    model = TorchModel(InnerLinear())
    getter = LayersGetter.factory("g_il_dfo", forward_pass(), run=None)
    names = {id(m): n for n, m in model.native_model.named_modules()}
    assert [[names[id(l.native_layer)] for l in group] for group in getter.get_from_model(model)] == [
        ["conv2"], ["conv3"], ["fc1"]]

    result = ABQuantizer(Forge(TorchFramework()), a, b, absolute_ab=True, layer_getter=getter).quantize(model)
    assert result is model and quantized_flags(model) == flags
    native = model.native_model
    native.train()
    native(inputs())
    native.eval()
    with torch.no_grad():
        assert torch.isfinite(native(inputs())).all()
