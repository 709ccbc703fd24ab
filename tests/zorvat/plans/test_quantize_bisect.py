"""The quantization search: its settings and checks, the pivots each bisection
probes (biased or not, one pivot or both tied), how the patterns chain their
searches and report, the step that quantizes, trains and compares a clone, and
the estimate."""
import numpy as np
import pytest

from zorvat.plans import quantize_bisect_plan

from helpers import bisect_doubles as bd
from helpers import bsq_doubles as qd
from helpers.forge_doubles import debug_lines
from helpers.plan_doubles import cache_on  # noqa: F401
from helpers.quantization_doubles import settings_of

TARGET = qd.TARGET


def never(a, b):
    return 0.1


def always(a, b):
    return 0.9


def accept(a_from=0, b_from=0):
    """Keeps the target from these pivot values on."""
    return lambda a, b: 0.9 if a >= a_from and b >= b_from else 0.1


def debug_of(lines):
    return [text for level, text in lines if level == "DEBUG"]


# ---------------------------------------------------------------------- set-up

def test_defaults_and_where_each_setting_comes_from():
    plan = qd.scripted_bsq()
    assert plan.name == "bsq" and plan.checkpoint_cls.__name__ == "BsdCheckpoint"
    assert (plan.ab_pattern, plan.A, plan.B, plan.first_step_bias, plan.a_bin_quant, plan.b_bin_quant) == (
        "ba", 0, 1, True, "lsq_8", "lsq_2")
    assert plan.config["layer_getter_pattern"] == "g_il_dfo"
    assert type(plan.layer_getter).__name__ == "GraphGetter" and plan.layer_getter.view_type == "distance_from_outputs"
    assert (plan.device, plan.target, plan.eval_func, plan.eval_key, plan.eval_split) == ("cpu", 0.5, len, "acc",
                                                                                         "test")
    assert plan.best is plan.model

    # The section beats the defaults; the rest of the configuration, merged last, beats the section.
    config = bd.base_config(A=0.25, bsq={"A": 0.5, "B": 0.75, "ab_pattern": "a=b", "b_bin_quant": "lsq_2_inf"})
    plan = qd.scripted_bsq(config=config)
    assert (plan.A, plan.B, plan.ab_pattern, plan.b_bin_quant) == (0.25, 0.75, "a=b", "lsq_2_inf")
    assert "bsq" not in config


@pytest.mark.parametrize("pattern, accepted", [
    ("", True), ("a", True), ("b", True), ("ab", True), ("ba", True), ("a=b", True),
    (" b", False), ("B", False), ("b=a", False), ("aa", False), (None, False),
])
def test_only_six_patterns_are_accepted(pattern, accepted):
    if accepted:
        assert qd.scripted_bsq(ab_pattern=pattern).ab_pattern == pattern
        return
    with pytest.raises(ValueError) as refused:
        qd.scripted_bsq(ab_pattern=pattern)
    assert str(refused.value) == "Only ('', 'a', 'b', 'ab', 'ba', 'a=b') are accepted values for 'ab_pattern'"


@pytest.mark.parametrize("config, error, message", [
    ({"target": 0.5, "device": "cpu"}, KeyError, "Expected some 'full_trainer' in config"),
    ({"full_trainer": {}, "device": "cpu"}, AssertionError, ""),
    ({"full_trainer": {"eval_func": len}, "target": 0.5}, KeyError, "device"),
    ({"full_trainer": {"eval_func": len}, "target": 0.5, "device": "cpu"}, KeyError, "eval_key"),
])
def test_incomplete_configurations_are_refused(config, error, message):
    with pytest.raises(error) as refused:
        qd.scripted_bsq(config=config)
    assert message in str(refused.value)


def test_the_preparation_places_the_relative_bounds_on_the_view_once_per_run():
    plan = qd.tiny_bsq(A=0.25, B=0.75)
    first = plan.prepare_plan()
    assert first[:2] == (4, {"a": 1, "b": 3}) and first[2].params["eval_func"] is len
    assert plan.prepare_plan() is first
    with pytest.raises(KeyError):
        qd.tiny_bsq(b_bin_quant="lsq_4").prepare_plan()


# ----------------------------------------------------------------- the search

