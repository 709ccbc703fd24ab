"""Channel surgery on real PyTorch models: propagation, refusals and rollback."""
import logging
import sys
import warnings

import pytest
import torch
from torch import nn
from torch_pruning import ops

from helpers.pruning_models import (AttentionMlp, AuxiliaryLoss, ConcatDepthwise, ConstantOffset, ConvToLinear,
                                    DetachedHead, GainThenFixedWidth, Grouped, GroupedTransposed, GroupedWidths,
                                    HardCodedFlatten, NoGradProbe, NoisyFixedWidth, PixelShuffled, Regrouped,
                                    ResidualBlock, SharedConv, ShuffleNetLike, SpatialGate, TiedLinears, TwoTower,
                                    WaveNet, channel_shuffle)
from helpers.surgeon_sessions import (CONV1, CONV2, CONV3, apply_operation, chain_cnn, chain_inputs,  # noqa: F401
                                      one_torch_thread)
from zorvat.core.forge import Forge
from zorvat.errors import NotSupportedError
from zorvat_torch import pruning
from zorvat_torch.pruning import graph as pruning_graph, prune as pruning_prune, surgeon as pruning_surgeon
from zorvat_torch.framework import TorchFramework
from zorvat_torch.model import TorchModel
from zorvat_torch.surgeon import TorchGraphSurgeonSession


def _inputs():
    torch.manual_seed(0)
    return torch.randn(2, 3, 4, 4)


def _state(model):
    return {k: v.clone() for k, v in model.state_dict().items()}


def _same_state(model, state):
    now = model.state_dict()
    return now.keys() == state.keys() and all(torch.equal(now[k], state[k]) for k in state)


def _prune(model, module, idxs, x):
    graph = pruning.build_dependency_graph(model, x)
    error, _ = pruning.prune_module_channels(graph, model, x, module, idxs)
    return error


