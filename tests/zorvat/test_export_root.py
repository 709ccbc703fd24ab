"""An export root is shared with the user's own files and, maybe, other runs: the
engine removes or replaces only files its record shows it wrote, one run at a
time writes a root, no link at an export name is followed, and the second best
written again is the best's files, byte for byte."""
import errno
import fcntl
import filecmp
import hashlib
import json
import logging
import os
import pwd
import subprocess
import sys

import pytest

import zorvat_torch.model
from halvorin import encryption
from helpers.torch_data import small_cnn, xy_loader
from zorvat import job
from zorvat.conductor import Conductor
from zorvat_torch.framework import TorchFramework

RECORD = ".zorvat_exports.json"


def splits():
    return {"train": xy_loader(), "test": xy_loader(seed=1)}


def config(root, formats="onnx", **extra):
    return {"delta": 0.05, "export": {"format": formats, "kwargs": {"root_path": os.fsdecode(root)}},
            "full_trainer": {"epochs": 1, "eval_skip": 0, "early_stopping_patience": 1}, **extra}


@pytest.fixture
def no_search(monkeypatch):
    """The search hands back the reference as the best model and finds no second best: the run exports
    the reference, then the best as 'opt_model' and again as 'second_best_model', without training."""
    monkeypatch.setattr(Conductor, "conduct", lambda self, model, data_splits: (model, True, None))


def run(root, caplog, formats="onnx", **extra):
    caplog.clear()
    with caplog.at_level(logging.INFO):
        return job.Zorvat(TorchFramework(), splits(), small_cnn(), config(root, formats, **extra)).run()


def lines(caplog, level=logging.WARNING):
    return [r.getMessage() for r in caplog.records if r.levelno >= level]


def exported(caplog):
    summary = next(r.getMessage() for r in caplog.records if r.getMessage().startswith("======== Zorvat run"))
    (line,) = [line for line in summary.splitlines() if line.startswith("Exported: ")]
    listed = line[len("Exported: "):]
    return [] if listed == "nothing" else [os.path.basename(p) for p in listed.split(", ")]


def test_a_users_files_that_share_a_name_are_left_and_the_run_says_which_it_cannot_write(tmp_path, caplog,
                                                                                          no_search):
    mine = {"ref_model.pt": b"my TorchScript model", "opt_model.h5": b"my Keras model",
            "second_best_model.tflite": b"my TFLite model", "opt_model.onnx": b"my ONNX model"}
    for name, content in mine.items():
        (tmp_path / name).write_bytes(content)
    assert run(tmp_path, caplog) is not None
    for name, content in mine.items():
        assert (tmp_path / name).read_bytes() == content, name
    (taken,) = [line for line in lines(caplog) if "is not a file this engine exported" in line]
    assert taken.startswith(str(tmp_path / "opt_model.onnx")) and "opt_model is not written in 'onnx'" in taken
    assert exported(caplog) == ["ref_model.onnx", "ref_model.pkl", "opt_model.pkl", "second_best_model.onnx",
                                "second_best_model.pkl"]
    # What this run wrote it may replace next time, and nothing else
    os.remove(tmp_path / "opt_model.onnx")
    assert run(tmp_path, caplog, formats="jit") is not None
    for name, content in mine.items():
        if name != "opt_model.onnx":
            assert (tmp_path / name).read_bytes() == content, name
    left = sorted(p.name for p in tmp_path.iterdir() if not p.name.startswith("."))
    assert left == sorted(["ref_model.pt", "opt_model.h5", "second_best_model.tflite", "ref_model.pkl",
                           "opt_model.pt", "opt_model.pkl", "second_best_model.pt", "second_best_model.pkl"])
    assert (tmp_path / "ref_model.pt").read_bytes() == mine["ref_model.pt"]  # not written: it is the user's
    assert not any("is not a file this engine exported" in line and "opt_model" in line for line in lines(caplog))


