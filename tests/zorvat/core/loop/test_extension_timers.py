"""Loop timers on a clock the batches advance: epoch and iteration times, the batch timer."""
import logging
import time

import pytest

from zorvat.core.loop.extension import IterateAndBreak, LoopTimer, MainLoopFinisher, TimeBatchesAndBreak
from zorvat.core.loop.loop_pubsub import SubscriberExtension

from helpers.extension_doubles import limited, listening, make_loop
from helpers.loop_doubles import LoaderDouble, Stopper

LOGGER = "zorvat.core.loop.extension"


class Clock:
    """The wall clock of the test: it moves only when a batch takes its time."""

    def __init__(self, start=1000.0):
        self.now = start

    def __call__(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    made = Clock()
    monkeypatch.setattr(time, "time", made)
    return made


def batches_taking(clock, *seconds):
    """A loss function whose n-th call takes seconds[n] (the last one again after the list)."""
    calls = []

    def loss(native_model, batch):
        clock.now += seconds[min(len(calls), len(seconds) - 1)]
        calls.append(batch)
        return 1.0

    return loss


@pytest.mark.parametrize("timing_on, published", [
    ("both", [("epoch_time", 3.0), ("iteration_time", 3.0), ("epoch_time", 3.0), ("iteration_time", 6.0)]),
    ("epoch", [("epoch_time", 3.0), ("epoch_time", 3.0)]),
    ("iteration", [("iteration_time", 3.0), ("iteration_time", 6.0)]),
])
def test_epoch_and_iteration_times(clock, timing_on, published):
    timer = LoopTimer(timing_on) if timing_on != "both" else LoopTimer()
    seen = listening(timer)
    loop = limited(2, timer, batches=3, loss=batches_taking(clock, 1.0))
    loop.loop()
    assert [(k, v) for k, v, _ in seen.seen] == published
    assert {d for _, _, d in seen.seen} == {"epoch"}
    assert dict(loop.state.epoch_records[1].items()) == dict(published[len(published) // 2:])


def test_a_clock_going_back_gives_the_size_of_the_jump(clock):
    timer = LoopTimer("iteration")
    loop = limited(1, timer, batches=1, loss=batches_taking(clock, -2.5))
    loop.loop()
    assert loop.state.current_epoch["iteration_time"] == 2.5


class PriorityWatch(SubscriberExtension):
    """Notes the timer's priority at each event it hears."""

    def __init__(self, timer):
        super().__init__(priority=0, before_epoch=True, before_iteration=True, after_iteration=True,
                         after_epoch=True)
        self.timer = timer
        self.seen = []

    def event_do(self, event):
        self.seen.append((event.key, self.timer.priority))


def test_priority_drops_below_other_work_for_the_epoch_and_returns_after_it():
    timer = LoopTimer()
    watch = PriorityWatch(timer)
    loop = limited(1, timer, watch, batches=2)
    assert timer.priority == 100
    loop.loop()
    assert watch.seen == [("before_epoch", 100), ("before_iteration", -9), ("after_iteration", -9),
                          ("before_iteration", -9), ("after_iteration", -9), ("after_epoch", -9)]
    assert timer.priority == 100


@pytest.mark.parametrize("timing_on", ["Both", "", None, "epochs"])
def test_unknown_timing_is_refused(timing_on):
    with pytest.raises(AssertionError, match=r"^timing_on must be 'epoch', 'iteration' or 'both', not "):
        LoopTimer(timing_on)


@pytest.mark.parametrize("nb_batch, batches, seconds, iterations, mean", [
    (1, 2, (5.0, 2.0), 2, 2.0),
    (3, 2, (9.0, 1.0, 2.0, 3.0), 4, 2.0),
])
def test_batch_timer_drops_the_warm_up_and_averages_the_rest(clock, nb_batch, batches, seconds, iterations, mean):
    timer = TimeBatchesAndBreak(nb_batch) if nb_batch != 1 else TimeBatchesAndBreak()
    loop = limited(100, timer, batches=batches, loss=batches_taking(clock, *seconds))
    loop.loop()
    assert loop.iterations == iterations and loop.state["mean_iteration_time"] == mean
    assert loop.corrupted and loop.get_extension(instance_type=MainLoopFinisher) is None
    with pytest.raises(KeyError):
        loop.state.current_epoch["iteration_time"]


class LoadingTaking(LoaderDouble):
    """`batches` batches whose loading takes `seconds` each on the test's clock."""

    def __init__(self, clock, seconds, batches):
        super().__init__(range(batches))
        self.clock, self.seconds = clock, seconds

    def __iter__(self):
        for batch in super().__iter__():
            self.clock.now += self.seconds
            yield batch


def test_batch_timer_times_each_batchs_loading_with_its_step(clock):
    # 0.5 s to load a batch and 2 s to train on it: an epoch takes 2.5 s a batch, across its passes too.
    splits = {"train": LoadingTaking(clock, 0.5, batches=2), "test": LoaderDouble(["t"])}
    loop = limited(100, TimeBatchesAndBreak(3), splits=splits, loss=batches_taking(clock, 2.0))
    loop.loop()
    assert loop.iterations == 4 and loop.state["mean_iteration_time"] == 2.5


def test_batch_timer_outlasts_a_shorter_step_limit(clock):
    loop = limited(1, TimeBatchesAndBreak(nb_batch=5), batches=2, loss=batches_taking(clock, 1.0))
    loop.loop()
    assert loop.iterations == 6 and loop.state["mean_iteration_time"] == 1.0


def test_batch_timer_with_a_forced_stop_publishes_zero(clock, caplog):
    timer = TimeBatchesAndBreak(3)
    loop = make_loop(timer, IterateAndBreak(1), batches=2)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        loop.loop()
    assert loop.iterations == 1 and loop.state["mean_iteration_time"] == 0
    messages = [r.getMessage() for r in caplog.records]
    assert f"{timer} detected an IterateAndBreak, timing could be corrupted" in messages
    assert "Timing loop with 3+1 batch, will force break it afterwards" in messages


def test_batch_timer_cut_short_by_another_stop_fails():
    loop = make_loop(TimeBatchesAndBreak(5), Stopper(2), batches=2)
    with pytest.raises(RuntimeError, match="^Could not time the loop, 5 iterations were requested but only 3 were "
                                           "ran$"):
        loop.loop()
    with pytest.raises(KeyError):
        loop.state["mean_iteration_time"]
