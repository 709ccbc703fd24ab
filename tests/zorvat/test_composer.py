"""The composer with scripted plans and profilers: which plans each mode builds and
runs, the design-space table, the two compression phases, the final touch, the
targets, the verdict and the second best."""
import logging
import re

import pytest

from zorvat import composer as composer_module
from zorvat import run_context
from zorvat.composer import Composer
from zorvat.console_log import console_out_formatter
from zorvat.core.transmutation.cooking import NoSuitableLayerFound
from zorvat.errors import ZUserError

from helpers import composer_doubles as cd
from helpers.forge_doubles import debug_lines


def base_config(optimization="compression", **extra):
    return {"optimization": optimization, "task_type": "classification", "eval_key": "acc", "eval_func": len,
            "eval_split": "test", "device": "cpu", "delta": 0.1, **extra}


@pytest.fixture
def journal():
    return []


@pytest.fixture
def scripted(monkeypatch, journal):
    """Replaces the module's plans and unit plan by scripted ones that follow `scripts`."""

    def install(**scripts):
        classes = cd.plans(journal, **scripts)
        for name in ("BsdPlan", "BscPlan", "BspUniformPlan"):
            monkeypatch.setattr(composer_module, name, classes[name])
        monkeypatch.setattr(composer_module, "UnitPlan", cd.unit_plan(journal))
        return classes

    return install


def ready(config, reference=None, final_touch=None, ds=None, classes=None, run=None):
    """A composer of `run` in the state `play` leaves it before composing: mode, final touch and targets set."""
    config.setdefault("ref_target", 0.8)
    config.setdefault("target", 0.79)
    if classes is not None:
        config.setdefault("custom_compression", {"plan_type": classes["Custom"]})
    c = Composer("framework", ds or cd.splits(), reference or cd.model(label="reference"), config, run=run)
    c.optimization = config["optimization"]
    c.final_touch = final_touch
    return c


def by_level(lines, *levels):
    return [(level, text) for level, text in lines if level in levels]


def table(steps, time, target=0.8, key="acc"):
    return console_out_formatter.make_design_space_table(steps, time, target, key)


# ------------------------------------------------------------------- dispatch


@pytest.mark.parametrize("mode, plan, run_keywords, lines", [
    ("custom", "Custom", {}, [("INFO", "Analyzing design space..."), ("INFO", "TABLE"),
                              ("INFO", "Applying config-based optimization")]),
    ("quantization", "Custom", {}, [("INFO", "Analyzing design space..."), ("INFO", "TABLE"),
                                    ("INFO", "Applying config-based optimization")]),
    ("compression", "BsdPlan", {"use_cache": True},
     [("INFO", "This is a compression styled composition"), ("INFO", "Analyzing design space..."),
      ("INFO", "TABLE"), ("USERINFO", "Phase 1")]),
    ("latency", "BspUniformPlan", {"use_cache": True},
     [("INFO", "This is an acceleration styled composition"), ("INFO", "Analyzing design space..."),
      ("INFO", "TABLE"), ("USERINFO", "Phase 1")]),
    ("anything else", "BspUniformPlan", {"use_cache": True},
     [("INFO", "This is an acceleration styled composition"), ("INFO", "Analyzing design space..."),
      ("INFO", "TABLE"), ("USERINFO", "Phase 1")]),
])
def test_each_mode_builds_and_runs_its_plan_on_a_clone(scripted, journal, mode, plan, run_keywords, lines):
    best, second = cd.model(label="best"), cd.model(label="second")
    script = cd.Script(estimate=(7, 60.0), best=best, second=second)
    classes = scripted(bsd=script, bsp=script, custom=script)
    config = base_config(mode, deepsearch=False, profiler_batch_size=5)
    c = ready(config, classes=classes)
    reference = c.model
    plan_config = {"custom": {}, "bsd": {}, "bsc": {}, "bsp": {"own": 1}}
    with debug_lines(composer_module.logger) as logged:
        result = c.compose_masterpiece(plan_config)

    layerwise = plan == "Custom"
    assert result == (best, None if layerwise else second)
    steps = ["build", "estimate", "run"] if layerwise else ["build", "is_empty_run", "estimate", "run"]
    assert [entry[:2] for entry in journal] == [(step, plan) for step in steps]
    _, _, working, section, keywords = journal[0]
    assert working is reference.clones[0] and len(reference.clones) == 1
    assert keywords == {"task_type": "classification", "profiler_batch_size": 5}
    # The plan's section holds the whole configuration; the composer's own stays without the section's keys.
    assert {k: section[k] for k in config} == config and "own" not in config
    if plan == "BspUniformPlan":
        assert section["own"] == 1 and plan_config["bsp"] is not config
    assert journal[-1][3] == run_keywords
    shown = []
    for level, text in lines:
        shown += [(level, table(7, 60.0))] if text == "TABLE" else [(level, text)]
    assert by_level(logged, "INFO", "USERINFO", "WARNING") == shown


