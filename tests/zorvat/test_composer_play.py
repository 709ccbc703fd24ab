"""`Composer.play` with a scripted reference profiler and a scripted composition:
the profiler it attaches, the status keys it needs, the targets it writes, the
final touch it picks, the verdict and the second best."""
import numpy as np
import pytest

from zorvat import composer as composer_module
from zorvat.composer import Composer
from zorvat.errors import ZUserError
from zorvat.run_context import RunContext

from helpers import composer_doubles as cd
from helpers.forge_doubles import debug_lines
from helpers.plan_doubles import failed_training


class Scripted(Composer):
    """A composer whose composition hands back `result` and records what it was given."""
    result = None

    def compose_masterpiece(self, plan_config):
        self.plan_config = plan_config
        self.seen = (self.optimization, self.final_touch, dict(self.config))
        return self.result


def config(optimization="compression", **extra):
    return {"optimization": optimization, "eval_key": "acc", "eval_func": len, "eval_split": "test",
            "device": "cpu", "delta": 0.1, **extra}


def composer(conf, reference=None, best=None, second=None, functions=None, run=None):
    c = Scripted("framework", cd.splits(batch_size=16), reference or cd.model(0.9, 100, 1.0, "reference", 0),
                 conf, functions, run=run)
    c.result = (best or cd.model(0.85, 50, 0.5, "best"), second)
    return c


def lines_of(c):
    with debug_lines(composer_module.logger) as logged:
        out = c.play()
    return out, logged


# ------------------------------------------------------------------- profiling


@pytest.mark.parametrize("key, unit", [("accuracy", ""), ("mAP", "mAP")])
def test_the_reference_profiler_measures_the_configured_metric_once(monkeypatch, key, unit):
    made = []
    monkeypatch.setattr(composer_module, "ComputeEvalMetric", lambda **kw: made.append(kw) or "metric function")
    first, second = (lambda *a: 1), (lambda *a: 2)
    c = composer(config(eval_key=key), functions=[first, second])
    reference = c.model
    _, logged = lines_of(c)

    assert made == [{"func": len, "default_split": "test", "key": key, "unit_name": unit}]
    assert reference.profiled_with == (c.ds, "metric function")
    assert reference.profiler.registered == [("metric function", None), (first, True), (second, True)]
    assert [text for level, text in logged if text.startswith("Injecting")] == [
        "Injecting user-defined profiler function '{}'".format(f) for f in (first, second)]
    assert reference.profiler.measured == [{"device": "cpu", "print_mode": "info", "recompute": True,
                                            "short_print": True, "batch_size": 32}]


def test_no_profiler_function_registers_the_metric_alone():
    c = composer(config())
    _, logged = lines_of(c)
    assert c.profiler_functions == () and len(c.model.profiler.registered) == 1
    assert not [text for _, text in logged if text.startswith("Injecting")]


@pytest.mark.parametrize("mode, keys, message", [
    ("compression", ("eval_metric", "execution_time"),
     "Zorvat requires status key(s) '{'model_size'}' missing from Profiler's keys "
     "'('eval_metric', 'execution_time')'"),
    ("latency", ("eval_metric", "model_size"),
     "Zorvat requires status key(s) '{'execution_time'}' missing from Profiler's keys "
     "'('eval_metric', 'model_size')'"),
    ("quantization", ("model_size",),
     "Zorvat requires status key(s) '{'eval_metric', 'execution_time'}' missing from Profiler's keys "
     "'('model_size',)'"),
    ("custom", ("eval_metric",),
     "Zorvat requires status key(s) '{'execution_time'}' missing from Profiler's keys '('eval_metric',)'"),
])
def test_a_profiler_without_the_mode_s_status_keys_is_a_user_error(mode, keys, message):
    reference = cd.Model(label="reference", keys=keys)
    conf = config(mode)
    c = composer(conf, reference=reference)
    with pytest.raises(ZUserError) as raised:
        c.play()
    assert str(raised.value) == message
    assert c.optimization == mode and reference.profiler.measured == [] and "target" not in conf


# --------------------------------------------------------------------- targets


