"""Trainers: parameters, duplicates and scoped overrides, the make flow around a
stored checkpoint, timing, and the make callbacks."""
import logging
import time

import pytest

from zorvat.core.loop.extension import ComparingValue, MainLoopFinisher, MaxSteps, NaNBreaker, TrainingLossMonitoring
from zorvat.core.loop.helper import (BaseTrainer, ExtensionsInjection, FixTargetModeCallback, PostMakeCallback,
                                     PreMakeCallback, SimpleLoop, Trainer)
from zorvat.core.loop.loop import TrainingLoop

from helpers.helper_doubles import CacheDouble, FrameworkDouble, minimal_params, model, splits
from helpers.loop_doubles import LoaderDouble, Recorder

HELPER_LOGGER = "zorvat.core.loop.helper"


def trainer(framework=None, data=None, cls=Trainer, **params):
    return cls(data or splits(), framework or FrameworkDouble(), run=None, **minimal_params(**params))


def kinds(loop):
    return [type(ext) for ext in loop.extensions()]


class Record(PostMakeCallback):
    def __init__(self, log, name):
        self.log, self.name = log, name

    def __call__(self, loop):
        self.log.append((self.name, kinds(loop)))


class SetEpochs(PreMakeCallback):
    def __init__(self, log, epochs):
        self.log, self.epochs = log, epochs

    def __call__(self, params, model):
        self.log.append(params["epochs"])
        params["epochs"] = self.epochs


# ------------------------------------------------------------------ parameters and copies


def test_construction_keeps_a_nested_copy_of_the_parameters():
    given = {"lr": 0.1}
    made = Trainer(splits(), FrameworkDouble(), True, optimizer=given, epochs=2, run=None)
    assert made.params == {"optimizer": {"lr": 0.1}, "epochs": 2} and made.params["optimizer"] is not given
    assert made.loop_test is True and made.copy_params() == made.params
    assert made.copy_params()["optimizer"] is not made.params["optimizer"]


def test_callbacks_given_then_framework_defaults_then_registered():
    given, first, second, later = object(), object(), object(), object()
    made = Trainer(splits(), FrameworkDouble(pre=[first, second], post=[second]), pre_make_callbacks=given, run=None)
    made.register_pre_callback(later)
    assert made.pre_make_callbacks == [given, first, second, later]
    assert made.post_make_callbacks == [second]
    copy = made.duplicate()
    assert copy.pre_make_callbacks == [first, second]  # nothing only registered on the source
    assert made.duplicate(pre_make_callbacks=[later]).pre_make_callbacks == [later, first, second]


def test_duplicate_merges_overrides_into_a_copy():
    source = trainer(scheduler={"factory": {"name": "StepLR"}, "triggers": {"after_epoch": True}})
    source.loop_test = True
    copy = source.duplicate()
    assert type(copy) is Trainer and copy.params == source.params and copy.loop_test
    assert copy.params["scheduler"] is not source.params["scheduler"]
    assert copy.data_splits is source.data_splits and copy.framework is source.framework
    changed = source.duplicate(epochs=3, loop_test=False, scheduler={"triggers": {"after_iteration": True}})
    assert changed.params["epochs"] == 3 and not changed.loop_test and source.params["epochs"] == 2
    assert changed.params["scheduler"] == {"factory": {"name": "StepLR"},
                                           "triggers": {"after_epoch": True, "after_iteration": True}}
    assert type(trainer(cls=SimpleLoop).duplicate()) is SimpleLoop
    with pytest.raises(TypeError):
        source.duplicate(framework=None)


def test_specific_params_replace_entries_for_the_block_only():
    made = trainer(scheduler={"factory": {"name": "StepLR"}, "eval_based": True})
    before = made.copy_params()
    with made.specific_params(scheduler={"factory": {}}, epochs=9) as inside:
        assert inside is made
        assert made.params["scheduler"] == {"factory": {}} and made.params["epochs"] == 9
    assert made.params == before
    # Also when the block raises: the overrides were meant for it alone.
    with pytest.raises(KeyError):
        with made.specific_params(epochs=9):
            raise KeyError("in the block")
    assert made.params == before


# ------------------------------------------------------------------ make


class Prebuilt(Trainer):
    """A trainer whose assembly hands out one marker loop and records what it was given."""

    def _make(self, params, model, *options):
        self.assembled = (params, model, options)
        return "new loop"


