"""Extensions that hold run-specific objects: best-model keeping, the moving-average
model, the learning-rate scheduler base and the checkpoint extensions."""
import logging
import pickle

import pytest

from zorvat.core.loop.extension import (AbstractLRScheduler, BestModelSelector, Checkpoint, CheckpointLoadCallbacks,
                                        EvalModelTrainer, MainLoopFinisher, MaxSteps)
from zorvat import console_log
from zorvat.errors import CheckpointExtensionLoadError

from helpers.extension_doubles import (CloneableModel, ManagerDouble, NativeAverager, ScriptedScheduler, bound,
                                       limited, listening, make_loop, message)

LOGGER = "zorvat.core.loop.extension"


class FlagAt(MaxSteps):
    """Publishes 'best_acc' after every epoch, true at the listed epochs."""

    def __init__(self, *true_epochs):
        super().__init__(1000)
        self.true_epochs = true_epochs

    def event_do(self, event):
        self.publish_state_message("best_acc", event.value in self.true_epochs, "epoch")


def keeper_loop(epochs, *true_epochs, averaging=None):
    flags, keeper = FlagAt(*true_epochs), BestModelSelector()
    keeper.subscribe(flags)
    extensions = [flags, keeper] + ([averaging] if averaging else [])
    loop = limited(epochs, *extensions)
    return loop, keeper


# ---------------------------------------------------------------- BestModelSelector

def test_without_a_true_flag_the_loop_returns_a_clone_of_its_final_model():
    averaging = EvalModelTrainer(CloneableModel(), NativeAverager)
    loop, keeper = keeper_loop(2, averaging=averaging)
    returned = loop.loop()
    assert returned is not loop.model and returned.origin is loop.model
    assert keeper._best_model is None


def test_the_copy_of_the_last_true_flag_is_returned():
    loop, keeper = keeper_loop(3, 0, 2)
    copies = []
    original = keeper._update_best

    def noting():
        original()
        copies.append((loop.current_epoch_nb, keeper._best_model))

    keeper._update_best = noting
    seen = listening(keeper)
    returned = loop.loop()
    assert [epoch for epoch, _ in copies] == [0, 2] and returned is copies[-1][1]
    assert returned.origin is loop.model
    assert seen.values("best_model_saved") == [True, True]
    assert loop.state.epoch_records[2]["best_model_saved"] is True
    assert loop.state["latest_best_model_saved"] == "e2_i5"
    with pytest.raises(KeyError):
        loop.state.epoch_records[1]["best_model_saved"]


def test_return_value_stack_ends_with_the_keeper():
    captured = []

    class Capture(MainLoopFinisher):
        def message_do(self, message):
            captured.append(message)

    loop, keeper = keeper_loop(1, 0)
    capture = Capture()
    capture.subscribe(keeper)
    returned = loop.loop()
    stack = captured[-1].stack
    assert stack[0] == (loop.return_value_publisher, loop.model) and stack[-1] == (keeper, returned)


def test_a_true_flag_copies_the_moving_average_model():
    averaging = EvalModelTrainer(CloneableModel(native_model="start"), NativeAverager)
    averaging.model.native_model = "averaged"
    loop, keeper = keeper_loop(1, 0, averaging=averaging)
    returned = loop.loop()
    assert returned.origin is averaging.model and returned.native_model == "averaged"


def test_keeper_checkpoint_round_trip_with_and_without_a_copy():
    loop, keeper = keeper_loop(2)
    loop.loop()
    assert keeper.__checkpoint_dump__() is None  # no copy: nothing to restore but the final model
    assert "_best_model" not in keeper.__getstate__()
    restored = pickle.loads(pickle.dumps(keeper))
    fresh_loop, _ = keeper_loop(2)
    restored.__checkpoint_load__(fresh_loop, None)
    assert restored._best_model is None

    loop, keeper = keeper_loop(2, 1)
    loop.loop()
    keeper._best_model.weights = [7.0, 8.0]
    dumped = keeper.__checkpoint_dump__()
    assert dumped == {"weights": [7.0, 8.0]}
    restored = pickle.loads(pickle.dumps(keeper))
    restored.__checkpoint_load__(fresh_loop, dumped)
    assert restored._best_model.origin is fresh_loop.model and restored._best_model.weights == [7.0, 8.0]


def test_best_model_reads_a_new_clone_each_time_without_a_copy():
    keeper = bound(BestModelSelector())
    first, second = keeper.best_model, keeper.best_model
    assert first is not second and first.origin is keeper.main_loop.model
    keeper._update_best()
    assert keeper.best_model is keeper.best_model


