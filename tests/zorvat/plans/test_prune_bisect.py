"""The pruning bisection on scripted candidates: the points it probes, what it
fine-tunes, what the second-best tracker hears, the size gate, rejections; the
pruning plans' settings and estimate; the uniform plan's search space."""
import numpy as np
import pytest

from zorvat.core.layer_select import LayersGetter
from zorvat.plans import prune_bisect_plan
from zorvat.plans.prune_bisect_plan import BspUniformPlan, ModelRejectionError

from helpers import bisect_doubles as bd
from helpers.forge_doubles import debug_lines

TARGET = 0.5
SPACE = range(31)


def shrinking(metric_of):
    """Candidates that shrink with the search value (90 down to 30 against a working model of 100)."""
    return lambda value: (90 - 2 * value, metric_of(value))


def run(plan):
    with debug_lines(prune_bisect_plan.logger) as lines:
        best = plan.run()
    return best, lines


@pytest.mark.parametrize("outcome, probes, result", [
    (shrinking(lambda v: 0.9), [15, 23, 27, 29, 30], 30),                   # every candidate keeps the target
    (shrinking(lambda v: TARGET), [15, 23, 27, 29, 30], 30),                # a metric equal to it keeps it
    (shrinking(lambda v: 0.1), [15, 7, 3, 1, 0], "working"),                # none does
    (shrinking(lambda v: 0.9 if v <= 20 else 0.1), [15, 23, 19, 21, 20], 20),
    (lambda v: "reject" if v > 10 else (90 - 2 * v, 0.9), [15, 7, 11, 9, 10], 10),
])
def test_31_points_take_5_probes_whatever_their_outcome(outcome, probes, result):
    plan = bd.scripted_plan(SPACE, outcome)
    best, lines = run(plan)
    assert plan.probes == list(zip(range(1, 6), probes))
    steps = [text for level, text in lines if level == "USERINFO"]
    assert [text.split(":")[0] for text in steps] == ["Step %d of at most 5" % n for n in range(1, 6)]
    assert best.value == result
    assert len(plan.forges) == 1  # one Forge serves every probe


def test_a_candidate_that_changes_no_layer_is_not_said_to_be_kept():
    plan = bd.scripted_plan(SPACE, lambda v: (90 - 2 * v, 0.9, [] if v == 15 else ["pruned"]))
    _, lines = run(plan)
    steps = [text for level, text in lines if level == "USERINFO"]
    assert steps[0].endswith("| nothing to keep: the candidate changes no layer"), steps
    assert steps[1].endswith("| kept: meets the target"), steps


def test_a_candidate_already_judged_or_changing_nothing_is_not_trained():
    # Points 20 and 21 round to the same model: step 5 takes step 4's judgement. Point 23 changes no layer
    # (every pruning refused): not trained, and the search moves on as past a candidate that saves too little.
    plan = bd.scripted_plan(SPACE, lambda v: (90 - 2 * v, 0.9 if v <= 20 else 0.1, [] if v == 23 else ["pruned"]))
    plan.weights_of = lambda value: value // 2
    best, lines = run(plan)
    steps = [text for level, text in lines if level == "USERINFO"]
    assert [value for _, value in plan.probes] == [15, 23, 27, 25, 24]
    assert plan.trainer.trained == [15, 27, 25]
    assert steps[1].endswith("| nothing to keep: the candidate changes no layer"), steps
    assert steps[4] == ("Step 5 of at most 5: pruning ratio 24 | the same model as step 4 (pruning ratio 25), not "
                        "trained again | dropped: below the target"), steps
    assert plan.second_best_tracker.calls == [("set_solution", 15), ("update_2nd_best", 27),
                                              ("update_2nd_best", 25)]
    assert best.value == 15


