"""The search's estimated time as the console says it: before the search (a point, a range, or not before a
step has run), then again as its first epoch and its steps run, only when what is left falls outside the range
said (or a range too wide can be narrowed), or the pace changes beyond a factor of two of what was said. The clock is scripted: nothing here is timed."""
import logging
import re

import pytest

from zorvat import search_estimate


@pytest.fixture
def clock(monkeypatch):
    now = [1000.0]
    monkeypatch.setattr(search_estimate, "monotonic", lambda: now[0])
    return now


def said(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "zorvat.search_estimate" and r.levelno > logging.DEBUG]


CANNOT = ("Estimated time of the search: it cannot be told before its first step has run, at most 5 steps (your own "
          "training loop sets how long each of its trainings runs); it is said once that step is done")
FIRST = [
    (100.0, 100.0, "Estimated time of the search: 0:01:40 (d, hh:mm:ss), at most 5 steps (timed on one epoch of "
                   "training and one measurement of the model; said again if its training shows it outside that "
                   "range; the run log has the estimate's parts)"),
    (25.0, 100.0, "Estimated time of the search: between 0:00:25 and 0:01:40 (d, hh:mm:ss), at most 5 steps (timed "
                  "on one epoch of training and one measurement of the model: the first if every training ends at its "
                  "first evaluation, the second if each runs to its last epoch; said again if its training shows it "
                  "outside that range; the run log has the estimate's parts)"),
    (99.6, 100.2, "Estimated time of the search: 0:01:40 (d, hh:mm:ss), at most 5 steps (timed on "
                                 "one epoch of training and one measurement of the model; said again if its training "
                                 "shows it outside that range; the run log has the "
                                 "estimate's parts)"),     # a range that reads as one time is one
    (None, None, CANNOT),
    (float("nan"), float("nan"), CANNOT),   # a timing that failed told nothing
]


@pytest.mark.parametrize("low, high, line", FIRST)
def test_the_first_line_is_a_point_a_range_or_says_it_cannot_be_told(clock, caplog, low, high, line):
    with caplog.at_level(logging.INFO):
        search_estimate.start(5, low, high, "your own training loop sets how long each of its trainings runs")
    assert said(caplog) == [line]
    assert not hasattr(search_estimate, "current")  # the estimate is its run's: no module keeps it


# A search of one step ("custom", "quantization") with your own loop is never told its time: nothing is said at or
# after its last step, so its first line promises no later one, cache or not.
@pytest.mark.parametrize("cached, may", [
    (False, ""),
    (True, "; some steps may be taken from the cache, which holds earlier work, and take less")])
def test_a_search_of_one_step_without_a_time_promises_no_later_line(clock, caplog, cached, may):
    with caplog.at_level(logging.INFO):
        estimate = search_estimate.start(1, None, None, "your own training loop sets how long each of its trainings "
                                         "runs", cached=cached)
        clock[0] += 30
        estimate.step_done()
    assert said(caplog) == ["Estimated time of the search: it cannot be told, at most 1 step (your own training "
                            "loop sets how long each of its trainings runs)" + may]


# (said low, high, seconds each step took, the lines said after the first): a step's pace is said only once
# the search's time at that pace (from the quickest pace a step showed to the slowest) falls outside the range
# said (and the console shows it as another time), never at the last step; a search whose time was not told says
# it after its first step.
STEPS = [
    (100.0, 140.0, [25, 20, 15, 30], []),                     # 125, then ranges that reach into what was said
    (10.0, 10.0, [10, 10, 10, 10],                            # the tiny model's case: 50 s, not 10
     ["Estimated time of the search, said again after 1 of at most 5 steps: 0:00:50 (d, hh:mm:ss) in all, "
      "0:00:40 (d, hh:mm:ss) of it from now (the steps to come taken at the pace of those done)"]),
    (25.0, 100.0, [4, 4, 4, 4],                               # 20 s: below the range's bottom
     ["Estimated time of the search, said again after 1 of at most 5 steps: 0:00:20 (d, hh:mm:ss) in all, "
      "0:00:16 (d, hh:mm:ss) of it from now (the steps to come taken at the pace of those done)"]),
    (2.0, 2.0, [1, 1, 1, 1],                                  # a search of seconds: 5 s, 2.5 times what was said
     ["Estimated time of the search, said again after 1 of at most 5 steps: 0:00:05 (d, hh:mm:ss) in all, "
      "0:00:04 (d, hh:mm:ss) of it from now (the steps to come taken at the pace of those done)"]),
    (0.1, 0.1, [0.08, 0.08, 0.08, 0.08], []),                 # 0.4 s: 4 times, but both show as 0:00:00
    (0.2, 0.2, [0.12, 0.12, 0.12, 0.12],                      # 0.6 s shows as 0:00:01
     ["Estimated time of the search, said again after 1 of at most 5 steps: 0:00:01 (d, hh:mm:ss) in all, "
      "0:00:00 (d, hh:mm:ss) of it from now (the steps to come taken at the pace of those done)"]),
    (60.0, 400.0, [4, 4, 4, 4],                               # 20 s, below half of 60
     ["Estimated time of the search, said again after 1 of at most 5 steps: 0:00:20 (d, hh:mm:ss) in all, "
      "0:00:16 (d, hh:mm:ss) of it from now (the steps to come taken at the pace of those done)"]),
    (None, None, [3, 3, 6, 6],                                # 15 s told after the first; the slower third
     ["Estimated time of the search after 1 of at most 5 steps: 0:00:15 (d, hh:mm:ss) in all, 0:00:12 "
      "(d, hh:mm:ss) of it from now (the steps to come taken at the pace of those done)",
      "Estimated time of the search, said again after 3 of at most 5 steps: between 0:00:18 and 0:00:24 (d, "
      "hh:mm:ss) in all, between 0:00:06 and 0:00:12 (d, hh:mm:ss) of it from now (the steps to come taken at the "
      "pace of those done: the first if the search makes the fewest steps it still can at the quickest pace a step "
      "showed, the second if it makes all it still can at the slowest)"]),
]


@pytest.mark.parametrize("low, high, steps, lines", STEPS)
def test_the_steps_say_it_again_only_when_it_left_the_range_said(clock, caplog, low, high, steps, lines):
    estimate = search_estimate.start(5, low, high)
    with caplog.at_level(logging.INFO):
        for seconds in steps:
            clock[0] += seconds
            estimate.step_done()
        estimate.step_done()                                  # the last step: the search ends, nothing is said
    assert said(caplog)[1:] == lines