@pytest.mark.parametrize("metric, delta, extra, target, ref_target", [
    (0.9, 0.5, {"delta_tol": 0.1}, 0.9 - (0.5 + 0.5 * 0.1), 0.9 - 0.5),
    (0.9, 0.5, {}, 0.9 - 0.5, 0.9 - 0.5),
    (0.9, 0, {"delta_tol": 0.1}, 0.9, 0.9),
    (0.9, -0.05, {}, 0.9 + 0.05, 0.9 + 0.05),
    (0.5, 0.5, {"delta_tol": 0.5}, 0.5 - (0.5 + 0.25), 0.0),  # ref_target 0 passes; the widened one may be below
])
def test_targets_are_the_reference_metric_less_delta_widened_by_the_tolerance(metric, delta, extra, target,
                                                                              ref_target):
    conf = config(delta=delta, **extra)
    c = composer(conf, reference=cd.model(metric, 100, 1.0, "reference", 0))
    _, logged = lines_of(c)
    assert conf["target"] == target and conf["ref_target"] == ref_target
    assert c.seen[2]["target"] == target  # written before the plans run
    changed = [text for level, text in logged if text.startswith("Target changed")]
    if "delta_tol" in extra:
        assert changed == ["Target changed from {} to {} with delta tolerance {}".format(
            ref_target, target, extra["delta_tol"])]
    else:
        assert changed == []


def test_a_negative_target_is_a_user_error_before_any_plan():
    conf = config(eval_key="accuracy", delta=0.6, delta_tol=0.1)
    c = composer(conf, reference=cd.model(0.5, 100, 1.0, "reference", 0))
    with pytest.raises(ZUserError) as raised:
        c.play()
    assert str(raised.value) == (
        "Computed target is negative and there is therefore nothing to optimize. Please provide a lower "
        "delta.(test accuracy=0.500000, delta=0.600000, target=-0.100000)")
    assert conf["target"] == conf["ref_target"] == 0.5 - 0.6
    assert c.final_touch is None and not hasattr(c, "plan_config")


NOT_FINITE = ("; a sample or label of that split that holds NaN or infinity gives one, as does a model that "
              "overflows on it")


@pytest.mark.parametrize("metric, shown, hint", [(None, "None (NoneType)", ""), ("0.9", "'0.9' (str)", ""),
                                                 ([0.9], "[0.9] (list)", ""), (float("nan"), "nan (float)", NOT_FINITE),
                                                 (np.float32("-inf"), "np.float32(-inf) (float32)", NOT_FINITE)])
def test_a_reference_metric_that_is_no_number_is_a_user_error_before_any_plan(metric, shown, hint):
    c = composer(config(), reference=cd.model(metric, 100, 1.0, "reference", 0))
    with pytest.raises(ZUserError) as raised:
        c.play()
    assert str(raised.value) == (
        f"The evaluation function (eval_func) gave {shown} for the reference on the split 'test': it must return "
        "one finite number, or a dict holding it under eval_key 'acc'" + hint)
    assert not hasattr(c, "plan_config")


def test_a_numpy_scalar_metric_sets_the_targets():
    c = composer(config(), reference=cd.model(np.float64(0.9), 100, 1.0, "reference", 0))
    c.play()
    assert c.config["target"] == pytest.approx(0.8)


def test_a_target_without_delta_is_a_user_error_before_any_plan():
    # The configuration check accepts a `target` alone; the targets are derived from `delta`.
    conf = config(target=0.8)
    del conf["delta"]
    c = composer(conf)
    with pytest.raises(ZUserError, match="gives no 'delta'"):
        c.play()
    assert not hasattr(c, "plan_config")


@pytest.mark.parametrize("extra, touch", [({}, None), ({"bn_fusion": False}, None), ({"bn_fusion": True}, "bn_fuse")])
def test_batch_norm_fusion_is_the_final_touch(extra, touch):
    c = composer(config("latency", **extra))
    c.play()
    assert c.seen[:2] == ("latency", touch)
    assert c.plan_config == {"custom": {}, "bsd": {}, "bsc": {}, "bsp": {}}


# ------------------------------------------------------------------ the verdict


REFERENCE = (0.9, 100, 1.0)  # metric, size, time; delta 0.1 gives the target 0.8


