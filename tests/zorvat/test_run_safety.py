"""What a run leaves behind when it is a dry run, when the user stops it, and
when its export root or disk fails it: a real run's files are never replaced,
an interrupt reaches the caller after the run said where it stopped, no
half-written file stays, and the console names the real cause."""
import errno
import fcntl
import hashlib
import json
import logging
import os
import signal
import sys
import threading

import pytest

import zorvat_torch.model
from helpers.torch_data import small_cnn, xy_loader
from zorvat import job
from zorvat.conductor import Conductor
from zorvat_torch.framework import TorchFramework


def splits():
    return {"train": xy_loader(), "test": xy_loader(seed=1)}


def config(root, **extra):
    return {"delta": 0.05, "export": {"format": "onnx", "kwargs": {"root_path": str(root)}},
            "full_trainer": {"epochs": 1, "eval_skip": 0, "early_stopping_patience": 1}, **extra}


def console(caplog, level=logging.INFO):
    return [r.getMessage() for r in caplog.records if r.levelno >= level]


def test_a_dry_run_never_replaces_a_real_runs_files_and_says_what_it_was(tmp_path, caplog):
    real = {name: f"real {name}" for name in ("ref_model.onnx", "opt_model.onnx", "opt_model.pkl",
                                               "second_best_model.onnx")}
    for name, content in real.items():
        (tmp_path / name).write_text(content)
    with caplog.at_level(logging.INFO):
        assert job.Zorvat(TorchFramework(), splits(), small_cnn(), config(tmp_path)).run(dryrun=True) is not None
    for name, content in real.items():
        assert (tmp_path / name).read_text() == content
    written = sorted(p.name for p in tmp_path.iterdir() if p.name not in real and p.name != ".zorvat_exports.json")
    assert written and all(name.startswith("dryrun_") for name in written), written
    summary = next(line for line in console(caplog) if line.startswith("======== Zorvat run summary"))
    assert "\nDry run: " in summary and "dryrun_ref_model.onnx" in summary


def test_a_run_removes_what_an_interrupted_export_left_and_nothing_else(tmp_path):
    stale = [".ref_model.onnx.k3j_x9a0.tmp", ".ref_model.pkl.abcdefgh.tmp"]
    live = ".opt_model.pkl.livewrtr.tmp"  # another process is writing it: it holds its lock
    kept = [".ref_model.onnx.mine.tmp", "notes.tmp", ".other.onnx.abcdefgh.tmp", live]
    for name in stale + kept:
        (tmp_path / name).write_text("left over")
    os.mkdir(tmp_path / ".ref_model.onnx.12345678.tmp")  # not a file the export wrote
    with open(tmp_path / live) as writer:
        fcntl.flock(writer, fcntl.LOCK_EX)
        job.Zorvat(TorchFramework(), splits(), small_cnn(), config(tmp_path)).run(dryrun=False)
    left = {p.name for p in tmp_path.iterdir()}
    assert not left & set(stale)
    assert set(kept) | {".ref_model.onnx.12345678.tmp"} <= left