# A change of the pace (the thread count) scales what is left, said only beyond a factor of two of what was said
# (changes too small to say add up); the steps' pace is read afresh from there, so the steps done before it do
# not say the old pace again.
def test_a_change_of_pace_scales_what_is_left_and_the_steps_read_the_pace_afresh(clock, caplog):
    estimate = search_estimate.start(5, 100.0, 100.0)
    with caplog.at_level(logging.INFO):
        clock[0] += 20
        estimate.step_done()                           # 20 + 4 x 20: as said
        estimate.rescaled(1.5, 4, 8)                   # 140 s: kept
        estimate.rescaled(4.0, 1, 4)                   # 20 + 120 x 4
        clock[0] += 80                                 # a step at the new pace: 100 + 3 x 80, not 500 (nor 20 a step)
        estimate.step_done()
        estimate.rescaled(0.3, 8, 1)                   # 172 s: within twice the 340 said, kept
        estimate.rescaled(0.5, 8, 1, probe="a training step")   # 100 + 36
    assert said(caplog)[1:] == [
        "Estimated time of the search, said again now that it runs on 1 thread: 0:08:20 (d, hh:mm:ss) in all, "
        "0:08:00 (d, hh:mm:ss) of it from now (a pass of the model takes 4.00 times what it took at 4 threads)",
        "Estimated time of the search, said again after 2 of at most 5 steps: 0:05:40 (d, hh:mm:ss) in all, "
        "0:04:00 (d, hh:mm:ss) of it from now (the steps to come taken at the pace of those done)",
        "Estimated time of the search, said again now that it runs on 8 threads: 0:02:16 (d, hh:mm:ss) in all, "
        "0:00:36 (d, hh:mm:ss) of it from now (a training step of the model takes 0.50 times what it took at 1 "
        "thread)"]


def test_a_search_past_its_time_or_never_timed_is_left_to_its_steps(clock, caplog):
    with caplog.at_level(logging.INFO):
        timed = search_estimate.start(5, 10.0, 10.0)
        clock[0] += 30                                        # no step yet, and past the 10 s said
        timed.rescaled(4.0, 1, 8)
        untimed = search_estimate.start(5, None, None)
        untimed.rescaled(0.1, 8, 1)
    assert len(said(caplog)) == 2


@pytest.mark.parametrize("steps, low, high, error, words", [
    (0, 1.0, 1.0, ValueError, "steps must be at least 1"), (True, 1.0, 1.0, TypeError, "steps must be an integer"),
    ([0, 0], 1.0, 1.0, ValueError, "steps must be at least 1"), ([], 1.0, 1.0, ValueError, "steps must be at least 1"),
    ([3, -1], 1.0, 1.0, ValueError, "each phase's steps must be at least 0"),
    ([3, True], 1.0, 1.0, TypeError, "each phase's steps must be an integer"),
    ([2 ** 62, 2 ** 62], 1.0, 1.0, OverflowError, "steps is out of range"),
    (2.0, 1.0, 1.0, TypeError, "steps must be an integer"), (2 ** 70, 1.0, 1.0, OverflowError, "steps is out of range"),
    (3, 2.0, 1.0, ValueError, "low must not exceed high"), (3, None, 1.0, ValueError, "both"),
    (3, -1.0, 1.0, ValueError, "low must not be negative"), (3, "1", 2.0, TypeError, "low must be a number"),
    (3, 1.0, True, TypeError, "high must be a number"),
])
def test_bad_arguments_are_refused_naming_them(clock, steps, low, high, error, words):
    with pytest.raises(error, match=words):
        search_estimate.SearchEstimate(steps, low, high)
    with pytest.raises(ValueError, match="factor"):
        search_estimate.SearchEstimate(3, 1.0, 1.0).rescaled(float("inf"), 2, 1)
    with pytest.raises(ValueError, match="threads"):
        search_estimate.SearchEstimate(3, 1.0, 1.0).rescaled(2.0, 0, 1)
    with pytest.raises(ValueError, match="left must be at least 0"):
        search_estimate.SearchEstimate(3, 1.0, 1.0).step_done(left=-1)
    with pytest.raises(TypeError, match="left must be an integer"):
        search_estimate.SearchEstimate(3, 1.0, 1.0).step_done(left=1.5)
    with pytest.raises(ValueError, match="to_train must be at least 0"):
        search_estimate.SearchEstimate(3, 1.0, 1.0).step_done(left=1, to_train=-1)
    with pytest.raises(ValueError, match="epochs_left must be a finite number of at least 0"):
        search_estimate.SearchEstimate(3, 1.0, 1.0).step_done(left=1, epochs_left=float("nan"))


# A step taken from the cache is a step done at its real cost, and the low end of what is said takes the steps to
# come at it; but the cache holds only the steps an earlier run trained (a run stopped halfway holds its first
# ones), so the top still prices each step to come as trained, as the first line did. Every time said holds the
# search's real end, a rerun's that trains after its cached steps too (said "0:00:02 in all" once, before a
# training of a minute). A step that trains sets the pace from then on; a step that trained nothing for another
# reason (the same model as an earlier one) tells no pace at all. The line counts the steps the cache gave. Without
# a price for a training (your own loop's), a cached step tells no time at all.
CACHED_FIRST = ("Estimated time of the search: between 0:00:01 and 0:04:00 (d, hh:mm:ss), at most 5 steps (timed on "
                "one epoch of training and one measurement of the model: the first if every step is taken from the "
                "cache, which holds earlier work, the second if each trains, to its last epoch; said again if its "
                "training shows it outside that range; the run log has the estimate's parts)")
FROM_CACHE_OR_TRAINED = ("the steps to come taken from the cache or trained: the first if the search makes the fewest "
                         "steps it still can, each taken from the cache as quickly as the quickest step taken from it, "
                         "the second if it makes all it still can and each trains, to its last epoch")
UNTIMED = ("Estimated time of the search: it cannot be told before its first step has run, at most 5 steps (your own "
           "training loop sets how long each of its trainings runs); some steps may be taken from the cache, which "
           "holds earlier work, and take less; it is said once a step has trained")


