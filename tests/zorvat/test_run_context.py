"""The rules of one run's context: what it notes of its trainings, what it says once, and what it takes back
from the process when the run ends."""
import gc
import importlib
import inspect
import logging
import pkgutil
import weakref

import pytest

from zorvat.run_context import RunContext
from zorvat.training import ExternalTrainingLoop, training


class Model:
    """A model the record judges by its notes alone (it shows no weights)."""


def test_a_failed_training_stays_noted_on_its_model_and_every_model_made_from_it():
    run, model, copy, other = RunContext(), Model(), Model(), Model()
    run.note_training_outcome(model, "its loss __loss__ became nan")
    run.note_training_outcome(model, "")                    # a later training of it that went well
    run.note_training_outcome(model, "its weights are not finite (NaN or infinity)")
    run.note_training_outcome(copy, "its evaluation after epoch 1 gave nan for test_accuracy")  # its own, later
    run.carry_training_failure(model, copy)                 # a copy, or the model a trainer handed back
    run.carry_training_failure(other, Model())              # nothing noted: nothing carried
    assert [run.training_failure(m) for m in (model, copy, other)] == [
        "its loss __loss__ became nan", "its loss __loss__ became nan", None]
    assert RunContext().training_failure(model) is None     # another run's record knows nothing of it
    del model, copy
    gc.collect()
    assert run.failed_trainings == {}                       # a note lives as long as its model


def test_a_fresh_context_notes_names_sets_aside_and_reads_a_failure():
    run, model, made = RunContext(), Model(), Model()
    assert run.noted_failure(model) is None and run.training_failure(model) is None
    run.note_training_outcome(model, "its loss __loss__ became nan")            # the loop, not knowing the training
    run.note_training_outcome(model, "its loss __loss__ became nan", "fine-tuning after operator 1")  # named
    run.note_training_outcome(model, "its weights are not finite (NaN or infinity)", "fine-tuning after operator 2")
    assert run.noted_failure(model) == ("its loss __loss__ became nan", "fine-tuning after operator 1")
    with run.set_aside_failure(model) as aside:                                  # a further fine-tuning of it
        assert run.training_failure(model) is None
        run.note_training_outcome(made, "its loss __loss__ became inf")
        aside.put_back(made)
    # the first failure stays the model's, and goes on with the model the fine-tuning left
    assert run.noted_failure(model) == run.noted_failure(made) == ("its loss __loss__ became nan",
                                                                    "fine-tuning after operator 1")
    with run.set_aside_failure(model):
        during = run.training_failure(model)
    assert during is None and run.training_failure(model) == "its loss __loss__ became nan"


def test_the_state_of_a_run_is_read_only_and_a_record_of_another_kind_is_refused_by_name():
    run, model = RunContext(), Model()
    for name in ("failed_trainings", "last_step", "threads", "training_loop", "keys"):
        with pytest.raises(AttributeError):
            setattr(run, name, None)
    with pytest.raises(TypeError):
        run.failed_trainings[id(model)] = (weakref.ref(model), "its loss __loss__ became nan")
    for other in (0, [], "text", None, {}.items()):
        run._failed_trainings = other
        for use in (lambda: run.note_training_outcome(model, "its loss __loss__ became nan"),
                    lambda: run.training_failure(model), lambda: run.carry_training_failure(model, Model()),
                    lambda: run.set_aside_failure(model)):
            with pytest.raises(TypeError, match=r"^RunContext\._failed_trainings \(the run's record of failed "
                                                r"trainings\) must be the dict RunContext\(\) made, not "
                                                + type(other).__name__ + "$"):
                use()


def test_a_notice_is_said_once_per_run(caplog):
    first, second = RunContext(), RunContext()
    with caplog.at_level(logging.DEBUG, logger="zorvat.run_fingerprint"):
        said = [run.say_once("unread", "A rerun takes up nothing ...", "zorvat.run_fingerprint", "debug")
                for run in (first, first, second)]
    assert said == [True, False, True]
    assert [r.getMessage() for r in caplog.records] == ["A rerun takes up nothing ..."] * 2


def test_what_the_framework_says_once_is_said_once_in_the_run_under_way_else_once_in_the_process(caplog):
    from zorvat import run_context

    def said(n=3):
        return [run_context.say_once("short pass", "A data loader ...", "zorvat", "warning") for _ in range(n)]

    with caplog.at_level(logging.WARNING, logger="zorvat"):
        outside = said()
        first = RunContext()
        first.begin()
        during = said()
        held = weakref.ref(first)
        first.end()
        after = said(1)
        second = RunContext()
        second.begin()
        again = said(1)
        first.end()  # the first run's end again: the second stays the run under way
        still = said(1)
        second.end()
    del first
    gc.collect()
    assert (outside, during, after, again, still) == ([True, False, False], [True, False, False], [False],
                                                      [True], [False])
    assert len(caplog.records) == 3 and held() is None


