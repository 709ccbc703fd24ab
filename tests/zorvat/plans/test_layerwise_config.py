"""The per-layer configuration: verification and conversion of a custom_compression
section against a reference model and the operator registry, the flat-view
positions of the configured layers, the plan-type registry, the generated
starting configuration and its YAML file."""
import pytest
import yaml

from zorvat.core.forge.forge import Forge
from zorvat.errors import ZUserError, ZUserValueError
from zorvat.plans.layerwise_config import ConfigHelper, CustomConfig, generate_layerwise_config

from helpers.layerwise_doubles import (CustomPlanDouble, LsqDouble, NamedTinyModel, OtherPlanDouble,
                                       QuantPlanDouble)
from helpers.tinyframework import NativeBN, NativeConv, NativeLinear, NativeSeq

LSQ_2BIT = {"wbits": 2, "abits": 2, "polarity": "bipolar", "channel_quant": False, "act_polarity": "unipolar"}
LSQ_8BIT = {"wbits": 8, "abits": 8, "polarity": "bipolar", "channel_quant": False, "act_polarity": "bipolar"}
TUCKER = {"rank": 4, "strictly_size_decreasing": True, "init_method": "svd", "remove_pointwise": False,
          "raise_scipy": False}


def bad_precision(value, name):
    return "Config file only supports 2b or 32b quantization{}{} found for layer {}".format(" " * 36, value, name)


@pytest.fixture
def plan_types():
    """The registry holding the two plan doubles; restored afterwards."""
    table = ConfigHelper.layerwise_plan_types
    saved = dict(table)
    table.clear()
    table.update(custom=CustomPlanDouble, quant=QuantPlanDouble)
    yield table
    table.clear()
    table.update(saved)


@pytest.fixture(autouse=True)
def lsq_registered(monkeypatch):
    if "lsq" not in Forge.OPERATORS:
        monkeypatch.setitem(Forge.OPERATORS, "lsq", LsqDouble)


@pytest.fixture
def natives():
    """stem conv, norm, a block [mid conv, head linear]: four leaves."""
    stem, norm, mid, head = NativeConv(3, 8, (3, 3)), NativeBN(8), NativeConv(8, 8, (1, 1)), NativeLinear(8, 4)
    block = NativeSeq(mid, head)
    return {"head": head, "stem": stem, "block": block, "mid": mid, "norm": norm}, NativeSeq(stem, norm, block)


@pytest.fixture
def model(natives):
    names, native = natives
    return NamedTinyModel(native, names, name="ref")


def parse(model, layers):
    return CustomConfig(model).parse({"layers": layers})


# ------------------------------------------------------------------ precision form

@pytest.mark.parametrize("precision, expected", [
    (2, {"operator": "lsq", "params": LSQ_2BIT, "flat_idx": 0}),
    (8, {"operator": "lsq", "params": LSQ_8BIT, "flat_idx": 0}),
    (32, None),
])
def test_precisions_convert_to_lsq_or_drop_the_layer(model, plan_types, precision, expected):
    section = parse(model, {"stem": {"precision": precision}})
    assert section["layers"] == ({} if expected is None else {"stem": expected})
    assert section["plan_type"] is CustomPlanDouble


@pytest.mark.parametrize("precision", [8.0, "8", 4, True, None, [8]])
def test_other_precisions_are_refused_with_the_exact_text(model, plan_types, precision):
    with pytest.raises(ValueError) as refused:
        parse(model, {"stem": {"precision": precision}})
    assert str(refused.value) == bad_precision(precision, "stem")


def test_a_precision_entry_replaces_whatever_operator_it_names_and_keeps_other_keys(model, plan_types):
    entry = {"precision": 2, "operator": "cp", "params": {"rank": 8}, "note": "first layer"}
    section = parse(model, {"stem": entry})
    assert section["layers"]["stem"] == {"operator": "lsq", "params": LSQ_2BIT, "note": "first layer",
                                         "flat_idx": 0}


# ------------------------------------------------------------------- operator form

