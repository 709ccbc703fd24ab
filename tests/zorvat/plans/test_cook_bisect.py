"""The cooking temperature search on scripted cooked models: the temperatures it
cooks, what it trains, what the second-best tracker hears, the size gate, step
signatures in the result cache; the cooking plans' settings, their chef and
their estimates; the single-temperature plan's run."""
import numpy as np
import pytest

from zorvat.core.forge.forge import Forge
from zorvat.core.transmutation.cooking import RankCooking, UniformScale
from zorvat.core.transmutation.fission import Decomposer
from zorvat.plans import cook_bisect_plan
from zorvat.plans.plan import SimpleCheckpoint

from helpers import bisect_doubles as bd
from helpers import bsc_doubles as cd
from helpers.forge_doubles import debug_lines
from helpers.plan_doubles import cache_on  # noqa: F401

TARGET = 0.5


def run(plan):
    with debug_lines(cook_bisect_plan.logger) as lines:
        best = plan.run()
    return best, lines


def cooked(plan):
    return [t for t, _ in plan.chef.cooked]


def shrinking(metric_of):
    """Cooked models that shrink with the temperature (100 t against a working model of 100)."""
    return lambda t: (100 * t, metric_of(t))


@pytest.mark.parametrize("metric_of, temperatures, result", [
    (lambda t: 0.9, [0.5, 0.26, 0.14, 0.08], 0.08),                # every step accepted; 0.05 is never cooked
    (lambda t: TARGET, [0.5, 0.26, 0.14, 0.08], 0.08),             # a metric equal to the target is accepted
    (lambda t: 0.1, [0.5, 0.74, 0.86, 0.92, 0.95], "working"),     # every step rejected
    (lambda t: 0.9 if t > 0.3 else 0.1, [0.5, 0.26, 0.38, 0.32], 0.32),
])
def test_the_default_grid_of_31_temperatures(metric_of, temperatures, result):
    plan = cd.bsc_plan(shrinking(metric_of))
    working = plan.model
    best, lines = run(plan)
    assert cooked(plan) == pytest.approx(temperatures)
    assert all(isinstance(t, float) and type(t) is float for t in cooked(plan))
    assert plan.trainer.trained == cooked(plan)
    assert best is working if result == "working" else (best.value == pytest.approx(result) and best is not working)
    # Every pass cooks a fresh clone: the working model is never changed.
    assert all(model is not working for _, model in plan.chef.cooked) and working.value == "working"
    assert all(model.name == "Cooked Model" for _, model in plan.chef.cooked)

    debug = [text for level, text in lines if level == "DEBUG"]
    # 31 temperatures take up to 5 passes (every one rejected): that is the bound announced.
    assert debug[:2] == ["Starting BSC with 5 steps", "Step 1, Cooking model at 0.500000 temperature"]
    assert [text.split(":")[0] for level, text in lines if level == "USERINFO"] == [
        "Step %d of at most 5" % n for n in range(1, len(temperatures) + 1)]


def test_a_temperature_that_cooks_a_model_already_judged_is_not_trained_again():
    # 0.92 and 0.95 cook the same ranks: the fifth pass takes the fourth's judgement.
    plan = cd.bsc_plan(lambda t: (100 * min(t, 0.92), 0.1, "ranks" if t > 0.9 else t))
    _, lines = run(plan)
    assert cooked(plan) == pytest.approx([0.5, 0.74, 0.86, 0.92, 0.95])
    assert plan.trainer.trained == pytest.approx([0.5, 0.74, 0.86, 0.92])
    steps = [text for level, text in lines if level == "USERINFO"]
    assert steps[4] == ("Step 5 of at most 5: cooking temperature 0.9500 | the same model as step 4 (cooking "
                        "temperature 0.9200), not trained again | dropped: below the target"), steps


# Every candidate meets the target; 0.14 and 0.08 cook the same ranks as 0.26, whose model became the best: the
# same model again saves nothing over it, and its line says it is not used, as the threshold's rule has it, at
# any threshold (0: no smaller than the best, which it is).
@pytest.mark.parametrize("threshold, words", [
    (0.05, "not used: meets the target, but is not 5% smaller than the best model so far (26 parameters, step 2)"),
    (0.0, "not used: meets the target, but is no smaller than the best model so far (26 parameters, step 2)"),
])
def test_a_temperature_that_cooks_the_best_model_again_is_not_said_to_be_kept(threshold, words):
    plan = cd.bsc_plan(lambda t: (round(100 * max(t, 0.26)), 0.9, "ranks" if t < 0.3 else t),
                       compression_rate_threshold=threshold)
    best, lines = run(plan)
    steps = [text for level, text in lines if level == "USERINFO"]
    assert steps[2:] == ["Step %d of at most 5: cooking temperature %s | the same model as step 2 (cooking "
                         "temperature 0.2600), not trained again | %s" % (n, t, words)
                         for n, t in [(3, "0.1400"), (4, "0.0800")]], steps
    assert best.value == pytest.approx(0.26) and plan.trainer.trained == pytest.approx([0.5, 0.26])