@pytest.mark.parametrize("work, steps, again", [
    (None, [(0.5, "cache")] * 5,
    [    "Estimated time of the search, said again after 1 of at most 5 steps, 1 taken from the cache: between 0:00:02 "
     "and 0:03:12 (d, hh:mm:ss) in all, between 0:00:02 and 0:03:12 (d, hh:mm:ss) of it from now ("
     + FROM_CACHE_OR_TRAINED + ")",
     "Estimated time of the search, said again after 4 of at most 5 steps, 4 taken from the cache: between 0:00:02 "
     "and 0:00:50 (d, hh:mm:ss) in all, between 0:00:00 and 0:00:48 (d, hh:mm:ss) of it from now ("
     + FROM_CACHE_OR_TRAINED + ")"]),
    (None, [(0.5, "cache"), (0.5, "cache"), (0.1, "same model"), (60, "trained")],
    [    "Estimated time of the search, said again after 1 of at most 5 steps, 1 taken from the cache: between 0:00:02 "
     "and 0:03:12 (d, hh:mm:ss) in all, between 0:00:02 and 0:03:12 (d, hh:mm:ss) of it from now ("
     + FROM_CACHE_OR_TRAINED + ")",
     "Estimated time of the search, said again after 4 of at most 5 steps, 2 taken from the cache: 0:02:01 (d, "
     "hh:mm:ss) in all, 0:01:00 (d, hh:mm:ss) of it from now (the steps to come taken at the pace of those "
     "trained)"]),
    ({"epoch": 20.0, "measurement": 0.0, "steps": [(1, 2)]}, [(0.5, "cache"), (60, "trained"), (60, "trained")],
     ["Estimated time of the search, said again after 1 of at most 5 steps, 1 taken from the cache: between "
      "0:00:02 and 0:02:40 (d, hh:mm:ss) in all, between 0:00:02 and 0:02:40 (d, hh:mm:ss) of it from now ("
      + FROM_CACHE_OR_TRAINED + ")",
      "Estimated time of the search, said again after 2 of at most 5 steps, 1 taken from the cache: 0:04:00 (d, "
      "hh:mm:ss) in all, 0:03:00 (d, hh:mm:ss) of it from now (the steps to come taken at the pace of those "
      "trained)"]),
    (None, [(0.1, "same model"), (0.1, "same model")], []),
], ids=["all from the cache", "then a training", "priced by work, then trainings", "no step from the cache (control)"])
def test_a_step_from_the_cache_tells_the_low_end_and_the_top_still_trains(clock, caplog, work, steps, again):
    with caplog.at_level(logging.INFO):
        estimate = search_estimate.start(5, 1.0, 240.0, cached=True, work=work)
        began = clock[0]
        for seconds, how in steps:
            clock[0] += seconds
            if how == "cache":
                estimate.taken_up()                           # what the step cache does on a hit
            estimate.step_done(trained=how != "same model")   # a step line's own words: trained or not
    lines = said(caplog)
    assert lines[1:] == again
    real = clock[0] - began
    for line in lines[1:]:
        ends = [sum(int(p) * 60 ** i for i, p in enumerate(reversed(t.split(":"))))
                for t in re.findall(r"(\d+:\d\d:\d\d) \(d, hh:mm:ss\) in all", line)
                + re.findall(r"and (\d+:\d\d:\d\d) \(d, hh:mm:ss\) in all", line)]
        assert max(ends) + 1 >= real, line                    # never a time below the search's real one
    caplog.clear()
    with caplog.at_level(logging.INFO):
        untimed = search_estimate.start(5, None, None,
                                        "your own training loop sets how long each of its trainings runs", cached=True)
        untimed.taken_up()
        clock[0] += 0.5
        untimed.step_done()
        clock[0] += 60
        untimed.step_done()
    assert said(caplog) == [
        UNTIMED,
        "Estimated time of the search after 2 of at most 5 steps, 1 taken from the cache: 0:04:00 (d, hh:mm:ss) in "
        "all, 0:03:00 (d, hh:mm:ss) of it from now (the steps to come taken at the pace of those trained)"]


# A method works on the state it began with, whatever a callback does meanwhile: a clock that drops the
# estimate's state and makes another estimate leaves that other one as it was made (a method that wrote into
# the freed state wrote into the new one), and the same clock without the drop is the control.
@pytest.mark.parametrize("drop", [True, False], ids=["state dropped", "state kept"])
def test_a_callback_that_drops_the_state_leaves_other_estimates_alone(monkeypatch, drop):
    made, now = {}, [1000.0]

    def clock():
        if "old" in made and "new" not in made:
            made["new"] = None                                # the new estimate's own reading of the clock
            if drop:
                del made["old"]._state
            made["new"] = search_estimate.SearchEstimate(5, 100.0, 200.0)
        now[0] += 1.0
        return now[0]
    monkeypatch.setattr(search_estimate, "monotonic", clock)
    made["old"] = old = search_estimate.SearchEstimate(5, 1.0, 2.0)
    old.step_done(True)
    assert made["new"].said == (100.0, 200.0)
    if drop:
        with pytest.raises(TypeError, match="not made by SearchEstimate"):
            old.step_done(True)


def lines_after(estimate, clock, caplog, steps):
    """Counts `steps` ((seconds, trained, left) each) on `estimate`; the estimate's lines said meanwhile."""
    caplog.clear()
    with caplog.at_level(logging.INFO):
        for seconds, trained, left in steps:
            clock[0] += seconds
            estimate.step_done(trained, left)
    return said(caplog)


