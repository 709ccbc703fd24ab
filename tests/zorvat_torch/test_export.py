"""Exports of a PyTorch model in every format an export run asks for, checked against the
torch model itself: ONNX under onnxruntime, TorchScript, the saved module, the kvorx
stand-in bundle and the model pickle replayed onto a fresh reference."""
import json
import logging
import os
import stat
import warnings

import numpy as np
import onnx
import onnxruntime
import pytest
import torch
from sklearn.datasets import load_digits
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from helpers.surgeon_sessions import one_torch_thread  # noqa: F401
from zorvat.core.forge import Forge
from zorvat.errors import NotSupportedError, ZUserError
from zorvat.framework.network import isquantized
from zorvat_torch import model as torch_model
from zorvat_torch.framework import TorchFramework
from zorvat_torch.model import TorchModel, dynamic_axes

pytestmark = pytest.mark.usefixtures("one_torch_thread")

CONV1, CONV2 = 0, 3  # flat-view positions of the two convolutions of digits_cnn


def digits_cnn():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.BatchNorm2d(8), nn.ReLU(),
                         nn.Conv2d(8, 16, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(16, 10))


@pytest.fixture(scope="module")
def digits():
    data = load_digits()
    x = torch.tensor(data.images[:64] / 16.0, dtype=torch.float32).unsqueeze(1)
    y = torch.tensor(data.target[:64])
    return x, y


@pytest.fixture
def framework():
    fw = TorchFramework()
    fw.initialize({})
    return fw


@pytest.fixture
def splits(framework, digits):
    x, y = digits
    native = {"train": DataLoader(TensorDataset(x, y), batch_size=16),
              "test": DataLoader(TensorDataset(x, y), batch_size=16)}
    return framework.create_dl(native)


def model_args(splits):
    return splits["train"].forward_pass.create_random_model_inputs(1)


def changed(framework, splits, change):
    """A digits CNN after one recorded change: nothing, a channel prune (in a surgeon session) or a Tucker."""
    model = TorchModel(digits_cnn())
    forge = Forge(framework)
    if change == "float":
        return model
    if change == "pruned":
        with model.graph_surgeon_session(model_args(splits)):
            layer = model.flat_view()[CONV1]
            op = Forge.make_operator("l2cprune", layer, {"ratio": 0.5})
            assert forge.execute(op, model=model) is layer
            model.replace_layer(layer, layer, op)
        assert model.flat_view()[CONV1].out_channels == 4
        return model
    layer = model.flat_view()[CONV2]
    op = Forge.make_operator("tucker", layer, {"rank": [4, 6]})
    model.replace_layer(layer, forge.execute(op, model=model), op)
    return model


def torch_outputs(model, *x):
    model.native_model.eval()
    with torch.no_grad():
        return model.native_model(*x).numpy()


# The keyword arguments an export run hands each format, reference export and later ones
# (the run's export kwargs hold batch_size).
def run_kwargs(fmt, path, splits, is_ref):
    train = splits["train"]
    kwargs = {"batch_size": 1, "path": path}
    if fmt == "onnx":
        kwargs.update(device="cpu", dataloader=train, dynamic_input="bchw")
        if is_ref:
            kwargs.update(precision="fp32", simplify_model=False)
    elif fmt in ("jit", "native"):
        kwargs.update(device="cpu", dataloader=train)
    elif fmt == "kvorx":
        kwargs.update(dataloader=train, dynamic_input="bchw_o", prepare_quantization=True, encrypt_files=True)
        if is_ref:
            kwargs.update(simplify_model=False)
    return kwargs


@pytest.mark.parametrize("change", ["float", "pruned"])
def test_onnx_gives_the_torch_outputs_under_onnxruntime(tmp_path, framework, splits, digits, change):
    model = changed(framework, splits, change)
    path = str(tmp_path / "opt_model.onnx")
    assert model.save_as("onnx", **run_kwargs("onnx", path, splits, is_ref=False)) == path

    onnx.checker.check_model(path, full_check=True)
    session = onnxruntime.InferenceSession(path, providers=["CPUExecutionProvider"])
    (given,) = session.get_inputs()
    assert given.shape == ["batch", 1, "height", "width"]
    assert model.native_model.training  # the export leaves the model's mode alone
    for x in (digits[0][:5], digits[0][:64]):  # batches of 5 and 64 through a file traced on one sample
        (got,) = session.run(None, {given.name: x.numpy()})
        np.testing.assert_allclose(got, torch_outputs(model, x), atol=1e-4, rtol=0)


