"""The time of one model against another's, measured side by side.

On a shared machine a lone reading of a pass moves by a factor of two from one
minute to the next, so two readings taken apart compare the machine's load, not
the models. Here both models run in the same process, in rounds of four passes
on the same inputs, in the order reference, candidate, candidate, reference (a
load that rises or falls through a round weighs on both alike). Each round gives
the ratio of the candidate's quicker pass to the reference's quicker pass: other
processes can only add time to a pass, so of two passes the quicker is the less
disturbed, and on a busy machine a sum of passes drifts towards a ratio of 1 (the
same held-up milliseconds added to both models). The figure is the median of
those ratios, and its spread is the distribution-free 99% confidence interval
of that median (at 95%, one judgement in twenty of a model against its own copy
would call it faster or slower). Rounds go on until the spread is narrow enough or the
time budget is spent, so a quiet machine answers quickly and a busy one answers
with a wide spread rather than with a confident number.
"""
import math
import statistics
import time

__all__ = ["SideBySide", "measure_side_by_side", "FASTER", "SLOWER", "SAME", "UNDECIDED"]

FASTER, SLOWER, SAME, UNDECIDED = "faster", "slower", "same", "undecided"

# A ratio is told from 1 only by more than this, however narrow the interval: two
# copies of one model differ by about this much through where their weights lie in
# memory, which is no property of the model.
RESOLUTION = 0.02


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


class SideBySide:
    """What one side-by-side measurement found.

    ``ratio`` is the candidate's time over the reference's (below 1: faster),
    ``low``/``high`` its interval and ``spread`` the larger distance from the
    ratio to either end (never below ``RESOLUTION``). ``reference_ms`` and
    ``candidate_ms`` are each model's median pass in milliseconds over the same
    rounds, the secondary figures. ``verdict`` is one of "faster" (the ratio is
    below 1 by more than the spread), "slower" (above 1 by more than the spread),
    "same" (within the spread, and the spread came down to what was asked) or
    "undecided" (within a spread that stayed wider than asked: the machine was
    too busy to tell).
    """

    __slots__ = ("ratio", "low", "high", "spread", "rounds", "seconds", "reference_ms", "candidate_ms", "verdict",
                 "max_spread")

    def __init__(self, ratios, reference_times, candidate_times, seconds, max_spread):
        ordered = sorted(ratios)
        self.ratio = statistics.median(ordered)
        self.low, self.high, enough = _median_interval(ordered)
        self.spread = max(self.ratio - self.low, self.high - self.ratio, RESOLUTION)
        self.rounds = len(ordered)
        self.seconds = seconds
        self.reference_ms = 1000.0 * statistics.median(reference_times)
        self.candidate_ms = 1000.0 * statistics.median(candidate_times)
        self.max_spread = max_spread
        if not enough:
            self.verdict = UNDECIDED  # too few rounds for any interval to hold the median at 99%
        elif self.ratio + self.spread < 1.0:
            self.verdict = FASTER
        elif self.ratio - self.spread > 1.0:
            self.verdict = SLOWER
        elif self.spread <= max(max_spread, RESOLUTION):
            self.verdict = SAME
        else:
            self.verdict = UNDECIDED

    @property
    def faster(self):
        return self.verdict == FASTER

    def as_dict(self):
        return {name: getattr(self, name) for name in self.__slots__}

    def share_text(self):
        """"62.1% +/- 3.0% of the reference" (the candidate's time)."""
        return "{:.1f}% +/- {:.1f}% of the reference".format(100.0 * self.ratio, 100.0 * self.spread)

    def __str__(self):
        return "{}, measured side by side ({} rounds, {:.1f} s; {}: reference {:.4g} ms, candidate {:.4g} ms)".format(
            self.share_text(), self.rounds, self.seconds, self.verdict, self.reference_ms, self.candidate_ms)

    def __repr__(self):
        return "<SideBySide ratio={:.4f} [{:.4f} .. {:.4f}] {} rounds={}>".format(
            self.ratio, self.low, self.high, self.verdict, self.rounds)


def _timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def measure_side_by_side(run_reference, run_candidate, min_rounds=8, max_rounds=400, max_spread=0.03, budget=2.0,
                         warmup=1):
    """Times ``run_candidate`` against ``run_reference`` (callables of one pass each) side by side.

    At least ``min_rounds`` rounds run, however long they take: fewer than eight
    cannot tell a difference at 99% (they give "undecided"). Then rounds go on
    while the spread is wider than ``max_spread`` (a ratio, 0.03 for three
    percent) and the rounds have taken less than ``budget`` seconds, up to
    ``max_rounds``.
    """
    if not callable(run_reference) or not callable(run_candidate):
        raise TypeError("measure_side_by_side needs two callables, each running one pass")
    if min_rounds < 1 or max_rounds < min_rounds:
        raise ValueError("min_rounds must be at least 1 and at most max_rounds (got {} and {})".format(
            min_rounds, max_rounds))
    if not (max_spread > 0) or not (budget >= 0):
        raise ValueError("max_spread must be positive and budget not negative (got {} and {})".format(
            max_spread, budget))
    for _ in range(max(0, warmup)):
        run_reference()
        run_candidate()
    ratios, reference_times, candidate_times = [], [], []
    started = time.perf_counter()
    while True:
        r1 = _timed(run_reference)
        c1 = _timed(run_candidate)
        c2 = _timed(run_candidate)
        r2 = _timed(run_reference)
        reference_times += (r1, r2)
        candidate_times += (c1, c2)
        # A pass below the clock's resolution reads as zero: count it as one tick.
        ratios.append(max(min(c1, c2), 1e-9) / max(min(r1, r2), 1e-9))
        n = len(ratios)
        if n < min_rounds:
            continue
        if n >= max_rounds or time.perf_counter() - started >= budget:
            break
        ordered = sorted(ratios)
        median = statistics.median(ordered)
        low, high, enough = _median_interval(ordered)
        if enough and max(median - low, high - median) <= max_spread:
            break
    return SideBySide(ratios, reference_times, candidate_times, time.perf_counter() - started, max_spread)
