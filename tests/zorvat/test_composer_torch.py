"""The composer on a small CNN trained on the hand-written digits, in the
"compression" mode with batch-norm fusion: a decomposed, fused model smaller than
the reference that keeps the target."""
import pytest
import torch
from torch import nn

from halvorin.profiler import Device
from halvorin.profiler.formatter import get_logger
from zorvat import composer as composer_module
from zorvat.composer import Composer
from zorvat_torch.losses import accuracy

from helpers import bisect_doubles as bd
from helpers.forge_doubles import debug_lines
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401

pytestmark = pytest.mark.usefixtures("one_torch_thread")


def test_compression_returns_a_smaller_fused_model_at_or_above_the_target():
    torch.set_num_threads(1)
    framework, data, reference = bd.digits_setup(bd.trained_reference_state())
    config = {"optimization": "compression", "task_type": "classification", "eval_func": accuracy,
              "eval_key": "accuracy", "eval_split": "test", "device": Device.CPU, "delta": 0.1, "delta_tol": 0.1,
              "bn_fusion": True, "full_trainer": bd.full_trainer(lr=0.02, epochs=2)}
    c = Composer(framework, data, reference, config, run=None)
    torch.manual_seed(0)
    with debug_lines(composer_module.logger) as lines, debug_lines(get_logger()) as compared:
        best, masterpiece, second = c.play()

    ref_metric = reference.profiler.status_get("eval_metric")
    assert config["ref_target"] == ref_metric - 0.1 and config["target"] == ref_metric - (0.1 + 0.1 * 0.1)
    assert masterpiece is True and best.name == "Optimized Model"
    assert best.profiler.status_get("eval_metric") >= config["target"]
    assert best.profiler.status_get("model_size") < reference.profiler.status_get("model_size")
    # The final touch folded the batch norm; the reference keeps its own.
    assert not any(isinstance(m, nn.BatchNorm2d) for m in best.native_model.modules())
    assert any(isinstance(m, nn.BatchNorm2d) for m in reference.native_model.modules())
    assert reference.name == "Reference Model"
    assert second is None or second.name == "Second Model"
    assert ("USERINFO", "Phase 1") in lines
    # Each comparison names its models as they are, at the one batch size both were timed at; a search step's
    # times neither model, so its line names no batch.
    heads = [text.splitlines()[0].split(": ", 1)[0].rstrip(":") for _, text in compared if " vs " in text]
    batch = "batch of {}".format(c.profiler_batch_size)
    assert heads and heads[-1] == "Optimized Model vs Reference Model, " + batch, heads
    assert set(heads[:-1]) <= {"Candidate vs Reference Model", "Second Model vs Reference Model, " + batch,
                               "Optimized Model vs Reference Model, " + batch}, heads
