"""The outside-model search on the hand-written digits: a user's source of three
hand-written PyTorch architectures, handed out as native models, is searched in
its order, each candidate trained by the plan's own trainer and judged against
the reference model until the first one the user's verdict rejects."""
import pytest
import torch
from torch import nn

from zorvat.plans.outside_model_plan import ExternalPlan
from zorvat.run_context import RunContext
from zorvat_torch.model import TorchModel

from helpers import bisect_doubles as bd
from helpers import outside_doubles as od
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401

pytestmark = pytest.mark.usefixtures("one_torch_thread")
SPACE = ["reference", "wide", "narrow", "one channel"]


@pytest.fixture(scope="module")
def digits():
    torch.set_num_threads(1)
    return bd.digits_setup()


def smaller_and_better_than_chance(current_status, reference_status):
    return current_status["model_size"] < reference_status["model_size"] and current_status["eval_metric"] >= 0.25


def digits_plan(digits, source, run=None, **kwargs):
    framework, data, reference = digits
    trainer = dict(bd.full_trainer(epochs=4), optimizer={"name": "Adam", "lr": 0.02})
    return ExternalPlan(framework, data, source, {"full_trainer": trainer, "device": "cpu"}, reference, run=run,
                        **kwargs)


def convolutions(model):
    return [m.out_channels for m in model.native_model.modules() if isinstance(m, nn.Conv2d)]


def test_the_candidates_are_searched_in_order_until_the_first_rejection(digits):
    reference = digits[2]
    before = {k: v.clone() for k, v in reference.native_model.state_dict().items()}
    source = od.DigitsArchitectures(SPACE)
    seen = []

    def verdict(current_status, reference_status):
        seen.append(dict(current_status))
        return smaller_and_better_than_chance(current_status, reference_status)

    best = digits_plan(digits, source, comparable_fn=verdict).run()

    # The reference id is never built; the one-channel model is the first rejection.
    assert source.built == ["wide", "narrow", "one channel"] and len(seen) == 3
    assert [status["model_size"] for status in seen] == sorted((s["model_size"] for s in seen), reverse=True)
    assert seen[2]["eval_metric"] < 0.25 <= seen[1]["eval_metric"]

    # The result is the trained narrow model, wrapped by the framework, measured by a profiler of its own.
    assert isinstance(best, TorchModel) and convolutions(best) == [6, 8]
    assert best.profiler is not reference.profiler and best.profiler.native_model is best.native_model
    assert best.profiler.status_get("eval_metric") == seen[1]["eval_metric"]
    for key, value in reference.native_model.state_dict().items():
        torch.testing.assert_close(value, before[key], atol=0, rtol=0)


def test_the_estimate_counts_every_id_and_builds_nothing(digits):
    source = od.DigitsArchitectures(SPACE)
    steps, time = digits_plan(digits, source).estimate_execution()
    assert steps == 4 and isinstance(time, float) and time > 0.0
    assert source.built == []


class DivergingNarrow(od.DigitsArchitectures):
    """The "narrow" candidate trains into a loss that is NaN at its second batch."""

    def get_model_candidate(self, candidate_id):
        native = super().get_model_candidate(candidate_id)
        if candidate_id != "narrow":
            return native
        batches = []

        def nan_at_second_batch(module, inputs, output):
            if module.training:
                batches.append(1)
                if len(batches) == 2:
                    return output * float("nan")
            return output

        native.register_forward_hook(nan_at_second_batch)
        return native


def test_a_candidate_whose_training_fails_is_a_rejection_never_the_result(digits, caplog):
    source = DivergingNarrow(["wide", "narrow", "one channel"])
    smaller = lambda current, reference: current["model_size"] < reference["model_size"]  # noqa: E731
    # Handed down as in a run: the plan to its trainer, the trainer to its loop, which notes why it failed.
    plan = digits_plan(digits, source, run=RunContext(), comparable_fn=smaller)
    best = plan.run()
    assert source.built == ["wide", "narrow"] and convolutions(best) == [8, 12]
    warnings = [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
    assert ("The training of candidate 'narrow' failed: its loss __loss__ became nan, so it counts as a rejection "
            "and the search ends with the candidate before it") in warnings, warnings