@pytest.mark.parametrize("where, stage", [
    ("export", "during the export of the reference model"),
    ("copy", "during the export of the results"),  # the best model's file copied as the second best's
    ("search", "during the search"),
])
def test_ctrl_c_reaches_the_caller_after_the_run_says_where_it_stopped(tmp_path, caplog, monkeypatch, where, stage):
    if where == "export":
        def interrupted(*args, **kwargs):
            raise KeyboardInterrupt
        monkeypatch.setattr(zorvat_torch.model, "_write_onnx", interrupted)
    elif where == "copy":
        monkeypatch.setattr(Conductor, "conduct", lambda self, model, data_splits: (model, True, None))
        replace = os.replace

        def interrupted(source, target, **kwargs):
            if os.fsdecode(target) == "second_best_model.onnx":
                raise KeyboardInterrupt
            return replace(source, target, **kwargs)
        monkeypatch.setattr(os, "replace", interrupted)
    else:
        def interrupted(self, model, data_splits):
            raise KeyboardInterrupt
        monkeypatch.setattr(Conductor, "conduct", interrupted)
    with caplog.at_level(logging.INFO), pytest.raises(KeyboardInterrupt):
        job.Zorvat(TorchFramework(), splits(), small_cnn(), config(tmp_path)).run()
    lines = console(caplog, logging.ERROR)
    assert len(lines) == 1 and lines[0].startswith("Interrupted by the user " + stage), lines
    assert "a rerun" in lines[0]
    # only an interrupted write has files to remove
    assert ("files being written were removed" in lines[0]) is (where != "search")
    summary = next(line for line in console(caplog) if line.startswith("======== Zorvat run summary"))
    assert "Verdict: interrupted by the user" in summary
    # the file being written when the interrupt came is gone, not left half-written
    assert not [p.name for p in tmp_path.iterdir() if p.name.endswith(".tmp")]
    assert not (tmp_path / "ref_model.onnx").exists() or where != "export"
    assert not (tmp_path / "second_best_model.onnx").exists()


class CtrlCAt(logging.Handler):
    """The user's Ctrl-C, landing while the run writes its `at`-th record."""

    def __init__(self, at):
        super().__init__()
        self.at, self.seen = at, 0

    def emit(self, record):
        self.seen += 1
        if self.seen == self.at:
            raise KeyboardInterrupt


@pytest.mark.parametrize("at", [1, 2, 3])  # "Starting job ...", the first thread reading, "Args: ..."
def test_a_ctrl_c_at_the_runs_first_records_is_said_and_summed_up(tmp_path, caplog, at):
    stop = CtrlCAt(at)
    logging.getLogger("zorvat").addHandler(stop)
    try:
        with caplog.at_level(logging.DEBUG), pytest.raises(KeyboardInterrupt):
            job.Zorvat(TorchFramework(), splits(), small_cnn(), config(tmp_path)).run()
    finally:
        logging.getLogger("zorvat").removeHandler(stop)
    lines = console(caplog, logging.ERROR)
    assert len(lines) == 1, lines
    assert lines[0].startswith("Interrupted by the user during the set-up (configuration, model and data checks); ")
    assert "Verdict: interrupted by the user" in summary_of(caplog)


def read_only(*args, **kwargs):
    raise PermissionError(errno.EACCES, os.strerror(errno.EACCES))


@pytest.mark.parametrize("blocked, cause", [
    ("a file in the way", "is a file, not a directory"),
    ("a read-only root", ": [Errno 13] Permission denied (writing ref_model.onnx)"),
])
def test_an_export_root_that_takes_no_file_is_refused_by_its_key_before_the_search(tmp_path, caplog, monkeypatch,
                                                                                    blocked, cause):
    root = tmp_path / "exports" / "run"
    if blocked == "a file in the way":
        (tmp_path / "exports").write_text("a file in the way")
    else:  # as the root user this test runs as, a mode cannot refuse: the writer is refused instead
        monkeypatch.setattr(zorvat_torch.model, "_write_onnx", read_only)
    with caplog.at_level(logging.INFO):
        assert job.Zorvat(TorchFramework(), splits(), small_cnn(), config(root)).run() is None
    (refusal,) = console(caplog, logging.ERROR)
    assert refusal.startswith("export.kwargs.root_path: the exports cannot be written into ") and cause in refusal
    assert not any(line.startswith("Step ") for line in console(caplog))


def test_a_full_disk_is_named_as_the_cause_of_a_failed_export(tmp_path, caplog, monkeypatch):
    save_as = zorvat_torch.model.TorchModel.save_as

    def full_disk(self, fmt, **kwargs):
        if fmt == "pkl" and "opt_model" in str(kwargs.get("path")):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        return save_as(self, fmt, **kwargs)

    monkeypatch.setattr(zorvat_torch.model.TorchModel, "save_as", full_disk)
    with caplog.at_level(logging.INFO):
        job.Zorvat(TorchFramework(), splits(), small_cnn(), config(tmp_path)).run(dryrun=True)
    errors = console(caplog, logging.ERROR)
    assert not any("cannot be pickled" in line for line in errors), errors
    assert any("dryrun_opt_model.pkl failed: OSError: [Errno 28] No space left on device" in line
               for line in errors), errors


