"""Runs that go wrong, as a user meets them through `run()`: a result is never a
failure dressed as a success. Each case runs a small real model on the digits and
checks what `run()` hands back and what the console (USERINFO and above) says."""
import errno
import logging
import os
import random
import re
import stat
import sys
import textwrap

import numpy as np
import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from halvorin.logging import USERINFO
import zorvat_torch.model
from zorvat import Zorvat
from zorvat.training import ExternalTrainingLoop
from zorvat_torch.framework import TorchFramework
from zorvat_torch.losses import accuracy

from helpers.helper_doubles import digits_arrays
from helpers.plan_doubles import cache_on, checkpoint_files  # noqa: F401  (a fixture)
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401

pytestmark = [pytest.mark.usefixtures("one_torch_thread"),
              pytest.mark.filterwarnings("ignore::DeprecationWarning"),
              pytest.mark.filterwarnings("ignore:Trying to compute SVD with n_eigenvecs")]

SHORT = {"full_trainer": {"epochs": 1, "eval_skip": 0, "early_stopping_patience": 1},
         "finetune_policy": {"loop_params": {"epochs": 1}}}
GENTLE = {**SHORT["full_trainer"], "optimizer": {"name": "SGD", "lr": 0.01}}  # keeps this net's accuracy


def three_convs():
    """No batch norm: the default trainer's learning rate is enough to make such a net diverge."""
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 16, 3, padding=1), nn.ReLU(),
                         nn.Conv2d(16, 16, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(),
                         nn.Linear(16, 10))


def pointwise_net():
    """Past its first convolution only 1x1 convolutions, which the default quantization rules keep in float."""
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 8, 1), nn.ReLU(),
                         nn.Conv2d(8, 8, 1), nn.ReLU(), nn.Conv2d(8, 8, 1), nn.ReLU(), nn.AdaptiveAvgPool2d(1),
                         nn.Flatten(), nn.Linear(8, 10))


def digits_data(train=384, test=256):
    images, target = digits_arrays()
    x = torch.tensor(images, dtype=torch.float32).unsqueeze(1)
    y = torch.tensor(target, dtype=torch.long)
    return {"train": DataLoader(TensorDataset(x[:train], y[:train]), batch_size=64, shuffle=True,
                                generator=torch.Generator().manual_seed(0)),
            "test": DataLoader(TensorDataset(x[1024:1024 + test], y[1024:1024 + test]), batch_size=256)}


def trained(make):
    torch.manual_seed(0)
    native, data = make(), digits_data()
    optimizer = torch.optim.Adam(native.parameters(), lr=1e-2)
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        for _ in range(20):
            for x, y in data["train"]:
                optimizer.zero_grad()
                nn.functional.cross_entropy(native(x), y).backward()
                optimizer.step()
    finally:
        torch.set_num_threads(threads)
    return native.eval()


@pytest.fixture(scope="module")
def convs():
    return {k: v.clone() for k, v in trained(three_convs).state_dict().items()}


def reference(state, make=three_convs):
    native = make()
    native.load_state_dict(state)
    return native.eval()


def run(native, config, tmp_path, caplog, data=None, **job_kwargs):
    """One job run (on `data`, digits_data() by default); returns (job, run()'s value, console lines as (level
    name, text))."""
    torch.manual_seed(0)
    np.random.seed(0)
    config = {"export": {"format": "onnx", "kwargs": {"root_path": str(tmp_path / "exports")}}, **SHORT, **config}
    job = Zorvat(TorchFramework(), data or digits_data(), native, config, **job_kwargs)
    with caplog.at_level(logging.DEBUG):
        result = job.run()
    console = [(r.levelname, r.getMessage()) for r in caplog.records if r.levelno >= USERINFO]
    return job, result, console


def summary(console):
    blocks = [text for _, text in console if text.startswith("======== Zorvat run summary")]
    assert len(blocks) == 1, console[-10:]
    return blocks[0]


def messages(console, level):
    return [text for name, text in console if name == level]


def finite(native):
    return all(bool(torch.isfinite(v).all()) for v in native.state_dict().values() if v.is_floating_point())


def native_export(tmp_path):
    """The quickest export: the figures these runs check do not depend on its format."""
    return {"format": "native", "kwargs": {"root_path": str(tmp_path / "exports")}}


def test_a_custom_model_whose_training_diverges_comes_back_as_configured_with_finite_weights(convs, tmp_path,
                                                                                           caplog):
    # The learning rate of a diverging training: the configured Tucker model's training ends in NaN weights, which
    # are not handed on: the model comes back as the change left it.
    config = {"optimization": "custom", "delta": 0.05,
              "custom_compression": {"layers": {"2": {"operator": "tucker", "params": {"rank": [4, 4]}}}},
              "full_trainer": {**SHORT["full_trainer"], "optimizer": {"name": "SGD", "lr": 1e6}}}
    _, result, console = run(reference(convs), config, tmp_path, caplog)
    assert isinstance(result, nn.Sequential) and type(result[2]) is not nn.Conv2d and finite(result)
    assert not messages(console, "ERROR")
    block = summary(console)
    assert "Verdict: target NOT met: its training failed" in block, block
    assert "run() returned the model you configured" in block, block
    assert "opt_model.pkl" in os.listdir(tmp_path / "exports")


def test_a_custom_model_below_the_target_is_returned_with_a_warning(convs, tmp_path, caplog):
    # The default trainer's learning rate wrecks this net without batch norm: the user still gets what they
    # configured, and is told plainly that it misses the target.
    config = {"optimization": "custom", "delta": 0.05,
              "custom_compression": {"layers": {"2": {"operator": "tucker", "params": {"rank": [4, 4]}}}}}
    job, result, console = run(reference(convs), config, tmp_path, caplog)
    assert result is not None and isinstance(result[2], nn.Sequential)
    target = job.conductor.config["target"]
    [warning] = [w for w in messages(console, "WARNING") if "misses the target" in w]
    assert re.search(r"accuracy 0\.\d{4} against the target %.4f; run\(\) returns the model you configured" % target,
                     warning), warning
    block = summary(console)
    assert "Verdict: target NOT met" in block and "run() returned the model you configured" in block
    assert "opt_model.onnx" in os.listdir(tmp_path / "exports")
    # Progress: a line per applied operator.
    assert any(text.startswith("Applied 1/1 operators") for name, text in console if name == "USERINFO"), console


