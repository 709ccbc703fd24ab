"""The decomposition search on scripted step models: its settings, the pivots each
search probes for each network capacity, the size gate, the order of the
searches of each pattern, the fine-tuning policy and the trainers of a step, the
pivot signature of a step, and the estimate."""
import re

import numpy as np
import pytest

from zorvat.plans import decompose_bisect_plan
from zorvat.core.forge.primitives._factorisation import FactorisationMemo
from zorvat.plans.decompose_bisect_plan import BsdCheckpoint, BsdPlan
from zorvat.plans.plan import PlanCheckpoint

from helpers import bisect_doubles as bd
from helpers import bsd_doubles as sd
from helpers.forge_doubles import debug_lines
from helpers.plan_doubles import cache_on  # noqa: F401

HIGH, LOW, UNKNOWN = 2, 1, -1
EVERY = lambda a, b: True  # noqa: E731
NONE = lambda a, b: False  # noqa: E731


def run(plan, *args):
    """plan.binary_search(*args), or plan.run() without arguments; with the module's log lines."""
    with debug_lines(decompose_bisect_plan.logger) as lines:
        result = plan.binary_search(*args) if args else plan.run()
    return result, lines


def step_lines(lines):
    return [int(re.match(r"Step (\d+)", text).group(1)) for level, text in lines if level == "USERINFO"]


def debug(lines):
    return [text for level, text in lines if level == "DEBUG"]


# ------------------------------------------------------------------ settings


DEFAULTS = {"ab_pattern": "b", "layer_getter_pattern": "g_il", "linear_rank_estimator": (0.8, 0.1),
            "tucker_cp_ratio": 1, "protected_layers_ratio": 0.1, "cp_rank_estimator": 32,
            "tucker_rank_estimator": "max_evbmf", "rank_multiple": 2, "capacity": 2,
            "compression_rate_threshold": 0.05}


def test_the_defaults_fill_what_the_section_leaves_out_and_the_top_level_wins():
    plan = sd.scripted_bsd_plan(EVERY)
    assert {key: plan.config[key] for key in DEFAULTS} == DEFAULTS
    assert list(plan.make_specific_config({"target": 1})) == list(DEFAULTS)  # in this order
    assert plan.make_specific_config({"target": 1}) is not plan.make_specific_config({"target": 1})
    assert plan.name == "bsd" and plan.checkpoint_cls is BsdCheckpoint and isinstance(plan.checkpoint, BsdCheckpoint)
    assert (plan.tucker_cp_ratio, plan.protected_layers_ratio, plan.capacity, plan.compression_rate_threshold,
            plan.ab_pattern, plan._skip_last_b_hack) == (1, 0.1, 2, 0.05, "b", False)
    assert (plan.device, plan.target, plan.eval_func, plan.eval_key, plan.eval_split) == ("cpu", 0.5, len, "acc",
                                                                                          "test")
    assert plan.best is plan.model

    plan = sd.scripted_bsd_plan(EVERY, section={"capacity": 1, "ab_pattern": "ab", "rank_multiple": 4}, capacity=-1)
    assert (plan.capacity, plan.ab_pattern, plan.config["rank_multiple"]) == (-1, "ab", 4)


@pytest.mark.parametrize("pattern", ["", "a", "b", "ab", "ba", None])
def test_an_accepted_pattern(pattern):
    assert sd.scripted_bsd_plan(EVERY, section={"ab_pattern": pattern}).ab_pattern == pattern


@pytest.mark.parametrize("pattern", ["B", " b", "aa", "abc", "a=b", ["a"], 1])
def test_a_refused_pattern(pattern):
    with pytest.raises(ValueError, match="^" + re.escape("Only '', a', 'b', 'ab', 'ba' are accepted values for "
                                                         "ab_pattern") + "$"):
        sd.scripted_bsd_plan(EVERY, section={"ab_pattern": pattern})


@pytest.mark.parametrize("drop, error", [
    ("target", AssertionError), ("device", KeyError), ("full_trainer", KeyError), ("eval_split", KeyError),
    ("train", KeyError),
])
def test_a_missing_setting_fails_the_construction(drop, error):
    from helpers.helper_doubles import FrameworkDouble
    config, splits = sd.config(), bd.splits()
    config["full_trainer"].pop(drop, None)
    config.pop(drop, None)
    splits.pop(drop, None)
    with pytest.raises(error, match=None if error is AssertionError else drop):
        BsdPlan(FrameworkDouble(), splits, bd.ScriptedModel("w"), config, bd.ScriptedModel("r"), run=None)


