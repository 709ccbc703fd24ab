"""Runs on a regression judged by its mean squared error, where lower is better
(`full_trainer.best_value: "lower"`): a small MLP on scikit-learn's friedman1,
standardised. The target lies above the reference's error, and every judgement of
a run keeps to it: each search step, the model handed back, the verdict and the
held-out warning."""
import logging
import os
import re
import sys

import numpy as np
import pytest
import torch
from sklearn.datasets import make_friedman1
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from halvorin.logging import USERINFO
from zorvat import Zorvat
from zorvat_torch.framework import TorchFramework

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench")
sys.path.insert(0, BENCH)
try:
    from squared_error import SquaredError, mse  # the benches' own: they run without the tests
finally:
    sys.path.remove(BENCH)

pytestmark = [pytest.mark.usefixtures("one_thread"),
              pytest.mark.filterwarnings("ignore::DeprecationWarning"),
              pytest.mark.filterwarnings("ignore:Trying to compute SVD with n_eigenvecs")]


def friedman(shifted=False):
    """600 samples, standardised; `shifted` labels the training and decision splits with another function than
    the held-out one (a decision split that does not stand for the data)."""
    x, y = make_friedman1(n_samples=600, n_features=10, noise=0.5, random_state=0)
    x, y = (x - x.mean(0)) / x.std(0), (y - y.mean()) / y.std()
    x, y = torch.tensor(x, dtype=torch.float32), torch.tensor(y, dtype=torch.float32).unsqueeze(1)
    seen = y + 0.5 * x[:, :1] if shifted else y
    return {"train": DataLoader(TensorDataset(x[:400], seen[:400]), batch_size=50, shuffle=True,
                                generator=torch.Generator().manual_seed(0)),
            "val": DataLoader(TensorDataset(x[400:500], seen[400:500]), batch_size=100),
            "test": DataLoader(TensorDataset(x[500:], y[500:]), batch_size=100)}


def mlp():
    return nn.Sequential(nn.Linear(10, 64), nn.ReLU(), nn.Linear(64, 64), nn.ReLU(), nn.Linear(64, 64), nn.ReLU(),
                         nn.Linear(64, 64), nn.ReLU(), nn.Linear(64, 1))


