"""A small classifier and (x, y) data for tests of the PyTorch binding."""
import torch
from torch import nn
from torch.utils.data import DataLoader, Sampler, TensorDataset


def small_cnn(classes=3):
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(1, 4, 3, padding=1), nn.BatchNorm2d(4), nn.ReLU(),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(4, classes))


def xy_loader(samples=10, batch_size=4, classes=3, seed=0, **kwargs):
    g = torch.Generator().manual_seed(seed)
    x = torch.randn(samples, 1, 8, 8, generator=g)
    y = torch.randint(0, classes, (samples,), generator=g)
    return DataLoader(TensorDataset(x, y), batch_size=batch_size, **kwargs)


def accuracy(native, data):
    """Share of the samples of split "test" that ``native`` classifies right, in evaluation mode."""
    native.eval()
    with torch.no_grad():
        right = sum((native(x).argmax(1) == y).sum().item() for x, y in data["test"])
    return right / len(data["test"].dataset)


class Curriculum(Sampler):
    """A sampler of the user's that reaches `more` more samples every 3 of its passes, up to `most`, each pass in
    order: it counts its own passes."""

    def __init__(self, more, most):
        self.more, self.most, self.passes = more, most, 0

    def __len__(self):
        return min(self.most, self.more * (self.passes // 3 + 1))

    def __iter__(self):
        drawn = len(self)
        self.passes += 1
        return iter(range(drawn))


class EpochCurriculum(Sampler):
    """The same, told its epoch by ``set_epoch`` (as a DistributedSampler is) rather than counting its passes."""

    def __init__(self, more, most):
        self.more, self.most, self.epoch = more, most, 0

    def set_epoch(self, epoch):
        self.epoch = epoch

    def __len__(self):
        return min(self.most, self.more * (self.epoch // 3 + 1))

    def __iter__(self):
        return iter(range(len(self)))
