"""The time of one model against another's, measured side by side.

On a shared machine a lone reading of a pass moves by a factor of two from one
minute to the next, so two readings taken apart compare the machine's load, not
the models. Here both models run in the same process, in rounds of four passes
on the same inputs, in the order reference, candidate, candidate, reference (a
load that rises or falls through a round weighs on both alike).

Which clock. With more runnable processes than cores, the scheduler takes a
thread off its core every few milliseconds: a pass longer than that slice waits
for a core once or several times and its wall time multiplies, while a shorter
pass often finishes inside one slice. The wall clock then calls the longer model
slower than it is (beside two busy processes per core, a net that takes 9% of a
larger one's time read 2% by wall time, whether of both passes or of the quicker
one), and no estimator on wall time helps: beside that load hardly a round of
four passes went by without one of them waiting, so there is none to keep. The
time the measuring thread spent on a core (``time.thread_time``) counts no wait:
beside the same load its ratios, for pairs from 6% to 11 times, stayed within
17% of the quiet ones (nine in ten within 10%), while the wall clock's were up
to 4.5 times off. The time of the whole process counts torch's worker threads
too, which spin while waiting for work: at eight threads it read a small CNN at
1% of a MobileNetV2-style net's time, against the 9% both other clocks gave on a
quiet machine. At more than one thread the measuring thread runs its share of
every parallel loop and waits at its end, so its own time follows the pass as
the wall clock does on a quiet machine (the two agreed within 2% at eight
threads); once the workers wait for cores, the thread spins through their waits
as well and its time grows with the load (up to 85% off beside two busy
processes per core). So each pass is timed by the measuring thread's CPU time.

Which pass. The neighbours still slow the work itself (caches, memory and the
other half of a core shared with them), and not alike: a pruned model spends
more of its pass on small operations, which seem to suffer more. Beside six
"latency" searches and two busy processes per core, the median of the rounds'
sums of both passes put pruned nets at up to 34% more of their reference's time
than a quiet remeasure (five of six by 13% or more). Of a model's two passes in
a round the quicker on this clock is the one the neighbours disturbed least; on
the wall clock that rule failed, because a wait multiplies a long pass while a
short one escapes, but on the thread's CPU time there is no wait, only the
slowdown, which falls on whichever pass it meets (beside a like load it read a
CNN at 46% of another's time, against 53% by the sums; quiet, 49% to 50%; and in
two more runs of those six searches every share stayed within 23% of the quiet
remeasure). So each round gives the candidate's quicker reading over the
reference's quicker reading (each a pass's time, see below), the figure is the
median of those ratios, and the times shown beside it are the medians of the
same quicker readings: the line's own times give its share.

What is timed: a model's own pass, as a user runs it. A user puts a model in
evaluation mode and turns gradients off once, then runs pass after pass. A pass
callable that is also a context manager is entered once around all its passes
and gives the bare pass (``bare_pass``): the torch package's evaluation mode
(every module's flag saved, set and restored), entered for each pass, cost 35
to 45 microseconds, as much as a 64-wide MLP's pass on a batch of 128, and about
100 around a pass of 4 ms (whose work had pushed those flags out of the cache):
it read a 128-wide MLP's pruned result at 68% of its reference where a user's
loop read 50%. And a model's passes are read several in a row, as a user's loop
runs them, ``READING`` (5 ms) a reading at least: one pass at a time, between
the other model's and the clock's reads, read a 64-wide MLP's result at 0.80 of
its reference against 0.75 in a user's loop; readings of 1 ms at 0.75 to 0.79,
of 10 ms at 0.72 to 0.74 (beside a load of 65 to 85 on 8 cores). Readings of 5
ms held the same shares as those of 10 ms, five measurements each beside a load
of 24 to 49 (MLPs 64 to 1024 wide, the demo's CNN against its half-width copy:
0.51 to 0.54 for both, 0.53 to 0.55 in a user's loop), at half the cost: eight
rounds of four readings of at least 10 ms made a timing of the demo's CNN take
0.35 to 0.5 s, more than twice what it took at one pass a reading. A pass of
``ALONE`` (half a millisecond) or more is read alone all the same: what it costs
to come back to a model after the other (the few microseconds that made a 64-wide
MLP's single passes read 0.80) is under 1% of it, and its rounds are then spent on
its passes: two of each model a round, so that a timing, warm-up and bookkeeping
included, takes at most three times its rounds times one pass of each: a timing of
the demo's CNN against its half-width copy (passes of about 2 and 1 ms) took 1.9
to 2.9 times that, where readings of 5 ms took 4.4 to 9.1 times, at the same
shares (0.50 to 0.56 and 0.52 to 0.53; a user's loop 0.47 to 0.58; five timings
each beside a load of 17 to 19). What a reading
costs besides its passes (the clock read twice, about half a microsecond) is
read from empty readings before the rounds and taken off every reading; how far
the share moves while that cost lies anywhere in its 99% interval is added to
the spread. After the warm-up, readings of 1, 2, 4... passes tell how many
make a reading of each model (``passes_per_reading``); without a warm-up, a
reading is one pass.

A third model (``beside``: a time shown, never decided on, the second best's)
is timed in the same rounds, against the same readings of the reference: it
joins a quarter of them, in the middle of the round (reference, candidate,
third, third, candidate, reference), and its share is its quicker reading over
the reference's quicker reading of that round. Timed in rounds of its own, it
read the reference again in each: beside a 64-channel CNN's result (passes of
0.3 s, eight rounds) its own timing cost 27% to 31% of the result's, about
half of it on the reference's passes. Its first round reads it one pass a reading:
its cold first pass is the slower of its two readings there, which the round
leaves out, and the quicker tells how many passes make one of its readings;
where that is one, the round counts, else it only counted and the third model
joins the next round too. The rounds' budget leaves its passes out, so the
result gets as many rounds as without it.

How sure. The scatter of the rounds gives the distribution-free 99% confidence
interval of the median (at 95%, one judgement in twenty of a model against its
own copy would call it faster or slower). A busy machine also moves the clock
itself (caches and cores shared with the neighbours), by more than the rounds
scatter: the spread adds the error measured under load, in proportion to how
busy the machine was while the rounds ran (``busy``). That is read where the
load acts on the passes: the share of the wall time from the first round to the
last that the measuring thread spent off its core, the gaps between passes
included, or the share that the threads other processes ran meanwhile leave it
without one, whichever is larger (at more than one thread, the share of those
threads that they leave no free core). The other processes' threads are read
from the run queue as the rounds go (``Machine``), not from the load average:
that one lags a load that has just risen by a minute, and counts this
process's threads only as far as they ran. Not the waits inside the timed passes alone: a
pass of a twentieth of a millisecond almost never loses its core inside the
pass, the waits fall between passes, and beside two busy processes per core
(load 74 to 130) such a 1-D convolution net read 0.51 +/- 0.06 with that
reading near 0, for 0.33 to 0.38 once the load stopped. Such short passes, read
several to a reading, are moved further by a like load than passes read alone
(``SHORT_PASS_ERROR``): beside two busy processes per core their share read up to
1.43 times a quiet remeasure's. A point that far off can lie inside its interval
and still be said with no word of the load: 1-D convolution nets read 1.40 to
1.48 times a quiet remeasure's share, within their intervals, on lines that
said nothing of the load. So where the machine was busy and the interval
reaches more than a quarter of the share below it (a share more than a third
above the one a quiet machine gives then lies within it), the line says that
the load may put the share off, by as much as its own error (the rounds' scatter
is the interval's to say, not the load's). A share is never below none: where
the interval would reach below it, the share is said without one, with what
kept it from a bound (a load too heavy, or passes scattered too widely). Rounds go
on until the spread is narrow enough, cannot narrow any more, or the time
budget is spent, so a quiet machine answers quickly and a busy one answers with
a wide spread rather than with a confident number.

What it could not tell. When the interval holds 1 the verdict is "undecided",
and the result says why, in the user's terms (``cause``): too few rounds; a
result too close to its reference's time to tell apart ("too close to tell"),
said only where the whole interval lies within a few percent of the
reference's time, whether the machine was quiet or not (beside three busy
processes a core, a result read 96% +/- 69% was called too close; of seven
such verdicts, three were of results that a remeasure just after put at 71% to
83% of the reference's time); the load, that alone kept the interval from
excluding 1 or widened the rounds' scatter on a busy machine ("too busy a
machine"); on a machine too quiet to blame (a line that blamed "too busy a
machine (1% busy)" contradicted itself), a spread too wide to tell where the
load's small error alone kept a wider interval from excluding 1 (95.0% +/- 6.9%
at 5% busy is no share "too close" to tell); or the rounds' own scatter on a
machine that was not busy.
"""
import bisect
import contextlib
import functools
import itertools
import math
import os
import statistics
import time
import typing

