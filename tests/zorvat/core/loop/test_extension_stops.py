"""Stop conditions: the step limit, the finisher, the NaN breaker and the forced stop."""
import logging
import math

import pytest

from zorvat.core.loop.extension import (IterateAndBreak, MainLoopFinisher, MaxSteps, NaNBreaker,
                                        TrainingLossMonitoring)

from helpers.extension_doubles import LossSequence, bound, limited, listening, make_loop, message
from helpers.loop_doubles import Recorder, Stopper

LOGGER = "zorvat.core.loop.extension"


def finished_by(loop):
    return loop.state["finished_by"]


@pytest.mark.parametrize("limit, epochs, flags", [
    (3, 3, [False, False, True]), (1, 1, [True]), (0, 1, [True]), (-2, 1, [True]),
])
def test_epoch_limit(limit, epochs, flags):
    steps, finisher = MaxSteps(limit), MainLoopFinisher()
    finisher.subscribe(steps)
    seen = listening(steps)
    loop = make_loop(steps, finisher)
    loop.loop()
    assert loop.epochs == epochs and steps.max_value == limit
    assert seen.seen == [("max_epochs", f, "global") for f in flags]
    assert finished_by(loop) == "max_epochs"
    with pytest.raises(KeyError):
        loop.state["max_epochs"]  # the limit's flags go to its subscribers only


def test_iteration_limit_breaks_mid_epoch_and_still_closes_it():
    steps, finisher, recorder = MaxSteps(5, epoch_based=False), MainLoopFinisher(), Recorder()
    finisher.subscribe(steps)
    seen = listening(steps)
    loop = make_loop(steps, finisher, recorder, batches=2)
    loop.loop()
    assert (loop.epochs, loop.iterations) == (3, 5)
    assert [v for _, v, _ in seen.seen] == [False] * 4 + [True]
    assert [k for _, k, _ in recorder.log[-3:]] == ["after_iteration", "after_epoch", "after_training"]
    assert finished_by(loop) == "max_iterations"


def test_finisher_ignores_false_and_the_last_true_flag_names_the_end(caplog):
    finisher = bound(MainLoopFinisher())
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        finisher.receive(message("max_epochs", False, "global"))
        assert not finisher.ml_state.finished and not caplog.records
        finisher.receive(message("max_epochs", True, "global"))
        finisher.receive(message("patience_test_acc", True, "epoch"))
    assert finisher.ml_state.finished and finished_by(finisher.main_loop) == "patience_test_acc"
    assert [r.getMessage() for r in caplog.records] == ["Training loop finished <max_epochs>",
                                                        "Training loop finished <patience_test_acc>"]


@pytest.mark.parametrize("key, value, breaks", [
    ("__loss__", math.nan, True), ("__loss__", math.inf, True), ("__loss__", -math.inf, True),
    ("ce", math.inf, True), ("ce", math.nan, False), ("__loss__", 1.5, False), ("__loss__", 3, False),
])
def test_nan_breaker_judges_each_tracked_value(key, value, breaks, caplog):
    breaker = bound(NaNBreaker())
    seen = listening(breaker)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        breaker.receive(message(key, value, "epoch"))
    assert seen.seen == ([("loss_is_nan", True, "epoch")] if breaks else [])
    assert ("Breaking loop over NaN loss" in caplog.text) is breaks


def test_nan_loss_ends_the_run_after_its_epoch():
    loop = limited(5, TrainingLossMonitoring(), NaNBreaker(), loss=LossSequence(1.0, 1.0, math.nan))
    loop.loop()
    assert loop.epochs == 2 and finished_by(loop) == "loss_is_nan"
    assert loop.state.current_epoch["loss_is_nan"] is True


@pytest.mark.parametrize("without", ["finisher", "monitor"])
def test_nan_breaker_without_its_partners_lets_the_loop_run(without):
    extensions = [NaNBreaker()] + ([] if without == "monitor" else [TrainingLossMonitoring()])
    steps = MaxSteps(3)
    if without == "finisher":
        extensions.append(Stopper(3))
    else:
        finisher = MainLoopFinisher()
        finisher.subscribe(steps)
        extensions.append(finisher)
    loop = make_loop(steps, *extensions, loss=LossSequence(math.nan))
    loop.loop()
    assert loop.epochs == 3


@pytest.mark.parametrize("nb_iterations, iterations, epochs", [(1, 1, 1), (3, 3, 2), (0, 1, 1)])
def test_forced_stop(nb_iterations, iterations, epochs, caplog):
    made = IterateAndBreak() if nb_iterations == 1 else IterateAndBreak(nb_iterations)
    loop = make_loop(made, batches=2)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        loop.loop()
    assert (loop.iterations, loop.epochs) == (iterations, epochs)
    assert [r.getMessage() for r in caplog.records] == ["FORCE FINISHING TRAINING LOOP"]
