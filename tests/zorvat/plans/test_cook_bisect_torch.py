"""The cooking temperature search on a small CNN trained on the hand-written
digits and Tucker-factorised: it returns the model cooked to smaller ranks that
keeps the target, or the decomposed model itself, unchanged, when no cooked
model does."""
import re

import pytest
import torch

from zorvat.plans import cook_bisect_plan
from zorvat.plans.cook_bisect_plan import BscPlan

from helpers import bisect_doubles as bd
from helpers import bsc_doubles as cd
from helpers.forge_doubles import debug_lines
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401

pytestmark = pytest.mark.usefixtures("one_torch_thread")


@pytest.fixture(scope="module")
def reference_state():
    torch.set_num_threads(1)
    return bd.trained_reference_state()


def search(state, target, run=None):
    """A BscPlan over 7 temperatures (0.05 to 0.95 by 0.15) on the Tucker-factorised digits CNN, in `run`."""
    framework, data, reference, working = cd.tucker_digits(state)
    config = {"full_trainer": bd.full_trainer(lr=0.01), "target": target, "device": "cpu",
              "bsc": {"temperature_resolution": 7}}
    return BscPlan(framework, data, working, config, reference, run=run)


def weights(model):
    return {k: v.clone() for k, v in model.native_model.state_dict().items()}


def test_the_search_cooks_the_decomposed_model_to_smaller_ranks(reference_state):
    plan = search(reference_state, target=0.7)
    working = plan.model
    before = weights(working)
    assert cd.tucker_block_ranks(working) == [(6, 12)]
    torch.manual_seed(0)
    with debug_lines(cook_bisect_plan.logger) as lines:
        best = plan.run()

    assert best is not working and best.name == "Cooked Model"
    [(first, second)] = cd.tucker_block_ranks(best)
    assert first <= 6 and second <= 12 and first * second < 6 * 12 and first % 2 == second % 2 == 0
    assert best.profiler.compute_status("model_size") < working.profiler.compute_status("model_size")
    assert best.profiler.status_get("eval_metric") >= 0.7
    assert ("DEBUG", "Step 1, Cooking model at 0.500000 temperature") in lines

    # The decomposed model itself is never cooked.
    assert cd.tucker_block_ranks(working) == [(6, 12)] and working.name == "Decomposed Model"
    for key, value in weights(working).items():
        torch.testing.assert_close(value, before[key], atol=0, rtol=0)


def test_when_no_cooked_model_keeps_the_target_the_decomposed_model_comes_back_unchanged(reference_state):
    plan = search(reference_state, target=1.01)
    working = plan.model
    before = weights(working)
    torch.manual_seed(0)
    with debug_lines(cook_bisect_plan.logger) as lines:
        best = plan.run()
    assert best is working and cd.tucker_block_ranks(best) == [(6, 12)]
    for key, value in weights(best).items():
        torch.testing.assert_close(value, before[key], atol=0, rtol=0)
    # Every pass is rejected, so the search climbs to the highest temperature: 0.5, 0.8, 0.95. A temperature
    # that cooks no rank makes the decomposed model again, which is not trained.
    steps = [text for level, text in lines if level == "USERINFO"]
    assert [re.sub(r" of at most \d+:.*", "", text) for text in steps] == ["Step 1", "Step 2", "Step 3"]
    assert steps[0].endswith("dropped: below the target"), steps
    assert all(text.endswith(("dropped: below the target", "nothing to keep: the candidate changes no layer"))
               for text in steps), steps
    second = plan.second_best_tracker.second_solution
    assert second is not None and cd.tucker_block_ranks(second)[0][0] <= 6


# Each step tells the run how many of the steps left can still train: those whose temperatures, in what is left of
# the grid, cook ranks no step judged yet. Every pass here is rejected (0.5, then 0.8, then 0.95): after the first,
# 0.65, 0.8 and 0.95 are left, of which at most two more steps can come.
def test_each_step_tells_how_many_of_the_steps_left_cook_ranks_not_judged_yet(reference_state):
    plan = search(reference_state, target=1.01, run=bd.recording_run())
    temperatures, _, chef = plan.prepare_plan()
    cooked = []
    for t in temperatures:
        chef.temperature = float(t)
        cooked.append(tuple(cd.tucker_block_ranks(chef.cook(plan.model.clone()))))
    torch.manual_seed(0)
    plan.run()
    probed, left = [3, 5, 6], [(4, 7), (6, 7), (7, 7)]
    expected = [len({cooked[k] for k in range(i, j)} - {cooked[n] for n in probed[:step + 1]})
                for step, (i, j) in enumerate(left)]
    assert plan.run_context.to_train == expected and expected[0] >= 2