def test_keeper_ignores_false_flags():
    keeper = bound(BestModelSelector())
    seen = listening(keeper)
    for value in (False, 0, None):
        keeper.receive(message("best_acc", value))
    assert keeper._best_model is None and not seen.seen


# ---------------------------------------------------------------- EvalModelTrainer

def test_moving_average_is_updated_after_every_iteration_and_epoch():
    model = CloneableModel()
    averaging = EvalModelTrainer(model, NativeAverager, decay_rate=0.9, period=7)
    trainer = averaging.native_trainer
    assert averaging.model is not model and averaging.model.origin is model
    assert (trainer.model, trainer.decay_rate, trainer.period) == ("native", 0.9, 7)
    loop = limited(2, averaging, batches=3, model=model)
    loop.loop()
    assert trainer.updates == [("iteration", 0, "native"), ("iteration", 1, "native"), ("iteration", 2, "native"),
                               ("epoch", 0, "native"), ("iteration", 3, "native"), ("iteration", 4, "native"),
                               ("iteration", 5, "native"), ("epoch", 1, "native")]


def test_moving_average_checkpoint_round_trip():
    written = EvalModelTrainer(CloneableModel(weights=(3.0,)), NativeAverager)
    make_loop(written)
    dumped = written.__checkpoint_dump__()
    assert dumped == {"model": {"weights": [3.0]}, "trainer": {"updates": 0}}
    state = written.__getstate__()
    assert not {"model", "native_trainer", "main_loop"} & set(state)

    fresh = EvalModelTrainer(CloneableModel(native_model="fresh"), NativeAverager)
    fresh_loop = make_loop(fresh, model=CloneableModel(native_model="fresh"))
    restored = pickle.loads(pickle.dumps(written))
    restored.__checkpoint_load__(fresh_loop, dumped)
    assert restored.native_trainer is fresh.native_trainer
    assert restored.model.origin is fresh_loop.model and restored.model.weights == [3.0]
    assert restored.native_trainer.model == restored.model.native_model
    assert restored.native_trainer.loaded == {"updates": 0}
    with pytest.raises(CheckpointExtensionLoadError):
        pickle.loads(pickle.dumps(written)).__checkpoint_load__(make_loop(), dumped)


# ---------------------------------------------------------------- AbstractLRScheduler

def test_rate_is_reported_only_when_it_changes():
    scheduler = ScriptedScheduler([0.1, 0.1, 0.01], after_epoch=True)
    seen = listening(scheduler)
    loop = limited(3, scheduler)
    loop.loop()
    assert seen.seen == [("learning_rate", 0.1, "epoch"), ("learning_rate", 0.01, "epoch")]
    assert scheduler.steps == [(), (), ()]
    assert [dict(r.items()) for r in loop.state.epoch_records] == [{"learning_rate": 0.1}, {},
                                                                     {"learning_rate": 0.01}]


def test_none_before_any_report_reports_nothing_and_training_reports_globally():
    scheduler = ScriptedScheduler([None, 0.5], after_training=True, after_epoch=True)
    seen = listening(scheduler)
    limited(1, scheduler).loop()
    assert seen.seen == [("learning_rate", 0.5, "global")]


def test_evaluation_based_step_takes_the_message_value():
    scheduler = bound(ScriptedScheduler([0.05], keys="test_acc"))
    scheduler.receive(message("test_loss", 1.0))
    scheduler.receive(message("test_acc", 0.87))
    assert scheduler.steps == [(0.87,)]
    assert scheduler.main_loop.state.current_epoch["learning_rate"] == 0.05


def test_scheduler_checkpoint_protocol():
    written = ScriptedScheduler([0.1], native_scheduler=object())
    assert written.__checkpoint_dump__() == {"native": written.native_scheduler}
    other = ScriptedScheduler([], native_scheduler=object())
    assert written.__checkpoint_hash__() == "object" == other.__checkpoint_hash__()
    state = written.__getstate__()
    assert "native_scheduler" not in state and "main_loop" not in state
    restored = pickle.loads(pickle.dumps(ScriptedScheduler([0.1])))
    restored._current_lr = 0.1
    restored.__checkpoint_load__(make_loop(ScriptedScheduler([])), {"native": 1})
    assert restored.native_scheduler == ("loaded", {"native": 1}) and restored._current_lr == 0.1


