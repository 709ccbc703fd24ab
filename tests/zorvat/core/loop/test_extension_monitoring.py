"""Tracking, monitoring and split evaluation, in loops of stand-in objects."""
import logging
import pickle

import pytest

from zorvat.core.loop.extension import EvalModelTrainer, Monitoring, SplitEval, Tracking, TrainingLossMonitoring
from zorvat.core.loop.loop_pubsub import PublisherExtension

from helpers.extension_doubles import LossSequence, NativeAverager, bound, limited, listening, make_loop, message

LOGGER = "zorvat.core.loop.extension"


def epoch_records(loop):
    return [dict(record.items()) for record in loop.state.epoch_records]


class Fixed(Monitoring):
    """A monitor of fixed variables."""

    def __init__(self, variables, **kwargs):
        super().__init__(**kwargs)
        self.variables = variables

    def _get_variables(self):
        return dict(self.variables)


# ---------------------------------------------------------------- Tracking

@pytest.mark.parametrize("split, keys", [("", ["acc", "loss"]), ("test", ["test_acc", "test_loss"]),
                                         (None, ["acc", "loss"]), (3, ["3_acc", "3_loss"])])
def test_tracker_publishes_every_key_with_its_split(split, keys):
    tracker = bound(Tracking(split=split, after_epoch=True))
    seen = listening(tracker)
    tracker.receive(message("acc", 0.5, "iteration"))
    tracker.receive(message("loss", 2, "iteration"))
    tracker.setup()
    tracker.main_loop.event_publisher.publish("after_epoch")
    assert [k for k, _, _ in seen.seen] == keys


def test_tracker_writes_means_and_repeats_keys_without_new_values():
    tracker = bound(Tracking(split="test", after_epoch=True))
    loop = tracker.main_loop
    seen = listening(tracker)
    for key, value in (("acc", 0.5), ("loss", 2), ("acc", 1.0)):
        tracker.receive(message(key, value, "iteration"))
    tracker.setup()
    loop.event_publisher.publish("after_epoch")
    assert seen.seen == [("test_acc", 0.75, "epoch"), ("test_loss", 2.0, "epoch")]
    assert dict(loop.state.current_epoch.items()) == {"test_acc": 0.75, "test_loss": 2.0}
    loop.state.new_epoch()
    loop.event_publisher.publish("after_epoch")
    assert [k for k, _, _ in seen.seen[2:]] == ["test_acc", "test_loss"]


# ---------------------------------------------------------------- Monitoring

@pytest.mark.parametrize("priority, below", [(10, 9), (-10, -11), (0, -1)])
def test_tied_tracker_runs_one_below_on_the_monitor_triggers(priority, below):
    monitor = Fixed({}, priority=priority, after_n_epoch=2, after_training=True)
    tracker = monitor.tracker
    assert isinstance(tracker, Tracking) and tracker.priority == below
    assert list(tracker.triggers) == list(monitor.triggers)
    assert list(monitor.subscribers) == [tracker] and monitor.publish_behavior == "if_no_sub"


def test_monitor_values_reach_the_state_only_through_the_tied_tracker():
    monitor = Fixed({"a": 1.0, "b": 3.0, "c": 5.0}, tracker_keys=["a", "c"], after_epoch=True)
    loop = limited(2, monitor)
    loop.loop()
    assert epoch_records(loop) == [{"a": 1.0, "c": 5.0}] * 2
    assert loop.get_extension(instance_type=Tracking) is monitor.tracker


def test_monitor_without_tracker_writes_straight_into_the_state():
    monitor = Fixed({"a": 1.0, "b": 2.0}, tracker=None, after_epoch=True)
    assert monitor.tracker is None and not monitor.subscribers
    loop = limited(1, monitor)
    loop.loop()
    assert epoch_records(loop) == [{"a": 1.0, "b": 2.0}]
    assert loop.get_extension(instance_type=Tracking) is None


@pytest.mark.parametrize("tracker", ["tracked", 5, PublisherExtension()])
def test_a_tracker_that_is_no_pubsub_is_refused(tracker):
    with pytest.raises(AssertionError, match=f"^tracker must be 'tied' or a PubSub, not {type(tracker).__name__}$"):
        Fixed({}, tracker=tracker)


def test_given_tracker_keeps_its_own_keys_and_triggers():
    own = Tracking(keys=["x"], after_training=True)
    monitor = Fixed({}, tracker=own, tracker_keys=["y"], priority=4, after_epoch=True)
    assert monitor.tracker is own and own.keys == ("x",) and own.priority == 3
    assert [t.key for t in own.triggers] == ["after_training"]


def test_monitor_without_variables_fails_at_its_first_event():
    loop = limited(1, Monitoring(after_epoch=True))
    with pytest.raises(NotImplementedError):
        loop.loop()


def test_loss_monitor_publishes_every_loss_part_per_iteration_and_their_means_per_epoch():
    monitor = TrainingLossMonitoring()
    iteration_values = listening(monitor, priority=20)
    epoch_values = listening(monitor.tracker)
    assert [t.key for t in monitor.triggers] == ["after_iteration"]
    assert [t.key for t in monitor.tracker.triggers] == ["after_epoch"]
    loss = LossSequence({"ce": 1.0, "kd": 3.0}, {"ce": 3.0, "kd": 1.0})
    loop = limited(1, monitor, loss=loss)
    loop.loop()
    assert iteration_values.seen == [("ce", 1.0, "iteration"), ("kd", 3.0, "iteration"), ("__loss__", 4.0, "iteration"),
                                     ("ce", 3.0, "iteration"), ("kd", 1.0, "iteration"), ("__loss__", 4.0, "iteration")]
    assert epoch_values.seen == [("ce", 2.0, "epoch"), ("kd", 2.0, "epoch"), ("__loss__", 4.0, "epoch")]
    assert epoch_records(loop) == [{"ce": 2.0, "kd": 2.0, "__loss__": 4.0}]
    assert not any(dict(r.items()) for r in loop.state.current_epoch.iteration_records if r is not None)


