import pickle
import sys
import weakref

import numpy as np
import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from halvorin.profiler import ComputeExecutionTime
from zorvat.errors import NotSupportedError
from zorvat.framework.model import LayerGroup
from zorvat.framework.network import UnknownLayer
from zorvat_torch.data import TorchDataLoader, TorchForwardPass
from zorvat_torch.layers import TorchConvolution2D, TorchLinear
from zorvat_torch.model import TorchModel, _prepare_batch, count_parameters
from helpers.collection import without_collection
from helpers.tinyframework import TinyForge, apply


class Block(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.conv1 = nn.Conv2d(c, c, 3, padding=1)
        self.bn1 = nn.BatchNorm2d(c)
        self.relu = nn.ReLU()
        self.conv2 = nn.Conv2d(c, c, 3, padding=1)
        self.bn2 = nn.BatchNorm2d(c)

    def forward(self, x):
        return self.relu(x + self.bn2(self.conv2(self.relu(self.bn1(self.conv1(x))))))


class SmallCNN(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem = nn.Conv2d(1, 8, 3, padding=1)
        self.bn = nn.BatchNorm2d(8)
        self.relu = nn.ReLU()
        self.block = Block(8)
        self.head = nn.Sequential(nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 10))

    def forward(self, x):
        return self.head(self.block(self.relu(self.bn(self.stem(x)))))


FLAT = ["TorchConvolution2D", "TorchBatchNorm2D", "UnknownLayer",
        "TorchConvolution2D", "TorchBatchNorm2D", "UnknownLayer", "TorchConvolution2D", "TorchBatchNorm2D",
        "UnknownLayer", "UnknownLayer", "TorchLinear"]


@pytest.fixture
def model():
    torch.manual_seed(0)
    return TorchModel(SmallCNN(), name="ref")


@pytest.fixture
def x():
    torch.manual_seed(1)
    return torch.randn(2, 1, 8, 8)


def splits(n=8):
    torch.manual_seed(2)
    data = TensorDataset(torch.randn(n, 1, 8, 8), torch.randint(0, 10, (n,)))
    return {"train": TorchDataLoader(DataLoader(data, batch_size=4), TorchForwardPass()),
            "test": TorchDataLoader(DataLoader(data, batch_size=4))}


def output(m, x):
    m.native_model.eval()
    with torch.no_grad():
        return m.native_model(x)


def test_parsing(model):
    assert [type(layer).__name__ for layer in model.flat_view()] == FLAT
    top = model.layer_group
    assert [type(c).__name__ for c in top] == ["TorchConvolution2D", "TorchBatchNorm2D", "UnknownLayer",
                                               "LayerGroup", "LayerGroup"]
    block = top[3]
    assert (block.meta["native_parent"], block.meta["native_id"]) == (model.native_model, "block")
    # groups are placed before they are filled: every leaf knows the model
    assert all(layer.model is model for layer in model.flat_view())
    conv1 = block[0]
    assert (conv1.meta["parent"], conv1.meta["id"]) == (block, 0)
    assert conv1.native_layer is model.native_model.block.conv1 and conv1.meta["native_id"] == "conv1"
    assert top[4][2].meta["native_id"] == "2" and repr(top[2]) == "<UnknownLayer[ReLU()]>"
    assert list(model.flat_native_dict_view()) == ["stem", "bn", "relu", "block.conv1", "block.bn1", "block.relu",
                                                   "block.conv2", "block.bn2", "head.0", "head.1", "head.2"]
    assert model.get_parameters()[0] is model.native_model.stem.weight
    assert model.backend == "pytorch" and model.checkpoint_hash() == str(model.native_model)


def test_replace_conv_by_two_layer_group(model, x):
    conv = model.flat_view()[3]
    new = [TorchConvolution2D.build(in_channels=8, out_channels=2, kernel_size=(3, 3), padding=(1, 1)),
           TorchConvolution2D.build(in_channels=2, out_channels=8, kernel_size=(1, 1))]
    model.replace_layer(conv, new)
    native = model.native_model.block.conv1
    assert isinstance(native, nn.Sequential) and native[0] is new[0].native_layer and native[1] is new[1].native_layer
    group = model.layer_group[3][0]
    assert isinstance(group, LayerGroup) and list(group) == new
    assert (group.meta["native_parent"], group.meta["native_id"]) == (model.native_model.block, "conv1")
    assert [(n.meta["native_parent"], n.meta["native_id"]) for n in new] == [(native, "0"), (native, "1")]
    assert len(model.flat_view()) == 12 and output(model, x).shape == (2, 10)
    assert list(model.flat_native_dict_view())[3:5] == ["block.conv1.0", "block.conv1.1"]


def test_replace_group_and_single_layer_models(model, x):
    head = model.layer_group[4]
    model.replace_layer(head, [UnknownLayer(nn.Flatten()), TorchLinear.build(in_dimensions=512,
                                                                            out_dimensions=10)])
    assert output(model, x).shape == (2, 10)
    single = TorchModel(nn.Linear(4, 2))
    (layer,) = single.flat_view()
    assert layer.meta["native_parent"] is None
    profiler = single.enable_profiler(splits())
    single.replace_layer(layer, TorchLinear.build(in_dimensions=4, out_dimensions=3))
    assert single.native_model.out_features == 3 and single.flat_view()[0].native_layer is single.native_model
    assert profiler.compute_status("model_size") == 4 * 3 + 3


def test_clone_is_independent(model, x):
    before = output(model, x)
    copy = model.clone()
    assert copy.native_model is not model.native_model
    assert copy.flat_view()[0].native_layer is copy.native_model.stem
    copy.flat_view()[0].weights = np.zeros((8, 1, 3, 3))
    copy.replace_layer(copy.flat_view()[3], TorchConvolution2D.build(in_channels=8, out_channels=8,
                                                                       kernel_size=(1, 1)))
    assert torch.equal(output(model, x), before) and not torch.equal(output(copy, x), before)
    assert isinstance(model.native_model.block.conv1, nn.Conv2d) and len(model.flat_view()) == 11


def test_absorb_native_then_replace_groups(model, x):
    conv = model.flat_view()[3]
    model.replace_layer(conv, [TorchConvolution2D.build(in_channels=8, out_channels=2, kernel_size=(3, 3),
                                                        padding=(1, 1)),
                               TorchConvolution2D.build(in_channels=2, out_channels=8, kernel_size=(1, 1))])
    profiler = model.enable_profiler(splits())
    trained = model.clone()
    trained.flat_view()[0].weights = np.ones((8, 1, 3, 3))
    assert model.absorb_native(trained) is model and model.native_model is trained.native_model
    assert model.profiler is profiler and profiler.native_model is trained.native_model   # measures the trained one
    assert torch.equal(output(model, x), output(trained, x))
    # groups (parsed or made by a replacement) now write into the absorbed native model
    model.replace_layer(model.layer_group[3][0], TorchConvolution2D.build(in_channels=8, out_channels=8,
                                                                          kernel_size=(1, 1)))
    assert isinstance(model.native_model.block.conv1, nn.Conv2d)
    model.replace_layer(model.layer_group[3], UnknownLayer(nn.Identity()))
    assert isinstance(model.native_model.block, nn.Identity) and output(model, x).shape == (2, 10)


def test_native_info_round_trip(model, x):
    state = model.dump_native_info()
    before = output(model, x)
    for layer in model.flat_view():
        if hasattr(layer, "weights") and not isinstance(layer, UnknownLayer):
            layer.weights = np.zeros_like(layer.weights)
    assert not torch.equal(output(model, x), before)
    assert model.load_native_info(state) is model and torch.equal(output(model, x), before)
    state["stem.weight"] += 1
    assert not torch.equal(model.native_model.stem.weight, state["stem.weight"])   # the dump is a copy
    with pytest.raises(RuntimeError):
        TorchModel(nn.Linear(2, 2)).load_native_info(state)


def test_profiler_reports_size_and_measured_time(model):
    profiler = model.enable_profiler(splits())
    assert set(profiler.status_keys()) == {"model_size", "execution_time", "inference_time"}
    assert profiler.compute_status("model_size") == count_parameters(model.native_model) == \
        sum(p.numel() for p in SmallCNN().parameters())
    status = profiler.compute_network_status(batch_size=2)
    assert status["execution_time"] > 0 and profiler.compute_status("inference_time") > 0
    assert model.native_model.training             # measuring leaves the model's mode alone
    copy = model.clone()
    assert copy.profiler is not profiler and copy.profiler.native_model is copy.native_model
    # Against another model, both times are taken in the same rounds, on one batch drawn without
    # touching the user's random state.
    torch.manual_seed(5)
    expected = torch.rand(1)
    torch.manual_seed(5)
    copy.profiler.compare(profiler, batch_size=2)
    assert torch.rand(1) == expected
    timing = copy.profiler.side_by_side
    assert copy.profiler.side_by_side_reference is profiler and timing.rounds >= 3
    assert copy.profiler.status_get("execution_time") == timing.candidate_ms
    assert profiler.status_get("execution_time") == timing.reference_ms
    assert model.native_model.training and copy.native_model.training


class ModeRecorder(SmallCNN):
    """Records the mode and gradient setting of every forward pass, and counts how often its mode is set."""

    def __init__(self):
        super().__init__()
        self.passes, self.modes_set = [], 0

    def train(self, mode=True):
        self.modes_set += 1
        return super().train(mode)

    def forward(self, x):
        self.passes.append((self.training, torch.is_grad_enabled()))
        return super().forward(x)


@pytest.fixture
def one_thread():
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


@pytest.mark.usefixtures("one_thread")
def test_a_timed_pass_is_the_model_alone_in_evaluation_mode():
    # The mode is set once around a measurement's passes, as a user sets it before theirs, not once a pass
    # inside what is timed; the models' own modes come back afterwards.
    reference, candidate, alone = ModeRecorder(), ModeRecorder(), ModeRecorder()
    measure = ComputeExecutionTime(_prepare_batch, paired={"budget": 0.0})
    data = splits()
    # A run checks its example inputs on the model before anything times it (here on a model of its own).
    data["train"].forward_pass.settle_inputs(ModeRecorder(), [2])
    timing = measure.side_by_side(candidate, reference, data, batch_size=2)
    assert measure(alone, data, batch_size=2) > 0
    for native in (reference, candidate, alone):
        assert native.modes_set == 1 and native.training and set(native.passes) == {(False, False)}
    assert timing.rounds == 8 and timing.reference_ms > 0 and timing.candidate_ms > 0


class DictCNN(SmallCNN):
    def forward(self, inputs):
        return super().forward(inputs["image"])


def dict_splits(n=8):
    torch.manual_seed(2)
    samples = [({"image": torch.randn(1, 8, 8)}, int(torch.randint(0, 10, ()))) for _ in range(n)]
    return {"train": TorchDataLoader(DataLoader(samples, batch_size=4), TorchForwardPass())}


@pytest.mark.usefixtures("one_thread")
@pytest.mark.parametrize("native, data, held", [(SmallCNN, splits, 6), (DictCNN, dict_splits, 4)])
def test_a_side_by_side_time_counts_the_samples_its_batch_holds(native, data, held):
    # Random tensors are drawn at the size asked for; a dict of inputs is timed as the loader gave it, a batch
    # of 4 samples, and its time per sample is that batch's over 4, not over the 6 asked for.
    measure = ComputeExecutionTime(_prepare_batch, paired={"budget": 0.0})
    timing = measure.side_by_side(native(), native(), data(), batch_size=6)
    assert timing.samples == held and timing.as_dict()["samples"] == held


def test_parse_into_graph_delegates(model, monkeypatch):
    import zorvat_torch.graph as graph_module
    calls = []

    class Graph:
        model = None

    monkeypatch.setattr(graph_module, "parse_into_graph", lambda m, args: calls.append((m, args)) or Graph())
    g = model.parse_into_graph("args")
    assert calls == [(model, "args")] and g.model is model


def test_graph_surgeon_session(model, x, monkeypatch):
    with model.graph_surgeon_session(x[:1]) as session:
        surgeon = model.get_graph_surgeon()
        assert session.get_session_surgeon() is surgeon and surgeon.model is model
    assert not model._graph_surgeon_session.in_session()
    from zorvat_torch.surgeon import TorchGraphSurgeonSession
    monkeypatch.setattr(TorchGraphSurgeonSession, "graph_surgeon_cls", None)
    monkeypatch.setitem(sys.modules, "zorvat_torch.pruning", None)     # no surgeon can be loaded
    with pytest.raises(NotSupportedError, match="No graph surgeon"):
        with model.graph_surgeon_session(x[:1]):
            pass
    assert not model._graph_surgeon_session.in_session()


def test_export_native_and_pickle_replay(model, tmp_path, x):
    forge = TinyForge()
    exported = model.clone()
    apply(exported, forge, "split", exported.flat_view()[3], rank=2)
    exported.flat_view()[0].weights = np.ones((8, 1, 3, 3))
    path = str(tmp_path / "opt.pkl")
    exported.save_as("pkl", path=path)
    fresh = model.clone()
    fresh.load_from_pkl(path, TinyForge())
    assert [type(layer).__name__ for layer in fresh.flat_view()] == \
        [type(layer).__name__ for layer in exported.flat_view()]
    assert torch.equal(output(fresh, x), output(exported, x))
    native_path = str(tmp_path / "opt.pt")
    assert exported.save_as("native", path=native_path, batch_size=1) == native_path
    loaded = torch.load(native_path, weights_only=False)
    assert torch.equal(output(TorchModel(loaded), x), output(exported, x))
    with pytest.raises(FileExistsError):
        exported.export_to_native(native_path, overwrite=False)


# ------------------------------------------------------- lifetime and copies


def _pruned(model, x):
    from zorvat.core.forge import Forge
    from zorvat_torch.framework import TorchFramework
    forge = Forge(TorchFramework())
    with model.graph_surgeon_session(x[:1]):
        assert forge.l2_pruning(model.flat_view()[0], 0.25, model) is not None
    return model


def _tucker(model, x):
    from zorvat.core.forge import Forge
    from zorvat_torch.framework import TorchFramework
    conv = model.flat_view()[3]
    model.replace_layer(conv, Forge(TorchFramework()).tucker(conv, (4, 4)))
    return model


def _with_graph(model, x):
    model.parse_into_graph(x[:1])
    return model


@pytest.mark.parametrize("make", [
    lambda model, x: model,
    lambda model, x: model.clone(),
    _with_graph,
    lambda model, x: _with_graph(model, x).clone(),
    _pruned,
    _tucker,
    lambda model, x: pickle.loads(pickle.dumps(model)),
])
def test_a_dropped_model_is_freed_at_once(make, x):
    """Without waiting for the cycle collector, which the large allocations of native weights hardly trigger."""
    torch.manual_seed(0)
    with without_collection():
        model = make(TorchModel(SmallCNN()), x)
        refs = [weakref.ref(model)] + [weakref.ref(module) for module in model.native_model.modules()]
        del model
        assert [ref for ref in refs if ref() is not None] == []


def _placements(group, owner):
    """For every element of the tree below `group`: whether it links to its own group, place and model."""
    for i, element in enumerate(group):
        yield element.meta["parent"] is group and element.meta["id"] == i and element.model is owner
        if isinstance(element, LayerGroup):
            yield from _placements(element, owner)


@pytest.mark.parametrize("copy", [lambda m: m.clone(), lambda m: pickle.loads(pickle.dumps(m))])
def test_a_copy_links_its_tree_to_itself(model, x, copy):
    _tucker(model, x)   # a group made by a replacement as well as parsed ones
    twin = copy(model)
    del model
    assert twin.layer_group.model is twin and all(_placements(twin.layer_group, twin))


def test_layers_used_in_more_than_one_place_are_left_as_they_are():
    from helpers.model_zoo import SharedNet
    native = SharedNet()
    model = TorchModel(native)

    def kinds():
        return {name: (type(layer).__name__, layer.meta.get("left_as_is"))
                for name, layer in zip(["conv1", "bn1", "shared", "bn2", "bn3", "fc1", "fc2", "head"],
                                       model.flat_view())}

    # Parsing changes nothing (a pickle's change log replays on the layers it was recorded on); tied weights
    # show in the module tree alone, a second call in a forward pass only.
    assert "UnknownLayer" not in {kind for kind, _ in kinds().values()}
    assert model.leave_shared_layers() == ["'fc1' (it shares its weights with fc2)",
                                           "'fc2' (it shares its weights with fc1)"]
    assert kinds()["fc1"] == ("UnknownLayer", "it shares its weights with fc2")
    assert kinds()["fc2"] == ("UnknownLayer", "it shares its weights with fc1")
    assert kinds()["shared"][0] == "TorchConvolution2D"
    assert model.leave_shared_layers((torch.randn(2, 3, 8, 8),)) == [
        "'shared' (the forward pass calls it 2 times)", "'fc1' (it shares its weights with fc2)",
        "'fc2' (it shares its weights with fc1)"]
    assert kinds()["shared"] == ("UnknownLayer", "the forward pass calls it 2 times")
    assert [kind for kind, why in kinds().values() if why is None] == ["TorchConvolution2D"] + [
        "TorchBatchNorm2D"] * 3 + ["TorchLinear"]
    # The native model is the user's, untouched, and a clone keeps what was found.
    assert native.fc2.weight is native.fc1.weight and all(l.native_layer in set(native.modules())
                                                          for l in model.flat_view())
    assert [type(l).__name__ for l in model.clone().flat_view()] == [type(l).__name__ for l in model.flat_view()]


def test_the_changes_a_result_made_are_named_by_layer():
    from zorvat_torch.quantization import LSQConv2d

    def net():
        torch.manual_seed(0)
        return nn.Sequential(nn.Conv2d(3, 16, 3), nn.BatchNorm2d(16), nn.Conv2d(16, 16, 3), nn.Conv2d(16, 8, 3),
                             nn.Flatten(), nn.Linear(8, 4))

    reference = TorchModel(net())
    assert TorchModel(net()).describe_changes(reference) == []
    result = net()
    result[0], result[1] = nn.Conv2d(3, 6, 3), nn.Identity()      # pruned, its batch norm folded
    result[2] = nn.Sequential(nn.Conv2d(6, 4, 1), nn.Conv2d(4, 5, 3), nn.Conv2d(5, 16, 1))   # factorised
    result[3] = LSQConv2d.from_float(result[3], wbits=2, abits=8)
    result[3].train()(torch.randn(2, 16, 5, 5))                   # its first training batch sets its step sizes
    # Quoted: a Sequential's names would otherwise read as counts ("0: 6 of 16 channels kept").
    assert TorchModel(result).describe_changes(reference) == [
        "'0': 6 of 16 channels kept", "'1': folded into the layer before it",
        "'2': factorised into 3 layers, output rank 5, input rank 4", "'3': quantized, 2-bit weights and 8-bit inputs"]
    # One that no training batch reached is quantized by name only.
    result[3] = LSQConv2d.from_float(net()[3], wbits=2, abits=8)
    assert TorchModel(result).describe_changes(reference)[-1] == (
        "'3': quantized, 2-bit weights and 8-bit inputs, but no training batch set its step sizes, so it computes "
        "as a float convolution")


@pytest.mark.parametrize("operator, layer, rank, described", [
    # A Tucker rank pair is the output side's rank, then the input side's: told in that order, labelled.
    ("tucker", 2, (12, 6), "'2': factorised into 3 layers, output rank 12, input rank 6"),
    ("tucker", 2, (6, 12), "'2': factorised into 3 layers, output rank 6, input rank 12"),
    ("tucker", 2, 8, "'2': factorised into 3 layers, rank 8"),
    ("cp", 2, 6, "'2': factorised into 4 layers, rank 6"),
    ("svd_linear", 5, 2, "'5': factorised into 3 layers, rank 2"),
])
def test_a_factorisation_is_described_with_the_ranks_of_its_rule(operator, layer, rank, described):
    from zorvat.core.forge import Forge
    from zorvat_torch.framework import TorchFramework

    def net():
        torch.manual_seed(0)
        return nn.Sequential(nn.Conv2d(3, 16, 3), nn.ReLU(), nn.Conv2d(16, 16, 3), nn.Conv2d(16, 8, 3),
                             nn.Flatten(), nn.Linear(8, 4))

    model = TorchModel(net())
    target = next(l for l in model.flat_view() if l.native_layer is model.native_model[layer])
    model.replace_layer(target, getattr(Forge(TorchFramework()), operator)(target, rank))
    assert model.describe_changes(TorchModel(net())) == [described]


def test_layer_names_follow_the_model_as_its_layers_are_replaced():
    net = nn.Sequential(nn.Conv2d(3, 4, 3), nn.Sequential(nn.Conv2d(4, 4, 1), nn.ReLU()))
    model = TorchModel(net)

    def name(module):
        return model.layer_name(type("Layer", (), {"native_layer": module})())
    inner = net[1][0]
    assert (name(inner), name(net)) == ("1.0", "Sequential")
    net[1][0] = nn.Conv2d(4, 4, 1)          # replaced after its name was read
    assert (name(inner), name(net[1][0])) == (None, "1.0")
    net[1] = nn.Sequential(nn.ReLU(), inner)  # back in the model, at another path
    assert name(inner) == "1.1"
    assert name(nn.Conv2d(1, 1, 1)) is None
