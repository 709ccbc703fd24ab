"""Extension bases, publishers and subscribers: delivery order, state writes, dispatch."""
import pytest

from zorvat.core.loop.loop import TrainingLoop, TrainingLoopEvent
from zorvat.core.loop.loop_pubsub import (EventPublisher, ModuloTrigger, PublisherExtension, StateMessage,
                                          SubscriberExtension, TrainingLoopExtension, TrainingLoopReturnValue,
                                          Trigger)

from helpers.loop_doubles import (LoaderDouble, MessageSink, ModelDouble, OptimizerDouble, PubSub, Recorder,
                                  constant_loss)


def make_loop(*extensions):
    loop = TrainingLoop({"train": LoaderDouble([0])}, ModelDouble(), constant_loss, OptimizerDouble(),
                        extensions=list(extensions), run=None)
    loop.state.new_epoch()
    loop.state.new_batch()
    return loop


class Sub(SubscriberExtension):
    def __init__(self, name, priority, log):
        super().__init__(priority=priority, name=name)
        self.log = log

    def message_do(self, message):
        self.log.append(self.name)


# ---------------------------------------------------------------- extension base

@pytest.mark.parametrize("access", [
    lambda e: e.main_loop, lambda e: e.epochs, lambda e: e.iterations, lambda e: e.current_epoch_nb,
    lambda e: e.current_iteration_nb, lambda e: e.get_timestamp(), lambda e: e.data_splits, lambda e: e.ml_state,
])
def test_unbound_extension_names_the_mistake(access):
    ext = TrainingLoopExtension(name="lonely")
    assert ext.name == "lonely"
    with pytest.raises(RuntimeError, match=r"^Did you forget to add .* to the training loop\?$"):
        access(ext)


def test_bound_extension_reads_its_loop():
    ext = TrainingLoopExtension(name="")
    loop = make_loop(ext)
    assert ext.name == "TrainingLoopExtension" and EventPublisher().name == "EventPublisher"
    assert ext.main_loop is loop and ext.ml_state is loop.state and ext.data_splits is loop.data_splits
    assert (ext.epochs, ext.iterations, ext.current_epoch_nb, ext.current_iteration_nb) == (1, 1, 0, 0)
    assert ext.get_timestamp() == "e0_i0" and ext.setup() is None and ext.to_log() is None


def test_getstate_leaves_out_the_loop_only():
    ext = PublisherExtension(name="p")
    loop = make_loop(ext)
    state = ext.__getstate__()
    assert "main_loop" not in state and ext.main_loop is loop
    assert set(state) == {"_name", "publish_behavior", "subscribers", "muted"}


def test_unknown_constructor_parameter_is_refused():
    with pytest.raises(TypeError):
        TrainingLoopExtension(colour="red")
    with pytest.raises(TypeError):
        SubscriberExtension(colour="red")
    # An assertion (gone under -O, like Python's assert) that says what was expected.
    for behaviour in ("sometimes", None, "\udcff"):
        with pytest.raises(AssertionError, match=r"^publish_behavior must be one of 'both_state_sub', 'if_no_sub' "
                                                 r"or 'only_sub', not .+$"):
            PublisherExtension(publish_behavior=behaviour)


# -------------------------------------------------------------------- publishers

def test_delivery_order_by_priority_stable_both_ways():
    log = []
    pub = PublisherExtension(publish_behavior="only_sub")
    make_loop(pub)
    subs = [Sub("A", 10, log), Sub("B", 100, log), Sub("C", 10, log), Sub("D", -9, log)]
    for s in subs:
        s.subscribe(pub)
    pub.publish("m")
    assert log == ["B", "A", "C", "D"]
    assert [s.name for s in pub.subscribers_by_priority(False)] == ["D", "A", "C", "B"]
    subs[3].priority = 1000  # read anew at each publication
    log.clear()
    pub.publish("m")
    assert log == ["D", "B", "A", "C"]


def test_reentrant_publication_is_depth_first():
    log = []
    outer = PublisherExtension(publish_behavior="only_sub", name="outer")
    inner = PublisherExtension(name="inner")

    class Relay(Sub):
        def message_do(self, message):
            log.append(self.name)
            inner.publish_state_message("relayed", log.copy(), "global")

    loop = make_loop(outer, inner)
    Relay("first", 2, log).subscribe(outer)
    Sub("second", 1, log).subscribe(outer)
    Sub("inner-sub", 0, log).subscribe(inner)
    outer.publish("go")
    assert log == ["first", "inner-sub", "second"]
    # The inner write happened before the outer's second subscriber was served.
    assert loop.state["relayed"] == ["first"]


