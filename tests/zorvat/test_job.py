"""The job: building its conductor, the run wrapper (remote log, closing lines,
the three handlers of what escapes the conductor) and the cut of a trace."""
import importlib
import importlib.util
import logging
import os
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import pytest

import zorvat.conductor
from helpers.job_doubles import ScriptedConductor, result
from helpers.machine_doubles import ScriptedMachine
from zorvat import console_log, job, singleton
from zorvat.errors import ExportFailedError, LostPeerError, NotSupportedError, ZUserError

CLOSING = ["Job with ID {id} finished", "Total execution time: ", "Log has been exported to: "]


@pytest.fixture
def scripted(monkeypatch):
    ScriptedConductor.reset()
    monkeypatch.setattr(zorvat.conductor, "Conductor", ScriptedConductor)
    return ScriptedConductor


def job_lines(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "zorvat.job"]


def assert_closed(lines, job_id):
    closing = [msg for _, msg in lines[-3:]]
    assert closing[0] == CLOSING[0].format(id=job_id)
    assert closing[1].startswith(CLOSING[1]) and closing[1].endswith(" (d, hh:mm:ss)")
    assert closing[2] == CLOSING[2] + console_log.LOCAL_FILE_PATH


def test_the_job_builds_its_conductor_from_nine_arguments_by_position(scripted):
    made = job.Zorvat("fw", "data", "model", {"delta": 0.1}, "optimize", "eval", "prof", "loss", {"k": 1}, "fp")
    assert isinstance(made, job.Job) and made.ntype == "optimize"
    assert made.conductor is scripted.built[0]
    assert made.conductor.args == ("fw", "data", "model", {"delta": 0.1}, "eval", "prof", "loss", {"k": 1}, "fp")
    assert made.conductor.kwargs == {}
    other = job.Job("fw", "data", "model", {})
    assert made.id == other.id == singleton.JOB_ID
    assert other.conductor.args[4:] == (None,) * 5


def test_each_run_after_the_first_has_a_new_conductor_of_the_arguments_as_given(scripted):
    config = {"delta": 0.1}
    made = job.Zorvat("fw", "data", "model", config, eval_func="eval")
    first = made.conductor
    made.run(dryrun=True)
    assert made.conductor is first  # the one built with the job, unused until now
    made.run()
    assert made.conductor is not first and scripted.built == [first, made.conductor]
    assert made.conductor.args == first.args and made.conductor.args[3] is config
    assert made.conductor.calls == [False]


def engine_modules_state():
    """What each loaded engine module holds, by name: a run that changes it keeps its state in a module."""
    return {(name, key): id(value) for name, module in list(sys.modules.items())
            if name.split(".")[0] in ("zorvat", "zorvat_torch") and module is not None
            for key, value in list(vars(module).items()) if not key.startswith("__")}


def test_each_run_hands_down_a_context_of_its_own_that_no_module_keeps(scripted):
    """A first run stopped by the user, after a step and a failed training, leaves nothing to the next; no engine
    module holds any of either run's state, while it runs or after. The one mark a run leaves in a module while it
    runs is a weak reference to itself, as the run under way that the framework's objects say their notices once
    in; it is gone when the run ends."""
    from zorvat import console_log, run_context
    before, began, changed = engine_modules_state(), [], []

    def a_search_that_is_stopped(dryrun):
        run = scripted.built[-1].runs[-1]           # handed down: the only way to reach it
        began.append((run.estimate, run.last_step, dict(run.failed_trainings)))
        changed.append({k for k, v in engine_modules_state().items() if before.get(k) != v})
        assert run_context._run_under_way() is run
        run.say_step(console_log.getLogger("zorvat"), "Step 1 of at most 5: pruning ratio 0.25 | dropped: below the "
                     "target")
        run.note_training_outcome(run, "its loss __loss__ became nan")
        if len(scripted.built) == 1:
            raise KeyboardInterrupt
    scripted.script = a_search_that_is_stopped
    made = job.Zorvat("fw", "data", "model", {})
    with pytest.raises(KeyboardInterrupt):
        made.run()
    made.run()
    (first,), (second,) = [conductor.runs for conductor in scripted.built]
    assert first is not second and all(isinstance(run, run_context.RunContext) for run in (first, second))
    assert began == [(None, None, {}), (None, None, {})]
    assert changed == [{("zorvat.run_context", "_run_under_way")}] * 2
    assert {k for k, v in engine_modules_state().items() if before.get(k) != v} == set()