# Each step line tells the run the most steps the search can still make, once it has taken the step's outcome:
# the last one tells none, before a line of the search's estimate could follow it.
@pytest.mark.parametrize("outcome, section, planned", [
    (shrinking(lambda t: 0.9), {}, 5),                              # every step kept: 4 of at most 5
    (shrinking(lambda t: 0.1), {}, 5),                              # every step dropped: all 5
    (lambda t: (100 * min(t, 0.92), 0.1, "ranks" if t > 0.9 else t), {}, 5),   # the last one not trained again
    (shrinking(lambda t: 0.9), {"temperature_resolution": 1}, 1),
])
def test_each_step_tells_the_run_how_many_can_still_come(outcome, section, planned):
    plan = cd.bsc_plan(outcome, run=bd.recording_run(), **section)
    run(plan)
    bd.told_left(plan.run_context, planned)


def test_the_tracker_hears_every_trained_model_in_pass_order():
    plan = cd.bsc_plan(shrinking(lambda t: 0.9 if t > 0.3 else 0.1))
    run(plan)
    calls = plan.second_best_tracker.calls
    assert [call for call, _ in calls] == ["set_solution", "update_2nd_best", "set_solution", "set_solution"]
    assert [t for _, t in calls] == pytest.approx([0.5, 0.26, 0.38, 0.32])
    plan = cd.bsc_plan(shrinking(lambda t: 0.1))
    run(plan)
    assert [call for call, _ in plan.second_best_tracker.calls] == ["update_2nd_best"] * 5


def test_a_trained_model_is_compared_with_the_reference_model_and_the_gate_measures_at_batch_size_1():
    plan = cd.bsc_plan(shrinking(lambda t: 0.9), config=bd.base_config(device="elsewhere",
                                                                        bsc={"temperature_resolution": 1}))
    plan.profiler_batch_size = 7
    best, _ = run(plan)
    [(other, options)] = best.profiler.compared
    assert other is plan.reference_model.profiler
    assert options == {"device": "elsewhere", "recompute": True, "print_mode": "debug", "batch_size": 7,
                       "final": False}
    [(_, cooked_model)] = plan.chef.cooked
    assert cooked_model.measured == [("model_size", "elsewhere", 1)]
    # By the gate, then by the judgement of the trained model that met the target.
    assert plan.model.measured == [("model_size", "elsewhere", 1)] * 2


@pytest.mark.parametrize("section, temperatures, steps", [
    ({"temperature_resolution": 1}, [0.05], 1),   # the one temperature is cooked: one step, announced
    ({"temperature_resolution": 1, "min_temperature": 0.3}, [0.3], 1),
    ({"temperature_resolution": 3, "min_temperature": 0.2, "max_temperature": 0.6}, [0.4], 2),  # 0.6 when rejected
    ({"temperature_resolution": 0}, [], 0),
])
def test_small_grids(section, temperatures, steps):
    plan = cd.bsc_plan(shrinking(lambda t: 0.9), **section)
    best, lines = run(plan)
    assert cooked(plan) == pytest.approx(temperatures)
    assert lines[0] == ("DEBUG", "Starting BSC with %d steps" % steps)
    assert plan.estimate_execution()[0] == steps
    if not temperatures:
        assert best is plan.model


@pytest.mark.parametrize("resolution, error", [(-1, ValueError), (True, TypeError), (31.0, TypeError),
                                               ("31", TypeError), (2 ** 64, OverflowError)])
def test_a_bad_resolution_is_refused_by_name(resolution, error):
    plan = cd.bsc_plan(shrinking(lambda t: 0.9), temperature_resolution=resolution)
    with pytest.raises(error, match="temperature_resolution"):
        plan.run()