__all__ = ["SideBySide", "measure_side_by_side", "measure_alone", "bare_pass", "Machine", "OthersRunning",
           "others_running", "Crowding", "crowded_threads", "busy_from_load", "allowed_cpus", "FASTER", "SLOWER",
           "SAME", "UNDECIDED"]

FASTER, SLOWER, SAME, UNDECIDED = "faster", "slower", "same", "undecided"
# Why a measurement could not tell (``SideBySide.cause``).
FEW_ROUNDS, TOO_CLOSE, TOO_BUSY, SCATTERED, TOO_WIDE = "rounds", "close", "busy", "scatter", "wide"

# A ratio is told from 1 only by more than this, however narrow the interval: two
# copies of one model differ by about this much through where their weights lie in
# memory, which is no property of the model.
RESOLUTION = 0.02

# How far, as a share of the ratio, a busy machine moved the ratio of the quicker passes
# from a quiet remeasure in the worst case measured, per unit of `busy`: at one thread,
# 23% low while the thread waited for a core about half of the time (a MobileNetV2-style
# net beside five other searches and two busy processes per core), and 46% high (a 1-D
# convolution net) or 77% high (a MobileNetV2-style net) with it off its core nine tenths
# of the time; at eight threads with no core free, 85% off.
LOAD_ERROR = 0.5
CROWDED_ERROR = 1.0
# The same for passes shorter than ALONE, read several to a reading: a like load moves them further. Two
# "latency" searches at one thread beside twice as many busy processes as cores read a 1-D convolution text net
# of 0.05 ms a pass at 1.27 to 1.43 times the share of a quiet remeasure, where the run queue made the machine
# about 56% busy: up to 0.77 of the share per unit.
SHORT_PASS_ERROR = 0.8

