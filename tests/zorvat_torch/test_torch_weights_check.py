"""Which weights of a model are not finite, found by one pass over its state, and named for a line."""
import math

import pytest
import torch
from torch import nn

from zorvat_torch.model import TorchModel
from zorvat_torch.weights_check import non_finite_entries, non_finite_named


def net():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(1, 4, 3), nn.BatchNorm2d(4), nn.Flatten(), nn.Linear(4, 2))


def spoiled(where, value):
    model = net()
    with torch.no_grad():
        if where == "half-precision weight":
            model[3].half()
            model[3].weight[0, 0] = value
        elif where:
            model.get_parameter(where).view(-1)[0] = value
    return model


@pytest.mark.parametrize("where, value, names, said", [
    (None, 0.0, [], None),
    ("0.weight", math.nan, ["0.weight"], "'0.weight' of layer '0' (Conv2d)"),
    ("3.bias", -math.inf, ["3.bias"], "'3.bias' of layer '3' (Linear)"),
    ("half-precision weight", math.inf, ["3.weight"], "'3.weight' of layer '3' (Linear)")])
def test_the_weights_that_are_not_finite_are_found_and_named(where, value, names, said):
    model = spoiled(where, value)
    assert non_finite_entries(model) == names
    assert TorchModel(model).non_finite_weights() == said


def test_buffers_count_integers_do_not_and_several_are_counted():
    model = net()
    with torch.no_grad():
        model[1].running_var[2] = math.nan     # a buffer the forward reads in evaluation
        model[0].weight.fill_(math.inf)
    model[1].num_batches_tracked.fill_(2 ** 40)  # an integer buffer holds no NaN
    assert non_finite_entries(model) == ["0.weight", "1.running_var"]
    assert non_finite_named(model, ["0.weight", "1.running_var"]) == \
        "'0.weight' of layer '0' (Conv2d), and 1 more entry of its state"


@pytest.mark.parametrize("dtype, value, names", [
    (torch.float32, 3e38, []),                 # finite values whose sum overflows are still finite
    (torch.bfloat16, 3e38, []),
    (torch.complex64, complex(0, math.nan), ["extra"]),
    (torch.complex64, complex(1e38, 1e38), [])])
def test_a_sum_that_is_not_finite_is_checked_value_by_value(dtype, value, names):
    model = net()
    model.register_buffer("extra", torch.full((8,), value, dtype=dtype))
    assert non_finite_entries(model) == names