# A deep search: the factorisation search (at most 12 steps) ends after its first, the cooking search (at most 7)
# makes 6. Each phase's steps tell the most of it that can still come; "of at most N" counts the steps done and
# those, and the times on the line are that count at the steps' pace, within twice the real search (7 steps of
# 120 s). The step that ends its phase holds its line until the run has ended the phase (the composer, once it
# knows the next phase has something to work on). Counted as one search of 19 steps, the same first step said 38
# minutes: what the control shows.
@pytest.mark.parametrize("phases, first_left, lines", [
    ([12, 7], 0, ["Estimated time of the search, said again after 1 of at most 8 steps: 0:16:00 (d, hh:mm:ss) in "
                  "all, 0:14:00 (d, hh:mm:ss) of it from now (the steps to come taken at the pace of those done)"]),
    (19, None, ["Estimated time of the search, said again after 1 of at most 19 steps: 0:38:00 (d, hh:mm:ss) in "
                "all, 0:36:00 (d, hh:mm:ss) of it from now (the steps to come taken at the pace of those done)"]),
], ids=["phases", "one count that nothing shrinks (control)"])
def test_a_phase_that_ends_early_leaves_only_the_later_phases_steps_to_come(clock, caplog, phases, first_left, lines):
    estimate = search_estimate.start(phases, 300.0, 300.0)
    assert estimate.steps_left == 19
    first = lines_after(estimate, clock, caplog, [(120, True, first_left)])
    if first_left == 0:
        assert first == []
        with caplog.at_level(logging.INFO):
            estimate.phase_ended()
        first = said(caplog)
    assert first == lines
    assert estimate.steps_left == (7 if phases == [12, 7] else 18)
    assert (840 / 2 <= estimate.said[0] <= 840 * 2) == (phases == [12, 7])   # the real search: 7 steps of 120 s
    # The cooking search's steps, the last of which tells that none can come: nothing is said at or after it. Its
    # first, the cooking search's count shrunk to 6, puts the search at its real 14 minutes, outside the 16 said;
    # the control, told only now, says its count shrank.
    cooking = lines_after(estimate, clock, caplog, [(120, True, left) for left in (5, 4, 3, 2, 1)])
    assert len(cooking) == 1 and seconds_on(cooking[0])[0] == (840 if phases == [12, 7] else seconds_on(cooking[0])[0])
    assert lines_after(estimate, clock, caplog, [(120, True, 0), (120, True, None)]) == []
    assert estimate.ended and estimate.steps_left == 0


# What a phase's steps leave untold: without `left`, a phase counts its most less the steps it made; a phase that
# ends without a step saying so is ended by the run (the composer, between the phases), once, and the later
# phase's steps are counted in it; the step after which no step can come ends the estimate.
def test_a_phase_ended_by_the_run_and_the_count_of_steps_that_tell_nothing(clock, caplog):
    told = search_estimate.start([4, 3], 10.0, 10.0)
    lines_after(told, clock, caplog, [(1, True, None), (1, True, 0)])
    told.phase_ended()                                          # ended by its step, then by the run: once
    assert told.steps_left == 3 and not told.ended
    lines_after(told, clock, caplog, [(1, True, None)])
    assert told.steps_left == 2
    untold = search_estimate.start([4, 3], 10.0, 10.0)
    lines_after(untold, clock, caplog, [(1, True, None)])
    assert untold.steps_left == 6
    untold.phase_ended()
    assert untold.steps_left == 3
    lines_after(untold, clock, caplog, [(1, True, None)] * 2)
    assert not untold.ended
    lines_after(untold, clock, caplog, [(1, True, None)])
    assert untold.ended
    last = search_estimate.start([2, 0], 10.0, 10.0)            # a later phase with no step to make
    lines_after(last, clock, caplog, [(1, True, 1)])
    last.phase_ended()
    assert last.ended and last.steps_left == 0


# An estimate that ended says nothing more, whoever still holds it: a step counted, a change of the thread
# count, a step taken from the cache; the same calls on one that runs are the control.
@pytest.mark.parametrize("ended", [True, False], ids=["ended", "running (control)"])
def test_an_ended_estimate_says_nothing_whoever_holds_it(clock, caplog, ended):
    estimate = search_estimate.start(5, 10.0, 10.0)
    if ended:
        estimate.end()
    caplog.clear()
    with caplog.at_level(logging.INFO):
        clock[0] += 40
        estimate.step_done()
        estimate.rescaled(4.0, 1, 8)
        estimate.taken_up()
        clock[0] += 1
        estimate.step_done()
    assert len(said(caplog)) == (0 if ended else 2)
    assert estimate.ended == ended


# The run's context is the only way in: it starts the estimate, counts a step the cache gave (which tells the
# time at what it took) and each step line with what its plan told, ends a phase, and lets go of the estimate once it ended, by its last step or by
# end_estimate(); nothing sets it from outside.
def test_the_run_context_carries_the_estimate_from_start_to_end(clock, caplog):
    from zorvat.run_context import RunContext
    run, logger = RunContext(), logging.getLogger("zorvat.plans.test")
    with caplog.at_level(logging.INFO):
        estimate = run.start_estimate([2, 2], 10.0, 10.0)
        assert run.estimate is estimate
        run.estimate_taken_up()
        clock[0] += 0.05
        run.say_step(logger, "Step 1 of at most 2: read", True, None)
        run.end_phase()
        assert estimate.steps_left == 2
        clock[0] += 30
        run.say_step(logger, "Step 1 of at most 2: trained", True, 1)
        assert run.estimate is estimate
        run.say_step(logger, "Step 2 of at most 2: trained", True, 0)
    assert run.estimate is None and estimate.ended
    assert [r.getMessage().split(",")[0] for r in caplog.records] == [
        "Estimated time of the search: 0:00:10 (d", "Step 1 of at most 2: read | taken from the cache",
        "Estimated time of the search", "Step 1 of at most 2: trained", "Estimated time of the search",
        "Step 2 of at most 2: trained"]
    with pytest.raises(AttributeError):
        run.estimate = estimate
    again = run.start_estimate(3, 10.0, 10.0)
    run.end()
    assert run.estimate is None and again.ended


def seconds_on(line):
    """The times of a line, in seconds, in the order it says them."""
    return [int(h) * 3600 + int(m) * 60 + int(s) for h, m, s in re.findall(r"(\d+):(\d\d):(\d\d)", line)]


def trains(estimate, clock, epochs, seconds, left, trained=True, to_train=None, epochs_left=None, fewest=None):
    """A step that trains `epochs` epochs (each counted as the training loop counts it) in `seconds`."""
    for _ in range(epochs):
        estimate.epoch_trained()
    clock[0] += seconds
    estimate.step_done(trained, left, to_train, epochs_left, fewest)


