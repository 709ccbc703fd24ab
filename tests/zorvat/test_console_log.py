import datetime
import json
import logging
import os
import re
import stat
import subprocess
import sys

import pytest

import zorvat
from zorvat import console_log
from zorvat.console_log import ConsoleOutFormatter, console_out_formatter

SRC = os.path.dirname(os.path.dirname(zorvat.__file__))

REPORT = """
import json, os, stat, zorvat.console_log as c, zorvat.result_cache as r
mode = lambda p: stat.S_IMODE(os.stat(p).st_mode)
print(json.dumps(dict(home=c.ZORVAT_HOME, logs=c.LOGS_HOME, log_file=c.LOCAL_FILE_PATH,
    modes=[mode(c.ZORVAT_HOME), mode(c.LOGS_HOME), mode(r.CHECKPOINTS_HOME)],
    abs_logs=os.path.abspath(c.LOGS_HOME), checkpoints=r.CHECKPOINTS_HOME)))
"""


def load_fresh(env_updates, cwd, code=REPORT):
    """Load the engine in a new process (loading is what creates the directories)."""
    env = {k: v for k, v in os.environ.items() if k not in ("ZORVAT_HOME", "HOME")}
    env["PYTHONPATH"] = SRC
    env.update(env_updates)
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True, text=True,
                          preexec_fn=lambda: os.umask(0))