def summary_of(caplog):
    return next(line for line in console(caplog) if line.startswith("======== Zorvat run summary"))


def exported_in(summary):
    (line,) = [line for line in summary.splitlines() if line.startswith("Exported: ")]
    listed = line[len("Exported: "):]
    return [] if listed == "nothing" else listed.split(", ")


def failing_replace(monkeypatch, refused, error):
    """os.replace, which puts every export file into place, raising `error` for the
    targets `refused` picks: a disk that is full, or a root that takes no file."""
    replace = os.replace

    def put_in_place(source, target, **dir_fds):
        if refused(os.path.basename(target)):
            raise error
        return replace(source, target, **dir_fds)

    monkeypatch.setattr(os, "replace", put_in_place)


FULL = OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))


@pytest.mark.parametrize("formats, refused, error, first_error", [
    # pickle only: the reference's pickle is the one file before the search
    ([], lambda name: True, FULL,
     "ref_model.pkl failed: OSError: [Errno 28] No space left on device; the run stops before the search"),
    ([], lambda name: True, PermissionError(errno.EACCES, os.strerror(errno.EACCES)),
     "': [Errno 13] Permission denied (writing ref_model.pkl)"),
    ([], lambda name: True, OSError(errno.EROFS, os.strerror(errno.EROFS)),
     "': [Errno 30] Read-only file system (writing ref_model.pkl)"),
    # the disk fills once the reference and the record of it are written
    ("onnx", lambda name: not name.startswith(("ref_model", ".zorvat_exports")), FULL, None),
    ([], lambda name: not name.startswith(("ref_model", ".zorvat_exports")), FULL, None),
])
def test_only_files_on_disk_are_listed_and_a_root_that_takes_none_stops_the_run_early(
        tmp_path, caplog, monkeypatch, formats, refused, error, first_error):
    failing_replace(monkeypatch, refused, error)
    conf = config(tmp_path)
    conf["export"]["format"] = formats
    with caplog.at_level(logging.INFO):
        result = job.Zorvat(TorchFramework(), splits(), small_cnn(), conf).run()
    errors = console(caplog, logging.ERROR)
    listed = exported_in(summary_of(caplog))
    assert all(os.path.isfile(path) for path in listed), listed
    assert not [p.name for p in tmp_path.iterdir() if p.name.endswith(".tmp")]
    if first_error is not None:  # refused before the search, whatever the format
        assert result is None and listed == []
        assert len(errors) == 1 and first_error in errors[0], errors
        if "[Errno 28]" not in first_error:  # a root that takes no file is named by its key
            assert errors[0].startswith(f"export.kwargs.root_path: the exports cannot be written into '{tmp_path}'")
        assert not any(line.startswith("Step ") for line in console(caplog))
        return
    assert result is not None  # the model found is still handed back
    on_disk = sorted(p.name for p in tmp_path.iterdir())
    assert [os.path.basename(path) for path in listed] == [n for n in on_disk if n.startswith("ref_model")] != []
    # The first file of each name fails; the name then holds no model, and its other files are not written.
    for name in ("opt_model", "second_best_model"):
        failed = name + (".onnx" if formats else ".pkl")
        assert any(f"{tmp_path / failed} failed: OSError: [Errno 28] No space left on device" in line
                   for line in errors), (failed, errors)
    assert "No model under: opt_model, second_best_model" in summary_of(caplog)


FILL = """
import errno, os

def fill(folder, room=0):  # the file system of `folder` full, but for `room` bytes
    fd = os.open(os.path.join(folder, "filler"), os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(fd, bytes(512))
    except OSError as error:
        assert error.errno == errno.ENOSPC
    os.ftruncate(fd, max(0, os.fstat(fd).st_size - room))
    os.close(fd)
"""

