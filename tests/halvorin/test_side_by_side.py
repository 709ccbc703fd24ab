"""Side-by-side timing on a scripted clock: each pass advances the thread's CPU time by what its model's
script says, and the wall clock by that and by any wait for a core, so ratios, spreads and verdicts are
exact."""
import re
import collections
import itertools
import statistics

import pytest

from halvorin.profiler import side_by_side as sbs
from halvorin.profiler import ComputeExecutionTime, ComputeInferenceTime, ComputeModelSize, Profiler
from helpers.machine_doubles import ScriptedMachine


def _script(values):
    return itertools.cycle(values) if isinstance(values, (list, tuple)) else itertools.repeat(values)


class Clock:
    def __init__(self):
        self.now = 0.0      # the wall clock
        self.cpu = 0.0      # the measuring thread's CPU time
        self.order = []

    def __call__(self):
        return self.now

    def runner(self, name, durations, waits=0.0):
        """A pass of model `name` running the next of `durations` (a number: always that long) seconds on a
        core, after waiting the next of `waits` seconds for one."""
        source, waited = _script(durations), _script(waits)

        def run():
            self.order.append(name)
            ran = next(source)
            self.cpu += ran
            self.now += ran + next(waited)
        return run


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(sbs.time, "perf_counter", c)
    monkeypatch.setattr(sbs.time, "thread_time", lambda: c.cpu)
    # A quiet machine of eight cores unless a test loads it: the real one's load must not reach a verdict.
    # `load` runnable threads, `own` of them this process's.
    c.load = lambda load, own=1: monkeypatch.setattr(sbs, "machine", ScriptedMachine(load, own))
    c.load(0.5)
    return c


# (reference pass durations, candidate pass durations, verdict, ratio)
CASES = [
    (0.010, 0.005, sbs.FASTER, 0.5),
    (0.010, 0.013, sbs.SLOWER, 1.3),
    (0.010, 0.010, sbs.SAME, 1.0),
    (0.010, 0.0099, sbs.SAME, 0.99),        # within the floor: two copies of a model differ this much
    # Every other round the candidate is held up: the median lands between, the spread takes both.
    (0.010, [0.006, 0.006, 0.016, 0.016], sbs.UNDECIDED, None),
]


@pytest.mark.parametrize("reference, candidate, verdict, ratio", CASES)
def test_verdicts(clock, reference, candidate, verdict, ratio):
    timing = sbs.measure_side_by_side(clock.runner("r", reference), clock.runner("c", candidate), budget=1.0,
                                      warmup=0)
    assert timing.verdict == verdict
    assert ratio is None or timing.ratio == pytest.approx(ratio)
    assert timing.low <= timing.ratio <= timing.high and timing.spread >= sbs.RESOLUTION
    assert timing.faster is (verdict == sbs.FASTER)
    if verdict == sbs.UNDECIDED:
        assert timing.spread > 0.03 and timing.seconds >= 1.0      # it tried until the budget was spent
    else:
        assert timing.rounds == 8                                  # narrow at once: no round more than needed


# Fewer than eight rounds cannot hold the median at 99%, however alike they are: they never decide.
@pytest.mark.parametrize("min_rounds, rounds, verdict", [(8, 8, sbs.FASTER), (3, 3, sbs.UNDECIDED)])
def test_a_slow_model_runs_its_minimum_of_rounds_past_the_budget(clock, min_rounds, rounds, verdict):
    timing = sbs.measure_side_by_side(clock.runner("r", 1.0), clock.runner("c", 0.5), budget=2.0,
                                      min_rounds=min_rounds)
    assert timing.rounds == rounds and timing.verdict == verdict and timing.ratio == pytest.approx(0.5)


