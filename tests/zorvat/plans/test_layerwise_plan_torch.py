"""The layer-wise plans on PyTorch models: a per-layer YAML file applied to a
digits classifier and trained; the rule-based quantization of the convolutions
its rules allow, on the digits and with the skip settings over a chain of ten
convolutions."""
import pytest
import torch
from torch import nn

from zorvat.framework.network import isquantized
from zorvat.plans.layerwise_config import CustomConfig
from zorvat.plans.layerwise_plan import is_conv11, is_dilated, is_group, is_not_mult8
from zorvat_torch.quantization import LSQConv2d

from helpers import bisect_doubles as bd
from helpers import layerwise_plan_doubles as lpd
from helpers.helper_doubles import digits_arrays
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401

pytestmark = [pytest.mark.usefixtures("one_torch_thread"),
              pytest.mark.filterwarnings("ignore:Trying to compute SVD with n_eigenvecs")]

LAYERS_FILE = """\
custom_compression:
  layers:
    '3': {operator: tucker, params: {rank: [4, 4]}}
    '0': {operator: l2cprune, params: {ratio: 0.5}}
    '6': {precision: 8}
"""


def digits_plan(native, section):
    """The plan the parsed `section` names, built as the composer builds it, on `native` and the digits."""
    framework, data, reference = lpd.digits_reference(native)
    section = CustomConfig(reference).parse(section)
    config = {"full_trainer": bd.full_trainer(epochs=1), "custom_compression": section, "target": 0.0,
              "device": "cpu"}
    return section["plan_type"](framework, data, reference.clone(), config, reference, run=None)


def digits_batch():
    images, _ = digits_arrays()
    return torch.tensor(images[:8], dtype=torch.float32).unsqueeze(1)


def test_a_per_layer_file_with_a_tucker_a_pruning_and_an_lsq_entry_is_applied_and_trained(tmp_path):
    path = tmp_path / "layers.yaml"
    path.write_text(LAYERS_FILE)
    _, _, reference = lpd.digits_reference(lpd.three_convolutions())
    section = CustomConfig(reference).load(str(path))["custom_compression"]
    plan = digits_plan(lpd.three_convolutions(), section)
    assert plan.estimate_execution()[0] == 1
    working = plan.model
    result = plan.run()

    # The pruning, applied after the factorisation, reaches the batch norm and the factorised block: the
    # file holds no model inputs, and the plan opened the session with its own.
    native = result.native_model
    assert (native[0].out_channels, native[1].num_features) == (4, 4)
    assert [conv.in_channels for conv in native[3]] == [4, 4, 4] and native[3][2].out_channels == 16
    assert isinstance(native[6], LSQConv2d) and (native[6].wbits, native[6].abits) == (8, 8)
    assert working.native_model[0].out_channels == 4 and plan.reference_model.native_model[0].out_channels == 8

    assert result is not working
    assert not torch.equal(native[6].weight, working.native_model[6].weight)  # trained: the working model is not
    with torch.no_grad():
        out = native.eval()(digits_batch())
    assert out.shape == (8, 10) and torch.isfinite(out).all()


@pytest.mark.parametrize("settings, quantized", [
    ({}, [2]),
    # The depthwise 32/32 and the 1x1 16/16 convolution join; the 1x1 one of 12 inputs does not.
    ({"quantize_group": True, "quantize_conv11": True}, [2, 4, 10]),
])
def test_the_rules_quantize_every_eligible_convolution_and_the_model_still_runs(settings, quantized):
    plan = digits_plan(lpd.rule_cases_cnn(), {"quantization_args": settings})
    result = plan.run()
    assert [i for i, layer in enumerate(result.flat_view()) if isquantized(layer)] == quantized
    assert not any(isquantized(layer) for layer in plan.model.flat_view())
    assert all(result.native_model[i].act_step.item() != 1.0 for i in quantized)  # trained through LSQ
    with torch.no_grad():
        out = result.native_model.eval()(digits_batch())
    assert out.shape == (8, 10) and torch.isfinite(out).all()


def test_the_predicates_read_pytorch_layers():
    layers = lpd.digits_reference(lpd.rule_cases_cnn())[2].flat_view()
    flags = [(i, is_conv11(layer), is_group(layer), is_dilated(layer), is_not_mult8(layer))
             for i, layer in enumerate(layers) if any((is_conv11(layer), is_group(layer), is_dilated(layer),
                                                       is_not_mult8(layer)))]
    assert flags == [(0, False, False, False, True), (4, False, True, False, False),
                     (6, False, False, False, True), (8, True, False, False, True), (10, True, False, False, False),
                     (12, False, False, True, False), (14, False, False, False, True)]


# ------------------------------------------------ skip settings over ten convolutions


def quantized_convolutions(plan):
    """The positions, among the ten convolutions, that the plan's rules quantize in a clone of its model."""
    model = plan.model.clone()
    plan._quantize(model, plan.prepare_plan()[1], plan.trainer)
    convolutions = [layer for layer in model.flat_view() if isinstance(layer.native_layer, nn.Conv2d)]
    return [i for i, layer in enumerate(convolutions) if isquantized(layer)]