FULL_DISK_RUN = FILL + """
import json, sys
from helpers.torch_data import small_cnn, xy_loader
from zorvat import job
from zorvat.conductor import Conductor
from zorvat_torch.framework import TorchFramework

root, formats, when, room = sys.argv[1], sys.argv[2].split(","), sys.argv[3], int(sys.argv[4])


search = Conductor.conduct

def filled_during_the_search(self, model, data_splits):
    fill(root, room)
    return search(self, model, data_splits)

if when == "start":
    fill(root, room)
else:
    Conductor.conduct = filled_during_the_search
config = {"delta": 0.05, "export": {"format": formats, "kwargs": {"root_path": root}},
          "full_trainer": {"epochs": 1, "eval_skip": 0, "early_stopping_patience": 1}}
result = job.Zorvat(TorchFramework(), {"train": xy_loader(), "test": xy_loader(seed=1)}, small_cnn(), config).run()
print("run() returned", type(result).__name__)
record = os.path.join(root, ".zorvat_exports.json")
print("recorded:", ",".join(sorted(json.load(open(record))["files"]) if os.path.exists(record) else []))
print("on disk:", ",".join(sorted(os.listdir(root))))
"""

# A small file system of its own, in a mount namespace of the test's own: a real full disk, unprivileged
# where user namespaces are allowed.
ON_A_SMALL_DISK = ["unshare", "--map-root-user", "--mount", "sh", "-c",
                   'mount -t tmpfs -o size=256k,mode=0700 tmpfs "$0" && exec "$@"']


def small_disks_can_be_mounted(children, where):
    try:
        return children.run(ON_A_SMALL_DISK + [str(where), "true"]).returncode == 0
    except OSError:
        return False


@pytest.mark.parametrize("formats, when, room", [
    ("jit", "search", 0),
    ("jit", "search", 4096),  # part of a file fits: torch's own writer aborted the process there
    ("native", "search", 4096),
    ("jit,native", "start", 0),
])
def test_a_disk_that_is_or_gets_full_is_an_error_naming_the_file_and_never_ends_the_process(tmp_path, formats,
                                                                                            when, room, children):
    root = tmp_path / "root"
    root.mkdir()
    if not small_disks_can_be_mounted(children, root):
        pytest.skip("no mount namespace here to make a small file system in")
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([tests] + [p for p in sys.path if p]))
    run = children.run(ON_A_SMALL_DISK + [str(root), sys.executable, "-c", FULL_DISK_RUN, str(root), formats, when,
                                          str(room)], env=env)
    console = run.stderr
    assert run.returncode == 0, console[-3000:]
    on_disk = run.stdout.split("on disk:", 1)[1].strip().split(",")
    assert not [name for name in on_disk if name.endswith(".tmp")]
    errors = [line.split("[ERROR] ", 1)[1] for line in console.splitlines() if "[ERROR] " in line]
    listed = exported_in(console[console.index("======== Zorvat run summary"):])
    assert all(os.path.basename(path) in on_disk for path in listed), (listed, on_disk)
    ext = {"jit": ".pt", "native": ".h5"}[formats.split(",")[0]]
    full = "failed: OSError: [Errno 28] No space left on device"
    if when == "start":  # the reference's file: refused before the search
        assert "run() returned NoneType" in run.stdout and listed == []
        assert len(errors) == 1 and errors[0].endswith(f"{root / ('ref_model' + ext)} {full}; the run stops before "
                                                       "the search"), errors
        return
    assert "run() returned Sequential" in run.stdout  # the model found still comes back
    assert [os.path.basename(p) for p in listed[:2]] == ["ref_model" + ext, "ref_model.pkl"]
    recorded = run.stdout.split("recorded:", 1)[1].split("\n", 1)[0].strip().split(",")
    names = {base: [base + ext, base + ".pkl"] for base in ("opt_model", "second_best_model")}
    without = [base for base, files in names.items() if not set(files) & set(on_disk)]
    for base, files in names.items():
        for name in files:
            assert (name in on_disk) is (str(root / name) in listed)
            assert name not in on_disk or name in recorded, (name, recorded)  # for the next run to replace
            # A file missing beside its name's others is the error that says why.
            assert name in on_disk or base in without or any(line.endswith(f"{root / name} {full}")
                                                             for line in errors), (name, errors)
    # A name that holds none: the summary names it.
    assert ("No model under: " + ", ".join(without) in console) is bool(without)
    missing = [str(root / name) for files in names.values() for name in files if name not in on_disk]
    assert errors and all(any(f"{path} {full}" in line for path in missing) for line in errors), errors


