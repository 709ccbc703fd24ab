"""The growth search's set-up, its depth getter and its probes: settings and the
backend rewrite, the growth space, the tagging and factorisation of the depth
groups (blocked ones left alone), the one fine-tune of a factorised model that
misses the deflated target, and what a probe slices, prunes, rebuilds or rejects."""
import numpy as np
import pytest
import torch

from halvorin.profiler.profiler import Profiler
from zorvat.core.forge.forge import Forge
from zorvat.core.layer_select import PrimitiveGetter
from zorvat.core.transmutation import cooking, surgery
from zorvat.core.transmutation.fission import Decomposer
from zorvat.plans import prune_bisect_plan
from zorvat.plans.prune_bisect_plan import ModelRejectionError, _BSGGetter

from helpers import growth_doubles as gd
from helpers.forge_doubles import debug_lines
from helpers.selection_doubles import SelectionModel, conv
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401

pytestmark = pytest.mark.usefixtures("one_torch_thread")

# The four depth groups of gd.growth_cnn, factorised at size alpha 1: Tucker for the
# convolutions, SVD for the hidden linear layer.
DEPTHS = [("tucker", 0), ("tucker", 1), ("tucker", 2), ("svd", 3)]


# ------------------------------------------------------------------- _BSGGetter

def tagged_model(tags):
    """A model of one block per tag, in order: a "tucker" group tagged with it (no tag for None), or, for
    "cp", a block of another operator."""
    model = SelectionModel([[conv(str(k))] for k in range(len(tags))])
    for group, tag in zip(model.layer_group, tags):
        group.meta["primitive"] = "cp" if tag == "cp" else "tucker"
        if tag not in (None, "cp"):
            group.meta["inheritance"] = tag
    return model


@pytest.mark.parametrize("tags, expected", [
    # the tags of the blocks, in tree order; the blocks of each depth list, by their position in that order
    ([0, 2], [[0], [], [1]]),
    ([1, 0, 1], [[1], [0, 2]]),       # a depth's blocks in the order of the layer tree
    ([0, 1], [[0], [1]]),             # no list for depths above the largest tag found
    ([1, 2], [[], [0], [1]]),         # a blocked depth 0 keeps the others in place
    ([-1, 0, "cp"], [[1]]),           # a negative tag lies in no list; other operators are not looked at
])
def test_the_getter_lists_the_blocks_by_their_depth_tag(tags, expected):
    model = tagged_model(tags)
    found = _BSGGetter(("tucker", "svd")).get_from_model(model)
    assert found == [[model.layer_group[k] for k in depth] for depth in expected]


def test_the_getter_finds_blocks_nested_in_other_groups():
    model = SelectionModel([[[conv("a")], conv("b")]])
    block = model.layer_group[0][0]
    block.meta.update(primitive="svd", inheritance=0)
    assert _BSGGetter(("tucker", "svd")).get_from_model(model) == [[block]]


@pytest.mark.parametrize("tags, error, message", [
    ([], AssertionError, "BSGGetter found 0 layers, was the model pre-processed correctly?"),
    (["cp"], AssertionError, "BSGGetter found 0 layers, was the model pre-processed correctly?"),
    ([-1], AssertionError, "BSGGetter found 0 layers, was the model pre-processed correctly?"),
    ([0, None], KeyError, "inheritance"),
    ([0, 1.0], TypeError, "the \"inheritance\" tag of a block must be an integer"),
    ([0, 1 << 40], ValueError, "must be below 65536"),  # would be a list of lists larger than any memory
])
def test_the_getter_refuses_models_without_usable_tags(tags, error, message):
    with pytest.raises(error, match=message.replace("?", r"\?")):
        _BSGGetter(("tucker", "svd")).get_from_model(tagged_model(tags))


# ------------------------------------------------------------------- settings