def test_an_unsupported_job_type_builds_no_conductor(scripted):
    with pytest.raises(NotSupportedError) as caught:
        job.Zorvat("fw", "data", "model", {}, ntype="train")
    assert str(caught.value) == "Unsupported job type: train"
    assert scripted.built == []


@pytest.mark.parametrize("dryrun", [False, True])
def test_a_run_hands_back_the_native_model_and_closes(scripted, caplog, dryrun):
    scripted.script = result("the native result")
    made = job.Zorvat("fw", "data", "model", {})
    with caplog.at_level(logging.INFO, logger="zorvat.job"):
        assert made.run(dryrun=dryrun) == "the native result"
    assert made.conductor.calls == [dryrun]
    start = [r for r in caplog.records if r.name == "zorvat.job"][0]
    assert (start.msg, start.args) == ("Starting job with ID: %s", (made.id,))
    lines = job_lines(caplog)
    assert len(lines) == 5 and lines[1][0] == "USERINFO" and lines[1][1].startswith("======== Zorvat run summary")
    assert_closed(lines, made.id)


def test_a_run_without_a_result_returns_none_after_closing(scripted, caplog):
    made = job.Zorvat("fw", "data", "model", {})
    with caplog.at_level(logging.INFO, logger="zorvat.job"):
        assert made.run() is None
    assert_closed(job_lines(caplog), made.id)


def test_a_user_error_is_reported_by_its_text(scripted, caplog):
    scripted.script = ZUserError("delta is larger than the reference metric")
    made = job.Zorvat("fw", "data", "model", {})
    with caplog.at_level(logging.INFO, logger="zorvat.job"):
        assert made.run() is None
    lines = job_lines(caplog)
    assert lines[1] == ("ERROR", "delta is larger than the reference metric")
    assert lines[2][1].endswith("run() returned None: an error stopped the run (reported above)")
    assert len(lines) == 6
    assert_closed(lines, made.id)


def test_any_other_error_is_reported_with_its_trace(scripted, caplog):
    scripted.script = ValueError("optimization must be one of ...")
    made = job.Zorvat("fw", "data", "model", {})
    with caplog.at_level(logging.DEBUG, logger="zorvat.job"):
        assert made.run() is None
    lines = job_lines(caplog)
    assert lines[1] == ("ERROR", f"Ooops something went wrong, job id {made.id}")
    level, whole = lines[3]
    assert level == "CRITICAL"
    assert whole.startswith("Traceback (most recent call last):") and "job_doubles.py" in whole
    assert whole.endswith("ValueError: optimization must be one of ...\n")
    # No frame of this trace is the engine's (this file and the scripted conductor are tests): the whole trace.
    assert lines[2] == ("ERROR", job._production_trace(whole))
    assert lines[2][1] == whole.replace("\n", "\n ")
    assert len(lines) == 8
    assert_closed(lines, made.id)


@pytest.mark.parametrize("failure", [ExportFailedError("The export of /runs/ref_model.onnx failed: OSError: full"),
                                     LostPeerError("Process 0 of 2 of the distributed run gave up")])
def test_a_known_failure_of_the_run_is_one_error_line_with_its_trace_in_the_run_log(scripted, caplog, failure):
    scripted.script = failure
    made = job.Zorvat("fw", "data", "model", {})
    with caplog.at_level(logging.DEBUG, logger="zorvat.job"):
        assert made.run() is None
    lines = job_lines(caplog)
    assert lines[1] == ("ERROR", str(failure))
    assert lines[2][0] == "DEBUG" and lines[2][1].startswith("Traceback (most recent call last):")
    assert lines[2][1].endswith(type(failure).__name__ + ": " + str(failure) + "\n")
    assert len(lines) == 7 and not any(level == "CRITICAL" for level, _ in lines)
    assert_closed(lines, made.id)