# argv: the export root, then how the home is when the script starts: "full" or "with room" (its folders made),
# "full, new" (none made), "read-only, new", "read-only, logs only" (logs/ made, checkpoints/ not) or "under a
# file" (ZORVAT_HOME names a path through a regular file: no disk of its own needed).
HOME_RUN = FILL + """
import subprocess, sys
home, state = os.environ["ZORVAT_HOME"], sys.argv[2]
made = {"full": ("", "logs", "checkpoints"), "with room": ("", "logs", "checkpoints"), "read-only, logs only": ("logs",)}
for folder in made.get(state, ()):
    os.makedirs(os.path.join(home, folder), mode=0o700, exist_ok=True)
if state.startswith("full"):
    fill(home)
if state.startswith("read-only"):
    subprocess.run(["mount", "-o", "remount,ro", home], check=True)
import torch
from torch import nn
from helpers.torch_data import xy_loader
from zorvat import job
from zorvat_torch.framework import TorchFramework
torch.manual_seed(0)
model = nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 16, 3, padding=1), nn.ReLU(),
                      nn.Conv2d(16, 16, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(),
                      nn.Linear(16, 3))
config = {"delta": 0.05, "export": {"format": "native", "kwargs": {"root_path": sys.argv[1]}},
          "full_trainer": {"epochs": 2, "eval_skip": 0, "early_stopping_patience": 1, "checkpoint": 1}}
result = job.Zorvat(TorchFramework(), {"train": xy_loader(), "test": xy_loader(seed=1)}, model, config).run()
print("run() returned", type(result).__name__)
checkpoints = os.path.join(home, "checkpoints")
print("cache:", len(os.listdir(checkpoints)) if os.path.isdir(checkpoints) else 0)
"""


# A home the engine cannot write never ends the user's process, however new it is: it is said once, when the run
# starts or at its first write there, and the run goes on without its run log, its cache and its checkpoints.
@pytest.mark.timeout(600)
@pytest.mark.parametrize("home_disk", ["full", "with room", "full, new", "read-only, new", "read-only, logs only",
                                       "under a file"])