# The README's tuned deep search, as a ResNet-20 ran it: the factorisation search's first step fine-tunes after
# each of 19 factorisations and trains 31 epochs in 20 minutes, and ends its phase; each of the 7 cooking steps
# that follow trains its 5 epochs (38 s each) and measures its model (10 s): 23 minutes left, 43 in all. Priced by
# their work, the cooking steps are 5 epochs each at the seconds an epoch took; counted as steps (no work told:
# the control), each is taken as long as the factorisation step, 160 minutes in all.
@pytest.mark.parametrize("work, in_all", [
    ({"epoch": 30.0, "measurement": 8.0, "steps": [(4, 35), (5, 5)]}, "0:43:35"),
    (None, "2:40:00"),
], ids=["priced by their work", "one unit a step (control)"])
def test_the_steps_to_come_are_priced_by_the_epochs_they_train_at_the_pace_of_the_work_done(clock, caplog, work,
                                                                                             in_all):
    estimate = search_estimate.start([12, 7], 600.0, 600.0, work=work)
    with caplog.at_level(logging.INFO):
        trains(estimate, clock, 31, 1200, 0)
        estimate.phase_ended()
        for left in (6, 5, 4, 3, 2, 1, 0):
            trains(estimate, clock, 5, 5 * 38 + 10, left)
    lines = said(caplog)[1:]
    assert lines[0].startswith("Estimated time of the search, said again after 1 of at most 8 steps: " + in_all)
    real, left = 1200 + 7 * 200, 7 * 200
    shown_in_all, from_now = seconds_on(lines[0])
    assert (real / 2 <= shown_in_all <= real * 2 and left / 2 <= from_now <= left * 2) == (work is not None)
    if work:
        assert lines[0].endswith(
            "(the steps to come counted in the epochs each can train and the measurement of its model, at the pace "
            "of the work done)")
        # Said again as the cooking steps run, each line still holds the search.
        assert all(real / 2 <= seconds_on(line)[1 if len(seconds_on(line)) == 4 else 0] and
                   seconds_on(line)[0] <= real * 2 for line in lines)


# A later phase whose trainings may end early (a target, early stopping) is priced as a range, the first figure
# with every training to come ending at its soonest; once a step of that phase has trained, the phase's steps to
# come are priced by what its own steps trained, at its own pace (an earlier phase's steps held work of their own,
# a factorisation step its factorisations).
def test_a_later_phase_is_priced_by_its_budget_then_by_its_own_steps(clock, caplog):
    estimate = search_estimate.start([3, 4], 10.0, 10.0, work={"epoch": 2.0, "measurement": 0.0,
                                                               "steps": [None, (1, 4)]})
    with caplog.at_level(logging.DEBUG):
        trains(estimate, clock, 10, 20, 0)             # 20 s for 20 timed seconds of work
        estimate.phase_ended()
        trains(estimate, clock, 2, 2, 3)               # a cooking step that trained 2 of its 4 epochs
    [first_again] = said(caplog)[1:]
    assert first_again == (
        "Estimated time of the search, said again after 1 of at most 5 steps: between 0:00:28 and 0:00:52 (d, "
        "hh:mm:ss) in all, between 0:00:08 and 0:00:32 (d, hh:mm:ss) of it from now (the steps to come counted in "
        "the epochs each can train and the measurement of its model, at the pace of the work done: the first if "
        "the search makes the fewest steps it still can and every training to come ends as soon as it can, the "
        "second if it makes all it still can and each runs to its last epoch)")
    # 22 s, and 3 steps of 4 to come: each from the one epoch its budget lets a step stop at to the 4 it can
    # train (not the 2 the cooking step happened to train), at the cooking step's pace (half a second a timed one),
    # not the first phase's second.
    logged = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Search estimate after 2 ")]
    assert logged == ["Search estimate after 2 of at most 5: 25.000 s to 34.000 s in all, 3.000 s to 12.000 s of "
                      "it after that step (within the range said)"]


# A step that trained without its epochs being counted (a training outside the engine's loop) tells no work: the
# estimate counts the steps one unit each from there on, and says so.
def test_a_step_whose_epochs_were_not_counted_turns_the_estimate_to_counting_steps(clock, caplog):
    estimate = search_estimate.start(5, 1.0, 1.0, work={"epoch": 1.0, "measurement": 0.0, "steps": [(2, 2)]})
    with caplog.at_level(logging.INFO):
        trains(estimate, clock, 0, 10, None)
    assert said(caplog)[1:] == [
        "Estimated time of the search, said again after 1 of at most 5 steps: 0:00:50 (d, hh:mm:ss) in all, 0:00:40 "
        "(d, hh:mm:ss) of it from now (the steps to come taken at the pace of those done)"]


# A search that knows which candidates it judged already (the cooking one: temperatures close together cook the
# same ranks) tells how many of the steps left can still train; one that knows its later probes factorise fewer
# layers (an a search whose probes fail) tells the most epochs they can train. The steps left are priced by those;
# told nothing, each is priced as the steps done.
@pytest.mark.parametrize("told, in_all", [({"to_train": 1}, "0:01:20"), ({"epochs_left": 6.0}, "0:01:40"),
                                          ({}, "0:04:00")], ids=["to train", "epochs left", "not told (control)"])
def test_only_the_steps_left_that_can_still_train_are_priced(clock, caplog, told, in_all):
    estimate = search_estimate.start(6, 10.0, 10.0, work={"epoch": 1.0, "measurement": 0.0, "steps": [(4, 4)]})
    with caplog.at_level(logging.INFO):
        trains(estimate, clock, 4, 40, 5, **told)
    assert said(caplog)[1].startswith("Estimated time of the search, said again after 1 of at most 6 steps: " + in_all)


# A step's budget counts its training's evaluation passes and set-up (here 2 of its 6 timed epochs, half again
# its 4 trained ones): the steps done are counted the same way, so a step that trained its 4 epochs of 10 s and
# spent 20 s more on passes and set-up prices each of the 2 to come at the 60 s it took. Counted on its bare epochs
# (no overhead told: the control), its pace carries the passes once and the budget again: up to 90 s a step.
@pytest.mark.parametrize("overhead, in_all", [({"overhead": 1.5}, "0:03:00 (d, hh:mm:ss) in all"),
                                              ({}, "between 0:03:00 and 0:04:00")],
                         ids=["passes counted once", "counted twice (control)"])
def test_the_steps_done_count_their_passes_and_set_up_as_the_budget_does(clock, caplog, overhead, in_all):
    estimate = search_estimate.start(3, 90.0, 90.0, work={"epoch": 10.0, "measurement": 0.0, "steps": [(6, 6)],
                                                          **overhead})
    with caplog.at_level(logging.INFO):
        trains(estimate, clock, 4, 60, 2)
    assert said(caplog)[1].startswith("Estimated time of the search, said again after 1 of at most 3 steps: " + in_all)


