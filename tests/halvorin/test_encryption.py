import os
import pickle
import stat
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from halvorin import encryption
from halvorin.encryption import DamagedFileError, copy, decrypt, encrypt


def test_round_trip_and_private_file(tmp_path):
    path = tmp_path / "obj.pkl"
    encrypt({"a": [1, 2.5, "x"]}, str(path))
    assert decrypt(str(path)) == {"a": [1, 2.5, "x"]}
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert os.listdir(tmp_path) == ["obj.pkl"]


def test_given_pickler_and_unpickler_are_used(tmp_path):
    made = []

    def pickler(file):
        made.append("pickler")
        return pickle.Pickler(file, protocol=0)

    def unpickler(file):
        made.append("unpickler")
        return pickle.Unpickler(file)

    encrypt([1, 2], tmp_path / "p.pkl", pickler_function=pickler)
    assert decrypt(tmp_path / "p.pkl", unpickler_function=unpickler) == [1, 2]
    assert made == ["pickler", "unpickler"]


def test_a_copy_is_the_same_bytes_and_a_damaged_source_replaces_nothing(tmp_path):
    torch = pytest.importorskip("torch")
    weights = {"w": torch.arange(6.0)}
    encrypt(weights, tmp_path / "best.pkl")
    # Stored again, an equal copy of the weights is not the same bytes: its storage lives elsewhere.
    encrypt({"w": weights["w"].clone()}, tmp_path / "again.pkl")
    assert (tmp_path / "again.pkl").read_bytes() != (tmp_path / "best.pkl").read_bytes()
    copy(tmp_path / "best.pkl", tmp_path / "second.pkl")
    assert (tmp_path / "second.pkl").read_bytes() == (tmp_path / "best.pkl").read_bytes()
    assert stat.S_IMODE(os.stat(tmp_path / "second.pkl").st_mode) == 0o600
    damaged = tmp_path / "best.pkl"
    damaged.write_bytes(damaged.read_bytes()[:-1] + b"\x00")
    with pytest.raises(DamagedFileError):
        copy(damaged, tmp_path / "second.pkl")
    assert torch.equal(decrypt(tmp_path / "second.pkl")["w"], weights["w"])
    assert sorted(os.listdir(tmp_path)) == ["again.pkl", "best.pkl", "second.pkl"]


def test_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        decrypt(str(tmp_path / "none.pkl"))
    assert decrypt(str(tmp_path / "none.pkl"), raise_on_miss=False) is None


@pytest.mark.parametrize("cut", [0, 5, 47, -1])
def test_truncated_or_altered_file_is_reported_damaged(tmp_path, cut):
    path = tmp_path / "obj.pkl"
    encrypt(list(range(50)), path)
    data = path.read_bytes()
    path.write_bytes(data[:cut] if cut >= 0 else data[:-1] + b"\x00")
    with pytest.raises(DamagedFileError):
        decrypt(path)


def test_trailing_bytes_are_damage(tmp_path):
    path = tmp_path / "obj.pkl"
    encrypt("x", path)
    path.write_bytes(path.read_bytes() + b"junk")
    with pytest.raises(DamagedFileError):
        decrypt(path)


def test_failed_write_replaces_nothing(tmp_path):
    path = tmp_path / "obj.pkl"
    encrypt("old", path)
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        encrypt(lambda: None, path)
    assert decrypt(path) == "old"
    assert os.listdir(tmp_path) == ["obj.pkl"]


def test_missing_directory_fails_cleanly(tmp_path):
    with pytest.raises(FileNotFoundError):
        encrypt("x", tmp_path / "no" / "obj.pkl")


@pytest.mark.parametrize("bad", [0, True, b"obj.pkl", None])
def test_path_is_text_or_path_like(tmp_path, bad):
    with pytest.raises(TypeError, match="^path must be a str or an os.PathLike, not "):
        encrypt("x", bad)
    with pytest.raises(TypeError, match="^path must be a str or an os.PathLike, not "):
        decrypt(bad)


def test_an_int_path_is_not_read_as_a_file_descriptor():
    read_end, write_end = os.pipe()
    try:
        with pytest.raises(TypeError):
            decrypt(read_end)
        os.write(write_end, b"ok")
        assert os.read(read_end, 2) == b"ok"  # neither read nor closed
    finally:
        os.close(read_end)
        os.close(write_end)


# ---- what killed writers leave behind --------------------------------------------------

HOUR = 3600


def make_file(path, age=0):
    path.write_bytes(b"partial")
    if age:
        stamp = time.time() - age
        os.utime(path, (stamp, stamp))
    return path