@pytest.mark.usefixtures("one_torch_thread")
def test_an_attention_model_exports_its_plain_operators_and_runs_under_onnxruntime(tmp_path, framework, caplog):
    from helpers.model_zoo import build, data_splits
    caplog.set_level(logging.DEBUG, logger="zorvat.torch.model")
    data = framework.create_dl(data_splits("transformer"))
    model = TorchModel(build("transformer"))
    path = str(tmp_path / "ref_model.onnx")
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("always")
        for _ in range(2):
            model.save_as("onnx", **run_kwargs("onnx", path, data, is_ref=True))
            model.save_as("jit", **run_kwargs("jit", str(tmp_path / "m.pt"), data, is_ref=False))
    # torch's tracer warns of its own attention's shape checks: the run log holds each notice once.
    assert not [w for w in shown if issubclass(w.category, torch.jit.TracerWarning)]
    notices = [r.getMessage() for r in caplog.records if r.getMessage().startswith("torch's tracer")]
    assert notices and len(notices) == len(set(notices))

    assert torch.backends.mha.get_fastpath_enabled()  # the switch is the process's: put back
    assert {"Softmax", "LayerNormalization"} <= {node.op_type for node in onnx.load(path).graph.node}
    session = onnxruntime.InferenceSession(path, providers=["CPUExecutionProvider"])
    x = next(iter(data["test"]))[0][:3]
    (got,) = session.run(None, {session.get_inputs()[0].name: x.numpy()})
    np.testing.assert_allclose(got, torch_outputs(model, x), atol=1e-4, rtol=0)


@pytest.mark.parametrize("change", ["pruned", "tucker"])
def test_pickle_replays_onto_a_fresh_native_model(tmp_path, framework, splits, digits, change):
    model = changed(framework, splits, change)
    path = str(tmp_path / "opt_model.pkl")
    assert model.save_as("pkl", path=path, model_args=model_args(splits)) is None

    native = digits_cnn()
    before = {k: v.clone() for k, v in native.state_dict().items()}
    reference = TorchModel(native)
    rebuilt = reference.clone().load_from_pkl(path, Forge(framework))

    x = digits[0][:8]
    np.testing.assert_allclose(torch_outputs(rebuilt, x), torch_outputs(model, x), atol=1e-6, rtol=0)
    assert [type(layer) for layer in rebuilt.flat_view()] == [type(layer) for layer in model.flat_view()]
    assert all(torch.equal(v, before[k]) for k, v in native.state_dict().items())


def test_pruned_pickle_without_model_args_says_why_it_cannot_reload(tmp_path, framework, splits):
    path = str(tmp_path / "opt_model.pkl")
    changed(framework, splits, "pruned").save_as("pkl", path=path)
    with pytest.raises(RuntimeError, match="Graph surgeon session was not started"):
        TorchModel(digits_cnn()).load_from_pkl(path, Forge(framework))


@pytest.mark.parametrize("is_ref", [True, False])
def test_every_format_takes_the_export_run_keywords(tmp_path, splits, digits, is_ref):
    model = TorchModel(digits_cnn())
    x = digits[0][:4]
    expected = torch_outputs(model, x)
    model.native_model.train()
    for fmt, name in (("onnx", "m.onnx"), ("jit", "m.pt"), ("native", "m.h5"), ("kvorx", "m")):
        path = str(tmp_path / name)
        assert model.save_as(fmt, **run_kwargs(fmt, path, splits, is_ref)) == path

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # torch.jit.load's own notice
        traced = torch.jit.load(str(tmp_path / "m.pt"))
    saved = torch.load(str(tmp_path / "m.h5"), weights_only=False)
    for native in (traced, saved):
        native.eval()
        with torch.no_grad():
            np.testing.assert_allclose(native(x).numpy(), expected, atol=1e-6, rtol=0)
    bundle = json.loads((tmp_path / "m" / "kvorx_stand_in.json").read_text())
    assert bundle["encrypted"] is False and bundle["input_shapes"] == [[1, 1, 8, 8]]
    assert [layer["kvorx"] is not None for layer in bundle["layers"]] == \
        [layer["class"].startswith("TorchConvolution") for layer in bundle["layers"]]
    weights = torch.load(str(tmp_path / "m" / "state_dict.pt"))
    assert weights.keys() == model.native_model.state_dict().keys()

    with pytest.raises(NotSupportedError, match="needs TensorFlow"):
        model.save_as("tflite", dataloader=splits["train"], path=str(tmp_path / "m.tflite"), device="cpu",
                      dynamic_input="bchw", precision="fp32", batch_size=1)
    assert not (tmp_path / "m.tflite").exists()

    # Written again under another name, the model is the same bytes: nothing in the file names its
    # temporary name, so a second best that is the best written again can be told by comparing files.
    for fmt, name, again in (("onnx", "m.onnx", "n.onnx"), ("native", "m.h5", "n.h5"),
                             ("kvorx", "m/state_dict.pt", "n/state_dict.pt")):
        model.save_as(fmt, **run_kwargs(fmt, str(tmp_path / again.split("/")[0]), splits, is_ref))
        assert (tmp_path / again).read_bytes() == (tmp_path / name).read_bytes(), name


class DictInput(nn.Module):
    """A model whose forward takes one dict of inputs."""

    def __init__(self):
        super().__init__()
        self.net = digits_cnn()

    def forward(self, inputs):
        return self.net(inputs["image"])


class DictSamples(torch.utils.data.Dataset):
    def __init__(self, x, y):
        self.x, self.y = x, y

    def __len__(self):
        return len(self.x)

    def __getitem__(self, i):
        return {"image": self.x[i]}, self.y[i]