def test_an_error_without_any_python_frame_is_reported_too(scripted, caplog):
    # The engine's stages are C++: an error raised there and never passed through a
    # Python frame reaches the job with no trace object at all.
    made = job.Zorvat("fw", "data", "model", {})
    made.conductor = SimpleNamespace(showtime=int, stage="the search")
    with caplog.at_level(logging.DEBUG, logger="zorvat.job"):
        assert made.run() is None
    lines = job_lines(caplog)
    assert lines[3][0] == "CRITICAL" and lines[3][1].startswith("TypeError: ") and "dryrun" in lines[3][1]
    assert lines[2][1] == lines[3][1].replace("\n", "\n ")
    # Where the run was is then all there is to find it by.
    assert lines[4] == ("ERROR", "It was raised by the engine's compiled code, which leaves no trace, during the "
                                 "search")
    assert_closed(lines, made.id)


def test_exits_and_other_non_errors_leave_the_run_unclosed(scripted, caplog):
    scripted.script = SystemExit(3)
    made = job.Zorvat("fw", "data", "model", {})
    with caplog.at_level(logging.INFO, logger="zorvat.job"), pytest.raises(SystemExit) as caught:
        made.run()
    assert caught.value.code == 3
    assert [msg for _, msg in job_lines(caplog)] == [f"Starting job with ID: {made.id}"]


@pytest.fixture
def distributed_run(monkeypatch):
    """A manager in use, as `use_horovod` leaves it; gives the log of its ends."""
    from zorvat.framework import distributed

    from helpers.distributed_doubles import install_fake_evaluations, make_manager_cls, reset_current_manager
    install_fake_evaluations(monkeypatch)
    ends = []
    cls = make_manager_cls()
    cls._shutdown = lambda self: ends.append(self.initialized)
    level = distributed.nroot.level
    reset_current_manager()
    cls().initialize("cpu")
    yield ends
    reset_current_manager()
    distributed.nroot.setLevel(level)


@pytest.mark.parametrize("script", [result("model"), None, ValueError("broke"), ZUserError("bad delta"),
                                    SystemExit(3)], ids=["result", "none", "error", "user-error", "exit"])
def test_a_run_ends_its_distributed_set_up_however_it_ends(scripted, caplog, distributed_run, script):
    from zorvat.framework.distributed import HorovodManager
    scripted.script = script
    made = job.Zorvat("fw", "data", "model", {})
    with caplog.at_level(logging.INFO, logger="zorvat.job"):
        if isinstance(script, SystemExit):
            with pytest.raises(SystemExit):
                made.run()
        else:
            made.run()
    # Marked uninitialised before its framework ends it: nothing claims a live set-up.
    assert distributed_run == [False] and not HorovodManager.using_horovod()


def test_a_failure_to_end_the_distributed_set_up_costs_the_run_nothing(scripted, caplog, distributed_run):
    from zorvat.framework.distributed import HorovodManager

    def broken(self):
        raise OSError("peer gone")

    type(HorovodManager.current_manager())._shutdown = broken
    scripted.script = result("the native result")
    made = job.Zorvat("fw", "data", "model", {})
    with caplog.at_level(logging.INFO, logger="zorvat.job"):
        assert made.run() == "the native result"
    assert ("WARNING", "The distributed run could not be ended cleanly: OSError: peer gone") in job_lines(caplog)
    assert not HorovodManager.using_horovod()


def test_the_remote_log_is_attached_with_the_job_id(scripted, monkeypatch):
    calls = []
    monkeypatch.setattr(console_log, "enable_cloud_log", lambda *args, **kwargs: calls.append((args, kwargs)))
    job.Zorvat("fw", "data", "model", {}).run()
    [(args, kwargs)] = calls
    assert args == () and list(kwargs) == ["job_id", "namespace", "task_id"]
    assert kwargs["namespace"] == "PROD" and kwargs["task_id"] == singleton.JOB_ID
    assert isinstance(kwargs["job_id"], str) and kwargs["job_id"]