def test_the_users_loop_is_the_runs_until_it_ends():
    run = RunContext()
    loop = ExternalTrainingLoop(lambda model, args: model, {"epochs": 1, "validation": False})
    run.train_with(loop)
    assert run.training_loop is loop and not training.training_source_is_zorvat()
    data = Model()  # what the run's keys read of the loop's data is kept for the run, by id
    run.key_memo()[id(data)] = (data, ("data", "digest"))

    class Loader:
        reads = 0

        def key_read(self):
            Loader.reads += 1
            return ("read", Loader.reads)

    loader = Loader()  # and the key's read of a loader, made once for every key and check of the run
    assert run.key_read(loader) == run.key_read(loader) == ("read", 1)
    held, data_held, loader_held = weakref.ref(loop), weakref.ref(data), weakref.ref(loader)
    del loop, data, loader
    run.end()
    gc.collect()
    assert held() is None and run.training_loop is None and training.training_source_is_zorvat()
    assert data_held() is None and run.key_memo() == {} and loader_held() is None


def test_a_holder_never_handed_a_context_says_so_and_one_handed_none_is_outside_a_run():
    from helpers.plan_doubles import status_model
    from zorvat.plans.plan import SecondBestSolutionTracker

    class Skipping(SecondBestSolutionTracker):
        def __init__(self):  # never calls its base's
            pass

    with pytest.raises(RuntimeError, match=r"^the Skipping was never handed a run context \(its 'run': None "
                                           r"outside a run\)"):
        Skipping().update_2nd_best(status_model(0.5, 10))
    outside = SecondBestSolutionTracker(run=None)
    outside.update_2nd_best(status_model(0.5, 10))
    assert outside.second_solution is not None


def engine_classes_taking_a_run():
    import zorvat
    found = []
    for info in pkgutil.walk_packages(zorvat.__path__, prefix="zorvat."):
        module = importlib.import_module(info.name)
        for name, cls in sorted(vars(module).items()):
            if isinstance(cls, type) and cls.__module__ == module.__name__ and "__init__" in vars(cls):
                try:
                    parameters = inspect.signature(cls.__init__).parameters
                except (TypeError, ValueError):
                    continue
                if "run" in parameters:
                    found.append(pytest.param(cls, parameters["run"], id=f"{module.__name__}.{name}"))
    return found


@pytest.mark.parametrize("cls, run", engine_classes_taking_a_run())
def test_an_engine_constructor_that_works_for_a_run_takes_it_without_a_default(cls, run):
    assert run.default is inspect.Parameter.empty, f"{cls.__qualname__}(run=...) defaults to {run.default!r}"


def test_the_constructors_that_work_for_a_run_are_found():
    found = {param.id for param in engine_classes_taking_a_run()}
    assert {"zorvat.composer.Composer", "zorvat.core.loop.loop.TrainingLoop", "zorvat.core.loop.helper.BaseTrainer",
            "zorvat.training.training.ZorvatTrainer", "zorvat.training.training.InternalTrainer",
            "zorvat.training.training.ExternalTrainer", "zorvat.plans.plan.Plan",
            "zorvat.plans.plan.SecondBestSolutionTracker", "zorvat.core.layer_select.GraphGetter",
            "zorvat.plans.decompose_bisect_plan.BsdPlan", "zorvat.plans.cook_bisect_plan.CookingPlan"} <= found


# A step read from the cache trains nothing, so no "Starting ... Done" shows for it: its line says where its model
# came from, once, and the step after it (the control) reads as trained.
def test_the_line_of_a_step_taken_from_the_cache_says_so_once(caplog):
    run = RunContext()
    run.start_estimate(3, 1.0, 2.0)
    logger = logging.getLogger("zorvat.test_steps")
    with caplog.at_level(logging.INFO, logger="zorvat.test_steps"):
        run.estimate_taken_up()
        run.say_step(logger, "Step 1 of at most 3: a | kept: meets the target", True, 2)
        run.say_step(logger, "Step 2 of at most 3: b | kept: meets the target", True, 1)
    said = [r.getMessage() for r in caplog.records if r.name == "zorvat.test_steps"]
    assert said == ["Step 1 of at most 3: a | kept: meets the target | taken from the cache, as an earlier run "
                    "trained it", "Step 2 of at most 3: b | kept: meets the target"]
    assert run.last_step == said[-1]