def test_a_model_whose_forward_takes_one_dict_exports_in_every_format_as_it_takes_it(tmp_path, framework, digits):
    # torch's ONNX exporter reads a trailing dict as keyword arguments: the dict is handed over as the model's
    # one positional input, and the file takes its tensor by the export's own input name.
    x, y = digits
    data = framework.create_dl({"train": DataLoader(DictSamples(x, y), batch_size=16)})
    model = TorchModel(DictInput())
    batch = {"image": x[:5]}
    model.native_model.eval()
    with torch.no_grad():
        expected = model.native_model(batch).numpy()
    for fmt, name in (("onnx", "m.onnx"), ("jit", "m.pt"), ("native", "m.h5")):
        assert model.save_as(fmt, **run_kwargs(fmt, str(tmp_path / name), data, is_ref=False)) == str(tmp_path / name)

    session = onnxruntime.InferenceSession(str(tmp_path / "m.onnx"), providers=["CPUExecutionProvider"])
    (given,) = session.get_inputs()
    assert (given.name, given.shape) == ("input_0", ["batch", 1, "height", "width"])
    (got,) = session.run(None, {"input_0": batch["image"].numpy()})
    np.testing.assert_allclose(got, expected, atol=1e-4, rtol=0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # torch.jit.load's own notice
        traced = torch.jit.load(str(tmp_path / "m.pt"))
    saved = torch.load(str(tmp_path / "m.h5"), weights_only=False)
    for native in (traced, saved.eval()):
        with torch.no_grad():
            np.testing.assert_allclose(native(batch).numpy(), expected, atol=1e-5, rtol=0)


def test_exports_replace_a_planted_link_and_never_write_through_it(tmp_path, splits):
    model = TorchModel(digits_cnn())
    victim = tmp_path / "victim"
    victim.write_text("not yours")
    (tmp_path / "m").mkdir()
    formats = (("onnx", "m.onnx"), ("jit", "m.pt"), ("native", "m.h5"), ("kvorx", "m/state_dict.pt"),
               ("kvorx", "m/kvorx_stand_in.json"))
    for fmt, name in formats:
        (tmp_path / name).symlink_to(victim)
    for fmt, name in formats:
        path = str(tmp_path / name.split("/")[0])
        model.save_as(fmt, **run_kwargs(fmt, path, splits, False))
    assert victim.read_text() == "not yours"
    assert not any((tmp_path / name).is_symlink() for _, name in formats)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m", "m.h5", "m.onnx", "m.pt", "victim"]
    assert sorted(p.name for p in (tmp_path / "m").iterdir()) == ["kvorx_stand_in.json", "state_dict.pt"]
    assert stat.S_IMODE(os.stat(tmp_path / "m.h5").st_mode) == 0o666 & ~current_umask()


@pytest.mark.parametrize("fmt, name", [("native", "m.h5"), ("kvorx", "m")])
def test_a_link_swapped_in_for_the_temporary_while_it_is_written_is_never_followed(tmp_path, splits, monkeypatch,
                                                                                  fmt, name):
    victim = tmp_path / "victim"
    victim.write_text("not yours")
    made = torch_model.locked_temporary

    def swapped(directory, target, dir_fd=None):
        fd, tmp = made(directory, target, dir_fd=dir_fd)
        os.unlink(tmp, dir_fd=dir_fd)  # as someone who may write the folder would, once the file is made
        os.symlink(victim, tmp, dir_fd=dir_fd)
        return fd, tmp

    monkeypatch.setattr(torch_model, "locked_temporary", swapped)
    TorchModel(digits_cnn()).save_as(fmt, **run_kwargs(fmt, str(tmp_path / name), splits, False))
    assert victim.read_text() == "not yours"


def current_umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def test_kvorx_bundle_of_a_quantized_model_leaves_the_model_as_it_was(tmp_path, framework, splits, digits,
                                                                      caplog):
    model = TorchModel(digits_cnn())
    layer = model.flat_view()[CONV2]
    op = Forge.make_operator("lsq", layer, {"wbits": 4, "abits": 8, "polarity": "bipolar",
                                            "act_polarity": "unipolar", "channel_quant": False})
    model.replace_layer(layer, Forge(framework).execute(op, model=model), op)
    with torch.no_grad():
        model.native_model(digits[0][:4])  # the first training batch sets the step sizes
    weights = {k: v.clone() for k, v in model.native_model.state_dict().items()}
    caplog.set_level(logging.DEBUG)

    path = str(tmp_path / "opt_model")
    model.save_as("kvorx", **run_kwargs("kvorx", path, splits, is_ref=False))
    model.save_as("kvorx", **run_kwargs("kvorx", str(tmp_path / "second"), splits, is_ref=False))

    assert all(torch.equal(v, weights[k]) for k, v in model.native_model.state_dict().items())
    bundle = json.loads((tmp_path / "opt_model" / "kvorx_stand_in.json").read_text())
    (quantized,) = [layer for layer in bundle["layers"] if layer["kvorx"] and layer["kvorx"]["quant_type"]]
    assert quantized["position"] == CONV2 and quantized["kvorx"]["quant_w_bits"] == 4
    assert [(s["position"], s["weights_nbits"], s["activations_nbits"]) for s in bundle["quantization"]] == \
        [(CONV2, 4, 8)]
    assert bundle["dynamic_input"] == "bchw_o" and bundle["dynamic_outputs"] is True
    # The run asks every bundle to be encrypted, whatever the user said: the run log says it once.
    assert [(r.levelno, r.getMessage()) for r in caplog.records if "not encrypted" in r.getMessage()] == [
        (logging.DEBUG, "The kvorx stand-in bundles ({}, ...) are not encrypted: encryption needs the kvorx "
                        "runtime, which this installation does not have".format(path))]
    # The bundle holds the prepared (grid-snapped) weights of a copy, not the model's own.
    saved = torch.load(str(tmp_path / "opt_model" / "state_dict.pt"))
    assert saved.keys() == weights.keys() and isquantized(model.flat_view()[CONV2])
    with torch.no_grad():
        snapped = model.flat_view()[CONV2].native_layer.quantized_weight()
    name = "{}.weight".format(quantized["native_name"])
    assert torch.equal(saved[name], snapped) and not torch.equal(saved[name], weights[name])


def test_exports_are_quiet_and_jit_tells_its_deprecation_once(tmp_path, splits, capfd, caplog):
    caplog.set_level(logging.INFO)
    model = TorchModel(digits_cnn())
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("always")
        model.save_as("onnx", **run_kwargs("onnx", str(tmp_path / "m.onnx"), splits, is_ref=True))
        for _ in range(2):
            model.save_as("jit", **run_kwargs("jit", str(tmp_path / "m.pt"), splits, is_ref=False))
    assert [str(w.message) for w in shown] == []
    out, err = capfd.readouterr()
    # Nothing of torch's: the console shows the engine's one deprecation warning alone.
    assert out == "" and [line for line in err.splitlines() if line] == [
        line for line in err.splitlines() if "[WARNING]" in line and "deprecates TorchScript" in line]
    assert len(err.splitlines()) <= 1
    told = [r.levelno for r in caplog.records if "deprecates TorchScript" in r.getMessage()]
    assert told == [logging.WARNING, logging.INFO]


def test_onnx_options_and_refusals(tmp_path, splits):
    model = TorchModel(digits_cnn())
    base = {"dataloader": splits["train"], "device": "cpu"}
    written = model.save_as("onnx", path=str(tmp_path / "m.onnx"), resolutions=[(8, 8), 12], opset_version=17,
                            simplify_model=True, encrypt_files=True, **base)
    assert written == [str(tmp_path / "m_8x8.onnx"), str(tmp_path / "m_12x12.onnx")]
    for path, side in zip(written, (8, 12)):
        graph = onnx.load(path)
        assert graph.opset_import[0].version == 17
        assert [d.dim_value for d in graph.graph.input[0].type.tensor_type.shape.dim][1] == 1
        session = onnxruntime.InferenceSession(path, providers=["CPUExecutionProvider"])
        session.run(None, {"input_0": np.zeros((2, 1, side, side), np.float32)})

    for kwargs, error, match in (({"precision": "fp16"}, NotSupportedError, "precision 'fp16'"),
                                 ({"dynamic_input": "bxy"}, ValueError, "unknown axes"),
                                 ({"dynamic_input": 3}, TypeError, "dynamic_input"),
                                 ({"device": "gpu"}, NotSupportedError, "gpu"),
                                 ({"resolutions": [(8, 0)]}, ValueError, "resolutions")):
        with pytest.raises(error, match=match):
            model.save_as("onnx", path=str(tmp_path / "x.onnx"), **{**base, **kwargs})
    assert not (tmp_path / "x.onnx").exists()


@pytest.mark.parametrize("dynamic, shapes, inputs_axes, outputs_axes", [
    ("bchw", [(1, 1, 8, 8)], {"input_0": {0: "batch", 2: "height", 3: "width"}}, {"output_0": {0: "batch"}}),
    ("bchw_o", [(1, 1, 8, 8)], {"input_0": {0: "batch", 2: "height", 3: "width"}},
     {"output_0": {0: "output_0_dim0", 1: "output_0_dim1"}}),
    ("b", [(1, 3, 8, 8), (1, 5)], {"input_0": {0: "batch"}, "input_1": {0: "batch"}}, {"output_0": {0: "batch"}}),
    ("hw", [(1, 3, 16)], {"input_0": {2: "width"}}, {}),       # a 1-D signal has a width, no height
    ("c", [(1, 3, 8, 8)], {}, {}),                              # channels stay: the weights fix them
    ("", [(1, 3, 8, 8)], {}, {}),
    (None, [(1, 3, 8, 8)], {}, {}),
])
def test_dynamic_axes(dynamic, shapes, inputs_axes, outputs_axes):
    inputs = [torch.zeros(s) for s in shapes]
    names_in, names_out, axes = dynamic_axes(dynamic, inputs, [torch.zeros(1, 10)])
    assert names_in == ["input_{}".format(i) for i in range(len(shapes))] and names_out == ["output_0"]
    assert axes == {**inputs_axes, **outputs_axes}


class VGGHead(nn.Module):
    """An adaptive pooling to a fixed 2x2 grid before the linear classifier, as VGG-style heads end: torch
    cannot export it with a dynamic height and width."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.features = nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
                                      nn.Conv2d(8, 8, 3, padding=1), nn.ReLU())
        self.avgpool = nn.AdaptiveAvgPool2d((2, 2))
        self.fc = nn.Linear(8 * 2 * 2, 10)

    def forward(self, x):
        return self.fc(torch.flatten(self.avgpool(self.features(x)), 1))


class CumMax(nn.Module):
    """An operator the ONNX exporter has no form for, whatever the axes."""

    def __init__(self):
        super().__init__()
        self.fc = nn.Linear(64, 10)

    def forward(self, x):
        return self.fc(torch.cummax(x, dim=3)[0].flatten(1))


@pytest.mark.parametrize("dynamic, dims, dropped, takes", [
    ("bchw", ["batch", 1, 8, 8], "the height and width of its inputs",
     "inputs of any batch size with the samples' shape of the training data (1x8x8)"),
    ("hw_o", [1, 1, 8, 8], "the height and width of its inputs",  # the outputs stay dynamic
     "inputs of the shape 1x1x8x8 only"),
])
def test_onnx_falls_back_to_fixed_axes_the_model_can_export(tmp_path, splits, digits, capfd, caplog,
                                                            dynamic, dims, dropped, takes):
    caplog.set_level(logging.DEBUG)
    model = TorchModel(VGGHead())
    path = str(tmp_path / "head.onnx")
    model.save_as("onnx", path=path, dataloader=splits["train"], device="cpu", dynamic_input=dynamic)
    session = onnxruntime.InferenceSession(path, providers=["CPUExecutionProvider"])
    (given,) = session.get_inputs()
    assert given.shape == dims
    x = digits[0][:dims[0] if dims[0] != "batch" else 5]
    np.testing.assert_allclose(session.run(None, {given.name: x.numpy()})[0], torch_outputs(model, x), atol=1e-4)
    warned = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warned == ["The ONNX export of VGGHead cannot keep {} dynamic (SymbolicValueError: Unsupported: ONNX "
                      "export of operator adaptive_avg_pool2d, input size not accessible): {} takes {}".format(
                          dropped, path, takes)]
    assert capfd.readouterr().out == ""  # torch's graph dump went to the run log
    assert any(r.getMessage().startswith("The ONNX exporter printed:\nTorch IR graph at exception")
               for r in caplog.records)


FEATURES = 6


def graphs(sizes, seed=0):
    """(features, adjacency, labels) of whole graphs, batched as graph models take them: features concatenated,
    adjacencies along the diagonal of one matrix."""
    g = torch.Generator().manual_seed(seed)
    items = []
    for n in sizes:
        a = (torch.rand(n, n, generator=g) < 0.2).float()
        items.append((torch.randn(n, FEATURES, generator=g), ((a + a.T) > 0).float() + torch.eye(n),
                      torch.randint(0, 3, (n,), generator=g)))
    return items


def graph_batch(items):
    return (torch.cat([x for x, _, _ in items]), torch.block_diag(*[a for _, a, _ in items]),
            torch.cat([y for _, _, y in items]))


class GraphConv(nn.Module):
    """Two rounds of mean aggregation over the neighbours: any number of nodes."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.l1, self.l2 = nn.Linear(FEATURES, 16), nn.Linear(16, 3)

    def forward(self, x, a):
        d = a.sum(1, keepdim=True)
        return self.l2(torch.relu(self.l1(a @ x / d)))


class NodeMixer(GraphConv):
    """Mixes each node's row of the adjacency with weights of its own: the node count is the one it was built for."""

    def __init__(self, nodes):
        super().__init__()
        self.mix = nn.Linear(nodes, 3)

    def forward(self, x, a):
        return super().forward(x, a) + self.mix(a)


@pytest.mark.parametrize("build, dynamic, adjacency", [
    (GraphConv, "b", ["batch", "batch"]),
    (GraphConv, "bc", ["batch", "batch"]),
    (lambda: NodeMixer(102), "b", ["batch", 102]),  # its nodes cannot vary: said, not declared
])
def test_a_graph_models_file_takes_another_node_count_where_the_model_does(tmp_path, caplog, build,
                                                                           dynamic, adjacency):
    from zorvat_torch.data import TorchForwardPass
    fw = TorchFramework()
    fw.initialize({})
    train = DataLoader(graphs([25, 26, 25, 26]), batch_size=4, collate_fn=graph_batch)  # 102 nodes a batch
    loader = fw.create_dl({"train": train}, TorchForwardPass(model_input_pattern=(0, 1, "_")))["train"]
    model = TorchModel(build())
    path = str(tmp_path / "graph.onnx")
    with caplog.at_level(logging.WARNING):
        model.save_as("onnx", path=path, dataloader=loader, device="cpu", dynamic_input=dynamic)
    session = onnxruntime.InferenceSession(path, providers=["CPUExecutionProvider"])
    assert [i.shape for i in session.get_inputs()] == [["batch", FEATURES], ["batch"] + adjacency[1:]]
    warned = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    if adjacency[1] == "batch":
        x, a, _ = graph_batch(graphs([25, 25, 26, 25], seed=1))  # 101 nodes
        (got,) = session.run(None, {"input_0": x.numpy(), "input_1": a.numpy()})
        np.testing.assert_allclose(got, torch_outputs(model, x, a), atol=1e-4, rtol=0)
        assert warned == []
    else:
        assert len(warned) == 1 and warned[0].startswith(
            "The ONNX export of NodeMixer keeps axis 1 (102) of input_1 fixed, as long as the batch axis of the "
            "example (a graph's nodes, say): the file does not give the model's outputs with it dynamic ("), warned
        assert warned[0].endswith("so {} takes inputs of those lengths there only".format(path)), warned


def test_a_model_no_onnx_form_exports_is_refused_in_one_line(tmp_path, splits, capfd, caplog):
    caplog.set_level(logging.DEBUG)
    with pytest.raises(ZUserError) as refused:
        TorchModel(CumMax()).save_as("onnx", path=str(tmp_path / "m.onnx"), dataloader=splits["train"],
                                     device="cpu", dynamic_input="bchw")
    assert str(refused.value) == (
        "The ONNX export of CumMax failed, even with no dynamic axis (UnsupportedOperatorError: Exporting the "
        "operator 'aten::cummax' to ONNX opset version 20 is not supported); export it in another format "
        "('native' or 'jit') instead. torch's full account is in the run log")
    assert capfd.readouterr().out == "" and os.listdir(tmp_path) == []
    assert any("aten::cummax" in r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG)


def test_exports_draw_nothing_from_the_users_random_streams(tmp_path, splits):
    model = TorchModel(digits_cnn())
    torch.manual_seed(7)
    before = torch.get_rng_state()
    for fmt, name in (("onnx", "m.onnx"), ("jit", "m.pt"), ("kvorx", "m")):
        model.save_as(fmt, **run_kwargs(fmt, str(tmp_path / name), splits, is_ref=True))
    splits["train"].sample_random_forward(model.native_model)  # as the sanity check and the timings draw
    assert torch.equal(torch.get_rng_state(), before)


class ShapeBranch(nn.Module):
    """Pools only inputs wider than ``above``: a trace on 8x8 digits fixes whichever branch 8x8 takes."""

    def __init__(self, above=8):
        super().__init__()
        torch.manual_seed(0)
        self.above = above
        self.conv = nn.Conv2d(1, 8, 3, padding=1)
        self.fc = nn.Linear(8, 10)

    def forward(self, x):
        x = torch.relu(self.conv(x))
        if x.shape[-1] > self.above:
            x = nn.functional.max_pool2d(x, 2)
        return self.fc(x.mean(dim=(2, 3)))


def export_outputs(fmt, path, x):
    if fmt == "onnx":
        session = onnxruntime.InferenceSession(path, providers=["CPUExecutionProvider"])
        return session.run(None, {session.get_inputs()[0].name: x.numpy()})[0]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return torch.jit.load(path)(x).detach().numpy()


def export_warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING
            and "deprecates TorchScript" not in r.getMessage()]


