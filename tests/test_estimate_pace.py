"""The search's time as the console says it again, on the README's tuned "compression" configuration (batch-norm
folding, the deep search, 127 cooking temperatures, a fine-tuning after each factorisation), run as a user runs
it. The timings are scripted: the run's clock moves only when a training batch is drawn, one second a batch, and
an epoch was timed at a tenth of that before the search, as a machine that slows once the search starts would
time it. So every figure is the same on any machine, and the truth it is judged against is the same clock.

The model is an MLP of eight hidden layers, each factorised (SVD) and fine-tuned for one epoch in the first step;
its metric is its size (whether it keeps a share of the reference's parameters), so the path of the search is
the same wherever it runs."""
import logging
import re
from types import SimpleNamespace

import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset, default_collate

from halvorin.profiler import profiler, side_by_side
from zorvat import Zorvat, composer, search_estimate
from zorvat.training.training import InternalTrainer
from zorvat_torch.framework import TorchFramework

from helpers.helper_doubles import digits_arrays
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401

pytestmark = [pytest.mark.usefixtures("one_torch_thread"),
              pytest.mark.filterwarnings("ignore::DeprecationWarning"),
              pytest.mark.filterwarnings("ignore::UserWarning")]

BATCHES = 2        # a training epoch: two batches of the "train" split, one second each on the run's clock
HIDDEN, WIDTH = 8, 256


@pytest.fixture
def clock(monkeypatch):
    """The run's clock: the search's estimate and the composer's timing read it; a training batch moves it."""
    now = [0.0]
    monkeypatch.setattr(search_estimate, "monotonic", lambda: now[0])
    monkeypatch.setattr(composer, "perf_counter", lambda: now[0])
    # An epoch timed before the search: a tenth of what it takes once the search runs.
    monkeypatch.setattr(InternalTrainer, "time_train", lambda self, model: 0.1 * BATCHES)
    # Nothing the run reads of the machine may reach the figures either. The reference's pass over "test", which
    # prices each evaluation in timed epochs, is timed on the run's clock (where it takes no time: it draws no
    # training batch), and the load that widens the epoch's range is a quiet machine's. On a busy machine a real
    # pass of a tenth of a second counted as half a scripted epoch each time a training evaluates.
    monkeypatch.setattr(profiler, "time", SimpleNamespace(perf_counter=lambda: now[0]))
    monkeypatch.setattr(side_by_side, "busy_from_load", lambda threads, reading=None: 0.0)
    return now


