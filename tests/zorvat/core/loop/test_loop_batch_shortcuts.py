"""Per-batch shortcuts: a monitor's value goes straight to its one tracker, an event's
number is counted from the loop state, and a publication checks only what could change
whom it reaches. Whatever a subclass, an object or a setting puts in the way must still
be honoured exactly as the general path does."""
import pytest

from zorvat.core.loop.extension import Monitoring, Tracking, TrainingLossMonitoring
from zorvat.core.loop.loop import TrainingLoop, TrainingLoopState
from zorvat.core.loop.loop_pubsub import PublisherExtension, SubscriberExtension

from helpers.extension_doubles import LossSequence, limited, listening, make_loop
from helpers.loop_doubles import LoaderDouble, ModelDouble, OptimizerDouble, Recorder, constant_loss


def epoch_means(loop):
    return [dict(record.items()) for record in loop.state.epoch_records]


def iteration_records(loop):
    return [dict(record.items()) for record in loop.state.current_epoch.iteration_records]


class MarkingTracking(Tracking):
    def message_do(self, message):
        super().message_do(message)
        self.marks = getattr(self, "marks", 0) + 1


class OwnPublishing(TrainingLossMonitoring):
    def publish_state_message(self, key, value, destination=None):
        super().publish_state_message(key, 10 * value, destination)


class OwnPublish(TrainingLossMonitoring):
    def publish(self, message):
        self.published = getattr(self, "published", 0) + 1
        super().publish(message)


def muted_tracker(monitor):
    monitor.tracker.muted = True


def muted_monitor(monitor):
    monitor.muted = True


def writes_state(monitor):
    monitor.publish_behavior = "both_state_sub"


def receiving_instance(monitor):
    heard = monitor.heard = []
    monitor.tracker.receive = lambda message: heard.append((message.key, message.value))


def keyed_elsewhere(monitor):
    monitor.tracker.keys = ("other",)


TRACKED = {"__loss__": 4.0}


@pytest.mark.parametrize("make, tweak, tracked, means, iterations", [
    (TrainingLossMonitoring, None, TRACKED, [{"__loss__": 2.0}], [{}, {}]),
    (TrainingLossMonitoring, muted_tracker, {}, [{}], [{}, {}]),
    (TrainingLossMonitoring, muted_monitor, {}, [{}], [{}, {}]),
    (TrainingLossMonitoring, keyed_elsewhere, {}, [{}], [{}, {}]),
    (TrainingLossMonitoring, writes_state, TRACKED, [{"__loss__": 2.0}], [{"__loss__": 1.0}, {"__loss__": 3.0}]),
    (TrainingLossMonitoring, receiving_instance, {}, [{}], [{}, {}]),
    (OwnPublish, None, TRACKED, [{"__loss__": 2.0}], [{}, {}]),
    (OwnPublishing, None, {"__loss__": 40.0}, [{"__loss__": 20.0}], [{}, {}]),
])
def test_loss_monitor_feeds_its_tracker_as_publishing_would(make, tweak, tracked, means, iterations):
    monitor = make()
    if tweak:
        tweak(monitor)
    loop = limited(1, monitor, loss=LossSequence(1.0, 3.0))
    loop.loop()
    assert {key: aggregator.get_sum() for key, aggregator in monitor.tracker.tracked_variables.items()} == tracked
    assert epoch_means(loop) == means
    assert iteration_records(loop) == iterations
    if tweak is receiving_instance:
        # It is handed every loop event as well: its receive is not the filtering one.
        assert [entry for entry in monitor.heard if entry[0] == "__loss__"] == [("__loss__", 1.0), ("__loss__", 3.0)]
    if make is OwnPublish:
        assert monitor.published == 2


def test_a_tracker_taking_messages_its_own_way_gets_every_value():
    class Fixed(Monitoring):
        def _get_variables(self):
            return {"a": 1.0, "b": 3.0}

    tracker = MarkingTracking(after_epoch=True)
    loop = limited(1, Fixed(tracker=tracker, after_iteration=True))
    loop.loop()
    assert tracker.marks == 4 and epoch_means(loop) == [{"a": 1.0, "b": 3.0}]


def test_a_second_subscriber_hears_every_value_beside_the_tracker():
    monitor = TrainingLossMonitoring()
    seen = listening(monitor)
    loop = limited(1, monitor, loss=LossSequence(1.0, 3.0))
    loop.loop()
    assert seen.seen == [("__loss__", 1.0, "iteration"), ("__loss__", 3.0, "iteration")]
    assert epoch_means(loop) == [{"__loss__": 2.0}]


# ---------------------------------------------------------------- event numbers

class ShiftedNumbers(TrainingLoop):
    @property
    def current_iteration_nb(self):
        return 100 + self.state.iterations

    @property
    def current_epoch_nb(self):
        return 10 + self.state.epochs


class OwnCounts(TrainingLoop):
    @property
    def iterations(self):
        return 2 * self.state.iterations

    @property
    def epochs(self):
        return 3 * self.state.epochs