@pytest.mark.parametrize("n, empty", [(0, True), (1, False)])
def test_an_empty_view_is_an_empty_run(n, empty):
    assert sd.scripted_bsd_plan(EVERY, n=n, a=0, b=n).is_empty_run() is empty


# ------------------------------------------------------------------ pivot b


@pytest.mark.parametrize("capacity, accept, probes", [
    (HIGH, NONE, [15, 19, 20]),                # 3 + trunc(17 x 0.75) = 15, then 16 + trunc(4 x 0.75) = 19
    (HIGH, EVERY, [15, 11, 8, 6, 4, 3]),
    (LOW, NONE, [17, 19, 20]),                 # 3 + trunc(17 x 5/6) = 17, 18 + trunc(2 x 5/6) = 19
    (LOW, EVERY, [17, 13, 10, 8, 6, 4, 3]),    # ... 3 + trunc(6 x 5/6) = 8: the product is 5.000000000000001
    (UNKNOWN, NONE, [11, 16, 18, 19, 20]),     # the middle: 3 + trunc(17 / 2) = 11
    (UNKNOWN, EVERY, [11, 6, 4, 3]),
    (HIGH, lambda a, b: b >= 9, [15, 11, 8, 9]),
])
def test_the_b_search_probes(capacity, accept, probes):
    plan = sd.scripted_bsd_plan(accept, capacity=capacity)
    (best, pivot), lines = run(plan, 3, 20, 20, "b", plan.trainer)
    assert sd.probes(plan, "b") == probes and {a for a, _, _ in plan.steps} == {3}
    assert step_lines(lines) == list(range(1, len(probes) + 1))
    accepted = [b for b in probes if accept(3, b)]
    if accepted:
        assert (best.value, pivot) == ((3, min(accepted)), min(accepted))
    else:
        assert best is plan.model and pivot == 20  # the plan's previous best and the starting pivot
    assert plan.second_best_tracker.calls == [("set_solution" if accept(3, b) else "update_2nd_best", (3, b))
                                              for b in probes]
    assert plan.trainer.trained == [(3, b) for b in probes]
    assert debug(lines)[0] == "Running BSD, looking for the best b value"
    assert debug(lines)[-1] == "Best value for b value is %r" % pivot


def test_an_interval_of_one_position_probes_its_start():
    plan = sd.scripted_bsd_plan(NONE, capacity=LOW)
    run(plan, 7, 8, 8, "b", plan.trainer)
    assert sd.probes(plan, "b") == [7, 8]


# ------------------------------------------------------------------ pivot a


@pytest.mark.parametrize("capacity, accept, probes, steps", [
    (HIGH, EVERY, [0], [1]),                                   # everything decomposed keeps the target
    (LOW, EVERY, [0], [1]),
    (HIGH, NONE, [0, 2, 4, 6, 7, 8, 9, 10, 11, 12], list(range(1, 11))),  # 1 + trunc(11 / 6) = 2
    (LOW, NONE, [0, 8, 11, 12], [1, 2, 3, 4]),                 # 0 + trunc(12 x 2/3) = 8; the console counts probes
    (UNKNOWN, NONE, [0, 6, 9, 11, 12], [1, 2, 3, 4, 5]),
    (HIGH, lambda a, b: a >= 2, [0, 2, 1], [1, 2, 3]),
    (LOW, lambda a, b: a >= 3, [0, 8, 4, 2, 3], [1, 2, 3, 4, 5]),
])
def test_the_a_search_probes_0_first(capacity, accept, probes, steps):
    plan = sd.scripted_bsd_plan(accept, capacity=capacity, a=5, b=12)
    (best, pivot), lines = run(plan, 5, 12, 20, "a", plan.trainer)
    assert sd.probes(plan, "a") == probes and {b for _, b, _ in plan.steps} == {12}
    assert step_lines(lines) == steps
    accepted = [a for a in probes if accept(a, 12)]
    assert pivot == (min(accepted) if accepted else 5)
    assert best.value == (pivot, 12) if accepted else best is plan.model
    # The probe at 0 is trained; kept, it is the tracker's solution as any best is, and missed, it is offered to
    # no one.
    assert plan.trainer.trained == [(a, 12) for a in probes]
    offered = probes if accept(0, 12) else probes[1:]
    assert plan.second_best_tracker.calls == [("set_solution" if accept(a, 12) else "update_2nd_best", (a, 12))
                                              for a in offered]
    assert "Compression threshold not met, moving more to left" not in debug(lines)
    assert debug(lines)[-1] == "Best value for a value is %r" % pivot


