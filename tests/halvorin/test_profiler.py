import logging
import math
import pickle
import time

import pytest

from halvorin.profiler import (AverageAggregator, ComputeEvalMetric, ComputeExecutionTime, ComputeInferenceTime,
                               ComputeModelSize, Device, Profiler)
from halvorin.profiler.formatter import setLogger
from halvorin.profiler.device import DeviceNotSupportedError


class Native:
    def __init__(self, size):
        self.size = size
        self.runs = 0


def counting(native, *args):
    native.runs += 1


@pytest.fixture
def profiler():
    splits = {"train": ["t"], "test": ["a", "b"]}
    return Profiler(Native(10), splits, name="ref",
                    functions=[ComputeModelSize(lambda m: m.size),
                               ComputeExecutionTime(lambda m, splits, bs, dev: lambda: counting(m), repeat=3, warmup=1),
                               ComputeInferenceTime(lambda m, loader, dev: counting(m))])


def test_status_keys_and_caching(profiler):
    assert profiler.status_keys() == ("model_size", "execution_time", "inference_time")
    assert profiler.status_contains("model_size") and not profiler.status_contains("eval_metric")
    assert profiler.compute_status("model_size") == 10
    profiler.native_model.size = 20
    assert profiler.compute_status("model_size") == 10
    assert profiler.compute_status("model_size", recompute=True) == 20
    status = profiler.compute_network_status()
    assert list(status) == ["model_size", "execution_time"]   # a pass over a whole split waits until asked for
    timed = profiler.native_model.runs
    assert timed >= 4                                          # a warm-up pass and three readings, at least
    assert profiler.compute_status("inference_time") >= 0 and profiler.native_model.runs == timed + 1
    status = profiler.compute_network_status()
    assert list(status) == ["model_size", "execution_time", "inference_time"]
    assert profiler.native_model.runs == timed + 1
    assert status["execution_time"] >= 0 and status["inference_time"] >= 0
    assert profiler.status_get("model_size") == 20 and profiler.status_to_dict() == status
    with pytest.raises(KeyError, match="eval_metric"):
        profiler.compute_status("eval_metric")


def test_registration(profiler):
    with pytest.raises(ValueError, match="already registered"):
        profiler.register_profiler_function(ComputeModelSize(lambda m: 1))
    profiler.compute_status("model_size")
    profiler.register_profiler_function(ComputeModelSize(lambda m: 1), override=True)
    with pytest.raises(KeyError):
        profiler.status_get("model_size")               # the old result went with the old function
    assert profiler.compute_status("model_size") == 1

    def latency_p99(native_model, data_splits, device=Device.CPU, batch_size=1):
        return 7

    profiler.register_profiler_function(latency_p99)
    assert profiler.compute_status("latency_p99") == 7
    with pytest.raises(TypeError):
        profiler.register_profiler_function(42)


@pytest.mark.parametrize("result,key,expected", [
    (0.9, "accuracy", 0.9),
    ({"accuracy": 0.8, "loss": 1.0}, "accuracy", 0.8),
    ({"only": 0.7}, None, 0.7),
])
def test_eval_metric(result, key, expected):
    seen = []

    def evaluate(native_model, loader, device=Device.CPU):
        seen.append((native_model, loader, device))
        return result

    metric = ComputeEvalMetric(func=evaluate, default_split="test", key=key, unit_name="%")
    p = Profiler("net", {"test": "loader"})
    p.register_profiler_function(metric)
    assert p.compute_status("eval_metric") == expected and seen == [("net", "loader", Device.CPU)]


@pytest.mark.parametrize("metric,splits,error", [
    (ComputeEvalMetric(func=lambda m, l, device=None: {"a": 1, "b": 2}, key="c"), {"test": 1}, KeyError),
    (ComputeEvalMetric(func=lambda m, l, device=None: 1, default_split="val"), {"test": 1}, KeyError),
    (ComputeEvalMetric(func=None), {"test": 1}, ValueError),
])
def test_eval_metric_errors(metric, splits, error):
    with pytest.raises(error):
        metric("net", splits)


