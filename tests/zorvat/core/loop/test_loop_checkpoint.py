"""Loop checkpoints: the signature, the persistent-id stream, and restoring into a fresh loop."""
import functools
import io
import os
import pickle
import uuid

import pytest

from zorvat.core.loop.checkpoint import (CheckpointManager, TLPersistentID, TrainingLoopPickler,
                                         TrainingLoopUnpickler)
from zorvat.core.loop.loop import TrainingLoop, _empty_record
from zorvat.core.loop.extension import Checkpoint
from zorvat.errors import CheckpointExtensionLoadError
from zorvat.run_context import RunContext
# Every run has its framework package loaded, and the signature reads the extensions' own objects through it:
# without it this file's results would hang on which test files ran before it.
import zorvat_torch  # noqa: F401

from helpers.loop_checkpoint_doubles import (BadDump, ClassWithHook, Hashed, HoldsValue, Hooked, NoDump,
                                             NotCheckpointed, Saver, Unhashable, hashed_lower)
from helpers.loop_doubles import LoaderDouble, ModelDouble, OptimizerDouble, Recorder, Stopper, constant_loss


def make_loop(extensions=(), splits=("train", "test"), weights=(1.0, 2.0)):
    data = {key: LoaderDouble(range(2)) for key in splits}
    return TrainingLoop(data, ModelDouble(weights=weights), constant_loss, OptimizerDouble(),
                        extensions=list(extensions), run=None)


def write(loop):
    buf = io.BytesIO()
    TrainingLoopPickler(buf).dump(loop)
    buf.seek(0)
    return buf


class RecordingUnpickler(pickle.Unpickler):
    """Reads a stream without running any hook, keeping the records it meets."""

    def __init__(self, file):
        super().__init__(file)
        self.records = []

    def persistent_load(self, pid):
        self.records.append(pid)
        return pid.obj


def records_of(loop):
    reader = RecordingUnpickler(write(loop))
    top = reader.load()
    return top, reader.records


def manager():
    return CheckpointManager(signature_prefix=uuid.uuid4().hex)


def cache_files():
    return sorted(os.listdir(os.path.join(os.environ["ZORVAT_HOME"], "checkpoints")))


# ----------------------------------------------------------------- signature

def test_signature_without_hashed_extensions():
    parts = make_loop([Recorder()]).__checkpoint_hash__().split("__")
    assert parts[:3] == ["native", "Loader2", "OptimizerDouble"]
    # The key every rerun's entry has: weights, settings, data, code, the modules' attributes, random stream
    assert [p[:2] for p in parts[3:]] == ["w=", "t=", "d=", "c=", "s=", "r="]
    assert len(parts[3]) == len(parts[4]) == 18  # the digests of the starting weights and of the run's settings


def test_signature_orders_extension_hashes_by_class_name():
    loop = make_loop([hashed_lower("l"), Hashed("b"), Recorder(), Hashed("a")])
    assert "__OptimizerDouble__b__a__l__w=" in loop.__checkpoint_hash__()


def test_signature_names_the_starting_weights():
    same = make_loop([Stopper(1), Recorder()]).__checkpoint_hash__()
    assert make_loop([Stopper(1), Recorder()]).__checkpoint_hash__() == same
    assert make_loop([Stopper(1), Recorder()], weights=(1.0, 2.5)).__checkpoint_hash__() != same
    loop = make_loop([Stopper(1), Recorder()])
    loop.loop()
    # Trained on, and the recorder's log filled: the signature stays that of the start.
    loop.model.weights = [9.0, 9.0]
    assert loop.get_extension(instance_type=Recorder).log
    assert loop.__checkpoint_hash__() == same


class ScaledLoss:
    """A loss object whose instances print their address."""

    def __init__(self, scale):
        self.scale = scale

    def __call__(self, native_model, batch):
        return self.scale


def other_loss(native_model, batch):
    return 2.0


def native_of_code(scale):
    """A native model whose class prints alike whatever its forward does, as an edited script defines it."""
    namespace = {}
    exec("class Net:\n"
         "    def __str__(self):\n"
         "        return 'Net'\n"
         "    def forward(self, x):\n"
         "        return x * {}\n".format(scale), namespace)
    return namespace["Net"]()