def test_only_an_unreachable_remote_log_is_ignored(scripted, monkeypatch, caplog):
    # The stand-in logging package has no network: every run meets this case.
    with caplog.at_level(logging.INFO, logger="zorvat.job"):
        job.Zorvat("fw", "data", "model", {}).run()
    assert job_lines(caplog)[0][1] == f"Starting job with ID: {singleton.JOB_ID}"
    caplog.clear()

    def broken(**kwargs):
        raise OSError("disk full")

    monkeypatch.setattr(console_log, "enable_cloud_log", broken)
    made = job.Zorvat("fw", "data", "model", {})
    with caplog.at_level(logging.INFO, logger="zorvat.job"), pytest.raises(OSError, match="disk full"):
        made.run()
    assert job_lines(caplog) == [] and made.conductor.calls == []


def test_load_from_pickle_returns_the_native_model_of_the_reload(scripted):
    assert job.Zorvat.load_from_pickle("fw", "run/opt_model.onnx.pkl", "net") == ("native", "run/opt_model.onnx.pkl")
    assert scripted.reloads == [(("fw", "run/opt_model.onnx.pkl", "net"), {})]
    made = job.Zorvat("fw", "data", "model", {})
    assert made.load_from_pickle("fw2", "p.pkl", "net2") == ("native", "p.pkl")


def test_an_interrupt_reaches_the_callers_handler_after_the_run_says_where_it_stopped(tmp_path):
    script = textwrap.dedent("""
        import zorvat.conductor
        from helpers.job_doubles import ScriptedConductor
        from zorvat import console_log
        from zorvat.job import Zorvat
        ScriptedConductor.reset(KeyboardInterrupt())
        zorvat.conductor.Conductor = ScriptedConductor
        print(console_log.LOCAL_FILE_PATH, flush=True)
        try:
            Zorvat("fw", "data", "model", {}).run()
        except KeyboardInterrupt:
            print("the caller's handler", flush=True)
    """)
    tests = os.path.dirname(os.path.dirname(__file__))
    env = dict(os.environ, ZORVAT_HOME=str(tmp_path), PYTHONPATH=os.pathsep.join([tests] + sys.path))
    run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    log_path, *rest = run.stdout.splitlines()
    assert rest == ["the caller's handler"]
    with open(log_path) as log:
        text = log.read()
    assert "Interrupted by the user before the run started; " in text and "Verdict: interrupted by the user" in text
    assert "Total execution time" in text and "Ooops" not in text


FRAME = '  File "{}", line 7, in f'
HEAD = "Traceback (most recent call last):"


@pytest.mark.parametrize("lines, expected", [
    # The package's last frame, then outside code: those lines, the package's own source line left out.
    ([HEAD, FRAME.format("/site/zorvat/__init__.py"), "    value = load()", FRAME.format("/user/train.py"),
      "    raise ValueError('x')", "ValueError: x", ""],
     [FRAME.format("/user/train.py"), "    raise ValueError('x')", "ValueError: x", ""]),
    # The error raised in the package's own frame: the exception line alone.
    ([HEAD, FRAME.format("/site/zorvat/__init__.py"), "    raise KeyError(name)", "    ^^^^^^^^^^^^^^^^^^^^",
      "KeyError: 'x'", ""],
     ["KeyError: 'x'", ""]),
    # Nothing of the package: the whole trace.
    ([HEAD, FRAME.format("/user/train.py"), "    loss.backward()", "RuntimeError: boom", ""],
     [HEAD, FRAME.format("/user/train.py"), "    loss.backward()", "RuntimeError: boom", ""]),
    # An exception line, a source line or a file merely named after the package is not its frame.
    ([HEAD, FRAME.format("/site/zorvat_torch/model.py"), "    import zorvat", FRAME.format("/user/zorvat.py"),
      "zorvat.errors.NotSupportedError: no tflite", ""],
     [HEAD, FRAME.format("/site/zorvat_torch/model.py"), "    import zorvat", FRAME.format("/user/zorvat.py"),
      "zorvat.errors.NotSupportedError: no tflite", ""]),
    # Windows paths; a chained trace cuts at the last package frame of all.
    ([HEAD, FRAME.format("C:\\lib\\zorvat\\__init__.py"), "KeyError: 'a'", "",
      "During handling of the above exception, another exception occurred:", "", HEAD,
      FRAME.format("C:\\lib\\zorvat\\__init__.py"), FRAME.format("C:\\user\\run.py"), "OSError: b", ""],
     [FRAME.format("C:\\user\\run.py"), "OSError: b", ""]),
    # A trace with no final line break and a trace that is only the frame.
    ([HEAD, FRAME.format("/site/zorvat/x.py"), "E: tail"], ["E: tail"]),
    ([FRAME.format("/site/zorvat/x.py")], [""]),
    # A folder merely named like the engine, or one whose name starts like its directory, is not the engine.
    ([HEAD, FRAME.format("/site/zorvat/x.py"), FRAME.format("/home/me/zorvat/train.py"),
      FRAME.format("/site/zorvat_extra/y.py"), "ValueError: v", ""],
     [FRAME.format("/home/me/zorvat/train.py"), FRAME.format("/site/zorvat_extra/y.py"), "ValueError: v", ""]),
])
def test_the_cut_of_a_trace(lines, expected):
    assert job._production_trace("\n".join(lines), ["/site/zorvat", "C:\\lib\\zorvat\\"]) == "\n ".join(expected)