@pytest.mark.parametrize("bounds, selector, biased, outcome, probes, found", [
    # 10 values, biased: A first, then the lower middle of the rest.
    ((0, 10), "b", True, never, [0, 5, 7, 8, 9], None),
    ((0, 10), "b", True, always, [0], 0),
    ((0, 10), "b", True, accept(b_from=3), [0, 5, 2, 3], 3),
    ((0, 10), "b", False, accept(b_from=3), [4, 1, 2, 3], 3),
    ((0, 10), "b", False, never, [4, 7, 8, 9], None),
    ((4, 5), "b", True, always, [4], 4),                     # B = A + 1: one probe at A, biased or not
    ((4, 5), "b", False, never, [4], None),
    ((2, 9), "a", False, accept(a_from=5), [5, 3, 4], 5),    # the other pivot stays at its bound
])
def test_probe_sequences(bounds, selector, biased, outcome, probes, found):
    plan = qd.scripted_bsq(outcome)
    model, record = plan.binary_search(*bounds, selector, plan.trainer, biased=biased)
    A, B = bounds
    expected = [(p, B) if selector == "a" else (A, p) for p in probes]
    assert plan.probes == expected
    if found is None:
        assert model is plan.best and record == {"a": A, "b": B}
        assert {call for call, _ in plan.second_best_tracker.calls} == {"update_2nd_best"}
    else:
        assert model.value == (record["a"], record["b"]) == expected[probes.index(found)]
    assert [value for _, value in plan.second_best_tracker.calls] == expected


# Where lower is better (an error), a metric just above the target misses it.
@pytest.mark.parametrize("best_value, miss", [("greater", -1e-9), ("lower", 1e-9)])
def test_a_metric_equal_to_the_target_is_accepted_and_the_tracker_hears_every_step(best_value, miss):
    plan = qd.scripted_bsq(lambda a, b: TARGET if b >= 6 else TARGET + miss)
    plan.config["full_trainer"]["best_value"] = best_value
    model, record = plan.binary_search(0, 10, "b", plan.trainer)
    assert plan.probes == [(0, 4), (0, 7), (0, 5), (0, 6)] and record == {"a": 0, "b": 6}
    assert plan.second_best_tracker.calls == [("update_2nd_best", (0, 4)), ("set_solution", (0, 7)),
                                              ("update_2nd_best", (0, 5)), ("set_solution", (0, 6))]


def test_a_tied_search_moves_both_pivots_and_logs_every_step():
    plan = qd.scripted_bsq(accept(2, 2))
    with debug_lines(quantize_bisect_plan.logger) as lines:
        model, record = plan.binary_search(np.int64(0), np.int64(4), "a=b", plan.trainer, biased=True)
    assert plan.probes == [(0, 0), (2, 2), (1, 1)] and record == {"a": 2, "b": 2}
    assert all(type(v) is int for v in record.values())   # plain numbers whatever the bounds were
    assert debug_of(lines) == ["Initialized BSQ space over <a=b>, A=0, B=4, steps=4, biased=True",
                               "BSQ 1/4 over <a=b>, a=0, b=0", "BSQ 2/4 over <a=b>, a=2, b=2",
                               "BSQ 3/4 over <a=b>, a=1, b=1"]


@pytest.mark.parametrize("args, error, message", [
    ((3, 3, "b"), AssertionError, "Cannot create a search space with A >= B"),
    ((5, 3, "a"), AssertionError, "Cannot create a search space with A >= B"),
    ((0, 3, "c"), ValueError, "Invalid 'a_or_b': c"),
    ((0, 3, "ab"), ValueError, "Invalid 'a_or_b': ab"),
    ((0.5, 3, "b"), TypeError, "A must be an integer"),
    ((-2 ** 62, 2 ** 62, "b"), OverflowError, "too large"),
])
def test_malformed_searches_are_refused_before_any_step(args, error, message):
    plan = qd.scripted_bsq()
    with pytest.raises(error, match=message):
        plan.binary_search(*args, plan.trainer)
    assert plan.probes == []


# ------------------------------------------------------------------- patterns

def run(plan):
    with debug_lines(quantize_bisect_plan.logger) as lines:
        best = plan.run()
    return best, debug_of(lines)