@pytest.mark.parametrize("mode, best, extra, masterpiece", [
    ("compression", (0.85, 50, 2.0, 3), {}, True),
    ("compression", (0.8, 50, 2.0, 3), {}, True),            # the target itself passes
    ("compression", (0.85, 100, 0.5, 3), {}, False),         # as large as the reference
    ("compression", (0.79, 50, 0.5, 3), {}, False),
    ("compression", (0.795, 50, 0.5, 3), {"delta_tol": 0.1}, True),  # the widened target decides
    ("latency", (0.85, 200, 0.5, 3), {}, True),
    ("latency", (0.85, 50, 1.0, 3), {}, False),              # as slow as the reference
    ("latency", (0.7, 50, 0.5, 3), {}, False),
    ("quantization", (0.85, 200, 2.0, 3), {}, True),
    ("quantization", (0.79, 50, 0.5, 3), {}, False),         # below the target: no success in any mode
    ("custom", (0.81, 200, 2.0, 3), {}, True),
    ("custom", (0.5, 50, 0.5, 3), {}, False),
    ("latency", (0.9, 100, 0.5, 0), {}, False),              # unchanged: timing noise made it "faster"
    ("quantization", (0.9, 100, 1.0, 0), {}, False),
    ("compression", (0.85, 50, 1.0, 0), {}, False),
])
def test_the_verdict(mode, best, extra, masterpiece):
    metric, size, time, changes = best
    c = composer(config(mode, **extra), best=cd.model(metric, size, time, "best", changes))
    best_model, verdict, _ = c.play()
    assert verdict is masterpiece
    assert best_model.name == best_model.profiler.name == "Optimized Model"
    # A time no verdict reads is shown only: its rounds stop at a spread of a tenth.
    shown = {} if mode == "latency" else {"timing": {"max_spread": 0.1}}
    assert best_model.profiler.compared == [(c.model.profiler, {"device": "cpu", "print_mode": "info",
                                                                "recompute": True, "short_print": True,
                                                                "batch_size": 32, **shown})]


# The side-by-side time decides "latency", whatever the two lone figures said; the reference's time the
# verdict and the summary read is the one taken beside the best model.
@pytest.mark.parametrize("status_time, timing, masterpiece, verdict", [
    (0.5, cd.Timing(0.97, 0.08, "undecided"), False, "target kept; too busy a machine to tell whether it is faster"),
    # The verdict gives the measurement's own reason: here a result too near its reference's time.
    (0.5, cd.Timing(1.012, 0.043, "undecided", why="too close to the reference's time{} to tell"), False,
     "target kept; too close to the reference's time to tell whether it is faster"),
    (0.5, cd.Timing(1.0, 0.02, "same"), False, "nothing gained over the reference"),
    (1.5, cd.Timing(0.6, 0.05, "faster"), True, "target met"),
])
def test_a_latency_verdict_is_drawn_from_the_side_by_side_time(status_time, timing, masterpiece, verdict):
    best = cd.model(0.85, 50, status_time, "best")
    best.profiler.timing = timing
    c = composer(config("latency"), best=best)
    (_, met, _), logged = lines_of(c)
    assert met is masterpiece and c.outcome["verdict"] == verdict
    assert c.outcome["reference"]["execution_time"] == timing.reference_ms
    assert c.outcome["time_side_by_side"]["ratio"] == timing.ratio
    warnings = [text for level, text in logged if level == "WARNING"]
    if timing.verdict == "undecided":
        assert warnings == ["The result keeps the target (acc 0.8500 against the target 0.8000); " + timing.why() +
                            " than the reference: measured side by side it took " + timing.share_text() +
                            "'s time over 9 rounds; run() returns the best model found, although it does not "
                            "meet the goal of the mode"]
    elif not masterpiece:
        assert "measured side by side it took 100.0% +/- 2.0% of the reference's time" in warnings[0]


def test_the_reference_handed_back_is_named_compared_with_itself_and_no_masterpiece():
    reference = cd.model(0.9, 100, 1.0, "reference", 0)
    c = composer(config(), reference=reference)
    c.result = (reference, None)
    best, masterpiece, second = c.play()
    assert best is reference and masterpiece is False and second is None
    assert reference.name == reference.profiler.name == "Optimized Model"
    assert reference.profiler.compared[0][0] is reference.profiler


# A search never keeps a step whose training failed; were its best one, the reference would come back.
@pytest.mark.parametrize("mode, returned", [
    ("compression", "the reference model, unchanged: no candidate met the target"),
    ("latency", "the reference model, unchanged: no candidate met the target"),
    ("custom", "the model you configured"),
    ("quantization", "the model you configured"),
])
def test_a_best_whose_training_failed_never_meets_the_target_whatever_its_metric(mode, returned):
    run = RunContext()
    best = failed_training(run, cd.model(0.85, 50, 0.5, "best"))
    c = composer(config(mode), best=best, run=run)
    (result, masterpiece, _), logged = lines_of(c)
    assert masterpiece is False and c.outcome["returned"] == returned
    assert result is (best if mode in ("custom", "quantization") else c.model)
    assert c.outcome["verdict"] == "target NOT met: its training failed"
    [warning] = [line for level, line in logged if level == "WARNING"]
    assert " failed: its loss __loss__ became nan, so the result does not count as meeting the target (acc " in warning
    assert warning.endswith("; run() returns " + returned), warning


