"""Every optimisation mode on the models people bring (tests/helpers/model_zoo.py), with a
tiny budget: a few batches, one epoch, two steps. A run must end, either with a result
that meets its own checks, runs a forward pass and exports to ONNX that onnxruntime runs
with the same outputs, or with a refusal that says what it refused and why; never with
a crash report."""
import logging
import re

import numpy as np
import pytest
import torch
from torch import nn

from zorvat import Zorvat
from zorvat_torch.data import TorchForwardPass
from zorvat_torch.framework import TorchFramework
from zorvat_torch.model import TorchModel

from helpers import model_zoo
from helpers.torch_data import accuracy
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401

pytestmark = [pytest.mark.usefixtures("one_torch_thread"),
              pytest.mark.filterwarnings("ignore::DeprecationWarning"),
              pytest.mark.filterwarnings("ignore::UserWarning")]

SUCCESS = "The engine successfully optimized your reference model, enjoy!"
CRASH = "Ooops"

# One layer of each model that a per-layer rule may name (a known layer type).
CUSTOM_LAYER = {"resnet18": "layer1.0.conv1", "mobilenet_v2": "features.2.conv.0", "functional": "a",
                "transformer": "encoder.layers.0.linear1", "mlp": "1", "unknown_layer": "conv",
                "vgg_head": "features.3", "shared": "conv1", "gru": "head"}


@pytest.fixture(scope="module")
def references():
    """The trained state of each zoo model, trained once for the module."""
    cache = {}

    def state(name):
        if name not in cache:
            threads = torch.get_num_threads()
            torch.set_num_threads(1)
            try:
                cache[name] = {k: v.detach().clone() for k, v in model_zoo.trained(name).state_dict().items()}
            finally:
                torch.set_num_threads(threads)
        return cache[name]
    return state


def reference(name, state):
    native = model_zoo.build(name)
    native.load_state_dict(state)
    return native.eval()


def onnx_outputs_match(path, native, inputs):
    import onnxruntime as ort
    session = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    name = session.get_inputs()[0].name
    with torch.no_grad():
        expected = native.eval()(inputs).numpy()
    (got,) = session.run(None, {name: inputs.numpy()})
    np.testing.assert_allclose(got, expected, atol=1e-4, rtol=1e-4)


def config_for(mode, name, delta, root):
    config = {"optimization": mode, "delta": delta,
              "export": {"format": "onnx", "kwargs": {"root_path": str(root)}},
              "full_trainer": {"epochs": 1, "eval_skip": 0, "early_stopping_patience": 1},
              "finetune_policy": {"loop_params": {"epochs": 1}},
              "bspu": {"steps": 2}}
    if mode == "quantization":
        config["custom_compression"] = {"quantization_args": {}}
    if mode == "custom":
        config["custom_compression"] = {"layers": {CUSTOM_LAYER[name]: {"operator": "l2cprune",
                                                                       "params": {"ratio": 0.5}}}}
    return config


@pytest.mark.parametrize("mode", ["compression", "latency", "quantization", "custom"])
@pytest.mark.parametrize("name", sorted(model_zoo.ZOO))
def test_every_mode_ends_in_a_result_or_a_clear_refusal(name, mode, references, tmp_path, caplog):
    torch.manual_seed(0)
    np.random.seed(0)
    data = model_zoo.data_splits(name)
    ref = reference(name, references(name))
    ref_metric = accuracy(ref, data)
    # A target the reference meets, so that the search has room whatever the reference learnt.
    delta = min(0.1, ref_metric / 2)
    job = Zorvat(TorchFramework(), data, reference(name, references(name)), config_for(mode, name, delta, tmp_path))
    with caplog.at_level(logging.DEBUG):
        result = job.run()
    lines = [r.getMessage() for r in caplog.records]
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert not any(CRASH in line for line in lines), "\n".join(lines[-60:])

    inputs = next(iter(data["test"]))[0][:4]
    # Unless the configuration was refused, the reference is exported before the search: attention included.
    if not errors or (tmp_path / "ref_model.onnx").exists():
        onnx_outputs_match(tmp_path / "ref_model.onnx", ref, inputs)

    if result is None:
        # Nothing to return: said as a refusal or as the run's verdict, never silently.
        assert errors or any("Unfortunately" in line for line in lines), "\n".join(lines[-30:])
        return
    # Handed back in the reference's mode: called as returned, it must not use and move batch statistics.
    assert not any(m.training for m in result.modules())
    with torch.no_grad():
        out = result.eval()(inputs)
    assert out.shape == (4, model_zoo.CLASSES) and torch.isfinite(out).all()
    if SUCCESS in lines:
        assert accuracy(result, data) >= job.conductor.config["target"] - 1e-9
    path = tmp_path / "result.onnx"
    TorchModel(result).export_to_onnx(data["train"], batch_size=1, path=str(path))
    onnx_outputs_match(path, result, inputs)