def test_the_model_and_tracker_set_after_the_estimate_are_the_ones_searched():
    # The composer estimates first, then hands over the first phase's best model and its tracker.
    plan = cd.bsc_plan(shrinking(lambda t: 0.9), temperature_resolution=1)
    plan.estimate_execution()
    plan.model, plan.second_best_tracker = cd.CookedModel("phase one", size=100), bd.RecordingTracker()
    best = plan.run(use_cache=True)
    [(_, model)] = plan.chef.cooked
    assert model.name == "Cooked Model" and plan.model.value == "phase one"
    assert plan.second_best_tracker.calls == [("set_solution", 0.05)] and best.value == 0.05


# ------------------------------------------------------------------ size gate


@pytest.mark.parametrize("section, size, trained", [
    ({}, 100, False),                                     # no gain
    ({}, 95, True),                                       # a gain equal to the threshold passes
    ({}, 95.5, False),
    ({}, 120, False),                                     # larger than the working model
    ({"compression_rate_threshold": 0}, 100, True),       # 0 or less switches the gate off
    ({"compression_rate_threshold": -1}, 120, True),
])
def test_the_size_gate_on_one_pass(section, size, trained):
    plan = cd.bsc_plan(lambda t: (size, 0.9), temperature_resolution=1, **section)
    best, lines = run(plan)
    assert cooked(plan) == [0.05]
    assert plan.trainer.trained == ([0.05] if trained else [])
    assert len(plan.second_best_tracker.calls) == int(trained)
    assert (("DEBUG", "Compression threshold not met, moving more to left") in lines) is not trained
    assert (best is plan.model) is not trained


def test_when_cooking_saves_nothing_nothing_is_trained_and_the_working_model_is_returned():
    plan = cd.bsc_plan(lambda t: (100, 0.9))
    best, lines = run(plan)
    assert cooked(plan) == pytest.approx([0.5, 0.26, 0.14, 0.08])  # each skip moves left, as an acceptance does
    assert plan.trainer.trained == [] and plan.second_best_tracker.calls == []
    assert best is plan.model
    assert lines.count(("DEBUG", "Compression threshold not met, moving more to left")) == 4


# The estimate's low end counts the steps that must still train: with the gate on, every probe to come may be
# skipped (here all four are, in a tenth of a second), so none must; without it, the bisection's fewest passes.
# Before the search, the same count tells the run what the phase must train at the fewest.
@pytest.mark.parametrize("threshold, before, fewest", [(0.05, 0, [0, 0, 0, 0]), (0.0, 4, [3, 2, 1, 0])])
def test_the_steps_the_size_gate_may_skip_are_not_told_as_steps_that_must_train(threshold, before, fewest):
    plan = cd.bsc_plan(lambda t: (100, 0.9), run=bd.recording_run(), compression_rate_threshold=threshold)
    assert plan.fewest_training_steps() == before
    run(plan)
    assert plan.trainer.trained == ([] if threshold else pytest.approx([0.5, 0.26, 0.14, 0.08]))
    assert plan.run_context.fewest == fewest
    bd.told_left(plan.run_context, 5)


# Before the search, the gate's first probe is cooked once: where it is smaller than the working model by the
# threshold it trains, whatever follows, and the phase must train at least that one step; where the gate skips it,
# none. Either way the estimate's cooking leaves the search's own first cooking as it was.
@pytest.mark.parametrize("size, before", [(90, 1), (100, 0)], ids=["first probe trains", "gate skips it"])
def test_the_gates_first_probe_tells_whether_a_step_must_train(size, before):
    plan = cd.bsc_plan(lambda t: (size, 0.9), temperature_resolution=1, run=bd.recording_run())
    assert plan.fewest_training_steps() == before
    run(plan)
    assert plan.trainer.trained == ([0.05] if before else [])


def test_the_gate_compares_with_the_best_model_and_is_off_after_a_rejection():
    # 0.5 is accepted at size 50; 0.26 saves nothing over it and is skipped; 0.14 saves 20%
    # and fails; after the failure 0.2, which saves nothing, is trained all the same, but meeting the target
    # does not make it the best: it is no smaller than 0.5's model.
    sizes = {0.5: 50, 0.26: 50, 0.14: 40, 0.2: 50}
    metrics = {0.5: 0.9, 0.26: 0.9, 0.14: 0.1, 0.2: 0.9}
    plan = cd.bsc_plan(lambda t: (sizes[round(t, 2)], metrics[round(t, 2)]))
    best, lines = run(plan)
    assert cooked(plan) == pytest.approx([0.5, 0.26, 0.14, 0.2])
    assert plan.trainer.trained == pytest.approx([0.5, 0.14, 0.2])
    assert best.value == pytest.approx(0.5)
    assert [call for call, _ in plan.second_best_tracker.calls] == ["set_solution", "update_2nd_best"]
    assert [text for level, text in lines if level == "USERINFO"][-1].endswith(
        "| metric 0.9000, target 0.5000 | not used: meets the target, but is not 5% smaller than the best model "
        "so far (50 parameters, step 1)")