def test_the_engines_frames_are_those_of_its_packages_as_imported(tmp_path):
    import halvorin
    import zorvat_torch
    engine = [os.path.join(package.__path__[0], "x.py") for package in (zorvat, zorvat_torch, halvorin)]
    mine = str(tmp_path / "zorvat" / "train.py")  # a user's project named after the engine
    for path in engine:
        assert job._production_trace("\n".join([HEAD, FRAME.format(path), "E: e"])) == "E: e"
    trace = "\n".join([HEAD, FRAME.format(engine[0]), FRAME.format(mine), "    score()", "E: e"])
    assert job._production_trace(trace) == "\n ".join([FRAME.format(mine), "    score()", "E: e"])


def test_an_eval_func_that_raises_in_a_folder_named_like_the_engine_keeps_its_frame(scripted, caplog, tmp_path):
    folder = tmp_path / "zorvat"
    folder.mkdir()
    (folder / "my_metrics.py").write_text(textwrap.dedent("""\
        def eval_func(native_model, data_loader, device=None):
            raise ZeroDivisionError("no sample in the split")
    """))
    spec = importlib.util.spec_from_file_location("my_metrics", folder / "my_metrics.py")
    user = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(user)
    scripted.script = lambda dryrun: user.eval_func("model", "loader")
    made = job.Zorvat("fw", "data", "model", {}, eval_func=user.eval_func)
    with caplog.at_level(logging.DEBUG, logger="zorvat.job"):
        assert made.run() is None
    short = job_lines(caplog)[2][1]
    assert f'File "{folder / "my_metrics.py"}", line 2, in eval_func' in short
    assert short.rstrip().endswith("ZeroDivisionError: no sample in the split")


# The result's time is a share of the reference's taken side by side, the medians of the same rounds second
# (not the statuses', which a later comparison may have retimed: here they say 0.100 and 0.031 ms), and in
# words when the spread cannot tell; without a side-by-side time (a user's own timing function) the two
# figures are shown as they came.
SIDE_BY_SIDE = {"ratio": 0.62, "spread": 0.031, "rounds": 12, "verdict": "faster", "reference_ms": 3.2,
                "candidate_ms": 0.62 * 3.2, "busy": 0.1, "note": ""}


