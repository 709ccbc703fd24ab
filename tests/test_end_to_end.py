"""Whole runs as a user makes them: `Zorvat(TorchFramework(), data, model, config).run()`
on a small CNN trained on the hand-written digits, one run per optimisation mode with
a short training budget. Each run must end without an error report, return a model
that did what its mode promises, export the reference, best and second-best models
with their pickles, and log the banner, the design-space table and its verdict."""
import logging
import os
import re

import numpy as np
import pytest
import torch
from torch.utils.data import DataLoader, TensorDataset

from zorvat import Zorvat
from zorvat_torch.framework import TorchFramework
from zorvat_torch.quantization import LSQConv2d

from helpers.helper_doubles import digits_arrays
from helpers.torch_data import accuracy
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401

pytestmark = [pytest.mark.usefixtures("one_torch_thread"),
              pytest.mark.filterwarnings("ignore::DeprecationWarning"),
              pytest.mark.filterwarnings("ignore:Trying to compute SVD with n_eigenvecs")]

DELTA = 0.05
SUCCESS = "The engine successfully optimized your reference model, enjoy!"
FAILURE = "Unfortunately Zorvat was not able to optimize the reference model"
BANNER = re.compile(r"Zorvat \S+ .* \d\d/\d\d/\d{4} \d\d:\d\d:\d\d")


def digits_cnn():
    """Module names (indices): conv 0, 3 and 7 with their batch norms at 1, 4 and 8; the linear layer at 12."""
    torch.manual_seed(0)
    return torch.nn.Sequential(
        torch.nn.Conv2d(1, 16, 3, padding=1), torch.nn.BatchNorm2d(16), torch.nn.ReLU(),
        torch.nn.Conv2d(16, 32, 3, padding=1), torch.nn.BatchNorm2d(32), torch.nn.ReLU(), torch.nn.MaxPool2d(2),
        torch.nn.Conv2d(32, 32, 3, padding=1), torch.nn.BatchNorm2d(32), torch.nn.ReLU(),
        torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(), torch.nn.Linear(32, 10))


def digits_data():
    images, target = digits_arrays()
    x = torch.tensor(images, dtype=torch.float32).unsqueeze(1)
    y = torch.tensor(target, dtype=torch.long)
    return {"train": DataLoader(TensorDataset(x[:768], y[:768]), batch_size=64, shuffle=True,
                                generator=torch.Generator().manual_seed(0)),
            "test": DataLoader(TensorDataset(x[768:1280], y[768:1280]), batch_size=256)}


@pytest.fixture(scope="module")
def trained_state():
    """The user's reference: digits_cnn trained in plain PyTorch (about 0.95 accuracy)."""
    torch.manual_seed(0)
    native, data = digits_cnn(), digits_data()
    optimizer = torch.optim.Adam(native.parameters(), lr=3e-3)
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    for _ in range(8):
        for x, y in data["train"]:
            optimizer.zero_grad()
            torch.nn.functional.cross_entropy(native(x), y).backward()
            optimizer.step()
    torch.set_num_threads(threads)
    return {k: v.detach().clone() for k, v in native.state_dict().items()}


def reference(state):
    native = digits_cnn()
    native.load_state_dict(state)
    return native.eval()


def parameters(native):
    return sum(p.numel() for p in native.parameters())


def samples(data, n=4):
    return next(iter(data["test"]))[0][:n]


def run(mode, state, tmp_path, caplog, **extra):
    """One job run; returns (job, native result, data, the run's log messages)."""
    torch.manual_seed(0)
    np.random.seed(0)
    data = digits_data()
    config = {"optimization": mode, "delta": DELTA,
              "export": {"format": "onnx", "kwargs": {"root_path": str(tmp_path)}},
              "full_trainer": {"epochs": 2, "eval_skip": 0, "early_stopping_patience": 1},
              "finetune_policy": {"loop_params": {"epochs": 1}}, **extra}
    job = Zorvat(TorchFramework(), data, reference(state), config)
    with caplog.at_level(logging.DEBUG):
        result = job.run()
    lines = [r.getMessage() for r in caplog.records]
    assert not any("Ooops" in line for line in lines), "\n".join(lines[-40:])
    assert any(BANNER.search(line) for line in lines), "no banner"
    assert any("At most steps" in line and "Target" in line for line in lines), "no design-space table"
    assert SUCCESS in lines or FAILURE in lines
    return job, result, data, lines


def assert_exports(tmp_path, names):
    found = set(os.listdir(tmp_path))
    for name in names:
        assert name + ".pkl" in found, sorted(found)


