"""The layer-wise plans on the tiny framework: their registration, the checks of
their configurations, the order and the surgeon session in which the operator
plan applies its entries, its training and its estimate; the settings of the
rule-based quantization plan and the layer predicates of its rules."""
import numpy as np
import pytest

import zorvat.plans
from zorvat.core.forge.forge import Forge
from zorvat.core.loop import helper as loop_helper
from zorvat.plans import layerwise_plan
from zorvat.plans.layerwise_config import ConfigHelper, CustomConfig
from zorvat.plans.layerwise_plan import CustomPlan, QuantArgPlan, is_conv11, is_dilated, is_group, is_not_mult8

from helpers import layerwise_plan_doubles as lpd
from helpers.bisect_doubles import splits
from helpers.forge_doubles import Decline, debug_lines
from helpers.tinyframework import NativeConv, NativeLinear, TinyConv2D, TinyLinear, TinyModel, tiny_native

PRUNING = ("sprune", "rcprune", "l1cprune", "l2cprune")


@pytest.fixture
def operators(monkeypatch):
    """Tag under its own name, ChannelTag under every pruning name and a new one; Decline under its own."""
    monkeypatch.setitem(Forge.OPERATORS, "tag", lpd.Tag)
    for name in PRUNING + ("carve",):
        monkeypatch.setitem(Forge.OPERATORS, name, lpd.ChannelTag)
    monkeypatch.setitem(Forge.OPERATORS, "decline", Decline)


def layer_types(model):
    return [type(layer).__name__ for layer in model.flat_view()]


# -------------------------------------------------------------- registration


def test_loading_registers_quant_then_custom_as_the_classes_themselves():
    table = ConfigHelper.layerwise_plan_types
    assert [name for name in table if name in ("quant", "custom")] == ["quant", "custom"]
    assert table["quant"] is QuantArgPlan is zorvat.plans.QuantArgPlan
    assert table["custom"] is CustomPlan is zorvat.plans.CustomPlan
    reader = CustomConfig(TinyModel(tiny_native()))
    assert reader.parse({"quantization_args": {}})["plan_type"] is QuantArgPlan
    assert reader.parse({"layers": {}})["plan_type"] is CustomPlan


# ---------------------------------------------------------------- CustomPlan


def without(key):
    def change(config):
        del config[key]
    return change


def section(value):
    def change(config):
        config["custom_compression"] = value
    return change


def layers(value):
    def change(config):
        config["custom_compression"]["layers"] = value
    return change


@pytest.mark.parametrize("change, error, message", [
    (without("full_trainer"), KeyError, "Expected some 'full_trainer' in config"),
    (without("custom_compression"), AssertionError, "config has no 'custom_compression'"),
    (section({"model_args": None}), KeyError, "layers"),
    (section(None), TypeError, "custom_compression must be a dictionary, not NoneType"),
    (layers([("conv", {"operator": "tag", "params": {}})]), AssertionError,
     "the 'layers' of custom_compression must be a dictionary, not list"),
    (layers({"conv": {"operator": "tag"}}), AssertionError,
     "custom_compression.layers['conv'] must be a dict with an 'operator' and its 'params', not {'operator': 'tag'}"),
    (layers({"conv": {"params": {}}}), AssertionError,
     "custom_compression.layers['conv'] must be a dict with an 'operator' and its 'params', not {'params': {}}"),
    (layers({"conv": "tag"}), AssertionError,
     "custom_compression.layers['conv'] must be a dict with an 'operator' and its 'params', not 'tag'"),
    # Scaling without factors is refused before anything runs, also in the form the reader writes.
    (layers({"conv": {"operator": "abscale", "params": {"axis": 0}}}), ValueError,
     "custom_compression.layers['conv']: the 'abscale' operator needs 'alpha' in its params (the scale factors); "
     "none was given"),
    (layers({"conv": {"operator": "abscale", "params": ConfigHelper.default_params("abscale")}}), ValueError,
     "needs 'alpha'"),
])
def test_a_wrong_configuration_stops_the_plan_being_built(change, error, message):
    config = lpd.custom_config({"conv": lpd.entry("tag", 0)})
    change(config)
    with pytest.raises(error) as raised:
        lpd.ScriptedCustomPlan(None, splits(), TinyModel(tiny_native()), config, lpd.Reference(), run=None)
    assert message in str(raised.value)
    if error is AssertionError:
        assert str(raised.value) == message