@pytest.mark.parametrize("entry, expected", [
    ({"params": {"wbits": 4}}, {"operator": "lsq", "params": dict(LSQ_2BIT, wbits=4)}),
    ({"operator": "tucker", "params": {}}, {"operator": "tucker", "params": TUCKER}),
    ({"operator": "cp", "params": {"rank": 2, "tol": 0.01}},
     {"operator": "cp", "params": {"rank": 2, "strictly_size_decreasing": True, "init_method": "svd",
                                   "n_iter_max": 200, "tol": 0.01, "remove_pointwise": True}}),
])
def test_operator_entries_get_the_complete_row_with_the_users_values(model, plan_types, entry, expected):
    section = parse(model, {"mid": entry})
    assert section["layers"]["mid"] == dict(expected, flat_idx=2)


@pytest.mark.parametrize("operator", [None, "", False])
def test_conversion_reads_an_empty_operator_as_lsq(model, operator):
    converted = CustomConfig(model).convert_layer({"operator": operator, "params": {"abits": 8}})
    assert converted == {"operator": "lsq", "params": dict(LSQ_2BIT, abits=8)}


@pytest.mark.parametrize("entry, error, message", [
    ({"operator": "nope", "params": {}}, ValueError, "Layer operator nope not in supported operators ["),
    ({"operator": ["tucker"], "params": {}}, ValueError, "Layer operator ['tucker'] not in supported operators"),
    ({"operator": "identity", "params": {}}, ValueError, "Op: identity default params not found"),
    ({"operator": "cp", "params": {"wbits": 2}}, ValueError, "Unknown parameter for operator cp"),
    ({"params": {"rank": 2}}, ValueError, "Unknown parameter for operator lsq"),
    ({"operator": "tucker", "params": None}, TypeError, "params of layer mid must be a dictionary, not NoneType"),
    ({"operator": "tucker", "params": ["rank"]}, TypeError, "params of layer mid must be a dictionary, not list"),
])
def test_entries_the_operator_cannot_take_are_refused(model, plan_types, entry, error, message):
    with pytest.raises(error) as refused:
        parse(model, {"mid": entry})
    assert str(refused.value).startswith(message)


def test_the_unknown_operator_message_lists_the_registered_names(model, plan_types):
    with pytest.raises(ValueError) as refused:
        parse(model, {"mid": {"operator": "nope", "params": {}}})
    assert str(refused.value) == "Layer operator nope not in supported operators {}".format(list(Forge.OPERATORS))


def test_an_operator_entry_without_params_passes_verification_and_fails_in_conversion(model, plan_types):
    config = CustomConfig(model)
    entry = {"operator": "cp"}
    config.verify_layer("mid", entry, model.flat_native_dict_view())
    with pytest.raises(KeyError, match="params"):
        parse(model, {"mid": entry})


def test_layers_the_model_does_not_name_are_refused_by_their_entry(model, plan_types):
    with pytest.raises(ZUserValueError) as refused:  # a ValueError, as a bad value of the user's
        parse(model, {"stem": {}, "conv9": {"precision": 2}})
    assert str(refused.value).startswith("custom_compression.layers['conv9']: the model has no layer of that name; ")
    assert "skipping" not in str(refused.value)


@pytest.mark.parametrize("entry", [None, 2, ["precision", 2]])
def test_an_entry_that_is_not_a_dictionary_is_an_assertion(model, plan_types, entry):
    with pytest.raises(AssertionError) as refused:
        parse(model, {"stem": entry})
    assert str(refused.value) == f"custom_compression.layers['stem'] must be a dict, not {type(entry).__name__}"


def test_converted_params_never_alias_the_defaults(model, plan_types):
    section = parse(model, {"stem": {"precision": 2}, "mid": {"operator": "tucker", "params": {}},
                            "head": {"operator": "svd", "params": {}}})
    for entry in section["layers"].values():
        entry["params"]["poisoned"] = True
    assert all("poisoned" not in row for row in ConfigHelper.defaults.values())
    assert ConfigHelper.default_params("lsq") == LSQ_2BIT


# ----------------------------------------------------------- section and flat_idx

def test_flat_idx_follows_the_flat_view_not_the_names_order(model, plan_types):
    layers = {"head": {"operator": "svd", "params": {}}, "norm": {"operator": "abscale", "params": {"alpha": [1.0]}},
              "mid": {"precision": 2}, "stem": {"precision": 2}}
    section = parse(model, layers)
    assert {name: entry["flat_idx"] for name, entry in section["layers"].items()} == {
        "head": 3, "norm": 1, "mid": 2, "stem": 0}


