"""A publisher keeps its subscribers in order, and for each loop event the ones that can
fire on it; whatever that was worked out from may change between two publications."""
import copy
import pickle

import pytest
from ordered_set import OrderedSet

from zorvat.core.loop.loop import TrainingLoop
from zorvat.core.loop.loop_pubsub import SubscriberExtension, Trigger

from helpers.loop_doubles import LoaderDouble, ModelDouble, OptimizerDouble, constant_loss


def make_loop():
    loop = TrainingLoop({"train": LoaderDouble([0])}, ModelDouble(), constant_loss, OptimizerDouble(), run=None)
    loop.state.new_epoch()
    loop.state.new_batch()
    return loop


class Heard(SubscriberExtension):
    """Logs its name for every event it handles."""

    def __init__(self, name, log, **kwargs):
        super().__init__(name=name, **kwargs)
        self.log = log

    def event_do(self, event):
        self.log.append((self.name, event.key))


class HearsAll(Heard):
    """A receive of its own: every event reaches it, fired or not."""

    def receive(self, message):
        self.log.append((self.name, "receive " + message.key))


class OddKey(Trigger):
    """A trigger kind of its own: fires on any event whose number is odd."""

    def triggered(self, event):
        return event.value is not None and event.value % 2 == 1


class Plain:
    """A subscriber that is no extension at all: a priority and a receive."""

    def __init__(self, log):
        self.priority = 0
        self.log = log

    def receive(self, message):
        self.log.append(("plain", message.key))


def publisher_with(*subscribers):
    loop = make_loop()
    for sub in subscribers:
        if isinstance(sub, SubscriberExtension):
            sub.main_loop = loop
        loop.event_publisher.subscribers.add(sub)
    return loop.event_publisher


def heard(publisher, *events):
    log = publisher.subscribers[0].log
    log.clear()
    for event in events:
        publisher.publish(event)
    return list(log)


def test_each_event_reaches_the_subscribers_that_can_fire_on_it_by_priority():
    log = []
    epoch = Heard("epoch", log, after_epoch=True, priority=5)
    iteration = Heard("iteration", log, after_iteration=True, priority=20)
    every_second = Heard("every_second", log, after_n_iteration=2, priority=30)
    own = Heard("own", log, custom_triggers=OddKey("ignored", None), priority=1)
    everything = HearsAll("all", log, priority=-1)
    publisher = publisher_with(epoch, iteration, every_second, own, everything, Plain(log))
    assert heard(publisher, "after_iteration", "after_epoch", "before_training") == [
        ("every_second", "after_iteration"), ("iteration", "after_iteration"), ("plain", "after_iteration"),
        ("all", "receive after_iteration"),
        ("epoch", "after_epoch"), ("plain", "after_epoch"), ("all", "receive after_epoch"),
        ("plain", "before_training"), ("all", "receive before_training")]
    # Numbered 0, the events do not fire the subscriber whose own trigger wants odd numbers.
    publisher.main_loop.state.new_batch()
    assert ("own", "after_iteration") in heard(publisher, "after_iteration")


def add_keyword_trigger(subs):
    subs[1].add_triggers_from_keywords(before_epoch=True)


def swap_triggers_directly(subs):
    # Same number of triggers, another one.
    subs[1]._triggers.discard(Trigger.factory_from_keyword("after_epoch"))
    subs[1]._triggers.add(Trigger.factory_from_keyword("before_epoch"))


def raise_priority(subs):
    subs[1].priority = 100


def subscribe_another(subs):
    Heard("late", subs[0].log, before_epoch=True).subscribe(subs[0].main_loop.event_publisher)


def unsubscribe_directly(subs):
    subs[0].main_loop.event_publisher.subscribers.discard(subs[0])


def replace_receive_of_the_class(subs):
    type(subs[1]).receive = lambda self, message: self.log.append((self.name, "patched " + message.key))


def replace_receive_of_a_base(subs):
    type(subs[1]).__bases__[0].receive = lambda self, message: self.log.append((self.name, "patched " + message.key))


