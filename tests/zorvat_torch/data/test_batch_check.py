import math

import pytest
import torch

from zorvat.core.tools import batch_clear
from zorvat.errors import ZUserError
from zorvat_torch.data.batch_check import batch_finite, finite_or_refused
from zorvat_torch.data.tensors import holds_no_sample

NAN = torch.tensor([[1.0, math.nan]])
INF64 = torch.tensor([[math.inf]], dtype=torch.float64)
LABELS = torch.tensor([0, 1])

CASES = {
    "a list of finite tensors": ([torch.ones(2, 3), LABELS], True),
    "finite values whose sum overflows": ([torch.full((4,), 3e38), LABELS], True),
    "finite half values whose sum overflows": ([torch.full((4,), 6e4, dtype=torch.float16)], True),
    "a NaN in a transposed view": ([torch.tensor([[1.0, 2.0], [math.nan, 3.0]]).t()], False),
    "a NaN in a tensor that requires grad": ([NAN.clone().requires_grad_()], False),
    "a NaN after the labels": ([LABELS, NAN], False),
    "an infinity in a tuple, float64": ((LABELS, INF64), False),
    "a NaN in bfloat16": ([NAN.to(torch.bfloat16)], False),
    "a tensor subclass holding a NaN": ((torch.nn.Parameter(NAN.clone()), LABELS), False),
    "a NaN inside a nested list": ([torch.ones(2), [LABELS, NAN]], False),
    "a NaN in a dict's value": ({"x": NAN, "y": LABELS}, False),
    "an item that is no tensor": ([torch.ones(2), "label"], True),
    "integer tensors only": ([LABELS, LABELS], True),
    "an empty list": ([], True),
}


@pytest.mark.parametrize("batch, finite", CASES.values(), ids=CASES.keys())
def test_a_batch_is_finite_only_without_nan_or_infinity_in_any_floating_tensor(batch, finite):
    assert batch_finite(batch) is finite
    if finite:
        finite_or_refused(batch, "data_splits['train']: ", "batch 1", None)
    else:
        refused = r"^data_splits\['train'\]: (row \d+ of )?batch 1 holds NaN or infinite values"
        with pytest.raises(ZUserError, match=refused):
            finite_or_refused(batch, "data_splits['train']: ", "batch 1", None)


# What a pass's one-call test tells apart: True only for a batch the full checks pass and that holds a sample;
# None sends the rest to those checks.
CLEAR_TOO = ("a list of finite tensors", "finite values whose sum overflows", "integer tensors only")
CLEAR = {
    **{name: (batch, True if name in CLEAR_TOO else None) for name, (batch, _) in CASES.items()},
    "a float64 batch": ((torch.ones(3, 2, dtype=torch.float64), LABELS), True),
    "a finite tensor that requires grad": ([torch.ones(2, requires_grad=True), LABELS], None),
    "a finite transposed view": ([torch.ones(2, 3).t(), LABELS], None),
    "no sample: an empty first axis": ([torch.ones(0, 3), LABELS[:0]], None),
    "no sample axis": ([torch.tensor(1.0), torch.tensor(2)], None),
    "a NaN in a scalar beside samples": ([torch.ones(2, 3), torch.tensor(math.nan)], None),
}


@pytest.mark.parametrize("batch, clear", CLEAR.values(), ids=CLEAR.keys())
def test_a_batch_is_clear_in_one_call_only_where_the_full_checks_pass_it(batch, clear):
    assert batch_clear(batch, torch.Tensor) is clear
    if clear:
        assert batch_finite(batch) and not holds_no_sample(batch)