def test_a_diverging_search_fails_every_step_and_says_why(convs, tmp_path, caplog):
    config = {"optimization": "latency", "delta": 0.05,
              "full_trainer": {**SHORT["full_trainer"], "optimizer": {"name": "SGD", "lr": 1e30}}}
    job, result, console = run(reference(convs), config, tmp_path, caplog)
    warnings = messages(console, "WARNING")
    assert any("diverged" in w and "'lr'" in w and "'full_trainer'" in w for w in warnings), warnings
    steps = [text for name, text in console if name == "USERINFO" and text.startswith("Step ")]
    assert steps and all(re.match(r"Step \d+ of at most \d+: pruning ratio ", s) for s in steps), steps
    assert not any(s.endswith("kept: meets the target") for s in steps), steps
    # Nothing met the target: the reference comes back unchanged, and the console says so.
    assert result is not None
    torch.testing.assert_close(result.state_dict(), reference(convs).state_dict())
    assert any("No candidate met the target" in w for w in warnings), warnings
    block = summary(console)
    assert "Verdict: target NOT met" in block and "the reference model, unchanged" in block


def changed(native):
    """Whether the configured change reached the model: layer '2' pruned (custom) or quantized."""
    return type(native[2]) is not nn.Conv2d or native[2].out_channels != 16


CHANGED_BY = {"custom": {"layers": {"2": {"operator": "l2cprune", "params": {"ratio": 0.5}}}},
              "quantization": {"quantization_args": {}}}


@pytest.mark.parametrize("fails", [True, False], ids=["evaluation gives nan", "finite"])
@pytest.mark.parametrize("mode, trained_model", [("custom", "model with the configured changes"),
                                                  ("quantization", "quantized model")])
def test_a_configured_model_whose_training_fails_never_meets_the_target(mode, trained_model, fails, convs,
                                                                         tmp_path, caplog):
    given = []

    def nan_once_in_its_training(native, loader, device=None):
        # The fine-tunes between the changes evaluate nothing: the first evaluation of the changed model is
        # one of its training's.
        if fails and changed(native) and not given:
            given.append(native)
            return {"accuracy": float("nan")}
        return accuracy(native, loader, device=device)

    config = {"optimization": mode, "delta": 0.5, "custom_compression": CHANGED_BY[mode],
              "full_trainer": {**GENTLE, "epochs": 2}}
    job, result, console = run(reference(convs), config, tmp_path, caplog, eval_func=nan_once_in_its_training)
    assert isinstance(result, nn.Sequential) and changed(result)
    block = summary(console)
    if not fails:
        assert "Verdict: target met" in block and "run() returned the optimized model" in block, block
        return
    target = job.conductor.config["target"]
    warnings = messages(console, "WARNING")
    [line] = [w for w in warnings if w.startswith("The training of the ")]
    assert re.fullmatch(r"The training of the %s failed: its evaluation after epoch 1 gave nan for test_accuracy, so "
                        r"the result does not count as meeting the target \(accuracy 0\.\d{4} against the target "
                        r"%.4f\); run\(\) returns the model you configured" % (trained_model, target), line), line
    assert "Verdict: target NOT met: its training failed" in block, block
    assert "run() returned the model you configured" in block, block


FAULT = {"fault": None, "batches": 0, "after": 6, "at": None}  # a dictionary global: the step cache does not key by it


class Faulty(nn.Sequential):
    """three_convs, and a spare weight the loss never reads. Once changed (pruned, quantized), its trainings meet
    FAULT["fault"]: a loss that turns NaN from their second batch on, or, after FAULT["after"] batches (6: their
    first epoch), the spare weight turned infinite (the loss stays finite). The search's estimate trains the
    pruned model too, so the batches count across it."""

    def __init__(self):
        super().__init__(*three_convs())
        self.spare = nn.Parameter(torch.zeros(1))

    def forward(self, x):
        out = super().forward(x)
        if self.training and changed(self) and FAULT["fault"]:
            FAULT["batches"] += 1
            if FAULT["fault"] == "loss" and FAULT["batches"] >= 2:
                return out * float("nan")
            if FAULT["fault"] == "weights" and FAULT["batches"] > FAULT["after"]:
                with torch.no_grad():
                    self.spare.fill_(float("inf"))
        return out


@pytest.fixture(scope="module")
def faulty():
    return {k: v.clone() for k, v in trained(Faulty).state_dict().items()}


def own_training(native, args):
    """A user's own training loop, as the README shows one."""
    optimizer = torch.optim.SGD(native.parameters(), lr=args["lr"])
    for _ in range(args["epochs"]):
        native.train()
        for x, y in digits_data()["train"]:
            optimizer.zero_grad()
            nn.functional.cross_entropy(native(x), y).backward()
            optimizer.step()
    return native


def one_step_latency(loop):
    """A one-step "latency" search trained by the engine's loop or by the user's own ("the user's own")."""
    config = {"optimization": "latency", "delta": 0.05, "bspu": {"steps": 1}, "full_trainer": GENTLE}
    if loop == "the user's own":
        config["external_training_loop"] = ExternalTrainingLoop(own_training,
                                                                {"epochs": 1, "validation": False, "lr": 0.01})
    return config


@pytest.mark.parametrize("loop, lowers", [
    ("the engine's", "lower the learning rate ('lr' of the 'optimizer' in 'full_trainer')"),
    ("the user's own", "lower the learning rate your training function reads from its argument set")])
