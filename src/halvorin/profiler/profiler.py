"""The profiler attached to a model: it runs registered profiling functions,
keeps their results (the model's *status*) and compares it with another
profiler's.

A profiling function computes one status key. It is any callable
``f(native_model, data_splits, device=..., batch_size=...)``; its status key is
its ``status_key`` attribute (or, for a plain function, its ``__name__``) and
its unit its ``unit_name`` attribute (empty when absent). The package's own:

- ``ComputeEvalMetric`` -> "eval_metric" (the user's evaluation function on one split);
- ``ComputeModelSize`` -> "model_size" (a count the framework supplies, the parameter count);
- ``ComputeExecutionTime`` -> "execution_time" (median time of one forward pass of one batch, on the CPU
  clock of the thread that runs it);
- ``ComputeInferenceTime`` -> "inference_time" (wall time of one forward pass over a whole split, or of a pass
  over its first batches scaled to the whole split).

Times are measured around forward passes that the framework's callbacks run: a
model's time on the thread's CPU clock, which a busy neighbour cannot stretch
(see :mod:`halvorin.profiler.side_by_side`), and the pass over a split, which
only estimates how long a search will take, on the wall clock. This stand-in
measures on the CPU only.

``compare`` times a model against the other side by side (see
:mod:`halvorin.profiler.side_by_side`) when its "execution_time" function can:
both "execution_time" figures are then the ones taken in those same rounds, and
the ratio with its spread is the profiler's ``side_by_side``; a third model
handed as ``beside`` (the second best) is timed in a quarter of the same
rounds, against the same readings of the other model. A search step's
comparison (``final=False``) takes no time at all: its time decides nothing, and
the rounds were a tenth of the demo's "latency" run, a lone timing of each
candidate most of a second of a ResNet's run; its line in the run log shows a
time only where the model holds one. A function marked
``on_demand`` (the package's "inference_time", a pass over a split) is
computed only when its key is asked for by name, not by every comparison.

A figure of one batch ("execution_time", and any function not marked
``batch_free``) stands for the batch size it was taken at: asked at another, it
is taken again, and a comparison sets both models' figures at one batch size,
which its line states ("Second Model vs Reference Model, batch of 64: ...").
"""
import time

from halvorin.profiler.device import Device, DeviceNotSupportedError
from halvorin.profiler.formatter import get_logger
from halvorin.profiler.side_by_side import measure_alone, measure_side_by_side

__all__ = ["Profiler", "AverageAggregator", "ComputeEvalMetric", "ComputeModelSize", "ComputeExecutionTime",
           "ComputeInferenceTime", "status_key_of"]


def status_key_of(function):
    """The status key a profiling function computes."""
    key = getattr(function, "status_key", None)
    if key is None:
        key = getattr(function, "__name__", None)
    if not isinstance(key, str) or not key:
        raise TypeError("A profiler function needs a 'status_key' (or a name): {!r}".format(function))
    return key


def _unit_of(function):
    return getattr(function, "unit_name", "") or ""


def _check_cpu(device):
    if Device(device) is not Device.CPU:
        raise DeviceNotSupportedError("This profiler measures on the CPU only, not on {}".format(Device(device).value))