ALL_BUT_HEAD = list(range(1, 10))  # the plan's getter never quantizes the input convolution


@pytest.mark.parametrize("settings, quantized", [
    ({}, ALL_BUT_HEAD),
    ({"skip_layers": [], "skip_layers_ratio": 0.0}, ALL_BUT_HEAD),
    ({"skip_layers_ratio": 0.05}, ALL_BUT_HEAD),       # 10 x 0.05 keeps no position
    ({"skip_layers_ratio": 0.25}, list(range(2, 10))),  # the first 2 positions
    ({"skip_layers_ratio": 1.0}, []),
    ({"skip_layers": [0]}, ALL_BUT_HEAD),               # the head is not quantized anyway
    ({"skip_layers": [2.7, 40, -1]}, [1] + list(range(3, 10))),
    ({"skip_layers": [9], "skip_layers_ratio": 0.25}, list(range(2, 9))),
])
def test_skipped_positions_keep_full_precision(settings, quantized):
    plan = lpd.torch_quant_plan(lpd.ten_convolutions(), settings)
    assert quantized_convolutions(plan) == quantized


def test_skipped_positions_are_kept_as_integers_in_the_settings():
    plan = lpd.torch_quant_plan(lpd.ten_convolutions(), {"skip_layers": [2.7, 40, -1]})
    quantized_convolutions(plan)
    assert plan.config["custom_compression"]["quantization_args"]["skip_layers"] == [2, 40, -1]


def bin_names(plan, settings):
    bins = plan._get_quant_bins(plan.model, settings)
    assert all(params is None for _, params in bins[:-1])
    assert bins[-1][1] == settings and bins[-1][1] is not settings
    return [classifier.__name__ for classifier, _ in bins]


RULES = ["is_dilated", "is_not_mult8", "is_conv11", "is_group", "_is_convolution2d"]


@pytest.mark.parametrize("settings, names", [
    ({}, RULES),
    ({"skip_layers": [], "skip_layers_ratio": 0.0}, RULES),
    ({"quantize_conv11": True, "quantize_group": True}, ["is_dilated", "is_not_mult8", "_is_convolution2d"]),
    ({"skip_layers": [1], "skip_layers_ratio": 0.05}, ["idx_skipper", "ratio_skipper"] + RULES),
])
def test_the_bins_in_the_order_they_are_consulted(settings, names):
    plan = lpd.torch_quant_plan(lpd.ten_convolutions(), settings)
    assert bin_names(plan, {"method": "lsq", "wbits": 2}) == names


def test_a_ratio_above_one_fails_the_estimate():
    plan = lpd.torch_quant_plan(lpd.ten_convolutions(), {"skip_layers_ratio": 1.5})
    with pytest.raises(AssertionError):
        plan.estimate_execution()


# The epoch is timed on a copy quantized as the run quantizes (its trainings all train LSQ layers), never on the
# working model, and without asking the policy to fine-tune.
@pytest.mark.parametrize("settings, policy, expected, timed_quantized", [
    ({}, False, 14.0, 9),                          # 4 x (2.0 + 3.0 / 2)
    ({}, True, 14.0 + 9 * 3 * 2.0, 9),             # one fine-tuning of 3 epochs per quantized convolution
    ({"skip_layers_ratio": 1.0}, True, 14.0, 0),  # nothing to quantize, nothing to fine-tune
])
def test_the_estimate_counts_the_convolutions_the_run_would_quantize(settings, policy, expected, timed_quantized):
    events = []
    extra = {"finetune_policy": {"type": lpd.PolicyDouble, "loop_params": {"epochs": 3}, "kwargs": {"log": events}}} \
        if policy else {}
    plan = lpd.torch_quant_plan(lpd.ten_convolutions(), settings, **extra)
    assert plan.estimate_execution() == (1, expected)
    assert not any(isquantized(layer) for layer in plan.model.flat_view())
    [timed] = plan.trainer.timed
    assert timed is not plan.model and sum(isquantized(layer) for layer in timed.flat_view()) == timed_quantized
    assert not [event for event in events if event[0] == "fine_tune"]


def test_the_fine_tuning_policy_is_asked_after_each_quantization():
    events = []
    policy = {"type": lpd.PolicyDouble, "loop_params": {"epochs": 1}, "kwargs": {"log": events}}
    plan = lpd.torch_quant_plan(lpd.ten_convolutions(), {"skip_layers_ratio": 0.8}, finetune_policy=policy)
    result = plan.run()
    assert events == [("policy", {"epochs": 1}, {}), ("fine_tune", "lsq"), ("fine_tune", "lsq")]
    [(trained, epochs, validation)] = plan.trainer.trained
    assert result is plan.trainer.results[0] and (epochs, validation) == (None, True)
    convolutions = [layer for layer in trained.flat_view() if isinstance(layer.native_layer, nn.Conv2d)]
    assert [isquantized(layer) for layer in convolutions] == [False] * 8 + [True] * 2
    assert not any(isquantized(layer) for layer in plan.model.flat_view())