def test_the_advice_for_weights_gone_infinite_names_where_the_run_sets_its_learning_rate(loop, lowers, faulty,
                                                                                        tmp_path, caplog):
    native = Faulty()
    native.load_state_dict(faulty)
    config = one_step_latency(loop)
    FAULT.update(fault="weights", batches=0, after=0)  # from the first batch of the pruned model's training
    try:
        _, _, console = run(native.eval(), config, tmp_path, caplog)
    finally:
        FAULT.update(fault=None, after=6)
    # Said by each training whose weights it finds not finite (the engine's loop after an epoch, the user's own
    # when it returns), naming them.
    lines = [w for w in messages(console, "WARNING")
             if "not finite (NaN or infinite values in 'spare' of the model (Faulty)" in w]
    assert lines, messages(console, "WARNING")
    for advice in lines:
        assert lowers in advice and ("'full_trainer'" in advice) == (loop == "the engine's"), advice


@pytest.mark.parametrize("loop", ["the engine's", "the user's own"])
def test_a_line_that_promises_progress_lines_is_said_only_where_they_follow(loop, faulty, tmp_path, caplog):
    native = Faulty()
    native.load_state_dict(faulty)
    config = one_step_latency(loop)
    _, _, console = run(native.eval(), config, tmp_path, caplog)
    shown = messages(console, "USERINFO")
    [said] = [i for i, line in enumerate(shown) if line.startswith("Each search step trains its candidate")]
    promised = '"Starting ... [0%]"' in shown[said]
    assert promised == (loop == "the engine's"), shown[said]
    assert ("Starting ... [0%]" in shown[said + 1:]) == promised, shown[said:]


@pytest.mark.parametrize("fault", ["loss", "weights", None])
def test_a_failed_step_is_not_kept_for_a_rerun_and_a_finite_one_is(fault, faulty, tmp_path, caplog, cache_on):
    # Three epochs with a loop checkpoint after each, and a target the training never reaches early.
    config = {"optimization": "latency", "delta": 0.0, "bspu": {"steps": 1},
              "full_trainer": {**GENTLE, "epochs": 3, "checkpoint": 1, "early_stopping_patience": 5}}

    def one_step(fault):
        FAULT.update(fault=fault, batches=0)
        native = Faulty()
        native.load_state_dict(faulty)
        try:
            _, _, console = run(native.eval(), config, tmp_path, caplog)
        finally:
            FAULT.update(fault=None)
        caplog.clear()
        shown = messages(console, "USERINFO")
        [step] = [line for line in shown if line.startswith("Step 1 ")]
        return step, "Starting ... [0%]" in shown[shown.index("Phase 1"):shown.index(step)]

    before = checkpoint_files()
    step, trained_it = one_step(fault)
    assert trained_it and step.endswith("failed: weights or metric not finite") == (fault is not None), step
    # A failed training leaves nothing a rerun would take up: neither its step nor its loop's checkpoints.
    assert (checkpoint_files() == before) == (fault is not None)
    rerun, trained_again = one_step(None)
    assert not rerun.endswith("failed: weights or metric not finite"), rerun
    assert trained_again == (fault is not None)  # a finite step comes back from the cache, untrained


# "latency" times an epoch on its first candidate: on a split of four batches the timing trains the whole epoch
# (three batches after a warm-up one) and meets its end, where a failed training stops. It is judged as any failed
# training, never an error of the timing's own: the step fails and the reference comes back, as in "compression",
# whose estimate times the unchanged model.
@pytest.mark.parametrize("fault", ["weights", "loss"])
@pytest.mark.parametrize("mode", ["latency", "compression"])
def test_a_training_that_fails_while_it_is_timed_fails_its_step_and_the_reference_comes_back(mode, fault, faulty,
                                                                                            tmp_path, caplog):
    native = Faulty()
    native.load_state_dict(faulty)
    config = {"optimization": mode, "delta": 0.05, "bspu": {"steps": 1}, "full_trainer": GENTLE}
    FAULT.update(fault=fault, batches=0, after=0)  # from the first batch of a changed model's training
    try:
        _, result, console = run(native.eval(), config, tmp_path, caplog, data=digits_data(train=256))
    finally:
        FAULT.update(fault=None, after=6)
    assert not [text for _, text in console if "Ooops" in text or "Could not time" in text], console
    assert isinstance(result, Faulty) and not changed_anywhere(result)
    steps = [text for _, text in console if text.startswith("Step 1 ")]
    assert steps and steps[0].endswith("failed: weights or metric not finite"), steps
    # The estimate timed the failing candidate, or the reference: the timing's stop is said before the estimate.
    said = next(n for n, (_, text) in enumerate(console) if text.startswith("Estimated time of the search"))
    stopped = [text for _, text in console[:said] if text.startswith("The training stopped")]
    assert bool(stopped) == (mode == "latency"), console[:said]


@pytest.mark.parametrize("fault, why", [("loss", "its loss __loss__ became nan"),
                                         ("weights", "its weights are not finite (NaN or infinity)")])
@pytest.mark.parametrize("mode, trained_model", [("custom", "model with the configured changes"),
                                                  ("quantization", "quantized model")])