def test_eval_metric_call_is_looked_up_on_the_class():
    # distributed runs replace ComputeEvalMetric.__call__ on the class
    metric = ComputeEvalMetric(func=lambda m, l, device=None: 1)
    original = ComputeEvalMetric.__call__
    try:
        ComputeEvalMetric.__call__ = lambda self, *a, **k: "wrapped"
        p = Profiler("net", {"test": 1}, functions=[metric])
        assert p.compute_status("eval_metric") == "wrapped"
    finally:
        ComputeEvalMetric.__call__ = original


def test_times_are_cpu_only(profiler):
    with pytest.raises(DeviceNotSupportedError, match="CPU only"):
        profiler.compute_status("execution_time", device=Device.GPU)
    with pytest.raises(ValueError):
        ComputeExecutionTime(lambda *a: None, repeat=0)


def test_execution_time_is_not_decided_by_one_held_up_pass(monkeypatch):
    # On a scripted CPU clock: passes of 20 ms, one a reading; after the warm-up and the pass that tells how
    # many make a reading, the second timed one is held up by 200 ms.
    cpu = [0.0]
    monkeypatch.setattr(time, "thread_time", lambda: cpu[0])
    passes = iter([0.02, 0.02, 0.02, 0.22, 0.02, 0.02, 0.02])

    def prepare(model, splits, batch_size, device):
        def run():
            cpu[0] += next(passes)
        return run

    assert ComputeExecutionTime(prepare, repeat=5, warmup=1)(None, {}) == pytest.approx(20.0)   # ms


def test_clone(profiler):
    profiler.compute_network_status()
    other = Native(3)
    fresh = profiler.clone(model=other)
    kept = profiler.clone(model=other, retain_status=True)
    assert fresh.native_model is other and fresh.status_to_dict() == {}
    assert kept.status_to_dict() == profiler.status_to_dict()
    assert fresh.compute_status("model_size") == 3 and profiler.status_get("model_size") == 10
    assert fresh.status_keys() == profiler.status_keys() and fresh.name == "ref"


def test_held_figures_are_only_those_that_hold_at_any_batch_size(profiler):
    # A time stands for the batch it was taken at; a key no function computes is no figure of this profiler.
    held = profiler.hold_status({"model_size": 7, "execution_time": 1.0, "eval_metric": 0.5})
    assert held == ["model_size"] and profiler.status_to_dict() == {"model_size": 7}
    assert profiler.compute_status("model_size", batch_size=8) == 7 and profiler.native_model.runs == 0


def test_compare_and_logging(profiler):
    records = []

    class Capture(logging.Handler):
        def emit(self, record):
            records.append((record.levelname, record.getMessage()))

    log = logging.getLogger("test-profiler")
    log.setLevel(logging.DEBUG)
    log.addHandler(Capture())
    log.propagate = False
    setLogger(log)
    try:
        ref = profiler.clone(model=Native(40))
        ref.name = "Reference Model"
        result = profiler.compare(ref, print_mode="info", short_print=True)
        assert result["model_size"] == (10, 40)
        assert records[-1][0] == "INFO" and records[-1][1].startswith("ref vs Reference Model, batch of 1: model_size=10 params")
        assert ref.status_get("model_size") == 40
        profiler.compute_network_status(print_mode="debug")
        assert records[-1][0] == "DEBUG" and records[-1][1].startswith("Status of ref:")
    finally:
        setLogger(logging.getLogger("halvorin.profiler"))


def batch_timer(kind, asked):
    """An "execution_time" function whose figure is the model's size times the batch size it was asked at: a
    user's plain function, or the package's, which times both models side by side."""
    if kind == "plain":
        def execution_time(native_model, data_splits, device=Device.CPU, batch_size=1):
            asked.append((native_model.size, batch_size))
            return float(native_model.size * batch_size)
        return execution_time

    def prepare(native_model, data_splits, batch_size, device):
        asked.append((native_model.size, batch_size))
        return lambda: counting(native_model)
    return ComputeExecutionTime(prepare, repeat=1, warmup=0)