@pytest.mark.parametrize("timing, line", [
    (SIDE_BY_SIDE,
     "time per sample: result 62.0% +/- 3.1% of the reference, measured side by side (12 rounds; reference "
     "0.050 ms, result 0.031 ms)"),
    # A time below a hundredth of a millisecond keeps two significant digits, so that it still shows the share.
    (dict(SIDE_BY_SIDE, ratio=0.15, candidate_ms=0.15 * 3.2),
     "time per sample: result 15.0% +/- 3.1% of the reference, measured side by side (12 rounds; reference "
     "0.050 ms, result 0.0075 ms)"),
    # The measurement's own words end the line: why it could not tell, or how far the load may move the share.
    (dict(SIDE_BY_SIDE, spread=0.5, verdict="undecided", busy=0.72,
          note="too busy a machine (72% busy) to tell whether it is faster"),
     "time per sample: result 62.0% +/- 50.0% of the reference, measured side by side (12 rounds; reference "
     "0.050 ms, result 0.031 ms); too busy a machine (72% busy) to tell whether it is faster"),
    (dict(SIDE_BY_SIDE, note="a machine this busy (80% busy) may put the share off by up to 40% of itself"),
     "time per sample: result 62.0% +/- 3.1% of the reference, measured side by side (12 rounds; reference "
     "0.050 ms, result 0.031 ms); a machine this busy (80% busy) may put the share off by up to 40% of itself"),
    # A share is never said below none: an interval that would reach below it gives way to the words of what
    # kept it from a bound.
    (dict(SIDE_BY_SIDE, ratio=0.386, spread=3.34, candidate_ms=0.386 * 3.2, verdict="undecided", busy=0.9,
          unbounded="too busy a machine to bound it",
          note="that load may put the share off by up to 45% of itself"),
     "time per sample: result 38.6% (too busy a machine to bound it) of the reference, measured side by side "
     "(12 rounds; reference 0.050 ms, result 0.019 ms); that load may put the share off by up to 45% of itself"),
    # Counted by the samples the timed batch held, where the timing tells (a dict of inputs holds its loader's
    # batch, not the 64 asked for).
    (dict(SIDE_BY_SIDE, samples=32),
     "time per sample: result 62.0% +/- 3.1% of the reference, measured side by side (12 rounds; reference "
     "0.100 ms, result 0.062 ms)"),
    (None, "time per sample: reference 0.100 ms, result 0.031 ms (31.0% of the reference)"),
])
def test_the_summary_gives_the_time_measured_side_by_side(scripted, caplog, timing, line):
    scripted.script = result("the native result")
    made = job.Zorvat("fw", "data", "model", {})
    made.conductor.outcome = {
        "verdict": "target met", "eval_key": "accuracy", "target": 0.8, "batch_size": 64,
        "reference": {"eval_metric": 0.9, "model_size": 100, "execution_time": 6.4},
        "result": {"eval_metric": 0.85, "model_size": 50, "execution_time": 0.62 * 3.2},
        "time_side_by_side": timing, "returned": "the optimized model", "returns_model": True}
    with caplog.at_level(logging.INFO, logger="zorvat.job"):
        made.run()
    summary = [msg for level, msg in job_lines(caplog) if level == "USERINFO"][0].splitlines()
    assert line in summary, summary


def summary_of_met_target(scripted, caplog, **outcome):
    """The summary's lines of a run that met its target, with `outcome`'s entries over a plain one's."""
    scripted.script = result("the native result")
    made = job.Zorvat("fw", "data", "model", {})
    made.conductor.outcome = {
        "verdict": "target met", "eval_key": "accuracy", "target": 0.8, "batch_size": 64,
        "reference": {"eval_metric": 0.9, "model_size": 100, "execution_time": 3.2},
        "result": {"eval_metric": 0.85, "model_size": 50, "execution_time": 1.6},
        "time_side_by_side": None, "returned": "the optimized model", "returns_model": True, **outcome}
    with caplog.at_level(logging.INFO, logger="zorvat.job"):
        made.run()
    return [msg for level, msg in job_lines(caplog) if level == "USERINFO"][0].splitlines()


def test_the_summary_puts_the_held_out_warning_under_the_held_out_figures(scripted, caplog):
    warning = 'Warning: on "test", held out from the decisions, the result lost 0.0580 of accuracy'
    summary = summary_of_met_target(
        scripted, caplog, eval_split="val", target=0.95, held_out_warning=warning,
        held_out={"split": "test", "reference": 0.98, "result": 0.922},
        reference={"eval_metric": 0.98, "model_size": 100, "execution_time": 3.2},
        result={"eval_metric": 0.96, "model_size": 50, "execution_time": 1.6})
    held_out = summary.index('accuracy on "test", held out from the decisions: reference 0.9800, result 0.9220')
    assert summary[held_out + 1] == warning


