"""The quantization search with its default settings on a small CNN trained on
the hand-written digits, whose depth view holds a linear layer between its
convolutions: the search runs, and the model it returns has quantized
convolutions and keeps the target."""
import pytest
import torch
from torch import nn

from zorvat.framework.network import isquantized
from zorvat.plans import quantize_bisect_plan
from zorvat.plans.quantize_bisect_plan import BsqPlan

from helpers import bisect_doubles as bd
from helpers import bsq_doubles as qd
from helpers.forge_doubles import debug_lines
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401

pytestmark = pytest.mark.usefixtures("one_torch_thread")


@pytest.fixture(scope="module")
def reference_state():
    torch.set_num_threads(1)
    return qd.trained_state()


def quantized_layers(model):
    """{native module name: isquantized} of the layers that hold weights."""
    names = {id(m): n for n, m in model.native_model.named_modules()}
    return {names[id(layer.native_layer)]: isquantized(layer) for layer in model.flat_view()
            if isinstance(layer.native_layer, (nn.Conv2d, nn.Linear))}


def test_the_default_search_quantizes_the_convolutions_and_passes_the_linear_layer(reference_state):
    framework, data, reference = qd.digits_setup(reference_state)
    accuracy = reference.profiler.compute_status("eval_metric")
    target = accuracy - 0.15
    plan = BsqPlan(framework, data, reference.clone(), {"full_trainer": bd.full_trainer(lr=0.05), "target": target,
                                                        "device": "cpu"}, reference, run=None)
    working = plan.model
    steps, seconds = plan.estimate_execution()
    assert plan.prepare_plan()[:2] == (2, {"a": 0, "b": 2}) and steps == 2 and seconds > 0

    with debug_lines(quantize_bisect_plan.logger) as lines:
        best = plan.run()
    debug = [text for level, text in lines if level == "DEBUG"]
    # The view, furthest from the outputs first, is [[conv 2], [linear 1]]; the first probe puts both in the
    # 2-bit bin, which a linear layer cannot take.
    assert debug[:3] == ["Starting BSQ with pattern 'ba'",
                         "Initialized BSQ space over <b>, A=0, B=2, steps=3, biased=True",
                         "BSQ 1/3 over <b>, a=0, b=0"]
    assert debug[-1].startswith("BsqPlan found a model with a=")

    assert best is plan.best and best is not working and best.name == "Quantized Model"
    assert best.profiler.status_get("eval_metric") >= target
    assert quantized_layers(best) == {"0": False, "3": True, "7": False, "9": False}
    assert not any(quantized_layers(working).values())
    with torch.no_grad():
        assert torch.isfinite(best.native_model(torch.randn(2, 1, 8, 8))).all()