@pytest.mark.parametrize("behavior, with_sub, written", [
    ("both_state_sub", True, True), ("both_state_sub", False, True),
    ("if_no_sub", True, False), ("if_no_sub", False, True),
    ("only_sub", True, False), ("only_sub", False, False),
])
def test_publish_behaviours(behavior, with_sub, written):
    log = []
    pub = PublisherExtension(publish_behavior=behavior)
    loop = make_loop(pub)
    if with_sub:
        Sub("s", 10, log).subscribe(pub)
    pub.publish_state_message("k", 7, "training")
    assert ("k" in loop.state.keys()) is written
    assert log == (["s"] if with_sub else [])


def test_subscribers_are_served_before_the_state_is_written():
    pub = PublisherExtension()
    loop = make_loop(pub)
    seen = []

    class Peek(SubscriberExtension):
        def message_do(self, message):
            seen.append("k" in self.ml_state.keys())

    peek = Peek()
    loop.add_extension(peek)
    peek.subscribe(pub)
    pub.publish_state_message("k", 1, "global")
    assert seen == [False] and loop.state["k"] == 1


def test_muted_publisher_does_nothing():
    log = []
    pub = PublisherExtension()
    loop = make_loop(pub)
    Sub("s", 1, log).subscribe(pub)
    pub.muted = True
    pub.publish_state_message("k", 1, "global")
    assert log == [] and len(loop.state) == 0


class Ambiguous:
    def __bool__(self):
        raise ValueError("ambiguous flag")


@pytest.mark.parametrize("ext, act", [
    (PublisherExtension(), lambda e: e.publish_state_message("k", 1, "global")),
    (MessageSink(after_epoch=True), lambda e: e.receive(TrainingLoopEvent("after_epoch", 0, "epoch"))),
])
def test_flag_without_a_truth_value_fails_loudly(ext, act):
    make_loop(ext)
    ext.muted = Ambiguous()
    with pytest.raises(ValueError, match="ambiguous flag"):
        act(ext)


def test_state_message_destinations():
    pub = PublisherExtension()
    loop = make_loop(pub)
    pub.publish_state_message("e", 1, "epoch")
    assert loop.state.current_epoch["e"] == 1
    with pytest.raises(ValueError, match="Unknown update level 'training'"):
        pub.state_update("k", 1, "training")
    with pytest.raises(AttributeError):
        pub.publish("no fields")  # delivered (to nobody), then the write fails


def test_failing_subscriber_stops_the_publication():
    log = []
    pub = PublisherExtension()
    loop = make_loop(pub)

    class Boom(SubscriberExtension):
        def message_do(self, message):
            raise KeyError("boom")

    Boom(priority=5).subscribe(pub)
    Sub("after", 1, log).subscribe(pub)
    with pytest.raises(KeyError, match="boom"):
        pub.publish_state_message("k", 1, "global")
    assert log == [] and len(loop.state) == 0


@pytest.mark.parametrize("name, value, destination", [
    ("before_training", None, "training"), ("after_training", None, "training"), ("at_reloading", None, "reloading"),
    ("after_epoch", 0, "epoch"), ("before_iteration", 0, "iteration"),
])
def test_event_publisher_numbers_events(name, value, destination):
    loop = make_loop()
    sink = MessageSink(custom_triggers=Trigger(name, None))
    sink.subscribe(loop.event_publisher)
    loop.event_publisher.publish(name)
    (_, event), = sink.log
    assert isinstance(event, TrainingLoopEvent)
    assert (event.key, event.value, event.destination) == (name, value, destination)
    assert "k" not in loop.state.keys()


@pytest.mark.parametrize("name", ["before_n_epoch", "training"])
def test_event_name_must_have_two_words(name):
    loop = make_loop()
    sink = MessageSink(custom_triggers=Trigger(name, None))
    sink.subscribe(loop.event_publisher)
    with pytest.raises(ValueError):
        loop.event_publisher.publish(name)
    assert sink.log == []


def test_return_value_record():
    rv = TrainingLoopReturnValue()
    assert (rv.rval, rv.stack) == (None, [])
    assert rv.update("p", 1) is rv and rv.update("q", 2, False) is rv
    assert rv.rval == 1 and rv.stack == [("p", 1), ("q", 2)]


# ------------------------------------------------------------------- subscribers

def test_subscriber_without_triggers_stays_out_of_events():
    sub = MessageSink()
    loop = make_loop(sub)
    sub.setup()
    assert not sub.event_based and list(sub.triggers) == [] and sub not in loop.event_publisher.subscribers
    assert sub.keys == () and sub.priority == 10 and sub.muted is False


class EventOnly(SubscriberExtension):
    def __init__(self, log, **kw):
        super().__init__(**kw)
        self.log = log

    def event_do(self, event):
        self.log.append(("event_do", event.key))

    def message_do(self, message):
        self.log.append(("message_do", message))


