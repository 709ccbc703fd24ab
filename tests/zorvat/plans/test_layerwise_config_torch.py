"""The per-layer configuration on a real PyTorch model: names as the framework
package gives them, positions that find the same layer in a clone, and entries
that the real operator registry builds and applies."""
import pytest
import torch
from torch import nn

from zorvat.core.forge import Forge
from zorvat.core.layer_select import LayersGetter
from zorvat.errors import ZUserError
from zorvat.plans.layerwise_config import ConfigHelper, CustomConfig, generate_layerwise_config

from helpers.layerwise_doubles import CustomPlanDouble, QuantPlanDouble
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401
from zorvat_torch.framework import TorchFramework
from zorvat_torch.model import TorchModel

pytestmark = [pytest.mark.usefixtures("one_torch_thread"),
              pytest.mark.filterwarnings("ignore:Trying to compute SVD with n_eigenvecs")]


class Net(nn.Module):
    def __init__(self):
        super().__init__()
        self.features = nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 8, 3, padding=1))
        self.pool = nn.AdaptiveAvgPool2d(1)
        self.head = nn.Linear(8, 4)

    def forward(self, x):
        return self.head(self.pool(torch.relu(self.features(x))).flatten(1))


@pytest.fixture
def model():
    torch.manual_seed(0)
    return TorchModel(Net())


@pytest.fixture
def plan_types():
    table = ConfigHelper.layerwise_plan_types
    saved = dict(table)
    table.update(custom=CustomPlanDouble, quant=QuantPlanDouble)
    yield table
    table.clear()
    table.update(saved)


@pytest.mark.parametrize("op", list(ConfigHelper.defaults))
def test_every_defaults_row_builds_its_registered_operator(model, op):
    # A row naming a keyword its operator does not take would fail every entry of that operator.
    layer = model.flat_view()[0]
    operator = Forge(TorchFramework())._make_operator(Forge.make_operator(op, layer, ConfigHelper.default_params(op)))
    assert type(operator) is Forge.OPERATORS[op]


def test_parsed_entries_find_and_change_their_layers_in_a_clone(model, plan_types):
    section = CustomConfig(model).parse({"layers": {
        "head": {"operator": "svd", "params": {"rank": 2}},
        "features.2": {"operator": "tucker", "params": {"rank": [2, 2]}},
        "features.0": {"precision": 8},
        "pool": {"precision": 32},
    }})
    assert section["plan_type"] is CustomPlanDouble
    assert {name: entry["flat_idx"] for name, entry in section["layers"].items()} == {
        "head": 4, "features.2": 2, "features.0": 0}

    clone, forge = model.clone(), Forge(TorchFramework())
    named = clone.flat_native_dict_view()
    for name, entry in section["layers"].items():
        layer = clone.flat_view()[entry["flat_idx"]]
        assert layer.native_layer is named[name]
        new_layers = forge.execute(Forge.make_operator(entry["operator"], layer, entry["params"]), model=clone)
        clone.replace_layer(layer, new_layers)
    assert [type(m).__name__ for m in clone.native_model.features[2]] == ["Conv2d", "Conv2d", "Conv2d"]
    with torch.no_grad():
        assert clone.native_model.eval()(torch.randn(2, 3, 6, 6)).shape == (2, 4)


def test_a_generated_file_round_trips_into_a_parsed_section(model, plan_types, tmp_path):
    getter = LayersGetter.factory("il_ill", run=None)  # convolutions and linear layers, the last one too
    generated = generate_layerwise_config(model, getter, all_quant=True, as_developer=True)
    assert list(generated["custom_compression"]["layers"]) == ["features.0", "features.2", "head"]
    assert generated["custom_compression"]["layers"]["head"] == {"precision": 32}  # LSQ takes no linear layer
    path = tmp_path / "custom.yaml"
    config = CustomConfig(model)
    config.save(str(path), generated)
    loaded = config.load(path)
    assert loaded == generated
    section = config.parse(loaded["custom_compression"])
    assert [entry["flat_idx"] for entry in section["layers"].values()] == [0, 2]
    assert all(entry["operator"] == "lsq" for entry in section["layers"].values())


def test_a_name_the_model_lacks_is_refused_with_the_closest_name(model, plan_types):
    with pytest.raises(ZUserError) as refused:
        CustomConfig(model).parse({"layers": {"features.9": {"precision": 2}}})
    assert str(refused.value) == ("custom_compression.layers['features.9']: the model has no layer of that name; "
                                  "did you mean 'features.2'?")


def test_a_name_of_a_module_holding_layers_is_refused_with_the_layers_it_holds(model, plan_types):
    with pytest.raises(ZUserError) as refused:
        CustomConfig(model).parse({"layers": {"features": {"operator": "l2cprune"}}})
    assert str(refused.value) == ("custom_compression.layers['features']: 'features' holds layers rather than "
                                  "being one (features.0, features.1, features.2); a rule names one layer, as "
                                  "model.named_modules() names it")