# ------------------------------------------------------------------ second best


@pytest.mark.parametrize("second_metric, survives", [(0.9 - 2 * 0.1, True), (0.9 - 2 * 0.1 - 1e-9, False)])
def test_the_second_best_survives_at_twice_delta_below_the_reference(second_metric, survives):
    second = cd.model(second_metric, 40, 0.6, "second")
    c = composer(config(delta_tol=0.5), second=second)
    (_, masterpiece, kept), logged = lines_of(c)
    # Only what the rule reads is measured: no lone time of the second best, which its timing takes again.
    assert masterpiece and second.profiler.measured == []
    assert second.profiler.computed == [("eval_metric", {"device": "cpu"}), ("model_size", {"device": "cpu"})]
    found = ("INFO", "Zorvat also found a second best model") in logged
    # Only a second best that is one is timed, in the result's rounds.
    assert ("beside" in c.result[0].profiler.compared[0][1]) is survives
    if survives:
        assert kept is second and found
        assert second.name == second.profiler.name == "Second Model"
        assert second.profiler.compared == [(c.model.profiler, {"device": "cpu", "print_mode": "info",
                                                                "recompute": False, "short_print": True,
                                                                "batch_size": 32})]
    else:
        assert kept is None and not found and second.name == "second" and second.profiler.compared == []


# The rule reads the metric and size the search step measured on the second best where its tracker holds them
# for these very weights (the second best's profiler then holds them for its line: nothing is measured again),
# else it measures them. Its time is never taken from the step: it is taken beside the reference's.
@pytest.mark.parametrize("held, survives", [
    ({"eval_metric": 0.75, "model_size": 40, "execution_time": 9.0}, True),
    (None, False),
])
def test_the_second_best_rule_reads_the_figures_its_step_measured_on_its_weights(monkeypatch, held, survives):
    best, second = cd.model(0.85, 50, 0.5, "best"), cd.model(0.65, 40, 0.6, "second")
    classes = cd.plans([], bsp=cd.Script(best=best, second=second, held=held))
    for name in ("BsdPlan", "BscPlan", "BspUniformPlan"):
        monkeypatch.setattr(composer_module, name, classes[name])
    c = Composer("framework", cd.splits(batch_size=16), cd.model(0.9, 100, 1.0, "reference", 0),
                 config("latency", task_type="classification"), run=None)
    (_, masterpiece, kept), logged = lines_of(c)
    assert masterpiece and (kept is second) is survives
    assert second.profiler.measured == []
    # The tracker came with the composition, and went with play: the composer holds no model of the run.
    assert not [name for name, value in vars(c).items() if "tracker" in name or value is second]
    if held:
        assert second.profiler.computed == [] and second.profiler.held == [{"eval_metric": 0.75, "model_size": 40}]
        assert second.profiler.status["execution_time"] != 9.0
    else:
        assert [key for key, _ in second.profiler.computed] == ["eval_metric", "model_size"]
        assert ("DEBUG", "The search's second best is no second best (its metric 0.65 is further than twice "
                         "delta from the reference's 0.9): the best is written again as the second best") in logged


# The second best's time is shown, never decided on: it is timed in the result's own rounds (the profiler's
# `beside`), against the same readings of the reference, and its comparison then takes no rounds of its own.
# Where those rounds did not time it, its comparison asks for a timing of its own (never a lone time beside one
# taken side by side); where the result's time was not taken side by side, neither is its.
@pytest.mark.parametrize("in_rounds, timing", [(True, None), (False, {}), (None, None)])
def test_the_second_best_is_timed_in_the_results_rounds(in_rounds, timing):
    best, second = cd.model(0.85, 50, 0.5, "best"), cd.model(0.75, 40, 0.4, "second")
    if in_rounds is not None:
        beside = cd.Timing(0.45, 0.3, "undecided") if in_rounds else None
        best.profiler.timing = cd.Timing(0.6, 0.05, "faster", beside=beside)
    c = composer(config("latency"), best=best, second=second)
    (_, masterpiece, kept), _ = lines_of(c)
    assert masterpiece and kept is second
    assert best.profiler.compared[0][1]["beside"] is second.profiler
    assert second.profiler.compared[0][1].get("timing") == timing
    if in_rounds:
        assert second.profiler.side_by_side is best.profiler.timing.beside