@pytest.mark.parametrize("mode, layer, refusal", [
    ("custom", "encoder.layers.0.self_attn",
     "custom_compression.layers['encoder.layers.0.self_attn']: 'encoder.layers.0.self_attn' is a MultiheadAttention "
     "that the engine leaves as it is"),
    ("custom", "norm", "custom_compression.layers['norm']: 'norm' is a LayerNorm that the engine leaves as it is"),
    ("custom", "encoder.layers.0.linear1",
     "custom_compression.layers['encoder.layers.0.linear1']: 'encoder.layers.0.linear1' is a Linear that the engine "
     "leaves"),
])
def test_what_a_run_cannot_do_on_a_transformer_is_refused_before_anything_is_trained(mode, layer, refusal,
                                                                                     references, tmp_path, caplog):
    config = config_for(mode, "transformer", 0.1, tmp_path)
    if layer is not None:
        config["custom_compression"] = {"layers": {layer: {"operator": "l2cprune", "params": {"ratio": 0.5}}}}
    job = Zorvat(TorchFramework(), model_zoo.data_splits("transformer"),
                 reference("transformer", references("transformer")), config)
    with caplog.at_level(logging.DEBUG):
        assert job.run() is None
    lines = [r.getMessage() for r in caplog.records]
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert not any(CRASH in line for line in lines)
    assert any(refusal in e for e in errors), errors
    assert not any(line.startswith("Timing loop") for line in lines)
    assert not (tmp_path / "ref_model.onnx").exists()  # refused before the reference was exported


def run_logged(job, caplog):
    with caplog.at_level(logging.DEBUG):
        result = job.run()
    return result, caplog.records


def console(records):
    return [r.getMessage() for r in records if r.levelno >= logging.WARNING]


SHARED_WARNING = "These layers are left as they are by every mode: "


@pytest.mark.parametrize("mode", ["compression", "latency", "quantization"])
def test_a_shared_convolution_and_tied_linears_are_left_as_they_are_in_every_search(mode, references, tmp_path,
                                                                                    caplog):
    state = references("shared")
    data = model_zoo.data_splits("shared")
    config = config_for(mode, "shared", min(0.1, accuracy(reference("shared", state), data) / 2), tmp_path)
    # The model's ends too: the search then has layers to change beside those it must leave.
    config["bspu"] = {"steps": 2, "layer_getter_pattern": "g_il_not"}
    config["bsd"] = {"layer_getter_pattern": "g_il_not"}
    result, records = run_logged(Zorvat(TorchFramework(), data, reference("shared", state), config), caplog)
    lines = [r.getMessage() for r in records]
    assert not any(CRASH in line or "is not in list" in line for line in lines), "\n".join(lines[-40:])
    said = [line for line in console(records) if line.startswith(SHARED_WARNING)]
    assert said == [SHARED_WARNING + "'shared' (the forward pass calls it 2 times); 'fc1' (it shares its weights "
                    "with fc2); 'fc2' (it shares its weights with fc1). Changing one use of a layer used in more than "
                    "one place (pruning, factorising or quantizing it) would change the others or break the tie; "
                    "give each use a module of its own for the engine to change it."]
    # Said before the search.
    assert lines.index(said[0]) < min(i for i, line in enumerate(lines) if "Phase 1" in line or "Applying" in line)
    assert result is not None
    assert result.fc2.weight is result.fc1.weight
    assert type(result.shared) is nn.Conv2d and result.shared.weight.shape == (16, 16, 3, 3)
    with torch.no_grad():
        assert result.eval()(next(iter(model_zoo.data_splits("shared")["test"]))[0]).shape[1] == model_zoo.CLASSES


def test_frozen_layers_are_named_before_the_search_and_come_back_as_they_were(references, tmp_path, caplog):
    state = references("frozen_features")
    data = model_zoo.data_splits("frozen_features")
    config = config_for("latency", "frozen_features", 0.3, tmp_path)
    # The graph's ends too: pruning the first convolution would narrow the frozen one's inputs.
    config["bspu"] = {"steps": 2, "layer_getter_pattern": "g_il_not"}
    result, records = run_logged(Zorvat(TorchFramework(), data, reference("frozen_features", state), config), caplog)
    lines = [r.getMessage() for r in records]
    said = [line for line in console(records) if line.startswith(SHARED_WARNING)]
    assert said == [SHARED_WARNING + "'features.3' (its weight and bias are frozen (requires_grad=False)); "
                    "'features.4' (its weight and bias are frozen (requires_grad=False)). A frozen layer is kept as "
                    "you trained it: the engine fine-tunes every layer it changes, which a frozen one cannot be; "
                    "unfreeze it (requires_grad_()) for the engine to change it."]
    assert lines.index(said[0]) < min(i for i, line in enumerate(lines) if "Phase 1" in line or "Step 1" in line)
    assert result is not None
    # Not pruned, and not trained: a batch norm's running statistics still follow the data in training.
    for key in ("features.3.weight", "features.3.bias", "features.4.weight", "features.4.bias"):
        assert torch.equal(result.state_dict()[key], state[key]), key
    assert not result.features[3].weight.requires_grad
    # Pruning the first convolution would have narrowed the frozen one's inputs: given up, with why in the log.
    assert result.features[0].out_channels == 8
    assert any("it would change 'features.3', which the engine leaves as it is (its weight and bias are frozen"
               in line for line in lines)