# The estimate a user reads: the plan's time of every training to its last epoch, and for each step a
# measurement of the model (2 s here, as the reference's takes); down to each training's first evaluation, where
# a target reached or early stopping can end it, a range; with the user's own loop, whose trainings run as long
# as it decides, nothing before a step has run, and the run log's table says why.
@pytest.mark.parametrize("trainer, own_loop, time, said", [
    ({"epochs": 4, "eval_skip": 0}, True, 100.0, "between 0:00:35 and 0:01:50 (d, hh:mm:ss), at most 5 steps"),
    ({"epochs": 4, "eval_skip": 1, "eval_freq": 2}, True, 100.0, "between 0:01:00 and 0:01:50 (d, hh:mm:ss)"),
    ({"epochs": 4, "eval_skip": 5}, True, 100.0, "0:01:50 (d, hh:mm:ss), at most 5 steps (timed"),
    ({"epochs": 4, "eval_skip": 5}, True, 100, "0:01:50 (d, hh:mm:ss), at most 5 steps (timed"),   # whole seconds
    ({"epochs": 4, "eval_skip": 5}, True, None, "it cannot be told before its first step has run, at most 5 steps "
                                                "(an epoch of its training could not be timed)"),
    ({"epochs": 4, "eval_skip": 0}, False, 100.0, "it cannot be told before its first step has run, at most 5 "
                                                  "steps (your own training loop sets how long each of its "
                                                  "trainings runs)"),
])
def test_the_estimate_counts_each_steps_measurement_and_the_trainings_that_end_early(
        scripted, journal, monkeypatch, caplog, trainer, own_loop, time, said):
    from zorvat import run_context
    from zorvat.training import ExternalTrainingLoop, training
    clock = [0.0]

    class Measured:
        def compute_network_status(self, **options):
            clock[0] += 2.0
    monkeypatch.setattr(composer_module, "perf_counter", lambda: clock[0])
    scripted(bsp=cd.Script(estimate=(5, time)))
    reference = cd.model(label="reference")
    reference.profiler.clone = Measured
    run = run_context.RunContext()
    c = ready(base_config("latency", full_trainer=trainer), reference=reference, run=run)
    if not own_loop:  # the run trains with the user's loop
        run.train_with(ExternalTrainingLoop(lambda model, args: model, {"epochs": 1, "validation": False}))
    try:
        with caplog.at_level(logging.DEBUG), debug_lines(composer_module.logger) as logged:
            c.compose_masterpiece({"bsp": {}})
    finally:
        run.end()
    assert training.training_source_is_zorvat()
    [line] = [r.getMessage() for r in caplog.records
              if r.name == "zorvat.search_estimate" and r.levelno > logging.DEBUG]
    assert line.startswith("Estimated time of the search: " + said)
    # The run log's table: the plan's own figure, or why there is none to give with the user's loop.
    shown = time if own_loop else "not known before a step has run (the user's loop trains)"
    assert ("INFO", table(5, shown)) in logged
    assert run.estimate is None        # the search is over: no later step line counts towards it