def test_scaling_with_its_factors_and_an_empty_layers_section_are_accepted():
    lpd.custom_plan({"conv": lpd.entry("abscale", 0, alpha=np.ones(8), beta=None, axis=0)})
    plan = lpd.custom_plan({})
    working = layer_types(plan.model)
    # No rule changes a layer: the model is the working one again, and training it would be for nothing.
    with debug_lines(layerwise_plan.logger) as lines:
        result = plan.run()
    assert plan.trainer.trained == [] and result is not plan.model and layer_types(result) == working
    assert ("WARNING", "No rule changed its layer (each is named above with its reason), so nothing is trained: "
                       "run() returns the reference model unchanged") in lines


def test_entries_apply_in_configuration_order_inside_one_session(operators):
    events = []
    plan = lpd.custom_plan({"late": lpd.tag(3, events, "late"),
                            "declined": lpd.entry("decline", 4),
                            "early": lpd.tag(0, events, "early")}, events, model_args=("given",))
    working = plan.model
    result = plan.run()
    assert events == [("enter", ("given",)), ("op", "late"), ("op", "early"), ("exit",)]
    # The declined entry leaves its layer; the working model keeps the others' changes.
    assert layer_types(working) == ["TinyIdentity", "TinyBatchNorm2D", "TinyConv2D", "TinyIdentity", "TinyLinear",
                                    "UnknownLayer"]
    [(trained, _, _)] = plan.trainer.trained
    assert trained is not working and layer_types(trained) == layer_types(working)
    assert result is plan.trainer.results[0]


@pytest.mark.parametrize("given, operator, session", [
    ({}, "tag", None),
    ({"model_args": None}, "tag", None),
    ({"model_args": ("given",)}, "tag", ("given",)),
    # Pruning reaches the layers around the pruned one only through a session: the plan's own inputs open one.
    ({}, "l2cprune", ("inputs", 1)),
    ({"model_args": None}, "sprune", ("inputs", 1)),
    ({}, "rcprune", ("inputs", 1)),
    ({}, "l1cprune", ("inputs", 1)),
    # The operator class says that it removes channels, not its name.
    ({}, "carve", ("inputs", 1)),
    ({"model_args": ("given",)}, "l2cprune", ("given",)),
])
def test_a_session_is_opened_for_given_inputs_or_for_pruning(operators, given, operator, session):
    events = []
    plan = lpd.custom_plan({"first": lpd.tag(0, events, "first"), "second": lpd.tag(2, events, "second", operator)},
                           events, **given)
    plan.run()
    ops = [("op", "first"), ("op", "second")]
    assert events == (ops if session is None else [("enter", session)] + ops + [("exit",)])


def test_a_failing_entry_ends_the_session_and_nothing_is_trained(operators):
    events = []
    plan = lpd.custom_plan({"first": lpd.tag(0, events, "first"), "unknown": lpd.entry("nope", 2)}, events,
                           model_args=("given",))
    with pytest.raises(NotImplementedError, match="Unsupported forge operation: nope"):
        plan.run()
    assert events == [("enter", ("given",)), ("op", "first"), ("exit",)]
    assert layer_types(plan.model)[0] == "TinyIdentity" and plan.trainer.trained == []


def test_the_policy_fine_tunes_between_entries_with_the_trainers_fine_tuning_copy(operators):
    events = []
    policy = {"type": lpd.PolicyDouble, "loop_params": {"epochs": 1, "lr": 0.5}, "kwargs": {"log": events, "k": 2}}
    config = lpd.custom_config({"a": lpd.tag(0, events, "a"), "b": lpd.tag(2, events, "b")})
    plan = lpd.custom_plan(None, events, config=dict(config, finetune_policy=policy))
    plan.run()
    assert events == [("policy", {"epochs": 1, "lr": 0.5}, {"k": 2}), ("op", "a"), ("fine_tune", "a"),
                      ("op", "b"), ("fine_tune", "b")]