def test_a_configured_training_that_diverges_returns_the_configured_model_as_a_nan_metric_does(
        mode, trained_model, fault, why, faulty, tmp_path, caplog):
    native = Faulty()
    native.load_state_dict(faulty)
    config = {"optimization": mode, "delta": 0.5, "custom_compression": CHANGED_BY[mode],
              "full_trainer": {**GENTLE, "epochs": 2}}
    # The loss: at the second batch of the first training of the changed model (the fine-tuning after the pruning,
    # in "custom"), and of every one after it. The weights: past the first epoch of the changed model's trainings.
    FAULT.update(fault=fault, batches=0)
    try:
        job, result, console = run(native.eval(), config, tmp_path, caplog)
    finally:
        FAULT.update(fault=None)
    # The model configured, its weights those before the training that made them infinite: never NaN weights.
    assert isinstance(result, Faulty) and changed(result) and finite(result)
    assert not messages(console, "ERROR")
    shown = [text for name, text in console if name in ("USERINFO", "WARNING")]
    if mode == "custom" and fault == "loss":
        assert "The fine-tuning after operator 1 failed: its loss __loss__ became nan" in shown, shown
        assert "Fine-tuned after operator 1" not in shown
    # The closing line names the first training that failed: a fine-tuning between the changes when one did.
    fine_tunings = [w[len("The "):w.index(" failed: ")] for w in shown if w.startswith("The fine-tuning after ")]
    failed = fine_tunings[0] + " of" if fine_tunings else "training of"
    [line] = [w for w in messages(console, "WARNING") if "run() returns the model you configured" in w]
    assert line.startswith("The %s the %s failed: %s, so the result does not count as meeting the target"
                           % (failed, trained_model, why)), line
    assert line.endswith("run() returns the model you configured"), line
    block = summary(console)
    assert "Verdict: target NOT met: its training failed" in block, block
    assert "run() returned the model you configured" in block, block


# A quantized layer's step sizes are set by its first training batch: where the training that would set them
# was undone (its weights gone infinite, its loss NaN), the returned model's layer computes as a float
# convolution, and the summary says so of that layer, not that it is quantized; a training that holds sets them.
@pytest.mark.parametrize("fault", ["weights", "loss", None])
def test_the_summary_says_which_quantized_layers_compute_in_float(fault, faulty, tmp_path, caplog):
    from zorvat_torch.quantization import LSQConv2d

    native = Faulty()
    native.load_state_dict(faulty)
    config = {"optimization": "quantization", "delta": 0.5, "custom_compression": CHANGED_BY["quantization"],
              "full_trainer": {**GENTLE, "epochs": 2}, "export": native_export(tmp_path)}
    FAULT.update(fault=fault, batches=0)
    try:
        _, result, console = run(native.eval(), config, tmp_path, caplog)
    finally:
        FAULT.update(fault=None)
    unset = {name for name, m in result.named_modules() if isinstance(m, LSQConv2d) and not m.is_initialized}
    assert bool(unset) is (fault is not None)
    [line] = [text for text in summary(console).splitlines() if text.startswith("layers changed: ")]
    for name, module in result.named_modules():
        if isinstance(module, LSQConv2d):
            float_note = "quantized, 2-bit weights and inputs, but no training batch set its step sizes, so it " \
                         "computes as a float convolution"
            assert (f"'{name}' ({float_note})" in line) is (name in unset), line
            assert f"'{name}' (quantized, 2-bit weights and inputs" in line, line


class FailsAt(Faulty):
    """Faulty, whose loss is NaN at the batches FAULT["at"] (a set, counted across its trainings) once any of its
    convolutions changed."""

    def forward(self, x):
        out = nn.Sequential.forward(self, x)
        if self.training and changed_anywhere(self) and FAULT["fault"]:
            FAULT["batches"] += 1
            if FAULT["batches"] in FAULT["at"]:
                return out * float("nan")
        return out


# Two operators, each fine-tuned for 6 batches (1-6, then 7-12); the main training comes after both. Each
# fine-tuning is said, failed or done, whatever became of the one before; the closing line names the first that
# failed.
@pytest.mark.parametrize("at, failed", [
    (range(1, 10_000), (1, 2)),
    ({3}, (1,)),
    ({9}, (2,)),
    ({3, 9}, (1, 2))], ids=["every batch", "the first", "the second", "both, the trainings between going well"])
def test_every_failed_fine_tuning_of_a_model_is_said(at, failed, faulty, tmp_path, caplog):
    native = FailsAt()
    native.load_state_dict(faulty)
    config = {"optimization": "custom", "delta": 0.5, "full_trainer": {**GENTLE, "epochs": 1},
              "custom_compression": {"layers": {"2": {"operator": "l2cprune", "params": {"ratio": 0.5}},
                                                "4": {"operator": "l2cprune", "params": {"ratio": 0.5}}}}}
    FAULT.update(fault="loss", batches=0, at=set(at))
    try:
        _, result, console = run(native.eval(), config, tmp_path, caplog)
    finally:
        FAULT.update(fault=None, at=None)
    shown = [text for name, text in console if name in ("USERINFO", "WARNING")]
    for n in (1, 2):
        assert ("The fine-tuning after operator %d failed: its loss __loss__ became nan" % n in shown) is (n in failed)
        assert ("Fine-tuned after operator %d" % n in shown) is (n not in failed), shown
    [line] = [w for w in messages(console, "WARNING") if "run() returns the model you configured" in w]
    assert line.startswith("The fine-tuning after operator %d of the model with the configured changes failed: "
                           "its loss __loss__ became nan" % failed[0]), line
    assert "Verdict: target NOT met: its training failed" in summary(console)


class FailsOnce(Faulty):
    """Faulty, whose changed model's trainings meet FAULT["fault"] at one batch only, FAULT["at"] (counted across
    them): a loss of NaN there, or the spare weight turned infinite by that batch. The trainings after it go
    well."""

    def forward(self, x):
        out = nn.Sequential.forward(self, x)
        if self.training and changed_anywhere(self) and FAULT["fault"]:
            FAULT["batches"] += 1
            if FAULT["batches"] == FAULT["at"]:
                if FAULT["fault"] == "loss":
                    return out * float("nan")
                with torch.no_grad():
                    self.spare.fill_(float("inf"))
        return out


def changed_anywhere(native):
    """Any of its convolutions pruned, quantized or factorised."""
    return changed(native) or any(type(native[i]) is not nn.Conv2d for i in (0, 4))