# The timed epoch's spread carries the machine's load as the time lines read it: other processes that keep the
# run's one thread off its core half the time widen the timing's own spread (1.5 to 3.0 s) by the load's error
# (LOAD_ERROR, 0.5 a unit of busy), both ways, for a load that eases after the timing quickens the epochs as surely
# as one that rises slows them; a quiet machine leaves the timing's spread, and one epoch alone (a timing that
# told no spread) is a point only there.
@pytest.mark.parametrize("timing, others, epoch", [
    ((1.5, 3.0), 0, "an epoch 1.500 s to 3.000 s"),
    ((1.5, 3.0), 15, "an epoch 1.200 s to 3.750 s"),  # 16 runnable threads on 8 cores: busy 0.5
    (None, 15, "an epoch 1.600 s to 2.500 s"),
    (None, 0, "an epoch 2.000 s to 2.000 s"),
])
def test_the_timed_epochs_spread_carries_the_machines_load(scripted, journal, monkeypatch, timing, others, epoch):
    from halvorin.profiler import side_by_side
    from zorvat import search_estimate
    from zorvat.core.loop import helper

    from helpers.machine_doubles import ScriptedMachine
    classes = scripted(bsp=cd.Script(estimate=(5, 100.0)))
    seconds = 2.0
    monkeypatch.setattr(classes["BspUniformPlan"], "timed_epoch", seconds, raising=False)
    monkeypatch.setattr(classes["BspUniformPlan"], "step_epochs", lambda self: (4, 4), raising=False)
    monkeypatch.setattr(helper, "last_timing", None if timing is None else (seconds, *timing, 0.0), raising=False)
    monkeypatch.setattr(side_by_side, "machine", ScriptedMachine(others + 1))
    c = ready(base_config("latency", full_trainer={"epochs": 4}))
    with debug_lines(search_estimate.logger) as estimated:
        c.compose_masterpiece({"bsp": {}})
    [parts] = [text for level, text in estimated if text.startswith("Search estimate:")]
    assert parts.endswith(epoch + " as its batches were timed"), parts


# The first step, which a search always makes, counts at the low end what its plan says it trains at the fewest
# (here 3 epochs where a later step may train 1): 5 steps of 1 epoch and 2 more, of 2 s each. A figure outside
# the step's budget is not the plan's count of the same step, and is left out. The most epochs the plan's steps
# can train together cap its 5 steps at 4 each (20), where it tells them.
@pytest.mark.parametrize("first, most, fewest, high", [
    (None, None, 10.0, 40.0), (3, None, 14.0, 40.0), (9, None, 10.0, 40.0), (3, 12, 14.0, 24.0), (3, 30, 14.0, 40.0),
])
def test_the_first_step_counts_what_its_plan_says_it_trains_at_the_fewest(scripted, journal, monkeypatch, first,
                                                                          most, fewest, high):
    from halvorin.profiler import side_by_side
    from zorvat import search_estimate
    from zorvat.core.loop import helper

    from helpers.machine_doubles import ScriptedMachine
    classes = scripted(bsp=cd.Script(estimate=(5, 100.0)))
    monkeypatch.setattr(classes["BspUniformPlan"], "timed_epoch", 2.0, raising=False)
    monkeypatch.setattr(classes["BspUniformPlan"], "step_epochs", lambda self: (1, 4), raising=False)
    if first is not None:
        monkeypatch.setattr(classes["BspUniformPlan"], "first_step_epochs", lambda self: first, raising=False)
    if most is not None:
        monkeypatch.setattr(classes["BspUniformPlan"], "most_epochs", lambda self: most, raising=False)
    monkeypatch.setattr(helper, "last_timing", None, raising=False)
    monkeypatch.setattr(side_by_side, "machine", ScriptedMachine(1))
    c = ready(base_config("latency", full_trainer={"epochs": 4}))
    with debug_lines(search_estimate.logger) as estimated:
        c.compose_masterpiece({"bsp": {}})
    [parts] = [text for level, text in estimated if text.startswith("Search estimate:")]
    assert parts.startswith("Search estimate: %.3f s of training at the most (%.3f s at the fewest)" % (high, fewest))