# The step that ends its phase holds its line until the run has told whether the next phase has anything to work
# on: a cooking search with nothing to cook counts no steps, and the search that then has none left ends saying
# nothing; a phase with work (the control) hears the line then. Epochs counted while no step is under way,
# after the search ended, change nothing.
@pytest.mark.parametrize("has_work", [False, True], ids=["nothing to cook", "cooking (control)"])
def test_a_phase_with_nothing_to_work_on_counts_no_steps_and_says_no_time(clock, caplog, has_work):
    estimate = search_estimate.start([4, 7], 10.0, 10.0, work={"epoch": 1.0, "measurement": 1.0,
                                                               "steps": [None, (2, 2)]})
    with caplog.at_level(logging.INFO):
        trains(estimate, clock, 6, 70, 0)
        assert said(caplog)[1:] == []
        estimate.phase_ended(next_has_work=has_work)
        estimate.epoch_trained()
    assert estimate.ended != has_work and estimate.steps_left == (7 if has_work else 0)
    assert len(said(caplog)[1:]) == (1 if has_work else 0)


@pytest.mark.parametrize("work, error, words", [
    ([1.0], TypeError, "work must be a dict"),
    ({"epoch": 1.0, "steps": [None], "epochs": 2}, ValueError, "work holds 'epochs'"),
    ({"measurement": 1.0}, ValueError, "must give 'epoch'"),
    ({"epoch": 0.0}, ValueError, r"work\['epoch'\] must be a finite number above 0"),
    ({"epoch": float("nan")}, ValueError, r"work\['epoch'\] must be a finite number above 0"),
    ({"epoch": "1"}, TypeError, r"work\['epoch'\] must be a number"),
    ({"epoch": 1.0, "measurement": -1.0}, ValueError, r"work\['measurement'\] must be a finite number of at least 0"),
    ({"epoch": 1.0, "steps": [None]}, ValueError, "one entry for each of the search's 2 phases, got 1"),
    ({"epoch": 1.0, "steps": {1: 2}}, TypeError, r"work\['steps'\] must be a list"),
    ({"epoch": 1.0, "steps": [None, (3,)]}, TypeError, "must be None or a pair"),
    ({"epoch": 1.0, "steps": [None, (3, 2)]}, ValueError, "the fewest epochs of work.'steps'. must not exceed the most"),
    ({"epoch": 1.0, "steps": [None, (1, float("inf"))]}, ValueError, "the most epochs of work.'steps'. must be a finite"),
    ({"epoch": 1.0, "overhead": 0.5}, ValueError, r"work\['overhead'\] must be at least 1"),
    ({"epoch": 1.0, "overhead": None, "steps": [None, None]}, None, None),   # not told: 1
    ({"epoch": 1.0, "steps": [(1, 4), None], "first_step": 5}, ValueError, r"work\['first_step'\] must lie within"),
    ({"epoch": 1.0, "steps": [(2, 4), None], "first_step": 1}, ValueError, r"work\['first_step'\] must lie within"),
    ({"epoch": 1.0, "steps": [None, (1, 4)], "first_step": 2}, ValueError, r"work\['first_step'\] must lie within"),
    ({"epoch": 1.0, "steps": [(1, 4), None], "first_step": -1}, ValueError, r"work\['first_step'\] must be a finite"),
    ({"epoch": 1.0, "steps": [(1, 4), None], "first_step": 4}, None, None),
    ({"epoch": 1.0, "phase_most": [1.0]}, TypeError, r"work\['phase_most'\] must be a list with one entry for each"),
    ({"epoch": 1.0, "phase_most": 3.0}, TypeError, r"work\['phase_most'\] must be a list"),
    ({"epoch": 1.0, "phase_most": [None, -1]}, ValueError, r"each entry of work\['phase_most'\] must be a finite"),
    ({"epoch": 1.0, "phase_most": (None, 7)}, None, None),
    ({"epoch": 1.0, "fixed": 3.0}, TypeError, r"work\['fixed'\] must be a pair"),
    ({"epoch": 1.0, "fixed": (3.0, 2.0)}, ValueError, r"the fewest of work\['fixed'\] must not exceed the most"),
    ({"epoch": 1.0, "fixed": (-1.0, 2.0)}, ValueError, r"the fewest of work\['fixed'\] must be a finite"),
])
def test_bad_work_is_refused_naming_it(clock, work, error, words):
    if error is None:
        search_estimate.SearchEstimate([2, 3], 1.0, 1.0, work=work)
        return
    with pytest.raises(error, match=words):
        search_estimate.SearchEstimate([2, 3], 1.0, 1.0, work=work)


# The engine's training loop counts each epoch it trains, through the run, towards the step under way: a step
# that trained 3 epochs in 30 s prices each of the 2 one-epoch steps to come at 10 s. Counted as one unit a step,
# each would take 30 s (90 s in all).
def test_the_training_loop_counts_each_epoch_it_trains_towards_the_step_under_way(clock, caplog):
    from helpers import bisect_doubles as bd
    from zorvat.run_context import RunContext
    from zorvat.training import TrainerFactory
    framework, data, reference = bd.digits_setup(train=64, test=64)
    run = RunContext()
    with caplog.at_level(logging.INFO):
        run.start_estimate([1, 2], 1.0, 1.0, work={"epoch": 1.0, "measurement": 0.0, "steps": [None, (1, 1)]})
        TrainerFactory(data, framework, **bd.full_trainer(epochs=3), run=run).train(reference.clone(), verbosity=None)
        clock[0] += 30
        run.say_step(logging.getLogger("zorvat.plans.test"), "Step 1 of at most 1: trained", True, None)
    # The later phase may find nothing to work on: the low end counts none of its steps.
    assert said(caplog)[1].startswith("Estimated time of the search, said again after 1 of at most 3 steps: between "
                                      "0:00:30 and 0:00:50 (d, hh:mm:ss) in all, between 0:00:00 and 0:00:20 (d, "
                                      "hh:mm:ss) of it from now")