def test_a_cooking_replaces_the_model_it_started_from_only_when_smaller_by_the_threshold():
    # The model cooked is the first phase's result (100). 0.5 fails, so 0.74 is trained ungated; meeting the
    # target, it replaces that result only when it saves 5% of it. The later probes fail.
    for size, kept in [(96, False), (95, True)]:
        plan = cd.bsc_plan(lambda t: (size, 0.9) if round(t, 2) == 0.74 else (100 * t, 0.1))
        best, lines = run(plan)
        assert cooked(plan)[:2] == pytest.approx([0.5, 0.74])
        step_2 = [text for level, text in lines if level == "USERINFO"][1]
        if kept:
            assert best.value == pytest.approx(0.74) and step_2.endswith("| kept: meets the target")
        else:
            assert best is plan.model
            assert step_2.endswith("| not used: meets the target, but is not 5% smaller than the best model so far "
                                   "(100 parameters, the model the search started from)")
        assert [call for call, _ in plan.second_best_tracker.calls].count("set_solution") == int(kept)


def test_a_best_model_of_size_0_stops_the_search():
    plan = cd.bsc_plan(shrinking(lambda t: 0.9), working_size=0)
    with pytest.raises(ZeroDivisionError, match="model_size"):
        plan.run()


# ------------------------------------------------------------------ checkpoints


def test_steps_are_stored_under_their_temperature_and_found_again(cache_on):  # noqa: F811
    def recording(plan):
        signatures = []
        make = plan.checkpoint._make_signature
        plan.checkpoint._make_signature = lambda model, *args: signatures.append(make(model, *args)) or signatures[-1]
        return signatures

    first = cd.bsc_plan(shrinking(lambda t: 0.9 if t > 0.3 else 0.1))
    assert isinstance(first.checkpoint, SimpleCheckpoint)
    signatures = recording(first)
    run(first)
    assert [s.rsplit("__step=", 1)[1] for s in signatures] == ["0.50000", "0.26000", "0.38000", "0.32000"]
    assert all(s.startswith("ScriptedBscPlan_") and "__w=" in s and "__t=" in s for s in signatures)

    second = cd.bsc_plan(shrinking(lambda t: 0.9 if t > 0.3 else 0.1))
    best, _ = run(second)
    assert second.trainer.trained == [] and cooked(second) == cooked(first)
    assert best.value == pytest.approx(0.32)


# ------------------------------------------------------------------ errors


def test_a_run_needs_a_profiled_working_model():
    plan = cd.bsc_plan(shrinking(lambda t: 0.9))
    plan.model.profiler = None
    with pytest.raises(AssertionError, match="^Cannot run BSC if model is not profiler enabled$"):
        plan.run()
    assert plan.chef.cooked == []


@pytest.mark.parametrize("preparation, error, message", [
    (lambda p: (np.linspace(0, 1, 3), p.trainer), ValueError, r"not enough values to unpack \(expected 3, got 2\)"),
    (lambda p: 5, TypeError, "cannot unpack non-iterable int object"),
    (lambda p: ([0.5, (0.5, 0.4)], p.trainer, p.chef), TypeError, "each temperature of the grid"),
])
def test_a_bad_preparation_is_refused(preparation, error, message):
    plan = cd.bsc_plan(shrinking(lambda t: 0.9))
    plan._prepare_plan = lambda: preparation(plan)
    with pytest.raises(error, match=message):
        plan.run()


def test_errors_of_a_step_end_the_search():
    def broken(t):
        raise ValueError("broken cooking")

    plan = cd.bsc_plan(broken)
    with pytest.raises(ValueError, match="broken cooking"):
        plan.run()
    assert plan.trainer.trained == []


# ------------------------------------------------------------------ settings