@pytest.mark.parametrize("key", ["loop_params", "kwargs"])
def test_policy_settings_that_are_no_mapping_fail_before_any_entry_applies(operators, key):
    events = []
    policy = {"type": lpd.PolicyDouble, "loop_params": {}, "kwargs": {"log": events}, key: None}
    config = dict(lpd.custom_config({"a": lpd.tag(0, events, "a")}), finetune_policy=policy)
    plan = lpd.custom_plan(None, events, config=config)
    with pytest.raises(TypeError, match="must be a mapping"):
        plan.run()
    assert ("op", "a") not in events


# The step's epochs, which the search's time is priced by, count the fine-tunings and the main training's
# evaluations as its seconds do (at the most one fine-tuning after each entry, at the fewest none, for a policy that
# decides after each (the double) may train after none), each evaluation in epochs of the timed one; where the
# timing told what it spent besides its batches, each training and each fine-tuning pays that set-up again.
@pytest.mark.parametrize("entries, policy_epochs, setup, expected, epochs", [
    (2, None, None, 14.0, (7, 7)),  # 4 x (2.0 + 3.0 / 2): 4 epochs and 2 evaluations of 1.5 epochs
    (2, 3, None, 26.0, (7, 13)),    # and one fine-tuning of 3 epochs of 2.0 per entry
    (0, 3, None, 14.0, (7, 7)),
    (2, 3, 0.5, 27.5, (7.25, 13.75)),  # three set-ups of a quarter epoch: the training's and each fine-tuning's
    (2, None, 0.5, 14.5, (7.25, 7.25)),
])
def test_the_estimate_is_one_step_of_one_training_and_a_fine_tuning_per_entry(operators, monkeypatch, entries,
                                                                            policy_epochs, setup, expected, epochs):
    if setup is not None:
        monkeypatch.setattr(loop_helper, "last_timing", (lpd.EPOCH_TIME, lpd.EPOCH_TIME, lpd.EPOCH_TIME, setup),
                            raising=False)
    events = []
    config = lpd.custom_config({str(n): lpd.tag(n, events, str(n)) for n in range(entries)})
    if policy_epochs is not None:
        config["finetune_policy"] = {"type": lpd.PolicyDouble, "loop_params": {"epochs": policy_epochs},
                                     "kwargs": {}}
    plan = lpd.custom_plan(None, events, config=config)
    with debug_lines(layerwise_plan.logger) as lines:
        assert plan.estimate_execution() == (1, expected)
    assert lines == [("DEBUG", "custom estimation: 1 steps, 4 epochs per step, 2.000000 estimated epoch time, "
                               "3.000000 inference time (its first batches timed, scaled to the split), 2 eval freq")]
    [timed] = plan.trainer.timed
    assert timed is not plan.model and events == []  # timed on a clone; nothing applied
    assert plan.step_epochs() == epochs and plan.step_epochs()[1] * 2.0 == expected
    # A trained epoch counts for its share of the step's passes and set-ups: 7 timed epochs (and the set-up) for 4,
    # and a step that also fine-tunes its timed epochs over the bare ones it trains (its fine-tunings evaluate
    # nothing, but each sets up a loop).
    # (13 timed epochs for 4 trained and 2 x 3 fine-tuned; 13.75 for the same bare 10)
    assert plan.epoch_overhead() == pytest.approx({(2, 3, None): 1.3, (2, 3, 0.5): 1.375}.get(
        (entries, policy_epochs, setup), (7.0 + (setup or 0.0) / lpd.EPOCH_TIME) / 4))


@pytest.mark.parametrize("flat_idx, error", [
    (6, IndexError),   # one past the last of the six leaf layers
    (-1, IndexError),  # would name a layer from the end
    (10 ** 30, IndexError),
    ("0", TypeError),
    (True, TypeError),
    (None, TypeError),
])
def test_an_entry_outside_the_flat_view_fails_the_estimate_before_any_timing(operators, flat_idx, error):
    events = []
    plan = lpd.custom_plan({"good": lpd.tag(0, events, "good"), "bad": lpd.tag(flat_idx, events, "bad")}, events)
    with pytest.raises(error, match="flat_idx of layer 'bad'"):
        plan.estimate_execution()
    assert plan.trainer.timed == [] and events == []


def test_an_entry_without_flat_idx_fails_the_estimate_with_a_key_error(operators):
    plan = lpd.custom_plan({"bad": {"operator": "tag", "params": {}}})
    with pytest.raises(KeyError, match="flat_idx"):
        plan.estimate_execution()


