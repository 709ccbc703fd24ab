import hashlib
import logging
import os
import pickle
import re

import pytest

from halvorin.encryption import DamagedFileError
from zorvat.framework import distributed
from zorvat.result_cache import CHECKPOINTS_HOME, ZorvatCache


class Signed:
    def __init__(self, signature, payload=None):
        self.signature = signature
        self.payload = payload

    def get_result_cache_signature(self):
        return self.signature

    def __eq__(self, other):
        return isinstance(other, Signed) and (self.signature, self.payload) == (other.signature, other.payload)


class BrokenLookup:
    @property
    def get_result_cache_signature(self):
        raise RuntimeError("lookup fails")


@pytest.fixture
def cache_log(caplog):
    caplog.set_level(logging.DEBUG, logger="zorvat.result_cache")
    return caplog


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "zorvat.result_cache"]


@pytest.mark.parametrize("value, on", [
    (None, False), ("0", False), ("", False), ("true", False), (" 1", False), ("1 ", False), ("1", True),
])
def test_enabled_only_for_exactly_1(monkeypatch, value, on):
    if value is None:
        monkeypatch.delenv("ZORVAT_CACHE", raising=False)
    else:
        monkeypatch.setenv("ZORVAT_CACHE", value)
    assert ZorvatCache.enabled() is on


@pytest.mark.parametrize("prefix, hashed", [("", "sig"), (None, "sig"), ("p", "p__sig"), (7, "7__sig")])
def test_file_name_is_md5_of_prefixed_signature(prefix, hashed):
    path = ZorvatCache(signature_prefix=prefix, obj_name="anything").get_file_path(Signed("sig"))
    assert path == os.path.join(CHECKPOINTS_HOME, hashlib.md5(hashed.encode()).hexdigest()[:16] + ".pkl")
    assert re.fullmatch(r"[0-9a-f]{16}\.pkl", os.path.basename(path))


def test_same_signature_same_path_whatever_the_label():
    obj = Signed("model-x/step-3")
    assert ZorvatCache("p", "a").get_file_path(obj) == ZorvatCache("p", "b").get_file_path(obj)
    assert ZorvatCache().get_file_path(obj) != ZorvatCache("p").get_file_path(obj)


@pytest.mark.parametrize("obj", [object(), 3, BrokenLookup()])
def test_object_without_signature(obj):
    cache = ZorvatCache()
    expected = f"{ZorvatCache!s} and {type(obj)!s} do not have a method to compute the signature"
    with pytest.raises(NotImplementedError, match=re.escape(expected)):
        cache.get_file_path(obj)
    with pytest.raises(NotImplementedError):
        cache.load(obj=obj)  # an error, not a miss


@pytest.mark.parametrize("kwargs", [{}, {"obj": Signed("s"), "path": "x.pkl"}])
def test_load_needs_exactly_one_of_obj_and_path(kwargs):
    with pytest.raises(AssertionError, match="'obj' XOR 'path' should be given"):
        ZorvatCache().load(**kwargs)


def test_save_and_load_by_path(tmp_path, cache_log):
    path = str(tmp_path / "model.pkl")
    cache = ZorvatCache()
    assert cache.save({"weights": [1.5, 2.5]}, path=path) is None
    assert cache.load(path=path) == {"weights": [1.5, 2.5]}
    assert messages(cache_log) == [f"Saving file at {path}", f"Looking for checkpoint at {path}"]


def test_save_and_load_by_signature_across_caches():
    obj = Signed("plan-bsd/step-1", payload=[1, 2, 3])
    ZorvatCache("plan", "checkpoint").save(obj)
    assert os.path.exists(ZorvatCache("plan").get_file_path(obj))
    assert ZorvatCache("plan").load(obj=Signed("plan-bsd/step-1")) == obj
    assert ZorvatCache("other").load(obj=obj) is None


def test_missing_file_is_a_plain_miss(tmp_path, cache_log):
    path = str(tmp_path / "absent.pkl")
    assert ZorvatCache().load(path=path) is None
    assert messages(cache_log)[-1] == f"Cache miss at {path}"
    assert not [r for r in cache_log.records if r.levelno >= logging.WARNING]
    with pytest.raises(FileNotFoundError):
        ZorvatCache().load(path=path, raise_on_miss=True)


def test_stored_none_and_miss_differ_only_with_raise_on_miss(tmp_path):
    path = str(tmp_path / "none.pkl")
    ZorvatCache().save(None, path=path)
    assert ZorvatCache().load(path=path, raise_on_miss=True) is None
    with pytest.raises(FileNotFoundError):
        ZorvatCache().load(path=str(tmp_path / "other.pkl"), raise_on_miss=True)