@pytest.mark.parametrize("second_metric, survives", [(0.75, True), (0.65, False)])
def test_without_a_masterpiece_the_second_best_meets_the_same_bar(second_metric, survives):
    # The best missed its target: a second best far below it is no model to hand out either.
    second = cd.model(second_metric, 60, 0.6, "second")
    c = composer(config(), best=cd.model(0.85, 100, 1.0, "best"), second=second)
    (_, masterpiece, kept), logged = lines_of(c)
    assert masterpiece is False and [key for key, _ in second.profiler.computed] == ["eval_metric", "model_size"]
    assert (kept is second) is survives and (("INFO", "Zorvat also found a second best model") in logged) is survives


# A search may hand over a second best that a later one left behind (level 2's b search, deepsearch's cooking
# keep a smaller best than the one it was met beside): whatever search found it, it is one only when it missed
# the target, is smaller than the best and lies within twice delta of the reference; else the best is written
# again as the second best.
@pytest.mark.parametrize("direction, best, second, why", [
    ("greater", (0.85, 50), (0.75, 40), None),
    ("greater", (0.85, 50), (0.75, 60), "it holds 60 parameters, the best 50"),
    ("greater", (0.85, 50), (0.75, 50), "it holds 50 parameters, the best 50"),
    ("greater", (0.85, 50), (0.8, 40), "it meets the target"),
    ("greater", (0.85, 50), (0.65, 40), "its metric 0.65 is further than twice delta from the reference's 0.9"),
    ("lower", (0.35, 50), (0.45, 40), None),
    ("lower", (0.35, 50), (0.45, 60), "it holds 60 parameters, the best 50"),
    ("lower", (0.35, 50), (0.4, 40), "it meets the target"),
])
def test_the_second_best_missed_the_target_and_is_smaller_than_the_best(direction, best, second, why):
    reference = cd.model(0.9 if direction == "greater" else 0.3, 100, 1.0, "reference", 0)
    conf = config() if direction == "greater" else lower_is_better()
    offered = cd.model(second[0], second[1], 0.6, "second")
    c = composer(conf, reference=reference, best=cd.model(*best, 0.5, "best"), second=offered)
    with debug_lines(composer_module.logger) as logged:
        _, masterpiece, kept = c.play()
    assert masterpiece and (kept is offered) is (why is None)
    dropped = [text for level, text in logged if text.startswith("The search's second best is no second best")]
    assert dropped == ([] if why is None else [
        "The search's second best is no second best (%s): the best is written again as the second best" % why])


def test_a_composition_that_is_not_a_pair_passes_out():
    c = composer(config())
    c.result = (cd.model(),)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        c.play()


# ------------------------------------------------------------- held-out figures


@pytest.mark.parametrize("eval_split, splits, measured", [
    ("val", ("train", "val", "test"), True),
    ("test", ("train", "val", "test"), False),   # the decisions were made on it: nothing held out
    ("val", ("train", "val"), False),           # no test split to report on
])
def test_a_run_decided_on_another_split_reports_both_models_on_test(eval_split, splits, measured):
    calls = []

    def metric(native, loader, device=None):
        calls.append((native, loader, device))
        return {"acc": {"the reference": 0.8, "the best": 0.7}[native]}

    ds = {name: cd.Loader(16 if name == "train" else 1) for name in splits}
    reference, best = cd.model(0.9, 100, 1.0, "reference", 0), cd.model(0.85, 50, 0.5, "best")
    reference.native_model, best.native_model = "the reference", "the best"
    c = Scripted("framework", ds, reference, config(eval_split=eval_split, eval_func=metric), run=None)
    c.result = (best, None)
    c.play()
    assert c.outcome["eval_split"] == eval_split
    if measured:
        assert c.outcome["held_out"] == {"split": "test", "reference": 0.8, "result": 0.7}
        assert calls == [("the reference", ds["test"], "cpu"), ("the best", ds["test"], "cpu")]
    else:
        assert c.outcome["held_out"] is None and calls == []


def decided_on_val(conf, reference, best, on_test, run=None):
    """A composer that decides on "val" and measures both models on "test" as `on_test` has them."""
    key = conf["eval_key"]

    def metric(native, loader, device=None):
        return {key: on_test[native]}

    ds = {"train": cd.Loader(16), "val": cd.Loader(1), "test": cd.Loader(1)}
    reference.native_model, best.native_model = "the reference", "the best"
    c = Scripted("framework", ds, reference, {**conf, "eval_split": "val", "eval_func": metric}, run=run)
    c.result = (best, None)
    return c