class FineTunedOwnLoop(ExternalTrainingLoop):
    """A user's own loop with a fine-tuning of its own: a fine-tuning leaves the spare weight NaN."""

    def modify_args_for_finetuning(self, args):
        return {**args, "finetuning": True}


def own_training_that_fails_its_fine_tuning(native, args):
    own_training(native, args)
    if args.get("finetuning"):
        with torch.no_grad():
            native.spare.fill_(float("nan"))
    return native


# The fine-tuning after the first operator: of "custom"'s one pruning, batches 1-6; the main training (two epochs)
# comes after every fine-tuning. Batch 6 is the fine-tuning's last: its weights end infinite. "quantization"
# times its estimate's epoch on a quantized copy first: a warm-up batch and 5 timed ones come before.
@pytest.mark.parametrize("mode, fault, at, why", [
    ("custom", "loss", 5, "its loss __loss__ became nan"),
    ("custom", "weights", 6, "its weights are not finite (NaN or infinity)"),
    ("quantization", "loss", 6 + 5, "its loss __loss__ became nan"),
    ("quantization", "weights", 6 + 6, "its weights are not finite (NaN or infinity)"),
    ("custom", "own loop", None, "its weights are not finite (NaN or infinity)"),
    ("custom", None, None, None),
    ("quantization", None, None, None)])
def test_a_failed_fine_tuning_after_an_operator_fails_the_configured_model(mode, fault, at, why, faulty, tmp_path,
                                                                          caplog):
    native = FailsOnce()
    native.load_state_dict(faulty)
    config = {"optimization": mode, "delta": 0.5, "custom_compression": CHANGED_BY[mode],
              "full_trainer": {**GENTLE, "epochs": 2}}
    if fault == "own loop":
        config["external_training_loop"] = FineTunedOwnLoop(own_training_that_fails_its_fine_tuning,
                                                             {"epochs": 1, "validation": False, "lr": 0.01})
    FAULT.update(fault=fault if fault != "own loop" else None, batches=0, at=at)
    try:
        job, result, console = run(native.eval(), config, tmp_path, caplog)
    finally:
        FAULT.update(fault=None, at=None)
    assert isinstance(result, Faulty) and changed(result) and finite(result)
    assert not messages(console, "ERROR")
    warnings, block = messages(console, "WARNING"), summary(console)
    if why is None:
        assert not [w for w in warnings if "failed" in w], warnings
        assert "Verdict: target met" in block and "run() returned the optimized model" in block, block
        return
    assert "The fine-tuning after operator 1 failed: " + why in warnings, warnings
    # The closing line names the fine-tuning, not the training after it, which went well.
    trained_model = "quantized model" if mode == "quantization" else "model with the configured changes"
    [line] = [w for w in warnings if "run() returns the model you configured" in w]
    assert line.startswith("The fine-tuning after operator 1 of the %s failed: %s, so the result does not count as "
                           "meeting the target" % (trained_model, why)), line
    assert "Verdict: target NOT met: its training failed" in block, block
    assert "run() returned the model you configured" in block, block


# A search step of "compression": its first fine-tuning (the first operator's, batches 1-6) meets the fault; what
# the step's main training makes of it would meet this target.
@pytest.mark.parametrize("fault, at", [("loss", 3), ("weights", 6), (None, None)])
@pytest.mark.parametrize("search", [{}, {"level": 2}], ids=["level 1", "level 2"])
def test_a_step_whose_fine_tuning_failed_is_failed_and_not_kept_for_a_rerun(search, fault, at, faulty, tmp_path,
                                                                            caplog, cache_on):
    config = {"optimization": "compression", "delta": 0.7, **search, "full_trainer": {**GENTLE, "epochs": 1},
              "finetune_policy": {"loop_params": {"epochs": 1}, "kwargs": {"threshold": 1.0}}}

    def first_step(fault):
        FAULT.update(fault=fault, batches=0, at=at)
        native = FailsOnce()
        native.load_state_dict(faulty)
        try:
            _, _, console = run(native.eval(), config, tmp_path, caplog)
        finally:
            FAULT.update(fault=None, at=None)
        caplog.clear()
        shown = [text for name, text in console if name in ("USERINFO", "WARNING")]
        [step] = [line for line in shown if line.startswith("Step 1 ")]
        return step, shown, "Starting ... [0%]" in shown[shown.index("Phase 1"):shown.index(step)]

    step, shown, trained_it = first_step(fault)
    assert trained_it
    if fault:
        said = "its loss __loss__ became nan" if fault == "loss" else "its weights are not finite (NaN or infinity)"
        # The line names the fine-tuning, and shows what the model measured after the trainings that followed
        # (its infinite weights were put back): the failure is the fine-tuning's, not a NaN metric.
        assert step.endswith("| failed: the fine-tuning after operator 1 failed: %s" % said), step
        assert re.search(r"\| accuracy 0\.\d{4}, target -?\d\.\d{4} \|", step), step
        assert "The fine-tuning after operator 1 failed: " + said in shown, shown
    else:
        assert step.endswith("kept: meets the target"), step
    # The rerun without the fault trains the failed step anew; a step that went well comes from the cache, and its
    # line says so.
    rerun, _, trained_again = first_step(None)
    assert rerun.endswith("kept: meets the target" + ("" if fault else " | taken from the cache, as an earlier run "
                                                                       "trained it")), rerun
    assert trained_again == (fault is not None)


def test_a_quantization_rule_set_that_quantizes_nothing_is_reported(tmp_path, caplog):
    native = trained(pointwise_net)
    config = {"optimization": "quantization", "custom_compression": {"quantization_args": {}}}
    _, result, console = run(native, config, tmp_path, caplog)
    warnings = messages(console, "WARNING")
    # The rules select the three 1x1 convolutions and keep each in float: they do select layers.
    assert any(w.startswith("The quantization rules keep each of the 3 layers they select in float") and
               "nothing is quantized" in w for w in warnings), console
    assert not any("select no layer" in w for w in warnings), console
    assert any("nothing is trained" in w for w in warnings), warnings
    assert not any(t.startswith("Training the quantized model") for t in messages(console, "USERINFO"))
    torch.testing.assert_close(result.state_dict(), native.state_dict())
    block = summary(console)
    assert "Verdict: nothing to change" in block and "no rule changed its layer" in block, block