def test_the_layerwise_plan_class_comes_from_the_merged_section(scripted, journal):
    classes = scripted()
    config = base_config("quantization", custom_compression={"plan_type": classes["Custom"]})
    c = ready(config)
    plan_config = {"custom": {}, "bsd": {}, "bsc": {}, "bsp": {}}
    c.compose_masterpiece(plan_config)
    assert journal[0][1] == "Custom"
    assert plan_config["custom"]["custom_compression"]["plan_type"] is classes["Custom"]
    del config["custom_compression"]
    with pytest.raises(KeyError):
        ready(config).compose_masterpiece({"custom": {}})


def test_missing_keys_end_the_call_where_they_are_read(scripted, journal):
    scripted()
    config = base_config("latency")
    c = ready(config)
    with pytest.raises(KeyError, match="bsp"):
        c.compose_masterpiece({"custom": {}})
    del config["task_type"]
    with pytest.raises(KeyError, match="task_type"):
        c.compose_masterpiece({"bsp": {}})
    config["task_type"], c.optimization = "classification", "compression"
    del config["ref_target"]
    with pytest.raises(KeyError, match="ref_target"):
        c.compose_masterpiece({"bsd": {}})
    # The table is made after the plans were built and estimated.
    assert [entry[:2] for entry in journal][-3:] == [("build", "BsdPlan"), ("is_empty_run", "BsdPlan"),
                                                    ("estimate", "BsdPlan")]


def test_an_estimate_that_is_not_a_pair_is_an_unpacking_error(scripted):
    scripted(bsp=cd.Script(estimate=(1, 2, 3)))
    with pytest.raises(ValueError, match="too many values to unpack"):
        ready(base_config("latency")).compose_masterpiece({"bsp": {}})


# ------------------------------------------------------------ compression phases


def deep_search(scripted, bsc):
    phase1_best, phase1_second = cd.model(label="phase 1"), cd.model(label="phase 1 second")
    scripted(bsd=cd.Script(estimate=(6, 1800.0), best=phase1_best, second=phase1_second), bsc=bsc)
    return phase1_best, phase1_second


def test_deep_search_sums_both_estimates_and_cooks_phase_one_best(scripted, journal):
    cooked, cooked_second = cd.model(label="cooked"), cd.model(label="cooked second")
    phase1_best, _ = deep_search(scripted, cd.Script(estimate=(4, 1200.0), best=cooked, second=cooked_second))
    c = ready(base_config(deepsearch=1))
    from zorvat import search_estimate
    with debug_lines(composer_module.logger) as logged, debug_lines(search_estimate.logger) as estimated:
        result = c.compose_masterpiece({"custom": {}, "bsd": {}, "bsc": {}, "bsp": {}})

    assert result == (cooked, cooked_second)
    assert [entry[:2] for entry in journal] == [
        ("build", "BsdPlan"), ("is_empty_run", "BsdPlan"), ("estimate", "BsdPlan"), ("build", "BscPlan"),
        ("estimate", "BscPlan"), ("run", "BsdPlan"), ("is_empty_run", "BscPlan"), ("run", "BscPlan")]
    # Phase 2 is built and estimated on the reference model itself, and runs on phase 1's best.
    assert journal[3][2] is c.model and journal[4][2] is c.model
    assert journal[7][2] is phase1_best and journal[7][3] == {"use_cache": True}
    # A line of the run log: it times neither model.
    assert phase1_best.profiler.compared == [(c.model.profiler, {"device": "cpu", "print_mode": "debug",
                                                                 "final": False})]
    # Both plans' times in one estimate, whose parts (and the measurement it could not time here) go to the run log.
    parts = [line for line in logged if line[1].startswith("The estimate could")]
    assert len(parts) == 1 and [line[1] for line in estimated if line[0] == "DEBUG"] == [
        "Search estimate: 3000.000 s of training at the most (1800.000 s at the fewest), 0.000 s measuring the "
        "steps' models (0.000 s at the fewest), over 6 to 10 steps, each priced by the plans' trainings"]
    assert by_level([line for line in logged if line not in parts], "INFO", "USERINFO", "DEBUG") == [
        ("INFO", "This is a compression styled composition"), ("INFO", "Analyzing design space..."),
        ("DEBUG", "BSC is activated"), ("INFO", table(10, 3000.0)), ("USERINFO", "Phase 1"),
        ("USERINFO", "Phase 2")]