SHARED_REMEDY = ("changing a layer used in more than one place would change its other uses or break the tie; give "
                 "each use a module of its own to change it")
FROZEN_REMEDY = ("the engine fine-tunes every layer it changes, which a frozen one cannot be; unfreeze the layer "
                 "(requires_grad_()) to change it")


# The refusal says what to do for the cause that holds: never to unfreeze a layer that is not frozen.
@pytest.mark.parametrize("name, layer, operator, why", [
    ("shared", "fc1", "svd", "(it shares its weights with fc2): " + SHARED_REMEDY),
    ("shared", "fc2", "l2cprune", "(it shares its weights with fc1): " + SHARED_REMEDY),
    ("shared", "shared", "tucker", "(the forward pass calls it 2 times): " + SHARED_REMEDY),
    ("frozen_features", "features.3", "l2cprune",
     "(its weight and bias are frozen (requires_grad=False)): " + FROZEN_REMEDY),
])
def test_a_rule_that_names_a_layer_left_as_it_is_is_refused_before_training(name, layer, operator, why, references,
                                                                             tmp_path, caplog):
    config = config_for("custom", "shared", 0.1, tmp_path)
    config["custom_compression"] = {"layers": {layer: {"operator": operator, "params": {}}}}
    result, records = run_logged(Zorvat(TorchFramework(), model_zoo.data_splits(name),
                                        reference(name, references(name)), config), caplog)
    assert result is None
    errors = [r.getMessage() for r in records if r.levelno >= logging.ERROR]
    assert any(f"custom_compression.layers['{layer}']: '{layer}' is a " in e and
               e.endswith("the engine leaves as it is " + why) for e in errors), errors
    assert not any(r.getMessage().startswith("Timing loop") for r in records)


ONLY_HEAD = "'head' (the only layer of the model's data flow that the engine can change)"
WEIGHT_NORMED = "a Conv2d with a parametrized weight (_WeightNorm), which the engine does not change"


def zoo_run(mode, name, references, tmp_path, caplog):
    """A run of ``mode`` on the zoo's trained ``name`` at a delta half its accuracy (0.1 at most): its result, its
    records and their messages."""
    state = references(name)
    data = model_zoo.data_splits(name)
    delta = min(0.1, accuracy(reference(name, state), data) / 2)
    result, records = run_logged(Zorvat(TorchFramework(), data, reference(name, state),
                                        config_for(mode, name, delta, tmp_path)), caplog)
    return result, records, [r.getMessage() for r in records]


# The warning names the layers left out, each with why.
@pytest.mark.parametrize("name, mode, named", [
    ("gru", "compression", ["'gru' (a GRU, a type of layer the engine does not know)", ONLY_HEAD]),
    ("gru", "latency", ["'gru' (a GRU, a type of layer the engine does not know)", ONLY_HEAD]),
    ("transformer", "latency", [
        "'embed' (an Embedding, a type of layer the engine does not know)",
        "'encoder' (a TransformerEncoder, one of torch's own blocks, which read their layers' weights themselves: "
        "the engine leaves them and their layers as they are)", ONLY_HEAD]),
    ("weight_norm", "latency", [
        f"'features.0' ({WEIGHT_NORMED})", f"'features.2' ({WEIGHT_NORMED})",
        "'features.4' (the first layer of the model's data flow that the engine can change)",
        "'head' (the last layer of the model's data flow that the engine can change)"]),
])
def test_a_mode_with_no_layer_to_change_says_so_and_returns_the_reference_untrained(name, mode, named, references,
                                                                                   tmp_path, caplog):
    result, records, lines = zoo_run(mode, name, references, tmp_path, caplog)
    warned = [line for line in console(records) if line.startswith("Zorvat cannot detect anything in the model")]
    assert len(warned) == 1 and f'"{mode}" ' in warned[0] and "run() returns the reference model" in warned[0]
    assert "selects none of this model's: " + "; ".join(named) + " (the ends of the data flow are left out unless " \
           "the layer getter pattern holds \"not\"). Nothing is trained" in warned[0], warned[0]
    assert not any(line.startswith("Timing loop") or "Phase 1" in line for line in lines)
    assert not any("saves too little" in line or "No candidate met the target" in line for line in lines)
    assert any("Verdict: nothing to change" in line for line in lines), "\n".join(lines[-20:])
    assert result is not None
    for key, value in result.state_dict().items():
        assert torch.equal(value, references(name)[key]), key


