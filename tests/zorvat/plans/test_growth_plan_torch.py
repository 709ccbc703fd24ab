"""Whole growth searches on a small CNN trained on the hand-written digits, with
both backends: the model they return, the caller's model left as it was, a
second run that gives the same model, and the factorisations a re-made
pre-decomposition takes from the run's memo."""
import pytest
import torch

from zorvat.plans import prune_bisect_plan
from zorvat.core.forge.primitives._factorisation import FactorisationMemo

from helpers import growth_doubles as gd
from helpers.forge_doubles import debug_lines
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401

pytestmark = pytest.mark.usefixtures("one_torch_thread")


@pytest.fixture(scope="module")
def trained():
    torch.set_num_threads(1)
    state = gd.trained_state()
    return state, gd.growth_setup(state)[2].profiler.compute_status("eval_metric")


def weights(model):
    return {k: v.detach().clone() for k, v in model.native_model.state_dict().items()}


def assert_same_weights(first, second):
    assert first.keys() == second.keys()
    for key in first:
        torch.testing.assert_close(first[key], second[key], atol=0, rtol=0)


@pytest.mark.parametrize("method, backend", [("slice", "tensor_slicing"), ("l2_norm", "pruning")])
def test_a_search_returns_a_model_that_keeps_the_target_and_leaves_the_callers_model(trained, method, backend):
    state, accuracy = trained
    target = accuracy - 0.1
    plan = gd.growth_plan(state, target, method=method)
    given, shapes, before = plan.model, gd.natives(plan.model), weights(plan.model)
    with debug_lines(prune_bisect_plan.logger) as lines:
        best = plan.run()
    debug = [text for level, text in lines if level == "DEBUG"]
    assert debug[:3] == ["Pre decomposing model for BSG at size alpha=1.000000",
                         "Starting bsg (pruning method={}) with 5 steps".format(method),
                         "Step 1, BSG at 1.000000 growth"]
    steps = [text for level, text in lines if level == "USERINFO"]
    assert [text.split(":")[0] for text in steps] == ["Step %d of at most 5" % n for n in range(1, 6)]
    assert plan.backend == backend

    # The working model is now the pre-decomposition; the result is a candidate that kept the target.
    assert gd.blocks(plan.model) == [("tucker", 0), ("tucker", 1), ("tucker", 2), ("svd", 3)]
    assert best is not plan.model and best.profiler.status_get("eval_metric") >= target
    assert best.profiler.compute_status("model_size") < plan.reference_model.profiler.compute_status("model_size")
    assert given.name == "Reference Model" and gd.natives(given) == shapes and gd.blocks(given) == []
    assert_same_weights(weights(given), before)


def test_a_second_run_gives_the_same_model(trained):
    state, accuracy = trained
    plan = gd.growth_plan(state, accuracy - 0.1, steps=3)
    first = plan.run()
    first_shapes, first_weights = gd.natives(first), weights(first)
    second = plan.run()
    assert gd.natives(second) == first_shapes
    assert_same_weights(weights(second), first_weights)
    assert gd.blocks(plan._untouched_given_model) == []


def test_with_no_candidate_at_the_target_the_search_returns_the_pre_decomposed_model(trained):
    state, _ = trained
    plan = gd.growth_plan(state, 1.01, steps=2)
    given = plan.model
    best = plan.run()
    assert best is plan.model and best is not given
    assert gd.blocks(best) == [("tucker", 0), ("tucker", 1), ("tucker", 2), ("svd", 3)]
    assert gd.blocks(given) == []

    empty = gd.growth_plan(state, 0.0, steps=0)  # no growth value at all
    best = empty.run()
    assert best is empty.model and len(gd.blocks(best)) == 4


def test_a_re_made_pre_decomposition_takes_its_factors_from_the_runs_memo(trained, monkeypatch):
    state, _ = trained
    memos = []
    enter = FactorisationMemo.__dict__["__enter__"]

    def kept(memo):
        memos.append(memo)
        return enter(memo)

    monkeypatch.setattr(FactorisationMemo, "__enter__", kept)
    # At g = 1 the ratios 0.02, 0.1, 0.18, 0.26: depth 0 is at the minimum, the other three are factorised again.
    # Every candidate is kept: the probe's model is the result.
    plan = gd.growth_plan(state, 0.0, steps=1, growth=2, low_ratio=0.02, high_ratio=0.26, prune_below_min=False,
                          compression_rate_threshold=-1.0)
    plan.prepare_plan = lambda: ([1.0], gd.RecordingDeflationTrainer())  # one probe, not trained
    plan.checkpoint_step = lambda model, *args, **kwargs: model
    with debug_lines(prune_bisect_plan.logger) as lines:
        best = plan.run(use_cache=True)
    assert ("DEBUG", "Some ratios are at minimum. Re-fetching a decomposed model excluding those.") in lines
    [memo] = memos
    assert (memo.misses, memo.hits) == (4, 3) and len(memo) == 0  # emptied when the run ends
    assert gd.natives(best)[1] == (16, 8, 3, 3)  # depth 0 as the caller gave it