def test_the_defaults_and_the_overrides():
    config = bd.base_config(finetune_policy={"type": None})
    plan = cd.bsc_plan(None, config=config)
    assert plan.name == "bsc" and plan.checkpoint_cls is SimpleCheckpoint
    assert {k: plan.config[k] for k in ("recipe", "scaling", "rank_multiple", "compression_rate_threshold",
                                        "temperature_resolution", "min_temperature", "max_temperature")} == {
        "recipe": "slicing", "scaling": "same", "rank_multiple": 2, "compression_rate_threshold": 0.05,
        "temperature_resolution": 31, "min_temperature": 0.05, "max_temperature": 0.95}
    assert (plan.N, plan.target, plan.min_temp, plan.max_temp, plan.device) == (31, 0.5, 0.05, 0.95, "cpu")
    assert (plan.recipe, plan.temperature, plan.compression_rate_threshold) == ("slicing", -1, 0.05)
    assert (plan.eval_func, plan.eval_key, plan.eval_split) == (len, "acc", "test")
    # The placeholder temperature is written into the caller's configuration; the policy leaves the plan's only.
    assert config["temperature"] == -1 and "finetune_policy" in config and "finetune_policy" not in plan.config
    temperatures, _, _ = plan.prepare_plan()
    np.testing.assert_allclose(temperatures, np.linspace(0.05, 0.95, 31))
    assert temperatures[15] == pytest.approx(0.5) and temperatures[1] == pytest.approx(0.08)

    config = bd.base_config(temperature_resolution=5, temperature=0.7,
                            bsc={"temperature_resolution": 7, "max_temperature": 0.8, "recipe": "slicing"})
    plan = cd.bsc_plan(None, config=config)
    assert (plan.N, plan.max_temp, plan.temperature) == (5, 0.8, 0.7)  # the top level wins over the section
    assert "bsc" not in config


@pytest.mark.parametrize("change, error, message", [
    (lambda c: c.pop("target"), AssertionError, "^config has no 'target'$"),
    (lambda c: c.update(target=None), TypeError, "^BSC Plan cannot be init without a 'target'$"),
    (lambda c: c.update(temperature_resolution=None), TypeError,
     "^BSC Plan cannot be init without a 'temperature_resolution$"),
    (lambda c: c.update(temperature=None), TypeError, "^Cooking Plan cannot be init without a temperature$"),
    (lambda c: c.update(recipe=None), TypeError, "^Cooking Plan cannot be init without a recipe$"),
    (lambda c: c.update(recipe="boiling"), AssertionError,
     "^recipe must be 'slicing' or 'decomposition', not 'boiling'$"),
    (lambda c: c.pop("device"), KeyError, "device"),
    (lambda c: c["full_trainer"].pop("eval_split"), KeyError, "eval_split"),
    (lambda c: c.pop("full_trainer"), KeyError, "Expected some 'full_trainer' in config"),
])
def test_a_bad_setting_fails_the_construction(change, error, message):
    config = bd.base_config()
    change(config)
    with pytest.raises(error, match=message):
        cd.bsc_plan(None, config=config)


def test_the_estimate_covers_the_whole_search():
    plan = cd.bsc_plan(None)
    with debug_lines(cook_bisect_plan.logger) as lines:
        steps, seconds = plan.estimate_execution()
    # 4 epochs x (5 steps x 2 s an epoch + 3 s of inference / every 2 epochs): 31 temperatures take up to 5 passes
    assert (steps, seconds) == (5, 46.0)
    [timed] = plan.trainer.timed
    assert timed is not plan.model and timed.value == "working"
    assert lines == [("DEBUG", "BSC estimation: 5 steps, 4 epochs per step, 2.000000 estimated epoch time, "
                               "3.000000 inference time (its first batches timed, scaled to the split), 2 eval freq")]

    del plan.config["full_trainer"]["eval_freq"]
    with pytest.raises(KeyError, match="eval_freq"):
        plan.estimate_execution()
    assert len(plan.trainer.timed) == 2  # timed before the missing key is found


# A deep search hands its cooking phase the epoch its factorisation phase timed on the same reference: taken where
# the cooking trains as that timing did (the same parameters), else timed again; a trainer without parameters to
# compare, or a timing that is no figure, is timed again.
@pytest.mark.parametrize("params, given, timed, epoch", [
    ({"epochs": 4, "lr": 0.1}, ({"epochs": 4, "lr": 0.1}, 5.0, 0.25), 0, 5.0),
    ({"epochs": 4, "lr": 0.1}, ({"epochs": 4, "lr": 0.2}, 5.0, 0.25), 1, 2.0),
    (None, ({"epochs": 4, "lr": 0.1}, 5.0, 0.25), 1, 2.0),
    ({"epochs": 4, "lr": 0.1}, ({"epochs": 4, "lr": 0.1}, None, 0.25), 1, 2.0),
])
def test_the_cooking_takes_a_timing_handed_to_it_where_it_trains_the_same(params, given, timed, epoch):
    plan = cd.bsc_plan(None)
    if params is not None:
        plan.trainer.params = params
    plan._given_timing = given
    plan.estimate_execution()
    assert len(plan.trainer.timed) == timed and plan.timed_epoch == epoch