# The first line runs from the fewest steps and epochs the search can make to the most: a search whose first step
# can end it counts one at its low end, a later phase none (it may find nothing to work on), and each step is
# priced by the epochs its budget lets it train (a fine-tuning after each factorisation at the most, none and an
# early end at the fewest), and the factorisations the steps compute besides. Without budgets, the plans'
# trainings over the most steps, shared out.
@pytest.mark.parametrize("trainings, steps, fewest, work, span", [
    (80.0, 10, 1, {"epoch": 2.0, "measurement": 1.0, "steps": [(1, 4)]}, (3.0, 90.0)),
    (80.0, 10, None, {"epoch": 2.0, "measurement": 1.0, "steps": [(1, 4)]}, (30.0, 90.0)),
    (0.0, [12, 7], 1, {"epoch": 2.0, "measurement": 1.0, "steps": [(1, 16), (3, 4)]}, (3.0, 459.0)),
    (100.0, 10, 1, None, (3.5, 110.0)),                    # a quarter of the epochs at the first evaluation
    (100.0, [6, 4], None, {"epoch": 2.0, "measurement": 1.0, "steps": [(1, 4), None]}, (21.0, 110.0)),
    # The first step, which a search always makes, fine-tunes after each of 12 layers: it trains 13 epochs at the
    # fewest where any later step may train 1.
    (0.0, [12, 7], 1, {"epoch": 2.0, "measurement": 1.0, "steps": [(1, 16), (3, 4)], "first_step": 13}, (27.0, 459.0)),
    (0.0, 10, 3, {"epoch": 2.0, "measurement": 1.0, "steps": [(1, 16)], "first_step": 13}, (33.0, 330.0)),
    # A phase whose later probes factorise fewer layers than its first trains at most 100 epochs over its 12
    # steps, not 12 x 16: the cap holds for that phase alone.
    (0.0, [12, 7], 1, {"epoch": 2.0, "measurement": 1.0, "steps": [(1, 16), (3, 4)], "phase_most": [100, None]},
     (3.0, 275.0)),
    (0.0, [12, 7], 1, {"epoch": 2.0, "measurement": 1.0, "steps": [(1, 16), (3, 4)], "phase_most": [500, 1]},
     (3.0, 405.0)),
    # The factorisations the steps compute: the first step's at the fewest, each layer's once per method at most.
    (0.0, 10, 1, {"epoch": 2.0, "measurement": 1.0, "steps": [(1, 4)], "fixed": (5.0, 20.0)}, (8.0, 110.0)),
])
def test_the_first_estimate_runs_from_the_fewest_steps_and_epochs_to_the_most(trainings, steps, fewest, work, span):
    section = {"epochs": 4, "eval_skip": 0, "eval_freq": 1}
    assert search_estimate.timed_span(trainings, 1.0, section, steps, fewest, work) == pytest.approx(span)


# A cache that holds earlier work may give any step in place of its training (a rerun's first line missed its
# 0.3 s search by 6x to 37x when every step was priced as a training): the low end trains nothing, yet still
# measures the fewest steps' models and computes their factorisations; the most is as without it.
@pytest.mark.parametrize("cached, span", [(True, (6.0, 110.0)), (False, (8.0, 110.0))],
                         ids=["the cache holds work", "control"])
def test_a_cache_holding_work_leaves_the_low_end_untrained(cached, span):
    work = {"epoch": 2.0, "measurement": 1.0, "steps": [(1, 4)], "fixed": (5.0, 20.0)}
    assert search_estimate.timed_span(0.0, 1.0, {}, 10, 1, work, cached=cached) == pytest.approx(span)


@pytest.mark.parametrize("fewest", [0, 11, True])
def test_a_fewest_count_outside_the_first_phase_is_refused(fewest):
    with pytest.raises((ValueError, TypeError), match="fewest"):
        search_estimate.timed_span(1.0, 1.0, {}, 10, fewest)


# Said again, the steps to come run from the fewest the plan says the search must still make to the most: a
# bisection whose next probe may end it says so, and the time it says holds the shorter search too.
def test_the_time_said_again_runs_from_the_fewest_steps_still_to_come_to_the_most(clock, caplog):
    estimate = search_estimate.start(10, 1.0, 1.0, work={"epoch": 1.0, "measurement": 0.0, "steps": [(1, 1)]})
    with caplog.at_level(logging.INFO):
        estimate.epoch_trained()
        clock[0] += 10
        estimate.step_done(True, 9, None, None, 3)
    [again] = said(caplog)[1:]
    assert seconds_on(again) == [40, 100, 30, 90]
    assert "the first if the search makes the fewest steps it still can" in again


# Told as the first phase ends, the fewest steps of the next that must train bound the low end of the line held
# back for it: a cooking search whose size gate may skip every probe counts none of its steps at the fewest (four
# steps then skipped in a tenth of a second had been priced as four trainings), and the course from 60 s to 360 s
# that leaves is said by its middle within twice either way; not told (the control), each step may train.
@pytest.mark.parametrize("next_fewest, in_all, from_now", [(0, (73, 294), (13, 234)), (None, (360, 360), (300, 300))],
                         ids=["a gate may skip them all", "not told (control)"])
def test_the_next_phase_counts_at_the_fewest_the_steps_its_plan_says_must_train(clock, caplog, next_fewest,
                                                                               in_all, from_now):
    estimate = search_estimate.start([4, 5], 10.0, 10.0, work={"epoch": 1.0, "measurement": 1.0,
                                                               "steps": [None, (6, 6)]})
    with caplog.at_level(logging.INFO):
        trains(estimate, clock, 6, 60, 0)
        estimate.phase_ended(next_fewest=next_fewest)
    [again] = said(caplog)[1:]
    times = seconds_on(again.split(" (the steps to come")[0])
    assert (times[0], times[1 if len(times) == 4 else 0]) == in_all, again
    assert (times[-2 if len(times) == 4 else -1], times[-1]) == from_now, again
    with pytest.raises(ValueError, match="next_fewest must be at least 0"):
        estimate.phase_ended(next_fewest=-1)