class AverageAggregator:
    """Mean of the values given to :meth:`update`, window by window; picklable.

    Each :meth:`get` closes a window: it returns the mean of the values added
    since the previous ``get`` (since construction for the first one), so that a
    tracker that reads it once per epoch publishes that epoch's mean. A window
    with no new value gives the previous mean again; ``get`` raises
    ``RuntimeError`` only while no value was ever added. :meth:`get_sum` is the
    total of every value since construction, whatever ``get`` did.

    ======================  ==============================
    calls                   result
    ======================  ==============================
    ``get()``               RuntimeError (nothing added)
    1, 2, ``get()``         1.5
    6, ``get()``            6 (the window restarted)
    ``get()``               6 (empty window: previous mean)
    ``get_sum()``           9 (since construction)
    ======================  ==============================
    """

    def __init__(self):
        self._sum = 0
        self._count = 0
        # The window is summed on its own rather than as a difference of totals: a
        # NaN or an infinity once added would make every later difference NaN.
        self._window_sum = 0
        self._window_count = 0
        self._last_mean = None

    def update(self, value):
        self._sum = self._sum + value
        self._count += 1
        self._window_sum = self._window_sum + value
        self._window_count += 1

    def get(self):
        """The mean of the values added since the previous call; see the class."""
        if self._window_count:
            self._last_mean = self._window_sum / self._window_count
            self._window_sum = 0
            self._window_count = 0
        elif self._last_mean is None:
            raise RuntimeError("AverageAggregator has no value to average")
        return self._last_mean

    def get_sum(self):
        """The sum of every value added since construction."""
        return self._sum

    def __setstate__(self, state):
        # An aggregator pickled before windows existed holds only the running
        # totals: its open window is everything it was given.
        state.setdefault("_window_sum", state.get("_sum", 0))
        state.setdefault("_window_count", state.get("_count", 0))
        state.setdefault("_last_mean", None)
        self.__dict__.update(state)

    def __len__(self):
        return self._count

    def __repr__(self):
        return "AverageAggregator(count={}, sum={})".format(self._count, self._sum)


class ComputeEvalMetric:
    """The evaluation metric: ``func(native_model, data_splits[default_split], device=...)``.

    A dictionary result is read at ``key``; any other result is the metric itself.
    """

    status_key = "eval_metric"
    batch_free = True   # one figure whatever the batch size

    def __init__(self, func, default_split="test", key=None, unit_name=""):
        self.func = func
        self.default_split = default_split
        self.key = key
        self.unit_name = unit_name if unit_name is not None else ""

    def __call__(self, native_model, data_splits, device=Device.CPU, batch_size=None):
        if self.func is None:
            raise ValueError("No evaluation function was given to compute the evaluation metric")
        try:
            loader = data_splits[self.default_split]
        except (KeyError, TypeError):
            raise KeyError("The evaluation split '{}' is not among the data splits".format(self.default_split)) \
                from None
        result = self.func(native_model, loader, device=device)
        if isinstance(result, dict):
            if self.key is None and len(result) == 1:
                return next(iter(result.values()))
            if self.key not in result:
                raise KeyError("The evaluation function gave no value under '{}' (it gave {})".format(
                    self.key, sorted(result)))
            return result[self.key]
        return result

    def __repr__(self):
        return "ComputeEvalMetric(split={!r}, key={!r})".format(self.default_split, self.key)


class ComputeModelSize:
    """The model's size as ``count(native_model)`` (the framework counts parameters)."""

    status_key = "model_size"
    unit_name = "params"
    batch_free = True   # one figure whatever the batch size

    def __init__(self, count):
        self.count = count

    def __call__(self, native_model, data_splits, device=Device.CPU, batch_size=1):
        return self.count(native_model)