# Each step line tells the run the most steps the search can still make, once it has taken the step's outcome
# (a rejection, a model already judged, one below the size gate alike): the last one tells none.
@pytest.mark.parametrize("outcome, weights_of", [
    (shrinking(lambda v: 0.9), None),
    (lambda v: "reject" if v > 10 else (90 - 2 * v, 0.9), None),
    (lambda v: (90 - 2 * v, 0.9 if v <= 20 else 0.1, [] if v == 23 else ["pruned"]), lambda v: v // 2),
    (lambda v: (99, 0.9), None),                                            # every step below the size gate
])
def test_each_step_tells_the_run_how_many_can_still_come(outcome, weights_of):
    plan = bd.scripted_plan(SPACE, outcome, run=bd.recording_run())
    if weights_of:
        plan.weights_of = weights_of
    run(plan)
    bd.told_left(plan.run_context, 5)


def test_a_candidate_that_makes_the_best_model_again_is_not_said_to_be_kept():
    # Points 23 to 30 make the same model as 23, the best once step 2 kept it: step 3 takes it up again.
    plan = bd.scripted_plan(SPACE, lambda v: (90 - 2 * min(v, 23), 0.9))
    plan.weights_of = lambda value: min(value, 23)
    best, lines = run(plan)
    steps = [text for level, text in lines if level == "USERINFO"]
    assert steps[2] == ("Step 3 of at most 5: pruning ratio 27 | the same model as step 2 (pruning ratio 23), not "
                        "trained again | not used: meets the target, but is not 1% smaller than the best model so "
                        "far (44 parameters, step 2)"), steps
    assert best.value == 23


def test_the_tracker_hears_every_fine_tuned_candidate_in_probe_order():
    plan = bd.scripted_plan(SPACE, shrinking(lambda v: 0.9 if v <= 20 else 0.1))
    run(plan)
    assert plan.second_best_tracker.calls == [("set_solution", 15), ("update_2nd_best", 23), ("set_solution", 19),
                                              ("update_2nd_best", 21), ("set_solution", 20)]
    assert plan.trainer.trained == [15, 23, 19, 21, 20]


def test_a_fine_tuned_candidate_is_compared_with_the_reference_model():
    plan = bd.scripted_plan([0], shrinking(lambda v: 0.9), config=bd.base_config(device="elsewhere"))
    plan.profiler_batch_size = 7
    best, _ = run(plan)
    [(other, options)] = best.profiler.compared
    assert other is plan.reference_model.profiler
    assert options == {"device": "elsewhere", "print_mode": "debug", "batch_size": 7, "short_print": True,
                       "recompute": False, "final": False}
    assert plan.model.measured == [("model_size", "elsewhere", 1)]  # the size gate measures at batch size 1


def test_an_empty_space_probes_nothing_and_returns_the_working_model():
    plan = bd.scripted_plan([], shrinking(lambda v: 0.9))
    best, lines = run(plan)
    assert best is plan.model and plan.probes == []
    assert lines == [("DEBUG", "Starting scripted (pruning method=l1_norm) with 5 steps")]


@pytest.mark.parametrize("outcome, kept, trained", [
    ((50, 0.9), True, [0]),
    ((50, TARGET), True, [0]),
    ((50, 0.1), False, [0]),
    ((99, 0.9), True, [0]),      # saves exactly the threshold's 1%
    ((99.5, 0.9), False, []),    # saves less: dropped unseen
    ((100, 0.9), False, []),
    ((120, 0.9), False, []),     # larger than the working model
    ("reject", False, []),
])
def test_one_point(outcome, kept, trained):
    plan = bd.scripted_plan([0], lambda v: outcome)
    best, _ = run(plan)
    assert plan.probes == [(1, 0)]
    assert best.name == "candidate" if kept else best is plan.model
    assert plan.trainer.trained == trained
    assert len(plan.second_best_tracker.calls) == len(trained)


def test_the_size_gate_skips_without_fine_tuning_and_moves_to_more_compression():
    # 15 keeps the target; 23 is no smaller than 15, now the best; 27 saves 20% over it.
    sizes = {15: 50, 23: 50, 27: 40, 29: 35, 30: 30}
    plan = bd.scripted_plan(SPACE, lambda v: (sizes[v], 0.9))
    best, lines = run(plan)
    assert [value for _, value in plan.probes] == [15, 23, 27, 29, 30]
    assert plan.trainer.trained == [15, 27, 29, 30] and best.value == 30
    assert ("DEBUG", "Compression threshold not met, moving to more compression") in lines


def test_after_a_failure_or_a_rejection_the_next_candidate_skips_the_gate():
    # Only 15 saves anything; it fails, and the weaker candidates are fine-tuned all the same.
    plan = bd.scripted_plan(SPACE, lambda v: (50 if v == 15 else 100, 0.1))
    best, _ = run(plan)
    assert plan.trainer.trained == [15, 7, 3, 1, 0] and best is plan.model
    assert [call for call, _ in plan.second_best_tracker.calls] == ["update_2nd_best"] * 5

    plan = bd.scripted_plan(SPACE, lambda v: "reject" if v == 15 else (100, 0.9))
    best, lines = run(plan)
    assert plan.trainer.trained == [7] and [value for _, value in plan.probes] == [15, 7, 11, 13, 14]
    assert ("WARNING", "scripted has rejected a model, moving towards decompression") in lines
    assert best.value == 7


def test_a_candidate_after_a_failure_replaces_the_best_one_only_when_smaller_by_the_threshold():
    # 15 is kept at size 50 and 23 fails; 19, fine-tuned ungated after the failure, meets the target but saves
    # less than 1% of 15's size: not used, the search moves on to more pruning as after a kept candidate.
    sizes = {15: 50, 23: 40, 19: 49.8, 21: 49.9, 22: 45}
    plan = bd.scripted_plan(SPACE, lambda v: (sizes[v], 0.9 if v <= 21 else 0.1))
    best, lines = run(plan)
    assert [value for _, value in plan.probes] == [15, 23, 19, 21, 22]
    assert plan.trainer.trained == [15, 23, 19, 22] and best.value == 15
    steps = [text for level, text in lines if level == "USERINFO"]
    assert steps[2].endswith("| not used: meets the target, but is not 1% smaller than the best model so far "
                             "(50 parameters, step 1)"), steps
    assert [call for call, _ in plan.second_best_tracker.calls] == ["set_solution"] + ["update_2nd_best"] * 2


def test_a_rejection_outside_the_step_hook_ends_the_search():
    plan = bd.scripted_plan(SPACE, shrinking(lambda v: 0.9))

    def rejecting_step(model, *args, **kwargs):
        raise ModelRejectionError()

    plan.checkpoint_step = rejecting_step
    with pytest.raises(ModelRejectionError):
        plan.run()
    assert len(plan.probes) == 1


def test_other_errors_of_the_step_end_the_search():
    def broken(value):
        raise ValueError("broken step")

    plan = bd.scripted_plan(SPACE, broken)
    with pytest.raises(ValueError, match="broken step"):
        plan.run()


def test_a_run_needs_a_profiled_model_and_a_forward_pass():
    plan = bd.scripted_plan(SPACE, shrinking(lambda v: 0.9))
    plan.model.profiler = None
    with pytest.raises(AssertionError, match="^Cannot run BSP if model is not profiler enabled$"):
        plan.run()
    plan = bd.scripted_plan(SPACE, shrinking(lambda v: 0.9))
    plan.ds["train"].forward_pass = None
    with pytest.raises(AssertionError, match="^Cannot run scripted if the train data split is not forward pass "
                                             "enabled$"):
        plan.run()
    assert plan.probes == []


def test_a_preparation_that_is_not_a_pair_is_refused():
    plan = bd.scripted_plan(SPACE, shrinking(lambda v: 0.9))
    plan._prepare_plan = lambda: (SPACE, plan.trainer, "extra")
    with pytest.raises(ValueError, match="too many values to unpack"):
        plan.run()


# ------------------------------------------------------------------ settings


def test_the_settings_are_read_into_attributes_and_no_finetune_policy_stays():
    config = bd.base_config(finetune_policy={"name": "standard"}, scripted={"steps": 3})
    plan = bd.scripted_plan(SPACE, None, config=config)
    assert (plan.method, plan.multiple, plan.high_ratio, plan.low_ratio, plan.steps) == ("l1_norm", 2, 0.9, 0.1, 3)
    assert (plan.device, plan.target, plan.capacity, plan.compression_rate_threshold) == ("cpu", 0.5, 2, 0.01)
    assert (plan.eval_func, plan.eval_key, plan.eval_split) == (len, "acc", "test")
    assert plan.layer_getter_pattern == "il" and isinstance(plan.layer_getter, LayersGetter)
    assert "finetune_policy" not in plan.config and "finetune_policy" in config


@pytest.mark.parametrize("config, error", [
    ({k: v for k, v in bd.base_config(scripted={"target": 0.5}).items() if k != "target"}, AssertionError),
    ({k: v for k, v in bd.base_config().items() if k != "device"}, KeyError),
    (dict(bd.base_config(), full_trainer={"eval_func": len, "eval_key": "acc"}), KeyError),
])
def test_a_missing_setting_fails_the_construction(config, error):
    with pytest.raises(error):
        bd.scripted_plan(SPACE, None, config=config)


def test_the_estimate_covers_the_whole_search():
    plan = bd.scripted_plan(SPACE, None)
    with debug_lines(prune_bisect_plan.logger) as lines:
        steps, seconds = plan.estimate_execution()
    # 4 epochs x (5 steps x 2 s an epoch + 3 s of inference / every 2 epochs)
    assert (steps, seconds) == (5, 46.0)
    [timed] = plan.trainer.timed
    assert timed is not plan.model and timed.value == "working"  # a clone is timed, the model is not trained
    assert lines == [("DEBUG", "scripted estimation: 5 steps, 4 epochs per step, 2.000000 estimated epoch time, "
                               "3.000000 inference time (its first batches timed, scaled to the split), 2 eval freq")]

    del plan.config["full_trainer"]["eval_freq"]
    with pytest.raises(KeyError, match="eval_freq"):
        plan.estimate_execution()


# Once the search has built its first candidate, the estimate times an epoch of it, once: the candidates are
# pruned, and an epoch of the unpruned model made a wide MLP's estimate several times its search.
def test_the_estimate_times_an_epoch_of_the_first_candidate_the_search_trains():
    plan = bd.scripted_plan(SPACE, shrinking(lambda v: 0.9))
    nothing, first_trained = plan.tell_first_unchanged()
    assert nothing is None
    plan.estimate_execution(timed=first_trained)
    plan.estimate_execution()
    first, second = plan.trainer.timed
    assert first.value == plan.probes[0][1] == 15 and first.status["model_size"] == 60   # the middle of 0..30
    assert second.value == "working"


# ------------------------------------------------------------------ uniform plan


def uniform(run=None, **section):
    from helpers.helper_doubles import FrameworkDouble
    config = bd.base_config(bspu=section) if section else bd.base_config()
    return BspUniformPlan(FrameworkDouble(), bd.splits(), bd.ScriptedModel("working"), config,
                          bd.ScriptedModel("reference"), run=run)


def test_the_plan_hands_its_run_to_the_graph_getter_it_made_but_not_to_a_users():
    from zorvat.run_context import RunContext
    run = RunContext()
    plan = uniform(run=run)
    assert plan.run_context is run and plan.layer_getter.run is run and plan.second_best_tracker.run is run
    own = LayersGetter.factory("g_il", bd.splits()["train"].forward_pass, run=None)
    plan = uniform(run=run, layer_getter_pattern=own)
    assert plan.layer_getter is own and own.run is None


def test_the_uniform_plan_defaults_and_its_section():
    plan = uniform()
    assert plan.name == "bspu" and plan.checkpoint_cls.__name__ == "SimpleCheckpoint"
    assert {k: plan.config[k] for k in ("high_ratio", "low_ratio", "steps", "method", "layer_getter_pattern",
                                        "multiple", "capacity", "compression_rate_threshold")} == {
        "high_ratio": 0.8, "low_ratio": 0.2, "steps": 5, "method": "l2_norm", "layer_getter_pattern": "g_il",
        "multiple": 2, "capacity": 2, "compression_rate_threshold": 0.01}
    plan = uniform(steps=3, method="l1_norm")
    assert (plan.steps, plan.method) == (3, "l1_norm")


@pytest.mark.parametrize("section, ratios", [
    ({}, np.linspace(0.2, 0.8, 31)),
    ({"steps": 1}, [0.2]),
    ({"steps": 0}, []),
    ({"steps": 2, "low_ratio": 0.1, "high_ratio": 0.4}, [0.1, 0.25, 0.4]),
])
def test_the_uniform_search_space(section, ratios):
    space, trainer = uniform(**section).prepare_plan()
    np.testing.assert_allclose(space, ratios)
    assert trainer.params["eval_func"] is len and trainer.params["epochs"] == 4


def test_the_default_space_starts_in_its_middle_at_0_5():
    space, _ = uniform().prepare_plan()
    assert space[15] == pytest.approx(0.5) and space[1] == pytest.approx(0.22)


def test_the_space_of_the_most_steps_is_computed_where_probed():
    space, _ = uniform(steps=62).prepare_plan()  # 2^62 - 1 ratios: no memory holds them
    assert len(space) == 2 ** 62 - 1 and space[2 ** 61 - 1] == pytest.approx(0.5)


@pytest.mark.parametrize("steps, error", [(-1, ValueError), (63, OverflowError), (True, TypeError),
                                          ("5", TypeError), (5.0, TypeError)])
def test_a_bad_number_of_steps_is_refused_by_name(steps, error):
    with pytest.raises(error, match="steps"):
        uniform(steps=steps).prepare_plan()