def test_defaults_and_growth_space():
    plan = gd.growth_plan()
    specific = plan.make_specific_config({"target": 0.5})
    assert list(specific.items())[3:] == [
        ("steps", 5), ("high_ratio", 0.8), ("max_ratio", 0.98), ("low_ratio", 0.2), ("min_ratio", 0.05),
        ("prune_below_min", True), ("growth", 2), ("function", "linear"), ("method", "slice"),
        ("backend", "tensor_slicing"), ("layer_getter_pattern", "g_il_sp_dfo"), ("teacher_deflation", 2),
        ("teacher_deflation_epochs", 20), ("size_alpha", 1)]
    assert plan.name == "bsg" and plan.backend == "tensor_slicing"
    assert type(plan.ratios_function).__name__ == "LinearRatios"
    assert (plan.ratios_function.lower_bound, plan.ratios_function.upper_bound) == (0.05, 0.98)

    growth = plan.prepare_plan()[0]
    np.testing.assert_allclose(growth, [k / 15 for k in range(31)])
    assert growth[len(growth) // 2] == 1.0  # the first probe
    assert list(gd.growth_plan(steps=1).prepare_plan()[0]) == [0.0]
    assert len(gd.growth_plan(steps=0).prepare_plan()[0]) == 0


@pytest.mark.parametrize("section, backend, rewritten", [
    ({"method": "l2_norm"}, "pruning", True),
    ({"method": "slice", "backend": "pruning"}, "pruning", False),
    ({"method": "l1_norm", "backend": "pruning"}, "pruning", False),
    ({"method": "slice"}, "tensor_slicing", False),
])
def test_a_method_other_than_slicing_takes_the_pruning_backend(section, backend, rewritten):
    with debug_lines(prune_bisect_plan.logger) as lines:
        plan = gd.growth_plan(**section)
    assert plan.backend == backend
    line = ("DEBUG", "Cannot use tensor_slicing backend for another method than slicing, choosing pruning backend")
    assert (line in lines) is rewritten


@pytest.mark.parametrize("section, error", [
    ({"backend": "decomposition"}, AssertionError),
    ({"growth": 0}, AssertionError),
    ({"growth": -1.5}, AssertionError),
    ({"function": "cubic"}, TypeError),
])
def test_bad_settings_fail_at_construction(section, error):
    with pytest.raises(error):
        gd.growth_plan(**section)


def test_the_caller_keeps_an_unfactorised_model_whatever_prune_below_min():
    for prune_below_min in (True, False):
        plan = gd.growth_plan(prune_below_min=prune_below_min)
        given = plan.model
        assert plan._untouched_given_model is not given
        plan._pre_decompose_model(plan._untouched_given_model.clone())
        assert gd.blocks(given) == gd.blocks(plan._untouched_given_model) == []


# ------------------------------------------------------------- pre-decomposition

def test_the_pre_decomposition_tags_and_factorises_every_depth_but_the_blocked_ones():
    plan = gd.growth_plan()
    model = plan.model.clone()
    shapes = gd.natives(model)
    with debug_lines(prune_bisect_plan.logger) as lines:
        decomposed = plan._pre_decompose_model(model)
    assert decomposed is model and gd.blocks(model) == DEPTHS
    assert lines == [("DEBUG", "Pre decomposing model for BSG at size alpha=1.000000")]
    # The first convolution and the classifier lie outside the depth view.
    assert gd.natives(model)[0] == shapes[0] and gd.natives(model)[-1] == shapes[-1]

    blocked = plan._pre_decompose_model(plan.model.clone(), blocked_depth={1, 3})
    assert gd.blocks(blocked) == [("tucker", 0), ("tucker", 2)]  # depth 2 keeps its own tag
    assert gd.natives(blocked) == [(8, 1, 3, 3), (8, 8, 1, 1), (12, 8, 3, 3), (16, 12, 1, 1), (16, 16, 3, 3),
                                   (14, 16, 1, 1), (14, 14, 3, 3), (16, 14, 1, 1), (32, 16), (10, 32)]
    # No leaf layer carries a tag: the tagged ones were replaced, the blocked ones never tagged.
    assert not any("inheritance" in layer.meta for layer in blocked.flat_view())



def test_every_pre_decomposition_draws_the_same_factors_and_leaves_the_callers_draws():
    plan = gd.growth_plan()
    np.random.seed(5)
    expected = np.random.rand(3)
    np.random.seed(5)
    first = plan._pre_decompose_model(plan.model.clone())
    assert list(np.random.rand(3)) == list(expected)
    second = plan._pre_decompose_model(plan.model.clone())
    for key, value in first.native_model.state_dict().items():
        torch.testing.assert_close(second.native_model.state_dict()[key], value, atol=0, rtol=0)


@pytest.mark.parametrize("settings, error, message", [
    ({"layer_getter_pattern": "g_il"}, TypeError, r"grouped by depth: the getter of \"layer_getter_pattern\" 'g_il' "
                                                  r"gives a TorchConvolution2D where a list of layers was expected"),
])
def test_models_it_cannot_factorise_by_depth_are_refused_before_anything_is_tagged(settings, error, message):
    plan = gd.growth_plan(**settings)
    model = plan.model.clone()
    with pytest.raises(error, match=message):
        plan._pre_decompose_model(model)
    assert gd.blocks(model) == []
    assert not any("inheritance" in layer.meta for layer in model.flat_view())


@pytest.fixture
def scripted_metrics(monkeypatch):
    """The factorised model's metrics, in the order it is measured: set `values` before the call."""
    script = {"values": [], "measured": []}

    def compute_status(profiler, key, device=None, batch_size=1, recompute=False):
        assert key == "eval_metric"
        script["measured"].append((device, recompute))
        return script["values"].pop(0)

    monkeypatch.setattr(Profiler, "compute_status", compute_status)
    return script


@pytest.mark.parametrize("reference, deflation, metrics, trainer, lines, best_value", [
    # (reference metric, teacher_deflation, the factorised model's metrics, a trainer given, debug lines,
    # the metric's direction)
    (0.9, None, [], True, [], "greater"),
    (0.9, 2, [], True, [], "greater"),        # the default: the deflated target is below 0
    (0.05, 0.05, [], True, [], "greater"),    # a deflated target of exactly 0
    (0.9, 0.05, [], False, [], "greater"),    # no trainer: nothing measured
    (0.9, 0.05, [0.85], True, ["Decomposed model has an eval metric (0.850000) above target (0.850000), "
                               "will not fine-tune"], "greater"),
    (0.9, 0.05, [0.5, 0.875], True, ["Decomposed model has an eval metric (0.500000) below target (0.850000), "
                                     "will trigger fine-tuning", "Post fine-tuning eval metric is now (0.875000)"],
     "greater"),
    ("absent", 0.05, [0.95], True, ["Decomposed model has an eval metric (0.950000) above target (0.850000), "
                                    "will not fine-tune"], "greater"),
    # An error: the deflated target lies above the reference's, and a model above it misses it.
    (0.3, 0.05, [0.35], True, ["Decomposed model has an eval metric (0.350000) below target (0.350000), "
                               "will not fine-tune"], "lower"),
    (0.3, 0.05, [0.5, 0.32], True, ["Decomposed model has an eval metric (0.500000) above target (0.350000), "
                                    "will trigger fine-tuning", "Post fine-tuning eval metric is now (0.320000)"],
     "lower"),
    (0.3, 2, [0.5], True, ["Decomposed model has an eval metric (0.500000) below target (2.300000), "
                           "will not fine-tune"], "lower"),
])
def test_the_teacher_deflation_fine_tunes_a_factorised_model_that_misses_its_target(
        scripted_metrics, reference, deflation, metrics, trainer, lines, best_value):
    plan = gd.growth_plan(teacher_deflation=deflation, device="cpu")
    plan.config["full_trainer"]["best_value"] = best_value
    profiler = gd.ChosenReferenceProfiler(0.9 if reference == "absent" else reference, absent=reference == "absent")
    plan.reference_model.profiler = profiler
    scripted_metrics["values"] = list(metrics)
    full_trainer = gd.RecordingDeflationTrainer() if trainer else None
    with debug_lines(prune_bisect_plan.logger) as logged:
        plan._pre_decompose_model(plan.model.clone(), full_trainer=full_trainer, epochs=7)
    assert [text for _, text in logged[1:]] == (lines or [])
    assert scripted_metrics["values"] == []
    fine_tuned = len(metrics) == 2
    assert scripted_metrics["measured"] == [("cpu", False), ("cpu", True)][:len(metrics)]
    if trainer:
        assert full_trainer.trained == ([(7, False)] if fine_tuned else [])
        assert full_trainer.clones == int(fine_tuned)
    # A reference never profiled is measured once, on the plan's device.
    assert profiler.computed == ([("eval_metric", "cpu")] if reference == "absent" else [])


# ------------------------------------------------------------------------ probes

def probe(plan, growth, step=1):
    """The plan's probe at `growth` with the debug lines of the plan and of the cooker."""
    with debug_lines(prune_bisect_plan.logger) as lines, debug_lines(cooking.logger) as cooked:
        model = plan._plan_step(Forge(plan.framework), step, growth)
    return model, [text for _, text in lines], [text for _, text in cooked]


def pre_decomposed(**section):
    plan = gd.growth_plan(**section)
    plan.model = plan._pre_decompose_model(plan._untouched_given_model.clone())
    return plan


def inner_ranks(model):
    """The inner ranks of each factorised (or sliced) block, in tree order."""
    return [tuple(layer.out_channels if hasattr(layer, "out_channels") else layer.native_layer.out_features
                  for layer in list(group)[:-1])
            for group in PrimitiveGetter(("tucker", "svd", "slicing")).get_from_model(model)]


def test_the_first_probe_slices_the_depths_from_low_ratio_to_high_ratio():
    plan = pre_decomposed()
    ranks = inner_ranks(plan.model)
    before = gd.natives(plan.model)
    model, lines, cooked = probe(plan, np.float64(1.0))
    assert lines[0] == "Step 1, BSG at 1.000000 growth"
    # Four depths: ratios 0.2, 0.4, 0.6, 0.8 keep 0.8, 0.6, 0.4, 0.2 of each rank (at least 1).
    keep = [0.8, 0.6, 0.4, 0.2]
    assert inner_ranks(model) == [tuple(max(int(r * k), 1) for r in pair) for pair, k in zip(ranks, keep)]
    assert cooked[-1].startswith("Lazy channel cooking tensor_slicing at temperatures [(0.8, 0.8), (0.6")
    assert model.name == plan.model.name and model is not plan.model
    assert gd.natives(plan.model) == before  # probes work on clones


def test_growth_0_prunes_every_depth_at_the_minimum_or_is_rejected():
    plan = pre_decomposed()
    ranks = inner_ranks(plan.model)
    model, _, cooked = probe(plan, 0.0)
    assert cooked[-1] == "Lazy channel cooking tensor_slicing at temperatures " + str([(0.95, 0.95)] * 4)
    assert inner_ranks(model) == [tuple(max(int(r * 0.95), 1) for r in pair) for pair in ranks]

    plan = pre_decomposed(prune_below_min=False)
    with debug_lines(prune_bisect_plan.logger) as lines, pytest.raises(ModelRejectionError):
        plan._plan_step(Forge(plan.framework), 1, 0.0)
    assert lines[-1] == ("DEBUG", "All ratios are at minimum, rejecting model")


def test_a_large_growth_holds_every_depth_at_the_maximum():
    plan = pre_decomposed()
    ranks = inner_ranks(plan.model)
    model, _, _ = probe(plan, 10.0)
    assert inner_ranks(model) == [tuple(max(int(r * (1 - 0.98)), 1) for r in pair) for pair in ranks]


def test_depths_at_the_minimum_are_rebuilt_unfactorised_without_prune_below_min():
    # Ratios 0.04, 0.08, 0.12, 0.16 at g = 0.2: depth 0 is at the minimum and is left unfactorised; the
    # others then run from the minimum: linspace(0.05, 0.16, 4) at depths 1 to 3.
    plan = pre_decomposed(prune_below_min=False)
    model, lines, _ = probe(plan, 0.2)
    assert lines[-3:] == ["Some ratios are at minimum. Re-fetching a decomposed model excluding those.",
                          "Pre decomposing model for BSG at size alpha=1.000000",
                          "True new ratios considering exclusion " + str(np.linspace(0.05, 0.8 * 0.2, 4)[1:].tolist())]
    sliced = PrimitiveGetter("slicing").get_from_model(model)
    assert [group.meta["inheritance"] for group in sliced] == [1, 2, 3]
    assert gd.natives(model)[1] == (16, 8, 3, 3)  # depth 0, as the caller gave it
    assert gd.blocks(plan._untouched_given_model) == []


def test_the_pruning_backend_prunes_the_inner_layers_of_every_block(monkeypatch):
    # A 1x1 middle convolution whose Tucker core, pointwise, is dropped: a block of two layers at depth 1.
    init = Decomposer.__dict__["__init__"]
    monkeypatch.setattr(Decomposer, "__init__", lambda self, *args, **kwargs: init(self, *args, remove_pointwise=True,
                                                                                   **kwargs))
    plan = pre_decomposed(kernel=(1, 1), method="l1_norm", multiple=4)
    calls = []
    lazy_prune = surgery.RatioBasedChannelPruner.__dict__["lazy_prune"]

    def recording(pruner, model, model_args, **kwargs):
        calls.append((pruner.multiple_of, kwargs))
        return lazy_prune(pruner, model, model_args, **kwargs)

    monkeypatch.setattr(surgery.RatioBasedChannelPruner, "lazy_prune", recording)
    model, _, _ = probe(plan, 1.0)
    [(multiple, kwargs)] = calls
    assert multiple == 4 and kwargs["finetune_policy"] is None
    # Three-layer blocks give their first two layers, the two-layer block its first; each at its depth's
    # ratio, as plain numbers.
    [[b0], [b1], [b2], [b3]] = _BSGGetter(("tucker", "svd")).get_from_model(model)
    assert [len(b) for b in (b0, b1, b2, b3)] == [3, 2, 3, 3]
    assert list(kwargs["layer_select"].layers) == [b0[0], b0[1], b1[0], b2[0], b2[1], b3[0], b3[1]]
    assert kwargs["methods"] == ["l1_norm"] * 7
    np.testing.assert_allclose(kwargs["ratios"], [0.2, 0.2, 0.4, 0.6, 0.6, 0.8, 0.8])
    assert {type(ratio) for ratio in kwargs["ratios"]} == {float}
    assert model.name == "Pruned Model"


def test_blocks_are_sliced_by_the_ratio_function_given():
    plan = pre_decomposed(function="uniform")
    ranks = inner_ranks(plan.model)
    model, _, _ = probe(plan, 1.0)
    assert inner_ranks(model) == [tuple(max(int(r * 0.8), 1) for r in pair) for pair in ranks]


# The middle convolution (depth 1) with a kernel of 3 or 15 taps: its block stays within the layer's own
# parameters, keeps the kernel in its core, and is sliced as a square one is.
@pytest.mark.parametrize("kernel", [(1, 3), (3, 1), (5, 3), (3, 5)])
def test_a_kernel_that_is_not_square_is_factorised_within_its_size_and_sliced(kernel):
    plan = pre_decomposed(kernel=kernel)
    assert gd.blocks(plan.model) == DEPTHS
    shapes = gd.natives(plan.model)
    first, core, last = shapes[4:7]
    assert core[2:] == kernel and first[2:] == last[2:] == (1, 1)
    taps = kernel[0] * kernel[1]
    assert sum(np.prod(shape) for shape in (first, core, last)) <= 16 * 16 * taps
    ranks = inner_ranks(plan.model)
    model, _, _ = probe(plan, np.float64(1.0))
    keep = [0.8, 0.6, 0.4, 0.2]
    assert inner_ranks(model) == [tuple(max(int(r * k), 1) for r in pair) for pair, k in zip(ranks, keep)]
    with torch.no_grad():
        assert model.native_model.eval()(torch.zeros(2, 1, 8, 8)).shape == (2, 10)


def test_a_probe_on_a_model_that_was_never_pre_decomposed_fails():
    plan = gd.growth_plan()
    with pytest.raises(AssertionError, match="BSGGetter found 0 layers"):
        plan._plan_step(Forge(plan.framework), 1, 1.0)
