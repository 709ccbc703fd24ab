"""Progress logging: number formats, the progress line, the user markers."""
import logging
import math

import numpy as np
import pytest

from zorvat.core.loop.extension import MainLoopFinisher, MaxSteps, PatienceCounter, PrettyLogging
from zorvat.core.loop.loop import TrainingLoopEvent
from zorvat.errors import NotSupportedError

from helpers.extension_doubles import make_loop
from helpers.loop_doubles import Recorder

LOGGER = "zorvat.core.loop.extension"
USERINFO = 25


@pytest.mark.parametrize("value, shown", [
    (0.000123456, "0.0001235"), (0.00001234, "1.234e-05"), (0.99999, "1"), (0.0, "0"), (-0.0, "-0"),
    (1.0, "1.00"), (-1.0, "-1.00"), (12.3456, "12.35"), (-0.5, "-0.5"), (1e20, "100000000000000000000.00"),
    (1e-300, "1e-300"), (math.nan, "nan"), (-math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf"),
    (np.float64(0.25), "0.25"), (np.float32(0.000123456), "0.0001235"), (np.float16(2.5), "2.50"),
    (np.float32("nan"), "nan"),
])
def test_format_float(value, shown):
    assert PrettyLogging.format_float(value) == shown
    if isinstance(value, float) and not math.isnan(value):
        assert shown == ("%.4g" % value if abs(value) < 1 else "%.2f" % value)


@pytest.mark.parametrize("value", [3, "text", None, np.int64(4), True, [0.5]])
def test_format_float_hands_back_other_values(value):
    assert PrettyLogging.format_float(value) is value


def lines(caplog, level=logging.DEBUG):
    return [r.getMessage() for r in caplog.records
            if r.levelno == level and r.name == LOGGER and "finished" not in r.getMessage()]


def logger_at(epoch, *extensions, record=(), **options):
    """A progress logger in a loop that stands at `epoch` (from 0) with the epoch record filled."""
    made = PrettyLogging(**options)
    loop = make_loop(made, *extensions)
    for _ in range(epoch + 1):
        loop.state.new_epoch()
    loop.state.new_batch()
    for key, value in record:
        loop.state.nested_update("epoch", key, value)
    return made


def test_progress_line_of_a_limited_epoch(caplog):
    made = logger_at(2, MaxSteps(100), record=[("loss", 0.123456), ("accuracy", 91.234)])
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        made.event_do(TrainingLoopEvent("after_epoch", 2, "epoch"))
    assert lines(caplog) == ["EPOCH 3/100 loss: 0.1235 | accuracy: 91.23 | "]


@pytest.mark.parametrize("extensions, options, event, line", [
    ([], {}, TrainingLoopEvent("after_epoch", 3, "epoch"), "EPOCH 4 loss: 2.00 | "),
    ([MaxSteps(10, epoch_based=False)], {}, TrainingLoopEvent("after_epoch", 3, "epoch"), "EPOCH 4 loss: 2.00 | "),
    ([MaxSteps(0)], {}, TrainingLoopEvent("after_epoch", 3, "epoch"), "EPOCH 4 loss: 2.00 | "),
])
def test_progress_line_without_a_matching_limit(extensions, options, event, line, caplog):
    made = logger_at(3, *extensions, record=[("loss", 2.0)], userinfo=True, **options)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        made.event_do(event)
    assert lines(caplog) == [line] and not lines(caplog, USERINFO)


# A checkpoint written as the training started holds no work of the earlier run: taking it up is a start.
@pytest.mark.parametrize("trained, extensions, line", [
    (0, [MaxSteps(4)], "Starting ... [0%]"),
    (0, [], "Starting ... [0%]"),
    (2, [MaxSteps(4)], "Starting ... [50%], resumed from the checkpoint an earlier run left after 2 epochs of this "
                       "training"),
    (1, [], "Starting ..., resumed from the checkpoint an earlier run left after 1 epoch of this training"),
])
def test_start_line_of_a_loop_taken_up_from_its_checkpoint(trained, extensions, line, caplog):
    made = logger_at(trained, *extensions, userinfo=True)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        made.event_do(TrainingLoopEvent("at_reloading", trained, "epoch"))
    assert lines(caplog, USERINFO) == [line]


def test_iteration_line_ignores_an_epoch_limit(caplog):
    steps, finisher = MaxSteps(9), MainLoopFinisher()
    finisher.subscribe(steps)
    made = PrettyLogging(epoch_based=False, userinfo=True)
    loop = make_loop(steps, finisher, made, batches=17)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        loop.loop()
    debug = lines(caplog)
    assert debug[16] == "ITERATION 17 " and len(debug) == 9 * 17
    assert lines(caplog, USERINFO) == ["Starting ... [0%]", "Done ... [100%]"]


def run_markers(limit, userinfo=True):
    steps, finisher = MaxSteps(limit), MainLoopFinisher()
    finisher.subscribe(steps)
    loop = make_loop(steps, finisher, PrettyLogging(userinfo=userinfo), batches=1)
    return loop


@pytest.mark.parametrize("limit, marked_after", [
    (5, []), (6, [1, 2, 3]), (7, [1, 2, 3]), (8, [2, 4, 6]), (10, [2, 4, 6]), (12, [3, 6, 9]),
    (101, [25, 50, 75]),
])
def test_quarter_markers(limit, marked_after, caplog):
    loop = run_markers(limit)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        loop.loop()
    shown, epoch = [], 0
    for record in caplog.records:
        message = record.getMessage()
        if message.startswith("EPOCH "):
            epoch = int(message.split()[1].split("/")[0])
        elif message.startswith("Exploring"):
            shown.append((epoch, message))
    assert shown == list(zip(marked_after, ["Exploring .. [25%]", "Exploring .. [50%]", "Exploring .. [75%]"]))
    userinfo = lines(caplog, USERINFO)
    assert userinfo[0] == "Starting ... [0%]" and userinfo[-1] == "Done ... [100%]"


def test_no_markers_without_userinfo(caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        run_markers(8, userinfo=False).loop()
    assert not lines(caplog, USERINFO) and len(lines(caplog)) == 8


def test_full_line_is_not_supported():
    made = logger_at(0, MaxSteps(3), compact=False)
    with pytest.raises(NotSupportedError, match="^$"):
        made.event_do(TrainingLoopEvent("after_epoch", 0, "epoch"))


class LinesSoFar(Recorder):
    """Notes, at each epoch's end, how many progress lines were already written."""

    def __init__(self, caplog):
        super().__init__(after_epoch=True)
        self.caplog = caplog
        self.counts = []

    def event_do(self, event):
        self.counts.append(sum(r.getMessage().startswith("EPOCH") for r in self.caplog.records))


def test_the_logger_writes_after_the_other_extensions_then_lets_them_log(caplog):
    made, watcher = PrettyLogging(), LinesSoFar(caplog)
    steps, finisher = MaxSteps(2), MainLoopFinisher()
    finisher.subscribe(steps)
    loop = make_loop(made, watcher, steps, finisher, PatienceCounter(5, name="EarlyStopping"))
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        loop.loop()
    assert watcher.counts == [0, 1]  # the default priority 10 runs before the logger's -10
    assert lines(caplog) == ["EPOCH 1/2 ", "EarlyStopping [patience=0/5]", "EPOCH 2/2 ",
                             "EarlyStopping [patience=0/5]"]