class OtherKinds(nn.Module):
    """A transposed convolution, a 1-D convolution and a grouped one: layers LSQ does not quantize; and a batch
    norm, which no operator but scaling takes."""

    def __init__(self):
        super().__init__()
        self.up = nn.ConvTranspose2d(3, 8, 3, padding=1)
        self.grouped = nn.Conv2d(8, 8, 3, padding=1, groups=2)
        self.norm = nn.BatchNorm2d(8)
        self.line = nn.Conv1d(8, 8, 1)
        self.head = nn.Linear(8, 4)

    def forward(self, x):
        x = torch.relu(self.norm(self.grouped(torch.relu(self.up(x))))).mean((2, 3), keepdim=True).flatten(2)
        return self.head(self.line(x).flatten(1))


# The advice names only what the layer takes: its factorisation, a pruning, and 'lsq' for a 2-D convolution.
@pytest.mark.parametrize("name, entry, refusal", [
    ("features.0", {"operator": "svd"},
     "custom_compression.layers['features.0']: the operator 'svd' factorises linear layers, and 'features.0' is a "
     "Conv2d: give it 'tucker', 'cp', a pruning or 'lsq'"),
    ("head", {"operator": "tucker", "params": {"rank": 2}},
     "custom_compression.layers['head']: the operator 'tucker' factorises convolutions, and 'head' is a Linear: "
     "give it 'svd' or a pruning"),
    ("head", {"operator": "cp"}, "the operator 'cp' factorises convolutions, and 'head' is a Linear"),
    ("up", {"operator": "svd"}, "'up' is a ConvTranspose2d: give it 'tucker', 'cp' or a pruning"),
    ("grouped", {"operator": "svd"}, "'grouped' is a Conv2d: give it a pruning or 'lsq'"),
    ("head", {"operator": "lsq", "params": {}},
     "custom_compression.layers['head']: the operator 'lsq' quantizes 2-D convolutions only, and 'head' is a "
     "Linear: give it 'svd' or a pruning, or leave it out"),
    ("up", {"precision": 2}, "custom_compression.layers['up']: {precision: 2} quantizes with LSQ, which quantizes 2-D "
     "convolutions only, and 'up' is a ConvTranspose2d: give it 'tucker', 'cp' or a pruning, or leave it out"),
    ("line", {"precision": 8}, "'line' is a Conv1d: give it 'tucker', 'cp' or a pruning, or leave it out"),
    # The precision names the rule whatever operator the entry also holds: LSQ, of a layer LSQ does not take.
    ("head", {"precision": 2, "operator": "tucker"}, "{precision: 2} quantizes with LSQ, which quantizes 2-D "
     "convolutions only, and 'head' is a Linear"),
    # Slicing narrows a factorised block, which no name of the reference's layers names.
    ("features.0", {"operator": "slicing", "params": {}},
     "custom_compression.layers['features.0']: the operator 'slicing' narrows the inner ranks of a factorised block, "
     "and 'features.0' is one layer, a Conv2d: give it 'tucker', 'cp', a pruning or 'lsq'"),
    ("head", {"operator": "slicing", "params": {"rank": 2}}, "'head' is one layer, a Linear: give it 'svd' or a pruning"),
    # Scaling without its factors would fail inside the search, after the rules before it had changed the model.
    ("head", {"operator": "abscale", "params": {}},
     "custom_compression.layers['head']: the 'abscale' operator needs 'alpha' in its params (the scale factors); "
     "none was given"),
    ("features.0", {"operator": "abscale", "params": {"alpha": None, "axis": 0}}, "needs 'alpha'"),
    # A batch norm follows the channels of the layer before it: a pruning of its own used to stop the run inside
    # the first step, and the advice named a pruning.
    ("norm", {"operator": "l2cprune", "params": {}},
     "custom_compression.layers['norm']: the operator 'l2cprune' prunes the output channels of convolution and "
     "linear layers, and 'norm' is a BatchNorm2d, whose channels follow the layer before it: prune that layer, which "
     "narrows it too"),
    ("norm", {"operator": "rcprune", "params": {"ratio": 0.5}}, "the operator 'rcprune' prunes the output channels"),
    ("norm", {"operator": "tucker"}, "the operator 'tucker' factorises convolutions, and 'norm' is a BatchNorm2d, "
     "whose channels follow the layer before it: prune that layer, which narrows it too"),
    ("norm", {"precision": 8}, "'norm' is a BatchNorm2d, whose channels follow the layer before it: prune that "
     "layer, which narrows it too, or leave it out"),
])
def test_an_operator_of_another_kind_of_layer_is_refused_by_its_key(model, plan_types, name, entry, refusal):
    if name not in dict(model.native_model.named_modules()):
        torch.manual_seed(0)
        model = TorchModel(OtherKinds())
    with pytest.raises(ZUserError) as refused:
        CustomConfig(model).parse({"layers": {name: entry}})
    assert refusal in str(refused.value)