def test_a_file_changed_since_the_engine_wrote_it_is_the_users(tmp_path, caplog, no_search):
    run(tmp_path, caplog, formats=["onnx", "native"])
    (tmp_path / "opt_model.h5").write_bytes(b"edited by hand")
    record = json.loads((tmp_path / RECORD).read_text())["files"]
    assert {"ref_model.onnx", "opt_model.h5", "opt_model.pkl", "second_best_model.onnx"} <= set(record)
    run(tmp_path, caplog, formats="onnx")
    assert (tmp_path / "opt_model.h5").read_bytes() == b"edited by hand"
    assert not (tmp_path / "second_best_model.h5").exists()  # the engine's own, of the earlier run: removed


@pytest.mark.parametrize("link", ["opt_model", "opt_model.pkl", RECORD])
def test_no_link_at_an_export_name_is_followed(tmp_path, caplog, no_search, link):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    for name in ("state_dict.pt", "kvorx_stand_in.json", "target"):
        (elsewhere / name).write_text("someone else's")
    root = tmp_path / "root"
    root.mkdir()
    os.symlink(elsewhere if link == "opt_model" else elsewhere / "target", root / link)
    run(root, caplog, formats="kvorx")
    assert sorted(p.read_text() for p in elsewhere.iterdir()) == ["someone else's"] * 3
    if link != RECORD:
        assert os.path.islink(root / link)
        assert any(line.startswith(str(root / link) + " is not a file this engine exported")
                   for line in lines(caplog)), lines(caplog)
    else:  # the engine's own record is replaced as a file, not written through the link
        assert not os.path.islink(root / link) and "files" in json.loads((root / link).read_text())


def test_a_root_that_others_may_write_is_used_with_a_warning(tmp_path, caplog, no_search):
    root = tmp_path / "shared"
    root.mkdir()
    os.chmod(root, 0o777)
    run(root, caplog)
    (warning,) = [line for line in lines(caplog) if "may be written by" in line]
    assert warning.startswith("export.kwargs.root_path: ") and "may be written by everyone" in warning
    run(tmp_path, caplog)  # pytest's own folders are private
    assert not [line for line in lines(caplog) if "may be written by" in line]


def test_a_root_name_torch_cannot_take_is_refused_by_its_key(tmp_path, caplog, no_search):
    root = os.path.join(os.fsencode(tmp_path), b"models-\xff")
    assert run(root, caplog) is None
    (refusal,) = lines(caplog, logging.ERROR)
    assert refusal.startswith("export.kwargs.root_path: the exports cannot be written into ")
    assert "not UTF-8" in refusal and "ONNX" not in refusal
    assert run(root, caplog, formats="native") is not None  # the formats that can write there do
    assert os.path.isfile(os.path.join(root, b"opt_model.h5"))


@pytest.mark.parametrize("name", [b"my exports\nVerdict: target met", b"models-\xff"])
def test_a_root_name_is_printed_escaped_and_never_fails_the_log(tmp_path, caplog, capfd, no_search, name):
    root = os.path.join(os.fsencode(tmp_path), name)
    assert run(root, caplog, formats=["native", "kvorx"]) is not None
    printed = [line for r in caplog.records for line in r.getMessage().splitlines()]
    assert not [line for line in printed if line.startswith("Verdict: target met")]
    (listed,) = [line for line in printed if line.startswith("Exported: ")]
    assert repr(os.path.join(os.fsdecode(root), "ref_model.h5")) + ", " in listed
    assert "Logging error" not in capfd.readouterr().err


def test_the_second_best_written_again_is_the_bests_files_byte_for_byte(tmp_path, caplog, no_search):
    run(tmp_path, caplog, formats=["onnx", "jit", "native", "kvorx"])
    for best in ("opt_model.onnx", "opt_model.pt", "opt_model.h5", "opt_model.pkl",
                 "opt_model/kvorx_stand_in.json", "opt_model/state_dict.pt"):
        second = tmp_path / best.replace("opt_model", "second_best_model")
        assert filecmp.cmp(tmp_path / best, second, shallow=False), best
    copies = [line for line in lines(caplog, logging.INFO) if "(a copy of opt_model" in line]
    assert len(copies) == 5, copies  # four formats and the pickle: nothing exported twice