def test_a_home_that_cannot_be_written_is_said_once_and_the_run_goes_on_without_log_and_cache(tmp_path, home_disk,
                                                                                             children):
    home, root = tmp_path / "home", tmp_path / "exports"
    root.mkdir()
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    command = [sys.executable, "-c", HOME_RUN, str(root), home_disk]
    if home_disk == "under a file":
        (tmp_path / "a file").write_text("in the way")
        home = tmp_path / "a file" / "home"
    else:
        home.mkdir()
        if not small_disks_can_be_mounted(children, home):
            pytest.skip("no mount namespace here to make a small file system in")
        command = ON_A_SMALL_DISK + [str(home)] + command
    env = dict(os.environ, ZORVAT_HOME=str(home), ZORVAT_CACHE="1",
               PYTHONPATH=os.pathsep.join([tests] + [p for p in sys.path if p]))
    run = children.run(command, env=env)
    console = run.stderr
    assert run.returncode == 0 and "run() returned Sequential" in run.stdout, console[-3000:]
    assert "Logging error" not in console and "Traceback" not in console, console[:3000]
    assert "Error writing to zorvat home directory" not in run.stdout + console
    assert ": Step 1 of at most " in console  # the search ran
    summary = console[console.index("======== Zorvat run summary"):]
    (run_log,) = [line for line in summary.splitlines() if line.startswith("Run log: ")]
    cache_entries = int(run.stdout.split("cache:", 1)[1])
    if home_disk == "with room":  # as ever: the run log named and written, the steps cached
        assert "cannot be written" not in console
        assert run_log.startswith(f"Run log: {home / 'logs'}/") and cache_entries > 0
        return
    cause = {"full": "OSError: [Errno 28] No space left on device",
             "read-only, new": f"OSError: [Errno 30] Read-only file system: '{home / 'logs'}'",
             "read-only, logs only": f"OSError: [Errno 30] Read-only file system: '{home / 'checkpoints'}'",
             "under a file": f"NotADirectoryError: [Errno 20] Not a directory: '{home}'"}.get(home_disk, "")
    said = [line.split(" ", 2)[2] for line in console.splitlines() if "cannot be written" in line]  # no time
    assert len(said) == 1, console[:3000]
    assert said[0].startswith(f"[WARNING] zorvat.console_log: The zorvat home '{home}' cannot be written ({cause}")
    # What the user can do about it, by its cause.
    remedy = {"full": "free space there, or ", "full, new": "free space there, or ",
              "read-only, new": "make it writable for you, or ",
              "read-only, logs only": "make it writable for you, or "}.get(home_disk, "")
    assert said[0].endswith("): the run log and the result cache are off from here on, and the run goes on "
                            f"without them; {remedy}set ZORVAT_HOME to a folder that takes files")
    assert run_log.startswith(f"Run log: none, the zorvat home '{home}' could not be written ({cause}")
    assert cache_entries == 0 and "Result not kept in the cache" not in console
    if home_disk == "full":
        assert console.count("No space left on device") == 2, console[:3000]


def test_a_name_whose_files_could_not_all_be_written_holds_none_and_the_next_run_writes_it_whole(
        tmp_path, caplog, monkeypatch):
    # The disk fills right after the best model's ONNX file is in place: its pickle, the record of it and
    # everything after fail.
    replace, disk = os.replace, {"fills_after": "opt_model.onnx", "full": False}

    def put_in_place(source, target, **dir_fds):
        if disk["full"]:
            raise FULL
        replace(source, target, **dir_fds)
        disk["full"] = os.path.basename(target) == disk["fills_after"]

    monkeypatch.setattr(os, "replace", put_in_place)
    with caplog.at_level(logging.INFO):
        assert job.Zorvat(TorchFramework(), splits(), small_cnn(), config(tmp_path)).run() is not None
    assert not [p.name for p in tmp_path.iterdir() if p.name.startswith(("opt_model", "second_best_model"))]
    summary = summary_of(caplog)
    assert exported_in(summary) == [str(tmp_path / n) for n in ("ref_model.onnx", "ref_model.pkl")]
    assert ("No model under: opt_model, second_best_model (their files could not all be written, so none were "
            "kept)") in summary.splitlines()
    assert (f"opt_model holds no model in '{tmp_path}': its files could not all be written, so the ones this run "
            "wrote (opt_model.onnx) were removed") in console(caplog, logging.WARNING)
    caplog.clear()
    disk["fills_after"] = disk["full"] = None  # room again, for another run into the same root
    with caplog.at_level(logging.INFO):
        job.Zorvat(TorchFramework(), splits(), small_cnn(), config(tmp_path, delta=0.1)).run()
    assert not any("is not a file this engine exported" in line for line in console(caplog, logging.WARNING))
    names = ("ref_model.onnx", "ref_model.pkl", "opt_model.onnx", "opt_model.pkl", "second_best_model.onnx",
             "second_best_model.pkl")
    assert exported_in(summary_of(caplog)) == [str(tmp_path / n) for n in names]
    assert "No model under" not in summary_of(caplog)


