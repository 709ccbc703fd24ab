import logging
import sys

import pytest

from zorvat.framework import distributed
from zorvat.framework.distributed import (HorovodManager, HorovodThreadCode, get_horovod_thread_code,
                                          hvd_eval_wrap, on_horovod_thread_code)
from helpers.distributed_doubles import install_fake_evaluations, make_manager_cls, reset_current_manager

LOGGER = "zorvat.framework.distributed"


@pytest.fixture(autouse=True)
def fresh_process_state():
    """The manager in use and the root logger's level are process-wide: every test starts clean."""
    reset_current_manager()
    level = distributed.nroot.level
    yield
    reset_current_manager()
    distributed.nroot.setLevel(level)


@pytest.fixture
def evals(monkeypatch):
    return install_fake_evaluations(monkeypatch)


def roles():
    return {code: on_horovod_thread_code(code) for code in ("none", "master", "child")}


# --- roles -----------------------------------------------------------------------------------------

def test_no_manager_in_use():
    assert get_horovod_thread_code() is HorovodThreadCode.NONE
    assert roles() == {"none": True, "master": False, "child": False}
    assert HorovodManager.using_horovod() is False and HorovodManager.current_manager() is None


def test_created_but_not_initialised_manager_is_no_run():
    make_manager_cls()()
    assert get_horovod_thread_code() is HorovodThreadCode.NONE and not HorovodManager.using_horovod()


@pytest.mark.parametrize("ranks, role", [
    ((0, 0), HorovodThreadCode.MASTER), ((0, 1), HorovodThreadCode.CHILD),
    ((1, 0), HorovodThreadCode.CHILD), ((3, 2), HorovodThreadCode.CHILD),
])
def test_role_after_initialize(evals, ranks, role):
    manager = make_manager_cls(ranks=ranks)()
    manager.initialize("cpu")
    assert get_horovod_thread_code() is role
    assert on_horovod_thread_code(role) and on_horovod_thread_code(role.value)
    assert HorovodManager.using_horovod() is True and HorovodManager.current_manager() is manager
    assert manager.initialized and manager.device == "cpu"


def test_thread_code_members_and_unknown_text():
    assert [m.value for m in HorovodThreadCode] == ["none", "master", "child"]
    assert HorovodThreadCode.CHILD != "child"
    with pytest.raises(ValueError):
        on_horovod_thread_code("worker")


# --- once per class ------------------------------------------------------------------------------

def test_each_class_is_instantiated_once():
    cls = make_manager_cls()
    manager = cls()
    assert (manager.initialized, manager._ranks, manager._size, manager.device) == (False, None, None, None)
    assert manager.is_master_node is False
    with pytest.raises(TypeError, match="^Instantiating HorovodManager twice unallowed$"):
        cls()
    sub = type("Sub", (cls,), {})
    with pytest.raises(TypeError, match="twice unallowed"):
        sub()


def test_a_base_can_be_instantiated_after_its_subclass_once():
    base = make_manager_cls(name="Base")
    sub = type("Sub", (base,), {})
    sub()
    base()
    with pytest.raises(TypeError, match="twice unallowed"):
        base()


def test_incomplete_class_fails_and_stays_marked():
    class Incomplete(HorovodManager):
        def _initialize(self):
            pass

    for _ in range(2):
        with pytest.raises(TypeError):
            Incomplete()
    assert Incomplete._HorovodManager__instanced is True


# --- initialize ---------------------------------------------------------------------------------------

def test_master_initialize_logs_and_keeps_the_root_level(evals, caplog):
    before = distributed.nroot.level
    manager = make_manager_cls(ranks=(0, 0), size=4)()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        manager.initialize("cpu")
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert messages == ["--> Initializing Horovod <--", "Hacking into SplitEval and EvalMetricEvaluator classes",
                        "Initialized 4 workers"]
    assert distributed.nroot.level == before