@pytest.mark.parametrize("holds, named", [
    ("zorvat export lock: process 4242\n", " (process 4242)"),
    # what a run taking a killed run's lock over may hold yet, or anything else: held, it is another run's
    ("", ""),
    ("zorvat export", ""),
    ("zorvat export lock: process 42", ""),
    ("process 4242\n", ""),
    ("my notes on locks\n", ""),
])
def test_a_run_into_a_root_another_run_writes_is_refused_before_anything_trains(tmp_path, caplog, monkeypatch,
                                                                                holds, named):
    trained = []
    monkeypatch.setattr(Conductor, "sanity_check", lambda self, model, splits: trained.append(1))
    with open(tmp_path / ".zorvat.lock", "w") as other:
        other.write(holds)
        other.flush()
        fcntl.flock(other, fcntl.LOCK_EX)  # as another run's process holds it
        assert run(tmp_path, caplog) is None
    (refusal,) = lines(caplog, logging.ERROR)
    assert refusal.startswith(f"export.kwargs.root_path: another run is writing into '{tmp_path}'{named}; this run "
                              "stops before anything trains: "), refusal
    assert trained == [] and not [p for p in tmp_path.iterdir() if not p.name.startswith(".")]
    assert (tmp_path / ".zorvat.lock").read_text() == holds


MARK = b"zorvat export lock: "


@pytest.mark.parametrize("left", [MARK + b"process 4242\n", b"process 4242\n"])  # this release's, the one before
def test_a_lock_a_killed_run_left_is_taken_over_and_holds_the_mark_throughout(tmp_path, caplog, no_search,
                                                                              monkeypatch, left):
    lock = tmp_path / ".zorvat.lock"
    lock.write_bytes(left)
    seen = []  # the lock file as another run would read it, around each write of the takeover

    def is_lock(fd):
        try:
            return os.path.samestat(os.fstat(fd), os.stat(lock))
        except OSError:
            return False

    def watched(call):
        def around(fd, *args):
            if not is_lock(fd):
                return call(fd, *args)
            seen.append(lock.read_bytes())
            result = call(fd, *args)
            seen.append(lock.read_bytes())
            return result
        return around

    monkeypatch.setattr(os, "pwrite", watched(os.pwrite))
    monkeypatch.setattr(os, "ftruncate", watched(os.ftruncate))
    assert run(tmp_path, caplog) is not None
    assert not [line for line in lines(caplog, logging.ERROR)]
    assert "opt_model.onnx" in exported(caplog) and not os.path.lexists(lock)
    assert seen[-1] == MARK + b"process %d\n" % os.getpid()
    assert all(state == left or state.startswith(MARK + b"process %d\n" % os.getpid()) for state in seen), seen


def test_a_file_system_without_locks_is_said_once_before_anything_trains_and_the_run_goes_on(tmp_path, caplog,
                                                                                               monkeypatch):
    def no_locks(fd, operation):
        raise OSError(errno.ENOLCK, os.strerror(errno.ENOLCK))

    monkeypatch.setattr(fcntl, "flock", no_locks)  # as NFS without its lock service answers
    trained = []  # how many records were logged when the search began
    monkeypatch.setattr(Conductor, "conduct",
                        lambda self, model, data_splits: trained.append(len(caplog.records)) or (model, True, None))
    assert run(tmp_path, caplog) is not None
    told = [r for r in caplog.records if "cannot be locked" in r.getMessage()]
    assert len(told) == 1 and told[0].levelno == logging.WARNING
    assert caplog.records.index(told[0]) < trained[0]
    assert told[0].getMessage() == (
        f"export.kwargs.root_path: '{tmp_path}' cannot be locked ([Errno 37] No locks available: its file system "
        "takes no locks), so another run writing there at the same time is not kept apart from this one, and the "
        "files of one name may come from both; give each run a root of its own, or one on a local disk")
    assert "opt_model.onnx" in exported(caplog) and not os.path.lexists(tmp_path / ".zorvat.lock")
    assert not [p for p in tmp_path.iterdir() if p.name.endswith(".tmp")]
    assert run(tmp_path, caplog) is not None  # the next run into the root is told too, once
    assert len([r for r in caplog.records if "cannot be locked" in r.getMessage()]) == 1