@pytest.mark.parametrize("fmt", ["onnx", "jit"])
def test_a_trace_warning_shows_a_root_with_a_line_break_escaped_on_its_one_line(tmp_path, splits, caplog, fmt):
    caplog.set_level(logging.INFO)
    root = tmp_path / "exports\nVerdict: target met"
    root.mkdir()
    path = str(root / ("m.onnx" if fmt == "onnx" else "m.pt"))
    TorchModel(ShapeBranch(8)).save_as(fmt, **run_kwargs(fmt, path, splits, is_ref=True))
    (line,) = export_warnings(caplog)
    assert repr(path) in line and "\n" not in line


class BatchBranch(ShapeBranch):
    """Scales its outputs for batches larger than ``above``: a trace on one sample fixes the other branch."""

    def forward(self, x):
        x = self.fc(torch.relu(self.conv(x)).mean(dim=(2, 3)))
        return x * 0.5 if x.shape[0] > self.above else x


def file_agrees(fmt, path, model, x):
    """Whether the exported file gives the model's outputs on `x`: a file that refuses x's shape does not."""
    try:
        outputs = export_outputs(fmt, path, x)
    except Exception as refused:
        assert fmt == "onnx" and "dimensions" in str(refused), refused
        return False
    return np.allclose(outputs, torch_outputs(model, x), atol=1e-4)


