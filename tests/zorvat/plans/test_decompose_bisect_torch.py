"""The decomposition search on a small CNN trained on the hand-written digits: the
model it returns, its preparation, and the factorisations its steps share."""
import pytest
import torch

from zorvat.core.forge.finetune_policy import StandardFineTuner
from zorvat.plans import decompose_bisect_plan
from zorvat.plans.decompose_bisect_plan import BsdPlan
from zorvat.training.training import InternalTrainer

from helpers import bisect_doubles as bd
from helpers import bsd_doubles as sd
from helpers.forge_doubles import debug_lines
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401

pytestmark = pytest.mark.usefixtures("one_torch_thread")


@pytest.fixture(scope="module")
def reference_state():
    torch.set_num_threads(1)
    return bd.trained_reference_state()


def accuracy_of(state):
    return bd.digits_setup(state)[2].profiler.compute_status("eval_metric")


def size_of(model):
    return model.profiler.compute_status("model_size")


def test_the_search_returns_a_decomposed_model_smaller_than_the_reference_that_keeps_the_target(reference_state):
    target = accuracy_of(reference_state) - 0.1
    plan = sd.digits_bsd_plan(reference_state, target)
    working = plan.model
    before = {k: v.clone() for k, v in working.native_model.state_dict().items()}

    n, ab, trainer = plan.prepare_plan()
    assert (n, ab) == (1, {"a": 0, "b": 1}) and isinstance(trainer, InternalTrainer)  # "g_il": the inner conv
    assert plan.is_empty_run() is False and plan.prepare_plan()[1] is ab

    torch.manual_seed(0)
    with debug_lines(decompose_bisect_plan.logger) as lines:
        best = plan.run()
    assert best.name == "Decomposed Model" and best is not working
    assert size_of(best) < size_of(plan.reference_model)
    assert best.profiler.status_get("eval_metric") >= target
    assert lines[0] == ("DEBUG", "Starting BSD with pattern b")
    assert lines[-1][1].startswith("BSD plan finished, returning decomposed model with a=0 and b=")

    for key, value in working.native_model.state_dict().items():
        torch.testing.assert_close(value, before[key], atol=0, rtol=0)


class SharingPlan(BsdPlan):
    """Trains nothing, and keeps its step models and the memo they were factorised in."""

    def _prepare_plan(self):
        n, ab, _ = super()._prepare_plan()
        return n, ab, sd.PassThroughTrainer()

    def _decompose(self, ab, finetune_policy, finetuning):
        model = super()._decompose(ab, finetune_policy, finetuning)
        self.step_models.append(model)
        self.memo = sd.installed_memo()
        return model


def test_the_steps_of_a_run_share_their_factorisations(reference_state):
    framework, data, reference = bd.digits_setup(reference_state)
    config = {"full_trainer": bd.full_trainer(), "target": 1.01, "device": "cpu",
              "bsd": {"layer_getter_pattern": "g_il_not"}}
    plan = SharingPlan(framework, data, reference.clone(), config, reference, run=None)
    plan.step_models = []
    plan.run()
    # Nothing keeps the target: b probes 2, then 3; both Tucker-factorise the two convolutions
    # (randomly initialised), and the linear layer takes another rank in each.
    first, second = plan.step_models
    assert (plan.memo.misses, plan.memo.hits) == (4, 2)
    for block in (0, 4):
        for x, y in zip(first.native_model[block].parameters(), second.native_model[block].parameters(),
                        strict=True):
            torch.testing.assert_close(x, y, atol=0, rtol=0)
    assert sd.installed_memo() is None and len(plan.memo) == 0


class UntrainedPlan(BsdPlan):
    """Trains nothing: each step model is judged as decomposed."""

    def _prepare_plan(self):
        n, ab, _ = super()._prepare_plan()
        return n, ab, sd.PassThroughTrainer()


def step_lines(reference_state, target, **section):
    framework, data, reference = bd.digits_setup(reference_state)
    config = {"full_trainer": bd.full_trainer(), "target": target, "device": "cpu",
              "bsd": {"layer_getter_pattern": "g_il_not", **section}}
    with debug_lines(decompose_bisect_plan.logger) as lines:
        UntrainedPlan(framework, data, reference.clone(), config, reference, run=None).run()
    return [text.split(": ", 1)[1].split(" | ")[0] for level, text in lines if level == "USERINFO"]