# The epoch's time carries the spread of the batches it was timed on: the range is that spread times the steps'
# (their fewest and most epochs), and its low end is what the first step must train, never shown as none.
@pytest.mark.parametrize("work, span", [
    ({"epoch": 2.0, "epoch_range": (1.5, 3.0), "measurement": 1.0, "steps": [(1, 4)]}, (2.5, 130.0)),
    ({"epoch": 2.0, "measurement": 1.0, "steps": [(1, 4)]}, (3.0, 90.0)),                 # no range told
    ({"epoch": 2.0, "epoch_range": (1.0, 4.0), "steps": [None]}, (1.375, 220.0)),      # the plans' trainings
])
def test_the_first_range_is_the_timings_spread_times_the_steps(work, span):
    section = {"epochs": 4, "eval_skip": 0, "eval_freq": 1}
    assert search_estimate.timed_span(110.0 if work["steps"] == [None] else 0.0, 1.0 if "measurement" in work
                                      else 0.0, section, 10, 1, work) == pytest.approx(span)


def test_a_range_never_starts_at_none(clock, caplog):
    with caplog.at_level(logging.INFO):
        search_estimate.start(10, 0.3, 6.0)
    assert said(caplog)[0].startswith("Estimated time of the search: between 0:00:01 and 0:00:06 (d, hh:mm:ss)")


# The search's first epoch replaces the guess it was timed on as soon as it ends, also in a search of one step,
# which has no later step to tell it: priced again at its time, each epoch within the timing's spread, said where
# it leaves the range said. One of 10 epochs timed at 1 s (0.8 s to 1.5 s: 8 s to 15 s said): one that takes
# 3 s puts the 9 epochs left at 21.6 s to 40.5 s; one that takes 1.2 s (the control) stays within what was said.
@pytest.mark.parametrize("took, line", [
    (3.0, "Estimated time of the search, said again after the first epoch of its training (3.00 s, timed at 1.00 s), "
          "at most 1 step: between 0:00:25 and 0:00:44 (d, hh:mm:ss) in all, between 0:00:22 and 0:00:40 (d, "
          "hh:mm:ss) of it from now (the steps to come counted in the epochs each can train and the measurement of "
          "its model, each epoch at the times those trained took)"),
    (1.2, None),
], ids=["slower than timed", "as timed (control)"])
def test_the_first_epoch_replaces_the_timed_guess_even_in_a_one_step_search(clock, caplog, took, line):
    work = {"epoch": 1.0, "epoch_range": (0.8, 1.5), "measurement": 0.0, "steps": [(10, 10)]}
    low, high = search_estimate.timed_span(0.0, 0.0, {}, 1, 1, work)
    estimate = search_estimate.start(1, low, high, work=work)
    with caplog.at_level(logging.INFO):
        estimate.epoch_started()
        clock[0] += took
        estimate.epoch_trained()
        for _ in range(9):                                   # the later epochs say nothing more
            estimate.epoch_started()
            clock[0] += took
            estimate.epoch_trained()
    assert said(caplog)[1:] == ([line] if line else [])


# An epoch trained holds its evaluation pass, which the budget prices apart: a one-step search of 10 epochs timed
# at 1 s, each with a pass of half an epoch (15 timed epochs in its budget, 15 s said), whose first epoch takes the
# 1.5 s priced is as said; read as a bare epoch (no overhead told: the control), it would price the 14 left at
# 1.5 s each and say 22.5 s.
@pytest.mark.parametrize("overhead, again", [({"overhead": 1.5}, []), ({}, [[22, 21]])],
                         ids=["the pass counted once", "counted twice (control)"])
def test_the_first_epoch_holds_its_pass_as_the_budget_does(clock, caplog, overhead, again):
    work = {"epoch": 1.0, "measurement": 0.0, "steps": [(15, 15)], **overhead}
    estimate = search_estimate.start(1, 15.0, 15.0, work=work)
    with caplog.at_level(logging.INFO):
        estimate.epoch_started()
        clock[0] += 1.5
        estimate.epoch_trained()
    assert [seconds_on(line) for line in said(caplog)[1:]] == again


# A range wider than four times its low end is narrowed once the first step's training told the pace, though the
# pace left it within what was said: the course still open (9 steps of 1 to 10 epochs, 10 s an epoch, priced at
# what their trainer can train, not at the one epoch the first step stopped at: 100 s to 910 s in all) is said by
# its geometric middle within twice either way, so that any time it holds lies within twice the range said. One
# said within four times (the control) that holds the time is not said again.
@pytest.mark.parametrize("low, high, again", [
    (10.0, 1200.0, [151, 603, 141, 593]),
    (10.0, 30.0, [151, 603, 141, 593]),         # the time left the range said: said again, narrowed as well
    (150.0, 600.0, None),                       # within what was said, and no wider than four times
], ids=["too wide: narrowed", "left the range", "within it (control)"])
def test_a_range_too_wide_is_narrowed_and_the_steps_to_come_priced_at_what_they_can_train(clock, caplog, low, high,
                                                                                        again):
    estimate = search_estimate.start(10, low, high, work={"epoch": 10.0, "measurement": 0.0, "steps": [(1, 10)]},
                                     fewest=1)
    with caplog.at_level(logging.INFO):
        trains(estimate, clock, 1, 10, None)
    lines = said(caplog)[1:]
    assert [seconds_on(line) for line in lines] == ([again + [100, 910]] if again else [])
    if again:
        assert lines[0].endswith("its course still open runs from 0:01:40 in all (the fewest steps it still can, each "
                                 "training ending as soon as it can) to 0:15:10 (all it still can, each to its last "
                                 "epoch), said by its middle within twice either way)")


# A search of one step whose machine slows as it trains is said again as its epochs show it: three epochs of 1 s
# as timed, then 4 s each. Priced from the quickest epoch seen to the slowest, the line holds the real 31 s.
def test_a_one_step_search_is_said_again_as_its_epochs_slow(clock, caplog):
    work = {"epoch": 1.0, "epoch_range": (0.8, 1.5), "measurement": 0.0, "steps": [(10, 10)]}
    estimate = search_estimate.start(1, *search_estimate.timed_span(0.0, 0.0, {}, 1, 1, work), work=work)
    with caplog.at_level(logging.INFO):
        for took in [1.0] * 3 + [4.0] * 7:
            estimate.epoch_started()
            clock[0] += took
            estimate.epoch_trained()
    [again] = said(caplog)[1:]
    # At the first slow epoch the middle of what is left already lies beyond the 15 s said.
    assert again.startswith("Estimated time of the search, said again after 4 epochs of its training (1.75 s each, "
                            "timed at 1.00 s), at most 1 step: between 0:00:13 and 0:00:31 (d, hh:mm:ss) in all")