@pytest.fixture(scope="module")
def one_thread():
    """A model this small trains fastest alone, the reference's training included."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


def trained(make_native, loader, epochs):
    """The weights of a new model of `make_native` after `epochs` of Adam on `loader`."""
    torch.manual_seed(0)
    native = make_native()
    optimizer = torch.optim.Adam(native.parameters(), lr=1e-2)
    for batch in [batch for _ in range(epochs) for batch in loader]:
        optimizer.zero_grad()
        SquaredError()(native, batch).backward()
        optimizer.step()
    return {k: v.clone() for k, v in native.state_dict().items()}


@pytest.fixture(scope="module")
def trained_state(one_thread):
    return trained(mlp, friedman()["train"], 40)


def reference(state):
    native = mlp()
    native.load_state_dict(state)
    return native.eval()


def regression_config(tmp_path, optimization, delta, optimizer, epochs=2, best_value="lower", **sections):
    trainer = {"optimizer": optimizer, "epochs": epochs, "eval_freq": 1, "eval_skip": 0,
               "early_stopping_patience": epochs, "eval_key": "MSE", "eval_split": "val", "best_value": best_value}
    return {"task_type": "__custom__", "optimization": optimization, "delta": delta, "full_trainer": trainer,
            "finetune_policy": {"loop_params": {**trainer, "epochs": 1}},
            "export": {"format": "native", "kwargs": {"root_path": str(tmp_path / "exports")}}, **sections}


def run(state, config, caplog, data=None):
    """One job run; returns (job, run()'s value, console lines as (level name, text))."""
    torch.manual_seed(0)
    np.random.seed(0)
    job = Zorvat(TorchFramework(), data or friedman(), reference(state), config, eval_func=mse,
                 loss_function_cls=SquaredError)
    with caplog.at_level(logging.DEBUG):
        result = job.run()
    console = [(r.levelname, r.getMessage()) for r in caplog.records if r.levelno >= USERINFO]
    return job, result, console


def summary(console):
    [block] = [text for _, text in console if text.startswith("======== Zorvat run summary")]
    return block


def decision_figures(block):
    """(reference, result, target) of the summary's line of the decision split."""
    line = re.search(r'MSE \(lower is better\) on "val", the split the decisions were made on: reference '
                     r'([\d.]+), result ([\d.]+), target ([\d.]+)', block)
    assert line, block
    return tuple(float(figure) for figure in line.groups())


@pytest.mark.parametrize("best_value, refusal", [
    ("lower", None),
    ("less", "full_trainer.best_value: 'less' (str) is not allowed; use one of 'greater', 'lower'"),
])
def test_the_direction_is_lower_or_greater_and_no_other_word(best_value, refusal, trained_state, tmp_path, caplog):
    config = regression_config(tmp_path, "custom", 0.02, {"name": "SGD", "lr": 1e-9}, epochs=1,
                               best_value=best_value,
                               custom_compression={"layers": {"2": {"operator": "l1cprune", "params": {}}}})
    job, result, console = run(trained_state, config, caplog)
    errors = [text for level, text in console if level == "ERROR"]
    if refusal is None:
        assert result is not None and not errors, errors
        # The target lies above the reference's error: delta widened by the tolerance, as for an accuracy.
        ref_mse = mse(reference(trained_state), friedman()["val"])
        assert job.conductor.config["target"] == pytest.approx(ref_mse + 0.02 * 1.1, abs=1e-6)
    else:
        assert result is None and errors[0].startswith(refusal), errors


def test_a_custom_run_that_prunes_most_of_a_layer_does_not_meet_the_target(trained_state, tmp_path, caplog):
    # A rate that trains nothing: the error of the pruned layer stays.
    config = regression_config(tmp_path, "custom", 0.02, {"name": "SGD", "lr": 1e-9}, epochs=1,
                               custom_compression={"layers": {"2": {"operator": "l1cprune",
                                                                    "params": {"ratio": 0.9}}}})
    _, result, console = run(trained_state, config, caplog)
    block = summary(console)
    ref_mse, result_mse, target = decision_figures(block)
    assert ref_mse < target < result_mse, block
    assert "Verdict: target NOT met" in block and "run() returned the model you configured" in block
    warnings = [text for level, text in console if level == "WARNING"]
    assert any(w.startswith("The result misses the target: MSE ") for w in warnings), warnings
    assert mse(result, friedman()["val"]) > target


STEP = re.compile(r"\| MSE ([\d.]+), target ([\d.]+) \| (kept: meets the target|dropped: above the target)$")


@pytest.mark.parametrize("optimization, delta, optimizer, sections", [
    ("latency", 0.02, {"name": "Adam", "lr": 1e-3}, {}),
    # Rank 2 factorisations that a slow rate cannot mend: the search drops some of its steps; then rank cooking.
    ("compression", 0.01, {"name": "SGD", "lr": 1e-4}, {"bsd": {"tucker_rank_estimator": 2}, "deepsearch": True}),
])
def test_a_search_keeps_only_steps_within_the_target_and_returns_one(optimization, delta, optimizer, sections,
                                                                     trained_state, tmp_path, caplog):
    config = regression_config(tmp_path, optimization, delta, optimizer, **sections)
    job, result, console = run(trained_state, config, caplog)
    target = job.conductor.config["target"]
    assert target > mse(reference(trained_state), friedman()["val"])
    steps = [STEP.search(text) for level, text in console if level == "USERINFO" and text.startswith("Step ")]
    judged = [step for step in steps if step]
    assert judged, console
    for step in judged:
        metric, shown_target = float(step[1]), float(step[2])
        assert shown_target == pytest.approx(target, abs=1e-4)
        assert (metric <= shown_target) is (step[3] == "kept: meets the target"), step[0]
    assert result is not None
    assert mse(result, friedman()["val"]) <= target + 1e-6
    _, result_mse, shown_target = decision_figures(summary(console))
    assert result_mse <= shown_target


def test_the_held_out_warning_says_the_error_rose_by_more_than_delta(trained_state, tmp_path, caplog):
    # Trained and judged on labels the held-out split does not share: the result meets the target on "val"
    # and is far worse on "test".
    config = regression_config(tmp_path, "custom", 0.02, {"name": "Adam", "lr": 1e-2}, epochs=10,
                               custom_compression={"layers": {"2": {"operator": "l1cprune",
                                                                    "params": {"ratio": 0.1}}}})
    _, result, console = run(trained_state, config, caplog, data=friedman(shifted=True))
    block = summary(console)
    assert "Verdict: target met" in block, block
    held_out = re.search(r'MSE on "test", held out from the decisions: reference ([\d.]+), result ([\d.]+)', block)
    ref_test, result_test = float(held_out[1]), float(held_out[2])
    assert result_test - ref_test > 0.02
    assert re.search(r'Warning: on "test", held out from the decisions, the result\'s MSE rose by [\d.]+ '
                     r'\(reference [\d.]+, result [\d.]+\), more than delta 0.02, although it met the target on '
                     r'"val"', block), block


# ------------------------------------------------------------ a small convolutional regressor


def patches():
    """600 single-channel 8 x 8 patches labelled by the mean of one fixed 3 x 3 filter's response, with noise."""
    generator = torch.Generator().manual_seed(0)
    x = torch.randn(600, 1, 8, 8, generator=generator)
    kernel = torch.randn(1, 1, 3, 3, generator=generator)
    y = 3 * nn.functional.conv2d(x, kernel, padding=1).mean(dim=(1, 2, 3)).unsqueeze(1)
    y = y + 0.1 * torch.randn(600, 1, generator=generator)
    return {"train": DataLoader(TensorDataset(x[:400], y[:400]), batch_size=50, shuffle=True,
                                generator=torch.Generator().manual_seed(0)),
            "val": DataLoader(TensorDataset(x[400:500], y[400:500]), batch_size=100),
            "test": DataLoader(TensorDataset(x[500:], y[500:]), batch_size=100)}


class ConvRegressor(nn.Module):
    """Three small convolutions and a linear head: the layer getter selects the inner two."""

    def __init__(self):
        super().__init__()
        self.c1, self.c2, self.c3 = nn.Conv2d(1, 8, 3, padding=1), nn.Conv2d(8, 16, 3, padding=1), \
            nn.Conv2d(16, 16, 3, padding=1)
        self.head = nn.Linear(16, 1)

    def forward(self, x):
        x = torch.relu(self.c3(torch.relu(self.c2(torch.relu(self.c1(x))))))
        return self.head(x.mean(dim=(2, 3)))


@pytest.fixture(scope="module")
def conv_state(one_thread):
    return trained(ConvRegressor, patches()["train"], 10)


def conv_run(state, tmp_path, caplog, level, tucker_rank, cp_rank):
    """A "compression" run at `level` whose every step meets the target (an error of up to 10 more is
    accepted), with the factorisations' ranks fixed: (step lines, parameters of the model returned)."""
    config = regression_config(tmp_path, "compression", 10.0, {"name": "Adam", "lr": 1e-3}, epochs=1, level=level,
                               bsd={"tucker_rank_estimator": tucker_rank, "cp_rank_estimator": cp_rank})
    caplog.clear()
    native = ConvRegressor()
    native.load_state_dict(state)
    torch.manual_seed(0)
    with caplog.at_level(logging.DEBUG):
        result = Zorvat(TorchFramework(), patches(), native.eval(), config, eval_func=mse,
                        loss_function_cls=SquaredError).run()
    steps = [r.getMessage() for r in caplog.records if r.levelno >= USERINFO and r.getMessage().startswith("Step ")]
    return steps, sum(p.numel() for p in result.parameters())


def parameters_of(step):
    return int(re.search(r"\| parameters ([\d,]+) ", step)[1].replace(",", ""))


def test_a_level_2_search_returns_the_smallest_model_it_kept(conv_state, tmp_path, caplog):
    # Rank 32 CP blocks hold more parameters than rank 2 Tucker blocks: the b search's CP step meets the target
    # after the a search kept the Tucker model, and is not used.
    steps, returned = conv_run(conv_state, tmp_path, caplog, 2, tucker_rank=2, cp_rank=32)
    tucker, cp = steps
    assert tucker.startswith("Step 1 of at most 5: Tucker on layers 0-1, CP on none") and \
        tucker.endswith("| kept: meets the target"), steps
    assert cp.startswith("Step 2 of at most 5: Tucker on none, CP on layers 0-1") and parameters_of(cp) > \
        parameters_of(tucker), steps
    assert cp.endswith("| not used: meets the target, but is not 5%% smaller than the best model so far (%s "
                       "parameters, step 1)" % format(parameters_of(tucker), ",")), cp
    assert returned == parameters_of(tucker)

    # Level 1 searches the Tucker model alone, and returns it as well.
    steps, returned = conv_run(conv_state, tmp_path, caplog, 1, tucker_rank=2, cp_rank=32)
    [tucker_only] = steps
    assert tucker_only.endswith("| kept: meets the target") and returned == parameters_of(tucker_only) == \
        parameters_of(tucker)

    # Rank 2 CP blocks are far smaller than rank 8 Tucker ones: the CP step is kept and returned.
    steps, returned = conv_run(conv_state, tmp_path, caplog, 2, tucker_rank=8, cp_rank=2)
    tucker, cp = steps
    assert parameters_of(cp) < 0.95 * parameters_of(tucker)
    assert all(step.endswith("| kept: meets the target") for step in steps), steps
    assert returned == parameters_of(cp)