# The two convolutions and the linear layer of the digits CNN. A step line says what its candidate holds: at
# level 1 (the a search) the layers each operator took; where a b search moves the linear layer into the CP bin,
# which gives it another rank, the rank it took; and a CP the operator declined (rank 64 blocks would hold more
# weights than these convolutions) is not named as applied.
@pytest.mark.parametrize("section, target, shown", [
    ({"ab_pattern": "a"}, 1.01, ["Tucker on layers 0-1, CP on none, SVD on layer 2 (of 3 selected layers)",
                                 "Tucker on layer 1, CP on none, SVD on layer 2 (of 3 selected layers)",
                                 "Tucker on none, CP on none, SVD on layer 2 (of 3 selected layers)",
                                 "Tucker on none, CP on none, SVD on none (of 3 selected layers)"]),
    ({"ab_pattern": "b"}, 1.01, ["Tucker on layers 0-1, CP on none, SVD on layer 2 at rank 2 (of 3 selected layers)",
                                 "Tucker on layers 0-1, CP on none, SVD on layer 2 at rank 4 (of 3 selected layers)"]),
    ({"ab_pattern": "b", "cp_rank_estimator": 64}, 0.0,
     ["Tucker on layers 0-1, CP on none, SVD on layer 2 at rank 2 (of 3 selected layers)",
      "Tucker on none, CP on none, SVD on layer 2 at rank 2, CP not applied on layers 0-1 (of 3 selected layers)"]),
])
def test_a_step_line_says_what_its_candidate_took(reference_state, section, target, shown):
    assert step_lines(reference_state, target, **section) == shown


class RemakeCounting(BsdPlan):
    """Counts the memo's misses while a step is re-made with its fine-tuning between the factorisations."""

    def _decompose(self, ab, finetune_policy, finetuning):
        memo = sd.installed_memo()
        before = memo.misses
        model = super()._decompose(ab, finetune_policy, finetuning)
        if finetuning:
            self.remade.append(memo.misses - before)
        return model


def test_a_layer_the_fine_tuning_left_unchanged_is_not_factorised_again(reference_state):
    framework, data, reference = bd.digits_setup(reference_state)
    # With a zero learning rate the fine-tuning after each factorisation changes no weight: the re-made
    # step meets each layer as the signature's model did, and takes its factors from the memo.
    policy = {"type": StandardFineTuner, "kwargs": {},
              "loop_params": {"epochs": 1, "optimizer": {"name": "SGD", "lr": 0.0}}}
    config = {"full_trainer": bd.full_trainer(lr=0.0), "target": 1.01, "device": "cpu",
              "bsd": {"layer_getter_pattern": "g_il_not"}, "finetune_policy": policy}
    plan = RemakeCounting(framework, data, reference.clone(), config, reference, ignore_checkpoints=True, run=None)
    plan.remade = []
    plan.run()
    assert plan.remade and all(misses == 0 for misses in plan.remade)


# The factorisations' own computation, which the first estimate adds to the trainings: one SVD is timed (here on a
# scripted clock, `seconds` a call) and each layer priced at its share of that one's arithmetic. The first step
# factorises every layer a search of a hands over, a search of b those from a on; the run at most each layer once
# for each method it can take. Twice the seconds an SVD takes is twice the price. The timed SVD is computed once:
# what its routine loads on a first call is paid by a short one before it, of as many elements (the backend and
# the threads go by the count) and the same orientation.
@pytest.mark.parametrize("pattern", ["a", "b"])
def test_the_factorisations_are_priced_by_one_timed_svd(reference_state, monkeypatch, pattern):
    import time
    from zorvat.core.forge.primitives import _factorisation
    shapes = []

    def priced(seconds):
        now = [0.0]
        monkeypatch.setattr(time, "perf_counter", lambda: now[0])

        def svd(matrix, rank):
            shapes.append(matrix.shape)
            now[0] += seconds
        monkeypatch.setattr(_factorisation, "truncated_svd", svd)
        return sd.digits_bsd_plan(reference_state, 0.5, {"ab_pattern": pattern}).factorisation_seconds()

    fewest, most = priced(1.0)
    assert 0 < fewest <= most <= 2 * fewest if pattern == "a" else 0 < fewest <= most
    assert priced(2.0) == pytest.approx((2 * fewest, 2 * most))
    (warm, timed), _ = shapes[:2], shapes[2:]
    assert shapes[2:] == [warm, timed] and warm != timed
    assert warm[0] * warm[1] >= timed[0] * timed[1] and min(warm) < min(timed)
    assert (warm[0] <= warm[1]) == (timed[0] <= timed[1])


# A view whose layers tell no weight shape an SVD could take (a layer of the user's own kind may tell anything)
# prices nothing: the steps' pace tells the factorisations' time instead, and the estimate does not fail.
@pytest.mark.parametrize("shapes", [(("a", 3), None, (5,)), (), ((True, 4),)], ids=["odd", "none", "bool axis"])
def test_shapes_no_svd_can_take_price_nothing(reference_state, shapes):
    plan = sd.digits_bsd_plan(reference_state, 0.5)
    plan.prepare_plan()
    plan._view_shapes = shapes
    assert plan.factorisation_seconds() is None
