import os
import pickle
import stat

import pytest

from halvorin.encryption import DamagedFileError, decrypt, encrypt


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