# Where the machine was busy and its interval reaches more than this share of the share below it, the share is
# said unsure: one more than a third above the share a quiet machine gives then lies within it.
UNSURE = 0.25
# An undecided result whose whole interval lies within this share of its reference's time is "too close to
# tell": the rounds narrowed it to a few percent and it still holds the reference's time. A wider one is the
# machine's, or the rounds' scatter.
CLOSE = 0.05
# A third model timed in the rounds of two others joins one round in this many.
BESIDE_SHARE = 4
# Below this, the machine was not busy enough to be what kept the rounds from telling.
QUIET = 0.1
# A reading of a model's time lasts at least this many seconds: a small model's passes are taken several
# at a time, so that what a reading costs besides them is a small part of it; no longer: a timing runs at least
# eight rounds of four readings, whatever the models.
READING = 0.005
# A pass of at least this many seconds is a reading of its own: coming back to it after the other model costs
# under 1% of it, and a reading of several would spend the rounds on passes the share does not need.
ALONE = 0.0005
# The most passes one reading takes (a pass that reads as no time at all would ask for any number).
MOST_PASSES = 1000
# Readings of no pass at all, taken before the rounds: what a reading costs besides its passes. Fifteen hold
# their median at 99% between the third smallest and the third largest.
EMPTY_READINGS = 15
# Seconds between two readings of the run queue while the rounds run: a reading costs about as much as a
# small model's pass, and the load moves over seconds, not passes.
READING_INTERVAL = 0.02
# A process confined to some of the machine's CPUs counts the others' work by how busy its own CPUs were over
# a window of at least FRESH_WINDOW seconds (the system counts CPU time in ticks of 10 ms: a shorter one reads a
# few ticks): the time since the last reading (or since that reading's own start, when it ended less than that
# ago) when that was at most WINDOW_AGE seconds ago, else a window of FRESH_WINDOW from now.
FRESH_WINDOW = 0.1
WINDOW_AGE = 10.0