@pytest.mark.parametrize("kind", ["plain", "side by side"])
def test_a_comparison_takes_both_times_at_one_batch_size_and_says_which(kind, caplog):
    asked = []
    functions = [ComputeModelSize(lambda m: m.size), batch_timer(kind, asked)]
    reference = Profiler(Native(4), name="Reference Model", functions=functions)
    reference.compute_network_status(batch_size=64)
    # The second best as a search kept it: timed at a batch of one.
    second = Profiler(Native(1), name="Second Model", functions=functions)
    second.compute_network_status()
    assert second.batch_size_of("execution_time") == 1 and second.batch_size_of("model_size") is None
    caplog.set_level(logging.INFO, logger="halvorin.profiler")
    asked.clear()
    result = second.compare(reference, batch_size=64, print_mode="info", short_print=True)
    assert (1, 64) in asked and second.batch_size_of("execution_time") == reference.batch_size_of("execution_time") \
        == 64
    if kind == "plain":
        assert result["execution_time"] == (64.0, 256.0) and asked == [(1, 64)]   # the reference's figure holds
    assert caplog.records[-1].getMessage().startswith("Second Model vs Reference Model, batch of 64: model_size=1")
    # The best model's own comparison, its time taken at the reference's batch size: nothing is taken again,
    # and with no batch size asked, the comparison stands at the reference's.
    best = Profiler(Native(2), name="Optimized Model", functions=functions)
    best.compute_network_status(batch_size=64)
    asked.clear()
    best.compare(reference, recompute=False, print_mode="info", short_print=True)
    assert asked == [] and caplog.records[-1].getMessage().startswith("Optimized Model vs Reference Model, batch of 64")


def test_average_aggregator():
    agg = AverageAggregator()
    with pytest.raises(RuntimeError):
        agg.get()
    assert agg.get_sum() == 0
    for v in (1.0, 2.0, 6.0):
        agg.update(v)
    assert agg.get() == 3.0 and agg.get_sum() == 9.0 and agg.get() == 3.0
    back = pickle.loads(pickle.dumps(agg))
    assert back.get() == 3.0


# Each step: values to add, then what get() gives (an exception class when it raises) and get_sum().
WINDOWS = [
    ([], RuntimeError, 0),        # nothing ever added
    ([1.0, 2.0], 1.5, 3.0),       # the first window: since construction
    ([6.0], 6.0, 9.0),            # a new window, not the mean of the whole run
    ([], 6.0, 9.0),               # an empty window gives the previous mean again
    ([], 6.0, 9.0),
    ([2.0, 4.0, 0.0], 2.0, 15.0),
    ([float("nan")], "nan", "nan"),  # a NaN spoils its own window ...
    ([1.0, 3.0], 2.0, "nan"),        # ... and the total, not the next window
]


def test_average_aggregator_windows():
    agg = AverageAggregator()
    for values, mean, total in WINDOWS:
        for v in values:
            agg.update(v)
        if isinstance(mean, type):
            with pytest.raises(mean):
                agg.get()
        elif mean == "nan":
            assert math.isnan(agg.get())
        else:
            assert agg.get() == mean
        assert math.isnan(agg.get_sum()) if total == "nan" else agg.get_sum() == total
    assert len(agg) == 9


def test_average_aggregator_window_survives_pickling():
    agg = AverageAggregator()
    agg.update(1.0)
    agg.get()
    agg.update(3.0)
    back = pickle.loads(pickle.dumps(agg))
    assert back.get() == 3.0 and back.get_sum() == 4.0 and back.get() == 3.0
    # One written before windows existed: its open window is everything it was given.
    old = AverageAggregator.__new__(AverageAggregator)
    old.__setstate__({"_sum": 6.0, "_count": 3})
    assert old.get() == 2.0 and old.get_sum() == 6.0


def test_an_inference_time_taken_on_part_of_a_split_is_scaled_to_the_whole_split():
    def quarter(native, loader, device):
        time.sleep(0.05)
        return 0.25  # the share of the split the pass went over

    timed = Profiler(Native(10), {"test": ["a"]}, functions=[ComputeInferenceTime(quarter)])
    assert 0.2 <= timed.compute_status("inference_time") < 2.0