def test_rounds_alternate_and_a_busy_machine_weighs_on_both_alike(clock):
    # The machine slows down pass after pass, and one pass in every four waits for its core for
    # longer than a pass: two identical models must still come out the same, and a model half as
    # fast as the other at half, not nearer 1.
    passes = itertools.count()

    def busy(name, seconds):
        def run():
            clock.order.append(name)
            n = next(passes)
            ran = seconds * (1 + 0.002 * n)
            clock.cpu += ran
            clock.now += ran + (0.030 if n % 4 == (n // 4) % 4 else 0.0)
        return run

    timing = sbs.measure_side_by_side(busy("r", 0.010), busy("c", 0.010), warmup=0)
    assert clock.order[:8] == list("rccrrccr")
    # Waiting 43% of the time, the thread's clock may be off by more than 3%: not told apart, not "same".
    assert timing.ratio == pytest.approx(1.0, abs=0.005) and timing.verdict == sbs.UNDECIDED
    assert timing.low < 1.0 < timing.high
    timing = sbs.measure_side_by_side(busy("r", 0.010), busy("c", 0.005), warmup=0)
    assert timing.ratio == pytest.approx(0.5, abs=0.005) and timing.verdict == sbs.FASTER


def test_a_pass_held_off_its_core_counts_only_the_time_it_ran(clock):
    # Beside a load, the longer model's passes wait for a core three times their length and the shorter one's
    # slip through: the wall clock would call the candidate 0.125 of the reference. The share stays the one
    # the models ran, the times beside it are the medians of the same rounds on the same clock, and the
    # spread takes the error such a load moves the clock by, so the interval holds the truth.
    timing = sbs.measure_side_by_side(clock.runner("r", 0.010, waits=0.030), clock.runner("c", 0.005),
                                      warmup=0, budget=5.0)
    assert timing.ratio == pytest.approx(0.5)
    assert timing.candidate_ms / timing.reference_ms == pytest.approx(timing.ratio)
    assert timing.busy == pytest.approx(1 - 0.030 / 0.090)      # a round runs 30 ms in 90
    assert timing.spread == pytest.approx(sbs.RESOLUTION + sbs.LOAD_ERROR * timing.busy * 0.5)
    assert timing.verdict == sbs.FASTER and "67% busy" in str(timing)
    # More rounds would narrow only the scatter, which is already below the load's error: it stopped.
    assert timing.rounds == 8 and timing.seconds < 5.0


def test_more_threads_than_free_cores_widen_the_spread(clock):
    # The process's own eight threads run in the queue read (their spin after a pass): not the others'.
    for load, crowded, free in [(2.0, 0.0, 8.0), (12.0, 0.5, 4.0), (30.0, 1.0, 0.0)]:
        clock.load(load, own=8)
        assert sbs.crowded_threads(8)[:2] == (crowded, free)
        timing = sbs.measure_side_by_side(clock.runner("r", 0.010), clock.runner("c", 0.005), warmup=0,
                                          threads=8)
        assert timing.busy == crowded
        assert timing.spread == pytest.approx(sbs.RESOLUTION + sbs.CROWDED_ERROR * crowded * 0.5)


# The cores free are those the other processes' threads running now leave: this process's own threads count
# only while they run (an idle pool of eight is no load), a queue read several times gives its mean, and
# where there is no run queue the load average stands in, less the one thread reading it.
# (runnable at each reading, own running, load average, free, the figures of the line)
FREE = [
    (10.8, 1, 2.0, 0.0, "the threads of other processes running now (about 9.8) leave none of this machine's 8 "
                        "cores free"),
    (12, 8, None, 4.0, "the threads of other processes running now (about 4.0) leave about 4.0 of this "
                       "machine's 8 cores free"),
    ([3, 5, 3, 5, 4], 1, 30.0, 5.0, "the threads of other processes running now (about 3.0) leave about 5.0 of "
                                 "this machine's 8 cores free"),
    (None, 1, 3.0, 6.0, "the load average (3.0) leaves about 6.0 of this machine's 8 cores free"),
]


@pytest.mark.parametrize("runnable, own, load, free, figures", FREE)
def test_the_cores_free_count_only_threads_that_run_now(monkeypatch, runnable, own, load, free, figures):
    monkeypatch.setattr(sbs, "machine", ScriptedMachine(runnable, own, load))
    crowded, left, reading = sbs.crowded_threads(8)
    assert (left, crowded, reading.figures()) == (pytest.approx(free), pytest.approx(1 - free / 8), figures)
    monkeypatch.setattr(sbs, "machine", ScriptedMachine(None))
    assert sbs.crowded_threads(8)[:2] == (0.0, None) and sbs.busy_from_load(1) == 0.0   # nothing to read


# The cores are those the process may run on: its CPU affinity (taskset, a container's cpuset), fewer where a
# CPU quota grants less time; never fewer than one.
@pytest.mark.parametrize("allowed, quota, cores", [(range(8), None, 8), (range(2), None, 2), (range(8), 2.5, 3),
                                                   (range(2), 6.0, 2), (range(8), 0.2, 1)])
def test_the_cores_are_those_the_process_may_run_on(monkeypatch, allowed, quota, cores):
    monkeypatch.setattr(sbs.os, "sched_getaffinity", lambda pid: set(allowed))
    monkeypatch.setattr(sbs.Machine, "_cpu_quota", staticmethod(lambda: quota))
    assert sbs.Machine().cores() == cores


class Confined(ScriptedMachine):
    """A process allowed 2 of the machine's 8 CPUs (``cores`` of them by its quota), whose run queue holds six
    busy processes on the other six; ``busy`` and ``own``: the CPU seconds its CPUs and it have used, read in
    turn (the last stays); the clock moves by the pauses."""

    def __init__(self, busy, own, cores=2):
        super().__init__(7, cores=cores)
        self.busy, self.own, self.reads, self.paused, self.now = list(busy), list(own), 0, [], 100.0

    def cpus(self):
        return 2

    def confined(self):
        return True

    def cpu_time(self):
        i = min(self.reads, len(self.busy) - 1)
        self.reads += 1
        return self.busy[i], self.own[i], self.now

    def pause(self, seconds):
        self.paused.append(seconds)
        self.now += seconds


# A process confined to some of the machine's CPUs counts the other processes' work on those CPUs only, not the
# machine's run queue: over a window (a fresh tenth of a second, or the time since the last reading), the time
# its CPUs were busy less its own. Its quota bounds the cores free.
@pytest.mark.parametrize("busy, own, cores, free, figures", [
    ([50.0, 50.11], [7.0, 7.1], 2, 1.9, "the work of other processes on the 2 CPUs this process may run on (about "
                                        "0.1 of them busy) leaves about 1.9 of its 2 cores free"),
    ([50.0, 50.2], [7.0, 7.0], 2, 0.0, "the work of other processes on the 2 CPUs this process may run on (about "
                                       "2.0 of them busy) leaves none of its 2 cores free"),
    ([50.0, 50.11], [7.0, 7.1], 1, 1.0, "the work of other processes on the 2 CPUs this process may run on (about "
                                        "0.1 of them busy) leaves about 1.0 of its 1 cores free"),
])
def test_a_confined_process_counts_the_free_cores_among_its_own_cpus(monkeypatch, busy, own, cores, free, figures):
    machine = Confined(busy, own, cores)
    monkeypatch.setattr(sbs, "machine", machine)
    _, left, reading = sbs.crowded_threads(2)
    assert (left, reading.figures(), machine.paused[:1]) == (pytest.approx(free), figures, [sbs.FRESH_WINDOW])
    # The next reading's window runs from this one's end: no pause, the work since then.
    machine.busy, machine.own, machine.reads, machine.paused = [busy[-1] + 0.3], [own[-1] + 0.3], 0, []
    machine.now += 3.0
    assert sbs.crowded_threads(2)[1] == pytest.approx(min(cores, 2.0)) and machine.paused == []


# Readings a few tenths of a millisecond apart, while two busy processes hold both CPUs: the system's counters
# have not ticked since the first, yet no reading's window is shorter than FRESH_WINDOW, so none reads them free.
def test_a_confined_reading_right_after_another_spans_the_floor_of_its_window(monkeypatch):
    machine = Confined([50.0, 50.2], [7.0, 7.0])
    monkeypatch.setattr(sbs, "machine", machine)
    free = [sbs.crowded_threads(2)[1]]
    for _ in range(6):
        machine.now += 0.00015
        free.append(sbs.crowded_threads(2)[1])
    assert free == pytest.approx([0.0] * 7, abs=0.05) and machine.paused == [sbs.FRESH_WINDOW]


def test_a_load_that_rises_while_the_rounds_run_widens_the_spread(clock, monkeypatch):
    # Quiet at the first reading and by the load average, 29 other threads from the next reading on: the
    # share's note reads the queue as the rounds go, not a figure taken before them.
    machine = ScriptedMachine([1, 30], load=0.5)
    monkeypatch.setattr(sbs, "machine", machine)
    timing = sbs.measure_side_by_side(clock.runner("r", 0.010), clock.runner("c", 0.005), warmup=0)
    assert machine.readings == timing.rounds     # one reading before the rounds, one per 30-ms round after the first
    others = 29 * (timing.rounds - 1) / timing.rounds
    assert timing.busy == pytest.approx(1 - 8 / (others + 1))
    assert timing.note.startswith("a machine this busy ({:.0%} busy) may put the share off".format(timing.busy))


# A pass of a twentieth of a millisecond almost never loses its core inside the pass: on a machine whose
# load leaves one thread a core a third of the time, its own passes show no wait, yet the load moves its
# share. How busy comes from the load then: the share of the time one thread waits when all share the cores.
@pytest.mark.parametrize("load, busy", [(4.0, 0.0), (8.0, 0.0), (16.0, 0.5), (24.0, 2 / 3)])
def test_at_one_thread_the_load_average_weighs_when_the_passes_show_no_wait(clock, load, busy):
    clock.load(load)
    timing = sbs.measure_side_by_side(clock.runner("r", 0.00005), clock.runner("c", 0.000025), warmup=0)
    assert timing.busy == pytest.approx(busy)
    assert timing.spread == pytest.approx(sbs.RESOLUTION + sbs.LOAD_ERROR * busy * 0.5)
    assert timing.low < 0.5 * (1 - sbs.LOAD_ERROR * busy) + 1e-9


# Passes shorter than half a millisecond, read several to a reading, are moved further by a like load: beside
# a load that makes the machine a third busy, their interval lets the share lie more than a third above the one
# a quiet machine gives, and the line says the load may put it off, where a longer pass's does not.
@pytest.mark.parametrize("reference, error, note", [
    (0.00005, sbs.SHORT_PASS_ERROR, "a machine this busy (33% busy) may put the share off by up to 27% of itself"),
    (0.002, sbs.LOAD_ERROR, ""),
])
def test_a_tiny_passs_share_beside_a_load_says_the_load_may_put_it_off(clock, reference, error, note):
    clock.load(12.0)
    timing = sbs.measure_side_by_side(clock.runner("r", reference), clock.runner("c", reference / 2))
    assert timing.ratio == pytest.approx(0.5) and timing.busy == pytest.approx(1 / 3)
    assert timing.spread == pytest.approx(sbs.RESOLUTION + error * 0.5 / 3)
    assert timing.low <= 0.5 * (1 - error / 3) + 1e-9  # the interval holds a point put off that far
    assert timing.note == note and (note in str(timing))
    assert timing.unsure is (timing.low < 0.75 * timing.ratio)


def test_waits_between_passes_count_as_busy(clock, monkeypatch):
    # Each pass runs unhindered, but the thread is off its core for 20 ms after every one of them: the
    # rounds' wall time, gaps included, says how busy the machine was.
    read = sbs.time.thread_time

    def thread_time():
        clock.now += 0.010  # every reading of the thread's clock comes after a gap of 10 ms (two per pass)
        return read()
    monkeypatch.setattr(sbs.time, "thread_time", thread_time)
    timing = sbs.measure_side_by_side(clock.runner("r", 0.010), clock.runner("c", 0.005), warmup=0, budget=5.0)
    assert timing.ratio == pytest.approx(0.5)
    assert timing.busy == pytest.approx(1 - 0.030 / 0.110, abs=0.02)   # a round: 30 ms on a core in 110


# The verdict says what kept it from telling, and a share the load may put off by more than a third of the share a
# quiet machine gives says so, whether it tells or not: (reference, candidate, load, measure keywords, verdict,
# cause, note). "Too close" is said only of an interval that lies within a few percent of the reference's time.
WHY = [
    # Within a few percent on a quiet machine, scattering by as much: the rounds cannot narrow to the 3% asked.
    (0.010, [0.0097, 0.0097, 0.0104, 0.0104], 0.5, {}, sbs.UNDECIDED, sbs.TOO_CLOSE,
     "too close to the reference's time to tell whether it is faster"),
    # As near, but the interval reaches 6% above the reference's time: the scatter's, on a quiet machine.
    (0.010, [0.0098, 0.0098, 0.0106, 0.0106], 0.5, {}, sbs.UNDECIDED, sbs.SCATTERED,
     "the passes' times scattered too widely to tell whether it is faster"),
    # 97% on a machine too quiet to blame (about 8% busy), whose load's small error alone kept it from 1: its
    # interval reaches well below 95%, so it is no share too close to tell but a spread too wide.
    (0.010, 0.0097, 8.5, {}, sbs.UNDECIDED, sbs.TOO_WIDE, "a spread too wide to tell whether it is faster"),
    # 98.5% +/- 46% beside three busy processes a core: the machine's, however near its point is.
    (0.010, [0.0085, 0.0085, 0.0112, 0.0112], 24.0, {}, sbs.UNDECIDED, sbs.TOO_BUSY,
     "too busy a machine (67% busy) to tell whether it is faster; that load may put the share off by up to 33% "
     "of itself"),
    # The rounds tell 0.95 from 1, the load's error (half of the share at 100% busy) does not let them.
    (0.010, 0.0095, 12.0, {}, sbs.UNDECIDED, sbs.TOO_BUSY,
     "too busy a machine (33% busy) to tell whether it is faster"),
    (0.010, 0.005, 0.5, {"min_rounds": 3, "max_rounds": 3}, sbs.UNDECIDED, sbs.FEW_ROUNDS,
     "too few rounds (3) to tell whether it is faster"),
    (0.010, 0.005, 30.0, {"min_rounds": 3, "max_rounds": 3}, sbs.UNDECIDED, sbs.FEW_ROUNDS,
     "too few rounds (3) to tell whether it is faster; a machine this busy (73% busy) may put the share off by up "
     "to 37% of itself"),
    (0.010, [0.006, 0.006, 0.016, 0.016], 0.5, {}, sbs.UNDECIDED, sbs.SCATTERED,
     "the passes' times scattered too widely to tell whether it is faster"),
    (0.010, 0.003, 30.0, {}, sbs.FASTER, None,
     "a machine this busy (73% busy) may put the share off by up to 37% of itself"),
    (0.010, 0.003, 12.0, {}, sbs.FASTER, None, ""),
]


@pytest.mark.parametrize("reference, candidate, load, keywords, verdict, cause, note", WHY)
def test_an_undecided_time_is_put_down_to_what_made_it_so(clock, reference, candidate, load, keywords, verdict,
                                                          cause, note):
    clock.load(load)
    timing = sbs.measure_side_by_side(clock.runner("r", reference), clock.runner("c", candidate), warmup=0,
                                      **keywords)
    assert (timing.verdict, timing.cause, timing.note) == (verdict, cause, note)
    assert timing.as_dict()["note"] == note
    if cause == sbs.TOO_CLOSE:
        assert 1 - sbs.CLOSE <= timing.low < 1 < timing.high <= 1 + sbs.CLOSE
    # Beside a load, where it says nothing of it, the interval leaves the point within a third of the share it holds.
    if timing.busy >= sbs.QUIET and not timing.unsure:
        assert timing.ratio - timing.spread >= 0.75 * timing.ratio - 1e-9
    if cause is not None:
        assert note.startswith(timing.why())
        assert "(" not in timing.why(figures=False) and timing.why(figures=False).endswith("whether it is faster")
    else:
        assert timing.why() == ""


def test_the_times_shown_give_the_share_shown(clock):
    # The reference's passes alternate round by round between 10 and 30 ms, the candidate's stay at 5: the
    # median of the rounds' ratios (1/3) is not the ratio of the medians (1/4). The result's time is the
    # reference's times the share, and the spread reaches the other reading.
    timing = sbs.measure_side_by_side(clock.runner("r", [0.010, 0.010, 0.030, 0.030]), clock.runner("c", 0.005),
                                      warmup=0, budget=0.0)
    assert timing.ratio == pytest.approx(1 / 3)
    assert timing.reference_ms == pytest.approx(20.0)
    assert timing.candidate_ms / timing.reference_ms == pytest.approx(timing.ratio)
    assert timing.low <= 0.25 <= timing.high


@pytest.fixture
def costly(clock, monkeypatch):
    """The thread's clock costs time of its own: each read adds the next of ``costly.costs`` to the thread's
    CPU time after the figure it returns, so a reading holds its passes and one read's cost."""
    clock.costs = itertools.repeat(0.0)

    def thread_time():
        now = clock.cpu
        clock.cpu += next(clock.costs)
        return now
    monkeypatch.setattr(sbs.time, "thread_time", thread_time)
    return clock


# Passes a reading: (a pass's seconds, the first pass's, passes a reading). A pass of half a millisecond or
# more is read alone; a shorter one several at a time, to at least 5 ms. A pass that reads as no time at all
# takes the most a reading holds.
PASSES = [(0.020, 0.020, 1), (0.002, 0.002, 1), (0.0005, 0.0005, 1), (0.0004, 0.0004, 13),
          (0.0001, 0.0001, 51), (0.0001, 0.0004, 51), (0.0, 0.0, sbs.MOST_PASSES)]


@pytest.mark.parametrize("seconds, first, passes", PASSES)
def test_a_small_models_passes_are_read_several_at_a_time(costly, seconds, first, passes):
    # Readings of 1, 2, 4... passes until one lasts 1 ms: a slow first pass, read alone, is left out.
    assert sbs.passes_per_reading(costly.runner("m", [first] + [seconds] * 4000)) == passes


# A timing's rounds are spent on the models' passes: warm-up, the readings that tell how many passes make one
# and the rounds, in all at most three times the rounds times one pass of each model, on the scripted clock
# (where nothing but a pass takes time) as the bench finds it on the real one. Passes of a few milliseconds
# (the demo's CNN on a batch) read a few at a time took seven times that; rounds that scatter run longer.
@pytest.mark.parametrize("reference, candidate", [
    (0.020, 0.010),
    (0.002, 0.001),
    (0.002, [0.001, 0.001, 0.0015, 0.0015]),
])
def test_a_timing_takes_at_most_three_times_its_rounds_of_one_pass_of_each(clock, reference, candidate):
    timing = sbs.measure_side_by_side(clock.runner("r", reference), clock.runner("c", candidate))
    one_of_each = reference + statistics.mean(candidate if isinstance(candidate, list) else [candidate])
    assert timing.rounds >= 8 and clock.now <= 3 * timing.rounds * one_of_each
    passes = collections.Counter(clock.order)
    assert passes["r"] == passes["c"] <= 3 * timing.rounds


# The cost of reading the clock is taken off every reading, one pass a reading or many: the share and the
# times are the passes' alone. Left in, 0.1 ms of it would read passes of 0.2 and 0.1 ms at 0.67.
@pytest.mark.parametrize("warmup, passes", [(0, (1, 1)), (1, (24, 48))])
def test_the_cost_of_a_reading_is_taken_off(costly, warmup, passes):
    costly.costs = itertools.repeat(0.0001)
    timing = sbs.measure_side_by_side(costly.runner("r", 0.0002), costly.runner("c", 0.0001), warmup=warmup)
    assert timing.ratio == pytest.approx(0.5) and timing.reference_ms == pytest.approx(0.2)
    assert timing.spread == pytest.approx(sbs.RESOLUTION) and timing.rounds == 8
    rounds = costly.order[-sum(passes) * 2:]
    assert rounds == ["r"] * passes[0] + ["c"] * 2 * passes[1] + ["r"] * passes[0]


# The candidate's pass in each round, the rounds' median share and their own scatter.
@pytest.mark.parametrize("candidate, ratio, scatter", [
    ([0.0005], 0.5, sbs.RESOLUTION),
    ([0.0005, 0.0005, 0.00058, 0.00058], 0.54, 0.04),   # rounds of 0.5 and 0.58: wider than asked
])
def test_what_the_cost_taken_off_may_be_off_by_widens_the_spread(costly, candidate, ratio, scatter):
    # Fifteen empty readings of 0.4, 0.5 and 0.6 ms (five each; the second read of each costs nothing), then
    # every read 0.5 ms: the median is taken off, and the share as it would be with 0.4 or 0.6 ms taken off
    # bounds it. More rounds would not narrow that: eight are enough, however their share scatters.
    empties = [0.0004] * 5 + [0.0005] * 5 + [0.0006] * 5
    costly.costs = itertools.chain(itertools.chain.from_iterable((cost, 0.0) for cost in empties),
                                   itertools.repeat(0.0005))
    timing = sbs.measure_side_by_side(costly.runner("r", 0.001), costly.runner("c", candidate), warmup=0)

    def share(cost):  # the rounds' median share with `cost` taken off their readings
        return statistics.median((c + 0.0005 - cost) / (0.0015 - cost) for c in candidate[::2] * 8)
    off_by = max(abs(share(0.0004) - ratio), abs(share(0.0006) - ratio))
    assert timing.ratio == pytest.approx(ratio) and timing.overhead_error == pytest.approx(off_by)
    assert timing.spread == pytest.approx(scatter + off_by) and timing.verdict == sbs.FASTER
    assert timing.rounds == 8


class Entered:
    """A pass callable that is also a context manager: called, it sets its mode around the pass (2 ms of
    the thread's time); entered, it sets it once and gives the bare pass."""

    def __init__(self, clock, name, seconds):
        self.clock, self.bare, self.entered = clock, clock.runner(name, seconds), 0

    def __call__(self):
        with self as bare:
            bare()

    def __enter__(self):
        self.entered += 1
        self.clock.cpu += 0.002
        return self.bare

    def __exit__(self, *exc):
        self.clock.cpu += 0.002


def test_what_a_pass_needs_around_it_is_set_once_outside_what_is_timed(clock):
    reference, candidate = Entered(clock, "r", 0.010), Entered(clock, "c", 0.005)
    timing = sbs.measure_side_by_side(reference, candidate)
    assert timing.ratio == pytest.approx(0.5) and timing.reference_ms == pytest.approx(10.0)
    assert (reference.entered, candidate.entered) == (1, 1)
    assert sbs.measure_alone(reference, repeat=3) == pytest.approx(0.010) and reference.entered == 2


def test_bad_arguments(clock):
    run = clock.runner("r", 0.01)
    for kwargs, error in [({"min_rounds": 0}, ValueError), ({"min_rounds": 5, "max_rounds": 4}, ValueError),
                          ({"max_spread": 0}, ValueError), ({"budget": -1}, ValueError),
                          ({"threads": 0}, ValueError), ({"threads": 2.0}, ValueError)]:
        with pytest.raises(error):
            sbs.measure_side_by_side(run, run, **kwargs)
    with pytest.raises(TypeError, match="two callables"):
        sbs.measure_side_by_side(run, None)


class Native:
    def __init__(self, seconds):
        self.seconds = seconds
        self.split_passes = 0


def test_compare_times_both_models_in_the_same_rounds_on_the_same_inputs(clock):
    batches = []

    def prepare(model, splits, batch_size, device):
        return clock.runner(id(model), model.seconds)

    def prepare_pair(reference, model, splits, batch_size, device):
        batches.append(batch_size)
        return prepare(reference, splits, batch_size, device), prepare(model, splits, batch_size, device)

    prepare.prepare_pair = prepare_pair

    def split_pass(model, loader, device):
        model.split_passes += 1

    functions = [ComputeExecutionTime(prepare), ComputeInferenceTime(split_pass)]
    reference = Profiler(Native(0.010), {"test": [1]}, name="ref", functions=functions)
    reference.compute_network_status()
    stale = reference.status_get("execution_time")
    # The machine is now five times slower, for both models alike.
    reference.native_model.seconds, candidate = 0.050, Profiler(Native(0.025), {"test": [1]}, functions=functions)

    result = candidate.compare(reference, batch_size=8)
    timing = candidate.side_by_side
    assert candidate.side_by_side_reference is reference and timing.verdict == sbs.FASTER
    assert timing.ratio == pytest.approx(0.5) and batches == [8]
    assert result["execution_time"] == (pytest.approx(25.0), pytest.approx(50.0))
    assert reference.status_get("execution_time") == pytest.approx(50.0) != stale   # the one taken beside
    # The pass over a whole split is measured where it is asked for, not by every comparison.
    assert "inference_time" not in result and candidate.native_model.split_passes == 0
    assert reference.compute_status("inference_time") >= 0 and reference.native_model.split_passes == 1
    assert "time 50.0% +/- 2.0% of the reference, measured side by side" in candidate._format_comparison(
        reference, result, True)
    # A second comparison without recompute keeps what was measured.
    before = len(clock.order)
    candidate.compare(reference)
    assert len(clock.order) == before


def test_a_search_step_takes_no_time_and_a_verdict_takes_its_budget(clock):
    # The candidate's passes scatter from half the reference's to one and a half: the spread never narrows
    # to 3%, so the budget ends a verdict's rounds. A step's time decides nothing: none is taken.
    def prepare(model, splits, batch_size, device):
        return clock.runner(model, 0.010 if model == "ref" else [0.005, 0.015, 0.009])

    prepare.threads = lambda: 1
    functions = [ComputeExecutionTime(prepare, paired={"budget": 1.0}), ComputeModelSize(lambda model: 7)]
    reference = Profiler("ref", {}, functions=functions)
    reference.compute_network_status()
    candidate = Profiler("candidate", {}, functions=functions)
    before = len(clock.order)
    assert candidate.compare(reference, final=False) == {"model_size": (7, 7)}
    assert candidate.side_by_side is None and clock.order[before:] == []
    candidate.compare(reference, recompute=True)
    assert 1.0 <= candidate.side_by_side.seconds < 1.2
    # A time held at the step's batch size is shown; one of other weights (recompute) or batch is not.
    held = candidate.status_get("execution_time")
    before = len(clock.order)
    assert candidate.compare(reference, final=False)["execution_time"][0] == held
    assert "execution_time" not in candidate.compare(reference, final=False, batch_size=4)
    candidate.compare(reference, recompute=True)
    before = len(clock.order)
    assert "execution_time" not in candidate.compare(reference, final=False, recompute=True)
    assert "candidate" not in clock.order[before:] and "execution_time" not in candidate.status_to_dict()


@pytest.mark.parametrize("ask, timed", [
    (lambda p: p.compute_network_status(), False),   # the second best's tracker reads the metric and size
    (lambda p: p.compute_network_status(recompute=True), True),
    (lambda p: p.compute_status("execution_time"), True),
])
def test_after_a_search_steps_comparison_only_a_time_asked_for_is_taken(ask, timed):
    passes = []

    def prepare(model, splits, batch_size, device):
        return lambda: passes.append(model)

    functions = [ComputeExecutionTime(prepare), ComputeModelSize(lambda model: 3)]
    reference = Profiler("ref", {}, functions=functions)
    reference.compute_network_status()
    step = Profiler("step", {}, functions=functions)
    step.compare(reference, final=False)
    ask(step)
    assert ("step" in passes) == timed and ("execution_time" in step.status_to_dict()) == timed


@pytest.mark.parametrize("pairs", [True, False])
def test_a_reference_measured_untimed_is_timed_only_beside_the_result(pairs):
    # Its steps' comparisons take no time and the result's takes the reference's again in its own rounds: a lone
    # timing first would be spent for nothing. Where the result cannot be timed beside it (the same model), the
    # final comparison takes both alone, never one figure without the other.
    passes = []

    def prepare(model, splits, batch_size, device):
        return lambda: passes.append(model)

    functions = [ComputeExecutionTime(prepare), ComputeModelSize(lambda model: 3)]
    reference = Profiler("ref", {}, functions=functions)
    assert reference.compute_network_status(recompute=True, timed=False) == {"model_size": 3}
    step = Profiler("step", {}, functions=functions)
    step.compare(reference, final=False)
    assert passes == [] and "execution_time" not in reference.status_to_dict()
    result = Profiler("step" if pairs else "ref", {}, functions=functions)
    shown = result.compare(reference, recompute=True)
    assert shown["execution_time"][0] is not None and shown["execution_time"][1] is not None
    assert (result.side_by_side is not None) == pairs and "ref" in passes


# A third model (the second best, a time shown and decided on by nothing) is timed in a quarter of the rounds, in
# the middle of each it joins, against the same readings of the reference: the rounds' own figures and their
# number are those of a timing without it, their seconds leave its passes out, and its passes cost at most a
# quarter of the rounds' (its cold first pass, read in its first round, is the slower of its two readings there
# and left out). Where its pass is shorter than half a millisecond that first round only counts how many passes
# make its reading, and it joins the next round too.
# (reference, candidate, third, its passes a reading, its passes in all)
BESIDE = [
    (0.020, 0.010, [0.060] + [0.006] * 50, 1, 4),
    (0.020, 0.010, 0.025, 1, 4),
    (0.0002, 0.0001, 0.00006, 84, 2 + 2 * 2 * 84),
]


@pytest.mark.parametrize("reference, candidate, third, passes, spent", BESIDE)
def test_a_third_model_is_timed_in_a_quarter_of_the_rounds_on_the_same_readings_of_the_reference(
        clock, reference, candidate, third, passes, spent):
    alone = sbs.measure_side_by_side(clock.runner("r", reference), clock.runner("c", candidate))
    passes_alone = collections.Counter(clock.order)
    clock.order.clear()
    clock.now = clock.cpu = 0.0  # the clocks as the first timing found them: their sums round alike
    timing = sbs.measure_side_by_side(clock.runner("r", reference), clock.runner("c", candidate),
                                      beside=clock.runner("b", third))
    assert (timing.ratio, timing.rounds, timing.spread) == (alone.ratio, alone.rounds, alone.spread) == \
        (pytest.approx(0.5), 8, pytest.approx(sbs.RESOLUTION))
    assert timing.seconds == pytest.approx(alone.seconds)
    # The reference and the candidate are read as often as without it.
    assert (clock.order.count("r"), clock.order.count("c")) == (passes_alone["r"], passes_alone["c"])
    beside, warm = timing.beside, third[-1] if isinstance(third, list) else third
    assert (beside.rounds, beside.host_rounds, beside.ratio) == (2, 8, pytest.approx(warm / reference))
    assert beside.reference_ms == timing.reference_ms == pytest.approx(1000 * reference)
    assert beside.candidate_ms == pytest.approx(beside.reference_ms * beside.ratio) and clock.order.count("b") == spent
    assert beside.seconds <= timing.seconds / 4
    if passes == 1:
        first = clock.order.index("b")
        assert clock.order[first - 2:first + 4] == ["r", "c", "b", "b", "c", "r"]
    assert "in the rounds that timed another model (2 of its 8 rounds" in str(beside)
    assert "beside" not in timing.as_dict()


# A comparison times a third model (the second best) in its own rounds: that model's time and side-by-side
# timing become those, its line names the model whose rounds it shared, and its comparison afterwards takes no
# rounds of its own. Every line gives the reference the one time of those rounds: here the two rounds the third
# model joins read the reference at 12 ms, the other six at 10.
def test_a_comparison_times_a_third_model_in_its_rounds_and_its_line_says_so(clock):
    # The reference's passes: a warm-up, the reading that counts its passes, then two a round.
    passes = {"ref": [0.010] * 2 + [0.012] * 2 + [0.010] * 6 + [0.012] * 2 + [0.010] * 100,
              "best": 0.006, "second": 0.004}

    def prepare(model, splits, batch_size, device):
        return clock.runner(model, passes[model])

    functions = [ComputeExecutionTime(prepare, paired={"max_rounds": 8})]
    reference = Profiler("ref", {}, name="Reference Model", functions=functions)
    best = Profiler("best", {}, name="Optimized Model", functions=functions)
    second = Profiler("second", {}, name="Second Model", functions=functions)
    best.compare(reference, recompute=True, beside=second)
    timing = second.side_by_side
    assert second.side_by_side_reference is reference and timing is best.side_by_side.beside
    assert timing.ratio == pytest.approx(0.004 / 0.012)
    assert reference.status_get("execution_time") == timing.reference_ms == best.side_by_side.reference_ms == \
        pytest.approx(10.0)
    assert second.status_get("execution_time") == timing.candidate_ms == pytest.approx(10.0 * timing.ratio)
    before = len(clock.order)
    result = second.compare(reference)
    assert len(clock.order) == before and result["execution_time"][1] == pytest.approx(10.0)
    assert ("time 33.3% +/- 2.0% of the reference, measured side by side in the rounds that timed Optimized Model "
            "(2 of its 8 rounds, " in second._format_comparison(reference, result, True))


# The second best's time is always taken beside the reference, even where its own lone time at that batch size
# is held already (it is when the profiler's batch size is 1): a time shown as side by side is one.
def test_a_timing_asked_for_is_taken_side_by_side_over_a_time_held(clock):
    def prepare(model, splits, batch_size, device):
        return clock.runner(model, 0.010 if model == "ref" else 0.006)

    functions = [ComputeExecutionTime(prepare)]
    reference = Profiler("ref", {}, functions=functions)
    candidate = Profiler("candidate", {}, functions=functions)
    reference.compute_network_status(batch_size=1)
    candidate.compute_network_status(batch_size=1)
    candidate.compare(reference, batch_size=1, timing={})
    assert candidate.side_by_side is not None and candidate.side_by_side.rounds == 8
    assert candidate.status_get("execution_time") == pytest.approx(6.0)


# A machine too quiet to blame (a few percent busy) is never said too busy: where only the load's small error
# kept a share near the reference's time from being told, it is too close to tell where its whole interval lies
# within a few percent of that time, and a spread too wide to tell where it reaches further.
@pytest.mark.parametrize("load, candidate", [(8.1, 0.0097), (8.5, 0.0097), (8.3, [0.0096, 0.0096, 0.0099, 0.0099])])
def test_a_quiet_machine_is_never_blamed_for_a_share_it_could_not_tell(clock, load, candidate):
    clock.load(load)
    timing = sbs.measure_side_by_side(clock.runner("r", 0.010), clock.runner("c", candidate), warmup=0)
    assert 0 < timing.busy < sbs.QUIET
    assert "busy" not in timing.note and "busy" not in timing.why()
    assert timing.verdict == sbs.FASTER or timing.cause in (sbs.TOO_CLOSE, sbs.TOO_WIDE)
    close = timing.verdict == sbs.UNDECIDED and 1 - sbs.CLOSE <= timing.low and timing.high <= 1 + sbs.CLOSE
    assert (timing.cause == sbs.TOO_CLOSE) == close
    if timing.cause == sbs.TOO_WIDE:
        assert timing.why() == "a spread too wide to tell whether it is faster"


# A share is never said below none, and the load's words give the load's own error, within what it was measured to
# move a share by (half of it at one thread), however widely the rounds scatter beside it.
@pytest.mark.parametrize("load", [12.0, 30.0, 200.0, 1000.0])
@pytest.mark.parametrize("reference", [0.010, 0.00005])
def test_a_share_the_load_leaves_unbounded_is_said_without_an_interval(clock, load, reference):
    clock.load(load)
    scattered = [reference * 0.1, reference * 0.1, reference * 2, reference * 2]
    timing = sbs.measure_side_by_side(clock.runner("r", reference), clock.runner("c", scattered), warmup=0)
    assert timing.low < 0 and timing.unbounded == "too busy a machine to bound it"
    assert timing.share_text() == "{:.1f}% (too busy a machine to bound it) of the reference".format(
        100 * timing.ratio)
    assert timing.as_dict()["unbounded"] == timing.unbounded
    off = re.search(r"may put the share off by up to (\d+)% of itself", timing.note)
    assert off and int(off.group(1)) <= 100 * sbs.LOAD_ERROR


def test_a_share_whose_passes_scatter_past_it_on_a_quiet_machine_says_so_without_an_interval(clock):
    timing = sbs.measure_side_by_side(clock.runner("r", 0.010), clock.runner("c", [0.0005, 0.0005, 0.03, 0.03]),
                                      warmup=0)
    assert timing.busy < sbs.QUIET and timing.spread < timing.ratio  # the control: bounded, with its interval
    assert "+/-" in timing.share_text() and timing.unbounded == ""
    clock.load(0.5)
    timing = sbs.measure_side_by_side(clock.runner("r", 0.010), clock.runner("c", [0.0005] * 4 + [0.012] * 2 + [0.03] * 2),
                                      warmup=0)
    assert timing.spread >= timing.ratio and "+/-" not in timing.share_text()
    assert timing.unbounded == "its passes' times scattered too widely to bound it"