def test_next_write_removes_debris_and_only_debris(tmp_path):
    kept_target = tmp_path / "elsewhere.txt"
    kept_target.write_text("not ours")
    debris = [
        make_file(tmp_path / ".obj.pkl.abcd_123.tmp"),                # same target, fresh
        make_file(tmp_path / ".other.pkl.abcd1234.tmp", age=2 * HOUR),  # other target, stale
    ]
    kept = [
        make_file(tmp_path / ".other.pkl.abcd1234.tmp".replace("abcd", "wxyz")),  # other target, fresh
        make_file(tmp_path / "obj.pkl.abcd1234.tmp", age=2 * HOUR),    # not a writer's name
        make_file(tmp_path / ".obj.pkl.tmp", age=2 * HOUR),
        make_file(tmp_path / ".obj.pkl.ABCD1234.tmp", age=2 * HOUR),
        make_file(tmp_path / ".obj.pkl.abcd1234.tmp.bak", age=2 * HOUR),
        make_file(tmp_path / ".obj.pkl.abc1234.tmp", age=2 * HOUR),
        make_file(tmp_path / "notes.txt", age=2 * HOUR),
        kept_target,
    ]
    (tmp_path / ".obj.pkl.dir12345.tmp").mkdir()
    os.symlink(kept_target, tmp_path / ".obj.pkl.link1234.tmp")
    kept += [tmp_path / ".obj.pkl.dir12345.tmp", tmp_path / ".obj.pkl.link1234.tmp"]

    encrypt("new", tmp_path / "obj.pkl")
    assert decrypt(tmp_path / "obj.pkl") == "new"
    assert not [p.name for p in debris if os.path.lexists(p)]
    assert [p.name for p in kept if not os.path.lexists(p)] == []
    assert kept_target.read_text() == "not ours"


def test_killed_writer_leaves_debris_that_the_next_write_removes(tmp_path):
    # A writer killed in the middle of a large pickle, as a job killed by its scheduler.
    code = """
import os, pickle, sys, time
from halvorin.encryption import encrypt

class Stalling(pickle.Pickler):
    def dump(self, obj):
        super().dump(obj)
        sys.stdout.write("writing\\n"); sys.stdout.flush()
        time.sleep(60)

encrypt(list(range(1000)), sys.argv[1], pickler_function=Stalling)
"""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(encryption.__file__)))
    writer = subprocess.Popen([sys.executable, "-c", code, str(tmp_path / "obj.pkl")], env=env,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline() == "writing\n"
    finally:
        writer.kill()
        writer.wait()
        writer.stdout.close()
    left = os.listdir(tmp_path)
    assert len(left) == 1 and left[0].startswith(".obj.pkl.")
    encrypt("done", tmp_path / "obj.pkl")
    assert os.listdir(tmp_path) == ["obj.pkl"]


def test_a_live_writer_keeps_its_temporary_file(tmp_path):
    started, release = threading.Event(), threading.Event()
    outcome = []

    class Slow(pickle.Pickler):
        def dump(self, obj):
            super().dump(obj)
            started.set()
            release.wait()

    def slow_write():
        try:
            encrypt("first", tmp_path / "obj.pkl", pickler_function=Slow)
            outcome.append("written")
        except BaseException as error:  # noqa: BLE001 (reported below)
            outcome.append(error)
        finally:
            started.set()  # a write that failed before its dump must not leave the test waiting

    writer = threading.Thread(target=slow_write)
    writer.start()
    try:
        started.wait()
        assert not outcome, outcome
        (live,) = os.listdir(tmp_path)
        # Old and of the same target: only its lock tells it from debris.
        os.utime(tmp_path / live, (time.time() - 2 * HOUR,) * 2)
        encrypt("second", tmp_path / "obj.pkl")
        encrypt("other", tmp_path / "other.pkl")
        assert (tmp_path / live).exists()
    finally:
        release.set()
        writer.join()
    assert outcome == ["written"]
    assert decrypt(tmp_path / "obj.pkl") == "first"
    assert sorted(os.listdir(tmp_path)) == ["obj.pkl", "other.pkl"]


def test_temporary_file_taken_before_it_was_locked_is_replaced(tmp_path, monkeypatch):
    # Another writer's cleanup may remove a temporary file in the instant between
    # its creation and its lock: the write then goes to a new one.
    real_mkstemp = tempfile.mkstemp
    made = []

    def mkstemp_losing_the_first(**kwargs):
        fd, path = real_mkstemp(**kwargs)
        made.append(path)
        if len(made) == 1:
            os.unlink(path)
        return fd, path

    monkeypatch.setattr(tempfile, "mkstemp", mkstemp_losing_the_first)
    encrypt("value", tmp_path / "obj.pkl")
    assert len(made) == 2
    assert decrypt(tmp_path / "obj.pkl") == "value"
    assert os.listdir(tmp_path) == ["obj.pkl"]