def damage(path, how):
    data = open(path, "rb").read()
    if how == "truncated-header":
        data = data[:10]
    elif how == "truncated-payload":
        data = data[:-5]
    elif how == "flipped-byte":
        data = data[:-3] + bytes([data[-3] ^ 0xFF]) + data[-2:]
    elif how == "empty":
        data = b""
    elif how == "foreign":
        data = pickle.dumps({"not": "ours"})
    with open(path, "wb") as f:
        f.write(data)


@pytest.mark.parametrize("how", ["truncated-header", "truncated-payload", "flipped-byte", "empty", "foreign"])
def test_damaged_file_is_a_miss_with_a_warning(tmp_path, cache_log, how):
    path = str(tmp_path / "c.pkl")
    ZorvatCache().save(list(range(100)), path=path)
    damage(path, how)
    assert ZorvatCache().load(path=path) is None
    warnings = [r for r in cache_log.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1 and path in warnings[0].getMessage()
    assert messages(cache_log)[-1] == f"Cache miss at {path}"
    with pytest.raises(DamagedFileError):
        ZorvatCache().load(path=path, raise_on_miss=True)


def test_failed_write_keeps_the_old_file_and_leaves_no_debris(tmp_path):
    path = str(tmp_path / "c.pkl")
    ZorvatCache().save("old result", path=path)
    with pytest.raises(Exception):
        ZorvatCache().save({"unpicklable": lambda: None}, path=path)
    assert ZorvatCache().load(path=path) == "old result"
    assert os.listdir(tmp_path) == ["c.pkl"]


def test_a_write_the_disk_refuses_reaches_the_caller(tmp_path, monkeypatch):
    def full_disk(source, target):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "replace", full_disk)
    with pytest.raises(OSError, match=r"^\[Errno 28\] No space left on device$"):
        ZorvatCache().save("result", path=str(tmp_path / "c.pkl"))
    assert os.listdir(tmp_path) == []


@pytest.fixture
def child_process(monkeypatch):
    class ChildManager:
        initialized = True
        is_master_node = False

    monkeypatch.setattr(distributed.HorovodManager, "_HorovodManager__current_horovod_manager", ChildManager())
    assert distributed.on_horovod_thread_code("child")


def test_child_process_never_writes(tmp_path, cache_log, child_process):
    path = str(tmp_path / "c.pkl")
    assert ZorvatCache().save(object(), path=path) is None   # no signature asked for
    assert ZorvatCache().save({"a": 1}, path=path) is None
    assert not os.path.exists(path)
    assert messages(cache_log) == ["Saving to cache is being silenced on child node"] * 2
    assert ZorvatCache().load(path=path) is None  # reading stays allowed


def test_save_without_signature_fails_outside_a_child():
    with pytest.raises(NotImplementedError):
        ZorvatCache().save(object())


class External:
    """Something a checkpoint refers to but must not copy (a live data loader, say)."""


SHARED = External()


class ReferencePickler(pickle.Pickler):
    def persistent_id(self, obj):
        return "shared" if obj is SHARED else None


class ReferenceUnpickler(pickle.Unpickler):
    def persistent_load(self, pid):
        assert pid == "shared"
        return SHARED


class ReferenceCache(ZorvatCache):
    def get_pickler(self, pklfile):
        return ReferencePickler(pklfile)

    def get_unpickler(self, pklfile):
        return ReferenceUnpickler(pklfile)

    def _get_signature(self, obj):
        return "loop:" + obj["name"]


def test_subclass_serialiser_and_signature_are_used_both_ways(tmp_path):
    cache = ReferenceCache(obj_name="checkpoint")
    state = {"name": "loop-1", "loader": SHARED, "epoch": 4}
    cache.save(state)
    assert os.path.basename(cache.get_file_path(state)) == hashlib.md5(b"loop:loop-1").hexdigest()[:16] + ".pkl"
    back = cache.load(obj={"name": "loop-1"})
    assert back["loader"] is SHARED and back["epoch"] == 4
    with pytest.raises(pickle.UnpicklingError):  # the plain unpickler cannot resolve the reference
        ZorvatCache().load(path=cache.get_file_path(state))


# ---- paths and files -----------------------------------------------------------------


@pytest.mark.parametrize("bad", [True, 2.5, b"c.pkl", object()])
def test_path_must_be_text_or_path_like(tmp_path, bad):
    with pytest.raises(TypeError, match="^path must be a str or an os.PathLike, not "):
        ZorvatCache().save("x", path=bad)
    with pytest.raises(TypeError, match="^path must be a str or an os.PathLike, not "):
        ZorvatCache().load(path=bad)