# The warning follows the decision split's figure, not the verdict: every result that met the target there is
# handed back as a model, and "test" tells how far it can be trusted.
@pytest.mark.parametrize("mode, best, timing, on_test, verdict, warned", [
    ("compression", (0.85, 50), None, 0.69, "target met", True),     # lost 0.11 on "test", more than delta 0.1
    ("compression", (0.85, 50), None, 0.71, "target met", False),    # lost less than delta
    ("compression", (0.85, 50), None, 0.70, "target met", False),    # lost delta itself (0.8 - 0.7 > 0.1 in floats)
    ("compression", (0.85, 50), None, None, "target met", False),    # a metric that is no number
    ("latency", (0.85, 50), cd.Timing(0.97, 0.08, "undecided"), 0.69,
     "target kept; too busy a machine to tell whether it is faster", True),
    ("latency", (0.85, 50), cd.Timing(1.0, 0.02, "same"), 0.69, "nothing gained over the reference", True),
    ("compression", (0.85, 150), None, 0.69, "nothing gained over the reference", True),  # larger
    ("custom", (0.85, 150), None, 0.69, "target met", True),
    ("compression", (0.79, 50), None, 0.69, "target NOT met", False),  # missed the target on "val" itself
    ("custom", (0.79, 150), None, 0.69, "target NOT met", False),
])
def test_a_result_that_met_the_target_but_loses_more_than_delta_on_test_is_warned_of(mode, best, timing, on_test,
                                                                                    verdict, warned):
    reference, best = cd.model(0.9, 100, 1.0, "reference", 0), cd.model(best[0], best[1], 0.5, "best")
    best.profiler.timing = timing
    c = decided_on_val(config(mode), reference, best, {"the reference": 0.8, "the best": on_test})
    assert c.play()[0] is best and c.outcome["verdict"] == verdict
    if warned:
        assert c.outcome["held_out_warning"] == (
            'Warning: on "test", held out from the decisions, the result lost 0.1100 of acc (reference 0.8000, '
            'result 0.6900), more than delta 0.1, although it met the target on "val": the decision split does '
            'not stand for the data; a larger decision split (full_trainer.eval_split) usually helps')
    else:
        assert c.outcome["held_out_warning"] is None


# A NaN sample in "test" (or an evaluation that gives NaN there) leaves "nan" in the figures above the warning:
# said, whatever the verdict, so that it is not read as a figure of the model.
@pytest.mark.parametrize("mode, best, on_test, models", [
    ("compression", 0.85, (float("nan"), float("nan")), "the reference and the result, which says nothing of either model"),
    ("compression", 0.85, (0.8, float("nan")), "the result, which says nothing of it"),
    ("custom", 0.79, (float("inf"), 0.7), "the reference, which says nothing of it"),   # target NOT met
    ("latency", 0.85, (0.8, float("-inf")), "the result, which says nothing of it"),
])
def test_a_held_out_figure_that_is_not_finite_is_warned_of(mode, best, on_test, models):
    reference, best = cd.model(0.9, 100, 1.0, "reference", 0), cd.model(best, 50, 0.5, "best")
    c = decided_on_val(config(mode), reference, best, {"the reference": on_test[0], "the best": on_test[1]})
    c.play()
    assert c.outcome["held_out_warning"] == (
        'Warning: on "test", held out from the decisions, the evaluation gave a figure that is not finite for '
        + models + ': a sample or label of that split holds NaN or infinity, or the evaluation function gives one '
        'on it')


def test_a_result_whose_training_failed_is_never_said_to_have_met_the_target_on_the_decision_split():
    run = RunContext()
    reference, best = cd.model(0.9, 100, 1.0, "reference", 0), failed_training(run, cd.model(0.85, 50, 0.5, "best"))
    c = decided_on_val(config("custom"), reference, best, {"the reference": 0.8, "the best": 0.69}, run=run)
    assert c.play()[0] is best
    assert c.outcome["verdict"] == "target NOT met: its training failed" and c.outcome["held_out_warning"] is None


# ------------------------------------------------------- a metric where lower is better


def lower_is_better(mode="compression", **extra):
    return config(mode, eval_key="mse", full_trainer={"best_value": "lower"}, **extra)