class ComputeExecutionTime:
    """Median milliseconds of one forward pass of one batch, on the clock of the
    thread that runs it (as :mod:`halvorin.profiler.side_by_side` explains).

    ``prepare(native_model, data_splits, batch_size, device)`` makes the inputs and
    returns a callable without arguments that runs one forward pass: only that
    call is timed. When the callable is also a context manager, it is entered once
    around the passes and gives the pass to time with nothing around it (see
    ``halvorin.profiler.side_by_side.bare_pass``): a pass is then the model's own,
    as a user runs it. ``warmup`` runs are not counted (they tell how many passes
    make one reading); the median of ``repeat`` timed readings is. Not the mean: a
    small model's pass takes tens of microseconds, and one reading that another
    process held off its core for a few milliseconds would make the mean, and the
    latency verdict read from it, that process's.

    :meth:`side_by_side` times one model against another in the same rounds;
    ``paired`` holds its keywords for ``measure_side_by_side`` (``min_rounds``,
    ``max_spread``, ``budget``...). When ``prepare`` also has ``prepare_pair(reference_model,
    native_model, data_splits, batch_size, device)``, returning the two pass
    callables, both models run on the very same inputs; and its ``threads()``,
    when it has one, tells how many threads a pass runs on. A pass callable's
    ``samples``, when it has one, is how many samples its batch holds: the
    side-by-side time keeps it.
    """

    status_key = "execution_time"
    unit_name = "ms"

    def __init__(self, prepare, repeat=5, warmup=1, paired=None):
        if repeat < 1:
            raise ValueError("repeat must be at least 1")
        self.prepare = prepare
        self.repeat = repeat
        self.warmup = warmup
        self.paired = dict(paired or {})

    def __call__(self, native_model, data_splits, device=Device.CPU, batch_size=1):
        _check_cpu(device)
        run = self.prepare(native_model, data_splits, batch_size or 1, device)
        # Read as the side-by-side rounds read a pass, for the reasons given there.
        return 1000.0 * measure_alone(run, repeat=self.repeat, warmup=self.warmup)

    def side_by_side(self, native_model, reference_model, data_splits, device=Device.CPU, batch_size=1,
                     beside=None, **timing):
        """``native_model``'s time against ``reference_model``'s, measured side by side: a ``SideBySide``.
        ``beside``: a third native model, timed against the reference in a quarter of the same rounds (the
        result's ``beside``). ``timing``: keywords of ``measure_side_by_side`` over ``paired``."""
        _check_cpu(device)
        batch_size = batch_size or 1
        run_reference, run_candidate = self._passes(reference_model, native_model, data_splits, batch_size, device)
        run_beside = None
        if beside is not None:
            _, run_beside = self._passes(reference_model, beside, data_splits, batch_size, device)
        options = dict(self.paired, **timing)
        threads = getattr(self.prepare, "threads", None)
        if callable(threads):
            options.setdefault("threads", threads())
        timing = measure_side_by_side(run_reference, run_candidate, warmup=self.warmup, beside=run_beside,
                                      **options)
        timing.samples = getattr(run_reference, "samples", None)
        if timing.beside is not None:
            timing.beside.samples = timing.samples
        return timing

    def _passes(self, reference_model, native_model, data_splits, batch_size, device):
        """The pass callables of both models, on the very same inputs where ``prepare`` can make them."""
        pair = getattr(self.prepare, "prepare_pair", None)
        if pair is not None:
            return pair(reference_model, native_model, data_splits, batch_size, device)
        return (self.prepare(reference_model, data_splits, batch_size, device),
                self.prepare(native_model, data_splits, batch_size, device))


class ComputeInferenceTime:
    """Seconds that a forward pass over one split takes, as ``run_split(native_model, loader, device)`` runs it.

    ``run_split`` may pass over part of the split only (its first batches) and return
    the share of the split it passed over: the time is then that pass's, scaled to the
    whole split. A ``run_split`` that returns nothing passed over all of it.

    The split is ``split`` when the data splits hold it, else the first split.
    It is computed on demand only (``compute_status("inference_time")``): the
    plans read it of the reference, for their time estimates, and a pass for every
    candidate they compare would be time spent for nothing.
    """

    status_key = "inference_time"
    unit_name = "s"
    on_demand = True
    batch_free = True   # one figure whatever the batch size

    def __init__(self, run_split, split="test"):
        self.run_split = run_split
        self.split = split

    def __call__(self, native_model, data_splits, device=Device.CPU, batch_size=None):
        _check_cpu(device)
        if not data_splits:
            raise ValueError("Inference time needs at least one data split")
        loader = data_splits[self.split] if self.split in data_splits else next(iter(data_splits.values()))
        start = time.perf_counter()
        share = self.run_split(native_model, loader, device)
        elapsed = time.perf_counter() - start
        return elapsed / share if share else elapsed


