"""What a run leaves behind when it is a dry run, when the user stops it, and
when its export root or disk fails it: a real run's files are never replaced,
an interrupt reaches the caller after the run said where it stopped, no
half-written file stays, and the console names the real cause."""
import errno
import logging
import os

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
    written = sorted(p.name for p in tmp_path.iterdir() if p.name not in real)
    assert written and all(name.startswith("dryrun_") for name in written), written
    summary = next(line for line in console(caplog) if line.startswith("======== Zorvat run summary"))
    assert "\nDry run: " in summary and "dryrun_ref_model.onnx" in summary


def test_a_run_removes_what_an_interrupted_export_left_and_nothing_else(tmp_path):
    stale = [".ref_model.onnx.k3j_x9a0.tmp", ".ref_model.pkl.abcdefgh.tmp"]
    kept = [".ref_model.onnx.mine.tmp", "notes.tmp", ".other.onnx.abcdefgh.tmp"]
    for name in stale + kept:
        (tmp_path / name).write_text("left over")
    os.mkdir(tmp_path / ".ref_model.onnx.12345678.tmp")  # not a file the export wrote
    job.Zorvat(TorchFramework(), splits(), small_cnn(), config(tmp_path)).run(dryrun=False)
    left = {p.name for p in tmp_path.iterdir()}
    assert not left & set(stale)
    assert set(kept) | {".ref_model.onnx.12345678.tmp"} <= left


@pytest.mark.parametrize("where, stage", [
    ("export", "during the export of the reference model"),
    ("search", "during the search"),
])
def test_ctrl_c_reaches_the_caller_after_the_run_says_where_it_stopped(tmp_path, caplog, monkeypatch, where, stage):
    if where == "export":
        def interrupted(*args, **kwargs):
            raise KeyboardInterrupt
        monkeypatch.setattr(zorvat_torch.model, "_write_onnx", interrupted)
    else:
        def interrupted(self, model, data_splits):
            raise KeyboardInterrupt
        monkeypatch.setattr(Conductor, "conduct", interrupted)
    with caplog.at_level(logging.INFO), pytest.raises(KeyboardInterrupt):
        job.Zorvat(TorchFramework(), splits(), small_cnn(), config(tmp_path)).run()
    lines = console(caplog, logging.ERROR)
    assert len(lines) == 1 and lines[0].startswith("Interrupted by the user " + stage), lines
    assert "a rerun" in lines[0]
    summary = next(line for line in console(caplog) if line.startswith("======== Zorvat run summary"))
    assert "Verdict: interrupted by the user" in summary
    # the file being written when the interrupt came is gone, not left half-written
    assert not [p.name for p in tmp_path.iterdir() if p.name.endswith(".tmp")]
    assert not (tmp_path / "ref_model.onnx").exists() or where == "search"


def read_only(*args, **kwargs):
    raise PermissionError(errno.EACCES, os.strerror(errno.EACCES))


@pytest.mark.parametrize("blocked, cause", [
    ("a file in the way", "is a file, not a directory"),
    ("a read-only root", ": Permission denied"),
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
