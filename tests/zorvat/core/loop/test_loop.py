"""The training loop: events and numbers of a run, stopping, extension lookup, losses."""
import logging
import weakref

import pytest

from halvorin.profiler import Device
from zorvat.core.loop import loop as loop_module
from zorvat.core.loop.loop import TrainingLoop, TrainingStep
from zorvat.core.loop.loop_pubsub import SubscriberExtension, TrainingLoopExtension

from helpers.loop_doubles import (FinishOn, LoaderDouble, ModelDouble, OptimizerDouble, Recorder, Stopper,
                                  constant_loss)


def make_loop(batches=3, extensions=None, splits=None, **kwargs):
    splits = {"train": LoaderDouble(range(batches))} if splits is None else splits
    return TrainingLoop(splits, ModelDouble(), constant_loss, OptimizerDouble(), extensions=extensions, run=None,
                        **kwargs)


def test_two_epochs_of_three_batches():
    rec = Recorder()
    loop = make_loop(3, [rec, Stopper(2)])
    assert loop.loop() is loop.model
    expected = [("before_training", None)]
    for epoch in range(2):
        expected.append(("before_epoch", epoch))
        for it in range(epoch * 3, epoch * 3 + 3):
            expected += [("before_iteration", it), ("after_iteration", it)]
        expected.append(("after_epoch", epoch))
    expected.append(("after_training", None))
    assert [(k, v) for _, k, v in rec.log] == expected
    assert (loop.epochs, loop.iterations, loop.get_timestamp()) == (2, 6, "e1_i5")
    assert loop.optimizer.steps == 6
    assert loop.state.loss_dict == {"__loss__": 1.0}
    # A second run sets up and announces again, but `finished` is still set:
    # no epoch, and the state is not reset.
    rec.log.clear()
    assert loop.loop() is loop.model
    assert [(k, v) for _, k, v in rec.log] == [("before_training", None), ("after_training", None)]
    assert (loop.epochs, loop.iterations) == (2, 6)


def test_defaults_and_timestamp_before_run():
    loop = make_loop()
    assert loop._main_split == "train" and loop.device is Device.CPU
    assert list(loop.extensions()) == []
    assert (loop.current_epoch_nb, loop.current_iteration_nb, loop.get_timestamp()) == (-1, -1, "e-1_i-1")
    assert loop.event_publisher.main_loop is loop and loop.return_value_publisher.main_loop is loop
    assert loop.return_value_publisher.publish_behavior == "only_sub"
    assert (loop.reloading, loop.corrupted) == (False, False)


@pytest.mark.parametrize("keyword, events, epochs", [
    ("before_training", ["before_training", "after_training"], 0),
    # The batch under way still completes; the epoch and the run then close.
    ("before_epoch", ["before_training", "before_epoch", "before_iteration", "after_iteration", "after_epoch",
                      "after_training"], 1),
    ("after_iteration", ["before_training", "before_epoch", "before_iteration", "after_iteration", "after_epoch",
                         "after_training"], 1),
])
def test_finished_stops_where_the_loop_tests_it(keyword, events, epochs):
    rec = Recorder()
    loop = make_loop(3, [FinishOn(keyword), rec])
    loop.loop()
    assert [k for _, k, _ in rec.log] == events
    assert loop.epochs == epochs


def test_reloading_loop_sets_nothing_up_and_announces_reload():
    calls = []

    class Ext(TrainingLoopExtension):
        def setup(self):
            calls.append(self)

    rec, finisher = Recorder(), FinishOn("at_reloading")
    loop = make_loop(2, [Ext(), rec, finisher])
    # A restored loop brings its subscriptions along; here they are made by hand.
    rec.subscribe(loop.event_publisher)
    finisher.subscribe(loop.event_publisher)
    loop.reloading = True
    loop.loop()
    assert calls == []
    assert [k for _, k, _ in rec.log] == ["at_reloading", "after_training"]


def test_setup_pass_reaches_extensions_added_during_it():
    order = []

    class Companion(TrainingLoopExtension):
        def setup(self):
            order.append("companion")

    class Host(TrainingLoopExtension):
        def setup(self):
            order.append("host")
            self.main_loop.add_extension(Companion())

    loop = make_loop(1, [Host(), FinishOn("before_training")])
    loop.loop()
    assert order == ["host", "companion"]


def test_missing_main_split_fails_after_setup_and_start_event():
    rec = Recorder()
    loop = make_loop(extensions=[rec], main_split="val")
    with pytest.raises(KeyError, match="does not contain main loop split key given as 'val'"):
        loop.loop()
    assert [k for _, k, _ in rec.log] == ["before_training"]
    assert rec in loop.event_publisher.subscribers


@pytest.mark.parametrize("split, stop, epoch, trained", [
    (LoaderDouble(), Stopper(2), 0, 0),  # an epoch limit handed back the untrained model
    # An iteration limit was never reached (epochs without end); the stopper
    # only keeps a faulty loop from running forever.
    (LoaderDouble(), FinishOn("after_iteration"), 0, 0),
    (iter([1, 2]), Stopper(3), 1, 2),  # a one-pass iterator is spent after its first epoch
])
def test_epoch_without_a_batch_is_refused(split, stop, epoch, trained):
    rec = Recorder()
    loop = make_loop(splits={"train": split}, extensions=[rec, stop, Stopper(3, name="safety")])
    with pytest.raises(ValueError, match=r"^data_splits\['train'\] yielded no batch in epoch {}; the main split must "
                                         r"give at least one batch every epoch$".format(epoch)):
        loop.loop()
    assert loop.optimizer.steps == trained
    assert [k for _, k, _ in rec.log][-1] == "before_epoch"  # an epoch that did not run is not announced as done