@pytest.mark.parametrize("pattern, outcome, probes, result, closing", [
    # "ba": the a search runs only when the b search found nothing, then unbiased.
    ("ba", accept(b_from=3), [(0, 0), (0, 5), (0, 2), (0, 3)], (0, 3), "BsqPlan found a model with a=0, b=3"),
    ("ba", accept(a_from=6), [(0, 0), (0, 5), (0, 7), (0, 8), (0, 9), (4, 10), (7, 10), (5, 10), (6, 10)],
     (6, 10), "BsqPlan found a model with a=6, b=10"),
    # "ab": the b search runs only when the a search found something, from the a found on.
    ("ab", never, [(0, 10), (5, 10), (7, 10), (8, 10), (9, 10)], "working",
     "BsqPlan did not find a model satisfying target 0.5, returning as is"),
    ("ab", accept(4, 8), [(0, 10), (5, 10), (2, 10), (3, 10), (4, 10), (4, 6), (4, 8), (4, 7)], (4, 8),
     "BsqPlan found a model with a=4, b=8"),
    # A b search that keeps nothing falls back on the a search's model.
    ("ab", accept(4, 10), [(0, 10), (5, 10), (2, 10), (3, 10), (4, 10), (4, 6), (4, 8), (4, 9)], (4, 10),
     "BsqPlan found a model with a=4, b=10"),
    ("a", never, [(0, 10), (5, 10), (7, 10), (8, 10), (9, 10)], "working",
     "BsqPlan did not find a model satisfying target 0.5, returning as is"),
    ("b", always, [(0, 0)], (0, 0), "BsqPlan found a model with a=0, b=0"),
    ("a=b", accept(7, 7), [(0, 0), (5, 5), (7, 7), (6, 6)], (7, 7), "BsqPlan found a model with a=7, b=7"),
])
def test_patterns_chain_their_searches(pattern, outcome, probes, result, closing):
    plan = qd.scripted_bsq(outcome, ab_pattern=pattern)
    working = plan.model
    best, lines = run(plan)
    assert plan.probes == probes
    assert lines[0] == "Starting BSQ with pattern '{}'".format(pattern) and lines[-1] == closing
    if result == "working":
        assert best is working and plan.best is working
    else:
        assert best.value == result and plan.best is best
    # Only the first search may be biased.
    initialized = [line for line in lines if line.startswith("Initialized")]
    assert [line.endswith("biased=True") for line in initialized] == [True] + [False] * (len(initialized) - 1)


@pytest.mark.parametrize("pattern, outcome, line", [
    ("ab", never, "Search over `a` failed, `b` search cannot be done"),
    ("ba", always, "Search over `b` succeeded, `a` has nothing to search"),
])
def test_a_two_letter_pattern_says_why_it_stops_after_one_search(pattern, outcome, line):
    plan = qd.scripted_bsq(outcome, ab_pattern=pattern)
    _, lines = run(plan)
    assert line in lines and sum(l.startswith("Initialized") for l in lines) == 1


@pytest.mark.parametrize("metric, closing", [
    (0.9, "BsqPlan found a model with a=2, b=7"),
    (TARGET, "BsqPlan found a model with a=2, b=7"),
    # A one-shot model below the target is delivered all the same, but not reported as found.
    (0.1, "BsqPlan did not find a model satisfying target 0.5, returning as is"),
])
def test_the_empty_pattern_quantizes_once_at_the_prepared_pivots(metric, closing):
    plan = qd.scripted_bsq(lambda a, b: metric, initial=(2, 7), ab_pattern="")
    best, lines = run(plan)
    assert plan.probes == [(2, 7)] and best.value == (2, 7) and plan.best is best
    assert lines == ["Starting BSQ with pattern ''", "BSQ hack: one-shot quantization with a=2, b=7", closing]
    assert plan.second_best_tracker.calls == []


def test_the_fine_tuning_policy_is_built_once_and_shared_by_every_step():
    config = bd.base_config(bsq={"ab_pattern": "ba"}, finetune_policy={
        "type": qd.FineTuningRecorder, "loop_params": {"epochs": 2}, "kwargs": {"every": 3}})
    plan = qd.scripted_bsq(accept(a_from=6), config=config)
    plan.trainer = qd.TunedMarker()
    plan.run()
    policies = {id(policy) for policy, _ in plan.step_args}
    [policy] = [policy for policy, _ in plan.step_args[:1]]
    assert len(policies) == 1 and isinstance(policy, qd.FineTuningRecorder)
    assert policy.trainer is plan.trainer and plan.trainer.loop_params == {"epochs": 2}
    assert policy.kwargs == {"every": 3}
    assert all(trainer is plan.trainer for _, trainer in plan.step_args)