# The reference's error 0.3 with delta 0.1 and delta_tol 0.1: the target is 0.41, above the reference.
@pytest.mark.parametrize("mode, result, on_test, verdict, warned", [
    ("compression", 0.2, 0.3, "target met", False),          # better than the reference
    ("compression", 0.41, 0.35, "target met", False),        # the target itself passes
    ("compression", 0.42, 0.35, "target NOT met", False),    # above the target
    ("custom", 2.4, 0.35, "target NOT met", False),          # eight times the reference's error
    ("custom", 0.35, 0.45, "target met", True),              # rose by 0.15 on "test", more than delta
    ("custom", 0.35, 0.15, "target met", False),             # better on "test"
])
def test_a_metric_where_lower_is_better_is_judged_against_a_target_above_the_reference(mode, result, on_test,
                                                                                      verdict, warned):
    c = decided_on_val(lower_is_better(mode, delta_tol=0.1), cd.model(0.3, 100, 1.0, "reference", 0),
                       cd.model(result, 50, 0.5, "best"), {"the reference": 0.3, "the best": on_test})
    (_, met, _), logged = lines_of(c)
    assert c.config["ref_target"] == pytest.approx(0.4) and c.config["target"] == pytest.approx(0.41)
    assert c.outcome["verdict"] == verdict and met is (verdict == "target met")
    assert c.outcome["best_value"] == "lower"
    missed = [text for level, text in logged if level == "WARNING" and "misses the target" in text]
    assert bool(missed) is (verdict != "target met"), logged
    rose = ('Warning: on "test", held out from the decisions, the result\'s mse rose by 0.1500 (reference 0.3000, '
            'result 0.4500), more than delta 0.1, although it met the target on "val": the decision split does '
            'not stand for the data; a larger decision split (full_trainer.eval_split) usually helps')
    assert c.outcome["held_out_warning"] == (rose if warned else None)


@pytest.mark.parametrize("second_metric, survives", [(0.3 + 2 * 0.1, True), (0.3 + 2 * 0.1 + 1e-9, False)])
def test_a_second_best_where_lower_is_better_survives_at_twice_delta_above_the_reference(second_metric, survives):
    second = cd.model(second_metric, 40, 0.6, "second")
    c = composer(lower_is_better(), reference=cd.model(0.3, 100, 1.0, "reference", 0),
                 best=cd.model(0.35, 50, 0.5, "best"), second=second)
    _, masterpiece, kept = c.play()
    assert masterpiece and (kept is second) is survives


def test_a_direction_that_names_neither_is_refused_by_its_key():
    c = composer(config(full_trainer={"best_value": "less"}))
    with pytest.raises(ZUserError) as raised:
        c.play()
    assert str(raised.value) == ("full_trainer.best_value: 'less' (str) is not allowed; use one of 'greater', "
                                 "'lower'")


def test_the_outcome_lists_the_layers_the_result_changed_and_the_run_log_all_of_them():
    reference, best = cd.model(0.9, 100, 1.0, "reference", 0), cd.model(0.85, 50, 0.5, "best")
    best.describe_changes = lambda ref: ["conv1: 4 of 8 channels kept"] if ref is reference else []
    c = composer(config(), reference, best)
    with debug_lines(composer_module.logger) as logged:
        c.play()
    assert c.outcome["changes"] == ["conv1: 4 of 8 channels kept"]
    assert ("DEBUG", "The result changed these layers of the reference:\n  conv1: 4 of 8 channels kept") in logged
    # Models that cannot describe their changes cost the run nothing.
    c = composer(config())
    c.play()
    assert c.outcome["changes"] is None


def test_a_test_split_the_metric_cannot_read_costs_the_run_nothing():
    def metric(native, loader, device=None):
        raise KeyError("'labels'")

    ds = {"train": cd.Loader(16), "val": cd.Loader(1), "test": cd.Loader(1)}
    reference, best = cd.model(0.9, 100, 1.0, "reference", 0), cd.model(0.85, 50, 0.5, "best")
    reference.native_model = best.native_model = "native"
    c = Scripted("framework", ds, reference, config(eval_split="val", eval_func=metric), run=None)
    c.result = (best, None)
    with debug_lines(composer_module.logger) as logged:
        assert c.play()[:2] == (best, True)
    assert c.outcome["held_out"] is None
    assert ("WARNING", "The models could not be measured on the \"test\" split, which the summary reports beside "
                       "the \"val\" split: KeyError: \"'labels'\"") in logged


# ------------------------------------------------------------------ a metric on its bound