def pixel_shuffled_net():
    """A convolution before a pixel shuffle: its channels are folded four into one."""
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 16, 3, padding=1),
                         nn.PixelShuffle(2), nn.Conv2d(4, 8, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1),
                         nn.Flatten(), nn.Linear(8, 10))


def test_a_custom_run_whose_every_rule_is_declined_names_them_and_trains_nothing(tmp_path, caplog):
    native = trained(pixel_shuffled_net)
    state = {k: v.clone() for k, v in native.state_dict().items()}
    config = {"optimization": "custom", "delta": 0.05,
              "custom_compression": {"layers": {"2": {"operator": "l2cprune", "params": {"ratio": 0.5}}}}}
    _, result, console = run(native, config, tmp_path, caplog)
    warnings = messages(console, "WARNING")
    # The layer by its name, and the real reason: the shuffle, not a layer left without channels.
    assert ("Not applied 1/1 operators: l2cprune {'ratio': 0.5} on '2' left the layer as it was: its channels go "
            "through the PixelShuffle layer 3, which moves values between channels, and the engine cannot follow them "
            "through it") in warnings, warnings
    assert any("nothing is trained" in w for w in warnings), warnings
    assert not any(t.startswith("Training the model") or t.startswith("Starting") for t in messages(console, "USERINFO"))
    torch.testing.assert_close(result.state_dict(), state)
    block = summary(console)
    assert "Verdict: nothing to change" in block and "no rule changed its layer" in block, block


def test_the_search_tells_its_estimated_time_and_its_estimate_draws_no_number_of_the_users(convs, tmp_path,
                                                                                             caplog, monkeypatch):
    from zorvat.plans.prune_bisect_plan import BspUniformPlan

    def streams():
        return torch.get_rng_state(), random.getstate(), np.random.get_state()[1].copy()

    seen = {}
    estimate, run_plan = BspUniformPlan.estimate_execution, BspUniformPlan.run

    def drawing_estimate(self, **timed):
        seen["before"] = streams()
        torch.rand(3), random.random(), np.random.rand(3)  # as a timed epoch draws its shuffles and dropout
        return estimate(self, **timed)

    def recording_run(self, *args, **kwargs):
        seen.setdefault("after", streams())
        return run_plan(self, *args, **kwargs)

    monkeypatch.setattr(BspUniformPlan, "estimate_execution", drawing_estimate)
    monkeypatch.setattr(BspUniformPlan, "run", recording_run)
    _, _, console = run(reference(convs), {"optimization": "latency", "delta": 0.05, "bspu": {"steps": 1}},
                        tmp_path, caplog)
    shown = messages(console, "USERINFO")
    [line] = [text for text in shown if text.startswith("Estimated time of the search: ")]
    assert re.fullmatch(r"Estimated time of the search: (between \d+:\d\d:\d\d and )?\d+:\d\d:\d\d \(d, hh:mm:ss\), "
                        r"at most 1 step \(.+\)", line)
    assert shown.index(line) < shown.index("Phase 1")
    (torch_before, random_before, numpy_before), (torch_after, random_after, numpy_after) = seen["before"], seen["after"]
    assert torch.equal(torch_before, torch_after) and random_before == random_after
    assert np.array_equal(numpy_before, numpy_after)


# "compression" ends its search on a step that changes no layer but is fine-tuned: the reference comes
# back, not that tuned copy.
@pytest.mark.parametrize("mode", ["latency", "compression"])
def test_a_target_nothing_can_meet_returns_the_reference_with_a_warning(mode, convs, tmp_path, caplog):
    full_size = sum(p.numel() for p in reference(convs).parameters())
    def harsh_accuracy(native, loader, device=None):
        # Any model smaller than the reference scores nothing: no candidate can meet the target.
        if sum(p.numel() for p in native.parameters()) < full_size:
            return {"accuracy": 0.0}
        return accuracy(native, loader, device=device)

    barely = {**SHORT["full_trainer"], "optimizer": {"name": "SGD", "lr": 1e-5}}  # moves weights, keeps the metric
    job, result, console = run(reference(convs), {"optimization": mode, "delta": 0.05, "full_trainer": barely},
                               tmp_path, caplog, eval_func=harsh_accuracy)
    assert result is not None
    torch.testing.assert_close(result.state_dict(), reference(convs).state_dict())
    target = job.conductor.config["target"]
    warning = [w for w in messages(console, "WARNING") if "No candidate met the target" in w]
    assert warning and f"against the target {target:.4f}" in warning[0], console
    block = summary(console)
    for part in ("Verdict: target NOT met", 'accuracy on "test", the split the decisions were made on: reference ',
                 f"target {target:.4f}", "parameters: reference ",
                 "time per sample: reference ", "Wall time: ", "Run log: ", "ref_model.onnx",
                 "run() returned the reference model, unchanged"):
        assert part in block, block
    # Metrics are fractions and printed as such.
    assert not any(re.search(r"eval_metric=[\d.]+ %", text) for _, text in console)


def test_a_missing_export_root_is_created_privately(convs, tmp_path, caplog):
    root = tmp_path / "deep" / "er" / "exports"
    config = {"optimization": "custom", "delta": 0.5,
              "custom_compression": {"layers": {"2": {"operator": "l2cprune", "params": {"ratio": 0.5}}}},
              "full_trainer": GENTLE, "export": {"format": "onnx", "kwargs": {"root_path": str(root)}}}
    _, result, console = run(reference(convs), config, tmp_path, caplog)
    assert result is not None and result[2].out_channels == 8
    assert {"ref_model.onnx", "opt_model.onnx", "opt_model.pkl"} <= set(os.listdir(root))
    for made in (tmp_path / "deep", tmp_path / "deep" / "er", root):
        assert stat.S_IMODE(os.stat(made).st_mode) == 0o700, made
    block = summary(console)
    assert "Verdict: target met" in block and str(root / "opt_model.onnx") in block