@pytest.mark.parametrize("make, layer, widths", [
    # 25% of the residual block's first convolution: its batch norm and the second conv follow
    (ResidualBlock, "conv1", {"conv1": ("out_channels", 12), "bn1": ("num_features", 12),
                              "conv2": ("in_channels", 12), "conv2_out": ("out_channels", 16)}),
    # the stem feeds the addition: the block's output and the head follow
    (ResidualBlock, "stem", {"stem": ("out_channels", 12), "conv2": ("out_channels", 12),
                             "conv1": ("in_channels", 12), "head": ("in_features", 12)}),
    # a convolution feeding a concatenation, the depthwise chain after it
    (ConcatDepthwise, "left", {"left": ("out_channels", 6), "depthwise": ("groups", 14),
                               "pointwise": ("in_channels", 14)}),
    # the depthwise chain itself: the depthwise layer drags its producer along
    (ConcatDepthwise, "depthwise", {"depthwise": ("out_channels", 12), "right": ("out_channels", 4),
                                    "pointwise": ("in_channels", 12)}),
    # flattened channels: every channel takes its 16 features of the linear layer along
    (ConvToLinear, "conv", {"conv": ("out_channels", 6), "fc": ("in_features", 96)}),
    (ConvToLinear, "fc", {"fc": ("out_features", 5), "out": ("in_features", 5)}),
    # a penalty of the features that the forward keeps aside has no width to keep
    (AuxiliaryLoss, "conv", {"conv": ("out_channels", 6), "head": ("in_features", 6)}),
])
def test_pruning_propagates_and_keeps_output_shape(make, layer, widths):
    model = make().train()
    x = _inputs()
    expected_shape = model(x).shape
    module = getattr(model, layer)
    n = getattr(module, "out_channels", None) or module.out_features
    error = _prune(model, module, list(range(n - n // 4, n)), x)
    assert not error
    for name, (attr, value) in widths.items():
        assert getattr(getattr(model, name.replace("_out", "")), attr) == value, name
    assert model(x).shape == expected_shape
    assert all(m.training for m in model.modules())


class _Reducing(nn.Module):
    """A grouped convolution with one output per group of two inputs, which the pruning library takes for a
    depthwise one: of either direction."""

    def __init__(self, transposed):
        super().__init__()
        self.first = nn.Conv2d(3, 16, 1)
        self.grouped = (nn.ConvTranspose2d if transposed else nn.Conv2d)(16, 8, 3, padding=1, groups=8)
        self.last = nn.Conv2d(8, 5, 1)

    def forward(self, x):
        return self.last(torch.relu(self.grouped(torch.relu(self.first(x)))))


# One channel in each group of the grouped convolution the layer feeds: the groups lose one input each.
@pytest.mark.parametrize("make, idxs, grouped", [
    (Grouped, [1, 5, 9, 13], (12, 8, (8, 3))),
    (lambda: _Reducing(False), list(range(0, 16, 2)), (8, 8, (8, 1))),
    (lambda: _Reducing(True), list(range(1, 16, 2)), (8, 8, (8, 1))),
])
def test_grouped_convolution_is_pruned_group_by_group(make, idxs, grouped):
    torch.manual_seed(1)
    model = make().eval()
    x = _inputs()
    # Channels with zero filters contribute nothing, so removing them keeps the function.
    with torch.no_grad():
        model.first.weight[idxs] = 0
        model.first.bias[idxs] = 0
    before = model(x)
    assert not _prune(model, model.first, idxs, x)
    conv = model.grouped
    assert (model.first.out_channels, conv.in_channels, conv.out_channels, tuple(conv.weight.shape[:2])) == (
        16 - len(idxs), *grouped)
    assert torch.allclose(model(x), before, atol=1e-5)


def test_channel_multiplier_outputs_are_pruned_per_group():
    model = GroupedWidths()
    x = _inputs()
    with torch.no_grad():
        kept = model.spread(model.pair(model.first(x)))[:, 1::2]
    assert not _prune(model, model.spread, list(range(0, 16, 2)), x)
    assert (model.spread.out_channels, model.spread.groups, model.last.in_channels) == (8, 8, 8)
    with torch.no_grad():
        assert torch.allclose(model.spread(model.pair(model.first(x))), kept, atol=1e-6)
    assert model(x).shape == (2, 4, 4, 4)


def test_grouped_transposed_convolution():
    model = GroupedTransposed().eval()
    x = _inputs()
    with torch.no_grad():
        kept = model.up(model.first(x))[:, [1, 2, 4, 5]]
    assert not _prune(model, model.up, [0, 3], x)
    with torch.no_grad():
        assert torch.allclose(model.up(model.first(x)), kept, atol=1e-6)
        model.first.weight[[1, 5]] = 0
        model.first.bias[[1, 5]] = 0
        before = model(x)
    assert not _prune(model, model.first, [1, 5], x)
    assert (model.up.in_channels, model.up.out_channels, tuple(model.up.weight.shape[:2])) == (6, 4, (6, 2))
    with torch.no_grad():
        assert torch.allclose(model(x), before, atol=1e-5)


def test_grouped_convolution_output_pruning_keeps_groups_balanced():
    model = Grouped()
    x = _inputs()
    assert not _prune(model, model.grouped, [0, 2, 4, 6], x)
    assert (model.grouped.out_channels, model.last.in_channels) == (4, 4)
    assert model(x).shape[1] == 5


@pytest.mark.parametrize("make, layer, idxs, why", [
    # all in the last group: groups would be unbalanced
    (Grouped, "first", [12, 13, 14, 15], "grouped convolution with 4 groups would lose unequal numbers"),
    (Grouped, "grouped", [0, 1], "grouped convolution with 4 groups"),  # one group loses both its outputs
    (ResidualBlock, "conv1", list(range(16)), "would leave layer conv1 (16 channels) without channels"),
    (ResidualBlock, "conv1", [3, 16], "channel indexes outside [0, 16) or repeated"),  # no channel 16
    (ResidualBlock, "conv1", [2, 2], "channel indexes outside [0, 16) or repeated"),
    # the pruned model cannot run: undone
    (HardCodedFlatten, "conv", [0], "made the model fail on its example inputs (RuntimeError: shape"),
    # ... which a model that draws random numbers at every pass gives back too
    (NoisyFixedWidth, "conv", [0], "made the model fail on its example inputs (RuntimeError: shape"),
    # ... and the gain a plain module holds is put back
    (GainThenFixedWidth, "conv", [0], "made the model fail on its example inputs"),
    (DetachedHead, "conv", [0], "made the model fail"),     # ... through a flow autograd does not record
    (ConstantOffset, "conv", [0], "made the model fail"),   # ... against a tensor of the width it was written for
    (NoGradProbe, "conv", [0], "made the model fail"),      # ... into a layer run without gradients, off the graph
    (GroupedWidths, "first", [0, 1], "'pair': grouped convolution with 8 groups would lose unequal"),  # one group's two
    (GroupedWidths, "pair", [0, 3], "groups equal to its outputs"),  # each output would take two inputs along
    (GroupedWidths, "spread", [0, 1], "8 groups would lose unequal"),  # one group would lose both its outputs
    # the model's outputs would lose a class
    (ResidualBlock, "head", [0], "the model's outputs would change shape from (2, 10) to (2, 9), so it was undone"),
    (ConvToLinear, "out", [2], "the model's outputs would change shape"),
    (SharedConv, "shared", [0], "it would change 'shared', which the engine leaves as it is (the forward pass calls it 2 times)"),  # both calls
    (SharedConv, "conv1", [0], "it would change 'shared'"),  # ... and its inputs too
    (TiedLinears, "fc1", [0], "(it shares its weights with fc2)"),  # would untie the weight it holds with fc2
    (TiedLinears, "conv", [0], "it would change 'fc1', which the engine leaves as it is (it shares"),  # ... as would narrowing their inputs
    # The shuffle folds four channels into one, where the library maps them one to one: whatever the count,
    # the real reason (half of them is not "a layer without channels", one is not a model that fails to run).
    (PixelShuffled, "conv", list(range(8)), "its channels go through the PixelShuffle layer shuffle, which moves "
                                           "values between channels, and the engine cannot follow them through it"),
    (PixelShuffled, "conv", [0], "its channels go through the PixelShuffle layer shuffle"),
    # Channels that land elsewhere once the width changes: the regrouping is named where the user wrote it.
    (ShuffleNetLike, "units.0.branch1.2", [0, 1], "its channels go through the channel shuffle in units.0, which "
                                                   "regroups them, and the engine cannot follow them through it"),
    (lambda: Regrouped("glu"), "conv", [0, 4], "its channels go through the GLU after conv, which multiplies the "
                                               "two halves of them together"),
    (lambda: Regrouped("heads"), "conv", [0, 1], "the reshape after conv, which splits them into 2 groups of 4"),
    (lambda: Regrouped("merged"), "conv", [0, 1], "the reshape after conv, which merges them with another axis"),
    (lambda: Regrouped("flip"), "conv", [0, 1], "the flip after conv, which moves values between channels"),
])
def test_refused_prune_leaves_model_unchanged_and_says_why(make, layer, idxs, why):
    model = make()
    x = _inputs()
    state = _state(model)
    module = model.get_submodule(layer)
    widths = {n: (getattr(m, "in_channels", None), getattr(m, "out_channels", None), getattr(m, "in_features", None))
              for n, m in model.named_modules()}
    error = _prune(model, module, idxs, x)
    assert isinstance(error, str) and why in error, error
    assert _same_state(model, state)
    assert widths == {n: (getattr(m, "in_channels", None), getattr(m, "out_channels", None),
                          getattr(m, "in_features", None)) for n, m in model.named_modules()}
    model(x)


@pytest.mark.parametrize("make, layer, runs", [
    (ResidualBlock, "conv1", 0),  # convolution, batch norm, relu, convolution: all resized by the library
    (ResidualBlock, "stem", 1),   # reaches the head through a mean over the spatial axes
    (ConvToLinear, "conv", 1),    # through a flatten, whose sizes forward code may have fixed
])
def test_model_is_run_only_where_the_graph_cannot_vouch_for_it(make, layer, runs):
    model = make()
    x = _inputs()
    graph = pruning.build_dependency_graph(model, x)
    seen = []
    model.register_forward_pre_hook(lambda module, inputs: seen.append(module))
    pruning.prune_module_channels(graph, model, x, getattr(model, layer), [0])
    assert len(seen) == runs


def test_graph_is_reused_after_a_refusal_that_was_undone():
    model = ResidualBlock()
    x = _inputs()
    graph = pruning.build_dependency_graph(model, x)
    # First a prune the model cannot take (every channel), then a good one on the same graph.
    error, graph = pruning.prune_module_channels(graph, model, x, model.conv1, list(range(16)))
    assert error
    error, graph = pruning.prune_module_channels(graph, model, x, model.conv1, [0, 1])
    error2, graph = pruning.prune_module_channels(graph, model, x, model.stem, [4])
    assert not error and not error2
    assert (model.conv1.out_channels, model.stem.out_channels, model.head.in_features) == (14, 15, 15)
    model(x)


def test_batch_of_one_tensor_input():
    model = ConvToLinear()
    x = torch.randn(1, 3, 4, 4)
    assert not _prune(model, model.conv, [0, 1], x)
    assert model.fc.in_features == 96 and model(x).shape == (1, 3)


def test_the_pruning_librarys_notices_go_to_the_run_log(caplog):
    """Pruning before a parametrized layer makes the library read a gradient it warns of: the run log has it, the
    user's console (Python's warnings) does not, whatever becomes of the pruning."""
    model = nn.Sequential(nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(), nn.Conv2d(16, 16, 3, padding=1), nn.ReLU(),
                          nn.Flatten(), nn.Linear(16 * 16, 16), nn.ReLU(), nn.Linear(16, 3))
    torch.nn.utils.parametrizations.orthogonal(model[5])
    caplog.set_level(logging.DEBUG, logger="zorvat.torch.pruning")
    always = torch.is_warn_always_enabled()
    torch.set_warn_always(True)   # torch warns of it once per process: an earlier test may have had it
    try:
        with warnings.catch_warnings(record=True) as shown:
            warnings.simplefilter("always")
            _prune(model, model[2], list(range(8)), torch.randn(2, 3, 4, 4))
    finally:
        torch.set_warn_always(always)
    assert [str(w.message) for w in shown] == []
    assert any(r.getMessage().startswith("The pruning library warned: UserWarning") for r in caplog.records)


class ConvRecurrent(nn.Module):
    """A Conv1d front end feeding a recurrent cell over 200 steps: the library's shape inference walks back
    through every step and gives up, with a warning, at its depth limit."""

    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv1d(4, 16, 3, padding=1)
        self.conv2 = nn.Conv1d(16, 16, 3, padding=1)
        self.cell = nn.GRUCell(16, 32)
        self.fc = nn.Linear(32, 3)

    def forward(self, x):
        x = torch.relu(self.conv2(torch.relu(self.conv1(x))))
        h = x.new_zeros(len(x), 32)
        for t in range(x.shape[2]):
            h = self.cell(x[:, :, t], h)
        return self.fc(h[:, :, None, None].reshape(len(h), -1))


def test_the_pruning_librarys_depth_notice_goes_to_the_run_log_once(caplog):
    model = ConvRecurrent()
    caplog.set_level(logging.DEBUG, logger="zorvat.torch.pruning")
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("always")
        assert not _prune(model, model.conv1, [0, 1], torch.randn(2, 4, 200))
    assert [str(w.message) for w in shown] == []
    logged = [r.getMessage() for r in caplog.records if r.getMessage().startswith("The pruning library warned")]
    assert logged.count("The pruning library warned: UserWarning: Maximum recursive depth reached!") == 1, logged
    assert model.conv2.in_channels == 14


class StepsConcatenated(ConvRecurrent):
    """The recurrent cell's steps concatenated: the library's index mapping fails on the concatenation while it
    traces, and on the gates the cell splits when it follows conv2's channels into the cell."""

    def forward(self, x):
        x = torch.relu(self.conv2(torch.relu(self.conv1(x))))
        h, steps = x.new_zeros(len(x), 32), []
        for t in range(x.shape[2]):
            h = self.cell(x[:, :, t], h)
            steps.append(h.unsqueeze(1))
        return self.fc(torch.cat(steps, 1).mean(1))


def test_an_operation_the_library_cannot_map_declines_the_prunings_that_reach_it_and_no_other():
    model = TorchModel(StepsConcatenated())
    x = torch.randn(2, 4, 20)
    state = _state(model.native_model)
    surgeon = pruning.TorchGraphSurgeon(model, (x,))
    surgeon.cache()
    layers = {layer.native_layer: layer for layer in model.flat_view()}
    error = surgeon.prune_channels(layers[model.native_model.conv2], [0, 1])
    assert error == ("its channels go through the split in cell, which the pruning library cannot map, and the "
                     "engine cannot follow them through it")
    assert _same_state(model.native_model, state)
    # conv1's channels reach conv2 alone.
    assert not surgeon.prune_channels(layers[model.native_model.conv1], [0, 1])
    assert model.native_model.conv2.in_channels == 14 and model.native_model(x).shape == (2, 3)


@pytest.mark.parametrize("failure, fenced", [
    (TypeError("unsupported operand type(s) for +: 'int' and 'NoneType'"), True),   # a width it could not infer
    (IndexError("list index out of range"), True),                                 # offsets short of its operands
    (RuntimeError("a fault"), False),
])
def test_only_the_librarys_own_mapping_failures_fence_an_operation(failure, fenced, monkeypatch):
    def fails(graph, node):
        raise failure

    monkeypatch.setitem(pruning_graph._MAPPINGS, ops.OPTYPE.CONCAT, fails)
    model = PooledConvBesideLinear(1)
    if not fenced:
        with pytest.raises(RuntimeError, match="a fault"):
            pruning.build_dependency_graph(model, _inputs())
        return
    graph = pruning.build_dependency_graph(model, _inputs())
    assert [node.type for node in graph.fences] == [ops.OPTYPE.CONCAT]
    assert "the concatenation" in next(iter(graph.fences.values()))


def test_a_model_the_library_cannot_trace_is_declined_layer_by_layer_in_words(monkeypatch, caplog):
    model = TorchModel(ResidualBlock())

    def fails(native_model, example_inputs):
        raise ZeroDivisionError("integer division or modulo by zero")

    monkeypatch.setattr(pruning_surgeon, "build_dependency_graph", fails)
    surgeon = pruning.TorchGraphSurgeon(model, (_inputs(),))
    with caplog.at_level(logging.DEBUG, logger="zorvat.torch.pruning"):
        surgeon.cache()
        error = surgeon.prune_channels(model.flat_view()[0], [0])
    assert error == ("the pruning library cannot trace this model, so the engine cannot follow its channels (the run "
                     "log has the library's error)")
    assert any("ZeroDivisionError: integer division" in r.getMessage() for r in caplog.records)


def test_empty_index_list_changes_nothing():
    model = ResidualBlock()
    x = _inputs()
    state = _state(model)
    assert not _prune(model, model.conv1, [], x)
    assert _same_state(model, state)


class _Layer:
    def __init__(self, native_layer):
        self.native_layer = native_layer


class _Model:
    def __init__(self, native_model):
        self.native_model = native_model


def test_surgeon_session_traces_once_and_prunes():
    native = ResidualBlock().train()
    x = _inputs()
    model = _Model(native)
    session = TorchGraphSurgeonSession()
    assert TorchGraphSurgeonSession.graph_surgeon_cls is None       # loading the pruning module installs nothing
    with session.make_session(model, x):
        surgeon = session.get_session_surgeon()
        assert isinstance(surgeon, pruning.TorchGraphSurgeon)
        graph = surgeon._dependency_graph
        assert graph is not None
        assert not surgeon.prune_channels(_Layer(native.conv1), [0, 1, 2, 3])
        assert not surgeon.prune_channels(_Layer(native.stem), [0])
        assert surgeon._dependency_graph is graph
    assert not session.in_session() and surgeon._dependency_graph is None
    assert native.training and all(m.training for m in native.modules())
    assert native(x).shape == (2, 10)


def test_session_without_installed_surgeon_loads_the_pruning_module(monkeypatch):
    monkeypatch.setattr(TorchGraphSurgeonSession, "graph_surgeon_cls", None)
    surgeon = TorchGraphSurgeonSession().make_graph_surgeon(_Model(ResidualBlock()), _inputs())
    assert type(surgeon) is pruning.TorchGraphSurgeon


def test_session_reports_why_the_pruning_module_did_not_load(monkeypatch):
    # A broken torch-pruning: the pruning package is imported afresh and fails on it.
    monkeypatch.setattr(TorchGraphSurgeonSession, "graph_surgeon_cls", None)
    for name in [n for n in sys.modules if n == "zorvat_torch.pruning" or n.startswith("zorvat_torch.pruning.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "torch_pruning", None)
    session = TorchGraphSurgeonSession()
    with pytest.raises(NotSupportedError) as info:
        session.start(_Model(ResidualBlock()), _inputs())
    assert str(info.value) == "No graph surgeon is installed for PyTorch models: channel pruning is not available"
    assert isinstance(info.value.__cause__, ImportError) and "torch_pruning" in str(info.value.__cause__)
    assert not session.in_session()


@pytest.mark.usefixtures("one_torch_thread")
def test_model_session_traces_anew_after_a_structural_change_only():
    forge = Forge(TorchFramework())
    model = TorchModel(chain_cnn())
    x = chain_inputs()
    with model.graph_surgeon_session(x):
        surgeon = model.get_graph_surgeon()
        traced = surgeon._dependency_graph
        conv3 = model.flat_view()[CONV3]
        assert apply_operation(model, forge, conv3, "l2cprune", {"ratio": 0.5}) is conv3
        assert surgeon._dependency_graph is traced          # a series of prunes keeps one graph
        apply_operation(model, forge, model.flat_view()[CONV2], "tucker", {"rank": [4, 4]})
        conv1 = model.flat_view()[CONV1]
        # The factorised block's first 1x1 convolution must follow conv1.
        assert apply_operation(model, forge, conv1, "l2cprune", {"ratio": 0.5}) is conv1
        assert (model.native_model[0].out_channels, model.native_model[2][0].in_channels) == (8, 8)
        model.absorb_native(model.clone())                  # a fine-tuned copy taken back
        conv1 = model.flat_view()[CONV1]
        assert apply_operation(model, forge, conv1, "l2cprune", {"ratio": 0.5}) is conv1
        assert (model.native_model[0].out_channels, model.native_model[2][0].in_channels) == (4, 4)
    assert [entry.name for entry in model._changelog] == ["l2cprune", "tucker", "l2cprune", "l2cprune"]
    assert model.native_model(x).shape == (2, 4)


def _attention_widths(model):
    return [(n, getattr(m, "embed_dim", None), getattr(m, "head_dim", None), getattr(m, "normalized_shape", None),
             getattr(m, "in_features", None), getattr(m, "out_features", None)) for n, m in model.named_modules()]


@pytest.mark.usefixtures("one_torch_thread")
def test_a_prune_that_fails_inside_an_attention_block_is_undone_whole_and_the_search_goes_on(caplog):
    engine = TorchModel(AttentionMlp())
    native = engine.native_model.eval()
    x = torch.randint(0, 32, (1, 8))
    state, widths, layers = _state(native), _attention_widths(native), engine.flat_view()
    forge = Forge(TorchFramework())
    by_native = {id(layer.native_layer): layer for layer in layers}
    hidden, residual = by_native[id(native.mlp[0])], by_native[id(native.mlp[2])]
    with engine.graph_surgeon_session((x,)), caplog.at_level(logging.DEBUG, logger="zorvat.torch.pruning"):
        # One channel off the residual width leaves 15 for 2 heads: the attention refuses it
        # after its output projection was already pruned.
        assert apply_operation(engine, forge, residual, "rcprune", {"ratio": 1 / 16}) is None
        assert _same_state(native, state) and _attention_widths(native) == widths
        assert engine.flat_view() == layers
        native(torch.randint(0, 32, (3, 8)))
        # The session's graph still prunes the next candidate.
        assert apply_operation(engine, forge, hidden, "l2cprune", {"ratio": 0.5}) is hidden
    assert native.mlp[0].out_features == 16 and native.mlp[2].in_features == 16
    native(torch.randint(0, 32, (3, 8)))
    skipped = [r for r in caplog.records if "Layer mlp.2 is skipped" in r.getMessage()]
    assert skipped and skipped[0].levelno == logging.DEBUG and "num_heads" in skipped[0].getMessage()


@pytest.mark.parametrize("layer, coupled", [
    ("conv2", "stem"),      # the residual width: the stem's outputs are added to conv2's
    ("conv1", None),        # only its batch norm and consumer follow: nothing to tell
])
def test_a_prune_that_changes_tied_layers_names_them(layer, coupled, caplog):
    model = ResidualBlock()
    with caplog.at_level(logging.INFO, logger="zorvat.torch.pruning"):
        assert not _prune(model, getattr(model, layer), [0, 1], _inputs())
    told = [r.getMessage() for r in caplog.records if r.levelno == logging.INFO]
    if coupled is None:
        assert told == []
    else:
        assert len(told) == 1 and f"layer {layer} also changed" in told[0] and told[0].endswith(coupled)


class PooledConvBesideLinear(torch.nn.Module):
    """A convolution branch, pooled to `side` x `side` and flattened, concatenated with a linear branch."""

    def __init__(self, side):
        super().__init__()
        self.side = side
        self.conv = torch.nn.Conv2d(3, 8, 3, padding=1)
        self.feat = torch.nn.Linear(4, 8)
        self.head = torch.nn.Linear(8 * side * side + 8, 2)

    def forward(self, x):
        pooled = torch.flatten(torch.nn.functional.adaptive_avg_pool2d(torch.relu(self.conv(x)), self.side), 1)
        return self.head(torch.cat([pooled, torch.relu(self.feat(x.mean(dim=(1, 2))))], 1))


@pytest.mark.parametrize("side", [1, 2])
@pytest.mark.parametrize("pruned, idxs", [("conv", [0, 4]), ("feat", [1])])
def test_a_branch_concatenated_after_a_flatten_loses_its_own_columns_only(side, pruned, idxs, caplog):
    model = PooledConvBesideLinear(side)
    head = model.head.weight.detach().clone()
    untouched = "feat" if pruned == "conv" else "conv"
    width = getattr(model, untouched).weight.shape
    per_channel = side * side if pruned == "conv" else 1
    offset = 0 if pruned == "conv" else 8 * side * side
    gone = {offset + i * per_channel + k for i in idxs for k in range(per_channel)}
    with caplog.at_level(logging.INFO, logger="zorvat.torch.pruning"):
        assert not _prune(model, getattr(model, pruned), idxs, _inputs())
    assert getattr(model, untouched).weight.shape == width
    kept = [c for c in range(head.shape[1]) if c not in gone]
    assert torch.equal(model.head.weight, head[:, kept])
    assert not [r for r in caplog.records if "tied" in r.getMessage()]  # a concatenation ties no channels


def test_a_users_own_graph_of_the_pruning_library_maps_channels_as_the_library_does():
    """The engine maps a flatten by the stride it measured; a graph the user builds with the library in the same
    process, while the engine's exists, keeps the library's own guess: the head's 40 inputs over the
    convolution's 8 channels, 5 columns a channel."""
    import torch_pruning as tp

    def head_columns(graph, model):
        group = graph.get_pruning_group(model.conv, graph.get_pruner_of_module(model.conv).prune_out_channels, [0, 4])
        return sorted(i for dep, idxs in group if dep.target.module is model.head
                      and graph.is_in_channel_pruning_fn(dep.handler) for i in idxs)

    model, x = PooledConvBesideLinear(2), _inputs()
    engine = pruning.build_dependency_graph(model, x)
    users = tp.DependencyGraph().build_dependency(model, example_inputs=x, verbose=False)
    assert head_columns(users, model) == [0, 1, 2, 3, 4, 20, 21, 22, 23, 24]
    assert head_columns(engine, model) == [0, 1, 2, 3, 16, 17, 18, 19]
    assert head_columns(users, model) == [0, 1, 2, 3, 4, 20, 21, 22, 23, 24]


def _conv_widths(model):
    return {name: (m.in_channels, m.out_channels) for name, m in model.named_modules()
            if isinstance(m, nn.modules.conv._ConvNd)}


# The residual stream (the front convolution and every residual one, the last block's too, whose sum nothing reads),
# the skip sum, and a product of two convolutions tie their layers' channels.
RESIDUAL_1 = {"front": "out", "blocks.0.filter": "in", "blocks.0.res": "out"}
RESIDUAL_3 = {"front": "out", **{f"blocks.{i}.{conv}": "in" for i in range(3) for conv in ("filter", "gate")},
              **{f"blocks.{i}.res": "out" for i in range(3)}}


@pytest.mark.parametrize("blocks, form, layer, tied", [
    (1, "plain", "blocks.0.filter", {"blocks.0.filter": "out", "blocks.0.res": "in", "blocks.0.skip": "in"}),
    (1, "plain", "front", RESIDUAL_1),
    (1, "plain", "blocks.0.res", RESIDUAL_1),
    (3, "gated", "blocks.1.gate", {"blocks.1.filter": "out", "blocks.1.gate": "out", "blocks.1.res": "in",
                                   "blocks.1.skip": "in"}),
    (3, "gated", "blocks.2.res", RESIDUAL_3),
    (3, "gated", "blocks.0.skip", {"blocks.0.skip": "out", "blocks.1.skip": "out", "blocks.2.skip": "out",
                                   "post1": "in"}),
    # the control: the filter and the gate as the two halves of one convolution
    (3, "chunked", "blocks.2.both", {"blocks.2.both": "out", "blocks.2.res": "in", "blocks.2.skip": "in"}),
    (3, "chunked", "front", {k.replace("filter", "both"): v for k, v in RESIDUAL_3.items() if "gate" not in k}),
])
def test_a_wavenet_block_prunes_its_tied_layers_together_and_computes_as_before(blocks, form, layer, tied):
    """Channels that are zero wherever they are made carry nothing: once they are pruned, the model computes
    what it did, which it cannot if a tied layer kept them or lost other ones."""
    torch.manual_seed(0)
    model = WaveNet(blocks, form).eval()
    x = torch.randn(2, 1, 16)
    idxs = [1, 5]
    with torch.no_grad():
        for name, side in tied.items():
            if side == "out":
                module = model.get_submodule(name)
                module.weight[idxs] = 0
                module.bias[idxs] = 0
        before = model(x)
    widths = _conv_widths(model)
    assert not _prune(model, model.get_submodule(layer), idxs, x)
    after = _conv_widths(model)
    # The gate's half of the chunked convolution goes with the filter's.
    lost = {name: (widths[name][0] - after[name][0], widths[name][1] - after[name][1]) for name in widths}
    assert {name: "in" if d[0] else "out" for name, d in lost.items() if any(d)} == tied
    assert all(d in ((0, 0), (2, 0), (0, 2)) or (form == "chunked" and d == (0, 4)) for d in lost.values()), lost
    with torch.no_grad():
        assert torch.allclose(model(x), before, atol=1e-6)


TOWERS = ("user_tower.2", "item_tower.2")


@pytest.mark.parametrize("head, score, narrowed", [
    ("bias", "sum", TOWERS),
    (None, "sum", TOWERS),        # the score is what the model returns
    ("bias", "mean", TOWERS),
    ("bias", "max", TOWERS),
    ("bias", "bmm", TOWERS),        # a matrix product sums over the width too
    ("bias", "matmul", TOWERS),
    (None, "matmul", TOWERS),
    ("bias", "einsum", TOWERS),     # torch's own code makes the operations that sum: their shapes are not seen
    ("bias", "cosine", TOWERS),
    ("concat", "sum", TOWERS[:1]),  # the control: a concatenation ties nothing
])
def test_a_reduction_over_the_width_ends_the_channels_that_the_product_before_it_ties(head, score, narrowed):
    """The towers' product ties their channels, and the reduction over the width ends them: the layer after it keeps
    its one input. Channels that are zero in both towers add nothing to a sum: once pruned, the model computes what
    it did."""
    torch.manual_seed(0)
    model = TwoTower(head=head, score=score).eval()
    x = (torch.tensor([0, 3, 5, 9, 23]), torch.tensor([1, 2, 7, 15, 0]))
    idxs = [1, 5, 6, 9]
    with torch.no_grad():
        for name in narrowed:
            model.get_submodule(name).weight[idxs] = 0
            model.get_submodule(name).bias[idxs] = 0
        before = model(*x)
    assert not _prune(model, model.user_tower[2], idxs, x)
    assert {n: model.get_submodule(n).out_features for n in TOWERS} == {n: 12 if n in narrowed else 16 for n in TOWERS}
    if head is not None:
        assert model.bias.in_features == (28 if head == "concat" else 1)
    with torch.no_grad():
        after = model(*x)
    assert after.shape == before.shape
    assert score not in ("sum", "bmm", "matmul", "einsum", "cosine") or torch.allclose(after, before, atol=1e-6)


def test_a_map_of_one_channel_made_of_the_channels_mean_and_max_is_not_tied_to_them():
    model = SpatialGate()
    x = _inputs()
    assert not _prune(model, model.conv, [1, 5], x)
    assert (model.conv.out_channels, model.gate.in_channels, model.gate.out_channels, model.head.in_features) == (
        6, 2, 1, 6)
    assert model(x).shape == (2, 4)


def _view_shuffle(x, groups):
    """The channel shuffle as torchvision writes it: a view, a transpose, a contiguous copy and a view."""
    b, c, h, w = x.size()
    return x.view(b, groups, c // groups, h, w).transpose(1, 2).contiguous().view(b, -1, h, w)


@pytest.mark.parametrize("shuffle", [channel_shuffle, _view_shuffle])
@pytest.mark.parametrize("layer, lost", [
    # the branch's first pointwise convolution: its channels reach the depthwise one and the second one's inputs
    ("units.1.branch2.0", {"units.1.branch2.0": (0, 2), "units.1.branch2.3": (2, 2), "units.1.branch2.5": (2, 0)}),
    # the stem feeds both branches of a unit at stride 2, whose outputs are what is concatenated and shuffled
    ("stem.0", {"stem.0": (0, 2), "units.0.branch1.0": (2, 2), "units.0.branch1.2": (2, 0),
                "units.0.branch2.0": (2, 0)}),
    # concatenated, then shuffled
    ("units.1.branch2.5", {}),
    ("units.2.branch1.2", {}),
])
def test_a_pruning_that_stays_on_one_side_of_a_channel_shuffle_goes_ahead_and_one_across_it_is_declined(
        shuffle, layer, lost):
    model = ShuffleNetLike(shuffle=shuffle).eval()
    x = torch.randn(2, 3, 8, 8)
    widths = _conv_widths(model)
    error = _prune(model, model.get_submodule(layer), [0, 1], x)
    after = _conv_widths(model)
    changed = {n: (widths[n][0] - after[n][0], widths[n][1] - after[n][1]) for n in widths if after[n] != widths[n]}
    assert changed == lost
    unit = layer.split(".branch")[0]
    assert error == (False if lost else f"its channels go through the channel shuffle in {unit}, which regroups them, "
                                        "and the engine cannot follow them through it")
    assert model(x).shape == (2, 10)


def _nothing_put_back(restore, saved, model):
    pass


def _a_bias_put_back_wrong(restore, saved, model):
    restore(saved)
    with torch.no_grad():
        model.fc.bias += 1


@pytest.mark.parametrize("put_back, why", [
    (_nothing_put_back, "no longer runs on its example inputs"),
    (_a_bias_put_back_wrong, "does not compute what it did before it"),
])
def test_an_undone_pruning_that_leaves_another_model_is_the_engines_fault(put_back, why, monkeypatch):
    model = HardCodedFlatten()
    x = _inputs()
    graph = pruning.build_dependency_graph(model, x)
    restore = pruning_prune._restore
    monkeypatch.setattr(pruning_prune, "_restore", lambda saved: put_back(restore, saved, model))
    with pytest.raises(RuntimeError, match="the pruning of layer conv was undone, but the model " + why):
        pruning.prune_module_channels(graph, model, x, model.conv, [0])