def test_a_step_that_changes_no_layer_is_not_trained_and_the_search_goes_on():
    plan = sd.scripted_bsd_plan(EVERY, capacity=HIGH, a=5, b=12)
    plan.declined = lambda a, b: a in (0, 2)
    (best, pivot), lines = run(plan, 5, 12, 20, "a", plan.trainer)
    shown = [text for level, text in lines if level == "USERINFO"]
    # As past a step that saves too little: on towards more factorised layers.
    assert sd.probes(plan, "a") == [0, 2, 1] and plan.trainer.trained == [(1, 12)]
    assert [text.endswith("| nothing to keep: the candidate changes no layer") for text in shown] == [
        True, True, False], shown
    assert "The step changes no layer, moving more to left" in debug(lines)
    assert (best.value, pivot) == ((1, 12), 1)


@pytest.mark.parametrize("b, linear, shown", [
    (20, (), "Tucker on layers 0-19, CP on none (of 20 selected layers)"),   # b at the end: no layer is CP
    (12, (), "Tucker on layers 0-11, CP on layers 12-19 (of 20 selected layers)"),
    (1, (), "Tucker on layer 0, CP on layers 1-19 (of 20 selected layers)"),
    # A linear layer takes SVD in either bin, and the line names the operator applied.
    (12, (False,) * 18 + (True,) * 2, "Tucker on layers 0-11, CP on layers 12-17, SVD on layers 18-19 (of 20 "
                                      "selected layers)"),
    (12, (False,) * 5 + (True,) + (False,) * 14, "Tucker on layers 0-4 and 6-11, CP on layers 12-19, SVD on layer "
                                                 "5 (of 20 selected layers)"),
    (20, (True,) * 20, "SVD on layers 0-19 (of 20 selected layers)"),   # an MLP: no Tucker, no CP
])
def test_a_step_line_names_the_layers_of_each_factorisation(b, linear, shown):
    plan = sd.scripted_bsd_plan(EVERY, capacity=HIGH, a=0, b=b)
    if linear:
        plan._linear_positions = linear
    _, lines = run(plan, 0, b, 20, "a", plan.trainer)
    said = [text.split(": ", 1)[1].split(" | ")[0] for level, text in lines if level == "USERINFO"]
    assert said == [shown]


def test_an_a_search_trains_with_the_own_loop_stopping_at_the_target():
    trainer = sd.OwnLoopTrainer(params={"eval_skip": 5})
    plan = sd.scripted_bsd_plan(lambda a, b: a >= 3, section={"ab_pattern": "ab"}, trainer=trainer, a=5, b=12)
    plan.run()
    [(kwargs, a_trainer)] = trainer.clones
    assert kwargs == {"eval_target": 0.5, "eval_skip": 2}
    assert a_trainer.trained == [(0, 12), (2, 12), (4, 12), (3, 12)]    # the a search's steps
    assert trainer.trained == [(3, b) for b in (15, 11, 8, 6, 4, 3)]    # then the b search's, from a = 3


# ------------------------------------------------------------------ the size gate


def test_a_step_saving_exactly_the_threshold_is_trained_and_a_smaller_saving_is_gated():
    sizes = {15: 100, 11: 95, 8: 95, 6: 50, 4: 40, 3: 30}   # 11 saves 5% of 15's size, 8 nothing over 11
    plan = sd.scripted_bsd_plan(EVERY, size=lambda a, b: sizes.get(b, 1000))
    (best, pivot), lines = run(plan, 3, 20, 20, "b", plan.trainer)
    assert sd.probes(plan, "b") == [15, 11, 8, 6, 4, 3] and (best.value, pivot) == ((3, 3), 3)
    assert plan.trainer.trained == [(3, b) for b in (15, 11, 6, 4, 3)]
    assert [value for _, value in plan.second_best_tracker.calls] == [(3, b) for b in (15, 11, 6, 4, 3)]
    # The gated step is not trained but still shown (as skipped): the console counts every probe.
    assert step_lines(lines) == [1, 2, 3, 4, 5, 6]
    assert [text for level, text in lines if level == "USERINFO"][2].endswith("not trained")
    assert [moving_left for _, _, moving_left in plan.steps] == [False, True, True, True, True, True]
    assert debug(lines).count("Compression threshold not met, moving more to left") == 1


def test_the_gate_and_the_comparison_measure_on_the_configured_device():
    plan = sd.scripted_bsd_plan(EVERY, device="elsewhere")
    plan.profiler_batch_size = 7
    (best, _), _ = run(plan, 3, 20, 20, "b", plan.trainer)
    first, second = plan.models[:2]
    assert first.measured == []  # the first step of a search is never gated
    assert second.measured == [("model_size", "elsewhere", 1)]
    [(other, options)] = best.profiler.compared
    assert other is plan.reference_model.profiler
    assert options == {"device": "elsewhere", "recompute": False, "print_mode": "debug", "batch_size": 7,
                       "final": False}


