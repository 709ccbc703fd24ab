"""The primitives on real PyTorch layers and models: function preservation, sizes, and
channel pruning through the registry and the model's graph-surgeon session."""
import copy

import numpy as np
import pytest
import torch
import torch.nn as nn

from helpers.pruning_models import (ConcatDepthwise, DepthwiseTransposed, GatedGrouped, GroupedChain,
                                    HardCodedFlatten, ResidualBlock)

# CP initialised by SVD asks for more singular vectors than a short mode has; tensorly says so.
pytestmark = pytest.mark.filterwarnings("ignore:Trying to compute SVD with n_eigenvecs")


@pytest.fixture(scope="module")
def torch_env():
    import zorvat_torch.pruning  # noqa: F401  loads the channel surgeon ahead of use
    from zorvat.core.forge.forge import Forge
    from zorvat.core.forge.primitives import _layer_transforms  # noqa: F401  fills the registry
    from zorvat_torch import layers
    from zorvat_torch.framework import TorchFramework
    from zorvat_torch.model import TorchModel
    return Forge(TorchFramework()), layers, TorchModel


class Operation:
    def __init__(self, name, layer, params):
        self.name, self.layer, self.params = name, layer, params

    def __str__(self):
        return "({}, {}, {})".format(type(self.layer).__name__, self.name, self.params)


def run(layers, x):
    with torch.no_grad():
        return nn.Sequential(*[l.native_layer for l in layers]).eval()(x)


def wrap(layers, native):
    cls = layers.layer_class_for(native)
    return cls(native)


def count(layers):
    return sum(p.numel() for l in layers for p in l.native_layer.parameters())


def biases(layers):
    return sum(l.native_layer.bias.numel() for l in layers if l.native_layer.bias is not None)


@pytest.mark.parametrize("native, x, op", [
    (nn.Conv2d(6, 8, 3, stride=2, padding=1), torch.randn(2, 6, 9, 9), ("tucker", {"rank": (8, 6)})),
    (nn.ConvTranspose2d(6, 6, 3, stride=2, padding=1), torch.randn(2, 6, 5, 5), ("tucker", {"rank": (6, 6)})),
    (nn.Linear(7, 5), torch.randn(3, 7), ("svd", {"rank": 5})),
])
def test_full_rank_factorisation_keeps_the_function(torch_env, native, x, op):
    forge, layers, _ = torch_env
    layer = wrap(layers, native)
    name, params = op
    new = forge.execute(Operation(name, layer, dict(params, strictly_size_decreasing=False)))
    assert torch.allclose(run(new, x), run([layer], x), atol=1e-4)


def test_exact_rank_cp_keeps_the_function(torch_env):
    forge, layers, _ = torch_env
    layer = wrap(layers, nn.Conv2d(4, 5, 3, padding=1))
    factors = [np.random.standard_normal((n, 3)) for n in (5, 4, 3, 3)]
    layer.weights = np.einsum("ar,br,cr,dr->abcd", *factors)
    new = forge.execute(Operation("cp", layer, {"rank": 3, "n_iter_max": 2000, "tol": 1e-12,
                                                "strictly_size_decreasing": False}))
    x = torch.randn(2, 4, 6, 6)
    assert torch.allclose(run(new, x), run([layer], x), atol=1e-4)


@pytest.mark.parametrize("name, native, params", [
    ("tucker", nn.Conv2d(16, 32, 3), {"rank": (8, 4)}),
    ("cp", nn.Conv2d(16, 32, 3), {"rank": 6}),
    ("svd", nn.Linear(40, 30), {"rank": 5}),
])
def test_reduced_ranks_shrink_as_estimated(torch_env, name, native, params):
    forge, layers, _ = torch_env
    layer = wrap(layers, native)
    operation = Operation(name, layer, params)
    estimate = forge.estimate_size(operation)
    new = forge.execute(operation)
    assert count(new) - biases(new) == estimate < count([layer])


def exact_cp_weights(shape, rank=3):
    """Weights of CP rank `rank` exactly, with orthonormal factors and distinct weights
    so that CP at that rank finds them again to float precision."""
    letters = "abcde"[:len(shape)]
    factors = [np.linalg.qr(np.random.standard_normal((n, rank)))[0] for n in shape]
    factors[0] = factors[0] * np.arange(rank, 0, -1)
    return np.einsum(",".join(c + "r" for c in letters) + "->" + letters, *factors)


