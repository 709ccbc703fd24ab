"""Side-by-side timing on a scripted clock: each pass advances the clock by what its
model's script says, so ratios, spreads and verdicts are exact."""
import itertools

import pytest

from halvorin.profiler import side_by_side as sbs
from halvorin.profiler import ComputeExecutionTime, ComputeInferenceTime, Profiler


class Clock:
    def __init__(self):
        self.now = 0.0
        self.order = []

    def __call__(self):
        return self.now

    def runner(self, name, durations):
        """A pass of model `name` taking the next of `durations` (a number: always that long) seconds."""
        source = itertools.cycle(durations) if isinstance(durations, (list, tuple)) else itertools.repeat(durations)

        def run():
            self.order.append(name)
            self.now += next(source)
        return run


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(sbs.time, "perf_counter", c)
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
    # The machine slows down pass after pass, and one pass in every four is held off its core for
    # longer than a pass: two identical models must still come out the same, and a model half as
    # fast as the other at half, not nearer 1.
    passes = itertools.count()

    def busy(name, seconds):
        def run():
            clock.order.append(name)
            n = next(passes)
            clock.now += seconds * (1 + 0.002 * n) + (0.030 if n % 4 == (n // 4) % 4 else 0.0)
        return run

    timing = sbs.measure_side_by_side(busy("r", 0.010), busy("c", 0.010), warmup=0)
    assert clock.order[:8] == list("rccrrccr")
    assert timing.ratio == pytest.approx(1.0, abs=0.005) and timing.verdict == sbs.SAME
    timing = sbs.measure_side_by_side(busy("r", 0.010), busy("c", 0.005), warmup=0)
    assert timing.ratio == pytest.approx(0.5, abs=0.005) and timing.verdict == sbs.FASTER


def test_bad_arguments(clock):
    run = clock.runner("r", 0.01)
    for kwargs, error in [({"min_rounds": 0}, ValueError), ({"min_rounds": 5, "max_rounds": 4}, ValueError),
                          ({"max_spread": 0}, ValueError), ({"budget": -1}, ValueError)]:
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