# ------------------------------------------------------------------ the best model


NOT_USED = "| not used: meets the target, but is not 5% smaller than the best model so far ({} parameters, step {})"


@pytest.mark.parametrize("pattern, accept, size, best, not_used", [
    # The a search keeps everything Tucker; the b search's CP steps meet the target but hold more: the first is
    # trained (a new search starts unjudged) and not used, and the gate skips the rest against the kept model.
    ("ab", EVERY, lambda a, b: 100 if b == 20 else 200, (0, 20), {2: (100, 1)}),
    # The b search keeps (3, 3); the a search's first probe, everything decomposed, holds as much: the a search
    # ends there, and a stays where it was.
    ("ba", EVERY, lambda a, b: 64 if (a, b) == (0, 3) else 2 ** (a + b), (3, 3), {7: (64, 6)}),
    # Within one search: after the failure at 11, 13 is trained ungated and saves 2% of 15's size.
    ("b", lambda a, b: b != 11, lambda a, b: {15: 100, 11: 50, 13: 98}.get(b, 99), (3, 15), {3: (100, 1)}),
])
def test_a_step_replaces_the_best_model_only_when_smaller_by_the_threshold(pattern, accept, size, best, not_used):
    plan = sd.scripted_bsd_plan(accept, section={"ab_pattern": pattern}, size=size)
    result, lines = run(plan)
    assert result.value == best and plan.best is result
    shown = [text for level, text in lines if level == "USERINFO"]
    for step, (best_size, best_step) in not_used.items():
        assert shown[step - 1].endswith(NOT_USED.format(best_size, best_step)), shown
    # "kept" only for the models the plan took as its best, each the tracker's solution when taken.
    kept = [text for text in shown if text.endswith("| kept: meets the target")]
    solutions = [value for call, value in plan.second_best_tracker.calls if call == "set_solution"]
    assert len(kept) == len(solutions) and solutions[-1] == best
    assert debug(lines)[-1] == "BSD plan finished, returning decomposed model with a=%r and b=%r" % best


def test_a_second_run_replaces_the_best_model_of_the_first_only_by_a_smaller_one():
    plan = sd.scripted_bsd_plan(lambda a, b: b >= 8)
    first = plan.run()
    plan.accept, plan.size = EVERY, lambda a, b: 2 ** 11   # every step meets the target, none is smaller
    again, lines = run(plan)
    assert again is first and first.value == (3, 8)
    shown = [text for level, text in lines if level == "USERINFO"]
    assert shown[0].endswith("| not used: meets the target, but is not 5% smaller than the best model so far "
                             "(2,048 parameters, the model the search started from)"), shown
    assert not any(text.endswith("| kept: meets the target") for text in shown)


# ------------------------------------------------------------------ the patterns


def test_pattern_ab_keeps_the_b_search_off_the_end_of_the_view_when_b_starts_there():
    plan = sd.scripted_bsd_plan(NONE, section={"ab_pattern": "ab"}, a=3, b=20)
    best, lines = run(plan)
    assert plan._skip_last_b_hack is True and "_skip_last_b_hack enabled" in debug(lines)
    assert sd.probes(plan, "b")[-3:] == [15, 18, 19]   # the a search left a at 3
    assert best is plan.model
    assert debug(lines)[-1] == "BSD plan finished, returning decomposed model with a=3 and b=20"


@pytest.mark.parametrize("pattern, b", [("ba", 20), ("ab", 19)])
def test_the_hack_is_only_for_ab_from_the_end(pattern, b):
    plan = sd.scripted_bsd_plan(NONE, section={"ab_pattern": pattern}, b=b)
    _, lines = run(plan)
    assert plan._skip_last_b_hack is False and "_skip_last_b_hack enabled" not in debug(lines)


@pytest.mark.parametrize("accept, b, a", [
    (lambda a, b: a + b >= 13, 10, 3),   # b settles at 10, then a searches [0, 10]
    (NONE, 20, 3),                       # b settles nowhere: a searches up to the starting 20
])
def test_pattern_ba_searches_a_up_to_the_b_it_chose(accept, b, a):
    plan = sd.scripted_bsd_plan(accept, section={"ab_pattern": "ba"})
    best, lines = run(plan)
    a_steps = [(pa, pb) for pa, pb, _ in plan.steps if pb == b and pa != 3]
    assert a_steps[0] == (0, b) and max(pa for pa, _ in a_steps) <= b
    assert debug(lines)[-1] == "BSD plan finished, returning decomposed model with a=%r and b=%r" % (a, b)
    assert best.value == (a, b) if accept(a, b) else best is plan.model
    # The a search's first step is not gated although the b search moved left.
    assert [moving_left for pa, pb, moving_left in plan.steps if (pa, pb) == (0, b)] == [False]