NOTHING_AT_ANY_RATIO = (
    "Zorvat cannot detect anything in the model to optimize: \"latency\" prunes the channels of convolution and "
    "linear layers, and at every pruning ratio its search probes (0.5 and 0.8) the pruning leaves each layer it "
    "selects as it was; at 0.5: ")


# A pruning that cannot map a layer, or cannot balance the groups after it, leaves the layer as it is; when it does
# so at every ratio the search would probe, the mode finds nothing to change: said once, with why and the layers it
# leaves out, before anything trains (the estimate of the search trains an epoch), and the run ends with the reference untrained.
@pytest.mark.parametrize("name, why", [
    ("conv_gru", "'c2' (pruning 8 of its channels made the model fail on its example inputs (RuntimeError: "
                 "input.size(-1) must be equal to input_size. Expected 16, got 8), so it was undone); the layers it "
                 "leaves out: 'c1' (the first layer of the model's data flow that the engine can change); 'gru' (a "
                 "GRU, a type of layer the engine does not know); 'head' (the last layer of the model's data flow "
                 "that the engine can change). Nothing is trained"),
    ("grouped_tail", "'c2' (its channels fall into the 12 groups of a grouped convolution it reaches with one "
                     "channel each, and pruning any would leave a group empty); the layers it leaves out: 'c1' (the first layer of the model's "
                     "data flow that the engine can change); 'c3' (a grouped convolution, which the layer getter "
                     "pattern leaves out: it takes them where it holds \"ig\"); 'fc' (the last layer of the model's data flow that the "
                     "engine can change). Nothing is trained: run() returns the reference model unchanged."),
])
def test_a_pruning_that_changes_nothing_at_any_ratio_finds_nothing_to_change(name, why, references, tmp_path,
                                                                             caplog):
    result, records, lines = zoo_run("latency", name, references, tmp_path, caplog)
    assert not any(CRASH in line for line in lines), "\n".join(lines[-40:])
    said = [line for line in console(records) if line.startswith("Zorvat cannot detect anything")]
    assert len(said) == 1 and said[0].startswith(NOTHING_AT_ANY_RATIO + why), said
    assert not any(line.startswith(("Estimated time of the search", "Starting ...")) or " of at most " in line or
                   "No candidate met the target" in line for line in lines), "\n".join(lines[-30:])
    assert any("Verdict: nothing to change" in line for line in lines)
    for key, value in result.state_dict().items():
        assert torch.equal(value, references(name)[key]), key


class HeadsAfterConv(nn.Module):
    """An attention of two heads after 'c2': a pruning that leaves 'c2' an odd width breaks the model and is
    undone, one that leaves it even is kept."""

    def __init__(self):
        super().__init__()
        self.c1, self.c2 = nn.Conv2d(3, 16, 3, padding=1), nn.Conv2d(16, 16, 3, padding=1)
        self.attn = nn.MultiheadAttention(16, 2, batch_first=True)
        self.fc = nn.Linear(16, model_zoo.CLASSES)

    def forward(self, x):
        t = torch.relu(self.c2(torch.relu(self.c1(x)))).flatten(2).transpose(1, 2)
        return self.fc(self.attn(t, t, t)[0].mean(1))


def test_a_search_whose_candidate_at_one_ratio_changes_nothing_still_searches(tmp_path, caplog):
    data = model_zoo.data_splits("vgg_head")
    torch.manual_seed(0)
    native = HeadsAfterConv().eval()
    delta = accuracy(native, data) / 2
    result, records = run_logged(Zorvat(TorchFramework(), data, native,
                                        config_for("latency", "vgg_head", delta, tmp_path)), caplog)
    lines = [r.getMessage() for r in records]
    steps = [line for line in lines if line.startswith("Step ") and " of at most 2: " in line]
    # 0.5 leaves 'c2' 8 channels, 4 per head: trained; 0.2 or 0.8 leave it an odd count: nothing to keep.
    assert len(steps) == 2 and "nothing to keep" not in steps[0] and "nothing to keep" in steps[1], steps
    assert not any(line.startswith("Zorvat cannot detect anything") for line in lines)
    assert not any("Verdict: nothing to change" in line for line in lines)
    assert result is not None


def test_a_frozen_first_convolution_leaves_the_next_one_to_the_search(references, tmp_path, caplog):
    state = references("frozen_first_conv")
    data = model_zoo.data_splits("frozen_first_conv")
    delta = min(0.1, accuracy(reference("frozen_first_conv", state), data) / 2)
    result, records = run_logged(Zorvat(TorchFramework(), data, reference("frozen_first_conv", state),
                                        config_for("latency", "frozen_first_conv", delta, tmp_path)), caplog)
    lines = [r.getMessage() for r in records]
    # '3' is not "the first layer of the model's data flow": the frozen '0' is.
    assert not any("the first layer of the model's data flow" in line for line in lines)
    assert not any("Verdict: nothing to change" in line for line in lines)
    assert any(line.startswith("Step 1 of at most 2: pruning ratio") and "changes no layer" not in line
               for line in lines), "\n".join(lines[-30:])
    assert torch.equal(result[0].weight, state["0.weight"])