def run_signature(loss=constant_loss, lr=0.1, data=(1, 2), stop=1, code=2):
    loop = TrainingLoop({"train": LoaderDouble(data)}, ModelDouble(native_of_code(code)), loss,
                        OptimizerDouble(lr=lr), extensions=[Stopper(stop)], run=None)
    return loop.__checkpoint_hash__()


@pytest.mark.parametrize("change", [
    {"loss": other_loss}, {"loss": ScaledLoss(1.0)}, {"lr": 0.2}, {"data": (3, 2)}, {"stop": 2}, {"code": 3}])
def test_signature_names_the_settings_of_the_run(change):
    assert run_signature() == run_signature()
    assert run_signature(**change) != run_signature()


def test_signature_follows_the_code_of_a_class_changed_in_place():
    native = native_of_code(2)
    net, original = type(native), type(native).forward

    def signature():
        return TrainingLoop({"train": LoaderDouble((1, 2))}, ModelDouble(native), constant_loss, OptimizerDouble(),
                            extensions=[Stopper(1)], run=None).__checkpoint_hash__()
    first = signature()
    assert signature() == first
    net.forward = lambda self, x: x * 3
    replaced = signature()
    net.forward = original
    assert signature() == first
    original.__code__ = (lambda self, x: x * 4).__code__
    assert len({first, replaced, signature()}) == 3


def native_reading_globals():
    """A native model whose forward reads a flag and a scale from its module's globals, and a helper module."""
    namespace = {"__name__": "user_script", "FLAG": True, "SCALE": 2.0, "math": functools}
    exec("class Net:\n"
         "    def forward(self, x):\n"
         "        return [x * SCALE for _ in range(1)] if FLAG else x\n", namespace)
    return namespace, namespace["Net"]()


def test_signature_follows_the_plain_globals_a_forward_reads():
    namespace, native = native_reading_globals()

    def signature():
        return TrainingLoop({"train": LoaderDouble((1, 2))}, ModelDouble(native), constant_loss, OptimizerDouble(),
                            extensions=[Stopper(1)], run=None).__checkpoint_hash__()
    first = signature()
    namespace["FLAG"] = False  # read by the forward itself
    flag_off = signature()
    namespace["FLAG"], namespace["SCALE"] = True, 3.0  # read inside a comprehension of the forward
    scaled = signature()
    assert len({first, flag_off, scaled}) == 3
    namespace["SCALE"] = 2.0
    namespace["math"] = object()  # no plain value: not read, and its text would carry an address
    namespace["UNREAD"] = 1
    assert signature() == first


def weighted_loss(native_model, batch, weight):
    return weight


@pytest.mark.parametrize("make", [ScaledLoss, lambda w: functools.partial(weighted_loss, weight=w)],
                         ids=["object", "partial"])
def test_signature_of_a_loss_names_its_settings(make):
    assert run_signature(loss=make(1.0)) == run_signature(loss=make(1.0))
    assert run_signature(loss=make(1.0)) != run_signature(loss=make(2.0))


def test_signature_depends_on_neither_iteration_order_nor_addresses():
    def signature(value):
        return make_loop([HoldsValue(value)]).__checkpoint_hash__()

    assert list({1, 9}) != list({9, 1})  # equal sets, met in another order
    assert signature({1, 9}) == signature({9, 1}) != signature({1, 8})
    assert signature(NotCheckpointed()) == signature(NotCheckpointed())  # objects that print their address


class ModelWithInfo(ModelDouble):
    def __init__(self, info):
        super().__init__()
        self.info = info

    def dump_native_info(self):
        return self.info


def cyclic():
    info = {"weights": [1.0]}
    info["again"] = [info]
    return info


def deep(levels=50000):
    info = []
    for _ in range(levels):
        info = [info]
    return info


