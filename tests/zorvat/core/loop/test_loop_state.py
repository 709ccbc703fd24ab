"""Loop state records, the shared empty iteration slot, state messages and events."""
import copy
import pickle

import pytest

from zorvat.core.loop import loop as loop_mod
from zorvat.core.loop.loop import StateMessage, StateRecord, TrainingLoopEvent, TrainingLoopState, _empty_record
from zorvat.core.loop.loop_pubsub import Trigger

RESTRICTED = "Restricted access, writing is prohibited from outside the class"


def state_with(epochs=1, batches=3):
    state = TrainingLoopState()
    for _ in range(epochs):
        state.new_epoch()
        for b in range(batches):
            state.new_batch(b)
    return state


def test_new_state():
    state = TrainingLoopState()
    assert (state.epochs, state.iterations, len(state), state.finished) == (0, 0, 0, False)
    assert state.current_batch is None and state.loss_dict == {}
    with pytest.raises(IndexError):
        state.current_epoch
    with pytest.raises(IndexError):
        state.new_batch("b")
    assert state.current_batch == "b"


def test_record_mapping_and_restriction():
    rec = StateRecord(b=1, a=2)
    rec["b"] = 3
    rec["c"] = 4
    assert list(rec.items()) == [("b", 3), ("a", 2), ("c", 4)]
    assert (list(rec.keys()), list(rec.values()), len(rec)) == (["b", "a", "c"], [3, 2, 4], 3)
    with pytest.raises(KeyError):
        rec["zzz"]
    with pytest.raises(IndexError):
        rec.current_iteration
    locked = StateRecord(restrict=True)
    with pytest.raises(TypeError, match=RESTRICTED):
        locked["a"] = 1
    assert len(locked) == 0


def test_iteration_slots_share_one_empty_record_until_written():
    state = state_with(1, 3)
    slots = state.current_epoch.iteration_records
    assert state.iterations == 3 and all(s is _empty_record for s in slots)
    with pytest.raises(KeyError):
        state.current_iteration["x"]
    with pytest.raises(TypeError, match=RESTRICTED):
        state.current_iteration["x"] = 1
    state.nested_update("iteration", "x", 1)
    state.nested_update("iteration", "y", 2)
    own = state.current_iteration
    assert own is not _empty_record and list(own.items()) == [("x", 1), ("y", 2)]
    assert slots[0] is _empty_record and slots[1] is _empty_record
    own["z"] = 3  # its own record is writable
    state.nested_update("iteration", "p", 0, n=-2)
    assert slots[1]["p"] == 0 and slots[0] is _empty_record
    assert len(_empty_record) == 0


@pytest.mark.parametrize("level, n, error, match", [
    ("training", -1, ValueError, "Unknown update level 'training'"),
    ("global", 1, IndexError, None),
    ("iteration", -2, IndexError, None),
])
def test_nested_update_errors(level, n, error, match):
    state = state_with(1, 1)
    with pytest.raises(error, match=match):
        state.nested_update(level, "k", "v", n)
    assert len(state) == 0 and len(state.current_epoch) == 0


def test_nested_update_levels():
    state = state_with(2, 5)
    state.nested_update("global", "g", 1)
    state.nested_update("epoch", "e", 2)
    state.nested_update("epoch", "first", 0, n=0)
    assert state["g"] == 1 and state.current_epoch["e"] == 2 and state.epoch_records[0]["first"] == 0
    assert (state.epochs, state.iterations) == (2, 10)
    with pytest.raises(IndexError):
        TrainingLoopState().nested_update("iteration", "k", 1)


def test_restricted_state_refuses_every_write():
    state = TrainingLoopState(restrict=True)
    state.new_epoch()
    state.new_batch()
    for level in ("global", "epoch", "iteration"):
        with pytest.raises(TypeError, match=RESTRICTED):
            state.nested_update(level, "k", 1)


@pytest.mark.parametrize("clone", [lambda s: pickle.loads(pickle.dumps(s)), copy.deepcopy])
def test_restored_state_reads_the_same_and_keeps_shared_slots(clone):
    state = state_with(2, 2)
    state.nested_update("iteration", "x", 1)
    state.nested_update("global", "g", 2)
    back = clone(state)
    assert (back.epochs, back.iterations, back["g"], back.current_iteration["x"]) == (2, 4, 2, 1)
    assert back.epoch_records[0].iteration_records[0] is _empty_record
    back.nested_update("iteration", "y", 3, n=0)
    assert back.current_epoch.iteration_records[0]["y"] == 3
    assert len(_empty_record) == 0


def test_loop_reexports_the_records():
    from zorvat.core.loop import loop_pubsub
    for name in ("StateRecord", "TrainingLoopState", "StateMessage", "TrainingLoopEvent", "_empty_record"):
        assert getattr(loop_mod, name) is getattr(loop_pubsub, name)


def test_state_message_record():
    msg = StateMessage("k", None, destination="epoch")
    assert msg == ("k", None, "epoch") and msg.key == "k" and msg[2] == "epoch"
    assert type(msg).__mro__[1].__name__ == "StateMessageTuple"
    with pytest.raises(TypeError):
        StateMessage("k", 1)


def test_event_equality_and_hash():
    event = TrainingLoopEvent("after_epoch", 3)
    assert event == "after_epoch" and event == TrainingLoopEvent("after_epoch", 3)
    assert event != "before_epoch" and event != TrainingLoopEvent("after_epoch", 4)
    assert not (event != "after_epoch")
    assert event == ("after_epoch", 3, None) and event != 3
    assert hash(event) == hash("after_epoch") and event in {"after_epoch"}
    assert event.destination is None and type(event).__mro__[1].__name__ == "TrainingLoopEventTuple"
    assert Trigger("after_epoch", None) != "after_epoch"
    with pytest.raises(TypeError):
        TrainingLoopEvent("after_epoch")