# Counts of 270 samples whose doubles miss the bound by their last place are on it as the user reads them,
# whichever the direction: 240 against 267/270 less 0.1, 87 against 60/270 plus 0.1 where lower is better. A
# sample beyond, or a hair beyond the rounding, misses it, and the warning shows the digits that tell the figures
# apart.
@pytest.mark.parametrize("direction, result, met, figures", [
    ("greater", 240 / 270, True, None),
    ("greater", 239 / 270, False, "acc 0.8852 against the target 0.8889"),
    ("greater", 240 / 270 - 1e-12, False, "acc 0.888888888888 against the target 0.888888888889"),
    ("greater", 241 / 270, True, None),
    ("lower", 87 / 270, True, None),
    ("lower", 88 / 270, False, "mse 0.3259 against the target 0.3222"),
    ("lower", 87 / 270 + 1e-12, False, "mse 0.322222222223 against the target 0.322222222222"),
    ("lower", 86 / 270, True, None),
])
def test_a_metric_on_the_target_meets_it_in_either_direction(direction, result, met, figures):
    reference = 267 / 270 if direction == "greater" else 60 / 270
    conf = config(delta_tol=0) if direction == "greater" else lower_is_better(delta_tol=0)
    c = composer(conf, reference=cd.model(reference, 100, 1.0, "reference", 0), best=cd.model(result, 50, 0.5))
    (_, masterpiece, _), logged = lines_of(c)
    assert masterpiece is met and c.outcome["verdict"] == ("target met" if met else "target NOT met")
    assert c.outcome["result_meets_target"] is met
    missed = [text for level, text in logged if level == "WARNING" and "misses the target" in text]
    assert len(missed) == (0 if met else 1), logged
    assert met or missed[0].startswith(f"The result misses the target: {figures}; run() returns "), missed


def single(count, of=100):
    """A count's share as a metric computed in float32 (torch's default dtype) and read as a Python number."""
    return float(np.float32(count / of))


def single_below(value, units):
    """`value`, a float32 figure, `units` float32 steps further from zero."""
    return float(np.float32(value) + np.float32(units) * np.spacing(np.float32(value)))


# A metric computed in float32 and its reference differ by float32's rounding, not double's: 70 of 100 against 80
# of 100 less 0.1 reads 0.69999999 against 0.70000001, and is on the target, whichever the direction; one sample
# further, or a figure further from it than float32's rounding, misses it. The held-out split's loss of exactly
# delta, in such figures, is within delta.
@pytest.mark.parametrize("direction, reference, result, met", [
    ("greater", single(80), single(70), True),
    ("greater", single(80), single(69), False),
    ("greater", single(80), single_below(single(70), -32), False),
    ("greater", single(30), single(20), True),
    ("lower", single(20), single(30), True),
    ("lower", single(20), single(31), False),
    ("lower", single(20), single_below(single(30), 32), False),
])
def test_a_float32_metric_on_the_target_meets_it(direction, reference, result, met):
    conf = config(delta_tol=0) if direction == "greater" else lower_is_better(delta_tol=0)
    figures = {"the reference": reference, "the best": result}
    c = decided_on_val(conf, cd.model(reference, 100, 1.0, "reference", 0), cd.model(result, 50, 0.5, "best"),
                       figures)
    c.play()
    assert c.outcome["verdict"] == ("target met" if met else "target NOT met")
    assert c.outcome["result_meets_target"] is met
    assert c.outcome["held_out_warning"] is None


# The second best lies within twice delta (0.05) of the reference: counts of 270 samples exactly twice delta
# away are, one sample further is not, whichever the direction.
@pytest.mark.parametrize("direction, second, survives", [
    ("greater", 240 / 270, True), ("greater", 239 / 270, False),
    ("lower", 87 / 270, True), ("lower", 88 / 270, False),
])
def test_a_second_best_exactly_twice_delta_from_the_reference_is_one(direction, second, survives):
    reference, best = (267 / 270, 265 / 270) if direction == "greater" else (60 / 270, 62 / 270)
    conf = config(delta=0.05, delta_tol=0) if direction == "greater" else lower_is_better(delta=0.05, delta_tol=0)
    offered = cd.model(second, 40, 0.6, "second")
    c = composer(conf, reference=cd.model(reference, 100, 1.0, "reference", 0), best=cd.model(best, 50, 0.5, "best"),
                 second=offered)
    (_, masterpiece, kept), logged = lines_of(c)
    assert masterpiece and (kept is offered) is survives
    assert (("INFO", "Zorvat also found a second best model") in logged) is survives
