"""The stand-ins for what the README's snippets take from the reader's own code.

The README's python blocks name a model class, `MyNet`, its trained weights in
"my_net.pt", three loaders of (inputs, labels) batches: `train_loader`,
`val_loader` and `test_loader`, and two loaders of (images, masks) batches for
the segmentation example: `seg_train_loader` and `seg_test_loader` (the digits
again, each with the mask of its strokes). tests/test_readme.py runs every block, in order,
in one namespace that starts as this module's `names()`, inside a fresh directory
where `write_weights()` saved the weights. The stand-ins are small on purpose:
a few hundred of the demo's digits and a CNN of the demo's shape, so the blocks
run as printed (the engine's default budget included) in seconds.
"""
import torch
from sklearn.datasets import load_digits
from torch import nn
from torch.utils.data import DataLoader, TensorDataset


class MyNet(nn.Module):
    """Three 3x3 convolutions (8, 16 and 16 channels, multiples of 8 so the quantization rules take them) and
    a linear classifier, on 8x8 one-channel images."""

    def __init__(self):
        super().__init__()
        self.conv1, self.bn1 = nn.Conv2d(1, 8, 3, padding=1), nn.BatchNorm2d(8)
        self.conv2, self.bn2 = nn.Conv2d(8, 16, 3, padding=1), nn.BatchNorm2d(16)
        self.conv3, self.bn3 = nn.Conv2d(16, 16, 3, padding=1), nn.BatchNorm2d(16)
        self.fc = nn.Linear(16, 10)

    def forward(self, x):
        x = torch.relu(self.bn1(self.conv1(x)))
        x = nn.functional.max_pool2d(torch.relu(self.bn2(self.conv2(x))), 2)
        x = torch.relu(self.bn3(self.conv3(x)))
        return self.fc(torch.flatten(nn.functional.adaptive_avg_pool2d(x, 1), 1))


def _digits():
    digits = load_digits()
    x = torch.tensor(digits.images, dtype=torch.float32).unsqueeze(1) / 16.0
    return x, torch.tensor(digits.target, dtype=torch.long)


def names(train=256, val=128, test=128):
    """The namespace the README's blocks start from: MyNet and the five loaders."""
    x, y = _digits()
    splits, start = {}, 0
    for name, size in (("train", train), ("val", val), ("test", test)):
        splits[name] = TensorDataset(x[start:start + size], y[start:start + size])
        start += size
    masks = (x > 0.5).float()
    return {"MyNet": MyNet,
            "train_loader": DataLoader(splits["train"], batch_size=64, shuffle=True),
            "val_loader": DataLoader(splits["val"], batch_size=128),
            "test_loader": DataLoader(splits["test"], batch_size=128),
            "seg_train_loader": DataLoader(TensorDataset(x[:train], masks[:train]), batch_size=64, shuffle=True),
            "seg_test_loader": DataLoader(TensorDataset(x[-test:], masks[-test:]), batch_size=128)}


def write_weights(path, train_loader, epochs=10):
    """A briefly trained MyNet's state dict at `path`: the reader's "my_net.pt"."""
    torch.manual_seed(0)
    net = MyNet()
    optimizer = torch.optim.Adam(net.parameters(), lr=3e-3)
    for _ in range(epochs):
        for x, y in train_loader:
            optimizer.zero_grad()
            nn.functional.cross_entropy(net(x), y).backward()
            optimizer.step()
    torch.save(net.state_dict(), path)
