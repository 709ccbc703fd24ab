"""Small PyTorch models for batch-norm folding, with batch norms whose running
statistics and affine parameters are far from their initial values (a fresh
batch norm is nearly the identity and would hide a wrong fold).

    native = foldable_net()
    engine_model, splits = parsed(native)
"""
import torch
import torch.nn.functional as F
from torch import nn

from zorvat_torch.framework import TorchFramework

from helpers.torch_data import xy_loader


def trained_statistics(native, seed=0):
    """Random running statistics and affine parameters in every batch norm; eval mode."""
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for module in native.modules():
            if isinstance(module, nn.modules.batchnorm._BatchNorm):
                n = module.num_features
                if module.affine:
                    module.weight.copy_(torch.rand(n, generator=g) * 1.5 + 0.5)
                    module.bias.copy_(torch.rand(n, generator=g) * 2 - 1)
                if module.track_running_stats:
                    module.running_mean.copy_(torch.rand(n, generator=g) * 2 - 1)
                    module.running_var.copy_(torch.rand(n, generator=g) * 1.5 + 0.5)
    return native.eval()


def framework():
    fw = TorchFramework()
    fw.initialize({"device": "cpu"})
    return fw


def parsed(native, fw=None):
    """(engine model, data splits) of `native`, whose inputs are (N, 1, 8, 8) images."""
    fw = fw or framework()
    return fw.parse_model(native, {"model_name": "fold"}), fw.create_dl({"train": xy_loader()})


def images(batch=3):
    return torch.randn(batch, 1, 8, 8, generator=torch.Generator().manual_seed(7))


# ---------------------------------------------------------------- foldable


def foldable_net():
    """conv(+bias) bn relu, conv(no bias) bn relu, pool flatten, linear bn1d: three folds."""
    torch.manual_seed(0)
    return trained_statistics(nn.Sequential(
        nn.Conv2d(1, 4, 3, padding=1), nn.BatchNorm2d(4), nn.ReLU(),
        nn.Conv2d(4, 6, 3, padding=1, bias=False), nn.BatchNorm2d(6), nn.ReLU(),
        nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(6, 5), nn.BatchNorm1d(5)))


class Residual(nn.Module):
    """stem conv -> bn0, whose conv also feeds the shortcut (no fold); then a block
    conv1 bn1 relu conv2 bn2 added to its input (both fold)."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(1)
        self.stem = nn.Conv2d(1, 4, 3, padding=1)
        self.bn0 = nn.BatchNorm2d(4)
        self.conv1 = nn.Conv2d(4, 4, 3, padding=1)
        self.bn1 = nn.BatchNorm2d(4)
        self.conv2 = nn.Conv2d(4, 4, 3, padding=1)
        self.bn2 = nn.BatchNorm2d(4)

    def forward(self, x):
        y = self.stem(x)
        x = self.bn0(y) + y
        return x + self.bn2(self.conv2(F.relu(self.bn1(self.conv1(x)))))


# --------------------------------------------------------------- unfoldable


class ReluBetween(nn.Module):
    def __init__(self):
        super().__init__()
        torch.manual_seed(2)
        self.conv = nn.Conv2d(1, 4, 3)
        self.bn = nn.BatchNorm2d(4)

    def forward(self, x):
        return self.bn(F.relu(self.conv(x)))


class OutOfOrder(nn.Module):
    """Declared first, second, bn; run first, bn, second: the batch norm is the first one's."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(3)
        self.first = nn.Conv2d(1, 4, 3)
        self.second = nn.Conv2d(4, 4, 3)
        self.bn = nn.BatchNorm2d(4)

    def forward(self, x):
        return self.second(self.bn(self.first(x)))


class SharedConv(nn.Module):
    """One convolution called twice; a batch norm after its second call."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(4)
        self.conv = nn.Conv2d(4, 4, 3, padding=1)
        self.lift = nn.Conv2d(1, 4, 1)
        self.bn = nn.BatchNorm2d(4)

    def forward(self, x):
        return self.bn(self.conv(self.conv(self.lift(x))))


class SequenceLinear(nn.Module):
    """A linear layer on (N, 8, 8) rows followed by BatchNorm1d(8): the batch norm's
    channels are the rows, not the linear's features, though both number 8."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(5)
        self.linear = nn.Linear(8, 8)
        self.bn = nn.BatchNorm1d(8)

    def forward(self, x):
        return self.bn(self.linear(x.flatten(1, 2)))


class ReturnsItsFeatures(nn.Module):
    """The convolution's output is returned beside the batch norm's."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(9)
        self.conv = nn.Conv2d(1, 4, 3)
        self.bn = nn.BatchNorm2d(4)

    def forward(self, x):
        features = self.conv(x)
        return features, self.bn(features)


def transposed_net():
    torch.manual_seed(6)
    return nn.Sequential(nn.ConvTranspose2d(1, 4, 3), nn.BatchNorm2d(4))


def no_statistics_net():
    torch.manual_seed(7)
    return nn.Sequential(nn.Conv2d(1, 4, 3), nn.BatchNorm2d(4, track_running_stats=False))


class Untraceable(nn.Module):
    """Data-dependent control flow: torch.fx cannot trace it."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(8)
        self.conv = nn.Conv2d(1, 4, 3)
        self.bn = nn.BatchNorm2d(4)

    def forward(self, x):
        y = self.bn(self.conv(x))
        return y if y.sum() > 0 else -y