def assert_onnx_matches(path, native, inputs):
    onnx = pytest.importorskip("onnx")
    onnx.checker.check_model(str(path))
    ort = pytest.importorskip("onnxruntime")
    session = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    name = session.get_inputs()[0].name
    with torch.no_grad():
        for x in inputs:
            expected = native(x[None]).numpy()
            (got,) = session.run(None, {name: x[None].numpy()})
            np.testing.assert_allclose(got, expected, atol=1e-4, rtol=0)


def assert_pickle_reloads(path, native, inputs):
    reloaded = Zorvat.load_from_pickle(TorchFramework(), str(path), digits_cnn())
    with torch.no_grad():
        torch.testing.assert_close(reloaded.eval()(inputs), native.eval()(inputs), atol=1e-5, rtol=0)


@pytest.mark.parametrize("mode", ["compression", "latency"])
def test_a_search_returns_a_smaller_model_that_keeps_the_target(mode, trained_state, tmp_path, caplog):
    job, result, data, lines = run(mode, trained_state, tmp_path, caplog)
    assert result is not None, "\n".join(lines[-40:])
    ref = reference(trained_state)
    assert parameters(result) < parameters(ref)
    assert accuracy(result, data) >= job.conductor.config["target"] - 1e-9
    # Whether a smaller model is faster is measured: on a busy machine the engine may rightly say it
    # cannot tell, and then hands back the same model with a warning that says why.
    undecided = re.compile(r"Verdict: target kept; .* to tell whether it is faster")
    assert SUCCESS in lines or (mode == "latency" and any(undecided.search(line) for line in lines))

    names = ["ref_model", "opt_model", "second_best_model"]
    assert_exports(tmp_path, names)
    assert {n + ".onnx" for n in names} <= set(os.listdir(tmp_path))
    inputs = samples(data)
    assert_onnx_matches(tmp_path / "ref_model.onnx", ref, inputs)
    assert_onnx_matches(tmp_path / "opt_model.onnx", result, inputs)
    assert_pickle_reloads(tmp_path / "opt_model.pkl", result, inputs)


def test_the_quantization_mode_returns_lsq_layers(trained_state, tmp_path, caplog):
    job, result, data, lines = run("quantization", trained_state, tmp_path, caplog,
                                   custom_compression={"quantization_args": {}})
    assert result is not None, "\n".join(lines[-40:])
    assert any(isinstance(m, LSQConv2d) for m in result.modules())
    # The quantized best model goes to the (stand-in) runtime bundle; the reference keeps ONNX.
    assert_exports(tmp_path, ["ref_model", "opt_model"])
    assert "ref_model.onnx" in os.listdir(tmp_path) and os.path.isdir(tmp_path / "opt_model")
    assert "second_best_model.pkl" not in os.listdir(tmp_path)
    assert_pickle_reloads(tmp_path / "opt_model.pkl", result, samples(data))


def test_the_custom_mode_applies_the_layers_section(trained_state, tmp_path, caplog):
    layers = {"3": {"operator": "l2cprune", "params": {"ratio": 0.5}},
              "7": {"operator": "tucker", "params": {"rank": [16, 8]}}}
    job, result, data, lines = run("custom", trained_state, tmp_path, caplog,
                                   custom_compression={"layers": layers})
    assert result is not None, "\n".join(lines[-40:])
    assert result[3].out_channels == 16 and result[4].num_features == 16
    assert isinstance(result[7], torch.nn.Sequential) and len(result[7]) == 3
    assert result[7][0].in_channels == 16
    assert job.conductor.native_model[3].out_channels == 32  # the user's reference stays as it was
    assert_exports(tmp_path, ["ref_model", "opt_model"])
    assert "opt_model.onnx" in os.listdir(tmp_path)
    assert_pickle_reloads(tmp_path / "opt_model.pkl", result, samples(data))


def test_a_delta_beyond_what_the_accuracy_can_lose_is_refused_before_the_reference_export(trained_state, tmp_path,
                                                                                          caplog):
    data = digits_data()
    config = {"delta": 2.0, "export": {"format": "onnx", "kwargs": {"root_path": str(tmp_path)}}}
    job = Zorvat(TorchFramework(), data, reference(trained_state), config)
    with caplog.at_level(logging.INFO):
        assert job.run() is None
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert len(errors) == 1 and errors[0].startswith(
        "delta: 2.0 (float) is not allowed; the accuracy runs from 0 to 1"), errors
    job_lines = [r.getMessage() for r in caplog.records if r.name == "zorvat.job"]
    assert job_lines[-3] == f"Job with ID {job.id} finished"
    assert os.listdir(tmp_path) == []