def loop_holding(part, value):
    model = ModelWithInfo(value) if part == "model" else ModelDouble()
    optimizer = OptimizerDouble(lr=value if part == "optimizer" else 0.1)
    extensions = ([HoldsValue(value)] if part == "extension" else []) + [Stopper(1)]
    return TrainingLoop({"train": LoaderDouble([1])}, model, constant_loss, optimizer, extensions=extensions, run=None)


@pytest.mark.parametrize("part, value, error, message", [
    ("model", cyclic(), ValueError, "^the model's native info contains itself"),
    ("model", deep(), RecursionError, "^maximum recursion depth exceeded"),
])
def test_signature_refuses_data_without_end(part, value, error, message):
    loop = loop_holding(part, value)
    with pytest.raises(error, match=message):
        loop.loop()
    with pytest.raises(error, match=message):
        loop.__checkpoint_hash__()


@pytest.mark.parametrize("part, value", [("extension", cyclic()), ("optimizer", deep())])
def test_settings_without_end_train_under_a_key_never_found_again(part, value):
    loop = loop_holding(part, value)
    loop.loop()
    assert loop.__checkpoint_hash__() != loop_holding(part, value).__checkpoint_hash__()


class Weights:
    """An array-like weight that counts how often its values are read."""

    reads = 0

    def __init__(self, values):
        self.values = list(values)

    def __array__(self, dtype=None, copy=None):
        Weights.reads += 1
        import numpy
        return numpy.array(self.values, dtype=dtype)


class WeightsModel(ModelDouble):
    def dump_native_info(self):
        return {"w": Weights(self.weights)}

    def non_finite_weights(self):
        """The check the loop makes after every epoch, which a framework's model makes on its own weights: it
        reads no dump, so the reads counted here are the digest's."""
        return None


def test_weights_are_digested_only_when_a_signature_is_asked_for():
    Weights.reads = 0
    loop = TrainingLoop({"train": LoaderDouble([1])}, WeightsModel(), constant_loss, OptimizerDouble(),
                        extensions=[Stopper(1)], run=None)
    same = TrainingLoop({"train": LoaderDouble([1])}, WeightsModel(), constant_loss, OptimizerDouble(),
                        extensions=[Stopper(1)], run=None).__checkpoint_hash__()
    Weights.reads = 0
    loop.loop()
    assert Weights.reads == 0
    loop.model.weights = [9.0, 9.0]
    # A loop written after the run takes the digest of its start, not the start itself.
    top, _ = records_of(loop)
    state = vars(top)
    assert Weights.reads == 1 and "_starting_weights" not in state and state["_weights_digest"]
    assert loop.__checkpoint_hash__() == same and Weights.reads == 1


class DumpsCounted(WeightsModel):
    def __init__(self):
        super().__init__()
        self.dumps = 0

    def dump_native_info(self):
        self.dumps += 1
        return super().dump_native_info()


@pytest.mark.parametrize("keys, saves, kept", [(False, False, False), (True, False, True), (False, True, True)])
def test_only_a_loop_whose_signature_can_be_asked_for_keeps_its_start(keys, saves, kept):
    # A run without keys never asks a loop for its signature, unless the loop holds an extension that saves it
    # (the cache turned on after the run began): a copy of the start would be a whole state copied for nothing
    # each training. Asked all the same once the weights moved, it is refused, not made of them.
    model = DumpsCounted()
    extensions = [Stopper(1)] + ([Checkpoint(manager(), before_n_epoch=100)] if saves else [])
    loop = TrainingLoop({"train": LoaderDouble([1])}, model, constant_loss, OptimizerDouble(),
                        extensions=extensions, run=RunContext(keys=keys))
    loop.loop()
    model.weights = [9.0, 9.0]
    assert (model.dumps > 0) == kept
    if not kept:
        with pytest.raises(RuntimeError, match="keys no training"):
            loop.__checkpoint_hash__()


def test_bad_signature_parts_touch_no_file():
    before = cache_files()
    with pytest.raises(TypeError):
        manager().save(make_loop([Hashed(3)]))
    loop = make_loop()
    loop._main_split = "missing"
    with pytest.raises(KeyError):
        manager().save(loop)
    assert cache_files() == before


