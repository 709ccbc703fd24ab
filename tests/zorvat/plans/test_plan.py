"""The plan base: its configuration merge, its construction (tracker and
checkpoint choice), the one preparation its estimate and its run share, and its
example inputs. Beside it: the grid of values that the bisections probe."""
import numpy as np
import pytest

from zorvat.plans import plan as plan_module
from zorvat.plans.plan import LinearGrid, NoneCheckpoint, Plan, SecondBestSolutionTracker, SimpleCheckpoint
from zorvat.training import training

from helpers.forge_doubles import debug_lines
from helpers.plan_doubles import RecordingPlan, SteppedPlan, splits
from helpers.training_doubles import RecordingLoop, restored_training_source


@pytest.fixture(autouse=True)
def empty_preparation_cache():
    Plan.clear_preparation_cache()
    yield
    Plan.clear_preparation_cache()


def build(config, cls=RecordingPlan, run=None, **kwargs):
    return cls("fw", splits(), "model", config, "ref", run=run, **kwargs)


# ---------------------------------------------------------------- configuration


@pytest.mark.parametrize("config, merged, left", [
    # no section: the defaults with the whole configuration over them; nothing removed
    ({"full_trainer": {"epochs": 2}, "alpha": 5},
     {"alpha": 5, "nested": {"x": 1, "y": 2}, "full_trainer": {"epochs": 2}},
     {"full_trainer": {"epochs": 2}, "alpha": 5}),
    # an empty section is neither merged nor removed, and lands in the plan's config
    ({"full_trainer": {}, "rec": {}},
     {"alpha": 1, "nested": {"x": 1, "y": 2}, "full_trainer": {}, "rec": {}},
     {"full_trainer": {}, "rec": {}}),
    # a section's settings come to the top; the caller loses the section
    ({"full_trainer": {}, "rec": {"alpha": 3, "nested": {"y": 7}, "extra": True}},
     {"alpha": 3, "nested": {"x": 1, "y": 7}, "extra": True, "full_trainer": {}},
     {"full_trainer": {}}),
    # a top-level key wins over the same key of the section
    ({"full_trainer": {}, "alpha": 9, "rec": {"alpha": 3}},
     {"alpha": 9, "nested": {"x": 1, "y": 2}, "full_trainer": {}},
     {"full_trainer": {}, "alpha": 9}),
    # falsy sections count as absent
    ({"full_trainer": {}, "rec": None}, {"alpha": 1, "nested": {"x": 1, "y": 2}, "full_trainer": {}, "rec": None},
     {"full_trainer": {}, "rec": None}),
])
def test_configuration_precedence(config, merged, left):
    plan = build(config)
    assert plan.config == merged
    assert config == left


def test_the_merged_configuration_shares_no_nested_dictionary():
    config = {"full_trainer": {"optimizer": {"lr": 0.1}}, "rec": {"nested": {"y": 5}}}
    section = config["rec"]
    plan = build(config)
    plan.config["full_trainer"]["optimizer"]["lr"] = 0.5
    plan.config["nested"]["x"] = 0
    assert config == {"full_trainer": {"optimizer": {"lr": 0.1}}}
    assert section == {"nested": {"y": 5}}
    assert RecordingPlan.defaults == {"alpha": 1, "nested": {"x": 1, "y": 2}}


def test_shared_defaults_are_not_written_into():
    shared = {"alpha": 1, "nested": {"x": 1}}

    class SharedDefaults(RecordingPlan):
        def make_specific_config(self, config):
            return shared

    build({"full_trainer": {}, "rec": {"nested": {"x": 2}}, "alpha": 3}, SharedDefaults)
    assert shared == {"alpha": 1, "nested": {"x": 1}}


def test_configuration_errors_leave_the_callers_dictionary_alone():
    config = {"rec": {"alpha": 2}}
    with pytest.raises(KeyError) as error:
        build(config)
    assert error.value.args == ("Expected some 'full_trainer' in config",)
    assert config == {"rec": {"alpha": 2}}

    class NeedsTarget(RecordingPlan):
        def make_specific_config(self, config):
            assert "target" in config, "no target"
            return {}

    config = {"full_trainer": {}, "rec": {"alpha": 2}}
    with pytest.raises(AssertionError, match="no target"):
        build(config, NeedsTarget)
    assert config == {"full_trainer": {}, "rec": {"alpha": 2}}

    class NoTrainer(RecordingPlan):
        _full_trainer_based = False

    assert build({}, NoTrainer).config == {"alpha": 1, "nested": {"x": 1, "y": 2}}


