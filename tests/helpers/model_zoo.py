"""The models people bring, at toy width: a ResNet-18-style and a MobileNetV2-style
network, a transformer encoder classifier, a net of functional operators, an MLP,
a net holding a layer type the engine does not know, a VGG-style head, a net that calls one
convolution twice and ties two linear layers' weights, and a GRU classifier. Each comes with tiny
data that it can learn in a few batches (10 classes, every class its own pattern
plus noise), so that a short run has a metric to keep. Beside them, for a test each, a ShuffleNetV2-style
net and a two-tower recommender with its ratings, loss and error.

Nothing is downloaded and torchvision is not needed: the architectures are
written here in the shape of their torchvision namesakes.
"""
import torch
import torch.nn.functional as F
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from zorvat.framework.functions import LossFunction
from helpers.pruning_models import OffsetWaveNet, ShuffleNetLike, TwoTower, WaveNet

CLASSES = 10
SIDE = 8  # images are 3 x SIDE x SIDE
SEQUENCE = 16  # sequences are 1 x SEQUENCE


# ------------------------------------------------------------------ ResNet-18


class BasicBlock(nn.Module):
    def __init__(self, cin, cout, stride):
        super().__init__()
        self.conv1 = nn.Conv2d(cin, cout, 3, stride, 1, bias=False)
        self.bn1 = nn.BatchNorm2d(cout)
        self.conv2 = nn.Conv2d(cout, cout, 3, 1, 1, bias=False)
        self.bn2 = nn.BatchNorm2d(cout)
        self.downsample = None
        if stride != 1 or cin != cout:
            self.downsample = nn.Sequential(nn.Conv2d(cin, cout, 1, stride, bias=False), nn.BatchNorm2d(cout))

    def forward(self, x):
        out = F.relu(self.bn1(self.conv1(x)))
        out = self.bn2(self.conv2(out))
        identity = x if self.downsample is None else self.downsample(x)
        return F.relu(out + identity)


class ResNet18(nn.Module):
    def __init__(self, width=4):
        super().__init__()
        self.conv1 = nn.Conv2d(3, width, 3, 1, 1, bias=False)
        self.bn1 = nn.BatchNorm2d(width)
        self.relu = nn.ReLU()
        stages, cin = [], width
        for i in range(4):
            cout = width * 2 ** i
            stages.append(nn.Sequential(BasicBlock(cin, cout, 1 if i == 0 else 2), BasicBlock(cout, cout, 1)))
            cin = cout
        self.layer1, self.layer2, self.layer3, self.layer4 = stages
        self.avgpool = nn.AdaptiveAvgPool2d(1)
        self.fc = nn.Linear(cin, CLASSES)

    def forward(self, x):
        x = self.relu(self.bn1(self.conv1(x)))
        x = self.layer4(self.layer3(self.layer2(self.layer1(x))))
        return self.fc(torch.flatten(self.avgpool(x), 1))


# ---------------------------------------------------------------- MobileNetV2


class InvertedResidual(nn.Module):
    def __init__(self, cin, cout, stride, expand):
        super().__init__()
        hidden = cin * expand
        self.use_res_connect = stride == 1 and cin == cout
        layers = []
        if expand != 1:
            layers += [nn.Conv2d(cin, hidden, 1, bias=False), nn.BatchNorm2d(hidden), nn.ReLU6()]
        layers += [nn.Conv2d(hidden, hidden, 3, stride, 1, groups=hidden, bias=False), nn.BatchNorm2d(hidden),
                   nn.ReLU6(), nn.Conv2d(hidden, cout, 1, bias=False), nn.BatchNorm2d(cout)]
        self.conv = nn.Sequential(*layers)

    def forward(self, x):
        return x + self.conv(x) if self.use_res_connect else self.conv(x)


class MobileNetV2(nn.Module):
    # (expansion, channels, repeats, stride) as torchvision's, at a fraction of the width
    SETTING = [(1, 4, 1, 1), (6, 6, 2, 2), (6, 8, 2, 2), (6, 12, 1, 1)]

    def __init__(self):
        super().__init__()
        cin = 8
        features = [nn.Sequential(nn.Conv2d(3, cin, 3, 2, 1, bias=False), nn.BatchNorm2d(cin), nn.ReLU6())]
        for t, c, n, s in self.SETTING:
            for i in range(n):
                features.append(InvertedResidual(cin, c, s if i == 0 else 1, t))
                cin = c
        features.append(nn.Sequential(nn.Conv2d(cin, 32, 1, bias=False), nn.BatchNorm2d(32), nn.ReLU6()))
        self.features = nn.Sequential(*features)
        self.classifier = nn.Sequential(nn.Dropout(0.2), nn.Linear(32, CLASSES))

    def forward(self, x):
        x = F.adaptive_avg_pool2d(self.features(x), 1)
        return self.classifier(torch.flatten(x, 1))