def refused_open(name):
    """os.open, refusing the lock file with EACCES: as another user's private lock file refuses a run (the root
    user these tests may run as opens any file)."""
    real_open = os.open

    def fake(path, flags, mode=0o777, *, dir_fd=None):
        if os.fsencode(path) == name:
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)
        return real_open(path, flags, mode, dir_fd=dir_fd)
    return fake


@pytest.mark.parametrize("standing, said", [
    ("directory", "a directory stands at .zorvat.lock"),
    ("symlink", "a symbolic link stands at .zorvat.lock"),
    ("fifo", "a FIFO stands at .zorvat.lock"),
    ("your file", "a file that is not this engine's lock stands at .zorvat.lock"),
    ("your file like an earlier release's lock", "a file that is not this engine's lock stands at .zorvat.lock"),
    ("your empty file", "a file that is not this engine's lock stands at .zorvat.lock"),
    ("a lock this run may not open", "a file of user '{owner}' stands at .zorvat.lock, which this run may not open "
                                     "([Errno 13] Permission denied): a run of theirs may be writing there, or one "
                                     "that was killed left it"),
])
def test_what_stands_at_the_locks_name_is_named_and_left_as_it_stands(tmp_path, caplog, monkeypatch, standing, said):
    lock = tmp_path / ".zorvat.lock"
    if standing == "directory":
        lock.mkdir()
    elif standing == "symlink":
        lock.symlink_to(tmp_path / "nowhere")
    elif standing == "fifo":
        os.mkfifo(lock)
    else:
        lock.write_bytes({"your file": b"my notes on locks\n", "your file like an earlier release's lock":
                          b"process 4242 of mine\n", "your empty file": b""}.get(standing,
                                                                                b"zorvat export lock: process 1\n"))
    if standing == "a lock this run may not open":
        monkeypatch.setattr(os, "open", refused_open(b".zorvat.lock"))
    before = os.lstat(lock)
    trained = []
    monkeypatch.setattr(Conductor, "sanity_check", lambda self, model, splits: trained.append(1))
    assert run(tmp_path, caplog) is None
    (refusal,) = lines(caplog, logging.ERROR)
    owner = pwd.getpwuid(os.getuid()).pw_name
    assert refusal == (f"export.kwargs.root_path: '{tmp_path}' cannot be locked for this run: "
                       f"{said.format(owner=owner)}; it is left as it stands; this run stops before anything trains: "
                       "move it away, or give the run a root of its own")
    assert "another run" not in refusal and trained == []
    after = os.lstat(lock)
    assert (after.st_ino, after.st_mode, after.st_size, after.st_mtime_ns) == \
        (before.st_ino, before.st_mode, before.st_size, before.st_mtime_ns)
    assert not [p for p in tmp_path.iterdir() if p.name != ".zorvat.lock"]


@pytest.mark.parametrize("bundle", ["opt_model", "second_best_model"])
def test_a_link_swapped_in_for_the_bundle_folder_while_it_is_written_is_never_followed(tmp_path, caplog, no_search,
                                                                                     monkeypatch, bundle):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    for name in ("state_dict.pt", "kvorx_stand_in.json"):
        (elsewhere / name).write_text("someone else's")
    root = tmp_path / "root"
    root.mkdir()
    made = encryption.locked_temporary
    swapped = []

    def swap_then_make(directory, name, dir_fd=None):
        folder = root / bundle
        if not swapped and dir_fd is not None and folder.is_dir() and os.path.samestat(os.fstat(dir_fd),
                                                                                       os.stat(folder)):
            folder.rename(tmp_path / "moved")  # between the engine's look at the folder and its first file
            folder.symlink_to(elsewhere)
            swapped.append(name)
        return made(directory, name, dir_fd=dir_fd)

    monkeypatch.setattr(encryption, "locked_temporary", swap_then_make)
    monkeypatch.setattr(zorvat_torch.model, "locked_temporary", swap_then_make)
    run(root, caplog, formats="kvorx")
    assert swapped
    assert sorted(p.read_text() for p in elsewhere.iterdir()) == ["someone else's"] * 2
    assert swapped[0] in {p.name for p in (tmp_path / "moved").iterdir()}  # written into the folder it opened