# The peers' deep search: the factorisation search (at most 12 steps) ends after its first, the cooking search (at
# most 7) makes 6, each step 120 s. The estimate said again after the first counts the 7 steps that can still
# come, every "in all" lies within twice the real search and every "from now" within twice what was then left,
# and nothing of the estimate is said at or after the search's last step line.
def test_a_deep_search_whose_first_phase_ends_early_is_estimated_by_the_steps_that_can_still_come(
        scripted, monkeypatch, caplog):
    from zorvat import run_context, search_estimate
    clock = [0.0]
    monkeypatch.setattr(search_estimate, "monotonic", lambda: clock[0])
    scripted(bsd=cd.Script(estimate=(12, 200.0), best=cd.model(label="phase 1"), steps=[(120, 0)], clock=clock),
             bsc=cd.Script(estimate=(7, 100.0), best=cd.model(label="cooked"),
                           steps=[(120, left) for left in (5, 4, 3, 2, 1, 0)], clock=clock))
    c = ready(base_config(deepsearch=True))
    c.run = run = run_context.RunContext()
    with caplog.at_level(logging.INFO):
        c.compose_masterpiece({"bsd": {}, "bsc": {}})
    lines = [r.getMessage() for r in caplog.records
             if r.levelno > logging.DEBUG and (r.name == "zorvat.search_estimate" or "Step" in r.getMessage())]
    estimates = [n for n, text in enumerate(lines) if text.startswith("Estimated time")]
    assert [lines[n] for n in estimates[:2]] == [
        # The cooking phase may have nothing to work on: the low end counts the first phase's steps alone.
        "Estimated time of the search: between 0:03:09 and 0:05:00 (d, hh:mm:ss), at most 19 steps (timed on one "
        "epoch of training and one measurement of the model: the first if the search makes its fewest 12 steps and "
        "every training ends at its first evaluation, the second if it makes all 19 steps and each runs to its last "
        "epoch; said again if its training shows it outside that range; the run log has the estimate's parts)",
        "Estimated time of the search, said again after 1 of at most 8 steps: 0:16:00 (d, hh:mm:ss) in all, "
        "0:14:00 (d, hh:mm:ss) of it from now (the steps to come taken at the pace of those done)"]
    in_all, from_now = [int(h) * 3600 + int(m) * 60 + int(sec) for h, m, sec in
                        re.findall(r"(\d+):(\d\d):(\d\d)", lines[estimates[1]])]
    assert 840 / 2 <= in_all <= 840 * 2 and 720 / 2 <= from_now <= 720 * 2   # 7 steps in all, 6 left then
    # The 16 minutes said left the real 14 once the cooking search's count was told: said again, at the truth.
    assert [lines[n].split(": ")[1].split(" (")[0] for n in estimates[2:]] == ["0:14:00"]
    assert estimates[-1] < max(n for n, text in enumerate(lines) if text.startswith("Step "))
    assert lines[-1] == "Step 6 of at most 7: BscPlan" and run.estimate is None


def test_phase_two_shares_phase_one_second_best_tracker(scripted, journal, monkeypatch):
    _, phase1_second = deep_search(scripted, cd.Script(best=cd.model(label="cooked")))
    trackers = []
    original = composer_module.BscPlan.run

    def run(plan, **keywords):
        trackers.append(plan.second_best_tracker)
        return original(plan, **keywords)

    monkeypatch.setattr(composer_module.BscPlan, "run", run)
    best, second = ready(base_config(deepsearch=True)).compose_masterpiece({"bsd": {}, "bsc": {}})
    assert best.label == "cooked" and second is phase1_second
    assert trackers[0].second_solution is phase1_second