def failing_onnx_writer(monkeypatch, name):
    """The ONNX writer failing, as a disk does, for the file `name`."""
    write = zorvat_torch.model._write_onnx

    def failing(native, inputs, path, *args, **kwargs):
        if name in os.path.basename(path):  # the temporary file it writes: ".<name>.XXXXXXXX.tmp"
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        return write(native, inputs, path, *args, **kwargs)

    monkeypatch.setattr(zorvat_torch.model, "_write_onnx", failing)


def test_a_failed_export_after_the_search_keeps_the_model_and_the_other_exports(convs, tmp_path, caplog,
                                                                                 monkeypatch):
    root = tmp_path / "exports"
    failing_onnx_writer(monkeypatch, "opt_model.onnx")
    config = {"optimization": "custom", "delta": 0.5,
              "custom_compression": {"layers": {"2": {"operator": "l2cprune", "params": {"ratio": 0.5}}}},
              "full_trainer": GENTLE}
    _, result, console = run(reference(convs), config, tmp_path, caplog)
    assert result is not None and result[2].out_channels == 8
    errors = messages(console, "ERROR")
    assert len(errors) == 1 and str(root / "opt_model.onnx") in errors[0] and "failed" in errors[0], errors
    assert "opt_model.pkl" in os.listdir(root)
    assert "run() returned the optimized model" in summary(console)


def test_a_failed_reference_export_stops_the_run_in_one_line(convs, tmp_path, caplog, monkeypatch):
    root = tmp_path / "exports"
    failing_onnx_writer(monkeypatch, "ref_model.onnx")
    _, result, console = run(reference(convs), {"delta": 0.5}, tmp_path, caplog)
    assert result is None
    errors = messages(console, "ERROR")
    assert len(errors) == 1, errors
    assert errors[0].startswith("The export of " + str(root / "ref_model.onnx") + " failed: ")
    assert errors[0].endswith("; the run stops before the search")
    assert messages(console, "CRITICAL") == [] and "Traceback" not in "\n".join(text for _, text in console)
    assert any(r.levelno == logging.DEBUG and r.getMessage().startswith("Traceback") for r in caplog.records)
    assert "run() returned None: an error stopped the run (reported above)" in summary(console)