# Every grouped form torch offers: Tucker and CP factorise the weights as one tensor, which a filter bank per group
# does not fit, so such a rule is refused by its key before anything trains, not inside the first step.
@pytest.mark.parametrize("layer, kind", [
    (nn.Conv1d(8, 8, 3, groups=2), "Conv1d of 2 groups: give it a pruning"),
    (nn.Conv2d(8, 8, 3, groups=4, bias=False), "Conv2d of 4 groups: give it a pruning or 'lsq'"),
    (nn.Conv2d(8, 8, 3, padding=2, dilation=2, groups=8), "Conv2d of 8 groups: give it a pruning or 'lsq'"),
    (nn.Conv3d(8, 16, 1, groups=8), "Conv3d of 8 groups: give it a pruning"),
    (nn.ConvTranspose1d(8, 8, 2, groups=2), "ConvTranspose1d of 2 groups: give it a pruning"),
    (nn.ConvTranspose2d(8, 8, 2, stride=2, groups=2), "ConvTranspose2d of 2 groups: give it a pruning"),
    (nn.ConvTranspose3d(8, 8, 1, groups=8), "ConvTranspose3d of 8 groups: give it a pruning"),
])
@pytest.mark.parametrize("op", ["tucker", "cp"])
def test_a_factorisation_of_a_grouped_convolution_is_refused_by_its_key(plan_types, layer, kind, op):
    model = TorchModel(nn.Sequential(layer))
    with pytest.raises(ZUserError) as refused:
        CustomConfig(model).parse({"layers": {"0": {"operator": op, "params": {"rank": 2}}}})
    assert str(refused.value).startswith(f"custom_compression.layers['0']: the operator '{op}' factorises "
                                         f"convolutions of one group, and '0' is a {kind}")


def test_a_precision_rule_on_a_2d_convolution_runs_whatever_operator_the_entry_names(model, plan_types):
    section = CustomConfig(model).parse({"layers": {"features.0": {"precision": 2, "operator": "svd"}}})
    assert section["layers"]["features.0"]["operator"] == "lsq"


@pytest.mark.parametrize("name, entry, native_type", [
    ("encoder.layers.0.self_attn.out_proj", {"operator": "svd", "params": {"rank": 2}},
     "a NonDynamicallyQuantizableLinear"),
    ("norm", {"operator": "l2cprune"}, "a LayerNorm"),
    ("encoder.layers.1.linear2", {"operator": "svd"}, "a Linear"),  # inside a block with a fused kernel
    ("embed", {"precision": 2}, "an Embedding"),
    # torch's own blocks: a rule names them whole, as model.named_modules() lists them
    ("encoder.layers.0.self_attn", {"operator": "l2cprune"}, "a MultiheadAttention"),
    ("encoder.layers.1", {"precision": 8}, "a TransformerEncoderLayer"),
    ("encoder", {"operator": "svd"}, "a TransformerEncoder"),
])
def test_a_rule_on_a_layer_the_engine_does_not_know_is_refused_with_its_type(name, entry, native_type):
    from helpers.model_zoo import build
    from zorvat.errors import ZUserError
    model = TorchModel(build("transformer"))
    with pytest.raises(ZUserError) as refusal:
        CustomConfig(model).parse({"layers": {name: entry}})
    text = str(refusal.value)
    assert f"custom_compression.layers['{name}']: '{name}' is {native_type} that the engine leaves as it is" in text
    assert all(op in text for op in ("'l2cprune'", "'tucker'", "'svd'", "'lsq'"))
    # Full precision leaves the layer as it is: nothing to refuse.
    assert CustomConfig(model).parse({"layers": {name: {"precision": 32}}})["layers"] == {}


FROZEN_REMEDY = "the engine fine-tunes every layer it changes, which a frozen one cannot be; unfreeze the layer"
SHARED_REMEDY = "would change its other uses or break the tie; give each use a module of its own to change it"


@pytest.mark.parametrize("reworded, causes, remedies", [
    (False, None, [FROZEN_REMEDY]),
    (True, None, [FROZEN_REMEDY]),   # the cause is the model's record, not read out of the reason's words
    (True, "drop", [FROZEN_REMEDY.split(";")[0], "would change its other uses"]),  # no record: both may apply
])
def test_a_rule_on_a_frozen_layer_is_refused_by_its_quoted_name_with_the_remedy_of_its_cause(reworded, causes,
                                                                                         remedies):
    net = Net()
    net.features[2].requires_grad_(False)
    model = TorchModel(net)
    model.leave_shared_layers()
    (layer,) = [layer for layer in model.flat_view() if layer.meta.get("left_as_is")]
    assert layer.meta["left_as_is_causes"] == ("frozen",)
    if reworded:
        layer.meta["left_as_is"] = "its weights do not train"
    if causes == "drop":
        del layer.meta["left_as_is_causes"]
    with pytest.raises(ZUserError) as refusal:
        CustomConfig(model).parse({"layers": {"features.2": {"operator": "l2cprune"}}})
    text = str(refusal.value)
    assert text.startswith("custom_compression.layers['features.2']: 'features.2' is a Conv2d that the engine "
                           "leaves as it is (")
    assert all(remedy in text for remedy in remedies) and ("other uses" in text) is (causes == "drop"), text
