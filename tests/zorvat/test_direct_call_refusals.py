"""Bad values handed straight to the engine's classes (as a user's own plan,
policy or extension would) are refused with the documented exception type and a
message that names what was wrong, and no value makes a call hang."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from zorvat.core.forge.finetune_policy import LastTuckerEveryCPFineTuner, PredefinedFineTuner, StandardFineTuner
from zorvat.core.forge.primitives.quantization import LSQ
from zorvat.core.loop.helper import HelperNestedParameter, HelperParameter
from zorvat.core.loop.loop_pubsub import SubscriberExtension
from zorvat.core.transmutation.fission import _DecompositionOperation
from zorvat.plans.cook_bisect_plan import BscPlan
from zorvat.plans.decompose_bisect_plan import BsdPlan
from zorvat.plans.layerwise_config import CustomConfig
from zorvat.plans.layerwise_plan import CustomPlan, QuantArgPlan
from zorvat.plans.prune_bisect_plan import BsgPlan, BspUniformPlan
from zorvat.plans.quantize_bisect_plan import BsqPlan
from zorvat.row_digests import SHA_INSTRUCTIONS, sha1_rows



def tree():
    return HelperNestedParameter({"epochs": HelperParameter(int)})


def round_of(policy, operations, rounds=None):
    if rounds is not None:
        policy.ft_rounds = rounds
    policy._operations = operations
    return policy


OPERATION = object()
TARGET_PLANS = [BspUniformPlan, BsgPlan, BsdPlan, BsqPlan, BscPlan]
SECTION_PLANS = [QuantArgPlan, CustomPlan]

CASES = [
    # (call, exception, the start of its message)
    *[(lambda v=v: LSQ(object(), 8, 8, "bipolar", act_polarity=v), AssertionError,
       f"act_polarity must be 'bipolar', 'unipolar' or 'inferred', not {v!r}") for v in ("", None, 1, "Bipolar")],
    *[(lambda v=v: _DecompositionOperation(v, None), AssertionError,
       f"method must be 'cp', 'tucker', 'svd' or 'svd2l', not {v!r}") for v in (None, 5, "CP", b"cp")],
    *[(lambda v=v: tree().parse_user_values(v), AssertionError,
       f"value must be a dict of the declared entries, not {type(v).__name__}") for v in (None, 5, [("epochs", 1)])],
    (lambda: tree().update({"epochs": 1}), AssertionError,
     "helper_nested must be a HelperNestedParameter, not dict"),
    (lambda: HelperNestedParameter(None), TypeError, "required_mapping must be a dict of parameters, not NoneType"),
    (lambda: CustomConfig(None).parse([("layers", {})]), AssertionError,
     "config must be a dict (the custom_compression section), not list"),
    (lambda: CustomConfig(None).verify_layer("conv", None, {"conv": 1}), AssertionError,
     "custom_compression.layers['conv'] must be a dict, not NoneType"),
    *[(lambda cls=cls, v=v: cls.make_specific_config(cls.__new__(cls), v), AssertionError,
       f"config must be a dict (the run configuration), not {type(v).__name__}")
      for cls in TARGET_PLANS + SECTION_PLANS for v in (None, [("target", 1)], float("nan"))],
    *[(lambda cls=cls: cls.make_specific_config(cls.__new__(cls), {}), AssertionError, "config has no 'target'")
      for cls in TARGET_PLANS],
    *[(lambda cls=cls: cls.make_specific_config(cls.__new__(cls), {"target": 1}), AssertionError,
       "config has no 'custom_compression'") for cls in SECTION_PLANS],
    (lambda: QuantArgPlan.make_specific_config(QuantArgPlan.__new__(QuantArgPlan),
                                               {"custom_compression": {"quantization_args": {"skip": 1}}}),
     AssertionError, "quantization_args: unknown setting 'skip'"),
    *[(lambda k=k, v=v: SubscriberExtension(**{k: v}), ValueError, f"{k} must be 1 or more")
      for k in ("after_n_epoch", "before_n_iteration") for v in (0, -2)],
    (lambda: round_of(PredefinedFineTuner(None, [True]), None)._should_fine_tune(OPERATION, []), TypeError,
     "_operations is None: no fine-tuning round is open"),
    (lambda: round_of(PredefinedFineTuner(None, [True]), [object()])._should_fine_tune(OPERATION, []), ValueError,
     "layer_operation is not an operation of this round"),
    (lambda: round_of(PredefinedFineTuner(None, [True]), [None, OPERATION])._should_fine_tune(OPERATION, []),
     IndexError, "ft_rounds has 1 entries, but layer_operation is at position 1 of the round"),
    *[(lambda cls=cls, v=v: cls(None)._set_operations(v), TypeError,
       f"operations must be a list or a tuple of the round's operations, not {type(v).__name__}")
      for cls in (StandardFineTuner, LastTuckerEveryCPFineTuner) for v in (range(3), iter([OPERATION]))],
    *([] if not SHA_INSTRUCTIONS else [
        (lambda: sha1_rows("abc", np.array([3])), TypeError, "data must be a bytes-like object, not str"),
        (lambda: sha1_rows(np.zeros((4, 4), np.uint8)[:, ::2], np.array([2])), ValueError,
         "data must be C-contiguous"),
        (lambda: sha1_rows(b"abcd", [2, 4]), TypeError, "ends must be a one-dimensional int64 array, not list"),
        (lambda: sha1_rows(b"abcd", np.array([2, 4], np.int32)), TypeError,
         "ends must be a one-dimensional int64 array, not one of 1 dimensions of int32"),
        (lambda: sha1_rows(b"abcd", np.array([[2, 4]])), TypeError,
         "ends must be a one-dimensional int64 array, not one of 2 dimensions of int64"),
        *[(lambda v=v: sha1_rows(b"abcd", np.array(v)), ValueError,
           f"ends must rise from 0 to at most the 4 bytes of data: ends[{i}] is {v[i]}")
          for v, i in (([-1], 0), ([3, 2], 1), ([2, 5], 1), ([2**62], 0))]]),
]


@pytest.mark.parametrize("call, error, message", CASES)
def test_bad_direct_calls_are_refused_by_name(call, error, message):
    with pytest.raises(error) as refused:
        call()
    assert str(refused.value).startswith(message)


# Each value once made _should_fine_tune walk forever (a range of 10**18
# operations, an endless iterator); run in a process of its own, so that a
# hang fails the test instead of stopping the suite.
ENDLESS = """
import itertools, json
from zorvat.core.forge.finetune_policy import PredefinedFineTuner
out = []
for operations in (range(10**18), itertools.count(), itertools.repeat(None)):
    policy = PredefinedFineTuner(None, operations)
    policy._operations = operations
    try:
        policy._should_fine_tune(object(), [])
    except Exception as e:
        out.append([type(e).__name__, str(e)])
print(json.dumps(out))
"""


def test_should_fine_tune_never_walks_an_endless_round():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, "-c", ENDLESS], env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == [
        ["TypeError", f"_operations must be a list or a tuple of the round's operations, not {name}"]
        for name in ("range", "count", "repeat")]