def test_a_native_layer_that_occurs_twice_takes_its_first_position(plan_types):
    shared, other = NativeConv(4, 4), NativeConv(4, 4)
    model = NamedTinyModel(NativeSeq(other, shared, NativeBN(4), shared), {"shared": shared, "other": other})
    section = parse(model, {"shared": {"precision": 8}})
    assert section["layers"]["shared"]["flat_idx"] == 1


def test_a_container_name_is_refused_after_the_entries_before_it_were_converted(model, plan_types):
    layers = {"stem": {"precision": 2}, "norm": {}, "block": {"precision": 8}, "head": {"precision": 2}}
    section = {"layers": layers}
    with pytest.raises(ValueError, match="Layer block in config is not among the layers of the model's flat view"):
        CustomConfig(model).parse(section)
    assert list(layers) == ["stem", "block", "head"]
    assert layers["stem"] == {"operator": "lsq", "params": LSQ_2BIT, "flat_idx": 0}
    assert "flat_idx" not in layers["block"] and layers["head"] == {"precision": 2}
    assert "plan_type" not in section


@pytest.mark.parametrize("section, plan, layers", [
    ({"layers": {}}, CustomPlanDouble, {}),
    ({"layers": {"stem": {}}, "quantization_args": {"bins": 3}}, CustomPlanDouble, {}),
    ({"layers": ["stem"], "quantization_args": {"bins": 3}}, QuantPlanDouble, ["stem"]),
    ({"quantization_args": None}, QuantPlanDouble, None),
])
def test_the_section_chooses_its_plan_type(model, plan_types, section, plan, layers):
    config = CustomConfig(model)
    parsed = config.parse(section)
    assert parsed is section
    assert parsed["plan_type"] is plan
    assert parsed.get("layers") == layers
    assert config.config is None


@pytest.mark.parametrize("section, error, message", [
    ({"layers": ["stem"]}, ValueError,
     "No custom_compression parameters found, expected 'quantization_args' or 'layers'"),
    ({}, ValueError, "No custom_compression parameters found, expected 'quantization_args' or 'layers'"),
    ([("layers", {})], AssertionError, "config must be a dict (the custom_compression section), not list"),
])
def test_sections_without_a_plan_are_refused(model, plan_types, section, error, message):
    with pytest.raises(error) as refused:
        CustomConfig(model).parse(section)
    assert str(refused.value) == message


def test_an_unregistered_plan_type_is_a_key_error(model, plan_types):
    plan_types.clear()
    with pytest.raises(KeyError, match="custom"):
        CustomConfig(model).parse({"layers": {}})
    with pytest.raises(KeyError, match="quant"):
        CustomConfig(model).parse({"quantization_args": {}})


# ------------------------------------------------------------ defaults and registry

@pytest.mark.parametrize("op", ["identity", "LSQ", "svd2l", ["lsq"], None])
def test_operators_without_a_defaults_row_are_refused(op):
    with pytest.raises(ValueError) as refused:
        ConfigHelper.default_params(op)
    assert str(refused.value) == "Op: {} default params not found".format(op)


def test_default_params_is_a_new_copy_each_time():
    first = ConfigHelper.default_params("cp")
    first["rank"] = 99
    assert ConfigHelper.default_params("cp")["rank"] == 4 == ConfigHelper.defaults["cp"]["rank"]
    assert ConfigHelper.default_params("cp") is not ConfigHelper.default_params("cp")


def test_registration_returns_the_class_and_a_later_one_wins(model, plan_types):
    assert ConfigHelper.register_plan_type("custom")(OtherPlanDouble) is OtherPlanDouble
    assert ConfigHelper.register_plan_type("spare")(OtherPlanDouble) is OtherPlanDouble
    assert CustomConfig(model).parse({"layers": {}})["plan_type"] is OtherPlanDouble
    assert plan_types == {"custom": OtherPlanDouble, "quant": QuantPlanDouble, "spare": OtherPlanDouble}


def test_registration_works_as_a_class_decorator(plan_types):
    @ConfigHelper.register_plan_type("quant")
    class Decorated:
        pass

    assert plan_types["quant"] is Decorated and isinstance(Decorated, type)


# -------------------------------------------------------- generated configuration

class OrderedGetter:
    """Selects the given natives in the given order."""

    def __init__(self, *natives):
        self.natives = list(natives)

    def get_native_from_model(self, model):
        return list(self.natives)


