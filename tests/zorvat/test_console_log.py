import datetime
import json
import logging
import os
import pathlib
import re
import stat
import subprocess
import sys
import tempfile

import pytest

import zorvat
from zorvat import console_log
from zorvat.console_log import ConsoleOutFormatter, console_out_formatter

SRC = os.path.dirname(os.path.dirname(zorvat.__file__))

REPORT = """
import json, os, stat, zorvat.console_log as c, zorvat.result_cache as r
mode = lambda p: stat.S_IMODE(os.stat(p).st_mode)
log_at_import = os.listdir(c.LOGS_HOME)
c.getLogger("zorvat.t").debug("the first record")
print(json.dumps(dict(home=c.ZORVAT_HOME, logs=c.LOGS_HOME, log_file=c.LOCAL_FILE_PATH, log_at_import=log_at_import,
    modes=[mode(c.ZORVAT_HOME), mode(c.LOGS_HOME), mode(r.CHECKPOINTS_HOME)], log_mode=mode(c.LOCAL_FILE_PATH),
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
    ({"HOME": ""}, "{t}/.zorvat", "{t}/.zorvat/logs"),
    ({"HOME": "{t}/user", "ZORVAT_HOME": "{t}/data/z/"}, "{t}/data/z/", "{t}/data/z//logs"),
    # relative: made absolute at load, so a script that changes directory keeps its home
    ({"HOME": "{t}/user", "ZORVAT_HOME": "work"}, "{t}/work", "{t}/work/logs"),
    ({"HOME": "{t}/user", "ZORVAT_HOME": "./a/../work"}, "{t}/work", "{t}/work/logs"),
    ({"HOME": "{t}/user", "ZORVAT_HOME": "~/z"}, "{t}/user/z", "{t}/user/z/logs"),
    ({"HOME": "{t}/user", "ZORVAT_HOME": ""}, "{t}/user/.zorvat", "{t}/user/.zorvat/logs"),  # empty is unset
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
    assert out["log_mode"] == 0o600  # even under umask 000
    assert out["log_at_import"] == []  # made by its first record, not by an import that logs nothing


def test_home_with_a_byte_that_is_not_utf8_works(tmp_path):
    home = os.fsencode(tmp_path) + b"/z\xff"
    code = REPORT + """
from zorvat.result_cache import ZorvatCache
ZorvatCache().save("kept", path=os.path.join(r.CHECKPOINTS_HOME, "x.pkl"))
c.getLogger("zorvat.t").userinfo("a line")
print(ZorvatCache().load(path=os.path.join(r.CHECKPOINTS_HOME, "x.pkl")))
"""
    proc = load_fresh({"ZORVAT_HOME": home}, cwd=tmp_path, code=code)
    assert proc.returncode == 0, proc.stderr
    report, loaded = proc.stdout.splitlines()
    out = json.loads(report)
    assert os.fsencode(out["home"]) == home and loaded == "kept"
    assert out["modes"] == [0o700, 0o700, 0o700]
    assert os.listdir(home + b"/checkpoints") == [b"x.pkl"]
    assert b"a line" in open(os.fsencode(out["log_file"]), "rb").read()


NO_PASSWD_ENTRY = """
import pwd
def getpwuid(uid):
    raise KeyError(f"getpwuid(): uid not found: {uid}")