class NoLayerHere(NoSuitableLayerFound):
    pass


# Phase 2 finds nothing to cook: its plan raises so (already as the estimate cooks its first probe), or its model
# (a first phase that kept no factorised model) holds no block to cook. Then the cooking search is not run at all,
# and the estimate counts none of its steps:
# the time the first phase's last step held back (its pace moved it) is not said, as the search ends there.
@pytest.mark.parametrize("cooking", [cd.Script(raises=NoSuitableLayerFound("none")),
                                     cd.Script(raises=NoLayerHere("none")), cd.Script(empty=True)],
                         ids=["raises", "raises a subclass", "nothing to cook"])
def test_phase_two_without_a_suitable_layer_keeps_phase_one_through_the_final_touch(
        scripted, journal, monkeypatch, caplog, cooking):
    from zorvat import run_context, search_estimate
    clock = [0.0]
    monkeypatch.setattr(search_estimate, "monotonic", lambda: clock[0])
    phase1_best, phase1_second = cd.model(label="phase 1"), cd.model(label="phase 1 second")
    scripted(bsd=cd.Script(estimate=(6, 10.0), best=phase1_best, second=phase1_second, steps=[(120, 0)], clock=clock),
             bsc=cooking)
    c = ready(base_config(deepsearch=True), final_touch="bn_fuse")
    c.run = run_context.RunContext()
    with debug_lines(composer_module.logger) as logged, caplog.at_level(logging.INFO):
        best, second = c.compose_masterpiece({"bsd": {}, "bsc": {}})
    assert (best.label, second.label) == ("phase 1 finished", "phase 1 second finished")
    assert [entry[2] for entry in journal if entry[0] == "unit"] == [phase1_best, phase1_second]
    assert ("DEBUG", "BSC could not be ran, no suitable layers found") in logged
    assert (("run", "BscPlan") in [entry[:2] for entry in journal]) == (not cooking.empty)
    said = [r.getMessage() for r in caplog.records if r.name == "zorvat.search_estimate" and r.levelno > logging.DEBUG]
    assert len(said) == (1 if cooking.empty else 2)


def test_any_other_failure_of_phase_two_passes_out(scripted):
    deep_search(scripted, cd.Script(raises=RuntimeError("cooking broke")))
    with pytest.raises(RuntimeError, match="cooking broke"):
        ready(base_config(deepsearch=True)).compose_masterpiece({"bsd": {}, "bsc": {}})


def test_device_is_read_between_the_phases(scripted):
    deep_search(scripted, cd.Script())
    config = base_config(deepsearch=True)
    del config["device"]
    with pytest.raises(KeyError, match="device"):
        ready(config).compose_masterpiece({"bsd": {}, "bsc": {}})


@pytest.mark.parametrize("mode, plan, section, composition, does", [
    ("compression", "BsdPlan", "bsd", "This is a compression styled composition", "factorises"),
    ("latency", "BspUniformPlan", "bsp", "This is an acceleration styled composition", "prunes the channels of"),
])
def test_a_model_with_nothing_to_change_comes_back_as_the_reference_itself(scripted, journal, mode, plan, section,
                                                                          composition, does):
    scripted(**{section: cd.Script(empty=True)})
    c = ready(base_config(mode, deepsearch=True), final_touch="bn_fuse")
    with debug_lines(composer_module.logger) as logged:
        best, second = c.compose_masterpiece({section: {"layer_getter_pattern": "g_il"}})
    assert best is c.model and second is None and c.nothing_to_change is True
    assert [entry[:2] for entry in journal] == [("build", plan), ("is_empty_run", plan)]
    assert by_level(logged, "INFO", "WARNING", "USERINFO") == [
        ("INFO", composition),
        ("WARNING", f"Zorvat cannot detect anything in the model to optimize: \"{mode}\" {does} convolution and "
                    "linear layers, and the layer getter pattern 'g_il' selects none of this model's (layers of a "
                    "type the engine does not know, layers used in more than one place, frozen layers and, unless "
                    "the pattern holds \"not\", the model's first and last layers are left out). Nothing is "
                    "trained: run() "
                    "returns the reference model unchanged.")]


