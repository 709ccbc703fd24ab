"""Small PyTorch models with the couplings channel pruning must follow: a residual
addition, a concatenation, a depthwise chain, a grouped convolution, and models
whose forward pass only works at the width they were written for."""
import torch
import torch.nn as nn
import torch.nn.functional as F


class ResidualBlock(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem = nn.Conv2d(3, 16, 3, padding=1)
        self.stem_bn = nn.BatchNorm2d(16)
        self.conv1 = nn.Conv2d(16, 16, 3, padding=1)
        self.bn1 = nn.BatchNorm2d(16)
        self.conv2 = nn.Conv2d(16, 16, 3, padding=1)
        self.head = nn.Linear(16, 10)

    def forward(self, x):
        x = torch.relu(self.stem_bn(self.stem(x)))
        y = self.conv2(torch.relu(self.bn1(self.conv1(x))))
        return self.head((x + y).mean((2, 3)))


class ConcatDepthwise(nn.Module):
    def __init__(self):
        super().__init__()
        self.left = nn.Conv2d(3, 8, 1)
        self.right = nn.Conv2d(3, 8, 3, padding=1)
        self.depthwise = nn.Conv2d(16, 16, 3, padding=1, groups=16)
        self.pointwise = nn.Conv2d(16, 12, 1)
        self.head = nn.Linear(12, 4)

    def forward(self, x):
        x = torch.cat([self.left(x), self.right(x)], 1)
        return self.head(self.pointwise(torch.relu(self.depthwise(x))).mean((2, 3)))


class Grouped(nn.Module):
    def __init__(self):
        super().__init__()
        self.first = nn.Conv2d(3, 16, 3, padding=1)
        self.grouped = nn.Conv2d(16, 8, 3, padding=1, groups=4)
        self.last = nn.Conv2d(8, 5, 1)

    def forward(self, x):
        return self.last(torch.relu(self.grouped(torch.relu(self.first(x)))))


class HardCodedFlatten(nn.Module):
    """Its forward pass only works for the width it was written for."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 8, 3, padding=1)
        self.fc = nn.Linear(8 * 4 * 4, 3)

    def forward(self, x):
        return self.fc(self.conv(x).view(x.shape[0], 8 * 4 * 4))


class NoisyFixedWidth(HardCodedFlatten):
    """Adds noise to its input at every pass, in evaluation too: no two passes give the same outputs."""

    def forward(self, x):
        return super().forward(x + 0.1 * torch.randn_like(x))


class GainThenFixedWidth(nn.Module):
    """A per-channel gain held outside any layer, then a view only the written width fits: the
    pruning resizes the gain before the pruned model fails to run."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 8, 3, padding=1)
        self.scale = nn.Module()
        self.scale.gain = nn.Parameter(torch.ones(1, 8, 1, 1))
        self.fc = nn.Linear(8 * 4 * 4, 3)

    def forward(self, x):
        return self.fc((self.conv(x) * self.scale.gain).view(x.shape[0], 8 * 4 * 4))


class DetachedHead(nn.Module):
    """The linear head reads the convolution's channels through a detached tensor, which autograd does not see."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 8, 3, padding=1)
        self.side = nn.Conv2d(8, 3, 1)
        self.fc = nn.Linear(8, 3)

    def forward(self, x):
        y = torch.relu(self.conv(x))
        return self.fc(y.detach().mean((2, 3))) + self.side(y).mean((2, 3))


class ConstantOffset(nn.Module):
    """Adds a fixed per-channel offset: a tensor no pruner knows to resize."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 8, 3, padding=1)
        self.register_buffer("offset", torch.zeros(1, 8, 1, 1))
        self.side = nn.Conv2d(8, 3, 1)

    def forward(self, x):
        return self.side(self.conv(x) + self.offset)


class ConvToLinear(nn.Module):
    """Channels of the convolution become blocks of features of the linear layer."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 8, 3, padding=1)
        self.fc = nn.Linear(8 * 4 * 4, 6)
        self.out = nn.Linear(6, 3)

    def forward(self, x):
        return self.out(torch.relu(self.fc(torch.flatten(self.conv(x), 1))))


class GroupedWidths(nn.Module):
    """Grouped convolutions whose groups are not one channel in, one channel out:
    ``pair`` takes two inputs per output, ``spread`` gives two outputs per input."""

    def __init__(self):
        super().__init__()
        self.first = nn.Conv2d(3, 16, 1)
        self.pair = nn.Conv2d(16, 8, 3, padding=1, groups=8)
        self.spread = nn.Conv2d(8, 16, 3, padding=1, groups=8)
        self.last = nn.Conv2d(16, 4, 1)

    def forward(self, x):
        return self.last(self.spread(self.pair(self.first(x))))


class GroupedTransposed(nn.Module):
    def __init__(self):
        super().__init__()
        self.first = nn.Conv2d(3, 8, 1)
        self.up = nn.ConvTranspose2d(8, 6, 3, stride=2, groups=2)
        self.last = nn.Conv2d(6, 2, 1)

    def forward(self, x):
        return self.last(self.up(self.first(x)))


class DepthwiseTransposed(nn.Module):
    """A depthwise transposed convolution: its weights hold one output channel per group."""

    def __init__(self):
        super().__init__()
        self.first = nn.Conv2d(3, 8, 1)
        self.up = nn.ConvTranspose2d(8, 8, 3, stride=2, padding=1, output_padding=1, groups=8)
        self.last = nn.Conv2d(8, 2, 1)

    def forward(self, x):
        return self.last(self.up(self.first(x)))


class AttentionMlp(nn.Module):
    """Tokens -> embedding -> a pre-norm attention block with a residual MLP ("mlp.2" writes the residual
    width, which the attention must keep a multiple of its two heads) -> classes."""

    def __init__(self, width=16):
        super().__init__()
        self.embed = nn.Embedding(32, width)
        self.norm = nn.LayerNorm(width)
        self.attn = nn.MultiheadAttention(width, 2, batch_first=True)
        self.mlp = nn.Sequential(nn.Linear(width, 32), nn.ReLU(), nn.Linear(32, width))
        self.head = nn.Linear(width, 4)

    def forward(self, tokens):
        x = self.embed(tokens)
        y = self.norm(x)
        x = x + self.attn(y, y, y, need_weights=False)[0]
        x = x + self.mlp(x)
        return self.head(x.mean(1))


class SharedConv(nn.Module):
    """One convolution applied twice: its channels serve both calls."""

    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(3, 8, 3, padding=1)
        self.shared = nn.Conv2d(8, 8, 3, padding=1)
        self.head = nn.Linear(8, 4)

    def forward(self, x):
        x = self.shared(torch.relu(self.shared(torch.relu(self.conv1(x)))))
        return self.head(x.mean((2, 3)))


class TiedLinears(nn.Module):
    """Two linear layers that hold one weight."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 8, 3, padding=1)
        self.fc1, self.fc2 = nn.Linear(8, 8), nn.Linear(8, 8)
        self.fc2.weight = self.fc1.weight
        self.head = nn.Linear(8, 4)

    def forward(self, x):
        return self.head(torch.relu(self.fc2(torch.relu(self.fc1(self.conv(x).mean((2, 3)))))))


class PixelShuffled(nn.Module):
    """An upsampling head: the pixel shuffle folds each four channels of `conv` into one channel of `last`."""

    def __init__(self):
        super().__init__()
        self.first = nn.Conv2d(3, 8, 3, padding=1)
        self.conv = nn.Conv2d(8, 16, 3, padding=1)
        self.shuffle = nn.PixelShuffle(2)
        self.last = nn.Conv2d(4, 3, 3, padding=1)

    def forward(self, x):
        return self.last(self.shuffle(self.conv(torch.relu(self.first(x)))))


class _WaveBlock(nn.Module):
    """A causal dilated block: the input padded on the left into a kernel-2 convolution (tanh; gated: times the
    sigmoid of a second one on the same padded input; chunked: the two halves of one convolution of twice the
    channels), then a 1x1 residual convolution added to the input and a 1x1 skip convolution."""

    def __init__(self, width, dilation, form):
        super().__init__()
        self.dilation, self.form = dilation, form
        if form == "chunked":
            self.both = nn.Conv1d(width, 2 * width, 2, dilation=dilation)
        else:
            self.filter = nn.Conv1d(width, width, 2, dilation=dilation)
        if form == "gated":
            self.gate = nn.Conv1d(width, width, 2, dilation=dilation)
        self.res = nn.Conv1d(width, width, 1)
        self.skip = nn.Conv1d(width, width, 1)

    def forward(self, x):
        padded = F.pad(x, (self.dilation, 0))
        if self.form == "chunked":
            f, g = self.both(padded).chunk(2, 1)
            h = torch.tanh(f) * torch.sigmoid(g)
        else:
            h = torch.tanh(self.filter(padded))
            if self.form == "gated":
                h = h * torch.sigmoid(self.gate(padded))
        return x + self.res(h), self.skip(h)


class WaveNet(nn.Module):
    """A 1x1 front convolution, blocks of doubling dilation whose skip outputs are summed from 0, two 1x1 post
    convolutions and a mean over time. The last block's residual sum is computed and never read."""

    def __init__(self, blocks=3, form="gated", width=8, inputs=1, classes=4):
        super().__init__()
        self.front = nn.Conv1d(inputs, width, 1)
        self.blocks = nn.ModuleList(_WaveBlock(width, 2 ** i, form) for i in range(blocks))
        self.post1 = nn.Conv1d(width, width, 1)
        self.post2 = nn.Conv1d(width, classes, 1)

    def stream(self, x):
        """The residual stream the first block reads."""
        return self.front(x)

    def forward(self, x):
        x = self.stream(x)
        skips = 0
        for block in self.blocks:
            x, skip = block(x)
            skips = skips + skip
        return self.post2(torch.relu(self.post1(torch.relu(skips)))).mean(2)


class OffsetWaveNet(WaveNet):
    """Its residual stream starts with a fixed offset per channel (a buffer, not a layer): a pruning of the stream
    makes the model fail, and is undone."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.register_buffer("offset", torch.linspace(-1, 1, self.front.out_channels)[None, :, None])

    def stream(self, x):
        return self.front(x) + self.offset


class NoGradProbe(nn.Module):
    """A convolution run without gradients on the features (a probe whose result is kept aside): autograd
    does not link it to them, so a pruning of `conv` cannot be followed into it."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 8, 3, padding=1)
        self.probe = nn.Conv2d(8, 2, 1)
        self.mid = nn.Conv2d(8, 8, 1)
        self.head = nn.Linear(8, 4)

    def forward(self, x):
        h = torch.relu(self.conv(x))
        with torch.no_grad():
            self.probed = self.probe(h)
        return self.head(self.mid(h).mean((2, 3)))


class AuxiliaryLoss(nn.Module):
    """Keeps a penalty of its features aside for the user's loss (a load-balancing term, say): a value of no
    channels that the forward computes and does not return."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 8, 3, padding=1)
        self.head = nn.Linear(8, 4)

    def forward(self, x):
        h = torch.relu(self.conv(x))
        self.penalty = h.pow(2).mean()
        return self.head(h.mean((2, 3)))


class TwoTower(nn.Module):
    """A two-tower recommender: a user's and an item's embedding, each through a tower of two linear layers, scored
    by the product of the towers summed over their width (``score``: "sum", its "mean" or "max", the dot product
    by "bmm", "matmul" or "einsum", or their "cosine" similarity), then a ``Linear(1, 1)`` named ``bias``; ``head=None`` returns the score itself,
    ``head="concat"`` scores the two towers concatenated by a linear layer instead."""

    def __init__(self, users=24, items=16, dim=8, width=16, head="bias", score="sum"):
        super().__init__()
        self.head, self.score = head, score
        self.user_embed, self.item_embed = nn.Embedding(users, dim), nn.Embedding(items, dim)
        self.user_tower = nn.Sequential(nn.Linear(dim, width), nn.ReLU(), nn.Linear(width, width))
        self.item_tower = nn.Sequential(nn.Linear(dim, width), nn.ReLU(), nn.Linear(width, width))
        if head is not None:
            self.bias = nn.Linear(2 * width if head == "concat" else 1, 1)

    def forward(self, users, items):
        u, i = self.user_tower(self.user_embed(users)), self.item_tower(self.item_embed(items))
        if self.head == "concat":
            return self.bias(torch.cat([u, i], -1))
        if self.score == "sum":
            scores = (u * i).sum(-1, keepdim=True)
        elif self.score == "mean":
            scores = (u * i).mean(-1, keepdim=True)
        elif self.score == "max":
            scores = torch.max(u * i, dim=1, keepdim=True).values
        elif self.score == "bmm":
            scores = torch.bmm(u.unsqueeze(1), i.unsqueeze(2)).squeeze(2)
        elif self.score == "einsum":   # transposes, views and a bmm, all made inside torch
            scores = torch.einsum("bd,bd->b", u, i).unsqueeze(1)
        elif self.score == "cosine":   # the norms, quotients and their sum, all made inside torch
            scores = F.cosine_similarity(u, i).unsqueeze(1)
        else:   # "matmul", whose views of its operands torch makes inside it
            scores = (u.unsqueeze(1) @ i.unsqueeze(2)).squeeze(-1)
        return scores if self.head is None else self.bias(scores)


def channel_shuffle(x, groups):
    """Interleaves the channels of ``groups`` groups: a view into (groups, channels per group), a transpose and a
    reshape back."""
    b, c, h, w = x.shape
    return x.view(b, groups, c // groups, h, w).transpose(1, 2).reshape(b, c, h, w)


class ShuffleUnit(nn.Module):
    """A ShuffleNetV2 unit: at stride 1 the channels split in two by ``chunk``, one half through a pointwise,
    depthwise, pointwise branch and concatenated with the other; at stride 2 both halves come from branches of the
    whole input; then the channel shuffle (``shuffle`` may give another)."""

    def __init__(self, inputs, outputs, stride, shuffle=channel_shuffle):
        super().__init__()
        self.stride, self.shuffle = stride, shuffle
        half = outputs // 2
        if stride > 1:
            self.branch1 = nn.Sequential(nn.Conv2d(inputs, inputs, 3, stride, 1, groups=inputs, bias=False),
                                         nn.BatchNorm2d(inputs), nn.Conv2d(inputs, half, 1, bias=False),
                                         nn.BatchNorm2d(half), nn.ReLU())
        self.branch2 = nn.Sequential(nn.Conv2d(inputs if stride > 1 else half, half, 1, bias=False),
                                     nn.BatchNorm2d(half), nn.ReLU(),
                                     nn.Conv2d(half, half, 3, stride, 1, groups=half, bias=False), nn.BatchNorm2d(half),
                                     nn.Conv2d(half, half, 1, bias=False), nn.BatchNorm2d(half), nn.ReLU())

    def forward(self, x):
        if self.stride == 1:
            kept, x = x.chunk(2, dim=1)
            out = torch.cat((kept, self.branch2(x)), dim=1)
        else:
            out = torch.cat((self.branch1(x), self.branch2(x)), dim=1)
        return self.shuffle(out, 2)


class ShuffleNetLike(nn.Module):
    """A small ShuffleNetV2: a stem convolution at stride 2, units at strides 2, 1, 2, 1, a last pointwise
    convolution and a linear head over the mean of each channel."""

    def __init__(self, width=8, classes=10, shuffle=channel_shuffle):
        super().__init__()
        self.stem = nn.Sequential(nn.Conv2d(3, width, 3, 2, 1, bias=False), nn.BatchNorm2d(width), nn.ReLU())
        self.units = nn.Sequential(
            ShuffleUnit(width, 2 * width, 2, shuffle), ShuffleUnit(2 * width, 2 * width, 1, shuffle),
            ShuffleUnit(2 * width, 4 * width, 2, shuffle), ShuffleUnit(4 * width, 4 * width, 1, shuffle))
        self.last = nn.Sequential(nn.Conv2d(4 * width, 8 * width, 1, bias=False), nn.BatchNorm2d(8 * width), nn.ReLU())
        self.fc = nn.Linear(8 * width, classes)

    def forward(self, x):
        return self.fc(self.last(self.units(self.stem(x))).mean((2, 3)))


class SpatialGate(nn.Module):
    """A spatial attention: the mean and the max over the channels of the features, concatenated, give a map of one
    channel by ``gate``, whose sigmoid scales every channel of the features."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 8, 3, padding=1)
        self.gate = nn.Conv2d(2, 1, 3, padding=1)
        self.head = nn.Linear(8, 4)

    def forward(self, x):
        h = torch.relu(self.conv(x))
        pooled = torch.cat([h.mean(1, keepdim=True), h.amax(1, keepdim=True)], 1)
        return self.head((h * torch.sigmoid(self.gate(pooled))).mean((2, 3)))


class Regrouped(nn.Module):
    """A pointwise convolution whose channels then move to other places, which depend on the width: ``kind``
    "glu" gates each half of them by the other (``F.glu``), "heads" splits them into two attention heads of
    four, "merged" flattens them with the positions (channels the minor axis), "flip" reverses their order."""

    def __init__(self, kind):
        super().__init__()
        self.kind = kind
        self.conv = nn.Conv2d(3, 8, 1)
        self.head = nn.Linear(8 * 16 if kind == "merged" else 4 if kind == "glu" else 8, 2)

    def forward(self, x):
        h = self.conv(x)
        if self.kind == "glu":
            return self.head(F.glu(h, 1).mean((2, 3)))
        if self.kind == "flip":
            return self.head(h.flip(1).mean((2, 3)))
        tokens = h.flatten(2).transpose(1, 2)   # (batch, positions, channels)
        if self.kind == "merged":
            return self.head(tokens.flatten(1))
        b, n, c = tokens.shape
        heads = tokens.view(b, n, 2, c // 2).transpose(1, 2)
        attended = F.scaled_dot_product_attention(heads, heads, heads)
        return self.head(attended.transpose(1, 2).reshape(b, n, c).mean(1))


class GatedUnit(nn.Module):
    """One convolution whose output is split in two halves multiplied together: channel i and channel i + 16 of
    ``gate`` are pruned together or not at all."""

    def __init__(self, classes=4):
        super().__init__()
        self.conv1 = nn.Conv2d(3, 16, 3, padding=1)
        self.gate = nn.Conv2d(16, 32, 3, padding=1)
        self.conv3 = nn.Conv2d(16, 16, 3, padding=1)
        self.fc = nn.Linear(16, classes)

    def forward(self, x):
        a, b = self.gate(torch.relu(self.conv1(x))).chunk(2, dim=1)
        return self.fc(torch.relu(self.conv3(torch.tanh(a) * torch.sigmoid(b))).mean((2, 3)))


class MaskedConv2d(nn.Conv2d):
    """A convolution of the user's own that keeps a mask of its weights in a buffer."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.register_buffer("mask", torch.ones_like(self.weight))

    def forward(self, x):
        return F.conv2d(x, self.weight * self.mask, self.bias, self.stride, self.padding)


class NamedConv2d(nn.Conv2d):
    """A subclass of nn.Conv2d that only gives the layer a name of the user's own: it computes what its base does."""


class SubclassedConvs(nn.Module):
    """3x3 convolutions of a subclass of nn.Conv2d between plain 1x1 convolutions."""

    def __init__(self, conv=MaskedConv2d, classes=4):
        super().__init__()
        self.inp = nn.Conv2d(3, 16, 1)
        self.m1 = conv(16, 16, 3, padding=1)
        self.mid = nn.Conv2d(16, 16, 1)
        self.m2 = conv(16, 16, 3, padding=1)
        self.fc = nn.Linear(16, classes)

    def forward(self, x):
        for layer in (self.inp, self.m1, self.mid, self.m2):
            x = torch.relu(layer(x))
        return self.fc(x.mean((2, 3)))


class _ChannelAttention(nn.Module):
    """CBAM's channel gate: one MLP called on the average and on the maximum of each channel."""

    def __init__(self, channels):
        super().__init__()
        self.mlp = nn.Sequential(nn.Flatten(), nn.Linear(channels, channels // 4), nn.ReLU(),
                                 nn.Linear(channels // 4, channels))

    def forward(self, x):
        weights = self.mlp(F.adaptive_avg_pool2d(x, 1)) + self.mlp(F.adaptive_max_pool2d(x, 1))
        return x * torch.sigmoid(weights)[:, :, None, None]


class _CbamBlock(nn.Module):
    def __init__(self, channels):
        super().__init__()
        self.conv1, self.bn1 = nn.Conv2d(channels, channels, 3, padding=1), nn.BatchNorm2d(channels)
        self.conv2, self.bn2 = nn.Conv2d(channels, channels, 3, padding=1), nn.BatchNorm2d(channels)
        self.attention = _ChannelAttention(channels)
        self.spatial = nn.Conv2d(2, 1, 7, padding=3)

    def forward(self, x):
        y = self.attention(self.bn2(self.conv2(torch.relu(self.bn1(self.conv1(x))))))
        y = y * torch.sigmoid(self.spatial(torch.cat([y.mean(1, keepdim=True), y.amax(1, keepdim=True)], 1)))
        return torch.relu(x + y)


class CbamResNet(nn.Module):
    """A residual CNN with CBAM attention in each block."""

    def __init__(self, classes=4):
        super().__init__()
        self.stem = nn.Conv2d(3, 16, 3, padding=1)
        self.blocks = nn.Sequential(_CbamBlock(16), _CbamBlock(16))
        self.fc = nn.Linear(16, classes)

    def forward(self, x):
        return self.fc(self.blocks(torch.relu(self.stem(x))).mean((2, 3)))


class _Ghost(nn.Module):
    """GhostNet's module: a primary convolution and a cheap depthwise one concatenated, then the first ``oup``
    channels kept (all of them when ``oup`` is even)."""

    def __init__(self, inp, oup, sliced):
        super().__init__()
        self.oup, self.sliced, init = oup, sliced, (oup + 1) // 2
        self.primary = nn.Sequential(nn.Conv2d(inp, init, 1), nn.BatchNorm2d(init), nn.ReLU())
        self.cheap = nn.Sequential(nn.Conv2d(init, init, 3, padding=1, groups=init), nn.BatchNorm2d(init), nn.ReLU())

    def forward(self, x):
        p = self.primary(x)
        out = torch.cat([p, self.cheap(p)], 1)
        return out[:, :self.oup] if self.sliced else out


class GhostNetLike(nn.Module):
    def __init__(self, width=16, sliced=True, classes=4):
        super().__init__()
        self.stem = nn.Conv2d(3, 16, 3, padding=1)
        self.ghost = _Ghost(16, width, sliced)
        self.fc = nn.Linear(width, classes)

    def forward(self, x):
        return self.fc(self.ghost(torch.relu(self.stem(x))).mean((2, 3)))


class GroupedChain(nn.Module):
    """A 1x1 convolution feeding a 3x3 one of ``groups`` groups (16 channels: ``groups`` 16 is depthwise), and a 1x1
    head; no normalisation, so that a channel whose weights are zeroed contributes nothing after it."""

    def __init__(self, groups):
        super().__init__()
        self.first = nn.Conv2d(3, 16, 1)
        self.grouped = nn.Conv2d(16, 16, 3, padding=1, groups=groups)
        self.last = nn.Conv2d(16, 4, 1)

    def forward(self, x):
        return self.last(torch.relu(self.grouped(torch.relu(self.first(x)))))


class GatedGrouped(GatedUnit):
    """A gate's product (channel i of ``gate`` tied to channel i + 16) feeding a convolution of 4 groups."""

    def __init__(self, classes=4):
        super().__init__(classes)
        self.conv3 = nn.Conv2d(16, 16, 3, padding=1, groups=4)


class _NextBlock(nn.Module):
    """A ResNeXt bottleneck: 1x1 to ``width``, 3x3 of ``groups`` groups, 1x1 back, added to the input."""

    def __init__(self, channels, width, groups):
        super().__init__()
        self.conv1 = nn.Conv2d(channels, width, 1, bias=False)
        self.bn1 = nn.BatchNorm2d(width)
        self.conv2 = nn.Conv2d(width, width, 3, padding=1, groups=groups, bias=False)
        self.bn2 = nn.BatchNorm2d(width)
        self.conv3 = nn.Conv2d(width, channels, 1, bias=False)
        self.bn3 = nn.BatchNorm2d(channels)

    def forward(self, x):
        y = torch.relu(self.bn1(self.conv1(x)))
        y = torch.relu(self.bn2(self.conv2(y)))
        return torch.relu(self.bn3(self.conv3(y)) + x)


class ResNeXtLike(nn.Module):
    """A stem, two ResNeXt bottlenecks (64 channels in 8 groups inside each) and a linear head."""

    def __init__(self, classes=4):
        super().__init__()
        self.stem = nn.Conv2d(3, 16, 3, padding=1)
        self.b1 = _NextBlock(16, 64, 8)
        self.b2 = _NextBlock(16, 64, 8)
        self.fc = nn.Linear(16, classes)

    def forward(self, x):
        return self.fc(self.b2(self.b1(torch.relu(self.stem(x)))).mean((2, 3)))