# ----------------------------------------------------------------- transformer


class TransformerClassifier(nn.Module):
    """Token ids -> embedding -> two encoder layers -> mean over the sequence -> classes."""

    def __init__(self, vocabulary=32, d_model=16, heads=2):
        super().__init__()
        self.embed = nn.Embedding(vocabulary, d_model)
        layer = nn.TransformerEncoderLayer(d_model, heads, dim_feedforward=32, dropout=0.0, batch_first=True)
        self.encoder = nn.TransformerEncoder(layer, 2, enable_nested_tensor=False)
        self.norm = nn.LayerNorm(d_model)
        self.head = nn.Linear(d_model, CLASSES)

    def forward(self, tokens):
        return self.head(self.norm(self.encoder(self.embed(tokens)).mean(1)))


# ----------------------------------------------------------- functional ops


class Scale(nn.Module):
    """A module of the user's own: a learned per-channel scale."""

    def __init__(self, channels):
        super().__init__()
        self.gain = nn.Parameter(torch.ones(1, channels, 1, 1))

    def forward(self, x):
        return x * self.gain


class MyConv(nn.Conv2d):
    """A subclass of a known layer that computes something else."""

    def forward(self, x):
        return super().forward(x) * 0.5


class FunctionalNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.a = nn.Conv2d(3, 8, 3, padding=1)
        self.b = nn.Conv2d(3, 8, 3, padding=1)
        self.bn = nn.BatchNorm2d(16)
        self.down = nn.Conv2d(16, 16, 3, stride=2, padding=1)
        self.scale = Scale(16)
        self.mine = MyConv(16, 16, 1)
        self.fc = nn.Linear(16 * 4 * 4, CLASSES)

    def forward(self, x):
        x = F.relu(self.bn(torch.cat([self.a(x), self.b(x)], 1)))
        x = F.relu(self.down(x))
        x = F.interpolate(self.mine(self.scale(x)), size=(4, 4), mode="nearest")
        return self.fc(x.view(x.size(0), -1))


# ------------------------------------------------------------------- VGG head


class VGGHead(nn.Module):
    """VGG's shape: convolutions, then an adaptive pooling to a fixed 2x2 grid before the linear classifier
    (torch cannot export that pooling to ONNX with a dynamic height and width)."""

    def __init__(self):
        super().__init__()
        self.features = nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.BatchNorm2d(8), nn.ReLU(),
                                      nn.Conv2d(8, 16, 3, padding=1), nn.BatchNorm2d(16), nn.ReLU(),
                                      nn.MaxPool2d(2), nn.Conv2d(16, 16, 3, padding=1), nn.ReLU())
        self.avgpool = nn.AdaptiveAvgPool2d((2, 2))
        self.classifier = nn.Sequential(nn.Linear(16 * 2 * 2, 32), nn.ReLU(), nn.Dropout(0.1),
                                        nn.Linear(32, CLASSES))

    def forward(self, x):
        return self.classifier(torch.flatten(self.avgpool(self.features(x)), 1))


# ------------------------------------------------------------------ MLP, unknown


def mlp():
    return nn.Sequential(nn.Flatten(), nn.Linear(3 * SIDE * SIDE, 32), nn.ReLU(), nn.Linear(32, 32), nn.ReLU(),
                         nn.Linear(32, CLASSES))


class Strange(nn.Module):
    """A leaf module the engine has no layer for, with weights of its own."""

    def __init__(self, channels):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(channels))

    def forward(self, x):
        return x * self.weight.view(1, -1, 1, 1) + x.mean((2, 3), keepdim=True)


class UnknownLayerNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 8, 3, padding=1)
        self.strange = Strange(8)
        self.norm = nn.GroupNorm(2, 8)
        self.out = nn.Conv2d(8, 16, 3, stride=2, padding=1)
        self.fc = nn.Linear(16, CLASSES)

    def forward(self, x):
        x = F.relu(self.out(self.norm(self.strange(self.conv(x)))))
        return self.fc(F.adaptive_avg_pool2d(x, 1).flatten(1))


# ------------------------------------------------------- shared module, GRU


class SharedNet(nn.Module):
    """A convolution called twice in ``forward`` and two linear layers with one weight."""

    def __init__(self):
        super().__init__()
        self.conv1, self.bn1 = nn.Conv2d(3, 16, 3, padding=1), nn.BatchNorm2d(16)
        self.shared = nn.Conv2d(16, 16, 3, padding=1)
        self.bn2, self.bn3 = nn.BatchNorm2d(16), nn.BatchNorm2d(16)
        self.fc1, self.fc2 = nn.Linear(16, 16), nn.Linear(16, 16)
        self.fc2.weight = self.fc1.weight
        self.head = nn.Linear(16, CLASSES)

    def forward(self, x):
        x = F.relu(self.bn1(self.conv1(x)))
        x = F.relu(self.bn3(self.shared(F.relu(self.bn2(self.shared(x))))))
        x = F.adaptive_avg_pool2d(x, 1).flatten(1)
        return self.head(F.relu(self.fc2(F.relu(self.fc1(x)))))