STOPPED_RUN = """
import logging, os, signal, sys
import zorvat_torch.model as model
from helpers.torch_data import small_cnn, xy_loader
from zorvat import job
from zorvat_torch.framework import TorchFramework

signals = [getattr(signal, name) for name in sys.argv[2].split(",")]
# As a script run from a terminal has them, whatever the suite was started from (a background job ignores SIGINT).
signal.signal(signal.SIGINT, signal.default_int_handler)
for name in ("SIGTERM", "SIGHUP"):
    signal.signal(getattr(signal, name), signal.SIG_DFL)

def send():
    if signals:
        os.kill(os.getpid(), signals.pop(0))  # as `kill` does

class Again(logging.Handler):  # the next signal, while the run reports where the first stopped it
    def emit(self, record):
        if record.getMessage().startswith(("Stopped by", "Interrupted by")):
            send()

logging.getLogger("zorvat").addHandler(Again())
write = model._write_onnx

def stopped(native, inputs, path, *args, **kwargs):
    if "opt_model" in os.path.basename(path):
        send()  # while the result's file is written
    return write(native, inputs, path, *args, **kwargs)

model._write_onnx = stopped
config = {"delta": 0.05, "export": {"format": "onnx", "kwargs": {"root_path": sys.argv[1]}},
          "full_trainer": {"epochs": 1, "eval_skip": 0, "early_stopping_patience": 1}}
job.Zorvat(TorchFramework(), {"train": xy_loader(), "test": xy_loader(seed=1)}, small_cnn(), config).run()
print("run() returned")
"""


@pytest.mark.parametrize("sent, status, stop", [
    ("SIGTERM", -signal.SIGTERM, "Stopped by SIGTERM"),
    ("SIGTERM,SIGTERM", -signal.SIGTERM, "Stopped by SIGTERM"),
    ("SIGHUP", -signal.SIGHUP, "Stopped by SIGHUP"),  # a closed terminal or session
    ("SIGHUP,SIGTERM", -signal.SIGHUP, "Stopped by SIGHUP"),
    ("SIGINT,SIGTERM", -signal.SIGTERM, "Interrupted by the user"),
    ("SIGINT", -signal.SIGINT, "Interrupted by the user"),  # KeyboardInterrupt, uncaught by the script
    ("SIGINT,SIGINT", -signal.SIGINT, "Interrupted by the user"),
])
def test_a_signal_once_or_twice_stops_a_run_and_ends_the_process_by_a_signal_of_its_own(tmp_path, sent, status,
                                                                                         stop, children):
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([tests] + [p for p in sys.path if p]))
    run = children.run([sys.executable, "-c", STOPPED_RUN, str(tmp_path), sent], env=env)
    assert run.returncode == status, run.stderr[-3000:]
    assert "run() returned" not in run.stdout
    console = run.stderr
    assert "_Terminated" not in console, console[-3000:]
    assert f"{stop} during the export of the results" in console, console[-3000:]
    assert not [p.name for p in tmp_path.iterdir() if p.name.startswith(".") and p.name.endswith(".tmp")]
    if sent == "SIGINT,SIGINT":
        return  # the second Ctrl-C ends the closing lines too, as the user asked
    name = sent.split(",")[0]
    verdict = "interrupted by the user" if name == "SIGINT" else f"stopped by {name}"
    assert f"Verdict: {verdict}" in console, console[-3000:]
    listed = exported_in(console[console.index("======== Zorvat run summary"):])
    assert [os.path.basename(p) for p in listed] == ["ref_model.onnx", "ref_model.pkl"]
    if sent == "SIGTERM":
        assert "run() returned nothing: SIGTERM goes on" in console
        log = console.split("\nRun log: ", 1)[1].split("\n")[0]
        with open(log) as f:
            assert "Verdict: stopped by SIGTERM" in f.read()  # the run log has it too, not only the console