class Profiler:
    """Measures one native model through its registered profiling functions.

    The status (the results) is kept per key until ``recompute`` asks again or a
    function of that key is registered anew.
    """

    def __init__(self, native_model, data_splits=None, name=None, functions=()):
        self.native_model = native_model
        self.data_splits = data_splits if data_splits is not None else {}
        self.name = name
        self._functions = {}
        self._status = {}
        # The batch size each figure of the status was taken at.
        self._batch_sizes = {}
        # The last side-by-side time against another model (a SideBySide), and that model's profiler.
        self.side_by_side = None
        self.side_by_side_reference = None
        # Whether a status taken without recomputing leaves the time out (see compare's ``final``).
        self._time_waived = False
        for function in functions:
            self.register_profiler_function(function)

    # -- functions and keys
    def register_profiler_function(self, function, override=False):
        if not callable(function):
            raise TypeError("A profiler function must be callable: {!r}".format(function))
        key = status_key_of(function)
        if key in self._functions and not override:
            raise ValueError("A profiler function for '{}' is already registered; pass override=True to "
                             "replace it".format(key))
        self._functions[key] = function
        self._status.pop(key, None)
        if key == "execution_time":
            self.side_by_side = self.side_by_side_reference = None
            self._time_waived = False

    def status_keys(self):
        return tuple(self._functions)

    def profiler_function(self, key):
        """The function registered for ``key``, or None."""
        return self._functions.get(key)

    def status_contains(self, key):
        return key in self._functions

    # -- measuring
    def _sizes(self):
        # A profiler pickled before batch sizes were kept holds none.
        return self.__dict__.setdefault("_batch_sizes", {})

    def batch_size_of(self, key):
        """The batch size the figure of ``key`` was taken at; None when it was not taken, or holds for any."""
        if key not in self._status or getattr(self._functions.get(key), "batch_free", False):
            return None
        return self._sizes().get(key)

    def _taken_at_other_size(self, key, batch_size):
        """Whether the figure of ``key`` stands for another batch size than ``batch_size`` (None: any)."""
        taken = self.batch_size_of(key)
        return batch_size is not None and taken is not None and taken != batch_size

    def compute_status(self, key, device=Device.CPU, batch_size=None, recompute=False):
        """The figure of ``key``, taken now when ``recompute`` asks, when it was not taken yet, or when it was
        taken at another batch size than ``batch_size`` (None: the one it was taken at, else 1)."""
        if key not in self._functions:
            raise KeyError("No profiler function computes '{}' (status keys: {})".format(key, self.status_keys()))
        if recompute or key not in self._status or self._taken_at_other_size(key, batch_size):
            asked = batch_size if batch_size is not None else self._sizes().get(key, 1)
            self._status[key] = self._functions[key](self.native_model, self.data_splits, device=device,
                                                     batch_size=asked)
            self._sizes()[key] = asked
            if key == "execution_time":
                self._time_waived = False
        return self._status[key]

    def compute_network_status(self, device=Device.CPU, print_mode=None, recompute=False, short_print=False,
                               batch_size=None, timed=True):
        """Takes the figures of every key (again where ``recompute``) and gives the status. ``timed`` false
        leaves the time out and waives it as a search step's comparison does: a model whose time is only ever
        compared side by side (the reference of a run) pays no lone timing that the side-by-side rounds would
        take again; its time is taken where it is asked for by name, or side by side."""
        keys = self._functions
        if not timed and "execution_time" in self._functions:
            keys = [key for key in self._functions if key != "execution_time"]
            self._status.pop("execution_time", None)
            self._time_waived = True
        self._compute_keys(keys, device, batch_size, recompute)
        status = self.status_to_dict()
        if print_mode:
            self._log(print_mode, self._format_status(status, short_print))
        return status

    def hold_status(self, figures):
        """Holds ``figures`` (key: value), measured elsewhere on this very model, as its status: only those of
        keys whose figure holds at any batch size (a time stands for the batch it was taken at) and that a
        function of this profiler computes. Returns the keys held."""
        held = []
        for key, value in dict(figures).items():
            if getattr(self._functions.get(key), "batch_free", False):
                self._status[key] = value
                held.append(key)
        return held

    def status_get(self, key):
        try:
            return self._status[key]
        except KeyError:
            raise KeyError("'{}' has not been computed for {}".format(key, self._label())) from None

    def status_to_dict(self):
        return {key: self._status[key] for key in self._functions if key in self._status}

    def compare(self, other, device=Device.CPU, recompute=False, print_mode="debug", short_print=False,
                batch_size=None, final=True, timing=None, beside=None):
        """Measures this model (and the other when needed) and shows both statuses side by side, their figures of
        one batch taken at one batch size: ``batch_size``, else the one the other model's time was taken at.

        Returns, per status key of this profiler, the pair (this value, other value);
        the other value is None when the other profiler has no such key. When this
        model's time is measured (``recompute``, or not measured yet) and both
        profilers time models, the two times are taken side by side: both
        "execution_time" figures become the ones of those rounds, and
        ``side_by_side`` holds the ratio with its spread. ``final`` false (a
        search step's comparison, which decides nothing on the time) takes no
        time of this model: the pair holds its time only where one taken at
        that batch size is held (``recompute`` drops it), and a status taken
        later without recomputing takes none either, until the time is asked
        for by name or taken side by side. ``timing``: keywords for
        the side-by-side timing (``measure_side_by_side``'s), over the
        "execution_time" function's own; given, the two times are taken side by
        side even where this model's own time at that batch size is held (its
        other figures are not taken again). ``beside``: a third model's
        profiler, whose model is timed against the other's in a quarter of the
        same rounds: its "execution_time" and ``side_by_side`` become those
        (its other figures are neither taken nor shown here); a later
        comparison of it with ``other`` that asks for no recomputation shows
        them.
        """
        if batch_size is None:
            batch_size = (other.batch_size_of("execution_time") if isinstance(other, Profiler) else None) or \
                self.batch_size_of("execution_time") or 1
        paired = final and self._pairs_with(other) and (recompute or timing is not None or
                                                        "execution_time" not in self._status or
                                                        self._taken_at_other_size("execution_time", batch_size))
        untimed = not final and "execution_time" in self._functions
        if untimed and (recompute or self._taken_at_other_size("execution_time", batch_size)):
            # A time held from before stands for other weights or another batch.
            self._status.pop("execution_time", None)
        if untimed and "execution_time" not in self._status:
            # Nor does a status taken of the step's model later (the second best's tracker reads its metric
            # and size): its time is taken where it is asked for by name, or side by side.
            self._time_waived = True
        # When paired, both times are taken in the same rounds below, not each on its own; a search step's
        # comparison takes none.
        self._compute_keys([k for k in self._functions if not ((paired or untimed) and k == "execution_time")],
                           device, batch_size, recompute)
        if not paired:
            if final and isinstance(other, Profiler):
                # A final comparison shows both times: the other's, waived until now, is taken as this one's is.
                other._time_waived = False
            theirs = other.compute_network_status(device=device, recompute=False, batch_size=batch_size)
        else:
            other._compute_keys([k for k in other._functions if k != "execution_time"], device, batch_size, False)
            third = beside if isinstance(beside, Profiler) and beside._pairs_with(other) and \
                beside.native_model is not self.native_model else None
            timing = self._functions["execution_time"].side_by_side(
                self.native_model, other.native_model, self.data_splits, device=device, batch_size=batch_size,
                beside=None if third is None else third.native_model, **dict(timing or {}))
            self._hold_timing(timing, other, batch_size)
            if third is not None and timing.beside is not None:
                timing.beside.host = self._label()
                third._hold_timing(timing.beside, other, batch_size)  # the other's time is the rounds' own
            theirs = other.status_to_dict()
        mine = self.status_to_dict()
        result = {key: (value, theirs.get(key)) for key, value in mine.items()}
        if print_mode:
            self._log(print_mode, self._format_comparison(other, result, short_print, batch_size))
        return result

    def _hold_timing(self, timing, other, batch_size):
        """This model's time is the one taken beside ``other``'s, and so is the other's: a figure taken minutes
        earlier would compare the machine's load then with its load now. A third model's timing gives the same
        time of the other as the rounds it shared."""
        self._status["execution_time"] = timing.candidate_ms
        other._status["execution_time"] = timing.reference_ms
        self._time_waived = other._time_waived = False
        self._sizes()["execution_time"] = other._sizes()["execution_time"] = batch_size
        self.side_by_side, self.side_by_side_reference = timing, other

    def _compute_keys(self, keys, device, batch_size, recompute):
        waived = self.__dict__.get("_time_waived", False) and not recompute
        for key in keys:
            if waived and key == "execution_time":
                continue
            # An on-demand key is measured again only once something asked for it.
            if key in self._status or not getattr(self._functions[key], "on_demand", False):
                self.compute_status(key, device=device, batch_size=batch_size, recompute=recompute)

    def _pairs_with(self, other):
        """Whether this model's time can be taken side by side with ``other``'s."""
        function = self._functions.get("execution_time")
        return (isinstance(other, Profiler) and other is not self and other.native_model is not self.native_model
                and callable(getattr(function, "side_by_side", None))
                and other._functions.get("execution_time") is not None)

    def clone(self, model=None, retain_status=False):
        """A profiler of the same functions for ``model`` (this profiler's model when none)."""
        copy = Profiler(self.native_model if model is None else model, self.data_splits, self.name)
        copy._functions = dict(self._functions)
        if retain_status:
            copy._status = dict(self._status)
            copy._batch_sizes = dict(self._sizes())
            copy.side_by_side, copy.side_by_side_reference = self.side_by_side, self.side_by_side_reference
        return copy

    # -- text
    def _label(self):
        return self.name if self.name is not None else "model"

    def _unit(self, key):
        unit = _unit_of(self._functions.get(key))
        return " " + unit if unit else ""

    @staticmethod
    def _number(value):
        return "{:.4g}".format(value) if isinstance(value, float) else str(value)

    def _format_status(self, status, short_print):
        parts = ["{}={}{}".format(k, self._number(v), self._unit(k)) for k, v in status.items()]
        if short_print:
            return "{}: {}".format(self._label(), ", ".join(parts))
        return "\n".join(["Status of {}:".format(self._label())] + ["  " + p for p in parts])

    def _format_comparison(self, other, result, short_print, batch_size=None):
        parts = ["{}={}{} (vs {})".format(k, self._number(a), self._unit(k), "n/a" if b is None else self._number(b))
                 for k, (a, b) in result.items()]
        if self.side_by_side is not None and self.side_by_side_reference is other and "execution_time" in result:
            parts.append("time {}".format(self.side_by_side))
        head = "{} vs {}".format(self._label(), other._label() if isinstance(other, Profiler) else other)
        # The batch size the figures of one batch stand for, where the line shows one.
        if batch_size is not None and any(self.batch_size_of(k) is not None for k in result):
            head += ", batch of {}".format(batch_size)
        if short_print:
            return "{}: {}".format(head, ", ".join(parts))
        return "\n".join([head + ":"] + ["  " + p for p in parts])

    @staticmethod
    def _log(print_mode, text):
        level = str(print_mode).lower()
        logger = get_logger()
        getattr(logger, level, logger.info)(text)

    def __repr__(self):
        return "<Profiler {} keys={}>".format(self._label(), list(self._functions))