pwd.getpwuid = getpwuid
"""


def test_user_without_passwd_entry_and_a_set_home_loads(tmp_path):
    # A container user may have no entry in the user database: that matters
    # only when neither ZORVAT_HOME nor HOME says where to write.
    proc = load_fresh({"ZORVAT_HOME": str(tmp_path / "z")}, cwd=tmp_path, code=NO_PASSWD_ENTRY + REPORT)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout)["home"] == str(tmp_path / "z")


UNNAMED_HOME = """
import zorvat.console_log as c
print(c.HOME_FAILURE)
c.home_writable_again()  # as a run starts
c.home_writable_again()  # and the next one
c.getLogger("zorvat.t").warning("a line of the run")
"""


# A home that cannot be named (no HOME and no entry in the user database, as a container's user may have; a "~user"
# of no such user) is a home that cannot be written: the import goes on silently, and each run says it once.
@pytest.mark.parametrize("env, code, shown, why", [
    ({}, NO_PASSWD_ENTRY, "~/.zorvat", "HOME is not set and user id {uid} has no entry in the user database; set "
                                      "ZORVAT_HOME or HOME"),
    ({"ZORVAT_HOME": "~no-such-user-here/z"}, "", "~no-such-user-here/z",
     "ZORVAT_HOME='~no-such-user-here/z' names a home directory that does not exist; set ZORVAT_HOME to a folder "
     "of yours"),
])
def test_home_that_cannot_be_named_loads_and_is_said_by_the_run(tmp_path, env, code, shown, why):
    proc = load_fresh(env, cwd=tmp_path, code=code + UNNAMED_HOME)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    why = why.format(uid=os.getuid())
    assert proc.stdout == f"FileNotFoundError: {why}\n"
    said = [line.split(" ", 2)[2] for line in proc.stderr.splitlines() if "cannot be written" in line]
    assert said == [f"[WARNING] zorvat.console_log: The zorvat home '{shown}' cannot be written (FileNotFoundError: "
                    f"{why}): the run log and the result cache are off from here on, and the run goes on without "
                    "them; set ZORVAT_HOME to a folder that takes files"] * 2, proc.stderr
    assert "a line of the run" in proc.stderr
    assert os.listdir(tmp_path) == []  # never taken for a folder below the working directory


@pytest.mark.parametrize("open_one, mode", [("", 0o777), ("logs", 0o720), ("checkpoints", 0o702)])
def test_an_open_directory_of_this_user_is_refused_and_left_as_it_is(tmp_path, open_one, mode):
    # Its mode is the user's to decide: a share that others write into is no private cache, whatever mode
    # the engine would give it afterwards.
    home = tmp_path / "z"
    for d in (home, home / "logs", home / "checkpoints"):
        d.mkdir(mode=0o700)
    os.chmod(home / open_one, mode)  # group-writable is as open
    proc = load_fresh({"ZORVAT_HOME": str(home)}, cwd=tmp_path)
    assert proc.returncode == 1 and proc.stdout.count("\n") == 1, proc.stdout + proc.stderr
    refused = str(home / open_one) if open_one else str(home)
    assert proc.stdout.startswith(f"Error writing to zorvat home directory {refused!r}: it is writable by other "
                                  f"users (mode {mode:04o}, owner user id {os.geteuid()}); make it private to you")
    assert stat.S_IMODE(os.stat(home / open_one).st_mode) == mode


def foreign_open_directory(tmp_path):
    """A directory anyone may write that belongs to another user."""
    if os.geteuid() == 0:
        foreign = tmp_path / "foreign"
        foreign.mkdir()
        os.chown(foreign, 65534, 65534)
        os.chmod(foreign, 0o777)
        return str(foreign)
    info = os.stat(tempfile.gettempdir())
    if info.st_uid == os.geteuid() or not info.st_mode & 0o002:
        pytest.skip("no directory of another user that anyone may write")
    return tempfile.gettempdir()  # only looked at: it is refused before anything is written


def test_open_directory_of_another_user_is_refused(tmp_path):
    foreign = foreign_open_directory(tmp_path)
    mode = stat.S_IMODE(os.stat(foreign).st_mode)
    home = tmp_path / "z"
    home.mkdir()
    os.symlink(foreign, home / "checkpoints")
    proc = load_fresh({"ZORVAT_HOME": str(home)}, cwd=tmp_path, code="import zorvat.result_cache")
    assert proc.returncode == 1 and proc.stdout.count("\n") == 1
    assert proc.stdout.startswith(f"Error writing to zorvat home directory {str(home / 'checkpoints')!r}: "
                                  "it is writable by other users")
    assert stat.S_IMODE(os.stat(foreign).st_mode) == mode  # never made private on another user's behalf
    if foreign.startswith(str(tmp_path)):
        assert os.listdir(foreign) == []


OTHER = 65534


def their_directory(path, mode=0o755):
    path.mkdir(mode=mode)
    os.chmod(path, mode)
    os.chown(path, OTHER, OTHER)
    return path


def home_layout(tmp_path, layout):
    """(ZORVAT_HOME, the place the refusal names, another user's directory that must stay untouched)."""
    home = tmp_path / "z"
    if layout == "their home":
        return home, home, their_directory(home)
    if layout == "link to their home":
        home.symlink_to(their_directory(tmp_path / "theirs"))
        return home, home, tmp_path / "theirs"
    if layout == "their link to my home":
        (tmp_path / "mine").mkdir(mode=0o700)
        home.symlink_to(tmp_path / "mine")
        os.lchown(home, OTHER, OTHER)
        return home, home, None
    if layout == "their checkpoints":
        home.mkdir()
        return home, home / "checkpoints", their_directory(home / "checkpoints")
    if layout == "link to their checkpoints":
        home.mkdir()
        (home / "checkpoints").symlink_to(their_directory(tmp_path / "theirs"))
        return home, home / "checkpoints", tmp_path / "theirs"
    if layout == "inside an open directory":  # anyone may rename the home away and put theirs in its place
        (tmp_path / "open").mkdir()
        os.chmod(tmp_path / "open", 0o777)
        return tmp_path / "open" / "z", tmp_path / "open" / "z", None
    if layout == "my link to my home":
        (tmp_path / "mine").mkdir(mode=0o700)
        home.symlink_to(tmp_path / "mine")
        return home, None, None
    if layout == "inside a sticky directory":  # /tmp: nobody replaces another's entry
        (tmp_path / "sticky").mkdir()
        os.chmod(tmp_path / "sticky", 0o1777)
        return tmp_path / "sticky" / "z", None, None
    raise AssertionError(layout)


@pytest.mark.parametrize("layout, why", [
    ("their home", "belongs to user id 65534"),
    ("link to their home", "belongs to user id 65534"),
    ("their link to my home", "goes through the symbolic link"),
    ("their checkpoints", "belongs to user id 65534"),
    ("link to their checkpoints", "belongs to user id 65534"),
    ("inside an open directory", "goes through the parent directory"),
    ("my link to my home", None),
    ("inside a sticky directory", None),
])
def test_home_another_user_could_change_is_refused(tmp_path, layout, why):
    if os.geteuid() != 0:
        pytest.skip("making directories of another user needs root")
    home, refused, theirs = home_layout(tmp_path, layout)
    proc = load_fresh({"ZORVAT_HOME": str(home)}, cwd=tmp_path, code=REPORT)
    if refused is None:
        assert proc.returncode == 0, proc.stdout + proc.stderr
        assert json.loads(proc.stdout)["modes"] == [0o700, 0o700, 0o700]
        return
    assert proc.returncode == 1 and proc.stdout.count("\n") == 1, proc.stdout + proc.stderr
    line = proc.stdout
    assert line.startswith(f"Error writing to zorvat home directory {str(refused)!r}: ")
    assert why in line and "mode 0" in line
    if theirs is not None:
        assert os.listdir(theirs) == [] and stat.S_IMODE(os.stat(theirs).st_mode) == 0o755


def test_existing_logs_directory_loads_silently(tmp_path):
    (tmp_path / "z" / "logs").mkdir(parents=True)
    proc = load_fresh({"ZORVAT_HOME": str(tmp_path / "z")}, cwd=tmp_path)
    assert proc.returncode == 0 and proc.stderr == ""


UNWRITABLE_HOME = """
import sys, zorvat.console_log as c
__import__(sys.argv[1])
c.getLogger("zorvat.t").warning("a line before any run")
print(c.HOME_FAILURE)
c.home_writable_again()  # as a run starts: it tries the home again, and says once that it cannot be written
c.getLogger("zorvat.t").warning("a line of the run")
"""


# A home that cannot take its folders never ends the process at import: the import says nothing, the run log is
# off, and the first run says it once (it used to print one line and exit with status 1 at import).
@pytest.mark.parametrize("blocker, module", [
    ("logs", "zorvat.console_log"),           # a file where the logs directory belongs
    ("", "zorvat.console_log"),               # the home directory itself is a file
    ("", "zorvat.job"),                       # ... met through the modules that load the console log
    ("checkpoints", "zorvat.result_cache"),   # a file where the cache directory belongs
])
def test_unwritable_home_loads_and_is_said_once_by_the_run(tmp_path, blocker, module):
    home = tmp_path / "z"
    if blocker:
        home.mkdir()
        (home / blocker).write_text("in the way")
    else:
        home.write_text("in the way")
    proc = subprocess.run([sys.executable, "-c", UNWRITABLE_HOME, module], cwd=tmp_path, capture_output=True,
                          text=True, env=dict(os.environ, PYTHONPATH=SRC, ZORVAT_HOME=str(home)))
    assert proc.returncode == 0, proc.stderr
    place = home / blocker if blocker else home
    assert proc.stdout == f"FileExistsError: [Errno 17] File exists: '{place}'\n"
    said = [line.split(" ", 2)[2] for line in proc.stderr.splitlines() if "cannot be written" in line]
    assert said == [f"[WARNING] zorvat.console_log: The zorvat home '{home}' cannot be written (FileExistsError: "
                    f"[Errno 17] File exists: '{place}'): the run log and the result cache are off from here on, and "
                    "the run goes on without them; set ZORVAT_HOME to a folder that takes files"], proc.stderr
    assert "a line before any run" in proc.stderr and "a line of the run" in proc.stderr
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


@pytest.mark.parametrize("name, printed", [
    ("/data/my exports", "/data/my exports"),
    ("my exports\nVerdict: target met", "'my exports\\nVerdict: target met'"),
    (b"models-\xff", "'models-\\udcff'"),
    (pathlib.PurePosixPath("runs/\x1b[2J"), "'runs/\\x1b[2J'"),
])
def test_a_name_from_outside_is_shown_as_it_is_or_quoted_with_escapes(name, printed):
    assert console_log.shown(name) == printed


class Loader:
    def __init__(self, size):
        self.dataset_size = size


@pytest.mark.parametrize("splits, lines", [
    ({}, []),
    ({"train": 50000, "test": 10000},
     ["Test dataset size: 10000 instances", "Train dataset size: 50000 instances"]),
    ({"val_SET": 1234.9, "TEST": -2}, ["Test dataset size: -2 instances", "Val_set dataset size: 1234 instances"]),
    ({"train": 5, "TRAIN": 5}, ["Train dataset size: 5 instances"] * 2),
    ({"train\nVerdict: target met": 5}, ["'Train\\nverdict: target met' dataset size: 5 instances"]),
    # a stream's loader knows no size
    ({"train": None, "test": 3}, ["Test dataset size: 3 instances",
                                  "Train dataset size: unknown (a stream without a length)"]),
])
def test_data_split_lines(splits, lines):
    assert console_out_formatter.make_data_splits_strings({k: Loader(v) for k, v in splits.items()}) == lines


class ItemsAs:
    """A mapping-like holder of splits whose items() gives `pairs` as they are."""

    def __init__(self, *pairs):
        self.pairs = pairs

    def items(self):
        return list(self.pairs)


@pytest.mark.parametrize("splits, outcome", [
    (ItemsAs(["train", Loader(3)]), ["Train dataset size: 3 instances"]),
    (ItemsAs(("train",)), ValueError("not enough values to unpack (expected 2, got 1)")),
    (ItemsAs(7), TypeError("cannot unpack non-iterable int object")),
])
def test_data_split_items_unpack_like_pairs(splits, outcome):
    if isinstance(outcome, Exception):
        with pytest.raises(type(outcome), match=re.escape(str(outcome))):
            console_out_formatter.make_data_splits_strings(splits)
    else:
        assert console_out_formatter.make_data_splits_strings(splits) == outcome


@pytest.mark.parametrize("size, error, message", [
    ("12", TypeError, "an integer is required"), (3 + 0j, TypeError, "an integer is required"),
    (float("nan"), ValueError, None), (float("inf"), OverflowError, None),
])
def test_data_split_sizes_without_integer_form(size, error, message):
    with pytest.raises(error) as info:
        console_out_formatter.make_data_splits_strings({"train": Loader(size)})
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize("line_length, error, message", [
    ("84", TypeError, "line_length must be an integer, not str"),
    (84.0, TypeError, "line_length must be an integer, not float"),
    (None, TypeError, "line_length must be an integer, not NoneType"),
    (2 ** 63, OverflowError, "line_length is out of range"),
])
def test_line_length_must_be_an_integer(line_length, error, message):
    with pytest.raises(error, match="^" + re.escape(message)):
        ConsoleOutFormatter(line_length)
    formatter = ConsoleOutFormatter(10)
    formatter.line_length = line_length  # set later: refused where it is used
    for block in (formatter.get_line, formatter.make_header, lambda: formatter.make_design_space_table(1, 2, 3, "k")):
        with pytest.raises(error, match="^" + re.escape(message)):
            block()


def test_numpy_line_length():
    import numpy as np
    assert ConsoleOutFormatter(np.int64(3)).get_line() == "+---+"


LOG_LINES = """
import logging, sys
logging.basicConfig(level=logging.INFO, stream=sys.stderr, format="app: %(message)s")
import zorvat.console_log as c
engine = logging.getLogger("zorvat.conductor")
engine.debug("debug line"); engine.info("info line"); engine.userinfo("progress line"); engine.warning("warning line")
logging.getLogger("app").info("own line")
sys.stdout.write(open(c.LOCAL_FILE_PATH).read())
"""


@pytest.mark.parametrize("level, shown", [
    (None, ["progress line", "warning line"]),
    ("warning", ["warning line"]),
    ("DEBUG", ["debug line", "info line", "progress line", "warning line"]),
    ("10", ["debug line", "info line", "progress line", "warning line"]),
])
def test_the_console_follows_its_own_level_and_the_run_log_takes_everything(tmp_path, level, shown):
    env = {"ZORVAT_HOME": str(tmp_path)}
    if level is not None:
        env["ZORVAT_CONSOLE_LEVEL"] = level
    proc = load_fresh(env, cwd=tmp_path, code=LOG_LINES)
    assert proc.returncode == 0, proc.stderr
    # an application's basicConfig does not print the engine's lines a second time
    engine_lines = [line for line in proc.stderr.splitlines() if "line" in line and "own line" not in line]
    assert [line.rsplit(": ", 1)[1] for line in engine_lines] == shown
    assert not any(line.startswith("app: ") for line in engine_lines)
    assert "app: own line" in proc.stderr
    logged = [line.rsplit(": ", 1)[1] for line in proc.stdout.splitlines()]
    assert logged == ["debug line", "info line", "progress line", "warning line"]


@pytest.mark.parametrize("module", ["zorvat.console_log", "zorvat.job"])
def test_a_console_level_that_names_no_level_is_refused_at_load(tmp_path, module):
    proc = load_fresh({"ZORVAT_HOME": str(tmp_path), "ZORVAT_CONSOLE_LEVEL": "loud"}, cwd=tmp_path,
                      code=f"import {module}")
    assert proc.returncode != 0
    assert "ValueError: ZORVAT_CONSOLE_LEVEL must be a logging level" in proc.stderr and "'loud'" in proc.stderr
    assert proc.stderr.count("Traceback") == 1 and "initialization failed" not in proc.stderr, proc.stderr