@pytest.mark.parametrize("how, manager, touched", [
    ({"ignore_checkpoint": True}, CacheDouble(stored="stored"), []),
    ({"loop_test": True}, CacheDouble(stored="stored"), []),
    ({"no_section": True}, CacheDouble(stored="stored"), []),
    ({}, CacheDouble(enabled=False, stored="stored"), ["enabled"]),
    ({}, CacheDouble(stored=None), ["enabled", "load"]),
])
def test_make_returns_the_new_loop_unless_a_stored_one_is_found(how, manager, touched):
    params = {} if how.get("no_section") else {"checkpoint": {"manager": manager}}
    made = trainer(cls=Prebuilt, **params)
    made.loop_test = how.get("loop_test", False)
    assert made.make("model", "userinfo", ignore_checkpoint=how.get("ignore_checkpoint", False)) == "new loop"
    assert manager.calls == touched
    assert made.assembled[1:] == ("model", ("userinfo", True, False))
    if "load" in touched:
        assert manager.loaded == "new loop"


def test_make_returns_the_loop_found_in_the_cache():
    made = trainer(cls=Prebuilt, checkpoint={"manager": CacheDouble(stored="stored")})
    assert made.make("model") == "stored"
    assert made.assembled[0]["checkpoint"]["frequency"] == 10  # the parsed parameters


def test_make_never_changes_the_trainers_parameters():
    made = trainer(scheduler={"factory": {}, "triggers": {"after_epoch": True}, "vanish_lr": 0},
                   early_stopping_patience=2, best_value="lower", eval_on_loss=True)
    before = made.copy_params()
    made.make(model())
    assert made.params == before


def test_base_trainer_leaves_the_assembly_to_its_subclasses():
    base = BaseTrainer(splits(), FrameworkDouble(), main_split="train", loss_function={"type": dict}, run=None)
    with pytest.raises(NotImplementedError) as caught:
        base.make(model())
    assert str(caught.value) == ""
    assert issubclass(SimpleLoop, Trainer) and SimpleLoop.params_parser is Trainer.params_parser


def test_make_and_loop_runs_the_made_loop():
    made = trainer(epochs=3)
    returned = made.make_and_loop(the_model := model(), verbosity=None, with_eval=False)
    assert returned is the_model


# ------------------------------------------------------------------ timing


class Clock:
    """A clock that moves one second at every reading."""

    def __init__(self):
        self.now = 0.0

    def __call__(self):
        self.now += 1.0
        return self.now


@pytest.mark.parametrize("time_mode, expected", [("epoch", 20.0), ("iteration", 1.0), ("batch", 1.0)])
def test_timing_scales_the_mean_iteration_time_to_an_epoch(time_mode, expected, monkeypatch):
    monkeypatch.setattr(time, "time", Clock())
    made = trainer(data={"train": LoaderDouble(range(20))}, eval_on_loss=True, best_value="lower")
    assert made.make_and_time_loop_iteration(model(), time_mode=time_mode, nb_batch=3) == expected


class CountingLoader(LoaderDouble):
    drawn = 0

    def __iter__(self):
        for item in super().__iter__():
            self.drawn += 1
            yield item


# The timing trains its batches, the warm-up one among them: on a split of few batches it trains no more than the
# epoch it stands for (two batches where the epoch holds one), however many were asked for.
@pytest.mark.parametrize("size, nb_batch, drawn", [(20, 3, 4), (4, 5, 4), (3, 5, 3), (1, 5, 2)])
def test_an_epochs_timing_trains_at_most_the_epoch(size, nb_batch, drawn, monkeypatch):
    monkeypatch.setattr(time, "time", Clock())
    loader = CountingLoader(range(size))
    made = trainer(data={"train": loader}, eval_on_loss=True, best_value="lower")
    assert made.make_and_time_loop_iteration(model(), nb_batch=nb_batch) == float(size)  # 1 s a batch
    assert loader.drawn == drawn


# Each training of a search pays what the timing spent besides its batches (making its loop, setting it going):
# the timing leaves it beside the epoch, on the clock its batches were timed on.
def test_an_epochs_timing_tells_what_it_spent_besides_its_batches(monkeypatch):
    from zorvat.core.loop import helper
    now = [0.0]
    monkeypatch.setattr(time, "time", lambda: now[0])  # batches that take no time at all
    made = trainer(data={"train": LoaderDouble(range(20))}, eval_on_loss=True, best_value="lower")
    make = made.make

    def slow_make(*args, **kwargs):
        now[0] += 7.0
        return make(*args, **kwargs)
    made.make = slow_make
    epoch = made.make_and_time_loop_iteration(model(), nb_batch=3)
    assert helper.last_timing == (epoch, 0.0, 0.0, 7.0) and helper.last_timing[0] is epoch