@pytest.mark.parametrize("mode", ["latency", "compression", "quantization"])
def test_a_buffer_the_forward_updates_runs_and_the_users_model_keeps_its_own(mode, references, tmp_path, caplog):
    state = references("counting")
    data = model_zoo.data_splits("counting")
    native = reference("counting", state)
    delta = min(0.1, accuracy(native, data) / 2)
    before = {k: v.clone() for k, v in native.state_dict().items()}
    result, records = run_logged(Zorvat(TorchFramework(), data, native,
                                        config_for(mode, "counting", delta, tmp_path)), caplog)
    lines = [r.getMessage() for r in records]
    assert not any(CRASH in line for line in lines), "\n".join(lines[-40:])
    assert result is not None
    # The engine trained and measured its own copy: the user's count is where it was.
    assert all(torch.equal(v, before[k]) for k, v in native.state_dict().items())
    with torch.no_grad():
        assert result.eval()(next(iter(data["test"]))[0]).shape[1] == model_zoo.CLASSES


# In every outcome the module a DataParallel wraps is what run() returns and what its pickles load into.
@pytest.mark.parametrize("name, mode, returned", [
    ("data_parallel", "latency", "optimized"),     # a candidate kept: the module it wraps, optimized
    ("gru", "latency", "reference"),               # nothing to change: the user's module, not the wrapper
])
def test_a_model_wrapped_in_data_parallel_is_optimized_returned_and_pickled_as_the_module_it_wraps(
        name, mode, returned, references, tmp_path, caplog):
    state = references(name)
    data = model_zoo.data_splits(name)
    inner = reference(name, state).module if name == "data_parallel" else reference(name, state)
    native = nn.DataParallel(inner)
    delta = 0.5 if returned == "optimized" else min(0.1, accuracy(inner, data) / 2)
    result, records = run_logged(Zorvat(TorchFramework(), data, native,
                                        config_for(mode, name, delta, tmp_path)), caplog)
    lines = [r.getMessage() for r in records]
    assert console(records)[0].startswith(
        "The model is wrapped in DataParallel: the engine optimizes the module it wraps (model.module), and run() "
        "returns that module unwrapped, whatever the outcome; its exports and pickles hold it too"), console(records)
    assert not any("a type of layer the engine does not know (DataParallel" in line for line in lines)
    assert type(result) is type(inner)
    if returned == "reference":
        assert result is inner and any("Verdict: nothing to change" in line for line in lines)
    else:
        assert result is not inner and any("Verdict: target" in line for line in lines)
    for pickle, model in (("ref_model.pkl", inner), ("opt_model.pkl", result)):
        loaded = Zorvat.load_from_pickle(TorchFramework(), tmp_path / pickle, model_zoo.build(name).module
                                         if name == "data_parallel" else model_zoo.build(name))
        assert all(torch.equal(v, model.state_dict()[k]) for k, v in loaded.state_dict().items()), pickle
        with pytest.raises(TypeError, match=r"^native_model: a DataParallel wrapper, where a run's pickles hold the "
                                            r"module it wraps .*: pass native_model.module"):
            Zorvat.load_from_pickle(TorchFramework(), tmp_path / pickle, nn.DataParallel(model_zoo.build(name)))


class FloatKept(nn.Module):
    """Convolutions the quantization rules keep in float, each for its own rule, around ones they quantize."""

    def __init__(self):
        super().__init__()
        self.stem = nn.Conv2d(3, 16, 3, padding=1)
        self.quantized = nn.Conv2d(16, 16, 3, padding=1)
        self.up = nn.ConvTranspose2d(16, 16, 3, padding=1)
        self.pointwise = nn.Conv2d(16, 16, 1)
        self.dilated = nn.Conv2d(16, 16, 3, padding=2, dilation=2)
        self.odd = nn.Conv2d(16, 12, 3, padding=1)
        self.last = nn.Conv2d(12, 16, 3, padding=1)
        self.fc = nn.Linear(16, model_zoo.CLASSES)

    def forward(self, x):
        for conv in (self.stem, self.quantized, self.up, self.pointwise, self.dilated, self.odd, self.last):
            x = torch.relu(conv(x))
        return self.fc(x.mean(dim=(2, 3)))