@pytest.mark.parametrize("config, message", [
    ({"full_trainer": {}, "rec": 3}, r"config\['rec'\] must be a dictionary"),
    (["full_trainer"], "config must be a dictionary, not list"),
])
def test_configurations_of_the_wrong_kind_are_refused(config, message):
    with pytest.raises(TypeError, match=message):
        build(config)


def test_hooks_run_in_the_constructor_after_the_inputs_are_stored():
    seen = {}

    class Watching(RecordingPlan):
        def make_specific_config(self, config):
            seen.update(framework=self.framework, model=self.model, ref=self.reference_model, task=self.task_type,
                        has_config=hasattr(self, "config"))
            return {}

    Watching("fw", splits(), "model", {"full_trainer": {}}, "ref", task_type="segmentation", run=None)
    assert seen == {"framework": "fw", "model": "model", "ref": "ref", "task": "segmentation", "has_config": False}


# ----------------------------------------------------------------- construction


def test_abstract_name_and_base_hooks():
    class Nameless(Plan):
        pass

    with pytest.raises(TypeError):
        Nameless(None, {}, None, {"full_trainer": {}}, None, run=None)

    class Bare(Plan):
        name = "bare"

    plan = Bare(None, splits(), None, {"full_trainer": {}}, None, run=None)
    for call in (plan.prepare_plan, lambda: plan._run(None), plan.estimate_execution, plan.run):
        with pytest.raises(NotImplementedError):
            call()


def test_attributes_and_trackers():
    shared = SecondBestSolutionTracker(run=None)
    one = build({"full_trainer": {}}, profiler_batch_size=4)
    two = build({"full_trainer": {}}, second_best_tracker=shared)
    three = build({"full_trainer": {}})
    assert (one.framework, one.model, one.reference_model, one.task_type, one.profiler_batch_size) == \
        ("fw", "model", "ref", "classification", 4)
    assert two.second_best_tracker is shared
    assert isinstance(one.second_best_tracker, SecondBestSolutionTracker)
    assert one.second_best_tracker is not three.second_best_tracker


def test_a_plan_is_made_in_its_run_and_keeps_it():
    from zorvat.run_context import RunContext
    with pytest.raises(TypeError, match="run"):
        RecordingPlan("fw", splits(), "model", {"full_trainer": {}}, "ref")
    run = RunContext()
    plan = build({"full_trainer": {}}, run=run)
    assert plan.run_context is run and plan.second_best_tracker.run is run
    assert build({"full_trainer": {}}).run_context is None
    with pytest.raises(AttributeError):
        plan.run_context = None


def test_checkpoint_choice():
    calls = []

    class Counting(SteppedPlan):
        def checkpoint_hash(self):
            calls.append(1)
            return super().checkpoint_hash()

    assert type(build({"full_trainer": {}}, Counting, ignore_checkpoints=True).checkpoint) is NoneCheckpoint
    assert calls == []
    assert type(build({"full_trainer": {}}, Counting).checkpoint) is SimpleCheckpoint
    assert calls == [1]
    plain = build({"full_trainer": {}})
    assert type(plain.checkpoint) is NoneCheckpoint and plain.checkpoint.plan is plain


def test_a_configuration_that_cannot_be_hashed_disables_checkpointing():
    class Failing(SteppedPlan):
        def checkpoint_hash(self):
            raise ValueError("no hash")

    class Unprintable:
        def __repr__(self):
            raise RuntimeError("no repr")

    with debug_lines(plan_module.logger) as lines:
        failing = build({"full_trainer": {}}, Failing)
        # A setting is held by what it holds, never by its text: one whose text fails checkpoints.
        unprintable = build({"full_trainer": {}, "alpha": Unprintable()}, SteppedPlan)
    assert type(failing.checkpoint) is NoneCheckpoint and type(unprintable.checkpoint) is not NoneCheckpoint
    assert lines == [("WARNING", "<Failing>(named 'rec') errored while hashing its config. Disabling its "
                                 "checkpointing capability. Error is:\nno hash")]


def test_checkpoint_hash():
    assert build({"full_trainer": {}}).checkpoint_hash() == "finetune_policy_False,full_trainer_True"
    # a policy entry counts whatever its value
    assert build({"full_trainer": {}, "finetune_policy": None}).checkpoint_hash() == \
        "finetune_policy_True,full_trainer_True"
    with restored_training_source():
        training.set_training_source_to_external(RecordingLoop())
        assert build({"full_trainer": {}}).checkpoint_hash() == "finetune_policy_False,full_trainer_False"