class GRUClassifier(nn.Module):
    """Reads an image row by row with a GRU: no layer that pruning or factorisation may change but its head,
    which is the model's last layer."""

    def __init__(self):
        super().__init__()
        self.gru = nn.GRU(3 * SIDE, 32, batch_first=True)
        self.head = nn.Linear(32, CLASSES)

    def forward(self, x):
        out, _ = self.gru(x.permute(0, 2, 1, 3).flatten(2))
        return self.head(out[:, -1])


class WeightNormNet(nn.Module):
    """Two convolutions with weight normalisation (a parametrized weight, which the engine does not change),
    then a plain one and the head: the plain convolution is the first layer the engine could change."""

    def __init__(self):
        super().__init__()
        wn = nn.utils.parametrizations.weight_norm
        self.features = nn.Sequential(wn(nn.Conv2d(3, 16, 3, padding=1)), nn.ReLU(),
                                      wn(nn.Conv2d(16, 16, 3, padding=1)), nn.ReLU(),
                                      nn.Conv2d(16, 32, 3, padding=1), nn.ReLU())
        self.head = nn.Linear(32, CLASSES)

    def forward(self, x):
        return self.head(F.adaptive_avg_pool2d(self.features(x), 1).flatten(1))


def frozen_features_vgg():
    """VGGHead with its middle convolution and batch norm frozen, as a user keeps a pretrained part as it is."""
    model = VGGHead()
    model.features[3:5].requires_grad_(False)
    return model


class ConvGRU(nn.Module):
    """Reads an image's pixels as a sequence: two 1-D convolutions feed a GRU, a layer the engine does not know,
    whose input width stays what it was built with: a pruning of the convolution before it makes the model fail,
    and is undone. The second convolution is the only layer the latency search selects."""

    def __init__(self):
        super().__init__()
        self.c1, self.c2 = nn.Conv1d(3, 16, 3, padding=1), nn.Conv1d(16, 16, 3, padding=1)
        self.gru = nn.GRU(16, 16, batch_first=True)
        self.head = nn.Linear(16, CLASSES)

    def forward(self, x):
        x = F.relu(self.c2(F.relu(self.c1(x.flatten(2)))))
        out, _ = self.gru(x.transpose(1, 2))
        return self.head(out[:, -1])


class GroupedTail(nn.Module):
    """The only layer the latency search selects (c2) feeds a convolution of 12 groups of one input channel (and two
    outputs each: not depthwise), which no pruning of c2 can narrow without emptying a group."""

    def __init__(self):
        super().__init__()
        self.c1, self.c2 = nn.Conv2d(3, 12, 3, padding=1), nn.Conv2d(12, 12, 3, padding=1)
        self.c3 = nn.Conv2d(12, 24, 3, padding=1, groups=12)
        self.fc = nn.Linear(24, CLASSES)

    def forward(self, x):
        x = F.relu(self.c3(F.relu(self.c2(F.relu(self.c1(x))))))
        return self.fc(F.adaptive_avg_pool2d(x, 1).flatten(1))


def frozen_first_conv():
    """Two convolutions and the head, the first convolution frozen: the second is the one a search may prune."""
    model = nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.BatchNorm2d(8), nn.ReLU(),
                          nn.Conv2d(8, 16, 3, padding=1), nn.BatchNorm2d(16), nn.ReLU(),
                          nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(16, CLASSES))
    model[0].requires_grad_(False)
    return model


class CountingNet(VGGHead):
    """VGGHead that counts the samples it has seen in a buffer its forward updates from the input's shape."""

    def __init__(self):
        super().__init__()
        self.register_buffer("seen", torch.zeros((), dtype=torch.long))

    def forward(self, x):
        self.seen += x.shape[0]
        return super().forward(x)


# ---------------------------------------------------------------------- data

ZOO = {"resnet18": ResNet18, "mobilenet_v2": MobileNetV2, "transformer": TransformerClassifier,
       "functional": FunctionalNet, "mlp": mlp, "unknown_layer": UnknownLayerNet, "vgg_head": VGGHead,
       "shared": SharedNet, "gru": GRUClassifier}


# Models for one test each, outside the tour of every mode.
MORE = {"weight_norm": WeightNormNet, "frozen_features": frozen_features_vgg, "conv_gru": ConvGRU,
        "grouped_tail": GroupedTail, "frozen_first_conv": frozen_first_conv, "counting": CountingNet,
        "data_parallel": lambda: nn.DataParallel(VGGHead())}