# The framework quotes each name, so that a Sequential's "7" does not read as a count.
@pytest.mark.parametrize("changes, line", [
    (["'conv2': 8 of 16 channels kept"], "layers changed: 'conv2' (8 of 16 channels kept)"),
    (["'7': factorised into 3 layers, output rank 16, input rank 8", "'3': 17 of 32 channels kept"],
     "layers changed: '7' (factorised into 3 layers, output rank 16, input rank 8); '3' (17 of 32 channels kept)"),
    (["'a: b': removed"], "layers changed: 'a: b' (removed)"),   # a name may hold what separates it
    (["a: x", "b: y", "c: z", "d: w", "e: v"], "layers changed: a (x); b (y); c (z); and 2 more, listed in the run log"),
    ([], "layers changed: none"),
])
def test_the_summary_names_the_layers_the_result_changed(scripted, caplog, changes, line):
    summary = summary_of_met_target(scripted, caplog, changes=changes)
    assert line in summary, summary


# More torch threads than the other processes' running threads leave cores free: one line once the conductor
# takes the count (before the first pass), with the figures. A count the user chose (or one a framework cannot
# say was chosen) is kept, with the setting to use; torch's default is lowered to the free cores (at least one)
# for the run and put back at its end. Otherwise (one thread, cores to spare, a framework that does not say)
# nothing. This process's idle threads are no load: on a machine whose others leave no core, eight threads are
# lowered to one, not to what the eight would leave.
OTHERS = "the threads of other processes running now (about {others})"
KEPT = ("torch runs 8 threads, but " + OTHERS + " leave {left} this machine's 8 cores free: threads that wait "
        "for a core make the search slow and its time measurements unsure. To run on fewer, set "
        "OMP_NUM_THREADS={n} in the environment before Python starts (or call torch.set_num_threads({n})); this "
        "run keeps its 8 threads")
LOWERED = ("torch would run 8 threads, but " + OTHERS + " leave {left} this machine's 8 cores free: this run "
           "trains and measures on {n} for now (it reads the machine again before each phase that runs the model "
           "and every few seconds of a training), and puts torch's 8 back when it ends (a count set with "
           "OMP_NUM_THREADS or torch.set_num_threads() is kept)")


def thread_framework(threads, chosen):
    framework = SimpleNamespace(compute_threads=lambda: framework.threads, threads=threads)
    if chosen is not None:
        framework.threads_chosen = lambda: chosen
        framework.set_compute_threads = lambda n: setattr(framework, "threads", n)
    return framework


def run_on(scripted, caplog, framework, showtime):
    """A job whose conductor has `framework` and runs `showtime` as its search."""
    scripted.script = showtime
    made = job.Zorvat("fw", "data", "model", {})
    made.conductor.framework = framework
    with caplog.at_level(logging.INFO, logger="zorvat.job"):
        made.run()


def take_threads(framework):
    """What every phase that runs the model does first: read the thread count of the run it was handed."""
    ScriptedConductor.built[-1].runs[-1].threads.before("a phase")


@pytest.mark.parametrize("threads, chosen, runnable, line, ran_on", [
    (8, None, 7.3, KEPT.format(others=6.3, left="about 1.7 of", n=2), 8),
    (8, True, 31, KEPT.format(others="30.0", left="none of", n=1), 8),
    (8, False, 31, LOWERED.format(others="30.0", left="none of", n="1 thread"), 1),
    (8, False, 10.8, LOWERED.format(others=9.8, left="none of", n="1 thread"), 1),
    (8, False, 4, LOWERED.format(others="3.0", left="about 5.0 of", n="5 threads"), 5),
    (8, False, 1.3, None, 8), (1, False, 31, None, 1), (None, None, 31, None, None)])