def test_checkpointing_needs_the_cache_and_a_real_checkpoint(monkeypatch):
    stepped, plain = build({"full_trainer": {}}, SteppedPlan), build({"full_trainer": {}})
    monkeypatch.setenv("ZORVAT_CACHE", "0")
    assert stepped.checkpointing() is False
    monkeypatch.setenv("ZORVAT_CACHE", "1")
    assert stepped.checkpointing() is True and plain.checkpointing() is False


# ------------------------------------------------------------------ preparation


def test_estimate_and_cached_run_share_one_preparation():
    plan = build({"full_trainer": {}})
    _, prepared = plan.estimate_execution()
    assert plan.run(use_cache=True) is prepared
    assert plan.prepared == 1
    # the default run prepares anew, every time
    assert plan.run() is not prepared
    plan.run()
    assert plan.prepared == 3


def test_another_plan_prepared_in_between_drops_the_entry():
    a, b = build({"full_trainer": {}}), build({"full_trainer": {}})
    a.estimate_execution()
    b.estimate_execution()
    a.run(use_cache=True)
    assert (a.prepared, b.prepared) == (2, 1)
    b.run(use_cache=True)
    assert b.prepared == 2


def test_a_cached_run_of_an_unprepared_plan_prepares():
    plan = build({"full_trainer": {}})
    assert plan.run(use_cache=True) is not None and plan.prepared == 1


def test_failures_of_preparation_and_run():
    class FailsOnce(RecordingPlan):
        def _prepare_plan(self):
            if not getattr(self, "failed", False):
                self.failed = True
                raise RuntimeError("preparation")
            return super()._prepare_plan()

        def _run(self, prepare_rval):
            raise ValueError("run")

    plan = build({"full_trainer": {}}, FailsOnce)
    with pytest.raises(RuntimeError, match="preparation"):
        plan.prepare_plan()
    prepared = plan.prepare_plan()          # nothing was stored: it prepares again
    with pytest.raises(ValueError, match="run"):
        plan.run(use_cache=True)
    assert plan.prepare_plan() is prepared  # an error of the run leaves the preparation


def test_model_args_are_new_at_every_read():
    plan = build({"full_trainer": {}})
    first, second = plan.model_args, plan.model_args
    assert first[0].shape == (1, 3, 4, 4)
    assert (first[0] != second[0]).any()


# ---------------------------------------------------------------- LinearGrid


@pytest.mark.parametrize("start, stop, num", [
    (0.2, 0.8, 31), (0.0, 2.0, 7), (0.9, 0.1, 9), (-1.0, 1e15, 1023),
    (0.3, 0.3, 5),         # no step
    (0.0, 5e-324, 4),      # a step that underflows to zero
    (0.5, 0.9, 1), (0.5, 0.9, 0),
])
def test_the_grid_holds_numpys_linspace_bit_for_bit(start, stop, num):
    grid, expected = LinearGrid(start, stop, num), np.linspace(start, stop, num).tolist()
    assert len(grid) == num
    values = [grid[i] for i in range(num)]
    assert values == expected and all(type(v) is np.float64 for v in values)
    assert [grid[-i] for i in range(1, num + 1)] == expected[::-1]
    assert list(grid) == expected


def test_a_grid_of_any_size_costs_nothing():
    grid = LinearGrid(0.2, 0.8, 2 ** 62 - 1)
    assert len(grid) == 2 ** 62 - 1
    assert grid[2 ** 61 - 1] == pytest.approx(0.5) and grid[-1] == 0.8 and grid[0] == 0.2


@pytest.mark.parametrize("make, error, match", [
    (lambda: LinearGrid(0, 1, 3)[3], IndexError, "out of range"),
    (lambda: LinearGrid(0, 1, 3)[-4], IndexError, "out of range"),
    (lambda: LinearGrid(0, 1, 0)[0], IndexError, "out of range"),
    (lambda: LinearGrid(0, 1, 3)[1.0], TypeError, "grid index"),
    (lambda: LinearGrid(0, 1, 3)[2 ** 64], OverflowError, "grid index"),
    (lambda: LinearGrid(0, 1, -1), ValueError, "num"),
    (lambda: LinearGrid(0, 1, 3.0), TypeError, "num"),
    (lambda: LinearGrid("0", 1, 3), TypeError, "start"),
    (lambda: LinearGrid(0, None, 3), TypeError, "stop"),
])
def test_the_grid_refuses_what_it_cannot_hold(make, error, match):
    with pytest.raises(error, match=match):
        make()