def give_the_object_a_receive(subs):
    subs[1].receive = lambda message: subs[1].log.append(("b", "patched " + message.key))


def replace_the_trigger_set(subs):
    subs[1]._triggers = OrderedSet([Trigger.factory_from_keyword("before_epoch")])


def mute(subs):
    subs[0].muted = True


@pytest.mark.parametrize("change, first, then", [
    (add_keyword_trigger, [("a", "before_epoch")], [("a", "before_epoch"), ("b", "before_epoch")]),
    (swap_triggers_directly, [("a", "before_epoch")], [("a", "before_epoch"), ("b", "before_epoch")]),
    (raise_priority, [("a", "after_epoch"), ("b", "after_epoch")], [("b", "after_epoch"), ("a", "after_epoch")]),
    (subscribe_another, [("a", "before_epoch")], [("a", "before_epoch"), ("late", "before_epoch")]),
    (unsubscribe_directly, [("a", "before_epoch")], []),
    (replace_receive_of_the_class, [("a", "before_epoch")], [("a", "before_epoch"), ("b", "patched before_epoch")]),
    (replace_receive_of_a_base, [("a", "before_epoch")], [("a", "before_epoch"), ("b", "patched before_epoch")]),
    (give_the_object_a_receive, [("a", "before_epoch")], [("a", "before_epoch"), ("b", "patched before_epoch")]),
    (replace_the_trigger_set, [("a", "before_epoch")], [("a", "before_epoch"), ("b", "before_epoch")]),
    (mute, [("a", "before_epoch")], []),
])
def test_a_change_between_two_publications_counts_from_the_next(change, first, then):
    log = []

    class Base(Heard):  # classes of their own, which the change may patch
        pass

    class B(Base):
        pass

    subs = [Heard("a", log, before_epoch=True, after_epoch=True), B("b", log, after_epoch=True, priority=5)]
    publisher = publisher_with(*subs)
    event = "after_epoch" if change is raise_priority else "before_epoch"
    publisher.publish(event)
    assert log == first
    change(subs)
    log.clear()
    publisher.publish(event)
    assert log == then


def test_a_priority_that_the_class_computes_is_read_at_every_publication():
    log, rank = [], {"a": 1, "b": 2}

    class Ranked(Heard):
        priority = property(lambda self: rank[self.name], lambda self, value: None)

    publisher = publisher_with(Ranked("a", log, after_epoch=True), Ranked("b", log, after_epoch=True))
    assert heard(publisher, "after_epoch") == [("b", "after_epoch"), ("a", "after_epoch")]
    rank["a"] = 3  # nothing of the publisher or its subscribers is written
    assert heard(publisher, "after_epoch") == [("a", "after_epoch"), ("b", "after_epoch")]


def test_a_subscription_made_while_an_event_is_delivered_counts_from_the_next():
    log = []

    class Subscribing(Heard):
        def event_do(self, event):
            super().event_do(event)
            Heard("new", log, before_epoch=True).subscribe(self.main_loop.event_publisher)

    publisher = publisher_with(Subscribing("first", log, before_epoch=True, priority=50))
    publisher.publish("before_epoch")
    assert log == [("first", "before_epoch")]
    publisher.publish("after_epoch")
    assert log == [("first", "before_epoch")]


def test_what_a_publisher_worked_out_stays_out_of_its_pickled_state():
    log = []
    publisher = publisher_with(Heard("a", log, after_epoch=True))
    publisher.publish("after_epoch")
    assert set(publisher.__getstate__()) == {"_name", "publish_behavior", "subscribers", "muted"}
    twin = copy.deepcopy(publisher)
    twin.main_loop = publisher.main_loop
    twin.subscribers[0].main_loop = publisher.main_loop
    twin.publish("after_epoch")
    assert twin.subscribers[0].log[-1] == ("a", "after_epoch") and len(log) == 1
    assert pickle.loads(pickle.dumps(publisher.subscribers[0])).log == log
