"""The rules of one run's context: what it notes of its trainings, what it says once, and what it takes back
from the process when the run ends."""
import gc
import logging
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


def test_a_notice_is_said_once_per_run(caplog):
    first, second = RunContext(), RunContext()
    with caplog.at_level(logging.DEBUG, logger="zorvat.run_fingerprint"):
        said = [run.say_once("unread", "A rerun takes up nothing ...", "zorvat.run_fingerprint", "debug")
                for run in (first, first, second)]
    assert said == [True, False, True]
    assert [r.getMessage() for r in caplog.records] == ["A rerun takes up nothing ..."] * 2


def test_the_users_loop_is_the_runs_until_it_ends():
    run = RunContext()
    loop = ExternalTrainingLoop(lambda model, args: model, {"epochs": 1, "validation": False})
    run.train_with(loop)
    assert run.training_loop is loop and not training.training_source_is_zorvat()
    data = Model()  # what the run's keys read of the loop's data is kept for the run, by id
    run.key_memo()[id(data)] = (data, ("data", "digest"))
    held, data_held = weakref.ref(loop), weakref.ref(data)
    del loop, data
    run.end()
    gc.collect()
    assert held() is None and run.training_loop is None and training.training_source_is_zorvat()
    assert data_held() is None and run.key_memo() == {}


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