def test_a_timing_loop_has_no_logging_evaluation_or_checkpoint():
    manager = CacheDouble(stored="stored")
    timed = []
    made = trainer(eval_on_loss=True, best_value="lower", eval_target=0.1,
                   checkpoint={"manager": manager, "frequency": 1})
    made.register_post_callback(timed.append)
    assert made.make_and_time_loop_iteration(model()) >= 0
    # Whatever the parameters say: a later fine-tune must never resume a timing loop.
    assert {ext.name for ext in timed[0].extensions()} == {"TrainingLossMonitoring", "Tracking", "MaxSteps",
                                                          "NaNBreaker", "TimeBatchesAndBreak"}
    assert "save" not in manager.calls and "load" not in manager.calls


@pytest.mark.parametrize("nb_batch, error", [(0, ValueError), (-3, ValueError), (True, TypeError), (1.5, TypeError)])
def test_a_timing_that_could_never_end_is_refused(nb_batch, error):
    with pytest.raises(error, match="nb_batch"):
        trainer().make_and_time_loop_iteration(model(), nb_batch=nb_batch)


# ------------------------------------------------------------------ make callbacks


def test_pre_make_callbacks_change_only_the_loop_being_made():
    log = []
    made = trainer(epochs=2, pre_make_callbacks=[SetEpochs(log, 5), SetEpochs(log, 7)])
    loop = made.make(model())
    assert log == [2, 5]  # the second callback sees the first one's change
    assert loop.get_extension(instance_type=MaxSteps).max_value == 7
    assert made.params["epochs"] == 2
    made.make(model())
    assert log == [2, 5, 2, 5]


def test_a_pre_make_callback_can_make_the_assembly_fail():
    class BadOptimizer(PreMakeCallback):
        def __call__(self, params, model):
            params["optimizer"] = "sgd"

    with pytest.raises(Exception, match="'optimizer' should be a dict"):
        trainer(pre_make_callbacks=BadOptimizer()).make(model())


def test_post_make_callbacks_see_the_finished_loop_and_injections_come_last():
    log = []
    first, second = Recorder(), Recorder()
    made = trainer(post_make_callbacks=[Record(log, "before"), ExtensionsInjection([first, second]),
                                        ExtensionsInjection(None), Record(log, "after")])
    loop = made.make(model(), with_eval=False, verbosity=None)
    assembled = [TrainingLossMonitoring, MaxSteps, MainLoopFinisher, NaNBreaker]
    assert log == [("before", assembled), ("after", assembled + [Recorder, Recorder])]
    assert list(loop.extensions())[-2:] == [first, second] and first.main_loop is loop


def test_the_make_callback_bases_are_abstract():
    for base in (PreMakeCallback, PostMakeCallback):
        with pytest.raises(TypeError):
            base()
        with pytest.raises(TypeError):
            type("Incomplete", (base,), {})()

    class Calls(PostMakeCallback):
        def __call__(self, loop):
            return super().__call__(loop)

    assert Calls()(None) is None


# ------------------------------------------------------------------ target mode


def loop_with(*extensions):
    return TrainingLoop(splits(), model(), None, None, extensions=list(extensions), run=None)


def test_fix_target_mode_sets_the_very_target_and_logs_it(caplog):
    target = 0.75
    mode = ComparingValue(0.5, "greater", "target_reached", name="TargetMode")
    with caplog.at_level(logging.DEBUG, logger=HELPER_LOGGER):
        FixTargetModeCallback(target)(loop_with(mode))
        FixTargetModeCallback(target)(loop_with(mode))
    assert mode.value is target
    assert [r.getMessage() for r in caplog.records if r.name == HELPER_LOGGER] == [
        "Changing target value from 0.5 to 0.75", "Changing target value from 0.75 to 0.75"]


def test_fix_target_mode_without_a_target_mode_changes_nothing(caplog):
    other = ComparingValue(0.5, "greater")
    with caplog.at_level(logging.DEBUG, logger=HELPER_LOGGER):
        FixTargetModeCallback(0.9)(loop_with(other))
    assert other.value == 0.5 and not [r for r in caplog.records if r.name == HELPER_LOGGER]
    twice = [ComparingValue(0.5, "greater", name="TargetMode") for _ in range(2)]
    with pytest.raises(ValueError, match="Found more than one extension named TargetMode"):
        FixTargetModeCallback(0.9)(loop_with(*twice))
