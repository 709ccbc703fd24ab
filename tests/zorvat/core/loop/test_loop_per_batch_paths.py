"""The loss monitor reads the loop state directly once per batch, and its tracker adds to the usual aggregator's
fields in place: whatever a subclass or an object puts in place of the members skipped must still be honoured."""
import math
import types

import pytest

from halvorin.profiler import AverageAggregator
from zorvat.core.loop.extension import Tracking, TrainingLossMonitoring
from zorvat.core.loop.loop_pubsub import SubscriberExtension, TrainingLoopEvent

from helpers.extension_doubles import bound, listening, message


class OwnVariables(TrainingLossMonitoring):
    def _get_variables(self):
        return {"own": 1.0}


class OwnState(TrainingLossMonitoring):
    @property
    def ml_state(self):
        return types.SimpleNamespace(loss_dict={"state": 2.0})


def instance_variables():
    monitor = TrainingLossMonitoring(tracker_keys=())
    monitor._get_variables = lambda: {"instance": 3.0}
    return monitor


@pytest.mark.parametrize("make, published", [
    (lambda: TrainingLossMonitoring(), [("__loss__", 0.5)]),
    (lambda: OwnVariables(), [("own", 1.0)]),
    (lambda: OwnState(), [("state", 2.0)]),
    (instance_variables, [("instance", 3.0)]),
])
def test_loss_monitor_publishes_what_its_variables_give(make, published):
    monitor = bound(make())
    monitor.main_loop.state.loss_dict = {"__loss__": 0.5}
    seen = listening(monitor)
    monitor.event_do(TrainingLoopEvent("after_iteration", 0, "iteration"))
    assert [(key, value) for key, value, _ in seen.seen] == published


def test_unbound_loss_monitor_names_the_missing_loop():
    with pytest.raises(RuntimeError, match="Did you forget to add"):
        TrainingLossMonitoring().event_do(TrainingLoopEvent("after_iteration", 0, "iteration"))


def test_event_do_given_to_a_class_after_its_first_event_is_called():
    class Late(SubscriberExtension):
        def __init__(self):
            super().__init__(before_epoch=True)
            self.seen = []

        def message_do(self, message):
            self.seen.append(("message_do", message.key))

    late = bound(Late())
    late.setup()
    late.main_loop.event_publisher.publish("before_epoch")
    Late.event_do = lambda self, event: self.seen.append(("event_do", event.key))
    late.main_loop.event_publisher.publish("before_epoch")
    assert late.seen == [("message_do", "before_epoch"), ("event_do", "before_epoch")]


def test_event_do_given_to_a_monitor_object_is_called():
    monitor = bound(TrainingLossMonitoring())
    monitor.setup()
    seen = []
    monitor.event_do = lambda event: seen.append(event.key)
    monitor.main_loop.event_publisher.publish("after_iteration")
    assert seen == ["after_iteration"]


def test_a_tracked_value_is_aggregated_as_the_aggregators_own_update_would():
    values = [1.0, 2, None, math.nan, 6.0, None, None, 0.5]  # None: the window is read there
    tracker, reference = bound(Tracking()), AverageAggregator()
    for value in values:
        if value is None:
            assert repr(tracker.tracked_variables["loss"].get()) == repr(reference.get())
        else:
            tracker.message_do(message("loss", value))
            AverageAggregator.update(reference, value)
    aggregator = tracker.tracked_variables["loss"]
    assert type(aggregator) is AverageAggregator and repr(vars(aggregator)) == repr(vars(reference))
    assert len(aggregator) == 5


class Logged(AverageAggregator):
    def update(self, value):
        self.log = getattr(self, "log", []) + [value]


def instance_update():
    aggregator = AverageAggregator()
    aggregator.update = lambda value: setattr(aggregator, "log", getattr(aggregator, "log", []) + [value])
    return aggregator


@pytest.mark.parametrize("make", [Logged, instance_update], ids=["a subclass's update", "an object's update"])
def test_an_aggregator_with_an_update_of_its_own_gets_every_value(make):
    made = make()
    tracker = bound(Tracking(aggregator_cls=lambda: made))
    for value in (1.0, 3.0):
        tracker.message_do(message("loss", value))
    assert made.log == [1.0, 3.0] and made._count == 0
