"""The loss monitor reads the loop state directly once per batch: whatever a subclass
or an object puts in place of the members it skips must still be honoured."""
import types

import pytest

from zorvat.core.loop.extension import TrainingLossMonitoring
from zorvat.core.loop.loop_pubsub import SubscriberExtension, TrainingLoopEvent

from helpers.extension_doubles import bound, listening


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
