"""The distributed manager makes the real split evaluation master-only."""
import pytest

from halvorin.profiler.profiler import ComputeEvalMetric
from zorvat.core.loop.extension import MainLoopFinisher, MaxSteps, SplitEval
from zorvat.framework import distributed

from helpers.distributed_doubles import make_manager_cls, reset_current_manager
from helpers.extension_doubles import make_loop


@pytest.fixture
def wrappable(monkeypatch):
    """The two evaluation operations the manager replaces, given back after the test, and
    the process-wide manager and root level reset around it."""
    monkeypatch.setattr(SplitEval, "_get_variables", SplitEval.__dict__["_get_variables"])
    monkeypatch.setattr(ComputeEvalMetric, "__call__", ComputeEvalMetric.__dict__["__call__"])
    for cls in (SplitEval, ComputeEvalMetric):
        monkeypatch.setattr(cls, "_zorvat_master_only", False, raising=False)
    level = distributed.nroot.level
    reset_current_manager()
    yield
    reset_current_manager()
    distributed.nroot.setLevel(level)


def evaluating_loop(calls):
    def evaluate(native_model, loader, device=None):
        calls.append(native_model)
        return {"acc": 0.5}

    steps, finisher = MaxSteps(2), MainLoopFinisher()
    finisher.subscribe(steps)
    return make_loop(steps, finisher, SplitEval(evaluate, "test", after_epoch=True))


@pytest.mark.parametrize("ranks, evaluations, published", [((0, 0), 2, 0.5), ((1, 0), 0, 0.75)],
                         ids=["master", "child"])
def test_only_the_master_evaluates_and_every_process_publishes_its_results(wrappable, ranks, evaluations,
                                                                           published):
    original = SplitEval.__dict__["_get_variables"]
    manager = make_manager_cls(ranks=ranks, master_result={"test_acc": 0.75})()
    manager.initialize("cpu")
    assert SplitEval.__dict__["_get_variables"] is not original
    calls = []
    loop = evaluating_loop(calls)
    loop.loop()
    assert len(calls) == evaluations
    assert [name for _, name in manager.broadcasts] == ["eval_results", "eval_results"]
    assert [record["test_acc"] for record in loop.state.epoch_records] == [published, published]