def test_more_threads_than_free_cores_are_pointed_out_when_taken(scripted, caplog, monkeypatch, threads, chosen,
                                                                 runnable, line, ran_on):
    from halvorin.profiler import side_by_side
    monkeypatch.setattr(side_by_side, "machine", ScriptedMachine(runnable))
    framework = thread_framework(threads, chosen)
    during = []

    def showtime(dryrun):
        assert not [r for r in caplog.records if r.levelname == "WARNING"]   # nothing before the take
        if threads is not None:
            take_threads(framework)
        during.append(framework.threads)     # the search sees the count the run chose
        return result("the native result")
    scripted.script = showtime
    made = job.Zorvat("fw", "data", "model", {})
    if threads is not None:
        made.conductor.framework = framework
    with caplog.at_level(logging.INFO, logger="zorvat.job"):
        made.run()
    warnings = [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
    assert warnings == ([line] if line else [])
    assert during == [ran_on] and framework.threads == threads    # put back when run() ends
    assert not hasattr(framework, "run_threads")   # the run's only


# Taken again before each training, a default count follows the load both ways (up to torch's own), with a
# line when it moves, once two readings a few seconds apart find the free cores beyond it by a clear margin
# (here each load is read twice). A chosen count never moves. (runnable at each take, the count after it, the
# line of a change)
RETAKES = [
    (31, 1, None),
    (1, 8, "The threads of other processes running now (about 0.0) leave about 8.0 of this machine's 8 cores "
           "free: this run now trains and measures on 8 threads"),
    (6.4, 3, "The threads of other processes running now (about 5.4) leave about 2.6 of this machine's 8 cores "
             "free: this run now trains and measures on 3 threads"),
    (5.9, 3, None),
    (4, 5, "The threads of other processes running now (about 3.0) leave about 5.0 of this machine's 8 cores "
           "free: this run now trains and measures on 5 threads"),
]


@pytest.mark.parametrize("chosen", [False, True])
def test_the_thread_count_follows_the_load_between_trainings(scripted, caplog, monkeypatch, chosen):
    import itertools
    from halvorin.profiler import side_by_side
    from zorvat import run_threads
    monkeypatch.setattr(run_threads, "monotonic", itertools.count(0.0, 3.5).__next__)
    monkeypatch.setattr(run_threads, "sleep", lambda seconds: None)
    monkeypatch.setattr(side_by_side, "machine", ScriptedMachine(RETAKES[0][0]))   # read when run() starts
    framework = thread_framework(8, chosen)
    counts = []

    def showtime(dryrun):
        for runnable, _, _ in RETAKES:
            monkeypatch.setattr(side_by_side, "machine", ScriptedMachine(runnable))
            take_threads(framework)
            take_threads(framework)
            counts.append(framework.threads)
        return result("the native result")
    run_on(scripted, caplog, framework, showtime)
    changes = [r.getMessage() for r in caplog.records
               if r.levelname == "USERINFO" and r.getMessage().startswith("The threads")]
    if chosen:
        assert counts == [8] * len(RETAKES) and changes == []
    else:
        assert counts == [count for _, count, _ in RETAKES]
        assert changes == [line for _, _, line in RETAKES if line]
    assert framework.threads == 8


class SlottedFramework:
    """A framework object that takes no attribute it does not declare."""
    __slots__ = ("threads",)

    def __init__(self):
        self.threads = 8

    def compute_threads(self):
        return self.threads

    def threads_chosen(self):
        return False

    def set_compute_threads(self, count):
        self.threads = count


# The run owns its count, not the framework object the user handed in: one that takes no attribute has its default
# count lowered beside a busy machine and put back like any other.
def test_the_run_owns_its_thread_count(scripted, caplog, monkeypatch):
    from halvorin.profiler import side_by_side
    monkeypatch.setattr(side_by_side, "machine", ScriptedMachine(31))
    framework, during = SlottedFramework(), []

    def showtime(dryrun):
        take_threads(framework)
        during.append(framework.threads)
        return result("the native result")
    run_on(scripted, caplog, framework, showtime)
    assert during == [1] and framework.threads == 8


def test_a_lowered_thread_count_is_put_back_when_the_run_fails(scripted, caplog, monkeypatch):
    from halvorin.profiler import side_by_side
    monkeypatch.setattr(side_by_side, "machine", ScriptedMachine(31))
    framework = thread_framework(8, False)

    def interrupted(dryrun):
        take_threads(framework)
        assert framework.threads == 1
        raise KeyboardInterrupt
    scripted.script = interrupted
    made = job.Zorvat("fw", "data", "model", {})
    made.conductor.framework = framework
    with caplog.at_level(logging.INFO, logger="zorvat.job"), pytest.raises(KeyboardInterrupt):
        made.run()
    assert framework.threads == 8