# WaveNet-style nets of one or three blocks: tanh, tanh times a sigmoid gate, and the gate as the second half of
# one convolution split by chunk. They read sequences of one channel.
WAVENETS = {f"wavenet_{form}_{blocks}": (blocks, form) for form in ("plain", "gated", "chunked") for blocks in (1, 3)}
MORE.update({name: (lambda blocks=blocks, form=form: WaveNet(blocks, form, width=16, classes=CLASSES))
             for name, (blocks, form) in WAVENETS.items()})
MORE["wavenet_offset"] = lambda: OffsetWaveNet(blocks=3, form="gated", width=16, classes=CLASSES)
MORE["shufflenet"] = lambda: ShuffleNetLike(width=8, classes=CLASSES)


def build(name):
    torch.manual_seed(0)
    return {**ZOO, **MORE}[name]()


def _images(n, generator):
    y = torch.randint(0, CLASSES, (n,), generator=generator)
    patterns = torch.randn(CLASSES, 3, SIDE, SIDE, generator=torch.Generator().manual_seed(1))
    return patterns[y] + 0.5 * torch.randn(n, 3, SIDE, SIDE, generator=generator), y


def _tokens(n, generator):
    # A class is a token that shows up often in the sequence.
    y = torch.randint(0, CLASSES, (n,), generator=generator)
    x = torch.randint(CLASSES, 32, (n, 8), generator=generator)
    x[:, ::2] = y[:, None]
    return x, y


def _waves(n, generator):
    # A class is a level, around which the sequence wavers.
    y = torch.randint(0, CLASSES, (n,), generator=generator)
    levels = torch.linspace(-2, 2, CLASSES)[y, None, None]
    return levels + 0.1 * torch.randn(n, 1, SEQUENCE, generator=generator), y


def data_splits(name, n_train=128, n_test=64, batch_size=32):
    make = _tokens if name == "transformer" else _waves if name.startswith("wavenet") else _images
    generator = torch.Generator().manual_seed(0)
    x, y = make(n_train + n_test, generator)
    return {"train": DataLoader(TensorDataset(x[:n_train], y[:n_train]), batch_size=batch_size, shuffle=True,
                                generator=torch.Generator().manual_seed(0)),
            "test": DataLoader(TensorDataset(x[n_train:], y[n_train:]), batch_size=batch_size)}


def trained(name, epochs=4, lr=1e-2):
    """The user's reference: the model trained in plain PyTorch on its data."""
    native, data = build(name), data_splits(name)
    optimizer = torch.optim.Adam(native.parameters(), lr=lr)
    native.train()
    for _ in range(epochs):
        for x, y in data["train"]:
            optimizer.zero_grad()
            F.cross_entropy(native(x), y).backward()
            optimizer.step()
    return native.eval()


# ---------------------------------------------------------- two-tower recommender


def ratings(n_train=512, n_test=128, batch_size=64):
    """(user, item, rating) batches of 24 users and 16 items: a rating is the product of four hidden tastes of the
    user and the item, summed, scaled to a spread of one."""
    generator = torch.Generator().manual_seed(0)
    tastes, traits = torch.randn(24, 4, generator=generator), torch.randn(16, 4, generator=generator)
    users = torch.randint(0, 24, (n_train + n_test,), generator=generator)
    items = torch.randint(0, 16, (n_train + n_test,), generator=generator)
    rating = (tastes[users] * traits[items]).sum(1, keepdim=True) / 2
    return {"train": DataLoader(TensorDataset(users[:n_train], items[:n_train], rating[:n_train]),
                                batch_size=batch_size, shuffle=True, generator=torch.Generator().manual_seed(0)),
            "test": DataLoader(TensorDataset(users[n_train:], items[n_train:], rating[n_train:]),
                               batch_size=batch_size)}


class RatingError(LossFunction):
    """The squared error of the predicted ratings."""

    def __call__(self, model, batch):
        users, items, rating = batch
        return F.mse_loss(model(users, items).reshape(rating.shape), rating)


def rating_error(native_model, data_loader, device=None):
    """The mean squared error of the predicted ratings (lower is better)."""
    native_model.eval()
    total = count = 0
    with torch.no_grad():
        for users, items, rating in data_loader:
            total += F.mse_loss(native_model(users, items).reshape(rating.shape), rating, reduction="sum").item()
            count += len(rating)
    return total / count


def trained_two_tower(head, epochs=20):
    """A two-tower recommender (``TwoTower(head=head)``) trained in plain PyTorch on ``ratings()``."""
    torch.manual_seed(0)
    native = TwoTower(head=head)
    optimizer = torch.optim.Adam(native.parameters(), lr=1e-2)
    for _ in range(epochs):
        for batch in ratings()["train"]:
            optimizer.zero_grad()
            RatingError()(native, batch).backward()
            optimizer.step()
    return native.eval()