@pytest.mark.parametrize("section, error", [
    ({"loop_params": {}, "kwargs": {}}, KeyError),
    ({"type": qd.FineTuningRecorder, "kwargs": {}}, KeyError),
    ({"type": qd.FineTuningRecorder, "loop_params": {}}, KeyError),
    ({"type": qd.FineTuningRecorder, "loop_params": None, "kwargs": {}}, TypeError),
    ({"type": qd.FineTuningRecorder, "loop_params": {}, "kwargs": None}, TypeError),
])
def test_a_malformed_fine_tuning_section_fails_before_any_step(section, error):
    plan = qd.scripted_bsq(config=bd.base_config(finetune_policy=section))
    plan.trainer = qd.TunedMarker()
    with pytest.raises(error):
        plan.run()
    assert plan.probes == []


def test_a_working_model_without_profiler_cannot_be_searched():
    plan = qd.scripted_bsq()
    plan.model.profiler = None
    with pytest.raises(AssertionError, match="^Cannot run BSQ if model is not profiler enabled$"):
        plan.run()


# ------------------------------------------------------------- the real step

def test_a_step_quantizes_a_clone_at_absolute_pivots_trains_and_compares_it():
    plan = qd.tiny_bsq()
    plan.profiler_batch_size = 3
    trainer = qd.TunedMarker()
    # The view: conv, conv, pointwise conv, linear. Pivots 1 and 3: the first conv stays, the next two take
    # 8 bits; the linear layer would take 2 bits and is left alone.
    metric, model = plan._quantize_and_compare({"a": 1, "b": 3}, None, trainer)
    assert metric == 0.7 and model.name == "Quantized Model" and model is not plan.model
    assert [(m, verbosity) for m, verbosity in trainer.trained] == [(model, "userinfo")]
    bits = [settings_of(layer) and settings_of(layer)["wbits"] for layer in model.flat_view()]
    assert bits == [None, None, 8, 8, None, None]
    assert all(settings_of(layer) is None for layer in plan.model.flat_view())
    [(native, other, options)] = plan.model.profiler.log
    assert native is model.native_model and other is plan.reference_model.profiler
    assert options == {"device": "cpu", "recompute": False, "print_mode": "debug", "batch_size": 3,
                       "final": False}


def test_with_a_policy_the_trained_model_is_remade_with_fine_tuning():
    plan = qd.tiny_bsq()
    policy, trainer = qd.FineTuningRecorder(None), qd.TunedMarker()
    _, model = plan._quantize_and_compare({"a": 0, "b": 4}, policy, trainer)
    assert policy.operations == ["lsq", "lsq", "lsq"]     # the remade model only; the signature's one had none
    assert [m for m, _ in trainer.trained] == [model]


def test_the_remake_reads_the_pivots_when_it_is_called(monkeypatch):
    plan = qd.tiny_bsq()
    seen = {}

    def checkpoint_step(model, ab, full_trainer=None, remake_model_finetuning_fn=None):
        seen["first"] = model
        ab["a"] = 3                                   # the record moves before the remake runs
        return remake_model_finetuning_fn(True)

    monkeypatch.setattr(plan, "checkpoint_step", checkpoint_step)
    _, model = plan._quantize_and_compare({"a": 0, "b": 4}, qd.FineTuningRecorder(None), qd.TunedMarker())
    first_bits = [settings_of(layer) is not None for layer in seen["first"].flat_view()]
    remade_bits = [settings_of(layer) is not None for layer in model.flat_view()]
    assert first_bits == [True, False, True, True, False, False]
    assert remade_bits == [False, False, False, False, False, False]


def test_steps_are_stored_under_their_pivots(cache_on):
    plan = qd.tiny_bsq()
    trainer = qd.TunedMarker()
    for a, b in [(1, 3), (1, 3), (1, 4), (0, 3)]:
        plan._quantize_and_compare({"a": a, "b": b}, None, trainer)
    assert len(trainer.trained) == 3      # the repeated pivots come from the cache