KEPT = ("'up' stays in float: a ConvTranspose2d, which the rules do not quantize: they take 2-D convolutions only",
        "'pointwise' stays in float: a 1x1 convolution, which the rules keep in float unless quantize_conv11 is true",
        "'dilated' stays in float: a dilated convolution, which the rules keep in float",
        "'odd' stays in float: a convolution whose input or output channels are not a multiple of 8, which the rules "
        "keep in float",
        "'last' stays in float: a convolution whose input or output channels are not a multiple of 8, which the rules "
        "keep in float")


def all_kept_in_float():
    """Convolutions the rules select and each keep in float: 12 channels ('2'), a transposed one ('4')."""
    return nn.Sequential(nn.Conv2d(3, 12, 3, padding=1), nn.ReLU(), nn.Conv2d(12, 12, 3, padding=1), nn.ReLU(),
                         nn.ConvTranspose2d(12, 12, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(),
                         nn.Linear(12, model_zoo.CLASSES))


ALL_KEPT = ("'2' stays in float: a convolution whose input or output channels are not a multiple of 8, which "
            "the rules keep in float", "'4'" + KEPT[0][len("'up'"):])
NOTHING_QUANTIZED = (": nothing is quantized. Check the 'quantization_args' of 'custom_compression' (the layers they "
                     "keep in full precision, the layer kinds they take)")


# Each layer the rules select and keep in float is named with the rule that keeps it; where they select no layer,
# no line claims to have named one, and only there is the model said to have no layer they select.
@pytest.mark.parametrize("build, kept, closing, warned", [
    (FloatKept, KEPT, None, None),
    (all_kept_in_float, ALL_KEPT, "No rule changed its layer (each is named above with its reason), so nothing is "
                               "trained: run() returns the reference model unchanged", "The quantization rules keep each of the 2 layers they select in float (each "
                                          "named below with the rule that keeps it)" + NOTHING_QUANTIZED),
    (lambda: model_zoo.build("mlp"), (), "No rule changed a layer, so nothing is trained: run() returns the reference "
                                         "model unchanged", "The quantization rules select no layer of the model" +
                                                            NOTHING_QUANTIZED),
])
def test_the_quantization_rules_name_each_layer_they_keep_in_float(build, kept, closing, warned, tmp_path, caplog):
    torch.manual_seed(0)
    native = build().eval()
    config = config_for("quantization", "vgg_head", 0.0, tmp_path)
    result, records = run_logged(Zorvat(TorchFramework(), model_zoo.data_splits("vgg_head"), native, config), caplog)
    lines = [r.getMessage() for r in records]
    not_applied = [line.split(": ", 1)[1] for line in lines if line.startswith("Not applied ")]
    assert tuple(not_applied) == kept, not_applied
    assert not any("no operator given" in line or "each is named above" in line and not kept for line in lines)
    said = [line for line in lines if line.startswith("The quantization rules ")]
    assert said == ([warned] if warned else []), said
    if warned:   # the warning stands above the lines it announces
        assert lines.index(warned) < min((i for i, line in enumerate(lines) if line.startswith("Not applied ")),
                                         default=len(lines))
    # Rules that quantize nothing train nothing: no epoch is timed for an estimate of a search that does not run.
    # Only the first estimate is counted: a busy machine can move a search of a second into the next one, which
    # the engine rightly says again.
    estimated = [line for line in lines if line.startswith("Estimated time of the search: ")]
    assert len(estimated) == (not closing), estimated
    if closing:
        assert closing in console(records) and result is native
        assert not any(line.startswith("Analyzing design space") for line in lines)
    else:
        assert type(result.quantized).__name__ != "Conv2d" and type(result.up) is nn.ConvTranspose2d


@pytest.mark.parametrize("name", sorted(model_zoo.WAVENETS))
def test_latency_prunes_a_wavenet_with_the_layers_its_sums_and_gate_tie(name, references, tmp_path, caplog):
    """The padded convolutions read the residual stream, which the last block adds to and nothing reads; the skip
    convolutions add into one sum; a gate multiplies two convolutions: each pruning the search makes takes the
    tied layers along, so none has to be undone, and the model it returns runs on the data."""
    data = model_zoo.data_splits(name)  # the same samples the run was given
    result, records, lines = zoo_run("latency", name, references, tmp_path, caplog)
    assert not any(CRASH in line for line in lines), "\n".join(lines[-40:])
    assert not [line for line in lines if "so it was undone" in line or "changes no layer" in line]
    assert any(" of at most " in line for line in lines)
    assert result is not None
    inputs = next(iter(data["test"]))[0][:4]
    with torch.no_grad():
        out = result(inputs)
    assert out.shape == (4, model_zoo.CLASSES) and torch.isfinite(out).all()
    widths = {n: (m.in_channels, m.out_channels) for n, m in result.named_modules() if isinstance(m, nn.Conv1d)}
    stream = widths["front"][1]
    assert all(w[1] == stream for n, w in widths.items() if n.endswith(".res")), widths
    if "gated" in name:
        assert all(widths[n][1] == widths[n.replace("filter", "gate")][1] for n in widths if n.endswith(".filter"))


def test_latency_undoes_a_pruning_of_a_wavenets_residual_stream_that_breaks_it(
        references, tmp_path, caplog):
    """A fixed offset per channel added to the residual stream cannot follow a pruning of it: each such pruning is
    undone, said with the layer and why, and the model the run returns runs with the stream at its full width."""
    name = "wavenet_offset"
    data = model_zoo.data_splits(name)  # the same samples the run was given
    result, records, lines = zoo_run("latency", name, references, tmp_path, caplog)
    assert not any(CRASH in line for line in lines), "\n".join(lines[-40:])
    undone = [line for line in lines if "so it was undone" in line]
    assert undone and all(re.match(r"Layer (front|blocks\.\d\.res) is skipped: pruning \d+ of its channels made the "
                                   r"model fail on its example inputs \(RuntimeError: The size of tensor a", line)
                          for line in undone), undone
    with torch.no_grad():
        out = result(next(iter(data["test"]))[0][:4])
    assert out.shape == (4, model_zoo.CLASSES) and torch.isfinite(out).all()
    assert [m.out_channels for m in (result.front, *(b.res for b in result.blocks))] == [16] * 4


def two_tower_run(mode, head, tmp_path, caplog):
    """A run of ``mode`` on a trained two-tower recommender (its error may rise by 0.3); "custom" prunes half the
    channels of the user tower's last layer. Its result, its records and their messages."""
    config = {"task_type": "__custom__", "optimization": mode, "delta": 0.3,
              "full_trainer": {"eval_key": "MSE", "best_value": "lower", "epochs": 1, "eval_freq": 1, "eval_skip": 0,
                               "early_stopping_patience": 1, "optimizer": {"name": "Adam", "lr": 1e-3}},
              "finetune_policy": {"loop_params": {"epochs": 1}}, "bspu": {"steps": 2},
              "export": {"format": "native", "kwargs": {"root_path": str(tmp_path)}}}
    if mode == "custom":
        config["custom_compression"] = {"layers": {"user_tower.2": {"operator": "l2cprune", "params": {"ratio": 0.5}}}}
    job = Zorvat(TorchFramework(), model_zoo.ratings(), model_zoo.trained_two_tower(head), config,
                 eval_func=model_zoo.rating_error, loss_function_cls=model_zoo.RatingError,
                 forward_pass=TorchForwardPass(model_input_pattern=(0, 1, "_")))
    result, records = run_logged(job, caplog)
    return result, records, [r.getMessage() for r in records]


@pytest.mark.parametrize("mode", ["custom", "latency"])
@pytest.mark.parametrize("head", ["bias", "concat"])
def test_a_two_tower_recommender_prunes_its_towers_through_the_sum_of_their_product(mode, head, tmp_path, caplog):
    """The towers' product is summed over their width, then a Linear(1, 1): the sum ends the channels the product
    ties, so both towers' last layers lose the same channels and the score keeps its one input. The control: towers
    concatenated into the score's layer are pruned each on its own."""
    result, records, lines = two_tower_run(mode, head, tmp_path, caplog)
    assert not any(CRASH in line or "Not applied" in line or "is skipped" in line for line in lines), lines[-40:]
    assert result is not None and "Verdict: nothing to change" not in "\n".join(lines)
    widths = (result.user_tower[2].out_features, result.item_tower[2].out_features)
    if head == "bias" or mode == "latency":   # "latency" selects both towers' last layers
        assert widths[0] == widths[1] < 16 and result.bias.in_features == (1 if head == "bias" else sum(widths))
    else:
        assert widths == (8, 16) and result.bias.in_features == 24
    if mode == "custom":
        changed = "layers changed: 'user_tower.2' (8 of 16 outputs kept)"
        changed += "; 'item_tower.2' (8 of 16 outputs kept)" if head == "bias" else ""
        assert [line for line in "\n".join(lines).splitlines() if line.startswith("layers changed: ")] == [changed]
    users, items, rating = next(iter(model_zoo.ratings()["test"]))
    with torch.no_grad():
        assert result(users, items).shape == rating.shape


def test_a_shufflenet_prunes_inside_its_branches_and_declines_across_its_channel_shuffles(references, tmp_path,
                                                                                          caplog):
    """"custom" on the branch's first pointwise convolution, whose channels reach only the depthwise one and the
    second pointwise one, and on the second, whose channels are concatenated and shuffled; "latency" over every
    layer: each pruning that would cross a shuffle is declined in words, the model returned runs."""
    name, shuffle = "shufflenet", "its channels go through the channel shuffle in units.{}, which regroups them"
    state, data = references(name), model_zoo.data_splits(name)
    config = config_for("custom", "vgg_head", min(0.1, accuracy(reference(name, state), data) / 2), tmp_path)
    config["custom_compression"] = {"layers": {rule: {"operator": "l2cprune", "params": {"ratio": 0.5}}
                                               for rule in ("units.1.branch2.0", "units.1.branch2.5")}}
    result, records = run_logged(Zorvat(TorchFramework(), data, reference(name, state), config), caplog)
    lines = [r.getMessage() for r in records]
    assert "Applied 1/2 operators: l2cprune {'ratio': 0.5} on 'units.1.branch2.0'" in lines
    assert ("Not applied 2/2 operators: l2cprune {'ratio': 0.5} on 'units.1.branch2.5' left the layer as it was: "
            + shuffle.format(1) + ", and the engine cannot follow them through it") in lines
    assert (result.units[1].branch2[0].out_channels, result.units[1].branch2[3].out_channels,
            result.units[1].branch2[5].out_channels) == (4, 4, 8)

    caplog.clear()
    result, records, lines = zoo_run("latency", name, references, tmp_path, caplog)
    skipped = [line.split(": ", 1)[1] for line in lines if re.match(r"Layer \S+ is skipped: ", line)]
    assert skipped and all(re.fullmatch(shuffle.format(r"\d") + ", and the engine cannot follow them through it",
                                        why) for why in skipped), skipped
    assert not any(CRASH in line or re.search(r"\b[A-Z]\w*Error\b|_OutputOp", line) for line in lines), lines[-40:]
    units = result.units
    assert [u.branch2[5].out_channels for u in units] == [8, 8, 16, 16]
    assert [units[0].branch1[2].out_channels, units[2].branch1[2].out_channels] == [8, 16]
    assert any(u.branch2[0].out_channels < u.branch2[5].out_channels for u in units)
    with torch.no_grad():
        assert result(next(iter(data["test"]))[0][:4]).shape == (4, model_zoo.CLASSES)


class _Grouped(nn.Module):
    """A first convolution, then only grouped ones (depthwise, two groups), then the head: of the 1-D or 2-D kind."""

    def __init__(self, conv):
        super().__init__()
        self.c1, self.dw, self.g = conv(1, 8, 3, padding=1), conv(8, 8, 3, padding=1, groups=8), conv(8, 8, 1, groups=2)
        self.head = nn.Linear(8, 4)

    def forward(self, x):
        x = torch.relu(self.g(torch.relu(self.dw(torch.relu(self.c1(x))))))
        return self.head(x.flatten(2).mean(2))


_LINEAR_LEFT = " (a linear layer, which the layer getter pattern leaves out: it takes them where it holds \"il\" " \
               "(include_linear_layer: true))"
_GROUPED_LEFT = " (a grouped convolution, which the layer getter pattern leaves out: it takes them where it holds \"ig\")"


# A pattern that leaves out a kind of layer (linear ones under include_linear_layer: false, grouped convolutions
# without "ig") names each layer it leaves out so, not only the ends of the data flow: the user turned the kind off.
@pytest.mark.parametrize("native, shape, mode, extra, named", [
    (lambda: nn.Sequential(nn.Linear(8, 16), nn.ReLU(), nn.Linear(16, 16), nn.ReLU(), nn.Linear(16, 4)), (8,),
     "compression", {"include_linear_layer": False}, ["'0'" + _LINEAR_LEFT, "'2'" + _LINEAR_LEFT, "'4'" + _LINEAR_LEFT]),
    (lambda: _Grouped(nn.Conv2d), (1, 8, 8), "latency", {},
     ["'c1' (the first layer of the model's data flow that the engine can change)", "'dw'" + _GROUPED_LEFT,
      "'g'" + _GROUPED_LEFT, "'head' (the last layer of the model's data flow that the engine can change)"]),
    (lambda: _Grouped(nn.Conv1d), (1, 8), "compression", {"include_linear_layer": False},
     ["'c1' (the only layer of the model's data flow that the engine can change)", "'dw'" + _GROUPED_LEFT,
      "'g'" + _GROUPED_LEFT, "'head'" + _LINEAR_LEFT]),
])
def test_a_kind_the_pattern_leaves_out_is_named_with_the_token_that_takes_it(native, shape, mode, extra, named,
                                                                             tmp_path, caplog):
    torch.manual_seed(0)
    x, y = torch.rand(32, *shape), torch.arange(32) % 4
    data = {split: torch.utils.data.DataLoader(torch.utils.data.TensorDataset(x, y), batch_size=16)
            for split in ("train", "test")}
    config = {**config_for(mode, "none", 0.1, tmp_path), **extra}
    result, records = run_logged(Zorvat(TorchFramework(), data, native(), config), caplog)
    warned = [line for line in console(records) if line.startswith("Zorvat cannot detect anything in the model")]
    assert len(warned) == 1 and "selects none of this model's: " + "; ".join(named) in warned[0], warned
    assert result is not None