# At stride 2 the output padding decides the output size (10 where 9 without it); the
# (1, 0) case tells the axes apart. Equal widths: a transposed layer's ranks are clamped.
@pytest.mark.parametrize("native, x", [
    (nn.ConvTranspose1d(6, 6, 3, stride=2, padding=1, output_padding=1), torch.randn(2, 6, 5)),
    (nn.ConvTranspose2d(6, 6, 3, stride=2, padding=1, output_padding=1), torch.randn(2, 6, 5, 4)),
    (nn.ConvTranspose2d(6, 6, 3, stride=2, padding=1, output_padding=(1, 0)), torch.randn(2, 6, 5, 4)),
])
@pytest.mark.parametrize("name, params, then_slice", [
    ("tucker", {"rank": (6, 6)}, False),
    ("cp", {"rank": 3, "n_iter_max": 2000, "tol": 1e-12}, False),
    ("tucker", {"rank": (6, 6)}, True),     # identity slicing rebuilds every layer of the block
    ("cp", {"rank": 3, "n_iter_max": 2000, "tol": 1e-12}, True),
])
def test_transposed_output_padding_survives(torch_env, native, x, name, params, then_slice):
    from zorvat.framework.model import LayerGroup
    forge, layers, _ = torch_env
    layer = wrap(layers, native)
    layer.weights = exact_cp_weights(layer.weights.shape)
    operation = Operation(name, layer, dict(params, strictly_size_decreasing=False))
    new = forge.execute(operation)
    assert count(new) - biases(new) == forge.estimate_size(operation)
    if then_slice:
        block = LayerGroup(new)
        block.meta["primitive"] = name
        rank = params["rank"] if name == "tucker" else (3, 3)
        new = forge.execute(Operation("slicing", block, {"rank": rank}))
        assert all(a is not b for a, b in zip(new, block))
    expected = run([layer], x)
    assert run(new, x).shape == expected.shape
    assert torch.allclose(run(new, x), expected, atol=1e-4)


# Tucker ranks (4, 3) give a block 6 -> 3 -> 4 -> 8, whose slicing ranks are (3, 4).
@pytest.mark.parametrize("rank, algorithm", [((3, 4), 1), ((5, 6), 1), ((5, 6), 3)])
def test_slicing_a_tucker_block_keeps_the_function(torch_env, rank, algorithm):
    from zorvat.framework.model import LayerGroup
    forge, layers, _ = torch_env
    layer = wrap(layers, nn.Conv2d(6, 8, 3, padding=1))
    block = LayerGroup(forge.execute(Operation("tucker", layer, {"rank": (4, 3)})))
    block.meta["primitive"] = "tucker"
    new = forge.execute(Operation("slicing", block, {"rank": rank, "expansion_algorithm": algorithm}))
    assert [l.out_channels for l in new][:2] == list(rank)
    x = torch.randn(2, 6, 7, 7)
    assert torch.allclose(run(new, x), run(list(block), x), atol=1e-4)


def _pruned(torch_env, native, pick, operator="l2cprune"):
    forge, _, TorchModel = torch_env
    model = TorchModel(native)
    x = torch.randn(2, 3, 4, 4)
    expected = native(x).shape
    layer = pick(model)
    state = {k: v.clone() for k, v in native.state_dict().items()}
    with model.graph_surgeon_session(x):
        result = forge.execute(Operation(operator, layer, {"ratio": 0.25}), model=model)
    return model, layer, result, x, expected, state


@pytest.mark.parametrize("make, index, width", [
    (ResidualBlock, 2, 12),       # the residual block's first convolution
    (ConcatDepthwise, 0, 6),      # a convolution feeding a concatenation
    (ConcatDepthwise, 2, 12),     # the depthwise convolution of the chain
    (DepthwiseTransposed, 1, 6),  # weights (8, 1, 3, 3): eight output channels, one per group
])
def test_pruning_through_the_registry(torch_env, make, index, width):
    model, layer, result, x, expected, _ = _pruned(torch_env, make(), lambda m: m.flat_view()[index])
    assert result is layer
    # the norms count the output channels the weights really hold
    assert layer.out_channels == len(layer.norm(1)) == width
    assert model.native_model(x).shape == expected


def test_failed_prune_leaves_the_model_as_it_was(torch_env):
    # The forward pass fixes the width the flatten gives: the pruned model fails, and the pruning is undone.
    model, layer, result, x, expected, state = _pruned(
        torch_env, HardCodedFlatten(), lambda m: m.flat_view()[0], operator="sprune")
    assert result is None
    assert layer.out_channels == 8
    now = model.native_model.state_dict()
    assert all(torch.equal(now[k], v) for k, v in state.items())
    assert model.native_model(x).shape == expected