def test_each_preparation_maps_the_layers_of_the_current_working_model(operators):
    events = []
    plan = lpd.custom_plan({"a": lpd.tag(2, events, "a")}, events)
    plan.estimate_execution()
    entry = plan.config["custom_compression"]["layers"]["a"]
    assert entry["zorvat_layer"] is plan.model.flat_view()[2]
    plan.model = lpd.session_model(events)
    plan.run()
    assert events == [("op", "a")] and plan.model.flat_view()[2] is not entry["zorvat_layer"]


# -------------------------------------------------------------- QuantArgPlan

DEFAULTS = {"quantize_conv11": False, "quantize_group": False, "skip_layers": None, "skip_layers_ratio": 0.0}


def quant_plan(custom_compression):
    config = {"full_trainer": dict(lpd.FULL_TRAINER)}
    if custom_compression is not None:
        config["custom_compression"] = custom_compression
    return QuantArgPlan(None, splits(), TinyModel(tiny_native()), config, lpd.Reference(), run=None)


@pytest.mark.parametrize("custom_compression, settings", [
    ({"quantization_args": {}}, DEFAULTS),
    ({}, DEFAULTS),
    ({"quantization_args": {"quantize_group": True, "skip_layers": [1, 2]}},
     dict(DEFAULTS, quantize_group=True, skip_layers=[1, 2])),
    ({"quantization_args": {"skip_layers_ratio": 0.25}, "plan_type": QuantArgPlan},
     dict(DEFAULTS, skip_layers_ratio=0.25)),
])
def test_the_settings_are_the_defaults_with_the_users_values(custom_compression, settings):
    plan = quant_plan(custom_compression)
    prepared = plan.config["custom_compression"]["quantization_args"]
    assert prepared == settings and list(prepared) == list(DEFAULTS)
    assert plan.name == "custom"


def test_the_class_defaults_are_copied_never_shared():
    first = quant_plan({"quantization_args": {"quantize_group": True}})
    first.config["custom_compression"]["quantization_args"]["quantize_conv11"] = True
    assert QuantArgPlan.default_args == DEFAULTS
    assert quant_plan({}).config["custom_compression"]["quantization_args"] == DEFAULTS


@pytest.mark.parametrize("custom_compression, message", [
    (None, "config has no 'custom_compression'"),
    ({"quantization_args": {"skip_layer": [1]}}, "quantization_args: unknown setting 'skip_layer'"),  # misspelt
    ({"quantization_args": {"quantize_group": True, 1: 2}}, "quantization_args: unknown setting 1"),
    ({"quantization_args": [("quantize_group", True)]}, "quantization_args must be a dictionary, not list"),
])
def test_unknown_settings_or_no_section_stop_the_plan_being_built(custom_compression, message):
    with pytest.raises(AssertionError) as raised:
        quant_plan(custom_compression)
    assert str(raised.value) == message


def conv(in_channels, out_channels, kernel=(3, 3), stride=(1, 1), padding=(0, 0), dilation=(1, 1), groups=1):
    np.random.seed(0)
    return TinyConv2D(NativeConv(in_channels, out_channels, kernel, stride, padding, dilation, groups))


@pytest.mark.parametrize("layer, conv11, group, dilated, not_mult8", [
    (conv(8, 16), False, False, False, False),
    (conv(12, 16, kernel=(1, 1)), True, False, False, True),     # 1x1, 12 input channels
    (conv(16, 16, kernel=(1, 1), stride=(2, 2)), False, False, False, False),
    (conv(16, 16, kernel=(1, 1), padding=(1, 0)), False, False, False, False),
    (conv(32, 32, padding=(1, 1), groups=32), False, True, False, False),  # depthwise 32/32
    (conv(16, 16, dilation=(1, 2)), False, False, True, False),
    (conv(16, 10), False, False, False, True),
    (conv(10, 16), False, False, False, True),
    (TinyLinear(NativeLinear(12, 10)), False, False, False, False),  # not a Convolution2D
    (object(), False, False, False, False),
])
def test_the_layer_predicates(layer, conv11, group, dilated, not_mult8):
    assert (is_conv11(layer), is_group(layer), is_dilated(layer), is_not_mult8(layer)) == (
        conv11, group, dilated, not_mult8)