# ------------------------------------------------------------------ the chef


def test_the_chef_of_the_slicing_recipe():
    plan = cd.cooking_plan(temperature=0.3, scaling="uniform", rank_multiple=4, decomposer="ignored")
    chef = plan._make_chef()
    assert isinstance(chef, RankCooking)
    assert (chef.backend, chef.temperature, chef.rank_multiple) == ("tensor_slicing", 0.3, 4)
    assert isinstance(chef.scaling, UniformScale) and chef.finetune_policy is None
    assert isinstance(chef.forge, Forge) and chef.forge is not plan._make_chef().forge


def test_the_chef_of_the_decomposition_recipe():
    from helpers.helper_doubles import FrameworkDouble

    forge = Forge(FrameworkDouble())
    plan = cd.cooking_plan(temperature=0.3, recipe="decomposition",
                           decomposer={"forge": forge, "a": 0.0, "b": 1.0, "rank_multiple": 4})
    chef = plan._make_chef()
    made = chef._decomposer
    assert chef.backend == "decomposition" and isinstance(made, Decomposer)
    assert (made.forge, made.a, made.b) == (forge, 0.0, 1.0)

    given = Decomposer(forge)
    plan.config["decomposer"] = given
    assert plan._make_chef()._decomposer is given


@pytest.mark.parametrize("setting, error, message", [
    ({"recipe": "decomposition"}, TypeError,
     "^A decomposition based cooking plan needs a decomposer or kwargs for a decomposer$"),
    ({"recipe": "decomposition", "decomposer": "tucker"}, TypeError, "needs a decomposer or kwargs"),
    ({"recipe": "decomposition", "decomposer": {"a": 0.0}}, TypeError, "forge"),  # the Decomposer's own error
    ({"recipe": "decomposition", "decomposer": {1: 0.0}}, TypeError, "keywords must be strings"),
    ({"scaling": "cubic"}, TypeError, "Unrecognized str cubic for TemperatureScale.factory"),
])
def test_a_chef_that_cannot_be_made(setting, error, message):
    plan = cd.cooking_plan(temperature=0.3, **setting)
    with pytest.raises(error, match=message):
        plan._make_chef()


def test_a_recipe_changed_after_construction_is_unknown():
    plan = cd.cooking_plan(temperature=0.3)
    plan.recipe = "boiling"
    with pytest.raises(ValueError, match="^Unknown recipe$"):
        plan._make_chef()


# ------------------------------------------------------------------ CookingPlan


def test_the_cooking_plan_cooks_its_own_model_once_and_trains_it():
    plan = cd.cooking_plan(temperature=0, finetune_policy={"type": None})  # any temperature is taken
    assert plan.temperature == 0 and "finetune_policy" not in plan.config
    assert plan.checkpoint_cls.__name__ == "NoneCheckpoint"
    chef, trainer = cd.ScriptedChef(lambda t: (50, 0.9), temperature=0.4), bd.RecordingTrainer(epoch_time=2.0)
    plan._prepare_plan = lambda: (trainer, chef)
    working = plan.model
    best = plan.run()
    [(t, model)] = chef.cooked
    assert model is working and working.value == 0.4  # cooked in place, no copy
    assert trainer.trained == [0.4] and best.status["eval_metric"] == 0.9


def test_the_cooking_plan_estimates_one_step_without_logging():
    plan = cd.cooking_plan(temperature=0.5)
    trainer = bd.RecordingTrainer(epoch_time=2.0)
    plan._prepare_plan = lambda: (trainer, None)
    plan.config["full_trainer"]["epochs"] = 3
    with debug_lines(cook_bisect_plan.logger) as lines:
        assert plan.estimate_execution() == (1, 6)
    assert lines == [] and trainer.timed[0] is not plan.model
    del plan.config["full_trainer"]["epochs"]
    with pytest.raises(KeyError, match="epochs"):
        plan.estimate_execution()


def test_the_cooking_plan_needs_a_temperature():
    with pytest.raises(TypeError, match="^Cooking Plan cannot be init without a temperature$"):
        cd.cooking_plan()