def test_child_initialize_silences_the_root_logger_to_errors(evals, caplog):
    handlers = list(distributed.nroot.handlers)
    manager = make_manager_cls(ranks=(1, 1), size=4)()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        manager.initialize("cpu")
    assert distributed.nroot.level == logging.ERROR
    assert distributed.nroot.handlers == handlers
    assert not [r for r in caplog.records if "workers" in r.getMessage()]


def test_initialize_again_warns_stores_the_device_and_wraps_nothing_more(evals, caplog):
    SplitEval, _ = evals
    manager = make_manager_cls()()
    manager.initialize("cpu")
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        manager.initialize("other")
    assert [r.getMessage() for r in caplog.records] == [
        "Horovod is being initialized again. This could lead to errors and will not be not executed."]
    assert manager.device == "other" and manager.setups == 1
    SplitEval()._get_variables()
    assert len(manager.broadcasts) == 1 and len(SplitEval.calls) == 1


def test_shutdown_ends_the_run_once_and_a_later_run_sets_up_again_wrapping_nothing_more(evals):
    SplitEval, ComputeEvalMetric = evals
    cls = make_manager_cls()
    ends = []
    cls._shutdown = lambda self: ends.append(self)
    manager = cls()
    manager.shutdown()  # not initialised: nothing to end
    manager.initialize("cpu")
    manager.shutdown()
    manager.shutdown()
    assert ends == [manager] and not manager.initialized
    assert get_horovod_thread_code() is HorovodThreadCode.NONE
    manager.initialize("cpu")
    assert manager.initialized and manager.setups == 2 and HorovodManager.current_manager() is manager
    SplitEval()._get_variables()
    ComputeEvalMetric()("net", "dl")
    assert len(manager.broadcasts) == 2 and len(SplitEval.calls) == len(ComputeEvalMetric.calls) == 1


def test_second_manager_is_refused_before_its_set_up(evals):
    first = make_manager_cls(name="First")()
    first.initialize("cpu")
    second = make_manager_cls(name="Second")()
    with pytest.raises(RuntimeError, match="^A HorovodManager is already in use!$"):
        second.initialize("gpu")
    assert second.setups == 0
    assert HorovodManager.current_manager() is first
    assert second.initialized is False and second.device == "gpu"


def test_failed_set_up_leaves_no_manager_in_use(evals):
    manager = make_manager_cls(fail=OSError("no network"))()
    with pytest.raises(OSError, match="no network"):
        manager.initialize("cpu")
    assert HorovodManager.current_manager() is None and not manager.initialized


def test_manager_failing_part_way_can_be_initialised_again(monkeypatch):
    install_fake_evaluations(monkeypatch)
    monkeypatch.delitem(sys.modules, "halvorin.profiler.profiler")
    monkeypatch.setattr("builtins.__import__", _failing_import("halvorin.profiler.profiler"))
    manager = make_manager_cls()()
    with pytest.raises(ImportError, match="broken profiler"):
        manager.initialize("cpu")
    assert HorovodManager.current_manager() is manager and not manager.initialized
    assert get_horovod_thread_code() is HorovodThreadCode.NONE
    monkeypatch.undo()
    SplitEval, _ = install_fake_evaluations(monkeypatch)
    manager.initialize("cpu")
    assert manager.initialized and manager.setups == 2
    SplitEval()._get_variables()
    assert len(manager.broadcasts) == 1  # wrapped once


def _failing_import(name, error=None):
    import builtins
    real = builtins.__import__

    def fake(module, *args, **kwargs):
        if module == name:
            raise error or ImportError("broken profiler")
        return real(module, *args, **kwargs)

    return fake


def test_a_missing_module_error_that_names_no_text_goes_through(monkeypatch):
    # Only a module named like the evaluation module counts as "not installed";
    # an error whose name is no text at all is someone else's and reaches the caller.
    install_fake_evaluations(monkeypatch)
    monkeypatch.delitem(sys.modules, "halvorin.profiler.profiler")
    odd = ModuleNotFoundError("odd", name=5)
    monkeypatch.setattr("builtins.__import__", _failing_import("halvorin.profiler.profiler", odd))
    with pytest.raises(ModuleNotFoundError, match="^odd$"):
        make_manager_cls()().initialize("cpu")


