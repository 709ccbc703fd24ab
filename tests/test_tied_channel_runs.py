"""Whole runs on the models whose channels the search must take in whole groups, or leave with a word: a convolution
split into a gate's two halves, convolutions of the user's own class, a residual CNN whose attention calls one MLP
twice (searched with the user's own training loop), and GhostNet's slice of its concatenated channels. Small models
on random data, one epoch and two search steps; the metric is held at 1 so that every candidate is kept and the
widths the search chose show in the result."""
import logging

import pytest
import torch
import torch.nn.functional as F
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from zorvat import Zorvat
from zorvat.training import ExternalTrainingLoop
from zorvat_torch.framework import TorchFramework
from zorvat_torch.pruning import build_dependency_graph, tied_channel_groups

from helpers import pruning_models as pm
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401

pytestmark = [pytest.mark.usefixtures("one_torch_thread"),
              pytest.mark.filterwarnings("ignore::DeprecationWarning"),
              pytest.mark.filterwarnings("ignore::UserWarning")]

ARCHITECTURE = "the external training loop changed the model's architecture"


def splits(classes=4):
    g = torch.Generator().manual_seed(0)
    x, y = torch.randn(64, 3, 8, 8, generator=g), torch.randint(0, classes, (64,), generator=g)
    return {split: DataLoader(TensorDataset(x, y), batch_size=32) for split in ("train", "val", "test")}


def held_at_one(native_model, data_loader, device=None):
    return 1.0


def run(native, mode, tmp_path, caplog, layers=None, **config):
    """``mode`` on ``native``: its result and the messages of its records."""
    base = {"optimization": mode, "delta": 0.1,
            "full_trainer": {"epochs": 1, "eval_skip": 0, "early_stopping_patience": 1},
            "finetune_policy": {"loop_params": {"epochs": 1}}, "bspu": {"steps": 2},
            "export": {"format": "native", "kwargs": {"root_path": str(tmp_path)}}}
    if layers:
        base["custom_compression"] = {"layers": {name: {"operator": "l2cprune", "params": {"ratio": ratio}}
                                                 for name, ratio in layers.items()}}
    if mode == "quantization":
        base["custom_compression"] = {"quantization_args": {}}
    base.update(config)
    torch.manual_seed(0)
    with caplog.at_level(logging.DEBUG):
        result = Zorvat(TorchFramework(), splits(), native.eval(), base, eval_func=held_at_one).run()
    return result, [r.getMessage() for r in caplog.records]


def test_a_split_convolution_ties_each_channel_to_its_partner_and_no_other_model_ties_any():
    torch.manual_seed(0)
    x = torch.randn(2, 3, 8, 8)
    gated = pm.GatedUnit()
    assert sorted(tied_channel_groups(build_dependency_graph(gated, x), gated.gate)) == [[i, i + 16]
                                                                                        for i in range(16)]
    # Residual sums and concatenations tie layers to others, never a layer's channels to one another.
    for model, layer in ((pm.ResidualBlock(), "stem"), (pm.ConcatDepthwise(), "left"), (pm.ShuffleNetLike(), None)):
        graph = build_dependency_graph(model, x)
        layers = [m for n, m in model.named_modules() if isinstance(m, (nn.Conv2d, nn.Linear))
                  and (layer is None or n == layer)]
        assert all(tied_channel_groups(graph, m) == [] for m in layers), type(model).__name__


# The gate's channels are chosen in pairs: the layer keeps the share asked for, and in "latency" it loses the share
# every other selected layer loses.
@pytest.mark.parametrize("mode, ratio, kept", [("custom", 0.5, 16), ("custom", 0.25, 24), ("latency", None, None)])
def test_a_gated_convolution_keeps_the_share_of_channels_asked_for(mode, ratio, kept, tmp_path, caplog):
    native = pm.GatedUnit()
    result, lines = run(native, mode, tmp_path, caplog, layers={"gate": ratio} if ratio else None)
    assert result is not None and result is not native
    gate, conv3 = result.gate.out_channels, result.conv3
    assert conv3.in_channels == gate // 2
    if mode == "custom":
        assert gate == kept
        assert "layers changed: 'gate' ({} of 32 channels kept)".format(kept) in "\n".join(lines)
    else:
        assert gate < 32 and conv3.out_channels < 16
        assert (32 - gate) / 32 == (16 - conv3.out_channels) / 16, (gate, conv3.out_channels)
    assert result(torch.randn(2, 3, 8, 8)).shape == (2, 4)


# A subclass that computes what nn.Conv2d does is a convolution to every mode; one with a forward and a buffer of
# its own is left out, named with why, and a pruning that would resize it is declined naming it.
@pytest.mark.parametrize("conv, mode, said", [
    (pm.NamedConv2d, "latency", "layers changed: 'm1' ("),
    (pm.NamedConv2d, "quantization", "'m1' (quantized"),
    (pm.MaskedConv2d, "latency", "'m1' (a MaskedConv2d, a subclass of Conv2d with a forward of its own and the tensor "
                                 "'mask' beside its weights, which the engine would neither carry into the layers it "
                                 "makes nor resize)"),
    (pm.MaskedConv2d, "quantization", "The quantization rules keep the one layer they select in float (named below "
                                      "with the rule that keeps it); the engine leaves out 'm1' (a MaskedConv2d, a "
                                      "subclass of Conv2d"),
])
def test_a_convolution_of_the_users_own_class_is_a_convolution_or_named_with_why(conv, mode, said, tmp_path, caplog):
    result, lines = run(pm.SubclassedConvs(conv), mode, tmp_path, caplog)
    text = "\n".join(lines)
    assert said in text, text[-3000:]
    if conv is pm.MaskedConv2d and mode == "quantization":
        assert "'mid' stays in float: a 1x1 convolution" in text and "; 'm2' (a MaskedConv2d" in text
    elif conv is pm.MaskedConv2d:
        warning = next(line for line in lines if line.startswith("Zorvat cannot detect anything"))
        assert "'mid' (it would change 'm2', which the engine leaves as it is (a subclass of Conv2d" in warning
        for name in ("'inp' (the first layer", "'m1' (a MaskedConv2d", "'m2' (a MaskedConv2d", "'fc' (the last"):
            assert name in warning, warning
        assert "so it was undone" not in text
    else:
        assert type(result.m1) is not nn.Conv2d or result.m1.out_channels < 16