@functools.lru_cache(maxsize=None)
def _outer_rank(n):
    """The largest k for which the k+1-th smallest and the k+1-th largest of n values hold their median
    with 99% confidence (the binomial tails of a fair coin, exactly), or None when no k does (n < 8)."""
    total, tail, k = 2 ** n, 0, None
    for i in range(n // 2):
        tail += math.comb(n, i)
        if 200 * tail > total:
            break
        k = i
    return k


def _median_interval(values):
    """The 99% confidence interval of the median of ``values`` (sorted), from order statistics: (low,
    high, whether the rounds were enough for 99%; when not, the whole range)."""
    n = len(values)
    k = _outer_rank(n)
    if k is None:
        return values[0], values[-1], False
    return values[k], values[n - 1 - k], True


def allowed_cpus():
    """The CPUs this process may run on: those its CPU affinity allows (``taskset``, a container's cpuset), or
    every CPU of the machine where the system does not say."""
    try:
        return frozenset(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return frozenset(range(os.cpu_count() or 1))


class Machine:
    """The readings of the machine that the thread counts and the busy share come from; tests hand in their own.

    ``running()`` is ``(runnable, own)``: the threads the whole machine has runnable now (the run queue) and
    how many of them are this process's, or None where the system does not tell (no ``/proc``).
    ``load_average()`` is the one-minute load average, or None. ``confined()`` says whether this process may
    run on fewer CPUs than the machine has; ``cpu_time()`` is then what tells the others' work on them."""

    def cpus(self):
        """How many CPUs this process may run on (see ``allowed_cpus``)."""
        return len(allowed_cpus())

    def cores(self):
        """The cores this process may run on: its CPUs, fewer where a CPU quota (cgroup v2's ``cpu.max``)
        grants it less time than they give."""
        count = self.cpus()
        quota = self._cpu_quota()
        return max(1, min(count, math.ceil(quota))) if quota else count

    def confined(self):
        return self.cpus() < (os.cpu_count() or 1)

    def cpu_time(self):
        """``(busy, own, now)``: the seconds the CPUs this process may run on have spent busy since the machine
        started (``/proc/stat``), the CPU seconds of this process, and the monotonic clock; None where the
        system does not tell."""
        cpus = {"cpu{}".format(n) for n in allowed_cpus()}
        busy, ticks = 0, os.sysconf("SC_CLK_TCK") if hasattr(os, "sysconf") else 100
        try:
            with open("/proc/stat") as f:
                for line in f:
                    fields = line.split()
                    if fields and fields[0] in cpus:
                        # user nice system idle iowait irq softirq steal: all but idle and iowait are busy.
                        values = [int(v) for v in fields[1:9]]
                        busy += sum(values) - values[3] - values[4]
        except (OSError, ValueError, IndexError):
            return None
        return busy / ticks, time.process_time(), time.monotonic()

    @staticmethod
    def _cpu_quota():
        """The cores' worth of time cgroup v2 grants this process's group (``cpu.max``), None without one."""
        try:
            with open("/proc/self/cgroup") as f:
                group = next((line.strip()[3:] for line in f if line.startswith("0::")), None)
            if group is None:
                return None
            with open(os.path.join("/sys/fs/cgroup", group.lstrip("/"), "cpu.max")) as f:
                limit, period = f.read().split()[:2]
            return None if limit == "max" else int(limit) / int(period)
        except (OSError, ValueError, ZeroDivisionError):
            return None

    def running(self):
        try:
            with open("/proc/loadavg") as f:
                runnable = int(f.read().split()[3].split("/")[0])
        except (OSError, ValueError, IndexError):
            return None
        return runnable, self._own_running()

    @staticmethod
    def _own_running():
        """This process's threads that are runnable now: at least the one reading."""
        own = 0
        try:
            tasks = os.listdir("/proc/self/task")
        except OSError:
            return 1
        for task in tasks:
            try:
                with open("/proc/self/task/{}/stat".format(task)) as f:
                    # The state follows the command name, which may hold spaces and parentheses.
                    own += f.read().rpartition(")")[2].split()[:1] == ["R"]
            except OSError:
                pass  # a thread that ended meanwhile
        return max(1, own)

    def load_average(self):
        try:
            return os.getloadavg()[0]
        except (AttributeError, OSError):
            return None

    def pause(self, seconds):
        time.sleep(seconds)


# Read through this object, so that a test can hand in a machine of its own.
machine = Machine()


class OthersRunning:
    """The threads of other processes that keep cores busy, from ``samples`` readings of the run queue with
    this process's own runnable threads taken out (or, where the system has no run queue to read, from the
    load average less the one thread reading it). ``add`` takes one more reading; ``threads`` is their
    mean, None where the system tells neither.

    A process confined to some of the machine's CPUs (``taskset``, a container's cpuset) counts only the work
    done on them: the machine's run queue holds every CPU's threads, and six busy processes on the other CPUs
    would leave none of its own free. Its ``threads`` is then the cores' worth of time the other processes
    kept its CPUs busy over the window since the last reading (this process's own CPU time taken out).
    ``cpus`` is how many CPUs the process may run on and ``cores`` how many of them its CPU quota lets it use:
    the free cores are those the others leave on its CPUs, at most ``cores``."""

    def __init__(self, source=None):
        self.source = source or machine
        self.cores = self.source.cores()
        self.cpus = getattr(self.source, "cpus", self.source.cores)()
        confined = getattr(self.source, "confined", None)
        self.confined = bool(confined()) if callable(confined) else False
        self.total, self.readings, self.average, self.since = 0.0, 0, None, None

    def _add_confined(self):
        """One reading of the others' work on this process's CPUs; False where the system does not tell."""
        now = self.source.cpu_time()
        if now is None:
            self.confined = False  # the run queue stands in
            return False
        if self.since is None:
            # The window runs back to the last reading's end, or to its start when that end is too recent to
            # span a few of the system's ticks (a reading right after another would read its CPUs free or full
            # on a tick or two); never over less than FRESH_WINDOW: with no reading of use, it waits that long.
            since = next((t for t in (getattr(self.source, "last_cpu_time", None),
                                      getattr(self.source, "last_window_start", None))
                          if t is not None and FRESH_WINDOW <= now[2] - t[2] <= WINDOW_AGE), None)
            if since is None:
                since = now
                self.source.pause(FRESH_WINDOW)
                now = self.source.cpu_time()
                if now is None:
                    self.confined = False
                    return False
            self.since = since
        since, self.source.last_cpu_time, self.source.last_window_start = self.since, now, self.since
        wall = now[2] - since[2]
        if wall <= 0:
            return False
        # The system counts in ticks: a short window can read a little more than the CPUs could give.
        others = min(float(self.cpus), max(0.0, (now[0] - since[0]) - (now[1] - since[1])) / wall)
        # The window covers every earlier reading of this object's: it is the figure, not one to average.
        self.total, self.readings = others, 1
        return True

    def add(self):
        if self.confined and self._add_confined():
            return self
        now = self.source.running()
        if now is not None:
            runnable, own = now
            others = max(0, runnable - own)
        else:
            load = self.source.load_average()
            if load is None:
                return self
            others, self.average = max(0.0, load - 1.0), load
        self.total += others
        self.readings += 1
        return self

    @property
    def threads(self):
        return self.total / self.readings if self.readings else None

    def free(self):
        """The cores they leave free (0 when none), None when nothing was read."""
        others = self.threads
        return None if others is None else max(0.0, min(self.cores, self.cpus - others))

    def figures(self):
        """What was read and the cores it leaves free, for a line: "the threads of other processes running now
        (about 9.8) leave none of this machine's 8 cores free"."""
        free = self.free()
        left = "none" if free is None or free < 0.05 else "about {:.1f}".format(free)
        if self.confined and self.average is None:
            return "the work of other processes on the {} CPUs this process may run on (about {:.1f} of them " \
                   "busy) leaves {} of its {} cores free".format(self.cpus, self.threads, left, self.cores)
        if self.average is not None:
            return "the load average ({:.1f}) leaves {} of this machine's {} cores free".format(
                self.average, left, self.cores)
        return "the threads of other processes running now (about {:.1f}) leave {} of this machine's {} cores " \
               "free".format(self.threads, left, self.cores)


def others_running(samples=5, interval=0.004, source=None):
    """``OthersRunning`` from ``samples`` readings ``interval`` seconds apart: one reading of the run queue
    catches a neighbour between two bursts as readily as in one."""
    reading = OthersRunning(source)
    for i in range(samples):
        if i:
            reading.source.pause(interval)
        reading.add()
        if reading.confined:
            break  # its window is the reading
    return reading


class Crowding(typing.NamedTuple):
    """How short of cores a count of threads is, as ``crowded_threads`` finds it."""
    crowded: float  # the share of the threads that find no free core (0 when all do)
    free: object    # the cores the other processes' running threads leave; None where the system tells nothing
    reading: object  # the ``OthersRunning`` they come from


def crowded_threads(threads, reading=None):
    """How short of cores ``threads`` threads of this process are: a ``Crowding`` (``crowded``, ``free``,
    ``reading``); ``crowded`` is 0 where the system tells nothing. ``reading`` is read now unless given."""
    reading = reading or others_running()
    free = reading.free()
    if free is None:
        return Crowding(0.0, None, reading)
    threads = max(1, int(threads))
    return Crowding(max(0.0, min(1.0, 1.0 - free / threads)), free, reading)


def busy_from_load(threads, reading=None):
    """How busy the other processes' running threads make the machine for ``threads`` threads of this
    process (0 to 1): at one thread the share of the time it waits for a core when all runnable threads,
    its own included, share the cores alike; at more, the share of them that find no free core (see
    ``crowded_threads``)."""
    crowded, free, reading = crowded_threads(threads, reading)
    if free is None:
        return 0.0
    if threads > 1:
        return crowded
    runnable = reading.threads + 1.0
    return max(0.0, min(1.0, 1.0 - reading.cores / runnable)) if runnable > reading.cores else 0.0


def bare_pass(run, around):
    """What to time of the pass callable ``run``. One that is also a context manager is entered once, in
    ``around`` (a ``contextlib.ExitStack``), for all its passes, and gives the pass to time with nothing
    around it: what a pass needs set first (evaluation mode, no gradients) a user sets once before their
    passes, not once a pass. Any other callable is timed as it is."""
    kind = type(run)
    if hasattr(kind, "__enter__") and hasattr(kind, "__exit__"):
        bare = around.enter_context(run)
        if not callable(bare):
            raise TypeError("entering a pass callable must give the pass to time, not {!r}".format(bare))
        return bare
    return run


def read(run, passes):
    """Seconds of the thread's CPU time that ``passes`` passes of ``run`` in a row take."""
    start = time.thread_time()
    for _ in itertools.repeat(None, passes):
        run()
    return time.thread_time() - start


def passes_for(seconds, passes=1):
    """How many passes make a reading of a model whose ``passes`` passes in a row took ``seconds``: 1 for a
    pass of at least ``ALONE`` seconds, else as many as last ``READING`` seconds (``MOST_PASSES`` at most)."""
    if seconds >= ALONE * passes:
        return 1
    return max(1, min(MOST_PASSES, math.ceil(READING * passes / seconds))) if seconds > 0 else MOST_PASSES


def passes_per_reading(run):
    """How many passes of ``run`` make a reading: 1 for a pass of at least ``ALONE`` seconds, else as many as
    last ``READING`` seconds (``MOST_PASSES`` at most), from readings of 1, 2, 4... passes until one lasts a
    fifth of that: one pass of a small model is too short to tell its time by."""
    passes = 1
    while True:
        seconds = read(run, passes)
        if seconds >= ALONE * passes or seconds >= READING / 5 or passes >= MOST_PASSES:
            return passes_for(seconds, passes)
        passes *= 2


class Overhead:
    """What a reading costs besides its passes (the clock read twice, the loop), from empty readings: ``cost``
    their median, ``low``/``high`` its 99% interval, taken off every reading."""

    def __init__(self, empties):
        ordered = sorted(empties) or [0.0]
        self.cost = statistics.median(ordered)
        self.low, self.high, _ = _median_interval(ordered)

    @classmethod
    def of_empty_readings(cls, run, readings=EMPTY_READINGS):
        return cls([read(run, 0) for _ in range(readings)])

    @staticmethod
    def per_pass(reading, passes, cost):
        """A pass's seconds in a reading of ``passes`` passes with ``cost`` taken off (never below none)."""
        return max(0.0, reading - cost) / passes


class SideBySide:
    """What one side-by-side measurement found.

    ``ratio`` is the candidate's time over the reference's (below 1: faster),
    ``low``/``high`` its interval and ``spread`` the larger distance from the
    ratio to either end (never below ``RESOLUTION``, and at least the distance to
    the ratio of the two models' median passes, another reading of the same
    share), and how far the share moves within the 99% interval of the cost
    taken off every reading (``overhead_error``, a ratio), to which the error
    that the load moves the clock by is added (``load_error``, a share of the
    ratio as given, held as a ratio).
    ``reference_ms`` is the median, in milliseconds, of a pass in the
    reference's quicker reading of every round and ``candidate_ms`` that times
    the ratio: the two times shown give the share shown. ``busy`` is how busy the
    machine was (0 to 1, see the module). ``verdict`` is one of "faster" (the ratio is below 1 by more
    than the spread), "slower" (above 1 by more than the spread), "same" (within
    the spread, and the spread came down to what was asked) or "undecided"
    (within a spread that stayed wider than asked), and ``cause`` why an
    undecided one could not tell (None otherwise; see the module). ``unsure``
    says that the load may have put the share off by more than a third of the
    share a quiet machine gives (see the module); the words that say so give the
    load's own error (``load_error``), not the rounds' scatter. ``unbounded`` says,
    in words, why the share has no interval where the spread reaches the share
    itself (a share is never below none): a load too heavy, or passes scattered
    too widely, to bound it; empty where the interval stays above none. ``note`` is
    what a line giving the share ends with: why it could not tell, and that the
    load may put the share off; empty when neither holds.
    ``samples`` is how many samples the timed batch held, where the passes tell
    (None otherwise): a batch of inputs as the data give them (a dict of them)
    holds the loader's batch, not the size asked for.
    ``beside`` is the timing of a third model in the same rounds (None when none
    was asked for, or the rounds were too few to read it); such a timing has
    ``host_rounds``, the rounds of the timing it shared (None otherwise), and
    ``host``, the model those rounds timed, as its line names it, and its
    ``reference_ms`` is theirs (every round read the reference), its
    ``candidate_ms`` that times its ratio. ``seconds`` is the rounds' wall
    time, the third model's passes apart: its own ``seconds``.
    """

    __slots__ = ("ratio", "low", "high", "spread", "rounds", "seconds", "reference_ms", "candidate_ms", "verdict",
                 "max_spread", "busy", "load_error", "overhead_error", "cause", "unsure", "unbounded", "note",
                 "samples", "host", "host_rounds", "beside")

    def __init__(self, ratios, reference_times, candidate_times, seconds, max_spread, busy=0.0, load_error=0.0,
                 overhead_error=0.0, host_rounds=None):
        self.host_rounds, self.host, self.beside = host_rounds, "another model", None
        ordered = sorted(ratios)
        self.ratio = statistics.median(ordered)
        self.busy, self.load_error, self.overhead_error = busy, load_error * self.ratio, overhead_error
        reference = statistics.median(reference_times)
        candidate = statistics.median(candidate_times)
        of_medians = max(candidate, 1e-9) / max(reference, 1e-9)
        low, high, enough = _median_interval(ordered)
        # What the overhead taken off may have been off by is the rounds' own error, not the load's.
        scatter = max(self.ratio - low, high - self.ratio, abs(of_medians - self.ratio), RESOLUTION) + overhead_error
        self.spread = scatter + self.load_error
        self.low, self.high = self.ratio - self.spread, self.ratio + self.spread
        self.rounds = len(ordered)
        self.seconds = seconds
        self.reference_ms = 1000.0 * reference
        self.candidate_ms = self.reference_ms * self.ratio
        self.max_spread = max_spread
        self.samples = None
        self.cause = None
        if not enough:
            self.verdict, self.cause = UNDECIDED, FEW_ROUNDS  # no interval holds the median at 99%
        elif self.ratio + self.spread < 1.0:
            self.verdict = FASTER
        elif self.ratio - self.spread > 1.0:
            self.verdict = SLOWER
        elif self.spread <= max(max_spread, RESOLUTION):
            self.verdict = SAME
        else:
            self.verdict = UNDECIDED
            if self.low >= 1.0 - CLOSE and self.high <= 1.0 + CLOSE:
                self.cause = TOO_CLOSE
            elif abs(self.ratio - 1.0) > scatter:
                # The rounds told, the load's error did not let them; on a machine too quiet to blame, its interval
                # is no narrower than that error let it be, and "too close" would claim what it does not hold.
                self.cause = TOO_BUSY if busy >= QUIET else TOO_WIDE
            else:
                self.cause = TOO_BUSY if busy >= QUIET else SCATTERED
        # A share is never below none: an interval that would reach below it bounds nothing, and the share is
        # said without one, with what kept it from a bound.
        self.unbounded = "" if self.spread < self.ratio else (
            "too busy a machine to bound it" if busy >= QUIET else "its passes' times scattered too widely to bound it")
        # Where the machine was busy, what the interval lets the share be is the load's to answer for.
        self.unsure = busy >= QUIET and self.spread > UNSURE * self.ratio
        self.note = "; ".join(part for part in (self.why(), self._unsure_words()) if part)

    @property
    def faster(self):
        return self.verdict == FASTER

    def why(self, figures=True):
        """Why the verdict is "undecided", in the user's words ("too close to the reference's time to tell
        whether it is faster"); empty when it is not. ``figures`` false leaves out the numbers."""
        if self.cause == FEW_ROUNDS:
            return "too few rounds{} to tell whether it is faster".format(
                " ({})".format(self.rounds) if figures else "")
        if self.cause == TOO_CLOSE:
            return "too close to the reference's time to tell whether it is faster"
        if self.cause == TOO_BUSY:
            return "too busy a machine{} to tell whether it is faster".format(
                " ({:.0%} busy)".format(self.busy) if figures else "")
        if self.cause == SCATTERED:
            return "the passes' times scattered too widely to tell whether it is faster"
        if self.cause == TOO_WIDE:
            return "a spread too wide to tell whether it is faster"
        return ""

    def _unsure_words(self):
        """That the load may put the share off, with how far its own error, as measured under such loads, lets it
        be; empty when it may not."""
        if not self.unsure or self.load_error <= 0.0:
            return ""
        # The load's own error, as measured under such loads: the rounds' scatter is the interval's to say.
        off = "by up to {:.0%} of itself".format(self.load_error / max(self.ratio, 1e-9))
        if self.cause == TOO_BUSY:
            return "that load may put the share off " + off
        return "a machine this busy ({:.0%} busy) may put the share off {}".format(self.busy, off)

    def as_dict(self):
        """The figures, by name (not the third model's timing: see ``beside``)."""
        return {name: getattr(self, name) for name in self.__slots__ if name != "beside"}

    def share_text(self):
        """"62.1% +/- 3.0% of the reference" (the candidate's time); "38.6% (too busy a machine to bound it) of
        the reference" where the interval would reach below none."""
        if self.unbounded:
            return "{:.1f}% ({}) of the reference".format(100.0 * self.ratio, self.unbounded)
        return "{:.1f}% +/- {:.1f}% of the reference".format(100.0 * self.ratio, self.spread * 100.0)

    def __str__(self):
        if self.host_rounds is None:
            where = " ({} rounds".format(self.rounds)
        else:
            where = " in the rounds that timed {} ({} of its {} rounds".format(self.host, self.rounds,
                                                                               self.host_rounds)
        return ("{}, measured side by side{}, {:.1f} s, machine {:.0%} busy; {}: reference {:.4g} ms, "
                "candidate {:.4g} ms{})").format(self.share_text(), where, self.seconds, self.busy, self.verdict,
                                                 self.reference_ms, self.candidate_ms,
                                                 "; " + self.note if self.note else "")

    def __repr__(self):
        return "<SideBySide ratio={:.4f} [{:.4f} .. {:.4f}] {} rounds={}>".format(
            self.ratio, self.low, self.high, self.verdict, self.rounds)


class _Rounds:
    """The rounds' readings and clocks: each round's quicker reading of each model (``passes`` passes of
    the reference's and of the candidate's), the cost of a reading taken off them, and how much of the wall
    time since the first round the thread spent off its core, between passes too. The rounds' ratios are kept
    in order as they come, with the cost taken off and at either end of its interval, so that deciding whether
    to go on costs a round a few insertions, not a pass over every round so far."""

    def __init__(self, passes, overhead):
        self.passes, self.overhead = passes, overhead
        self.reference, self.candidate = [], []
        # The ratios in order: with the cost taken off, with the low end of its interval, with the high end.
        self.ordered, self.at_low, self.at_high = [], [], []
        self.wall, self.cpu = time.perf_counter(), time.thread_time()

    def add(self, reference, candidate):
        self.reference.append(reference)
        self.candidate.append(candidate)
        for ordered, cost in ((self.ordered, self.overhead.cost), (self.at_low, self.overhead.low),
                              (self.at_high, self.overhead.high)):
            bisect.insort(ordered, self._ratio(reference, candidate, cost))

    def _ratio(self, reference, candidate, cost):
        # A pass below the clock's resolution reads as zero: count it as one tick.
        return max(Overhead.per_pass(candidate, self.passes[1], cost), 1e-9) / \
            max(Overhead.per_pass(reference, self.passes[0], cost), 1e-9)

    def times(self):
        """Each round's seconds of a pass of the reference and of the candidate, the cost taken off."""
        cost = self.overhead.cost
        return ([Overhead.per_pass(r, self.passes[0], cost) for r in self.reference],
                [Overhead.per_pass(c, self.passes[1], cost) for c in self.candidate])

    def ratios(self):
        return [self._ratio(r, c, self.overhead.cost) for r, c in zip(self.reference, self.candidate)]

    @staticmethod
    def _median(ordered):
        n = len(ordered)
        return ordered[n // 2] if n % 2 else (ordered[n // 2 - 1] + ordered[n // 2]) / 2.0

    def median(self):
        return self._median(self.ordered)

    def overhead_error(self, ratio):
        """How far the median ratio moves when the cost taken off lies anywhere in its interval."""
        return max(abs(self._median(ordered) - ratio) for ordered in (self.at_low, self.at_high))

    def busy(self):
        """The share of the wall time since the first round the thread waited for a core (0 on a machine
        with cores to spare)."""
        wall, cpu = time.perf_counter() - self.wall, time.thread_time() - self.cpu
        return 0.0 if wall <= 0.0 else max(0.0, min(1.0, 1.0 - cpu / wall))


def measure_side_by_side(run_reference, run_candidate, min_rounds=8, max_rounds=400, max_spread=0.03, budget=2.0,
                         warmup=1, threads=1, beside=None):
    """Times ``run_candidate`` against ``run_reference`` (callables of one pass each) side by side.

    A pass callable that is also a context manager is entered once around all
    its passes (see ``bare_pass``). After the ``warmup`` passes of each model,
    ``passes_per_reading`` tells how many passes make one reading of it; with
    no warm-up (passes warm already, or scripted), a reading is one pass.
    At least ``min_rounds`` rounds run, however long they take: fewer than eight
    cannot tell a difference at 99% (they give "undecided"). Then rounds go on
    while the spread is wider than ``max_spread`` (a ratio, 0.03 for three
    percent), the scatter of the rounds is still wider than the error the load
    adds, and the rounds have taken less than ``budget`` seconds, up to
    ``max_rounds``. ``threads`` is how many threads a pass runs on. ``beside``,
    a callable of one pass of a third model, is timed against the reference in a
    quarter of the same rounds, on the same readings of the reference (see the
    module): the result's ``beside``, whose passes the budget leaves out.
    """
    if not callable(run_reference) or not callable(run_candidate):
        raise TypeError("measure_side_by_side needs two callables, each running one pass")
    if beside is not None and not callable(beside):
        raise TypeError("beside must be a callable running one pass of a third model, or None (got {!r})".format(
            beside))
    if min_rounds < 1 or max_rounds < min_rounds:
        raise ValueError("min_rounds must be at least 1 and at most max_rounds (got {} and {})".format(
            min_rounds, max_rounds))
    if not (max_spread > 0) or not (budget >= 0):
        raise ValueError("max_spread must be positive and budget not negative (got {} and {})".format(
            max_spread, budget))
    if isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
        raise ValueError("threads must be a whole number of at least 1 (got {!r})".format(threads))
    with contextlib.ExitStack() as around:
        third = None if beside is None else bare_pass(beside, around)
        return _measure(bare_pass(run_reference, around), bare_pass(run_candidate, around), third, min_rounds,
                        max_rounds, max_spread, budget, warmup, threads)


class _Beside:
    """A third model's readings in the rounds it joins: two readings of it between the candidate's, each round's
    quicker one over the reference's quicker reading of that round. Its first round reads one pass a reading
    where its passes are to be counted (``count``): the quicker of those tells how many make a reading, and
    where that is more than one the round only counted and it joins the next round too; after a round that
    counts it joins one round in ``BESIDE_SHARE``. ``seconds`` is the wall time of its readings."""

    def __init__(self, run, reference_passes, overhead, count):
        self.run, self.counted = run, not count
        self.rounds = _Rounds((reference_passes, 1), overhead)
        self.joins, self.seconds = 0, 0.0

    def read_pair(self):
        """Its quicker of two readings in a row."""
        start = time.perf_counter()
        passes = self.rounds.passes[1]
        quicker = min(read(self.run, passes), read(self.run, passes))
        self.seconds += time.perf_counter() - start
        return quicker

    def add(self, index, reference, quicker):
        """Round ``index``'s readings: the reference's quicker one and its own."""
        if not self.counted:
            self.counted = True
            passes = passes_for(quicker)
            if passes > 1:
                self.rounds.passes = (self.rounds.passes[0], passes)
                self.joins = index + 1
                return
        self.rounds.add(reference, quicker)
        self.joins = index + BESIDE_SHARE


def _measure(run_reference, run_candidate, run_beside, min_rounds, max_rounds, max_spread, budget, warmup,
             threads):
    # Without a warm-up (passes warm already, or scripted) a reading is one pass.
    passes = (1, 1)
    if warmup > 0:
        for _ in range(warmup):
            run_reference()
            run_candidate()
        passes = (passes_per_reading(run_reference), passes_per_reading(run_candidate))
    started = time.perf_counter()
    rounds = _Rounds(passes, Overhead.of_empty_readings(run_reference))
    third = None if run_beside is None else _Beside(run_beside, passes[0], rounds.overhead, warmup > 0)
    # The other processes' threads, read as the rounds go: a load that rises while they run counts.
    others, read_at = OthersRunning().add(), started

    def busy():
        return max(rounds.busy(), busy_from_load(threads, others))

    def load_error(reading_passes):
        # Passes read several to a reading are moved further by a like load. At more than one thread the
        # measuring thread's waits say little (it spins through its workers'), and the share of them left
        # without a core is what moves the clock, by more per unit.
        per_unit = SHORT_PASS_ERROR if max(reading_passes) > 1 else LOAD_ERROR
        weight = CROWDED_ERROR if threads > 1 else per_unit
        return max(per_unit * rounds.busy(), weight * busy_from_load(threads, others))

    # Between the readings only what must be: the clocks, a reading of the run queue every READING_INTERVAL
    # and the rounds' ratios put in order; the figures are made once the rounds are done.
    index = 0
    while True:
        now = time.perf_counter()
        if now - read_at >= READING_INTERVAL:
            others.add()
            read_at = now
        r1 = read(run_reference, passes[0])
        c1 = read(run_candidate, passes[1])
        joined = third is not None and third.joins == index
        beside = third.read_pair() if joined else None
        c2 = read(run_candidate, passes[1])
        r2 = read(run_reference, passes[0])
        rounds.add(min(r1, r2), min(c1, c2))
        if joined:
            third.add(index, min(r1, r2), beside)
        index += 1
        n = len(rounds.ordered)
        if n < min_rounds:
            continue
        spent = time.perf_counter() - started - (third.seconds if third is not None else 0.0)
        if n >= max_rounds or spent >= budget:
            break
        median = rounds.median()
        low, high, enough = _median_interval(rounds.ordered)
        if not enough:
            continue
        scatter = max(median - low, high - median)
        error = load_error(passes) * median + rounds.overhead_error(median)
        # More rounds narrow the scatter, never the load's error nor that of the cost taken off: once those
        # are the larger, they stop.
        if scatter + error <= max_spread or scatter <= error:
            break
    seconds = time.perf_counter() - started - (third.seconds if third is not None else 0.0)
    beside = None
    if third is not None and third.rounds.ordered:
        beside = _timing_of(third.rounds, third.seconds, max_spread, busy(), load_error(third.rounds.passes),
                            host_rounds=n)
    timing = _timing_of(rounds, seconds, max_spread, busy(), load_error(passes))
    if beside is not None:
        # One reference time for every line of these rounds: all of them read it, the third model's few too.
        beside.reference_ms = timing.reference_ms
        beside.candidate_ms = beside.reference_ms * beside.ratio
    timing.beside = beside
    return timing


def _timing_of(rounds, seconds, max_spread, busy, load_error, host_rounds=None):
    reference_times, candidate_times = rounds.times()
    return SideBySide(rounds.ratios(), reference_times, candidate_times, seconds, max_spread, busy=busy,
                      load_error=load_error, overhead_error=rounds.overhead_error(rounds.median()),
                      host_rounds=host_rounds)


def measure_alone(run, repeat=5, warmup=1):
    """Median seconds of one pass of ``run`` alone, on the thread's CPU clock and read as the rounds read
    it: entered once (``bare_pass``), ``warmup`` passes, then ``repeat`` readings of as many passes as
    ``passes_per_reading`` says (one without a warm-up), the cost of an empty reading taken off. A lone
    figure says what a model takes on the machine as it is now: it compares with no other taken apart."""
    if repeat < 1:
        raise ValueError("repeat must be at least 1")
    with contextlib.ExitStack() as around:
        run = bare_pass(run, around)
        for _ in range(max(0, warmup)):
            run()
        passes = passes_per_reading(run) if warmup > 0 else 1
        cost = Overhead.of_empty_readings(run).cost
        return statistics.median(Overhead.per_pass(read(run, passes), passes, cost) for _ in range(repeat))