def test_replaced_batch_is_what_gets_trained_on():
    class Swap(SubscriberExtension):
        def event_do(self, event):
            self.ml_state.current_batch = "swapped"

    seen = []
    loop = TrainingLoop({"train": [1]}, ModelDouble(), lambda m, b: seen.append(b) or 0, OptimizerDouble(),
                        extensions=[Swap(before_iteration=True), FinishOn("after_epoch")], run=None)
    loop.loop()
    assert seen == ["swapped"]


def test_optimizer_without_compute_leaves_no_losses():
    loop = TrainingLoop({"train": [1]}, ModelDouble(), constant_loss, OptimizerDouble(compute=False),
                        extensions=[FinishOn("after_iteration")], run=None)
    loop.loop()
    assert loop.state.loss_dict is None


def test_a_step_result_is_held_until_the_next_step_has_its_own_and_no_longer_than_its_epoch():
    # What torch's autograd keeps its gradient accumulators in: freed between two
    # steps, they would be built anew every batch.
    class Result:
        pass

    class Holding(OptimizerDouble):
        def __init__(self):
            super().__init__()
            self.results, self.alive_at_step = [], []

        def optimize_step(self, step):
            self.alive_at_step.append([ref() is not None for ref in self.results])
            result = Result()
            self.results.append(weakref.ref(result))
            return result

    optimizer = Holding()
    TrainingLoop({"train": LoaderDouble(range(3))}, ModelDouble(), constant_loss, optimizer,
                 extensions=[Stopper(2)], run=None).loop()
    # The second epoch starts with nothing held from the first.
    assert optimizer.alive_at_step == [[], [True], [False, True], [False, False, False],
                                       [False, False, False, True], [False, False, False, False, True]]
    assert [ref() for ref in optimizer.results] == [None] * 6


def test_return_value_subscriber_replaces_result():
    class Keeper(SubscriberExtension):
        def setup(self):
            self.subscribe(self.main_loop.return_value_publisher)

        def message_do(self, message):
            message.update(self, "best")

    loop = make_loop(1, [Keeper(), FinishOn("before_training")])
    assert loop.loop() == "best"


class Named(TrainingLoopExtension):
    pass


class Other(TrainingLoopExtension):
    pass


def test_get_and_pop_extension_selectors():
    a, b, c = Named(name="a"), Named(), Other(name="a")
    loop = make_loop(extensions=[a, b])
    assert loop.get_extension(name="Named") is b
    assert loop.get_extension(name="", instance_type=Other, unfound="none") == "none"
    assert loop.get_extension(obj=a) is a
    assert loop.get_extension(name="zzz", unfound=0) == 0
    with pytest.raises(ValueError, match="^Found more than one extension of instance Named$"):
        loop.get_extension(instance_type=Named)
    loop.add_extension(c)
    with pytest.raises(ValueError, match="^Found more than one extension named a$"):
        loop.pop_extension(name="a")
    with pytest.raises(RuntimeError, match="One of 'name', 'instance_type' or 'obj' has to be defined"):
        loop.get_extension(name="", obj=None)
    assert list(loop.extensions()) == [a, b, c]
    assert loop.pop_extension(instance_type=Other) is c
    assert loop.pop_extension(obj=c, unfound="gone") == "gone"
    assert list(loop.extensions()) == [a, b] and c.main_loop is loop


def test_same_extension_added_twice_is_ambiguous_for_obj():
    a = Named()
    loop = make_loop(extensions=[a, a])
    with pytest.raises(ValueError, match="Found more than one extension"):
        loop.get_extension(obj=a)


def test_change_main_split():
    splits = {"train": [1, 2]}
    loop = make_loop(splits=splits)
    loop.change_main_split([3])
    assert splits == {"train": [3]}
    loop.change_main_split([4, 5], "finetune")
    assert splits == {"train": [3], "finetune": [4, 5]}
    assert loop.main_split == [4, 5]


@pytest.mark.parametrize("result, loss, loss_dict", [
    (2.5, 2.5, {"__loss__": 2.5}),
    ({"a": 1, "b": 2}, 3, {"a": 1, "b": 2, "__loss__": 3}),
    ({}, 0, {"__loss__": 0}),
    # A total left from an earlier call is not a part of the new one.
    ({"a": 1, "__loss__": 10}, 1, {"a": 1, "__loss__": 1}),
])
def test_step_compute(result, loss, loss_dict):
    step = TrainingStep(lambda model, batch: result, "model", "batch")
    assert step.loss_dict is None
    assert step.compute() == loss
    assert step.loss_dict == loss_dict
    if isinstance(result, dict):
        assert step.loss_dict is result


def test_step_is_a_fixed_record():
    step = TrainingStep(constant_loss, "m", "b")
    with pytest.raises(AttributeError):
        step.other = 1


def test_corrupted_loop_warns_and_runs():
    records = []
    handler = logging.Handler(logging.DEBUG)
    handler.emit = records.append
    logger = loop_module.logger
    logger.addHandler(handler)
    try:
        loop = make_loop(1, [FinishOn("after_epoch")])
        loop.corrupted = True
        loop.loop()
    finally:
        logger.removeHandler(handler)
    assert loop.epochs == 1
    warnings = [r.getMessage() for r in records if r.levelno == logging.WARNING]
    assert warnings == ["This loop is marked as corrupted and it is being ran!"]