def test_loss_monitor_tracker_keys_filter_the_parts():
    loop = limited(1, TrainingLossMonitoring(tracker_keys="__loss__"), loss=LossSequence({"ce": 1.0, "kd": 2.0}))
    loop.loop()
    assert epoch_records(loop) == [{"__loss__": 3.0}]


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


def test_tracker_averages_floats_of_values_that_have_one():
    tracker = bound(Tracking())
    tracker.message_do(message("loss", FloatLike(1.0)))
    tracker.message_do(message("loss", FloatLike(2.0)))
    tracker.message_do(message("count", 3))
    assert tracker.tracked_variables["loss"].get() == 1.5
    assert tracker.tracked_variables["count"].get() == 3


# ---------------------------------------------------------------- SplitEval

class Evaluator:
    """Returns the listed results in turn and records its calls."""

    def __init__(self, *results):
        self.results = list(results)
        self.calls = []

    def __call__(self, native_model, loader, device=None):
        self.calls.append((native_model, loader, device))
        return self.results.pop(0) if len(self.results) > 1 else self.results[0]


@pytest.mark.parametrize("skip_count, evaluated_epochs", [(0, [0, 1, 2, 3]), (2, [2, 3]), (-1, [0, 1, 2, 3]),
                                                          (5, [])])
def test_skip_count_skips_the_first_trigger_events(skip_count, evaluated_epochs, caplog):
    evaluator = Evaluator({"acc": 0.5})
    evaluation = SplitEval(evaluator, "test", skip_count=skip_count, after_epoch=True)
    loop = limited(4, evaluation)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        loop.loop()
    assert [i for i, r in enumerate(epoch_records(loop)) if "test_acc" in r] == evaluated_epochs
    assert len(evaluator.calls) == len(evaluated_epochs)
    notices = [r.getMessage() for r in caplog.records if "skipped" in r.getMessage()]
    expected = [f"Evaluation will be skipped for {skip_count} epochs (w.r.t. a freq=1)"] if skip_count > 0 else []
    assert notices == expected


@pytest.mark.parametrize("result, eval_key, published", [
    ({"a": 0.25, "b": 0.5}, None, [("test_a", 0.25), ("test_b", 0.5)]),
    (0.75, "acc", [("test_acc", 0.75)]),
    (0.75, None, [("eval", 0.75)]),
    (0.75, "", [("eval", 0.75)]),
    ({}, "acc", []),
])
def test_results_are_published_under_split_prefixed_keys(result, eval_key, published):
    evaluation = SplitEval(Evaluator(result), "test", eval_key=eval_key, after_epoch=True)
    raw = listening(evaluation, priority=20)
    loop = limited(1, evaluation)
    loop.loop()
    assert [(k, v) for k, v, _ in raw.seen] == published
    assert list(evaluation.tracker.tracked_variables) == [k for k, _ in published]
    assert epoch_records(loop) == [dict(published)]


def test_evaluation_function_gets_the_native_model_the_split_and_the_device():
    evaluator = Evaluator(1.0)
    loop = limited(1, SplitEval(evaluator, "test", after_epoch=True))
    loop.loop()
    assert evaluator.calls == [("native", loop.data_splits["test"], loop.device)]


def test_moving_average_model_is_evaluated_when_present():
    evaluator = Evaluator(1.0)
    averaging = EvalModelTrainer(make_loop().model, NativeAverager)
    averaging.model.native_model = "averaged"
    loop = limited(1, SplitEval(evaluator, "test", after_epoch=True), averaging)
    loop.loop()
    assert evaluator.calls[0][0] == "averaged"


def test_a_split_missing_from_the_loop_fails_at_the_first_evaluation():
    loop = limited(1, SplitEval(Evaluator(1.0), "valid", after_epoch=True))
    with pytest.raises(KeyError):
        loop.loop()


@pytest.mark.parametrize("result", [{1: 0.5}])
def test_result_names_must_be_text(result):
    loop = limited(1, SplitEval(Evaluator(result), "test", after_epoch=True))
    with pytest.raises(TypeError):
        loop.loop()


def test_restore_keeps_the_skip_count_and_takes_the_fresh_evaluation_function():
    written = SplitEval(Evaluator({"acc": 0.1}), "test", skip_count=3, after_epoch=True)
    loop = limited(2, written)
    loop.loop()
    state = written.__getstate__()
    assert "eval_func" not in state and "main_loop" not in state and state["_SplitEval__skip_i"] == 2
    restored = pickle.loads(pickle.dumps(written))
    fresh_evaluator = Evaluator({"acc": 0.9})
    fresh_loop = make_loop(SplitEval(fresh_evaluator, "test", skip_count=3, after_epoch=True))
    restored.__checkpoint_load__(fresh_loop, None)
    assert restored.eval_func is fresh_evaluator
    assert restored._SplitEval__skip_i == 2 and restored.tracker.priority == 9