# A border that is not zeros changes every output next to it: a block layer built
# without the mode differs from the layer there by up to the size of the weights.
@pytest.mark.parametrize("mode", ["reflect", "replicate", "circular"])
@pytest.mark.parametrize("name, params, then_slice", [
    ("tucker", {"rank": (8, 6)}, False),
    ("tucker", {"rank": (8, 6)}, True),
    ("cp", {"rank": 3, "n_iter_max": 2000, "tol": 1e-12}, False),
    ("cp", {"rank": 3, "n_iter_max": 2000, "tol": 1e-12}, True),
])
def test_padding_mode_survives(torch_env, mode, name, params, then_slice):
    from zorvat.framework.model import LayerGroup
    forge, layers, _ = torch_env
    layer = wrap(layers, nn.Conv2d(6, 8, 3, stride=2, padding=1, padding_mode=mode))
    assert layer.padding_mode == mode
    layer.weights = exact_cp_weights(layer.weights.shape)
    new = forge.execute(Operation(name, layer, dict(params, strictly_size_decreasing=False)))
    if then_slice:
        block = LayerGroup(new)
        block.meta["primitive"] = name
        new = forge.execute(Operation("slicing", block, {"rank": (6, 8) if name == "tucker" else 3}))
    spatial = [l for l in new if not l.is_fully_pointwise()]
    assert spatial and all(l.padding_mode == mode for l in spatial)
    x = torch.randn(2, 6, 9, 9)
    assert torch.allclose(run(new, x), run([layer], x), atol=1e-4)


# A convolution split into a gate's halves: channel i goes with channel i + 16. Every choice takes whole pairs,
# as many as the ratio asks; the norm choices take the pairs of smallest mean norm (pair 3, small in both halves,
# goes; pair 5, whose channel 5 is the smallest of all but whose channel 21 is large, stays).
@pytest.mark.parametrize("operator", ["l1cprune", "l2cprune", "sprune", "rcprune"])
def test_the_channels_a_split_ties_are_chosen_in_whole_pairs(torch_env, operator):
    from helpers.pruning_models import GatedUnit
    forge, _, TorchModel = torch_env
    native = GatedUnit()
    with torch.no_grad():
        native.gate.weight[[3, 19]] *= 0.01
        native.gate.weight[5] *= 0.001
        native.gate.weight[21] *= 10
    model = TorchModel(native)
    layer = next(l for l in model.flat_view() if l.native_layer is native.gate)
    with model.graph_surgeon_session(torch.randn(2, 3, 8, 8)):
        idxs = forge.OPERATORS[operator](forge.framework, ratio=0.25).get_idxs(layer)
    assert len(idxs) == 8 and sorted(idxs) == sorted({i % 16 for i in idxs} | {i % 16 + 16 for i in idxs})
    if operator in ("l1cprune", "l2cprune"):
        n = 1 if operator == "l1cprune" else 2
        norms = native.gate.weight.detach().flatten(1).norm(p=n, dim=1)
        assert sorted(i for i in idxs if i < 16) == sorted(((norms[:16] + norms[16:]) / 2).argsort()[:4].tolist())
        assert 3 in idxs and 5 not in idxs
    if operator == "sprune":
        assert sorted(idxs) == [12, 13, 14, 15, 28, 29, 30, 31]


def _kept_rows(before, after):
    """The indexes of the rows of ``before`` that ``after`` holds, in order: random weights match only their own."""
    return [next(i for i in range(len(before)) if torch.equal(before[i], row)) for row in after]


def _zeroed(native, layers, removed):
    """A copy of ``native`` whose channels ``removed`` of each of ``layers`` give zeros: what their pruning must
    compute where a zero input contributes nothing after them."""
    copied = copy.deepcopy(native)
    with torch.no_grad():
        for layer in layers:
            getattr(copied, layer).weight[removed] = 0
            getattr(copied, layer).bias[removed] = 0
    return copied


# Channels each group of the grouped convolution loses, at ratio 0.25, 0.5, 0.75 (16 channels in all; groups=16 is
# depthwise, where nothing binds the choice). None fits 0.25 of groups of two (one per group is twice the share),
# and 0.75 of them keeps one per group.
LOST_PER_GROUP = {2: (2, 4, 6), 4: (1, 2, 3), 8: (None, 1, 1), 16: (4, 8, 12)}


