"""The uniform pruning plan on a small CNN trained on the hand-written digits:
the search it makes and the model it returns; with the result cache on, a
second process repeats the search without training, and other weights, another
learning rate or another target share no trained step with it."""
import json
import re
import os
import sys

import numpy as np
import pytest
import torch
from torch import nn

from zorvat.core.forge.forge import Forge
from zorvat.plans import prune_bisect_plan

from helpers import bisect_doubles as bd
from helpers.forge_doubles import debug_lines
from helpers.helper_doubles import digits_arrays
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401

pytestmark = pytest.mark.usefixtures("one_torch_thread")
TESTS = os.path.dirname(os.path.dirname(os.path.dirname(__file__)))


@pytest.fixture(scope="module")
def reference_state():
    torch.set_num_threads(1)
    return bd.trained_reference_state()


def accuracy_of(state):
    return bd.digits_setup(state)[2].profiler.compute_status("eval_metric")


def convolutions(model):
    return [m.out_channels for m in model.native_model.modules() if isinstance(m, nn.Conv2d)]


def test_the_search_returns_the_strongest_pruning_that_keeps_the_target(reference_state):
    target = accuracy_of(reference_state) - 0.1
    plan = bd.uniform_plan(reference_state, target)
    working = plan.model
    before = {k: v.clone() for k, v in working.native_model.state_dict().items()}
    with debug_lines(prune_bisect_plan.logger) as lines:
        best = plan.run()
    debug = [text for level, text in lines if level == "DEBUG"]
    assert debug[0] == "Starting bspu (pruning method=l2_norm) with 5 steps"
    assert debug[1] == "Step 1, Globally pruning model at 0.500000 ratio"
    steps = [text for level, text in lines if level == "USERINFO"]
    assert [text.split(":")[0] for text in steps] == ["Step %d of at most 5" % n for n in range(1, 6)]
    # Each line shows the candidate, its size against the reference, its metric against the target, the decision.
    assert re.fullmatch(r"Step 1 of at most 5: pruning ratio 0\.5 \| parameters [\d,]+ \([\d.]+% of the reference\) "
                        r"\| \w+ [\d.]+, target [\d.]+ \| (kept: meets the target|dropped: below the target)",
                        steps[0]), steps[0]

    assert best.name == "Pruned Model" and best is not working
    assert best.profiler.compute_status("model_size") < plan.reference_model.profiler.compute_status("model_size")
    assert best.profiler.status_get("eval_metric") >= target
    # The fine-tunes stop at the target as soon as they reach it.
    assert plan.prepare_plan()[1].params["eval_target"] == target

    assert working.name == "Reference Model" and convolutions(working) == [8, 16]
    for key, value in working.native_model.state_dict().items():
        torch.testing.assert_close(value, before[key], atol=0, rtol=0)


def test_a_probe_prunes_a_clone_at_its_ratio_whatever_the_multiple(reference_state):
    plan = bd.uniform_plan(reference_state, 0.5, multiple=3)
    forge = Forge(plan.framework)
    first, second = plan._plan_step(forge, 1, 0.5), plan._plan_step(forge, 2, 0.5)
    assert first is not second and first.name == second.name == "Pruned Model"
    # The pattern "g_il" selects the second convolution; the first keeps its 8 channels.
    assert convolutions(first) == [8, 8] and convolutions(plan.model) == [8, 16]
    assert first.profiler is not None and first.profiler is not plan.model.profiler


# ------------------------------------------------------------------ result cache

STEPS = 3  # 7 ratios, 3 probes: enough to share and to miss steps, quick to repeat