def test_sigterm_goes_on_to_the_users_own_handler_which_run_puts_back(tmp_path, caplog, monkeypatch):
    received = []

    def own(signum, frame):
        received.append(summary_of(caplog))  # called once the run has closed

    before = signal.signal(signal.SIGTERM, own)
    try:
        with caplog.at_level(logging.INFO):
            assert job.Zorvat(TorchFramework(), splits(), small_cnn(), config(tmp_path)).run() is not None
        assert signal.getsignal(signal.SIGTERM) is own and received == []

        def terminated(self, model, data_splits):
            os.kill(os.getpid(), signal.SIGTERM)
            raise AssertionError("the signal stops the search before this line")

        monkeypatch.setattr(Conductor, "conduct", terminated)
        caplog.clear()
        with caplog.at_level(logging.INFO):
            assert job.Zorvat(TorchFramework(), splits(), small_cnn(), config(tmp_path)).run() is None
        assert signal.getsignal(signal.SIGTERM) is own
        assert len(received) == 1 and "Verdict: stopped by SIGTERM" in received[0]
        (stop,) = console(caplog, logging.ERROR)
        assert stop.startswith("Stopped by SIGTERM during the search")
    finally:
        signal.signal(signal.SIGTERM, before)


@pytest.mark.parametrize("where", ["another thread", "the same thread"])
def test_a_second_run_while_one_runs_in_the_process_is_refused_in_one_line(tmp_path, caplog, monkeypatch, where):
    second = []

    def start_second():
        second.append(job.Zorvat(TorchFramework(), splits(), small_cnn(), config(tmp_path / "second")).run())

    def conduct(self, model, data_splits):  # the first run is in its search
        if where == "another thread":
            thread = threading.Thread(target=start_second, name="second")
            thread.start()
            thread.join()
        else:  # a function of the user's that the run calls
            start_second()
        return model, True, None

    monkeypatch.setattr(Conductor, "conduct", conduct)
    with caplog.at_level(logging.INFO):
        assert job.Zorvat(TorchFramework(), splits(), small_cnn(), config(tmp_path / "first")).run() is not None
    assert second == [None] and not (tmp_path / "second").exists()
    (refusal,) = console(caplog, logging.ERROR)
    assert refusal.startswith("run() is refused: another run() is running in this process (in the thread "
                              "'MainThread')")
    assert len([line for line in console(caplog) if line.startswith("======== Zorvat run summary")]) == 1


@pytest.mark.parametrize("fills", ["before run()", "after the reference's files"])
def test_a_record_that_a_full_disk_refuses_is_said_with_the_systems_cause(tmp_path, caplog, monkeypatch, fills):
    # The disk takes the model files but no more of the root's record: the record is written by the engine's own
    # compiled code, whose failed write carries the system's cause only in errno.
    from halvorin import encryption
    made, disk = encryption.locked_temporary, {"full": fills == "before run()"}

    def temporary(directory, name, dir_fd=None):
        fd, path = made(directory, name, dir_fd=dir_fd)
        if disk["full"]:
            full = os.open("/dev/full", os.O_WRONLY)
            os.dup2(full, fd)
            os.close(full)
        return fd, path

    conduct = Conductor.conduct

    def filled_during_the_search(self, model, data_splits):
        disk["full"] = True
        return conduct(self, model, data_splits)

    monkeypatch.setattr(encryption, "locked_temporary", temporary)
    monkeypatch.setattr(Conductor, "conduct", filled_during_the_search)
    with caplog.at_level(logging.INFO):
        result = job.Zorvat(TorchFramework(), splits(), small_cnn(), config(tmp_path)).run()
    cause = "OSError: [Errno 28] No space left on device"
    told = [line for line in console(caplog, logging.WARNING) if "record of" in line]
    assert told and all(cause in line for line in told), told
    errors = console(caplog, logging.ERROR)
    if fills == "before run()":  # the reference's files: the run stops before the search, in one line
        assert result is None and len(errors) == 1 and cause in errors[0], errors
        assert errors[0].endswith("; the run stops before the search"), errors
    else:
        assert result is not None and errors and all(cause in line for line in errors), errors