@pytest.mark.parametrize("accept, call", [(EVERY, "set_solution"), (NONE, "update_2nd_best")])
def test_the_empty_pattern_makes_one_step_at_the_prepared_pivots(accept, call):
    plan = sd.scripted_bsd_plan(accept, section={"ab_pattern": ""}, a=2, b=17)
    best, lines = run(plan)
    assert plan.steps == [(2, 17, False)] and plan.second_best_tracker.calls == [(call, (2, 17))]
    assert best.value == (2, 17) if accept(2, 17) else best is plan.model
    assert debug(lines)[:2] == ["Starting BSD with pattern ", "Force running BSD with one step"]
    assert not any(text.startswith("Best value") for text in debug(lines))
    assert debug(lines)[-1] == "BSD plan finished, returning decomposed model with a=2 and b=17"


def test_a_second_run_starts_from_the_best_model_of_the_first():
    plan = sd.scripted_bsd_plan(lambda a, b: b >= 8)
    first = plan.run()
    plan.accept = NONE
    assert plan.run() is first and plan.best is first


def test_the_search_runs_inside_a_factorisation_memo_that_ends_with_it():
    plan = sd.scripted_bsd_plan(EVERY, section={"ab_pattern": "ba"})
    plan.run()
    memo = plan.memos[0]
    assert isinstance(memo, FactorisationMemo) and all(m is memo for m in plan.memos)
    assert sd.installed_memo() is None and len(memo) == 0


@pytest.mark.parametrize("direction", ["c", "", None, "A"])
def test_an_unknown_direction_is_refused_by_name(direction):
    plan = sd.scripted_bsd_plan(EVERY)
    with pytest.raises(ValueError, match="a_or_b"):
        plan.binary_search(3, 20, 20, direction, plan.trainer)
    assert plan.steps == []


@pytest.mark.parametrize("args, error", [((-1, 20, 20), ValueError), ((3, 20, 2 ** 40), OverflowError),
                                         ((3.0, 20, 20), TypeError), ((True, 20, 20), TypeError)])
def test_bad_pivots_are_refused_by_name(args, error):
    plan = sd.scripted_bsd_plan(EVERY)
    with pytest.raises(error, match="^(a|N) "):
        plan.binary_search(*args, "b", plan.trainer)


def test_a_run_needs_a_profiled_working_model():
    plan = sd.scripted_bsd_plan(EVERY)
    plan.model.profiler = None
    with debug_lines(decompose_bisect_plan.logger) as lines, \
            pytest.raises(AssertionError, match="^Cannot run BSD if model is not profiler enabled$"):
        plan.run()
    assert lines == []


# ------------------------------------------------------------------ fine-tuning


POLICY = {"type": sd.RecordingPolicy, "loop_params": {"epochs": 1, "lr": 0.01}, "kwargs": {"every": 2}}


def test_with_a_policy_each_step_is_remade_with_fine_tuning_at_its_own_pivots():
    sd.RecordingPolicy.built.clear()
    trainer = sd.OwnLoopTrainer()
    plan = sd.scripted_bsd_plan(lambda a, b: b >= 11, trainer=trainer, finetune_policy=POLICY)
    plan.binary_search(3, 20, 20, "b", trainer)
    [policy] = sd.RecordingPolicy.built   # one per search
    loop_params, finetuning_trainer = trainer.finetuning
    assert loop_params == {"epochs": 1, "lr": 0.01} and policy.trainer is finetuning_trainer
    assert policy.kwargs == {"every": 2}
    assert plan.decompositions == [step for b in (15, 11, 8, 9, 10)
                                   for step in (((3, b), policy, False), ((3, b), policy, True))]


def test_without_a_policy_the_trained_model_is_the_decomposition_itself():
    plan = sd.scripted_bsd_plan(EVERY)
    run(plan, 3, 20, 20, "b", plan.trainer)
    assert {(policy, finetuning) for _, policy, finetuning in plan.decompositions} == {(None, False)}


def test_the_remake_reads_the_pivots_when_it_is_called():
    plan = sd.scripted_bsd_plan(EVERY)
    remakes = []

    def checkpoint_step(model, ab, full_trainer=None, remake_model_finetuning_fn=None):
        remakes.append(remake_model_finetuning_fn)
        return plan.trainer.train(model)

    plan.checkpoint_step = checkpoint_step
    ab = {"a": 3, "b": 17}
    plan._decompose_and_compare(ab, "policy", plan.trainer, plan.model)
    ab["b"] = 9
    remakes[0](True)
    assert plan.decompositions == [((3, 17), "policy", False), ((3, 9), "policy", True)]