# The 1x1 convolution that feeds a grouped one, or the grouped one itself, pruned by each choice: every group loses
# the same number of channels, each group its own lowest by the choice's ranking (the norms, the last ones), the
# grouped convolution keeps its groups, and the pruned model computes what the unpruned one does with the removed
# channels zeroed. A share no number per group fits is declined in words, the model as it was.
@pytest.mark.parametrize("pruned", ["first", "grouped"])
@pytest.mark.parametrize("operator", ["l1cprune", "l2cprune", "rcprune", "sprune"])
@pytest.mark.parametrize("at", [0, 1, 2])
@pytest.mark.parametrize("groups", sorted(LOST_PER_GROUP))
def test_a_grouped_convolution_loses_the_same_channels_in_every_group(torch_env, groups, at, operator, pruned):
    forge, _, TorchModel = torch_env
    torch.manual_seed(groups + at)
    native = GroupedChain(groups).eval()
    model = TorchModel(native)
    layer = next(l for l in model.flat_view() if l.native_layer is getattr(native, pruned))
    before, scores = getattr(native, pruned).weight.detach().clone(), layer.norm(1 if operator == "l1cprune" else 2)
    x, original = torch.randn(2, 3, 6, 6), copy.deepcopy(native)
    lost = LOST_PER_GROUP[groups][at]
    with model.graph_surgeon_session(x):
        result = forge.execute(Operation(operator, layer, {"ratio": (0.25, 0.5, 0.75)[at]}), model=model)
    if lost is None:
        assert result is None and forge.declined == (
            "its channels fall into the 8 groups of a grouped convolution it reaches, which lose channels alike: the "
            "least it can prune is one per group, 8 of its 16 channels (a share of 0.5), where 4 were asked")
        assert torch.equal(getattr(native, pruned).weight, before)
        return
    assert result is layer
    removed = sorted(set(range(16)) - set(_kept_rows(before, getattr(native, pruned).weight.detach())))
    per_group = 16 if groups == 16 else 16 // groups
    assert native.grouped.groups == (16 - lost if groups == 16 else groups)
    for g in range(16 // per_group):
        mine = [i for i in removed if i // per_group == g]
        own = list(range(g * per_group, (g + 1) * per_group))
        assert len(mine) == lost, (g, removed)
        if operator == "sprune":
            assert mine == own[per_group - lost:]
        elif operator != "rcprune":
            assert mine == sorted(sorted(own, key=lambda i: scores[i])[:lost])
    with torch.no_grad():
        # A depthwise convolution loses its channels with those that feed them, which its bias would not zero.
        zeroed = ("first", "grouped") if groups == 16 else (pruned,)
        assert torch.allclose(native(x), _zeroed(original, zeroed, removed)(x), atol=1e-5)


# A gate's pairs (channel i of ``gate`` and i + 16) feed the product's channel i, in group i // 4 of the convolution
# after it: each group loses the same number of pairs, its own of smallest mean norm (or its last ones).
@pytest.mark.parametrize("operator, ratio, pairs", [("l2cprune", 0.5, 2), ("sprune", 0.25, 1), ("rcprune", 0.75, 3)])
def test_a_tied_pair_is_chosen_whole_inside_its_group(torch_env, operator, ratio, pairs):
    forge, _, TorchModel = torch_env
    torch.manual_seed(3)
    native = GatedGrouped().eval()
    model = TorchModel(native)
    layer = next(l for l in model.flat_view() if l.native_layer is native.gate)
    before, norms, original = native.gate.weight.detach().clone(), layer.norm(2), copy.deepcopy(native)
    x = torch.randn(2, 3, 6, 6)
    with model.graph_surgeon_session(x):
        assert forge.execute(Operation(operator, layer, {"ratio": ratio}), model=model) is layer
    removed = sorted(set(range(32)) - set(_kept_rows(before, native.gate.weight.detach())))
    assert (native.conv3.in_channels, native.conv3.groups) == (16 - 4 * pairs, 4)
    assert removed == sorted(i for i in removed if i < 16) + [i + 16 for i in removed if i < 16]
    for g in range(4):
        mine = [i for i in removed if i // 4 == g]
        assert len(mine) == pairs
        if operator == "l2cprune":
            assert mine == sorted(sorted(range(4 * g, 4 * g + 4), key=lambda i: norms[i] + norms[i + 16])[:pairs])
        if operator == "sprune":
            assert mine == list(range(4 * g + 4 - pairs, 4 * g + 4))
    with torch.no_grad():   # tanh(0) * sigmoid(0) is 0: a zeroed pair gives the product nothing
        assert torch.allclose(native(x), _zeroed(original, ("gate",), removed)(x), atol=1e-5)