def test_missing_evaluation_module_is_not_wrapped(monkeypatch, caplog):
    install_fake_evaluations(monkeypatch)
    monkeypatch.setitem(sys.modules, "zorvat.core.loop.extension", None)
    manager = make_manager_cls()()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        manager.initialize("cpu")
    assert manager.initialized
    assert any("zorvat.core.loop.extension" in r.getMessage() for r in caplog.records)


# --- master-only evaluation ---------------------------------------------------------------------------

def test_wrapped_split_eval_on_master_evaluates_once_and_broadcasts(evals):
    SplitEval, ComputeEvalMetric = evals
    manager = make_manager_cls(ranks=(0, 0))()
    manager.initialize("cpu")
    ext = SplitEval("val")
    assert ext._get_variables() == {"val_eval": 0.9}
    assert SplitEval.calls == [ext]
    assert manager.broadcasts == [({"val_eval": 0.9}, "eval_results")]
    assert ComputeEvalMetric()("model", "dl", device="cpu") == 0.5
    assert ComputeEvalMetric.calls == [("model", "dl", "cpu")]


def test_wrapped_evaluations_on_a_child_do_not_evaluate(evals):
    SplitEval, ComputeEvalMetric = evals
    manager = make_manager_cls(ranks=(1, 0), master_result={"test_eval": 0.7})()
    manager.initialize("cpu")
    assert SplitEval()._get_variables() == {"test_eval": 0.7}
    assert ComputeEvalMetric()("model", "dl") == {"test_eval": 0.7}
    assert SplitEval.calls == [] and ComputeEvalMetric.calls == []
    assert manager.broadcasts == [(None, "eval_results")] * 2


def test_failed_evaluation_on_master_is_broadcast_then_raised(evals):
    manager = make_manager_cls(ranks=(0, 0))()
    manager.initialize("cpu")

    def evaluation(*args):
        raise ValueError("no data")

    with pytest.raises(ValueError, match="no data"):
        hvd_eval_wrap(evaluation)()
    (marker, name), = manager.broadcasts
    assert name == "eval_results" and marker.text == "ValueError: no data"


def test_child_raises_when_the_master_evaluation_failed(evals):
    master = make_manager_cls(ranks=(0, 0), name="Master")()
    master.initialize("cpu")
    with pytest.raises(KeyError):
        hvd_eval_wrap(lambda: {}["x"])()
    marker = master.broadcasts[0][0]
    reset_current_manager()
    child = make_manager_cls(ranks=(0, 1), master_result=marker, name="Child")()
    child.initialize("cpu")
    calls = []
    with pytest.raises(RuntimeError, match="^Evaluation failed on the master node: KeyError: 'x'$"):
        hvd_eval_wrap(lambda: calls.append(1))()
    assert calls == []


def test_wrapper_is_a_new_operation_that_binds_like_a_method(evals):
    manager = make_manager_cls()()
    manager.initialize("cpu")

    def original(self, x):
        """doc"""
        return (self, x)

    wrapped = hvd_eval_wrap(original)
    assert getattr(wrapped, "__name__", None) != "original"
    holder = type("Holder", (), {"op": wrapped})()
    assert holder.op(3) == (holder, 3)


# --- model synchronisation ----------------------------------------------------------------------------

class StateModel:
    def __init__(self, state):
        self.state = state

    def dump_native_info(self):
        return dict(self.state)

    def load_native_info(self, native_state):
        self.state = native_state
        return self


@pytest.mark.parametrize("ranks, kept", [((0, 0), {"w": 1}), ((1, 0), {"w": 7})], ids=["master", "child"])
def test_every_process_takes_the_masters_model(evals, ranks, kept):
    manager = make_manager_cls(ranks=ranks, master_result={"w": 7})()
    manager.initialize("cpu")
    model = StateModel({"w": 1})
    manager.synchronize_model(model)
    assert manager.broadcasts == [({"w": 1}, "model_state")]
    assert model.state == kept
