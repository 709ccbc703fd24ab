"""Parsing PyTorch models into the engine's model graph with torch.fx, and layer selection on them."""
import logging

import pytest
import torch
import torch.nn as nn
from torch.utils.data import DataLoader, TensorDataset

from zorvat.errors import GraphParsingError
from zorvat.framework.graph.graph import GraphMutation, ModelGraphParser
from zorvat.framework.network import GraphLayer, UnknownLayer
from zorvat.core.layer_select import LayersGetter
from zorvat.run_context import RunContext
from zorvat_torch.data import TorchDataLoader, TorchForwardPass
from zorvat_torch.graph import parse_into_graph
from zorvat_torch.model import TorchModel


class PlainCNN(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(1, 4, 3, padding=1)
        self.conv2 = nn.Conv2d(4, 8, 3, padding=1)
        self.conv3 = nn.Conv2d(8, 8, 3, padding=1)
        self.pool = nn.MaxPool2d(2)
        self.fc1 = nn.Linear(8 * 4 * 4, 32)
        self.fc2 = nn.Linear(32, 10)

    def forward(self, x):
        x = self.pool(torch.relu(self.conv1(x)))
        x = self.pool(torch.relu(self.conv3(torch.relu(self.conv2(x)))))
        return self.fc2(torch.relu(self.fc1(torch.flatten(x, 1))))


class Block(nn.Module):
    def __init__(self, channels):
        super().__init__()
        self.conv_a = nn.Conv2d(channels, channels, 3, padding=1)
        self.bn_a = nn.BatchNorm2d(channels)
        self.conv_b = nn.Conv2d(channels, channels, 3, padding=1)
        self.bn_b = nn.BatchNorm2d(channels)

    def forward(self, x):
        y = torch.relu(self.bn_a(self.conv_a(x)))
        return torch.relu(x + self.bn_b(self.conv_b(y)))


class ResidualNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem = nn.Conv2d(3, 8, 3, padding=1)
        self.blocks = nn.Sequential(Block(8), Block(8))
        self.head = nn.Conv2d(8, 16, 1)
        self.fc = nn.Linear(16, 5)

    def forward(self, x):
        x = self.head(self.blocks(torch.relu(self.stem(x))))
        return self.fc(x.mean((2, 3)))


class BranchNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem = nn.Conv2d(3, 8, 3, padding=1)
        self.left = nn.Conv2d(8, 4, 3, padding=1)
        self.right = nn.Conv2d(8, 4, 5, padding=2)
        self.merge = nn.Conv2d(8, 8, 3, padding=1)
        self.fc = nn.Linear(8, 3)

    def forward(self, x):
        x = torch.relu(self.stem(x))
        x = torch.cat([self.left(x), self.right(x)], dim=1)
        x = self.merge(x)
        return self.fc(x.flatten(2).mean(-1))


class Normalised(nn.Module):
    """Graph-only operations at both ends: the input is scaled, the output goes through a softmax."""

    def __init__(self):
        super().__init__()
        self.first = nn.Conv2d(3, 4, 3)
        self.middle = nn.Conv2d(4, 4, 3)
        self.last = nn.Conv2d(4, 2, 3)

    def forward(self, x):
        return torch.softmax(self.last(self.middle(self.first(x / 2))), 1)


class ConvAttention(nn.Module):
    """Convolutions whose pixels become tokens for torch's own attention and transformer blocks."""

    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(3, 8, 3, padding=1)
        self.conv2 = nn.Conv2d(8, 8, 3, padding=1)
        self.attn = nn.MultiheadAttention(8, 2, batch_first=True)
        self.encoder = nn.TransformerEncoderLayer(8, 2, dim_feedforward=16, dropout=0.0, batch_first=True)
        self.fc = nn.Linear(8, 5)

    def forward(self, x):
        tokens = torch.relu(self.conv2(torch.relu(self.conv1(x)))).flatten(2).transpose(1, 2)
        tokens = tokens + self.attn(tokens, tokens, tokens)[0]
        return self.fc(self.encoder(tokens).mean(1))


class DataDependent(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 3)
        self.other = nn.Conv2d(3, 4, 5, padding=1)

    def forward(self, x):
        if x.sum() > 0:
            return self.conv(x)
        return self.other(x)


class LeafModel:
    """An engine model as the parser sees it: every leaf module is one layer of the flat view."""

    def __init__(self, native, skip=()):
        self.native_model = native
        self.layers = [UnknownLayer(m) for m in native.modules()
                       if not list(m.children()) and not isinstance(m, skip)]
        self.graph_parser = ModelGraphParser()

    def flat_view(self):
        return list(self.layers)


def _by_module(model):
    return {id(layer.native_layer): layer for layer in model.flat_view()}


def _node_names(graph):
    return [n.name for n in graph.computational_view()]


def test_nodes_refer_to_the_model_layers_in_forward_order():
    torch.manual_seed(0)
    net = PlainCNN()
    model = LeafModel(net)
    graph = parse_into_graph(model, (torch.randn(1, 1, 16, 16),))
    assert graph.model is model
    assert _node_names(graph) == ["conv1", "relu", "pool", "conv2", "relu_1", "conv3", "relu_2", "pool_1", "flatten",
                                  "fc1", "relu_3", "fc2"]
    layers = _by_module(model)
    nodes = {n.name: n for n in graph.nodes}
    for name in ("conv1", "pool", "conv2", "fc1", "fc2"):
        assert nodes[name].layer is layers[id(net.get_submodule(name))]
    # Both pooling calls stand for the one pooling layer.
    assert nodes["pool_1"].layer is nodes["pool"].layer
    assert isinstance(nodes["flatten"].layer, GraphLayer) and nodes["flatten"].layer.native_layer is torch.flatten
    assert [n.native_depth for n in graph.computational_view()] == list(range(12))
    assert nodes["conv2"].info == {"op": "call_module", "target": "conv2", "shape": (1, 8, 8, 8),
                                   "model_output": False}
    assert nodes["fc2"].info["shape"] == (1, 10) and nodes["fc2"].info["model_output"]


def test_residual_and_branch_edges():
    model = LeafModel(ResidualNet())
    graph = parse_into_graph(model, torch.randn(1, 3, 8, 8))
    preds = {}
    for u, v in graph.edges():
        preds.setdefault(v.name, []).append(u.name)
    assert sorted(preds["add"]) == ["blocks_0_bn_b", "relu"]
    assert [n.name for n in graph.inputs()] == ["stem"]
    assert [n.name for n in graph.outputs()] == ["fc"]

    branch = parse_into_graph(LeafModel(BranchNet()), (torch.randn(1, 3, 8, 8),))
    preds = {}
    for u, v in branch.edges():
        preds.setdefault(v.name, []).append(u.name)
    assert sorted(preds["cat"]) == ["left", "right"]
    assert sorted(preds["left"]) == sorted(preds["right"]) == ["relu"]


def test_modules_outside_the_flat_view_become_graph_layers():
    net = PlainCNN()
    model = LeafModel(net, skip=(nn.MaxPool2d,))
    graph = parse_into_graph(model, (torch.randn(1, 1, 16, 16),))
    pool = [n for n in graph.nodes if n.name == "pool"][0]
    assert isinstance(pool.layer, GraphLayer) and pool.layer.native_layer is net.pool


def test_parsing_leaves_the_native_model_untouched():
    net = ResidualNet().train()
    bn = net.blocks[0].bn_a
    before = (bn.running_mean.clone(), int(bn.num_batches_tracked))
    parse_into_graph(LeafModel(net), (torch.randn(1, 3, 8, 8),))
    assert net.training and all(m.training for m in net.modules())
    assert torch.equal(bn.running_mean, before[0]) and int(bn.num_batches_tracked) == before[1]
    net.eval()
    parse_into_graph(LeafModel(net), (torch.randn(1, 3, 8, 8),))
    assert not any(m.training for m in net.modules())


def test_dead_code_is_left_out():
    class Dead(nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = nn.Conv2d(3, 3, 1)
            self.unused = nn.Conv2d(3, 3, 1)

        def forward(self, x):
            self.unused(x)
            return self.conv(x)

    graph = parse_into_graph(LeafModel(Dead()), (torch.randn(1, 3, 4, 4),))
    assert _node_names(graph) == ["conv"]


@pytest.mark.parametrize("net, args, message", [
    (DataDependent(), (torch.randn(1, 3, 8, 8),), "torch.fx cannot trace"),
    (PlainCNN(), (torch.randn(1, 3, 16, 16),), "torch.fx cannot trace"),   # inputs the model refuses
    (PlainCNN(), {"x": torch.randn(1, 1, 16, 16)}, "a tensor or a tuple of tensors"),
])
def test_untraceable_models_raise_graph_parsing_error(net, args, message):
    with pytest.raises(GraphParsingError, match=message):
        parse_into_graph(LeafModel(net), args)


# ------------------------------------------------- layer selection on TorchModel

def _forward_pass(shape):
    """The forward pass of a training split whose batches are (x, y) with x of `shape`."""
    forward = TorchForwardPass()
    TorchDataLoader(DataLoader(TensorDataset(torch.randn(4, *shape), torch.zeros(4)), batch_size=2), forward)
    return forward


def _selected(model, pattern, shape, run=None):
    result = LayersGetter.factory(pattern, _forward_pass(shape), run=run).get_from_model(model)
    names = {id(m): n for n, m in model.native_model.named_modules()}

    def name(layer):
        return names[id(layer.native_layer)]

    return [[name(l) for l in group] if isinstance(group, list) else name(group) for group in result]


CNN = (PlainCNN, (1, 16, 16))
RESIDUAL = (ResidualNet, (3, 8, 8))
BRANCH = (BranchNet, (3, 8, 8))
NORMALISED = (Normalised, (3, 10, 10))
ATTENTION = (ConvAttention, (3, 4, 4))
B0A, B0B, B1A, B1B = "blocks.0.conv_a", "blocks.0.conv_b", "blocks.1.conv_a", "blocks.1.conv_b"


@pytest.mark.parametrize("net, pattern, expected", [
    (CNN, "g", ["conv2", "conv3"]),
    (CNN, "g_il", ["conv2", "conv3", "fc1"]),
    (CNN, "g_il_not", ["conv1", "conv2", "conv3", "fc1", "fc2"]),
    (RESIDUAL, "g", [B0A, B0B, B1A, B1B, "head"]),
    (RESIDUAL, "g_ep", [B0A, B0B, B1A, B1B]),
    (RESIDUAL, "g_il_not", ["stem", B0A, B0B, B1A, B1B, "head", "fc"]),
    (BRANCH, "g", ["left", "right", "merge"]),
    (BRANCH, "g_il_not", ["stem", "left", "right", "merge", "fc"]),
    # The ends are trimmed among the layers, not among the scaling and softmax nodes around them.
    (NORMALISED, "g", ["middle"]),
    (NORMALISED, "g_not", ["first", "middle", "last"]),
    # Distance groups: the skips bring the stem and each block's output close to the head.
    (RESIDUAL, "g_il_dfo_not", [[B0A, B1A], ["stem", B0B, B1B], ["head"], ["fc"]]),
    (RESIDUAL, "g_dfo", [[B0A, B1A], [B0B, B1B], ["head"]]),
    (RESIDUAL, "g_dfo_lp", [[B0A], [B0B], [B1A], [B1B], ["head"]]),
    (RESIDUAL, "g_dfi", [[B0A, B1A, "head"], [B0B, B1B]]),
    (BRANCH, "g_il_dfi_not", [["stem"], ["left", "right"], ["merge"], ["fc"]]),
    (BRANCH, "g_dfo", [["left", "right"], ["merge"]]),
    # torch's blocks are traced whole, as torch.fx does; the layers inside them are not the engine's to change.
    (ATTENTION, "g", ["conv2"]),
    (ATTENTION, "g_il_not", ["conv1", "conv2", "fc"]),
])
def test_graph_getters_on_torch_models(net, pattern, expected):
    torch.manual_seed(0)
    cls, shape = net
    assert _selected(TorchModel(cls()), pattern, shape) == expected


class Wrapped(nn.Module):
    """A chain of layers, optionally behind an input scaling and before a final log-softmax."""

    def __init__(self, scale_input, log_softmax):
        super().__init__()
        self.scale_input, self.log_softmax = scale_input, log_softmax
        self.conv1 = nn.Conv2d(3, 4, 3)
        self.conv2 = nn.Conv2d(4, 4, 3)
        self.conv3 = nn.Conv2d(4, 4, 3)
        self.fc1 = nn.Linear(4 * 4 * 4, 8)
        self.fc2 = nn.Linear(8, 3)

    def forward(self, x):
        if self.scale_input:
            x = x / 255
        x = self.conv3(torch.relu(self.conv2(torch.relu(self.conv1(x)))))
        x = self.fc2(torch.relu(self.fc1(torch.flatten(x, 1))))
        return torch.log_softmax(x, 1) if self.log_softmax else x


@pytest.mark.parametrize("scale_input, log_softmax", [(False, False), (True, False), (False, True), (True, True)])
def test_distance_views_trim_the_same_layers_as_the_computational_view(scale_input, log_softmax):
    # conv1 and fc2 are the ends whatever operations surround them; pruning fc2 would change the classes.
    model = TorchModel(Wrapped(scale_input, log_softmax))
    shape = (3, 10, 10)
    selected = {p: _selected(model, p, shape) for p in ("g", "g_il", "g_dfi", "g_il_dfo", "g_il_dfo_not")}
    assert selected["g"] == ["conv2", "conv3"]
    assert selected["g_il"] == ["conv2", "conv3", "fc1"]
    assert selected["g_dfi"] == [["conv2"], ["conv3"]]
    assert selected["g_il_dfo"] == [["conv2"], ["conv3"], ["fc1"]]
    assert selected["g_il_dfo_not"] == [["conv1"], ["conv2"], ["conv3"], ["fc1"], ["fc2"]]


def test_untraceable_torch_model_falls_back_to_the_flat_view(caplog):
    model = TorchModel(DataDependent())
    shape = (3, 8, 8)
    run = RunContext()
    with caplog.at_level(logging.WARNING, logger="zorvat.core.layer_select"):
        assert _selected(model, "g", shape, run) == ["other"]
        assert _selected(model, "g_not", shape, run) == ["conv", "other"]
    (told,) = [r.getMessage() for r in caplog.records if r.name == "zorvat.core.layer_select"]
    assert told.startswith("Layers are chosen in the order the model defines") and "torch.fx cannot trace" in told
    with pytest.raises(GraphParsingError, match="torch.fx cannot trace"):
        _selected(model, "g_sp", shape)
    assert model.graph is None


def test_a_cloned_torch_model_keeps_a_graph_of_its_own_layers():
    model = TorchModel(ResidualNet())
    forward = _forward_pass((3, 8, 8))
    getter = LayersGetter.factory("g_not", forward, run=None)
    original = getter.get_from_model(model)
    copy = model.clone()
    assert copy.graph is not None and copy.graph is not model.graph
    selected = getter.get_from_model(copy)
    assert [type(l) for l in selected] == [type(l) for l in original]
    assert all(l.model is copy for l in selected)
    assert all(a.native_layer is not b.native_layer for a, b in zip(selected, original))
    copy_modules = {id(m) for m in copy.native_model.modules()}
    assert all(id(l.native_layer) in copy_modules for l in selected)


def test_mutations_registered_on_the_model_shape_its_parsed_graph():
    class LayersOnly(GraphMutation):
        def apply(self, graph):
            return graph.subgraph(graph.nodes_layer_filter(lambda l: not isinstance(l, GraphLayer)),
                                  preserve_connectivity=True)

    model = TorchModel(BranchNet())
    model.register_graph_mutation(LayersOnly())
    graph = model.parse_into_graph((torch.randn(1, 3, 8, 8),))
    assert _node_names(graph) == ["stem", "left", "right", "merge", "fc"]
    assert sorted((u.name, v.name) for u, v in graph.edges()) == [
        ("left", "merge"), ("merge", "fc"), ("right", "merge"), ("stem", "left"), ("stem", "right")]


def test_a_model_that_is_one_layer_is_one_node():
    model = TorchModel(nn.Conv2d(3, 4, 3))
    graph = parse_into_graph(model, (torch.randn(1, 3, 8, 8),))
    assert [n.layer for n in graph.nodes] == model.flat_view()
    assert _selected(model, "g_not", (3, 8, 8)) == [""]


def test_a_layer_the_forward_pass_calls_twice_is_chosen_once_where_it_is_first_met():
    from helpers.pruning_models import SharedConv
    model = TorchModel(SharedConv())
    shape = (3, 4, 4)
    assert _selected(model, "g_il_not", shape) == ["conv1", "shared", "head"]
    assert _selected(model, "g_il_not_dfi", shape) == [["conv1"], ["shared"], ["head"]]