CHECKED_SHAPES = ("inputs with the samples' shape of the training data (1x8x8) at the batch sizes it was checked at, "
                  "1, 2, 4, 8, 16 and 32 (check another batch size against the model before you rely on it)")


# A table of what a file was traced to hold, what the warning says of it and what it gives: inputs as (batch, side).
@pytest.mark.parametrize("branch, above, said, dims, checks", [
    # 8x8 skips the pooling, 16x16 takes it: the height and width are not declared dynamic
    (ShapeBranch, 8, CHECKED_SHAPES, ["batch", 1, 8, 8], [(3, 8, True), (3, 16, False), (3, 32, False)]),
    # every shape the checks try takes the branch the trace took: the file holds there
    (ShapeBranch, 2, None, ["batch", 1, "height", "width"], [(3, 8, True), (3, 16, True), (3, 32, True)]),
    # batches of 2 and 4 take the traced branch, 8 the other: no axis is declared dynamic, and the warning claims
    # no batch size it was not shown to hold at
    (BatchBranch, 4, "inputs of the shape 1x1x8x8 only", [1, 1, 8, 8], [(8, 8, False), (1, 8, True)]),
    # every batch up to 32 times the example's takes the traced branch: the batch stays dynamic
    (BatchBranch, 100, None, ["batch", 1, "height", "width"], [(8, 8, True)]),
], ids=["shape-fixed", "shape-held", "batch-fixed", "batch-held"])
@pytest.mark.parametrize("fmt", ["onnx", "jit"])
def test_a_trace_that_fixed_a_branch_declares_and_claims_only_the_inputs_it_holds_for(
        tmp_path, splits, digits, caplog, fmt, branch, above, said, dims, checks):
    caplog.set_level(logging.INFO)
    model = TorchModel(branch(above))
    path = str(tmp_path / ("m.onnx" if fmt == "onnx" else "m.pt"))
    model.save_as(fmt, **run_kwargs(fmt, path, splits, is_ref=True))
    warned = export_warnings(caplog)
    if said is None:
        assert warned == []
    else:
        (line,) = warned
        assert branch.__name__ in line and "fixed a branch of its forward" in line and path in line
        assert line.endswith(said)
    if fmt == "onnx":
        declared = onnx.load(path).graph.input[0].type.tensor_type.shape.dim
        assert [d.dim_param or d.dim_value for d in declared] == dims
    for batch, side, agrees in checks:
        x = torch.nn.functional.interpolate(digits[0][:batch], size=(side, side))
        assert file_agrees(fmt, path, model, x) is agrees, (batch, side)