def test_the_readme_minimal_script_runs_as_printed(tmp_path, children):
    readme = open(os.path.join(os.path.dirname(__file__), os.pardir, "README.md")).read()
    script = re.search(r"## A minimal script\n\n```python\n(.*?)```", readme, re.S).group(1)
    setup = textwrap.dedent("""
        import torch
        from torch.utils.data import DataLoader, TensorDataset
        torch.manual_seed(0)

        class MyNet(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.body = torch.nn.Sequential(torch.nn.Conv2d(1, 4, 3, padding=1), torch.nn.ReLU(),
                                                torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(),
                                                torch.nn.Linear(4, 2))
            def forward(self, x):
                return self.body(x)

        x = torch.randn(16, 1, 6, 6)
        y = (x.mean(dim=(1, 2, 3)) > 0).long()
        train_loader = DataLoader(TensorDataset(x, y), batch_size=8)
        val_loader = DataLoader(TensorDataset(x, y), batch_size=8)
        test_loader = DataLoader(TensorDataset(x, y), batch_size=8)
        torch.save(MyNet().state_dict(), "my_net.pt")
        """)
    env = dict(os.environ, ZORVAT_HOME=str(tmp_path / "home"), PYTHONPATH=os.pathsep.join(sys.path))
    done = children.run([sys.executable, "-c", setup + script], cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "Ooops" not in done.stderr and "Traceback" not in done.stderr, done.stderr[-3000:]
    assert "ref_model.onnx" in os.listdir(tmp_path / "exports")
    assert "======== Zorvat run summary" in done.stderr + done.stdout


# ------------------------------------------------------------------ a metric on its bound

def counted(full_size, reference=267, smaller=240, kept_size=None, kept=265):
    """An eval_func whose accuracy is a count of 270 samples, by the model's size: `reference` of them for the
    reference, `kept` for a model above `kept_size` parameters (none: no such model), `smaller` for the rest
    (a number of samples, or a float taken as the accuracy itself)."""
    def scored(native, loader, device=None):
        size = sum(p.numel() for p in native.parameters())
        count = reference if size >= full_size else kept if kept_size and size > kept_size else smaller
        return {"accuracy": count / 270 if isinstance(count, int) else count}
    return scored


# 240 of 270 samples lies on the target of 267/270 less 0.1 as the user reads it, though the two doubles
# differ in their last place: it meets it. One sample fewer misses it, one more meets it; a metric short of the
# target by less than the line's four decimals shows the decimals that tell them apart. An accuracy computed in
# float32 (70 of 100 against 80 of 100: 0.69999999 against 0.70000001) is on the target too.
@pytest.mark.parametrize("reference, smaller, shown, target, decision", [
    (267, 240, "0.8889", "0.8889", "kept: meets the target"),
    (267, 239, "0.8852", "0.8889", "dropped: below the target"),
    (267, 241, "0.8926", "0.8889", "kept: meets the target"),
    (267, 240 / 270 - 1e-6, "0.888888", "0.888889", "dropped: below the target"),
    (float(np.float32(0.8)), float(np.float32(0.7)), "0.7000", "0.7000", "kept: meets the target"),
])
def test_a_metric_on_the_target_meets_it(reference, smaller, shown, target, decision, tmp_path, caplog):
    native = three_convs()
    full_size = sum(p.numel() for p in native.parameters())
    config = {"optimization": "compression", "delta": 0.1, "delta_tol": 0, "export": native_export(tmp_path)}
    _, result, console = run(native, config, tmp_path, caplog,
                             eval_func=counted(full_size, reference=reference, smaller=smaller))
    steps = [text for text in messages(console, "USERINFO") if text.startswith("Step 1 of")]
    assert steps and steps[0].endswith(f" | accuracy {shown}, target {target} | {decision}"), steps
    met = decision.startswith("kept")
    block = summary(console)
    assert ("Verdict: target met" if met else "Verdict: target NOT met\n") in block, block
    assert (f"result {shown}, target {target}" if met else "target 0.8889") in block, block
    assert (sum(p.numel() for p in result.parameters()) < full_size) is met


# The search's second best is a model within twice delta of the reference: 240 of 270 samples lies exactly
# twice delta 0.05 below 267 of them, and is one; 239 is not.
@pytest.mark.parametrize("smaller, found", [(240, True), (239, False)])
def test_a_second_best_exactly_twice_delta_below_the_reference_is_one(smaller, found, tmp_path, caplog):
    native = three_convs()
    full_size = sum(p.numel() for p in native.parameters())
    config = {"optimization": "latency", "delta": 0.05, "delta_tol": 0, "export": native_export(tmp_path)}
    run(native, config, tmp_path, caplog, eval_func=counted(full_size, smaller=smaller, kept_size=full_size // 3))
    logged = [r.getMessage() for r in caplog.records]
    assert ("Zorvat also found a second best model" in logged) is found
    dropped = [line for line in logged if line.startswith("The search's second best is no second best")]
    assert dropped == ([] if found else [
        f"The search's second best is no second best (its metric {239 / 270!r} is further than twice delta from "
        f"the reference's {267 / 270!r}): the best is written again as the second best"])


class FailsInItsSecondEpoch(nn.Sequential):
    """three_convs, whose main training (the one FAULT["main"] marks) meets FAULT["fault"] at its seventh batch,
    the first of its second epoch: "weights behind a finite loss" turns a weight of its first convolution NaN and
    its output goes through torch.nan_to_num from then on, so the loss stays finite; "loss" makes the loss NaN."""

    def __init__(self):
        super().__init__(*three_convs())

    def forward(self, x):
        fault = FAULT["fault"] if self.training and FAULT.get("main") else None
        if fault:
            FAULT["batches"] += 1
            if fault == "weights behind a finite loss" and FAULT["batches"] == 7:
                with torch.no_grad():
                    self[0].weight[0, 0, 0, 0] = float("nan")
        out = super().forward(x)
        if fault == "loss" and FAULT["batches"] == 7:
            return out * float("nan")
        return torch.nan_to_num(out) if fault else out


def main_training_starts(monkeypatch, trainer_class):
    """The weights each main training (the one that says its progress) starts from, as it starts; it marks
    FAULT["main"] while it runs."""
    starts, train = [], trainer_class.train

    def watched(self, model, *args, **kwargs):
        main = kwargs.get("verbosity") == "userinfo"
        if main:
            starts.append(model.dump_native_info())
            FAULT.update(main=True, batches=0)
        try:
            return train(self, model, *args, **kwargs)
        finally:
            FAULT["main"] = None

    monkeypatch.setattr(trainer_class, "train", watched)
    return starts


# A failed training gives back the model it started from, whatever epoch failed and however: never the weights
# after its first epoch, never "target met".
@pytest.mark.parametrize("mode, fault, loop, said", [
    ("custom", "weights behind a finite loss", "the engine's",
     "The training stopped: after epoch 2 its weights are not finite (NaN or infinite values in '0.weight' of "
     "layer '0' (Conv2d)"),
    ("custom", "loss", "the engine's", "The training stopped: its loss __loss__ became nan"),
    ("quantization", "weights behind a finite loss", "the engine's",
     "The training stopped: after epoch 2 its weights are not finite (NaN or infinite values in '0.weight' of "
     "layer '0' (Conv2d)"),  # the default rules keep the first convolution in float
    ("custom", "weights behind a finite loss", "the user's own",
     "Your training loop ('external_training_loop') returned weights that are not finite (NaN or infinite values "
     "in '0.weight' of layer '0' (Conv2d)")])
def test_a_training_that_fails_after_its_first_epoch_gives_back_the_model_it_started_from(
        mode, fault, loop, said, convs, tmp_path, caplog, monkeypatch):
    from zorvat.training.training import ExternalTrainer, InternalTrainer

    native = FailsInItsSecondEpoch()
    native.load_state_dict(convs)
    config = {"optimization": mode, "delta": 0.5, "custom_compression": CHANGED_BY[mode],
              "full_trainer": {**GENTLE, "epochs": 3, "early_stopping_patience": 5}}
    if loop == "the user's own":
        config["external_training_loop"] = ExternalTrainingLoop(own_training,
                                                                {"epochs": 3, "validation": False, "lr": 0.01})
    starts = main_training_starts(monkeypatch, InternalTrainer if loop == "the engine's" else ExternalTrainer)
    FAULT.update(fault=fault, batches=0)
    try:
        _, result, console = run(native.eval(), config, tmp_path, caplog)
    finally:
        FAULT.update(fault=None, main=None)
    assert len(starts) == 1
    assert isinstance(result, FailsInItsSecondEpoch) and changed(result) and finite(result)
    state = result.state_dict()
    assert all(torch.equal(state[k], v) for k, v in starts[0].items()), "not the weights the training started from"
    warnings = messages(console, "WARNING")
    assert [w for w in warnings if w.startswith(said)], warnings
    block = summary(console)
    assert "Verdict: target NOT met: its training failed" in block, block
    assert not [text for _, text in console if "target met" in text], console
