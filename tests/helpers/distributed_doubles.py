"""Doubles for the distributed-run manager: a scripted manager class factory and
stand-ins for the two evaluation classes the manager makes master-only."""
import sys
import types

from zorvat.framework import distributed

CURRENT = "_HorovodManager__current_horovod_manager"


def make_manager_cls(ranks=(0, 0), size=2, master_result=None, name="ScriptedManager", fail=None):
    """A concrete manager class playing one process: `ranks` and `size` are what its set-up
    finds; on a child, the broadcast hands back `master_result`."""

    class Scripted(distributed.HorovodManager):
        def __init__(self):
            super().__init__()
            self.setups = 0
            self.broadcasts = []

        def _initialize(self):
            self.setups += 1
            if fail is not None:
                raise fail
            self._ranks = ranks
            self._size = size

        def broadcast_from_master(self, obj, name):
            self.broadcasts.append((obj, name))
            return obj if self.is_master_node else master_result

        def mutate_training_loop(self, loop, scheduler_factory=None):
            return loop

    Scripted.__name__ = Scripted.__qualname__ = name
    return Scripted


def reset_current_manager():
    setattr(distributed.HorovodManager, CURRENT, None)


def install_fake_evaluations(monkeypatch):
    """Puts modules holding a SplitEval and a ComputeEvalMetric of the real shapes in place of
    the real ones, so that wrapping them touches nothing outside the test."""

    class SplitEval:
        calls = []

        def __init__(self, split="test"):
            self.split = split

        def _get_variables(self):
            SplitEval.calls.append(self)
            return {self.split + "_eval": 0.9}

    class ComputeEvalMetric:
        calls = []

        def __call__(self, model, data_loader, device=None):
            ComputeEvalMetric.calls.append((model, data_loader, device))
            return 0.5

    ext = types.ModuleType("zorvat.core.loop.extension")
    ext.SplitEval = SplitEval
    prof = types.ModuleType("halvorin.profiler.profiler")
    prof.ComputeEvalMetric = ComputeEvalMetric
    monkeypatch.setitem(sys.modules, "zorvat.core.loop.extension", ext)
    monkeypatch.setitem(sys.modules, "halvorin.profiler.profiler", prof)
    return SplitEval, ComputeEvalMetric