class BatchRead(BatchBranch):
    """Flattens its features per sample with a batch size read as a Python value (``len(x)`` as ViTs read it, or
    ``int(x.shape[0])``), with no branch: a trace on one sample fixes that size."""

    def __init__(self, read):
        super().__init__(above=None)
        self.read = read

    def forward(self, x):
        x = torch.relu(self.conv(x))
        n = len(x) if self.read == "len" else int(x.shape[0])
        return self.fc(x.reshape(n, 8, -1).mean(dim=2))


class LenViT(nn.Module):
    """A small ViT: patches, a class token repeated for each sample by ``len(x)``, an attention. torch's attention
    checks its shapes as it runs, which the tracer also warns of: no branch of this forward."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.patch = nn.Conv2d(1, 16, 4, stride=4)
        self.cls = nn.Parameter(torch.zeros(1, 1, 16))
        self.encoder = nn.TransformerEncoderLayer(16, 2, 32, batch_first=True)
        self.head = nn.Linear(16, 10)

    def forward(self, x):
        patches = self.patch(x).flatten(2).transpose(1, 2)
        return self.head(self.encoder(torch.cat([self.cls.expand(len(x), -1, -1), patches], 1))[:, 0])


@pytest.mark.parametrize("build, fixed", [
    (lambda: BatchRead("len"), "its trace fixed a size its forward reads with len()"),
    (LenViT, "its trace fixed a size its forward reads with len()"),
    (lambda: BatchRead("int"), "its trace fixed a shape or value its forward reads as a Python number"),
    (lambda: BatchBranch(4), "its trace fixed a branch of its forward"),   # a forward that branches says so
])
@pytest.mark.parametrize("fmt", ["onnx", "jit"])
def test_the_export_warning_names_what_the_trace_fixed(tmp_path, splits, caplog, fmt, build, fixed):
    caplog.set_level(logging.INFO)
    model = TorchModel(build())
    path = str(tmp_path / ("m.onnx" if fmt == "onnx" else "m.pt"))
    model.save_as(fmt, **run_kwargs(fmt, path, splits, is_ref=True))
    (line,) = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING
               and "deprecates TorchScript" not in r.getMessage()]
    assert fixed in line and (("branch" in line) is ("branch" in fixed)), line


class ConvAttention(nn.Module):
    """A convolution stem before an attention: its file, traced at 8x8, fails at another height and width."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.stem = nn.Conv2d(1, 8, 3, padding=1)
        self.attn = nn.MultiheadAttention(8, 2, batch_first=True)
        self.fc = nn.Linear(8, 10)

    def forward(self, x):
        t = torch.relu(self.stem(x)).flatten(2).transpose(1, 2)
        return self.fc(self.attn(t, t, t)[0].mean(1))