@pytest.mark.parametrize("cls, message, outcome", [
    (EventOnly, TrainingLoopEvent("after_epoch", 0, "epoch"), ("event_do", "after_epoch")),
    (MessageSink, TrainingLoopEvent("after_epoch", 0, "epoch"), "message_do"),
    (EventOnly, TrainingLoopEvent("before_epoch", 0, "epoch"), None),
    (MessageSink, TrainingLoopEvent("before_epoch", 0, "epoch"), None),
    (EventOnly, StateMessage("loss", 1, "global"), ("message_do", StateMessage("loss", 1, "global"))),
    (MessageSink, StateMessage("lr", 1, "global"), None),
])
def test_dispatch_table(cls, message, outcome):
    log = []
    sub = cls(log=log, after_epoch=True, keys="loss")
    loop = make_loop(sub)
    sub.setup()
    assert sub in loop.event_publisher.subscribers
    sub.receive(message)
    if outcome is None:
        assert log == []
    elif outcome == "message_do":
        assert log == [(sub.name, message)]
    else:
        assert log == [outcome]


def test_plain_messages_pass_without_keys():
    sink = MessageSink()
    sink.receive(StateMessage("anything", 1, "global"))
    sink.receive(TrainingLoopReturnValue())
    assert len(sink.log) == 2


@pytest.mark.parametrize("message, error", [
    (TrainingLoopEvent("after_epoch", 0, "epoch"), "Lost message TrainingLoopEvent"),
    (StateMessage("k", 1, "global"), "Lost message StateMessage"),
])
def test_default_handlers_lose_loudly(message, error):
    sub = SubscriberExtension(after_epoch=True)
    with pytest.raises(RuntimeError, match=error):
        sub.receive(message)
    with pytest.raises(RuntimeError, match="^Lost event TrainingLoopEvent"):
        sub.event_do(TrainingLoopEvent("after_epoch", 0, "epoch"))
    sub.muted = True
    sub.receive(message)


def test_triggers_from_keywords_and_custom_ones():
    custom = [ModuloTrigger("after_epoch", 1), Trigger("before_training", None)]
    sub = SubscriberExtension(after_epoch=True, before_epoch=False, before_n_epoch=2, epochs=[], at_reloading=True,
                              custom_triggers=custom)
    # Keyword order is that of POSSIBLE_TRIGGERS; a custom duplicate keeps the first place.
    assert list(sub.triggers) == [ModuloTrigger("after_epoch", 1), ModuloTrigger("before_epoch", 2),
                                  Trigger.factory("after_epoch", ()), Trigger("at_reloading", None),
                                  Trigger("before_training", None)]
    sub.add_triggers_from_keywords(after_training=True, iterations=None)
    assert list(sub.triggers)[-1] == Trigger("after_training", None)


def test_subscribe_twice_and_unsubscribe_twice():
    pub = PublisherExtension()
    sub = SubscriberExtension()
    sub.subscribe(pub)
    sub.subscribe(pub)
    assert list(pub.subscribers) == [sub]
    sub.unsubscribe(pub)
    with pytest.raises(KeyError):
        sub.unsubscribe(pub)


def test_subscriber_publisher_takes_both_sets_of_options():
    ps = PubSub(priority=3, after_epoch=True, keys=["a", "b"], custom_triggers=Trigger("before_training", None),
                publish_behavior="if_no_sub", name="both")
    assert (ps.priority, ps.keys, ps.publish_behavior, ps.name, ps.muted) == (3, ("a", "b"), "if_no_sub", "both",
                                                                              False)
    assert len(list(ps.triggers)) == 2 and len(ps.subscribers) == 0
    with pytest.raises(TypeError):
        PubSub(colour="red")
    loop = make_loop(ps)
    ps.setup()
    ps.receive(TrainingLoopEvent("after_epoch", 0, "epoch"))
    assert loop.state["seen"] == "after_epoch"
    ps.muted = True  # one flag silences both sides
    ps.receive(TrainingLoopEvent("after_epoch", 1, "epoch"))
    ps.publish_state_message("seen", "again", "global")
    assert loop.state["seen"] == "after_epoch"


def test_recorder_sees_events_of_a_real_run_in_priority_order():
    log = []
    loop = TrainingLoop({"train": [1]}, ModelDouble(), constant_loss, OptimizerDouble(), extensions=[
        Recorder(log, name="low", before_training=True, priority=1),
        Recorder(log, name="high", before_training=True, priority=50),
    ], run=None)
    loop.state.finished = True
    loop.loop()
    assert log == [("high", "before_training", None), ("low", "before_training", None)]