# ------------------------------------------------------------------ final touch


@pytest.mark.parametrize("second", [None, "second"])
def test_the_final_touch_finishes_best_and_second_best_with_the_whole_config(scripted, journal, second):
    best, second_model = cd.model(label="best"), (cd.model(label=second) if second else None)
    scripted(bsp=cd.Script(best=best, second=second_model))
    config = base_config("latency")
    c = ready(config, final_touch="bn_fuse")
    result = c.compose_masterpiece({"bsp": {}})
    units = [entry for entry in journal if entry[0] == "unit"]
    assert [(u[1], u[2], u[3], u[4]) for u in units] == [
        ("bn_fuse", m, config, c.model) for m in (best, second_model) if m is not None]
    assert result[0].label == "best finished"
    assert (result[1] and result[1].label) == ("second finished" if second else None)


# ------------------------------------------------------------- profiling batch


@pytest.mark.parametrize("configured, expected", [({}, 32), ({"profiler_batch_size": 0}, 0),
                                                  ({"profiler_batch_size": None}, None),
                                                  ({"profiler_batch_size": 7}, 7)])
def test_profiler_batch_size_reaches_every_plan(scripted, journal, configured, expected):
    scripted()
    c = ready(base_config("latency", **configured), ds=cd.splits(batch_size=16))
    assert c.profiler_batch_size == expected
    c.compose_masterpiece({"bsp": {}})
    assert journal[0][4]["profiler_batch_size"] == expected


def test_profiler_batch_size_needs_the_train_split_even_when_configured():
    c = Composer("framework", {"test": cd.Loader()}, cd.model(), {"profiler_batch_size": 3}, run=None)
    with pytest.raises(KeyError, match="train"):
        c.profiler_batch_size


class Counts:
    """A run's thread count that a phase may move."""

    def __init__(self, threads, moves_to=None):
        self.threads, self.moves_to, self.last_reading = threads, moves_to, None

    def before(self, phase):
        if phase == "the estimate of the search" and self.moves_to is not None:
            self.threads = self.moves_to

    def estimate_said(self, *args):
        pass


# The search's estimate prices each step's measurement by the reference's own, taken at the search's start (3 s
# here), where the run's thread count has not moved since; at another count it times one again (2 s here).
@pytest.mark.parametrize("moves_to, timed_again, said", [
    (None, 0, "0:01:55 (d, hh:mm:ss), at most 5 steps"),
    (4, 1, "0:01:50 (d, hh:mm:ss), at most 5 steps"),
])
def test_the_estimate_reuses_the_reference_measurement_at_the_count_it_was_taken(
        scripted, monkeypatch, caplog, moves_to, timed_again, said):
    clock, again = [0.0], []
    reference = cd.model(label="reference")
    measure = reference.profiler.compute_network_status

    def measured(**options):
        clock[0] += 3.0
        return measure(**options)

    class Measured:
        def compute_network_status(self, **options):
            again.append(options)
            clock[0] += 2.0
    reference.profiler.compute_network_status, reference.profiler.clone = measured, Measured
    monkeypatch.setattr(composer_module, "perf_counter", lambda: clock[0])
    scripted(bsp=cd.Script(estimate=(5, 100.0), best=cd.model(label="best")))
    run = run_context.RunContext(threads=Counts(2, moves_to))
    config = base_config("latency", full_trainer={"epochs": 4, "eval_skip": 5})
    c = Composer("framework", cd.splits(), reference, config, run=run)
    try:
        with caplog.at_level(logging.INFO):
            c.play()
    finally:
        run.end()
    assert len(again) == timed_again
    [line] = [r.getMessage() for r in caplog.records if r.name == "zorvat.search_estimate"]
    assert line.startswith("Estimated time of the search: " + said)