class OffsetState(TrainingLoopState):
    @property
    def iterations(self):
        return 1000 + super().iterations

    @property
    def epochs(self):
        return 500 + super().epochs


class StopAfterTwoEpochs(SubscriberExtension):
    """Counts its own events: the loop's counts are what the cases change."""

    def __init__(self):
        super().__init__(after_epoch=True)
        self.ends = 0

    def event_do(self, event):
        self.ends += 1
        self.ml_state.finished = self.ends == 2


@pytest.mark.parametrize("loop_cls, state_cls, iterations, epochs", [
    (TrainingLoop, None, [0, 1, 2, 3], [0, 1]),
    (ShiftedNumbers, None, [101, 102, 103, 104], [11, 12]),
    (OwnCounts, None, [1, 3, 5, 7], [2, 5]),
    (TrainingLoop, OffsetState, [1000, 1001, 1002, 1003], [500, 501]),
])
def test_events_carry_the_numbers_the_loop_gives(loop_cls, state_cls, iterations, epochs):
    recorder = Recorder(after_iteration=True, after_epoch=True)
    loop = loop_cls({"train": LoaderDouble(range(2))}, ModelDouble(), constant_loss, OptimizerDouble(),
                    extensions=[recorder, StopAfterTwoEpochs()], run=None)
    if state_cls:
        loop.state = state_cls()
    loop.loop()
    assert [value for _, key, value in recorder.log if key == "after_iteration"] == iterations
    assert [value for _, key, value in recorder.log if key == "after_epoch"] == epochs


def test_a_publisher_bound_to_another_loop_asks_it_for_the_numbers():
    class Stand:
        current_iteration_nb = 41
        current_epoch_nb = 7

    publisher = make_loop().event_publisher
    publisher.main_loop = Stand()
    recorder = Recorder(after_iteration=True, before_epoch=True)
    recorder.subscribe(publisher)
    publisher.publish("after_iteration")
    publisher.publish("before_epoch")
    assert [(key, value) for _, key, value in recorder.log] == [("after_iteration", 41), ("before_epoch", 7)]


# ---------------------------------------------------------------- what a publication checks

class Heard(Recorder):
    """Logs (name, key) of the events and the messages it handles into a shared log."""

    def __init__(self, name, log, **kwargs):
        super().__init__(log, name=name, **kwargs)

    def event_do(self, event):
        self.log.append((self.name, event.key))

    message_do = event_do


def publisher_of(*subscribers):
    publisher = make_loop().event_publisher
    for sub in subscribers:
        sub.main_loop = publisher.main_loop
        sub.subscribe(publisher)
    return publisher


def move_triggers(b):
    b._triggers.clear()
    b.add_triggers_from_keywords(before_epoch=True)


@pytest.mark.parametrize("change, heard", [
    # Unreached by before_epoch, b's new priority orders the next after_epoch.
    (lambda b: setattr(b, "priority", 100), [("a", "before_epoch"), ("b", "after_epoch"), ("a", "after_epoch")]),
    # Reached by after_epoch, b is handed it and finds no trigger firing; before_epoch now reaches it.
    (move_triggers, [("a", "before_epoch"), ("b", "before_epoch"), ("a", "after_epoch")]),
])
def test_a_change_counts_at_the_first_publication_it_matters_to(change, heard):
    log = []
    a = Heard("a", log, before_epoch=True, after_epoch=True)
    b = Heard("b", log, after_epoch=True, priority=5)
    publisher = publisher_of(a, b)
    for event in ("after_epoch", "before_epoch"):
        publisher.publish(event)
    change(b)
    log.clear()
    for event in ("before_epoch", "after_epoch"):
        publisher.publish(event)
    assert log == heard


def test_a_message_reaches_every_subscriber_by_their_priorities_of_the_moment():
    log = []
    a, b = Heard("a", log, after_epoch=True), Heard("b", log, priority=5)
    publisher = PublisherExtension(publish_behavior="only_sub")
    publisher.main_loop = make_loop()
    for sub in (a, b):
        sub.main_loop = publisher.main_loop
        sub.subscribe(publisher)
    publisher.publish_state_message("first", 1)
    a.priority = 1
    publisher.publish_state_message("m", 1)
    a.priority = 9
    publisher.publish_state_message("n", 1)
    assert log == [("a", "first"), ("b", "first"), ("b", "m"), ("a", "m"), ("a", "n"), ("b", "n")]


def overwrite_plan(publisher):
    publisher._PublisherExtension__delivery = (1, 2, 3, 4, 5, 6)


def overwrite_entry(publisher):
    publisher._PublisherExtension__delivery[5]["after_epoch"] = (1, 2)


@pytest.mark.parametrize("overwrite", [overwrite_plan, overwrite_entry])
def test_a_plan_overwritten_from_outside_is_worked_out_again(overwrite):
    log = []
    publisher = publisher_of(Heard("a", log, after_epoch=True))
    publisher.publish("after_epoch")
    overwrite(publisher)
    publisher.publish("after_epoch")
    assert log == [("a", "after_epoch")] * 2
