import errno
import logging
import os
import stat

import pytest

import halvorin.logging as hlog
from halvorin.profiler import Device, setLogger
from halvorin.profiler import formatter


def test_userinfo_sits_between_info_and_warning():
    assert logging.INFO < hlog.USERINFO < logging.WARNING
    assert logging.getLevelName(hlog.USERINFO) == "USERINFO"
    assert callable(hlog.getLogger("zorvat.anything").userinfo)
    assert hlog.getLogger() is logging.getLogger("zorvat")


@pytest.fixture
def fresh_root():
    root = logging.getLogger("halvorin-test-root")
    yield root
    for h in list(root.handlers):
        root.removeHandler(h)
        h.close()


def test_configure_twice_does_not_double_lines(tmp_path, fresh_root):
    path = tmp_path / "run.elog"
    hlog.configure_logger(fresh_root, False, log_path=str(path))
    hlog.configure_logger(fresh_root, False, log_path=str(path))
    assert len(fresh_root.handlers) == 2
    fresh_root.getChild("mod").userinfo("once")
    for h in fresh_root.handlers:
        h.flush()
    assert path.read_text().count("once") == 1



@pytest.fixture
def open_umask():
    previous = os.umask(0)
    yield
    os.umask(previous)


@pytest.mark.parametrize("existing_mode", [None, 0o666, 0o644, 0o600])
def test_run_log_is_private_to_its_owner(tmp_path, fresh_root, open_umask, existing_mode):
    path = tmp_path / "run.elog"
    if existing_mode is not None:
        path.write_text("earlier line\n")
        os.chmod(path, existing_mode)
    hlog.configure_logger(fresh_root, False, log_path=str(path))
    fresh_root.getChild("mod").userinfo("appended")
    for h in fresh_root.handlers:
        h.flush()
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    lines = path.read_text().splitlines()
    assert lines[-1].endswith("mod: appended")
    assert (lines[0] == "earlier line") == (existing_mode is not None)

class FileOnAFullDisk:
    """What the run log's open() gives on a full disk: text is taken, none reaches the disk."""

    def __init__(self, fd, *args, **kwargs):
        os.close(fd)

    def write(self, text):
        return len(text)

    def flush(self):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    close = flush


@pytest.mark.parametrize("told", [True, False])
def test_a_run_log_that_cannot_be_written_is_turned_off_at_its_first_failed_record(tmp_path, fresh_root, monkeypatch,
                                                                                  capsys, told):
    failures = []
    path = tmp_path / "run.elog"
    hlog.configure_logger(fresh_root, False, log_path=str(path), on_log_failure=failures.append if told else None)
    monkeypatch.setattr(hlog, "open", FileOnAFullDisk, raising=False)
    for n in range(5):
        fresh_root.getChild("mod").userinfo("line %d", n)
    err = capsys.readouterr().err
    assert "Logging error" not in err and "Traceback" not in err
    assert err.count("mod: line ") == 5  # the console goes on
    assert [error.errno for error in failures] == ([errno.ENOSPC] if told else [])
    said = f"The run log '{path}' cannot be written ([Errno 28] No space left on device): it is off from here on"
    assert err.count(said) == (0 if told else 1)
    (log_file,) = [h for h in fresh_root.handlers if isinstance(h, logging.FileHandler)]
    assert log_file.failure.errno == errno.ENOSPC


@pytest.mark.parametrize("verbose, shown, hidden", [
    (False, ["progress", "careful"], ["detail", "note"]),
    (True, ["progress", "careful", "detail", "note"], []),
])
def test_console_levels(capsys, fresh_root, verbose, shown, hidden):
    hlog.configure_logger(fresh_root, verbose)
    log = fresh_root.getChild("mod")
    log.debug("detail")
    log.info("note")
    log.userinfo("progress")
    log.warning("careful")
    err = capsys.readouterr().err
    assert all(s in err for s in shown) and not any(h in err for h in hidden)


def test_cloud_log_is_unavailable():
    with pytest.raises(hlog.CloudLoggerConnectionError):
        hlog.enable_cloud_log(job_id="1F0A9C3E", namespace="PROD", task_id="1F0A9C3E")
    assert issubclass(hlog.CloudLoggerConnectionError, ConnectionError)


def test_profiler_logger_and_device():
    previous = formatter.get_logger()
    try:
        target = logging.getLogger("zorvat")
        setLogger(target)
        assert formatter.get_logger() is target
    finally:
        setLogger(previous)
    assert Device("cpu") is Device.CPU and Device("gpu") is Device.GPU