@pytest.mark.parametrize("all_quant, as_developer, entry", [
    (False, False, {"precision": 32}),
    (False, True, {"precision": 32}),
    (True, False, {"precision": 2}),
    (True, True, {"operator": "lsq", "params": LSQ_2BIT}),
])
def test_generated_entries_follow_the_model_names_order(model, natives, all_quant, as_developer, entry):
    names, _ = natives
    getter = OrderedGetter(names["stem"], names["mid"], names["head"])
    generated = generate_layerwise_config(model, getter, all_quant=all_quant, as_developer=as_developer)
    layers = generated["custom_compression"]["layers"]
    assert list(generated) == ["custom_compression"] and list(generated["custom_compression"]) == ["layers"]
    assert list(layers) == ["head", "stem", "mid"]
    assert layers["stem"] == layers["mid"] == entry
    # LSQ quantizes 2-D convolutions only: the linear head stays in float.
    assert layers["head"] == {"precision": 32}
    if as_developer and all_quant:
        assert layers["mid"]["params"] is not layers["stem"]["params"]


def test_a_getter_that_selects_nothing_generates_no_layers(model):
    assert generate_layerwise_config(model, OrderedGetter(), all_quant=True) == {"custom_compression": {"layers": {}}}


@pytest.mark.parametrize("all_quant, as_developer, expected", [
    (True, True, {"operator": "lsq", "params": LSQ_2BIT}),
    (True, False, {"operator": "lsq", "params": LSQ_2BIT}),
    (False, True, None),
])
def test_a_generated_configuration_parses(model, natives, plan_types, all_quant, as_developer, expected):
    names, _ = natives
    generated = generate_layerwise_config(model, OrderedGetter(names["mid"]), all_quant, as_developer)
    section = CustomConfig(model).parse(generated["custom_compression"])
    assert section["layers"] == ({} if expected is None else {"mid": dict(expected, flat_idx=2)})


# --------------------------------------------------------------------- YAML file

def test_save_and_load_round_trip_every_defaults_row(model, tmp_path):
    layers = {"layer{}".format(i): {"operator": op, "params": ConfigHelper.default_params(op)}
              for i, op in enumerate(ConfigHelper.defaults)}
    layers["layer_q"] = {"precision": 8}
    document = {"custom_compression": {"layers": layers, "quantization_args": {"bins": [0.5, 1.0], "on": None}},
                "delta": 0.01}
    path = tmp_path / "layers.yaml"
    config = CustomConfig(model)
    assert config.save(path, document) is None
    assert config.config is None
    loaded = config.load(str(path))
    assert loaded == document and config.config is loaded
    cp_layer = "layer{}".format(list(ConfigHelper.defaults).index("cp"))
    assert type(loaded["custom_compression"]["layers"][cp_layer]["params"]["tol"]) is float
    # The file keeps the model's order, so it reads like the model.
    assert list(loaded["custom_compression"]["layers"]) == list(layers)


def test_a_parsed_section_is_refused_without_touching_the_file(model, plan_types, tmp_path):
    path = tmp_path / "layers.yaml"
    path.write_text("custom_compression: {layers: {}}\n")
    section = CustomConfig(model).parse({"layers": {"stem": {"precision": 2}}})
    with pytest.raises(yaml.YAMLError):
        CustomConfig(model).save(path, section)
    assert path.read_text() == "custom_compression: {layers: {}}\n"


def test_load_builds_plain_data_only(model, tmp_path):
    path = tmp_path / "hostile.yaml"
    marker = tmp_path / "ran"
    path.write_text("layers: !!python/object/apply:os.system ['touch {}']\n".format(marker))
    config = CustomConfig(model)
    with pytest.raises(ZUserError, match="could not determine a constructor"):
        config.load(path)
    assert not marker.exists()
    assert config.config is None
    empty = tmp_path / "empty.yaml"
    empty.write_text("")
    assert config.load(empty) is None


@pytest.mark.parametrize("path", [0, b"layers.yaml", None])
def test_paths_must_be_text_paths(model, path):
    config = CustomConfig(model)
    with pytest.raises(TypeError, match="path must be a str or an os.PathLike"):
        config.load(path)
    with pytest.raises(TypeError, match="path must be a str or an os.PathLike"):
        config.save(path, {})