@pytest.mark.parametrize("swapped_in", ["before the removal", "between its check and its removal"])
def test_an_earlier_bundle_is_removed_only_inside_the_root_when_a_link_is_swapped_in_for_its_folder(
        tmp_path, caplog, no_search, monkeypatch, swapped_in):
    root = tmp_path / "root"
    root.mkdir()
    run(root, caplog, formats="kvorx")
    bundle = root / "opt_model"
    written = (bundle / "kvorx_stand_in.json").read_bytes()
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    for name in ("state_dict.pt", "kvorx_stand_in.json"):
        (elsewhere / name).write_text("someone else's")
    swaps = []

    def swap():
        if not swaps:
            bundle.rename(tmp_path / "moved")
            bundle.symlink_to(elsewhere)
            swaps.append(swapped_in)

    cleanup = encryption.remove_abandoned_temporaries
    armed = []  # the export of 'opt_model' has begun: its earlier files go next

    def arm(directory, name):
        if name.startswith("opt_model."):
            armed.append(name)
            if swapped_in == "before the removal":
                swap()
        return cleanup(directory, name)

    sha256 = hashlib.sha256

    class Watched:
        """sha256 that swaps the link in once it has read the bundle's file for the removal's check."""

        def __init__(self, *args, **kwargs):
            self._digest, self._read = sha256(*args, **kwargs), b""

        def update(self, data):
            self._digest.update(data)
            if armed and len(self._read) <= len(written):
                self._read += bytes(data[:len(written) + 1])

        def hexdigest(self):
            if armed and self._read == written:
                swap()
            return self._digest.hexdigest()

        def __getattr__(self, name):
            return getattr(self._digest, name)

    monkeypatch.setattr(encryption, "remove_abandoned_temporaries", arm)
    monkeypatch.setattr(hashlib, "sha256", Watched)
    run(root, caplog, formats="kvorx")
    assert swaps == [swapped_in]
    assert sorted(p.read_text() for p in elsewhere.iterdir()) == ["someone else's"] * 2
    moved = {p.name for p in (tmp_path / "moved").iterdir()}
    # checked as the engine's, it went from the folder checked, inside the root
    assert moved == ({"state_dict.pt"} if swapped_in.startswith("between") else {"state_dict.pt",
                                                                                 "kvorx_stand_in.json"})
    assert any(line.startswith(str(bundle) + " is not a file this engine exported") for line in lines(caplog))


RUN = """
import os, sys, time
from helpers.torch_data import small_cnn, xy_loader
from zorvat import job
from zorvat_torch.framework import TorchFramework
if sys.argv[2] == "hold":  # a run that is killed while it holds the root
    from zorvat.conductor import Conductor
    def hold(self, model, data_splits):
        print("holding", flush=True)
        time.sleep(600)
    Conductor.conduct = hold
config = {"delta": 0.05, "export": {"format": "onnx", "kwargs": {"root_path": sys.argv[1]}},
          "full_trainer": {"epochs": 1, "eval_skip": 0, "early_stopping_patience": 1}}
job.Zorvat(TorchFramework(), {"train": xy_loader(), "test": xy_loader(seed=1)}, small_cnn(), config).run()
"""


def start(children, root, mode="run"):
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([tests] + [p for p in sys.path if p]))
    return children.start([sys.executable, "-c", RUN, str(root), mode], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)