# -------------------------------------------------------------------- stream

def test_stream_top_record_and_loop_state():
    ext = Hooked(tag="x")
    loop = make_loop([ext, Recorder()])
    top, records = records_of(loop)
    assert [r.name for r in records] == ["Hooked", "TrainingLoop"]
    record = records[-1]
    assert isinstance(record, TLPersistentID) and top is record.obj
    assert list(record.dump) == ["model", "data_splits", "optimizer", "random_states"]
    assert list(record.dump["data_splits"]) == ["train", "test"]
    assert record.dump["model"] == {"weights": [1.0, 2.0]} and records[0].dump == {"tag": "x"}
    assert not {"data_splits", "model", "loss_function", "optimizer"} & set(vars(top))
    assert loop.model is not None  # writing leaves the loop as it was


def test_object_reached_twice_is_one_record_and_one_object():
    ext = Hooked()
    loop = make_loop([ext])
    loop.state.nested_update("global", "keeper", ext)
    _, records = records_of(loop)
    assert [r.name for r in records] == ["Hooked", "TrainingLoop"]
    loaded = TrainingLoopUnpickler(write(loop), make_loop([Hooked()])).load()
    assert loaded.state["keeper"] is loaded.get_extension(instance_type=Hooked)
    assert loaded.state["keeper"].loads == [{"tag": None}]


def test_equal_extensions_each_get_their_own_record():
    a, b = Hooked(tag="a"), Hooked(tag="b")
    assert a == b and hash(a) == hash(b)
    loop = make_loop([a, b])
    _, records = records_of(loop)
    assert [r.dump for r in records if r.name == "Hooked"] == [{"tag": "a"}, {"tag": "b"}]
    loaded = TrainingLoopUnpickler(write(loop), make_loop()).load()
    first, second = loaded._extensions
    assert first is not second and (first.tag, second.tag) == ("a", "b")


def test_class_with_hook_is_a_plain_class_reference():
    ClassWithHook.calls = 0
    loop = make_loop([HoldsValue(ClassWithHook), NoDump()])
    _, records = records_of(loop)
    assert [r.name for r in records] == ["NoDump", "TrainingLoop"]
    loaded = TrainingLoopUnpickler(write(loop), make_loop()).load()
    assert loaded._extensions[0].value is ClassWithHook and ClassWithHook.calls == 0
    assert records[0].dump is None and loaded._extensions[1].loaded_with is None


def test_error_of_a_dump_reaches_the_writer_unchanged():
    pickler = TrainingLoopPickler(io.BytesIO())
    with pytest.raises(TypeError, match="^cannot dump$"):
        pickler.dump(make_loop([BadDump()]))
    assert not pickler._TrainingLoopPickler__visited  # a failed write keeps nothing either


def test_unhashable_extension_is_written_and_restored():
    ext = Unhashable(tag="u")
    loaded = TrainingLoopUnpickler(write(make_loop([ext])), make_loop([Unhashable()])).load()
    assert loaded.get_extension(instance_type=Unhashable).loads == [{"tag": "u"}]


class Marker:
    pass


class MarkingPickler(pickle.Pickler):
    def persistent_id(self, obj):
        return self.pid if isinstance(obj, Marker) else None


@pytest.mark.parametrize("pid, message", [
    ("not a record", "^Unsupported persistent object$"),
    (TLPersistentID("NotCheckpointed", NotCheckpointed(), None),
     "^Cannot unpickle <.*NotCheckpointed object at .*>, it has no __checkpoint_load__ method$"),
])
def test_unpickler_refuses_foreign_records(pid, message):
    buf = io.BytesIO()
    writer = MarkingPickler(buf)
    writer.pid = pid
    writer.dump([Marker()])
    buf.seek(0)
    with pytest.raises(pickle.UnpicklingError, match=message):
        TrainingLoopUnpickler(buf, make_loop()).load()


# ------------------------------------------------------------------ manager

def test_miss_leaves_the_fresh_loop_alone():
    fresh = make_loop()
    mgr = manager()
    assert mgr.load(fresh) is None
    assert fresh.corrupted is False and mgr._fresh_loop is None
    with pytest.raises(FileNotFoundError):
        mgr.load(fresh, raise_on_miss=True)