def test_a_whole_run_over_the_tiny_view():
    plan = qd.tiny_bsq(ab_pattern="b", first_step_bias=False)
    plan.model.profiler.metric = 0.9
    best = plan._run((4, {"a": 0, "b": 4}, qd.TunedMarker()))
    # "b" over [0, 4): probes 1 and then 0, both kept: every convolution takes 2 bits.
    assert [settings_of(layer) and settings_of(layer)["wbits"] for layer in best.flat_view()] == [2, None, 2, 2,
                                                                                                    None, None]


# ------------------------------------------------------------------- estimate

@pytest.mark.parametrize("pattern, n, initial, steps, warned", [
    ("", 16, (3, 3), 1, False),
    ("b", 16, (0, 16), 5, False),
    ("b", 16, (0, 10), 4, False),
    ("b", 16, (0, 1), 1, False),
    ("a=b", 16, (0, 16), 5, False),
    ("a", 16, (6, 16), 4, False),
    ("ba", 16, (0, 16), 7, True),
    ("ab", 1, (0, 1), 1, True),
    ("ba", 10, (0, 1), 5, True),
    ("ba", 2 ** 31 - 1, (0, 1), 31 + 15, True),
])
def test_estimated_steps_by_pattern(pattern, n, initial, steps, warned):
    plan = qd.scripted_bsq(n=n, initial=initial, ab_pattern=pattern)
    with debug_lines(quantize_bisect_plan.logger) as lines:
        assert plan.estimate_execution() == (steps, 4 * (steps * 2.0 + 3.0 / 2))
    warnings = [text for level, text in lines if level == "WARNING"]
    assert warnings == (["The 'ab'/'ba' patterns are the hardest to estimate. Defaulting to a full 'b' search and "
                         "half 'a' search estimation"] if warned else [])
    assert debug_of(lines) == ["BSQ estimation: %d steps, 4 epochs per step, 2.000000 estimated epoch time, "
                               "3.000000 inference time (its first batches timed, scaled to the split), 2 eval freq" % steps]


@pytest.mark.parametrize("n, term", [(16, 64 * 3 * 2.0), (1, 0)])
def test_the_estimate_adds_fine_tuning_epochs(n, term):
    config = bd.base_config(bsq={"ab_pattern": ""}, finetune_policy={"type": None, "loop_params": {"epochs": 3.7},
                                                                    "kwargs": {}})
    plan = qd.scripted_bsq(n=n, config=config)
    with debug_lines(quantize_bisect_plan.logger) as lines:
        steps, seconds = plan.estimate_execution()
    assert seconds == pytest.approx(4 * (2.0 + 1.5) + term * 3.7 / 3)
    assert debug_of(lines)[1] == "BSQ estimation adding fine tuning: 3 fine tuning epochs, %d nfloor(log2(n))" % (
        n * int(np.log2(n)))


def test_the_estimate_prepares_once_and_times_a_clone_each_call():
    plan = qd.scripted_bsq(ab_pattern="b")
    plan.estimate_execution()
    plan.estimate_execution()
    assert plan.prepared == 1 and len(plan.trainer.timed) == 2
    assert all(model is not plan.model and model.value == "working" for model in plan.trainer.timed)
    assert plan.model.measured == [] and plan.trainer.trained == []


@pytest.mark.parametrize("pattern, n, initial, config, error", [
    ("b", 16, (4, 4), None, OverflowError),            # log2(0)
    ("a=b", 16, (5, 4), None, ValueError),             # log2 of a negative number
    ("ba", 0, (0, 0), None, OverflowError),
    ("b", 16, (0, 16), bd.base_config(full_trainer={"eval_func": len, "eval_key": "acc", "eval_split": "test",
                                                    "eval_freq": 2}), KeyError),
    ("b", 16, (0, 16), bd.base_config(full_trainer={"eval_func": len, "eval_key": "acc", "eval_split": "test",
                                                    "epochs": 2}), KeyError),
    ("b", 16, (0, 16), bd.base_config(finetune_policy={"loop_params": {}}), KeyError),
])
def test_an_estimate_that_cannot_be_made_fails(pattern, n, initial, config, error):
    config = config or bd.base_config()
    config["bsq"] = {"ab_pattern": pattern}
    plan = qd.scripted_bsq(n=n, initial=initial, config=config)
    with pytest.raises(error):
        plan.estimate_execution()