@pytest.fixture(scope="module")
def first_cached_run(reference_state, tmp_path_factory):
    """The first run with the cache on: its counts, and the files a second process needs."""
    folder = tmp_path_factory.mktemp("bisect")
    images, target = digits_arrays()
    np.savez(folder / "digits.npz", images=images, target=target)  # the second process needs no scikit-learn
    torch.save(reference_state, folder / "state.pt")
    target = accuracy_of(reference_state) - 0.1
    with pytest.MonkeyPatch.context() as monkeypatch, bd.StepCounter() as counter:
        monkeypatch.setenv("ZORVAT_CACHE", "1")
        best = bd.uniform_plan(reference_state, target, steps=STEPS).run()
    assert counter.steps > 0 and counter.trainings == counter.steps
    return {"folder": folder, "target": target, "steps": counter.steps,
            "metric": best.profiler.status_get("eval_metric")}


def test_a_second_process_repeats_the_search_without_training(first_cached_run, children):
    folder = first_cached_run["folder"]
    code = ("from helpers.bisect_doubles import second_process_run; "
            "second_process_run({!r}, {!r}, {!r}, {!r})".format(str(folder / "state.pt"), str(folder / "digits.npz"),
                                                                 first_cached_run["target"], STEPS))
    env = dict(os.environ, ZORVAT_CACHE="1", PYTHONPATH=os.pathsep.join([TESTS] + sys.path))
    run = children.run([sys.executable, "-c", code], env=env)
    assert run.returncode == 0, run.stderr[-3000:]
    second = json.loads(run.stdout.strip().splitlines()[-1])
    assert second == {"steps": first_cached_run["steps"], "trainings": 0, "metric": first_cached_run["metric"]}


def other_weights(state):
    state = {k: v.clone() for k, v in state.items()}
    state["0.bias"] += 1e-3
    return state


@pytest.mark.parametrize("change", ["weights", "learning rate", "target"])
def test_other_weights_settings_or_target_train_every_step(first_cached_run, reference_state, monkeypatch, change):
    state = other_weights(reference_state) if change == "weights" else reference_state
    lr = 0.05 if change == "learning rate" else 0.1
    target = first_cached_run["target"] - (0.02 if change == "target" else 0.0)
    monkeypatch.setenv("ZORVAT_CACHE", "1")
    with bd.StepCounter() as counter:
        bd.uniform_plan(state, target, lr=lr, steps=STEPS).run()
    assert counter.steps > 0 and counter.trainings == counter.steps


def resumable_run(children, folder, target, home, kill_at=0):
    code = ("from helpers.bisect_doubles import resumable_run; "
            "resumable_run({!r}, {!r}, {!r}, {!r}, {!r})".format(str(folder / "state.pt"), str(folder / "digits.npz"),
                                                               target, STEPS, kill_at))
    env = dict(os.environ, ZORVAT_CACHE="1", ZORVAT_HOME=str(home),
               PYTHONPATH=os.pathsep.join([TESTS] + sys.path))
    return children.run([sys.executable, "-c", code], env=env)


def test_a_search_killed_mid_way_and_run_again_ends_with_the_weights_of_an_uninterrupted_one(first_cached_run,
                                                                                          tmp_path, children):
    folder, target = first_cached_run["folder"], first_cached_run["target"]
    whole = resumable_run(children, folder, target, tmp_path / "whole")
    assert whole.returncode == 0, whole.stderr[-3000:]
    uninterrupted = json.loads(whole.stdout.strip().splitlines()[-1])
    assert uninterrupted["trainings"] == STEPS
    for kill_at in range(2, STEPS + 1):  # after one, two ... stored steps
        home = tmp_path / "killed-at-{}".format(kill_at)
        killed = resumable_run(children, folder, target, home, kill_at)
        assert killed.returncode == -9, killed.stderr[-3000:]
        again = resumable_run(children, folder, target, home)
        assert again.returncode == 0, again.stderr[-3000:]
        resumed = json.loads(again.stdout.strip().splitlines()[-1])
        # The stored steps are read back, not trained, and the rest trains as it would have.
        assert resumed == {"trainings": STEPS - kill_at + 1, "weights": uninterrupted["weights"]}