def test_hit_pours_the_written_loop_into_the_fresh_one():
    mgr = manager()
    written = make_loop([Saver(mgr, at=0), Hooked(tag="t"), Stopper(2)])
    written.loop()
    fresh = make_loop([Saver(mgr, at=5), Hooked(), Stopper(2)])
    fresh.optimizer.steps = 0
    loaded = mgr.load(fresh)
    assert mgr._fresh_loop is None
    assert loaded is not fresh and fresh.corrupted is True
    assert (loaded.reloading, loaded.corrupted) == (True, False)
    assert loaded.model is fresh.model and loaded.loss_function is fresh.loss_function
    assert loaded.optimizer is fresh.optimizer and loaded.optimizer.steps == 2
    assert list(loaded.data_splits) == ["train", "test"]
    assert all(loaded.data_splits[k] is fresh.data_splits[k] for k in ("train", "test"))
    for ext in list(loaded.extensions()) + [loaded.event_publisher, loaded.return_value_publisher]:
        assert ext.main_loop is loaded
    saver = loaded.get_extension(instance_type=Saver)
    assert saver.manager is mgr and saver.at == 0 and saver.loaded_with is None
    assert loaded.get_extension(instance_type=Hooked).loads == [{"tag": "t"}]
    assert (loaded.epochs, loaded.iterations) == (1, 2)  # written after the first epoch
    # Iterations without values come back as the one shared empty slot.
    assert all(slot is _empty_record for slot in loaded.state.current_epoch.iteration_records)


def test_split_keys_follow_the_fresh_loop():
    mgr = manager()
    mgr.save(make_loop(splits=("train", "test", "extra")))
    loaded = mgr.load(make_loop(splits=("train", "test")))
    assert list(loaded.data_splits) == ["train", "test"]
    mgr = manager()
    mgr.save(make_loop(splits=("train",)))
    with pytest.raises(KeyError):
        mgr.load(make_loop(splits=("train", "test")))
    assert mgr._fresh_loop is None


def test_load_by_path_restores_through_the_fresh_loop():
    mgr = manager()
    path = mgr.get_file_path(make_loop())
    mgr.save(make_loop([Hooked(tag="p")]), path=path)
    fresh = make_loop([Hooked()])
    loaded = mgr.load(fresh, path=path)
    assert loaded.reloading and fresh.corrupted and loaded.model is fresh.model
    assert loaded.get_extension(instance_type=Hooked).loads == [{"tag": "p"}]
    assert mgr._fresh_loop is None


def test_fresh_loop_without_the_twin_fails_the_load():
    mgr = manager()
    mgr.save(make_loop([Saver(mgr)]))
    with pytest.raises(CheckpointExtensionLoadError, match="loaded from checkpoint not in fresh training loop"):
        mgr.load(make_loop())
    assert mgr._fresh_loop is None


def test_manager_fields():
    mgr = CheckpointManager()
    assert (mgr.signature_prefix, mgr.obj_name, mgr._fresh_loop) == ("", "checkpoint", None)
    assert isinstance(mgr.get_pickler(io.BytesIO()), TrainingLoopPickler)


class CountedDumps(WeightsModel):
    dumps = 0

    def dump_native_info(self):
        CountedDumps.dumps += 1
        return super().dump_native_info()


@pytest.mark.parametrize("engine_pass, dumps", [(None, 1), ("check", 0), ("timing", 0)])
def test_only_a_training_keeps_its_start_for_a_signature(engine_pass, dumps):
    """The engine's own short loops write no checkpoint: they copy no state and digest no settings."""
    CountedDumps.dumps = 0
    loop = TrainingLoop({"train": LoaderDouble([1])}, CountedDumps(), constant_loss, OptimizerDouble(),
                        extensions=[Stopper(1)], run=None, engine_pass=engine_pass)
    loop.loop()
    assert CountedDumps.dumps == dumps
    assert ("_settings_digest" in vars(loop)) == (engine_pass is None)