def splits(clock):
    def drawn(samples):
        clock[0] += 1.0
        return default_collate(samples)
    images, target = digits_arrays()
    x, y = torch.tensor(images, dtype=torch.float32).reshape(-1, 64), torch.tensor(target)
    return {"train": DataLoader(TensorDataset(x[:64], y[:64]), batch_size=64 // BATCHES, collate_fn=drawn),
            "test": DataLoader(TensorDataset(x[1024:1088], y[1024:1088]), batch_size=64)}


def mlp():
    torch.manual_seed(0)
    layers = [nn.Linear(64, WIDTH), nn.ReLU()]
    for _ in range(HIDDEN):
        layers += [nn.Linear(WIDTH, WIDTH), nn.ReLU()]
    return nn.Sequential(*layers, nn.Linear(WIDTH, 10)).eval()


def kept_share(share, reference):
    """A metric that only the model's size decides: 1 while it keeps `share` of the reference's parameters, else
    0.5 (below any target), or, with share None, the share itself."""
    full = sum(p.numel() for p in reference.parameters())

    def metric(native, loader, device=None):
        kept = sum(p.numel() for p in native.parameters()) / full
        return kept if share is None else (1.0 if kept >= share else 0.5)
    return metric


def tuned_run(clock, tmp_path, threshold, share, delta):
    """The tuned search's console, each line with the run's clock when it was said."""
    native = mlp()
    lines = []

    class Said(logging.Handler):
        def emit(self, record):
            if record.levelno > logging.DEBUG:
                lines.append((clock[0], record.getMessage()))
    config = {"optimization": "compression", "delta": delta,
              "export": {"format": "native", "kwargs": {"root_path": str(tmp_path)}},
              "full_trainer": {"epochs": 2, "eval_skip": 0, "early_stopping_patience": 2},
              "finetune_policy": {"loop_params": {"epochs": 1}, "kwargs": {"threshold": threshold}},
              "bn_fusion": True, "deepsearch": True, "bsc": {"temperature_resolution": 127},
              "bsd": {"linear_rank_estimator": 0.2}}
    handler = Said()
    logging.getLogger("zorvat").addHandler(handler)
    try:
        Zorvat(TorchFramework(), splits(clock), native, config, eval_func=kept_share(share, native)).run()
    finally:
        logging.getLogger("zorvat").removeHandler(handler)
    return lines


def seconds(text):
    return [int(h) * 3600 + int(m) * 60 + int(s) for h, m, s in re.findall(r"(\d+):(\d\d):(\d\d)", text)]


def judged(lines):
    """Each estimate said after the first: (its "in all" and "from now" ends, the real search and what was then
    left); and whether one came at or after the search's last step line."""
    estimates = [n for n, (_, text) in enumerate(lines) if text.startswith("Estimated time of the search")]
    steps = [n for n, (_, text) in enumerate(lines) if text.startswith("Step ")]
    start, end = lines[estimates[0]][0], lines[steps[-1]][0]
    rows = []
    for n in estimates[1:]:
        at, text = lines[n]
        figures = seconds(text.split(" (the steps to come")[0])
        in_all, from_now = (figures[:2], figures[2:]) if len(figures) == 4 else ([figures[0]] * 2, [figures[1]] * 2)
        rows.append((in_all, from_now, end - start, end - at))
    return rows, estimates[-1] > steps[-1]


def holds(bounds, real):
    """A figure (or a range) within twice the real time either way."""
    return real / 2 <= bounds[1] and bounds[0] <= real * 2


# The first step fine-tunes after each of the 8 factorisations and trains (18 s) and ends the first phase; each
# cooking step trains its 2 epochs (4 s). Priced at the first step's pace, the 7 cooking steps to come would be
# 126 s where they take 16 s of training: the time said again counts their epochs. The same search without a
# fine-tuning between factorisations still holds.
@pytest.mark.parametrize("threshold", [1.0, 0.0], ids=["fine-tuning after each factorisation", "no fine-tuning"])
def test_the_tuned_deep_search_says_its_time_again_within_twice_the_truth(clock, tmp_path, threshold):
    lines = tuned_run(clock, tmp_path, threshold, share=0.2, delta=0.1)
    rows, after_last = judged(lines)
    assert not after_last
    # Said again or not: the cooking steps' size gate may skip every one of them, so the time the first step
    # leaves reaches down to none of theirs and need not move beyond twice the first line; unsaid, that line holds.
    estimates = [text for _, text in lines if text.startswith("Estimated time of the search")]
    steps = [at for at, text in lines if text.startswith("Step ")]
    start = next(at for at, text in lines if text.startswith("Estimated time of the search"))
    first = seconds(estimates[0].split(" (d, hh:mm:ss)")[0])
    assert rows or holds((first[0], first[-1]), steps[-1] - start), lines
    for in_all, from_now, real, left in rows:
        assert holds(in_all, real) and holds(from_now, left), (in_all, from_now, real, left, lines)
    assert any(text.startswith("Step 1 of at most 7: cooking temperature") for _, text in lines)


# A first phase that keeps nothing leaves the cooking nothing to cook: no cooking step is made, and no time is said
# once the factorisation search has ended (nor at or after its last step). Each probe after the first factorises
# fewer layers, and fine-tunes after fewer, than the one before it (a moves right): the time said after the first
# counts the epochs they can train, not the first step's for each.
def test_a_deep_search_whose_first_phase_keeps_nothing_says_no_time_of_a_cooking_it_does_not_make(clock, tmp_path):
    lines = tuned_run(clock, tmp_path, 1.0, share=None, delta=0.01)
    rows, after_last = judged(lines)
    assert not after_last
    assert not any("cooking temperature" in text for _, text in lines)
    assert [text for _, text in lines].count("Phase 2") == 1
    assert rows
    for in_all, from_now, real, left in rows:
        assert holds(in_all, real) and holds(from_now, left), (in_all, from_now, real, left, lines)