@pytest.mark.parametrize("policy, error", [
    ({"loop_params": {}, "kwargs": {}}, KeyError),
    ({"type": sd.RecordingPolicy, "kwargs": {}}, KeyError),
    ({"type": sd.RecordingPolicy, "loop_params": None, "kwargs": {}}, TypeError),
    ({"type": sd.RecordingPolicy, "loop_params": {}, "kwargs": None}, TypeError),
])
def test_an_incomplete_policy_fails_each_search_before_it_starts(policy, error):
    plan = sd.scripted_bsd_plan(EVERY, trainer=sd.OwnLoopTrainer(), finetune_policy=policy)
    with debug_lines(decompose_bisect_plan.logger) as lines, pytest.raises(error):
        plan.binary_search(3, 20, 20, "b", plan.trainer)
    assert lines == [] and plan.steps == []


# ------------------------------------------------------------------ step signatures


def base_signature(plan, model):
    return PlanCheckpoint._make_signature(plan.checkpoint, model)


@pytest.mark.parametrize("ab, tail", [
    ({"a": 3, "b": 17}, "__a=3_b=17"),
    ({"a": 0, "b": 20}, "__a=0_b=20"),
    ({"a": 3, "b": 17, "skip": (3, 17)}, "__a=3_b=17"),   # other entries are ignored
    ({"a": np.int64(3), "b": 0.5}, "__a=3_b=0.5"),        # plain text, no "%.5f"
])
def test_a_step_signature_is_the_base_signature_and_the_pivots(ab, tail):
    plan = sd.scripted_bsd_plan(EVERY)
    model = bd.ScriptedModel((1, 2))
    signature = plan.checkpoint._make_signature(model, ab)
    assert signature == base_signature(plan, model) + tail
    assert signature.startswith("ScriptedBsdPlan_finetune_policy_False,full_trainer_True__ScriptedModel((1, 2))__w=")
    assert "__t=" in signature


@pytest.mark.parametrize("ab, error", [({"a": 3}, KeyError), ({"b": 3}, KeyError), (None, TypeError),
                                       ([("a", 1), ("b", 2)], TypeError)])
def test_a_step_signature_needs_a_pivot_record(ab, error):
    plan = sd.scripted_bsd_plan(EVERY)
    with pytest.raises(error):
        plan.checkpoint._make_signature(bd.ScriptedModel(1), ab)


def test_with_the_cache_on_a_repeated_search_trains_nothing(cache_on):  # noqa: F811
    accept = lambda a, b: b >= 9  # noqa: E731
    first = sd.scripted_bsd_plan(accept)
    first_best, _ = run(first)
    assert first.trainer.trained == [(3, b) for b in (15, 11, 8, 9)]
    again = sd.scripted_bsd_plan(accept)
    best, _ = run(again)
    assert again.trainer.trained == [] and best.value == first_best.value == (3, 9)


# ------------------------------------------------------------------ the estimate


def estimating_plan(pattern, n, a, finetune_epochs=None, run=None):
    """10 epochs per step, 60 s an epoch, 2 s of inference evaluated every epoch."""
    top = {} if finetune_epochs is None else {"finetune_policy": dict(POLICY, loop_params={"epochs": finetune_epochs})}
    plan = sd.scripted_bsd_plan(EVERY, n=n, a=a, b=n, section={"ab_pattern": pattern},
                                trainer=bd.RecordingTrainer(epoch_time=60.0), run=run, **top)
    plan.config["full_trainer"].update(epochs=10, eval_freq=1)
    plan.reference_model.status["inference_time"] = 2.0
    return plan


def estimate(plan):
    with debug_lines(decompose_bisect_plan.logger) as lines:
        result = plan.estimate_execution()
    return result, debug(lines)


@pytest.mark.parametrize("pattern, n, a, steps", [
    ("b", 40, 4, 8),     # the 37 positions from a to the end, probed three quarters of the way: at most 8 probes
    ("ab", 40, 4, 24),   # 1 + 15 for a (probed a sixth of the way), then b over the widest view a can leave: 8
    ("", 40, 9, 1),      # one step
    ("a", 40, 9, 16),    # a search of a covers the view up to b
    ("ba", 40, 9, 24),
    ("b", 4, 4, 1),      # only the view's end is left after a
    ("b", 5, 4, 2),
])
def test_the_estimate_counts_the_steps_of_the_searches(pattern, n, a, steps):
    plan = estimating_plan(pattern, n, a)
    (counted, seconds), lines = estimate(plan)
    assert counted == steps and type(counted) is int
    assert seconds == pytest.approx(10 * (steps * 60 + 2))
    assert lines == ["BSD estimation: %d steps, 10 epochs per step, 60.000000 estimated epoch time, "
                     "2.000000 inference time (its first batches timed, scaled to the split), 1 eval freq" % steps]
    [timed] = plan.trainer.timed
    assert timed is not plan.model and timed.value == "working"  # a clone is timed