def test_two_runs_at_once_never_mix_their_files_and_a_killed_one_leaves_no_obstacle(tmp_path, children):
    held = start(children, tmp_path, "hold")
    try:
        assert held.stdout.readline() == "holding\n"
        second = start(children, tmp_path)
        _, console = second.communicate()
        assert second.returncode == 0
        assert f"export.kwargs.root_path: another run is writing into '{tmp_path}' (process {held.pid})" in console
        assert "Exported: nothing" in console and "Step " not in console
    finally:
        held.kill()  # SIGKILL: no clean-up of its own
        held.communicate()
    third = start(children, tmp_path)
    _, console = third.communicate()
    assert third.returncode == 0 and "another run is writing" not in console, console[-3000:]
    listed = console.split("\nExported: ", 1)[1].split("\n")[0].split(", ")
    assert {os.path.basename(p) for p in listed} >= {"ref_model.onnx", "opt_model.onnx", "opt_model.pkl"}


def damage_record(root, how):
    record = root / RECORD
    if how != "written by an earlier release":  # no record ever: what a release before it left
        os.remove(record)
    if how == "damaged":
        record.write_text('{"files": {"opt_model.onnx": ')
    elif how == "a directory":
        record.mkdir()
    elif how == "a FIFO":
        os.mkfifo(record)
    elif how == "a link":
        (root / "elsewhere.json").write_text(json.dumps({"files": {}}))
        os.symlink(root / "elsewhere.json", record)


@pytest.mark.parametrize("how", ["deleted", "damaged", "a directory", "a FIFO", "a link",
                                 "written by an earlier release"])
def test_a_root_whose_export_names_are_blocked_is_refused_before_anything_trains(tmp_path, caplog, monkeypatch, how):
    searched = []
    monkeypatch.setattr(Conductor, "conduct", lambda self, model, data_splits: searched.append(1) or (model, True, None))
    run(tmp_path, caplog)
    if how == "written by an earlier release":
        os.remove(tmp_path / RECORD)
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file() and not p.name.startswith(".")}
    damage_record(tmp_path, how)
    searched.clear()
    assert run(tmp_path, caplog) is None
    assert searched == []
    (refusal,) = lines(caplog, logging.ERROR)
    assert refusal.startswith(f"export.kwargs.root_path: '{tmp_path}' holds 'ref_model.onnx', 'ref_model.pkl', "
                              "'opt_model.onnx', 'opt_model.pkl', ")
    assert "no file of the best model could be written there, so this run stops before anything trains; " \
           "move them away" in refusal
    assert not [line for line in lines(caplog) if "is not a file this engine exported" in line]
    assert exported(caplog) == []
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.name in before} == before


def test_a_name_partly_blocked_is_said_before_the_search_and_the_rest_is_written(tmp_path, caplog, monkeypatch):
    said_before_search = []

    def conduct(self, model, data_splits):
        said_before_search.extend(line for line in lines(caplog) if "does not show as files this engine" in line)
        return model, True, None

    monkeypatch.setattr(Conductor, "conduct", conduct)
    (tmp_path / "opt_model.onnx").write_bytes(b"my ONNX model")
    run(tmp_path, caplog, formats=["onnx", "native"])
    (warning,) = said_before_search
    assert warning.startswith(f"export.kwargs.root_path: '{tmp_path}' holds 'opt_model.onnx', which ")
    assert "their names will not be written; move them away" in warning
    assert "opt_model.h5" in exported(caplog) and (tmp_path / "opt_model.onnx").read_bytes() == b"my ONNX model"


def test_a_format_listed_twice_is_written_once(tmp_path, caplog, no_search):
    run(tmp_path, caplog, formats=["onnx", "onnx", "jit", "jit"])
    # torch's own notice and the one a busy machine gives aside, nothing is said
    assert [line for line in lines(caplog) if "deprecates TorchScript" not in line
            and not line.startswith("torch would run ")] == []
    assert exported(caplog) == [f"{name}.{ext}" for name in ("ref_model", "opt_model", "second_best_model")
                                for ext in ("onnx", "pt", "pkl")]