def test_an_int_path_is_never_taken_for_a_file_descriptor():
    read_end, write_end = os.pipe()
    try:
        with pytest.raises(TypeError, match="^path must be a str or an os.PathLike, not int"):
            ZorvatCache().load(path=read_end)
        with pytest.raises(TypeError, match="^path must be a str or an os.PathLike, not int"):
            ZorvatCache().save("payload", path=write_end)
        os.write(write_end, b"still open")
        assert os.read(read_end, 100) == b"still open"
    finally:
        os.close(read_end)
        os.close(write_end)


def test_path_like_paths_work(tmp_path):
    ZorvatCache().save([1, 2], path=tmp_path / "c.pkl")
    assert ZorvatCache().load(path=tmp_path / "c.pkl") == [1, 2]


def test_file_path_of_a_subclass_is_checked_too():
    class FdCache(ZorvatCache):
        def get_file_path(self, obj):
            return 1  # standard output

    with pytest.raises(TypeError, match="^the path get_file_path gives must be a str or an os.PathLike, not int"):
        FdCache().load(obj=Signed("s"))


class Vanishing:
    """A class a later version of the code no longer has."""


def test_file_of_a_class_that_is_gone_is_an_error_not_a_miss(tmp_path, monkeypatch):
    path = str(tmp_path / "c.pkl")
    ZorvatCache().save(Vanishing(), path=path)
    monkeypatch.delitem(globals(), "Vanishing")
    with pytest.raises(AttributeError, match="Vanishing"):
        ZorvatCache().load(path=path)


def test_a_write_clears_what_a_killed_write_of_the_same_file_left(tmp_path):
    cache = ZorvatCache("debris")
    target = cache.get_file_path(Signed("s"))
    directory, name = os.path.split(target)
    debris = os.path.join(directory, f".{name}.k1ll3d_x.tmp")
    with open(debris, "wb") as f:
        f.write(b"half a pickle")
    cache.save(Signed("s", payload=1))
    assert not os.path.exists(debris)
    assert cache.load(obj=Signed("s")) == Signed("s", payload=1)


def test_signature_with_a_file_name_that_is_not_utf8(tmp_path):
    obj = Signed("model-" + os.fsdecode(b"\xff.onnx"), payload=1)
    ZorvatCache("p").save(obj)
    assert ZorvatCache("p").load(obj=obj) == obj
    assert ZorvatCache("p").get_file_path(obj) != ZorvatCache("p").get_file_path(Signed("model-.onnx"))


@pytest.mark.parametrize("signature", [7, b"sig", None])
def test_signature_must_be_text(signature):
    with pytest.raises(TypeError, match="^the signature of Signed must be a str, not "):
        ZorvatCache("p").get_file_path(Signed(signature))


def plant(tmp_path, how):
    """A stored entry at tmp_path/"x.pkl" that another user could have written (or that leads to one)."""
    path = tmp_path / "x.pkl"
    if how in ("foreign owner", "foreign directory") and os.geteuid() != 0:
        pytest.skip("giving a file to another user needs root")
    if how == "link":  # a valid entry, but reached through a link at the entry's name
        ZorvatCache().save("planted", path=str(tmp_path / "elsewhere.pkl"))
        os.symlink(tmp_path / "elsewhere.pkl", path)
        return path
    if how == "foreign directory":
        path = tmp_path / "theirs" / "x.pkl"
        path.parent.mkdir(mode=0o755)
    ZorvatCache().save("planted", path=str(path))
    if how == "foreign owner":
        os.chown(path, 65534, 65534)
    elif how == "group-writable":
        os.chmod(path, 0o620)
    elif how == "foreign directory":
        os.chown(path.parent, 65534, 65534)
    return path


@pytest.mark.parametrize("how", ["link", "foreign owner", "group-writable", "foreign directory"])
def test_entry_another_user_could_have_written_is_never_unpickled(tmp_path, cache_log, how, monkeypatch):
    path = plant(tmp_path, how)
    unpickled = []
    monkeypatch.setattr(ZorvatCache, "get_unpickler", lambda self, f: unpickled.append(f) or pickle.Unpickler(f))
    assert ZorvatCache().load(path=str(path)) is None
    assert unpickled == []
    warnings = [r.getMessage() for r in cache_log.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1 and str(path) in warnings[0]
    with pytest.raises(OSError):
        ZorvatCache().load(path=str(path), raise_on_miss=True)
    if how == "foreign directory":
        return
    # The next result stored there replaces the entry, never what a link names.
    ZorvatCache().save("mine", path=str(path))
    assert not os.path.islink(path) and ZorvatCache().load(path=str(path)) == "mine"
    if how == "link":
        assert ZorvatCache().load(path=str(tmp_path / "elsewhere.pkl")) == "planted"