@pytest.mark.parametrize("pattern, capacity", [("a", HIGH), ("a", LOW), ("b", HIGH), ("b", UNKNOWN)])
def test_the_announced_steps_bound_every_run_and_one_search_reaches_them(pattern, capacity):
    # Each run accepts from one threshold on: every path of a bisection is such a run.
    plan = estimating_plan(pattern, 20, 3)
    plan.capacity = capacity
    (planned, _), _ = estimate(plan)
    counts = []
    for k in range(0, 22):
        plan = estimating_plan(pattern, 20, 3)
        plan.capacity = capacity
        plan.accept = (lambda a, b, k=k: a >= k) if pattern == "a" else (lambda a, b, k=k: b >= k)
        _, lines = run(plan)
        shown = [text for level, text in lines if level == "USERINFO"]
        assert all(re.match(r"Step \d+ of at most %d: " % planned, text) for text in shown), shown
        counts.append(len(shown))
    assert max(counts) == planned


# Every path of the searches of each pattern: each step line tells the run the most steps the plan can still
# make, its searches after this one counted at their most; the first step of an a search that keeps the target
# ends that search at once (a pattern "a" plan with it), and only the plan's last step tells that none can come.
@pytest.mark.parametrize("pattern", ["a", "b", "ab", "ba", ""])
def test_each_step_tells_the_run_how_many_the_plan_can_still_make(pattern):
    (planned, _), _ = estimate(estimating_plan(pattern, 20, 3))
    made = set()
    for k in range(0, 22):
        plan = estimating_plan(pattern, 20, 3, run=bd.recording_run())
        plan.accept = lambda a, b, k=k: a + b >= k
        run(plan)
        made.add(len(bd.told_left(plan.run_context, planned)))
    assert (1 in made) == (pattern in ("a", ""))      # a search of a kept at 0 ends the plan with its first step


def test_the_worked_example_of_the_estimate():
    assert estimate(estimating_plan("b", 40, 4))[0] == (8, 4820.0)
    assert estimate(estimating_plan("ab", 40, 4))[0] == (24, 14420.0)


@pytest.mark.parametrize("n, a, epochs, nlogn, shown", [
    (40, 4, 2.7, 180, "2"),   # 36 x floor(log2(36)); the line cuts 2.7, the sum takes it whole
    (4, 4, 3, 1, "3"),        # nothing left after a counts as 1
    (5, 4, 3, 0, "3"),
])
def test_a_fine_tuning_policy_adds_its_epochs(n, a, epochs, nlogn, shown):
    plan = estimating_plan("b", n, a, finetune_epochs=epochs)
    (steps, seconds), lines = estimate(plan)
    assert seconds == pytest.approx(10 * (steps * 60 + 2) + nlogn * epochs * 60)
    assert lines[-1] == ("BSD estimation adding fine tuning: %s fine tuning epochs, %d nfloor(log2(n))"
                         % (shown, nlogn))


def test_missing_or_bad_estimate_settings():
    plan = estimating_plan("b", 40, 4)
    del plan.config["full_trainer"]["eval_freq"]
    with pytest.raises(KeyError, match="eval_freq"):
        plan.estimate_execution()
    assert len(plan.trainer.timed) == 1   # "eval_freq" is read after the timing run

    plan = estimating_plan("b", 40, 4)
    del plan.config["full_trainer"]["epochs"]
    with pytest.raises(KeyError, match="epochs"):
        plan.estimate_execution()
    assert plan.trainer.timed == []       # "epochs" before it

    with pytest.raises(TypeError, match="epochs"):
        estimating_plan("b", 40, 4, finetune_epochs="3").estimate_execution()
    with pytest.raises(ZeroDivisionError, match="eval_freq"):
        plan = estimating_plan("b", 40, 4)
        plan.config["full_trainer"]["eval_freq"] = 0
        plan.estimate_execution()