def test_base_scheduler_leaves_the_work_to_its_implementation():
    scheduler = bound(AbstractLRScheduler("native", after_epoch=True))
    with pytest.raises(NotImplementedError, match="^$"):
        scheduler.step_lr("epoch")
    assert scheduler._current_lr is None
    with pytest.raises(NotImplementedError, match="^$"):
        AbstractLRScheduler.get_default_scheduler_dict("classification")
    assert scheduler.dump_native_info() is None and scheduler.load_native_info({}) is None
    assert AbstractLRScheduler.dump_native_info.__doc__.startswith(
        "Dumps native info needed for loading it from a checkpoint")


# ---------------------------------------------------------------- Checkpoint and CheckpointLoadCallbacks

def test_checkpoint_saves_before_its_epochs_and_then_announces():
    manager = ManagerDouble()
    checkpoint = Checkpoint(manager, before_n_epoch=10)
    loop = limited(11, checkpoint, batches=1)
    loop.loop()
    assert [stamp for _, stamp in manager.saved] == ["e0_i-1", "e10_i9"]
    assert loop.state.epoch_records[10]["checkpoint_done"] == "e10_i9"
    with pytest.raises(KeyError):
        loop.state.epoch_records[5]["checkpoint_done"]


@pytest.fixture
def home_restored():
    """The home a test found unwritable is taken for writable again after it, as the next run takes it."""
    yield
    console_log.home_writable_again()


def test_a_checkpoint_the_disk_refuses_is_said_once_and_not_announced(caplog, home_restored):
    class FullDisk(ManagerDouble):
        def save(self, loop):
            self.saved.append(loop)
            raise OSError(28, "No space left on device")

    manager = FullDisk()
    loop = limited(2, Checkpoint(manager, before_epoch=True))
    with caplog.at_level(logging.DEBUG):
        loop.loop()  # the training goes on without its checkpoints
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [
        f"The zorvat home '{console_log.ZORVAT_HOME}' cannot be written (OSError: [Errno 28] No space left on device): "
        "the run log and the result cache are off from here on, and the run goes on without them; free space there, "
        "or set ZORVAT_HOME to a folder that takes files"]
    assert len(manager.saved) == 1  # the second checkpoint is not written and lost again
    with pytest.raises(KeyError):
        loop.state.current_epoch["checkpoint_done"]


def test_a_corrupted_loop_is_never_stored(caplog):
    manager = ManagerDouble()
    loop = limited(2, Checkpoint(manager, before_epoch=True))
    loop.corrupted = True
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        loop.loop()
    assert manager.saved == []
    with pytest.raises(KeyError):
        loop.state.current_epoch["checkpoint_done"]


def test_restored_checkpoint_saves_through_the_fresh_manager():
    written = Checkpoint(ManagerDouble("M1"), before_epoch=True)
    assert "checkpoint_manager" not in written.__getstate__()
    restored = pickle.loads(pickle.dumps(written))
    fresh_manager = ManagerDouble("M2")
    restored.__checkpoint_load__(make_loop(Checkpoint(fresh_manager)), None)
    assert restored.checkpoint_manager is fresh_manager


def test_callbacks_run_on_reloading_in_order():
    calls = []
    made = CheckpointLoadCallbacks([lambda l: calls.append(("a", l)), lambda l: calls.append(("b", l))])
    loop = make_loop(made)
    made.setup()  # a restored loop holds the subscriptions it was written with
    loop.reloading = True
    loop.state.finished = True
    loop.loop()
    assert calls == [("a", loop), ("b", loop)]


@pytest.mark.parametrize("callbacks, expected", [(print, (print,)), ([], ()), ((len, abs), (len, abs))])
def test_callbacks_become_a_tuple(callbacks, expected):
    assert CheckpointLoadCallbacks(callbacks).callbacks == expected


def test_empty_callbacks_neither_log_nor_call(caplog):
    made = bound(CheckpointLoadCallbacks([]))
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        made.event_do(None)
    assert not caplog.records


def test_a_fresh_run_never_calls_the_callbacks():
    calls = []
    limited(1, CheckpointLoadCallbacks(calls.append)).loop()
    assert calls == []


def test_restored_callbacks_come_from_the_fresh_loop_or_are_none():
    written = CheckpointLoadCallbacks(lambda loop: None)
    assert "callbacks" not in written.__getstate__()
    fresh = CheckpointLoadCallbacks([print])
    restored = pickle.loads(pickle.dumps(written))
    restored.__checkpoint_load__(make_loop(fresh), None)
    assert restored.callbacks is fresh.callbacks
    orphan = pickle.loads(pickle.dumps(written))
    orphan.__checkpoint_load__(make_loop(), None)
    assert orphan.callbacks == ()
    loop = make_loop(orphan)
    loop.reloading, loop.state.finished = True, True
    loop.loop()  # nothing to run, nothing fails