@pytest.mark.parametrize("env, home, logs", [
    ({"HOME": "{t}/user"}, "{t}/user/.zorvat", "{t}/user/.zorvat/logs"),
    ({"HOME": "{t}/user/"}, "{t}/user/.zorvat", "{t}/user/.zorvat/logs"),
    ({"HOME": "{t}//user"}, "{t}/user/.zorvat", "{t}/user/.zorvat/logs"),
    ({"HOME": ""}, "./.zorvat", "./.zorvat/logs"),
    ({"HOME": "{t}/user", "ZORVAT_HOME": "{t}/data/z/"}, "{t}/data/z/", "{t}/data/z//logs"),
    ({"HOME": "{t}/user", "ZORVAT_HOME": "work"}, "work", "work/logs"),
])
def test_home_and_log_paths(tmp_path, env, home, logs):
    t = str(tmp_path)
    proc = load_fresh({k: v.format(t=t) for k, v in env.items()}, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.count("\n") == 1  # nothing printed on the way
    out = json.loads(proc.stdout)
    assert out["home"] == home.format(t=t)
    assert out["logs"] == logs.format(t=t)
    assert os.path.isdir(os.path.join(tmp_path, out["abs_logs"]))
    today = datetime.date.today().isoformat()
    assert re.fullmatch(re.escape(out["logs"]) + r"/[0-9A-F]{8}-" + today + r"\.elog", out["log_file"])
    assert out["checkpoints"] == os.path.join(out["home"], "checkpoints")
    # The cache unpickles what it finds here: nobody else may write (or read) it.
    assert out["modes"] == [0o700, 0o700, 0o700]


def test_empty_home_variable_is_taken_literally(tmp_path):
    # Creating /logs for real would need (and, as root, abuse) the file system root:
    # record the directory requests instead.
    code = """
import os, json, halvorin.logging as h
made = []
os.makedirs = lambda path, **kw: made.append(path)
h.configure_logger = lambda *a, **kw: None
import zorvat.console_log as c
print(json.dumps([c.ZORVAT_HOME, c.LOGS_HOME, made]))
"""
    proc = load_fresh({"ZORVAT_HOME": ""}, cwd=tmp_path, code=code)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == ["", "/logs", ["/logs"]]


def test_existing_logs_directory_loads_silently(tmp_path):
    (tmp_path / "z" / "logs").mkdir(parents=True)
    proc = load_fresh({"ZORVAT_HOME": str(tmp_path / "z")}, cwd=tmp_path)
    assert proc.returncode == 0 and proc.stderr == ""


@pytest.mark.parametrize("blocker, module", [
    ("logs", "zorvat.console_log"),           # a file where the logs directory belongs
    ("", "zorvat.console_log"),               # the home directory itself is a file
    ("checkpoints", "zorvat.result_cache"),   # a file where the cache directory belongs
])
def test_unwritable_home_prints_the_error_and_exits_1(tmp_path, blocker, module):
    home = tmp_path / "z"
    if blocker:
        home.mkdir()
        (home / blocker).write_text("in the way")
    else:
        home.write_text("in the way")
    proc = load_fresh({"ZORVAT_HOME": str(home)}, cwd=tmp_path, code=f"import {module}")
    assert proc.returncode == 1
    assert proc.stdout.startswith("Error writing to zorvat home directory [Errno")
    assert proc.stdout.count("\n") == 1
    if module == "zorvat.console_log":  # nothing was configured, so nothing was written
        assert not list(tmp_path.rglob("*.elog"))


def test_userinfo_line_lands_in_the_run_log_and_on_the_console(capsys):
    log = console_log.getLogger("zorvat.x")
    assert log.parent is console_log.getLogger()
    log.userinfo("Step %d of the user's progress", 3)
    log.debug("a detail for the run log only")
    for handler in console_log.getLogger().handlers:
        handler.flush()
    with open(console_log.LOCAL_FILE_PATH, encoding="utf-8") as f:
        text = f.read()
    assert "zorvat.x: Step 3 of the user's progress" in text
    assert "a detail for the run log only" in text
    err = capsys.readouterr().err
    assert "Step 3 of the user's progress" in err
    assert "a detail for the run log only" not in err


def test_logging_names_are_offered_unchanged():
    import halvorin.logging as hlog
    for name in ("getLogger", "configure_logger", "enable_cloud_log", "CloudLoggerConnectionError",
                 "get_log_formatter"):
        assert getattr(console_log, name) is getattr(hlog, name)
    assert console_log.getLogger() is logging.getLogger("zorvat")


# ---- console formatter -------------------------------------------------------------

RULE = "+" + "-" * 84 + "+"


def test_rule_of_the_shared_formatter():
    assert console_out_formatter.line_length == 84
    assert console_out_formatter.get_line() == RULE
    assert ConsoleOutFormatter(0).get_line() == "++"
    assert ConsoleOutFormatter(-3).get_line() == "++"


def test_banner_layout(monkeypatch):
    monkeypatch.setattr(console_log, "get_version", lambda name: "1.2.3" if name == "zorvat-engine" else None)
    banner = console_out_formatter.make_header()
    empty, rule1, row, rule2, end = banner.split("\n")
    assert (empty, rule1, rule2, end) == ("", RULE, RULE, "")
    assert len(row) == 86
    assert re.fullmatch(r"\| Zorvat 1\.2\.3 {51}\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \|", row)


def test_banner_never_cuts_and_odd_widths_misalign(monkeypatch):
    monkeypatch.setattr(console_log, "get_version", lambda name: "9" * 50)
    assert len(console_out_formatter.make_header().split("\n")[2]) == 86 + (7 + 50 - 40)
    monkeypatch.setattr(console_log, "get_version", lambda name: "1.0")
    odd = ConsoleOutFormatter(85)
    assert len(odd.get_line()) == 87
    assert len(odd.make_header().split("\n")[2]) == 88
    assert {len(l) for l in odd.make_design_space_table(1, 2, 0.5, "acc").split("\n")[1:]} == {86, 87}


def test_blocks_go_through_the_instance_hooks(monkeypatch):
    monkeypatch.setattr(console_log, "get_version", lambda name: "1.0")

    class Starred(ConsoleOutFormatter):
        def get_line(self):
            return "*"

        @staticmethod
        def format_time_float_seconds(time):
            return "soon"

    header = Starred(84).make_header()
    table = Starred(84).make_design_space_table(3, 10.0, 0.5, "acc")
    assert header.split("\n")[1] == "*" and table.split("\n")[1] == "*"
    assert table.split("\n")[6].endswith("soon |")


@pytest.mark.parametrize("seconds, text", [
    (0.4, "0:00:00"), (3725.0, "1:02:05"), (36000, "10:00:00"), (200000, "2 days, 7:33:20"),
    (-1.0, "-1 day, 23:59:59"), (2.5, "0:00:02"), (3.5, "0:00:04"), (59.5, "0:01:00"),
    (86400, "1 day, 0:00:00"), (-86400 * 3, "-3 days, 0:00:00"),
])
def test_duration_text(seconds, text):
    assert ConsoleOutFormatter.format_time_float_seconds(seconds) == text + " (d, hh:mm:ss)"


@pytest.mark.parametrize("seconds, error", [
    (float("inf"), OverflowError), (float("nan"), ValueError), (1e20, OverflowError), ("1", TypeError),
])
def test_duration_of_impossible_times(seconds, error):
    with pytest.raises(error):
        ConsoleOutFormatter.format_time_float_seconds(seconds)


@pytest.mark.parametrize("target, text", [
    (0.7523, "0.752"), (0.5, "0.5"), (1.0, "1"), (-1.0, "-1"), (1.005, "1.00"), (2.0, "2.00"),
    (75.236, "75.24"), (0.0, "0"), (0.00001234, "1.23e-05"), (75, "75"), ("top", "top"),
    (-0.5, "-0.5"), (float("inf"), "inf"), (float("nan"), "nan"), (1e100, "%.2f" % 1e100),
])
def test_target_text(target, text):
    row = console_out_formatter.make_design_space_table(1, 1, target, "accuracy").split("\n")[2]
    assert row == "|" + " " * 34 + "Target | " + f"{text} accuracy".rjust(40) + " |"


def test_design_space_table_layout():
    table = console_out_formatter.make_design_space_table(12, 3600, 0.7523, "accuracy")
    lines = table.split("\n")
    assert lines[0] == "" and not table.endswith("\n")
    assert lines[1::2] == [RULE] * 4
    assert lines[2] == "|" + " " * 34 + "Target | " + " " * 26 + "0.752 accuracy |"
    assert lines[4] == "|" + "At most steps".rjust(40) + " | " + "12".rjust(40) + " |"
    assert lines[6] == "|" + "Estimated exploration time".rjust(40) + " | " + "3600".rjust(40) + " |"
    with_float = console_out_formatter.make_design_space_table(12, 3725.0, 0.7523, "accuracy")
    assert with_float.split("\n")[6].endswith("1:02:05 (d, hh:mm:ss) |")


@pytest.mark.parametrize("argv, text", [
    (["prog"], "Args: "), (["prog", "--delta", "0.01"], "Args: --delta, 0.01"),
])
def test_program_args(monkeypatch, argv, text):
    monkeypatch.setattr(sys, "argv", argv)
    assert ConsoleOutFormatter.get_program_args() == text


class Loader:
    def __init__(self, size):
        self.dataset_size = size


@pytest.mark.parametrize("splits, lines", [
    ({}, []),
    ({"train": 50000, "test": 10000},
     ["Test dataset size: 10000 instances", "Train dataset size: 50000 instances"]),
    ({"val_SET": 1234.9, "TEST": -2}, ["Test dataset size: -2 instances", "Val_set dataset size: 1234 instances"]),
    ({"train": 5, "TRAIN": 5}, ["Train dataset size: 5 instances"] * 2),
])
def test_data_split_lines(splits, lines):
    assert console_out_formatter.make_data_splits_strings({k: Loader(v) for k, v in splits.items()}) == lines


@pytest.mark.parametrize("size, error, message", [
    ("12", TypeError, "an integer is required"), (None, TypeError, "an integer is required"),
    (3 + 0j, TypeError, "an integer is required"),
    (float("nan"), ValueError, None), (float("inf"), OverflowError, None),
])
def test_data_split_sizes_without_integer_form(size, error, message):
    with pytest.raises(error) as info:
        console_out_formatter.make_data_splits_strings({"train": Loader(size)})
    if message:
        assert str(info.value) == message