# A policy that trains after every factorisation (the standard one, or the layer-size one at a threshold of the
# whole layer) makes every step fine-tune once for each layer it hands over, so the step's fewest epochs count a
# fine-tuning (one epoch here) for each layer of the step that factorises fewest: a probe of b factorises from a
# on, one of a from its position on, at most b. The search's first step, which it always makes, counts those of
# its own probe: an a search's factorises every layer. A policy that decides layer by layer may train after none.
@pytest.mark.parametrize("policy, pattern, a, b, surely, first", [
    ({"type": "LayerSizeFineTuner", "kwargs": {"threshold": 1.0}}, "b", 4, 40, 36, 36),
    ({"type": "LayerSizeFineTuner", "kwargs": {"threshold": 2}}, "", 4, 30, 36, 36),     # one step, at a and b
    ({"type": "StandardFineTuner"}, "ab", 4, 30, 10, 40),
    ({"type": "StandardFineTuner"}, "ba", 4, 30, 10, 36),
    ({"type": "StandardFineTuner"}, "a", 4, 40, 0, 40),      # a later probe at b = 40 factorises nothing
    ({"type": "LayerSizeFineTuner", "kwargs": {"threshold": 0.15}}, "b", 4, 40, 0, 0),
    ({"type": "LayerSizeFineTuner", "kwargs": {"threshold": True}}, "b", 4, 40, 0, 0),
    ({"kwargs": {"threshold": 1.0}}, "b", 4, 40, 0, 0),     # no policy named: not known to train after each
])
def test_a_policy_that_trains_after_every_factorisation_counts_at_the_fewest(policy, pattern, a, b, surely, first):
    def estimated(finetune_policy):
        plan = sd.scripted_bsd_plan(EVERY, n=40, a=a, b=b, section={"ab_pattern": pattern},
                                    trainer=bd.RecordingTrainer(epoch_time=60.0), finetune_policy=finetune_policy)
        plan.config["full_trainer"].update(epochs=10, eval_freq=1)
        plan.reference_model.status["inference_time"] = 2.0
        plan.estimate_execution()
        return plan

    bare = estimated(dict(POLICY, loop_params={"epochs": 1}, kwargs={"threshold": 0.0})).step_epochs()
    plan = estimated(dict(policy, loop_params={"epochs": 1}))
    fewest, most = plan.step_epochs()
    assert fewest == pytest.approx(bare[0] + surely)
    assert plan.first_step_epochs() == pytest.approx(bare[0] + first)
    assert most == pytest.approx(bare[1] + (40 if "a" in pattern else 36)) and most >= plan.first_step_epochs()


# Every path of the searches of each pattern: each step line tells the run the most epochs the plan's steps left
# can train (10 epochs a training, a one-epoch fine-tuning after each layer a probe factorises: those from its a on),
# never fewer than they train. Where every probe of an a search fails, a moves right and each probe factorises
# fewer layers than the first: the first step tells less than its own epochs for each probe left.
@pytest.mark.parametrize("pattern", ["a", "b", "ab", "ba", ""])
def test_each_step_tells_the_most_epochs_the_plans_steps_left_can_train(pattern):
    for k in [*range(0, 22), 99]:
        plan = sd.scripted_bsd_plan(lambda a, b, k=k: a + b >= k, section={"ab_pattern": pattern},
                                    trainer=sd.OwnLoopTrainer(), run=bd.recording_run(),
                                    finetune_policy=dict(POLICY, loop_params={"epochs": 1}))
        plan.config["full_trainer"].update(epochs=10)
        run(plan)
        trained = [10 + (20 - a) for a, _, _ in plan.steps]
        told, left = plan.run_context.epochs_left, [entry[2] for entry in plan.run_context.told]
        assert len(told) == len(trained)
        assert all(told[n] >= sum(trained[n + 1:]) for n in range(len(told))), (k, told, trained)
        if pattern == "a" and k == 99:
            assert told[0] < left[0] * trained[0]


# The most epochs the searches can train together bound every path they take (10 epochs a training, a one-epoch
# fine-tuning after each layer a probe factorises: those from its a on), and lie below their most steps each at
# the most a step can train where the probes of an a search factorise fewer layers than its first.
@pytest.mark.parametrize("pattern", ["a", "b", "ab", "ba", ""])
def test_the_most_epochs_bound_every_path_of_the_searches(pattern):
    def plan_for(k):
        plan = sd.scripted_bsd_plan(lambda a, b, k=k: a + b >= k, section={"ab_pattern": pattern},
                                    trainer=sd.OwnLoopTrainer(), run=bd.recording_run(),
                                    finetune_policy=dict(POLICY, loop_params={"epochs": 1}))
        plan.config["full_trainer"].update(epochs=10)
        return plan

    most = plan_for(0).most_epochs()
    paths = []
    for k in [*range(0, 42), 99]:
        plan = plan_for(k)
        run(plan)
        paths.append(sum(10 + (20 - a) for a, _, _ in plan.steps))
        uncapped = plan._steps_planned * plan.step_epochs()[1]
    assert max(paths) <= most <= uncapped, (paths, most, uncapped)
    assert (most < uncapped) == ("a" in pattern)