class RowGRU(nn.Module):
    """Reads an image's rows as a sequence: torch's exporter warns of the batch sizes an RNN's file takes."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.gru = nn.GRU(8, 16, batch_first=True)
        self.fc = nn.Linear(16, 10)

    def forward(self, x):
        return self.fc(self.gru(x.flatten(1, 2))[0][:, -1])


# What torch and onnxruntime say while the engine writes a file and checks it at other shapes is for the run log.
@pytest.mark.parametrize("build", [ConvAttention, RowGRU])
def test_the_notices_of_an_export_and_its_check_go_to_the_run_log(build, tmp_path, splits, digits, capfd, caplog):
    caplog.set_level(logging.DEBUG, logger="zorvat.torch.model")
    model = TorchModel(build())
    path = str(tmp_path / "m.onnx")
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("always")
        model.save_as("onnx", **run_kwargs("onnx", path, splits, is_ref=True))
    assert not [str(w.message) for w in shown if issubclass(w.category, UserWarning)]
    printed = capfd.readouterr()
    assert "[E:onnxruntime" not in printed.err + printed.out and "UserWarning" not in printed.err
    assert any(r.getMessage().startswith("torch's ") for r in caplog.records if r.levelno == logging.DEBUG)
    x = digits[0][:1]
    np.testing.assert_allclose(export_outputs("onnx", path, x), torch_outputs(model, x), atol=1e-4)


class Compiled(nn.Module):
    def __init__(self):
        super().__init__()
        self.features = nn.Sequential(nn.Conv2d(1, 4, 3), nn.ReLU(), nn.Flatten())
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # torch's own modules, loaded by torch.compile
            self.head = torch.compile(nn.Linear(4 * 6 * 6, 10))

    def forward(self, x):
        return self.head(self.features(x))


class Symmetric(nn.Module):
    def forward(self, weight):
        return (weight + weight.transpose(0, 1)) / 2


def parametrized():
    model = nn.Sequential(nn.Flatten(), nn.Linear(64, 64), nn.ReLU(), nn.Linear(64, 10))
    torch.nn.utils.parametrize.register_parametrization(model[1], "weight", Symmetric())
    return model


def parametrized_cummax():
    """ONNX has no form for it, and torch.save none for its parametrized layer: "jit" alone writes it."""
    model = CumMax()
    torch.nn.utils.parametrize.register_parametrization(model.fc, "weight", nn.Identity())
    return model


@pytest.mark.parametrize("build, formats, refused", [
    (Compiled, ["onnx"], "The ONNX export of Compiled cannot be written (its submodule 'head' is compiled by "
                         "torch.compile, which torch's tracer cannot follow); export it in another format ('native') "
                         "instead"),
    (Compiled, ["native", "jit"], "The TorchScript ('jit') export of Compiled cannot be written (its submodule "
                                  "'head' is compiled by torch.compile"),
])
def test_a_run_refuses_a_format_a_compiled_submodule_stops_before_anything_runs_the_model(
        tmp_path, digits, caplog, monkeypatch, build, formats, refused):
    from zorvat import Zorvat
    model = build()
    passes, forward = [], build.forward
    # a compiled submodule compiles at its first pass: minutes on a busy machine
    monkeypatch.setattr(build, "forward", lambda self, x: passes.append(1) or forward(self, x))
    x, y = digits
    data = {"train": DataLoader(TensorDataset(x, y), batch_size=16), "test": DataLoader(TensorDataset(x, y))}
    config = {"delta": 0.05, "export": {"format": formats, "kwargs": {"root_path": str(tmp_path)}}}
    with caplog.at_level(logging.INFO):
        assert Zorvat(TorchFramework(), data, model, config).run() is None
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert len(errors) == 1 and errors[0].startswith(refused), errors
    assert passes == [] and os.listdir(tmp_path) == []


def orthogonal():
    model = nn.Sequential(nn.Flatten(), nn.Linear(64, 64), nn.ReLU(), nn.Linear(64, 10))
    torch.nn.utils.parametrizations.orthogonal(model[1])
    return model


@pytest.mark.parametrize("build, fmt, why, works", [
    (Compiled, "onnx", "its submodule 'head' is compiled by torch.compile", ["native"]),
    (Compiled, "jit", "its submodule 'head' is compiled by torch.compile", ["native"]),
    (parametrized, "native", "its layer '1' is parametrized (torch.nn.utils.parametrize)", ["onnx", "jit"]),
    (parametrized_cummax, "onnx", "the operator 'aten::cummax' to ONNX", ["jit"]),
    # The exporter has no form for an orthogonal weight's matrix functions: the refusal names the layer.
    (orthogonal, "onnx", "its layer '1' is parametrized (torch.nn.utils.parametrize), and the exporter cannot write "
                         "the parametrization: UnsupportedOperatorError", ["jit"]),
])
def test_a_format_that_cannot_export_the_model_is_refused_naming_the_formats_that_do(tmp_path, splits, build, fmt,
                                                                                   why, works):
    model = TorchModel(build())
    name = {"onnx": "m.onnx", "jit": "m.pt", "native": "m.h5"}
    with pytest.raises(ZUserError) as refused:
        model.save_as(fmt, **run_kwargs(fmt, str(tmp_path / name[fmt]), splits, is_ref=True))
    message = str(refused.value)
    assert "\n" not in message and why in message
    assert "export it in another format ({}) instead".format(" or ".join(repr(f) for f in works)) in message
    assert os.listdir(tmp_path) == []
    for advised in works:  # the advice holds
        path = str(tmp_path / name[advised])
        assert model.save_as(advised, **run_kwargs(advised, path, splits, is_ref=True)) == path