def cbam_loop(change):
    """The README's own training loop, one epoch of Adam on the run's training split; ``change`` also swaps a
    layer for one of another class, as a loop that does change the architecture would."""
    data = splits()

    def train(native_model, args):
        optimizer = torch.optim.Adam(native_model.parameters(), lr=args["lr"])
        for _ in range(args["epochs"]):
            native_model.train()
            for x, y in data["train"]:
                optimizer.zero_grad()
                F.cross_entropy(native_model(x), y).backward()
                optimizer.step()
        if change:
            native_model.stem = pm.MaskedConv2d(3, native_model.stem.out_channels, 3, padding=1)
        return native_model

    class MyLoop(ExternalTrainingLoop):
        def modify_args_for_finetuning(self, args):
            args["epochs"], args["lr"] = 1, args["lr"] / 2
            return args

    return MyLoop(train, {"epochs": 1, "validation": True, "lr": 1e-3})


# The loop trains weights: a module the forward pass calls twice (CBAM's MLP) is left as it is in the model the
# loop returns as in the one it was given, the search prunes, and both pickles rebuild. The control: a loop that
# swaps a layer for another class is said to change the architecture.
@pytest.mark.parametrize("change", [False, True])
def test_a_cbam_net_is_searched_with_the_users_own_loop(change, tmp_path, caplog):
    result, lines = run(pm.CbamResNet(), "latency", tmp_path, caplog, external_training_loop=cbam_loop(change))
    said = [line for line in lines if ARCHITECTURE in line.lower()]
    assert bool(said) == change, said
    if change:
        return
    assert not [line for line in lines if "changes no layer" in line]
    assert result is not None and result.blocks[0].conv1.out_channels < 16
    for pickle in ("opt_model.pkl", "second_best_model.pkl"):
        rebuilt = Zorvat.load_from_pickle(TorchFramework(), str(tmp_path / pickle), pm.CbamResNet())
        assert rebuilt(torch.randn(2, 3, 8, 8)).shape == (2, 4)
    assert [m.out_features for m in rebuilt.blocks[0].attention.mlp if isinstance(m, nn.Linear)] == [4, 16]


SLICE_DECLINED = ("Not applied 1/1 operators: l2cprune {'ratio': 0.5} on 'ghost.primary.0' left the layer as it "
                  "was: its channels go through the slice of the channels in ghost, an indexing of them whose range "
                  "the forward code fixes, and the engine cannot follow them through it")


# GhostNet's `torch.cat([primary, cheap], 1)[:, :oup]`, whole (autograd keeps no slice of it) or cutting a channel:
# declined with its place. The control: the concatenation alone prunes.
@pytest.mark.parametrize("width, sliced", [(16, True), (15, True), (16, False)])
def test_a_slice_of_the_channels_is_declined_with_its_place(width, sliced, tmp_path, caplog):
    native = pm.GhostNetLike(width, sliced)
    result, lines = run(native, "custom", tmp_path, caplog, layers={"ghost.primary.0": 0.5})
    declined = [line for line in lines if line.startswith("Not applied")]
    if sliced:
        assert declined == [SLICE_DECLINED], declined
        assert result is native and native.ghost.primary[0].out_channels == 8
    else:
        assert not declined and result.ghost.primary[0].out_channels == 4 == result.ghost.cheap[0].out_channels


# The 1x1 convolution that feeds a convolution of 8 groups takes the share asked for, half of every group, and the
# exported model is the one returned.
def test_a_resnext_block_prunes_the_layer_feeding_its_grouped_convolution_by_groups(tmp_path, caplog):
    result, lines = run(pm.ResNeXtLike(), "custom", tmp_path, caplog, layers={"b1.conv1": 0.5})
    assert (result.b1.conv1.out_channels, result.b1.conv2.in_channels, result.b1.conv2.groups) == (32, 32, 8)
    assert "layers changed: 'b1.conv1' (32 of 64 channels kept)" in "\n".join(lines)
    exported = torch.load(tmp_path / "opt_model.h5", weights_only=False).eval()
    x = torch.randn(2, 3, 8, 8)
    with torch.no_grad():
        assert torch.equal(exported(x), result.eval()(x))


# "ig" in the layer pattern selects the grouped convolutions, which lose the share every selected layer loses and
# keep their groups; without it they keep their outputs.
@pytest.mark.parametrize("pattern", ["g_il", "g_il_ig"])
def test_the_pattern_ig_prunes_the_grouped_convolutions_in_latency(pattern, tmp_path, caplog):
    result, _ = run(pm.ResNeXtLike(), "latency", tmp_path, caplog, bspu={"steps": 2, "layer_getter_pattern": pattern})
    blocks = (result.b1, result.b2)
    assert all(b.conv2.groups == 8 and b.conv1.out_channels < 64 for b in blocks)
    if pattern == "g_il":
        assert all(b.conv2.out_channels == 64 for b in blocks)
    else:
        assert all(b.conv2.out_channels == b.conv1.out_channels for b in blocks)
