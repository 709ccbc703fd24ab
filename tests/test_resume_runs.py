"""A seeded search with the step cache on, killed with SIGKILL inside a step's training (early, and late: after
a checkpoint of the loop taken mid-training) or between two steps, and started again in the same home: the rerun
ends on the uninterrupted run's model, with the uninterrupted run's step lines; started again with a model that
computes otherwise, it takes up nothing of the killed run."""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))
WORKER = os.path.join(TESTS, "helpers", "resume_run_worker.py")
# The digits and the trained reference, made by the session's first worker for all the others.
PREPARED = os.path.join(tempfile.gettempdir(), "resume-run-prepared.pt")


def start(children, mode, folder, *options):
    """The worker's run in `folder` (its home and exports there), started with the worker's `options`."""
    folder.mkdir(exist_ok=True)
    env = dict(os.environ, ZORVAT_HOME=str(folder / "home"), ZORVAT_CACHE="1", OMP_NUM_THREADS="1",
               RESUME_RUN_PREPARED=PREPARED, PYTHONPATH=os.pathsep.join([TESTS] + [p for p in sys.path if p]))
    return children.start([sys.executable, WORKER, mode, str(folder / "report.json"), *options],
                          env=env, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


# What the line of a step taken from the cache adds to the line it had when it trained.
FROM_CACHE = " | taken from the cache, as an earlier run trained it"


def as_trained(lines):
    """The step lines as a run that trained each step says them, and which of them were taken from the cache."""
    return [line.removesuffix(FROM_CACHE) for line in lines], [line.endswith(FROM_CACHE) for line in lines]


def ended(run, folder):
    """The step lines and the report of a run that ended, or its exit status and its last output."""
    output, _ = run.communicate()
    if run.returncode:
        return run.returncode, output[-3000:]
    lines = [m.group(1) for m in re.finditer(r"(Step \d+ of .*)", output)]
    return lines, json.loads((folder / "report.json").read_text())


# Seven searches, three after three: some eight minutes at ten busy processes per core.
@pytest.mark.timeout(1800)
@pytest.mark.parametrize("mode", ["latency", "compression"])
def test_a_search_killed_in_or_between_steps_ends_as_the_uninterrupted_one(mode, tmp_path, children):
    lines, report = ended(start(children, mode, tmp_path / "uninterrupted"), tmp_path / "uninterrupted")
    assert isinstance(report, dict) and lines, report
    # The last step's training: four epochs, a checkpoint before the first and before the third.
    begin, end, _ = [span for span in report["loops"] if span[1] - span[0] >= 9][-1]
    kills = {f"batch:{begin + 2}": 0, f"batch:{end - 1}": 2, "step:1": None}  # where the rerun resumes
    folders = {kill: tmp_path / kill.replace(":", "_") for kill in kills}
    # Each kill in a home of its own: the runs go side by side.
    killed = {kill: start(children, mode, folders[kill], kill) for kill in kills}
    for kill, run in killed.items():
        assert ended(run, folders[kill])[0] == -signal.SIGKILL, kill
    reruns = {kill: start(children, mode, folders[kill]) for kill in kills}
    assert lines and not any(line.endswith(FROM_CACHE) for line in lines), lines
    for kill, resumed_at in kills.items():
        rerun_lines, rerun = ended(reruns[kill], folders[kill])
        said, taken = as_trained(rerun_lines)
        assert said == lines, (kill, rerun)
        # The steps done before the kill come from the cache, and their lines say so.
        assert taken == sorted(taken, reverse=True) and (taken[0] or kill != "step:1"), (kill, rerun_lines)
        assert rerun["weights"] == report["weights"], kill
        # Where a kill fell inside a step, its training went on from the loop's checkpoint.
        resumed = [span[2] for span in rerun["loops"] if span[2] is not None]
        assert resumed[-1:] == ([] if resumed_at is None else [resumed_at]), (kill, rerun["loops"])


def loops_of(run, folder):
    lines, report = ended(run, folder)
    assert isinstance(report, dict) and lines, report
    return lines, report


@pytest.mark.timeout(900)
@pytest.mark.parametrize("reads", ["scale", "buffer"])
def test_a_rerun_whose_forward_reads_another_value_takes_up_nothing_of_the_killed_run(reads, tmp_path, children):
    # The forward reads `self.scale` (an attribute, or a buffer the state dict leaves out): 1.0 in the killed
    # run, 2.0 in its rerun; weights and code are the same.
    lines, report = loops_of(start(children, "latency", tmp_path / "once", f"{reads}:1.0"), tmp_path / "once")
    # Late in the first checkpointed training, after its mid-training checkpoint.
    begin, end, _ = [span for span in report["loops"] if span[1] - span[0] >= 9][0]
    killed = start(children, "latency", tmp_path / "killed", f"batch:{end - 1}", f"{reads}:1.0")
    fresh = start(children, "latency", tmp_path / "fresh", f"{reads}:2.0")
    assert ended(killed, tmp_path / "killed")[0] == -signal.SIGKILL
    rerun_lines, rerun = loops_of(start(children, "latency", tmp_path / "killed", f"{reads}:2.0"),
                                  tmp_path / "killed")
    fresh_lines, fresh_report = loops_of(fresh, tmp_path / "fresh")
    assert [span[2] for span in rerun["loops"]] == [None] * len(rerun["loops"])  # no training resumed
    assert (rerun_lines, rerun["loops"]) == (fresh_lines, fresh_report["loops"])
    assert rerun["weights"] == fresh_report["weights"]


# Run A, then run B with one thing changed in the same home: B trains every step anew and ends as B in a fresh
# home. The loss class and the evaluation function keep their names from A to B: only their code changed. A
# sample of the script's own class, and one a sampler that reaches more samples pass after pass first draws in its
# seventh pass, are edited in place; a generator the loader shuffles from draws before run() (B's fresh run makes
# it with the state A's rerun starts from).
CHANGED = {"buffer": ("buffer:1.0", "buffer:2.0"), "batch size": ("batch_size:64", "batch_size:32"),
           "collate_fn edited": ("collate:1.0", "collate:0.5"),
           "loss edited": ("loss:0.0", "loss:0.1"), "eval_func edited": ("eval:1", "eval:2"),
           "object sample edited": ("objects:0", "objects:1"), "generator drawn from": ("generator:0", "generator:5"),
           "curriculum's later sample edited": ("curriculum:0", "curriculum:1")}
SAMPLE_EDITS = ("object sample edited",)


@pytest.mark.timeout(900)
@pytest.mark.parametrize("change", CHANGED)
def test_a_rerun_that_changed_what_a_training_reads_trains_anew_as_a_fresh_run(change, tmp_path, children):
    before, after = CHANGED[change]
    first = start(children, "compression", tmp_path / "rerun", before)
    fresh = start(children, "compression", tmp_path / "fresh", after)
    loops_of(first, tmp_path / "rerun")
    rerun_lines, rerun = loops_of(start(children, "compression", tmp_path / "rerun", after), tmp_path / "rerun")
    fresh_lines, fresh_report = loops_of(fresh, tmp_path / "fresh")
    if change == "curriculum's later sample edited":
        # A step whose trainings drew sample 150 is not taken up: its training trains again, from its last
        # checkpoint taken before it drew it, or anew. Those trainings draw from a sampler that counts its own
        # passes where the script left it, not where the trainings taken up would have left it, so the rerun is
        # no fresh run.
        assert rerun_lines and any(end > begin for begin, end, _ in rerun["loops"])
        return
    assert (rerun_lines, rerun["weights"]) == (fresh_lines, fresh_report["weights"])
    # Every training that reads what changed trains anew, as long as the fresh run's; one that never evaluates
    # trains alike whatever the evaluation function, and may be taken up.
    trainings = [(end - begin, resumed) for begin, end, resumed in rerun["loops"]]
    fresh_trainings = [(end - begin, resumed) for begin, end, resumed in fresh_report["loops"]]
    assert rerun["evaluated"] == fresh_report["evaluated"] and len(trainings) == len(fresh_trainings)
    if change in SAMPLE_EDITS:
        # Only a training that drew the edited sample trains anew: one whose draws held none of it may be taken
        # up from its checkpoint, and trains on from there as the fresh run's does.
        assert [t for t, _ in trainings] == [t for t, _ in fresh_trainings]
        assert any(resumed is None for _, resumed in trainings)
        return
    read = [change != "eval_func edited" or evaluated for evaluated in rerun["evaluated"]]
    assert [t for t, r in zip(trainings, read) if r] == [t for t, r in zip(fresh_trainings, read) if r]
    assert any(read)


# The controls: the same run again in the same home takes up every step and trains none, whatever its samples
# are made of and however its loader draws them.
@pytest.mark.timeout(900)
@pytest.mark.parametrize("samples", ["objects:0", "generator:5", "curriculum:0"])
def test_an_unchanged_rerun_takes_every_step_up_whatever_its_samples_and_their_drawing(samples, tmp_path, children):
    lines, once = loops_of(start(children, "compression", tmp_path, samples), tmp_path)
    # A first run finds nothing stored: its run log never says of a stored training that its samples changed.
    first_log = "".join(log.read_text() for log in (tmp_path / "home" / "logs").glob("*.elog"))
    assert "Loop checkpoint not taken up: no loop checkpoint is stored" in first_log
    assert "are not as they were" not in first_log
    rerun_lines, rerun = ended(start(children, "compression", tmp_path, samples), tmp_path)
    assert (as_trained(rerun_lines), rerun["weights"], rerun["loops"]) == ((lines, [True] * len(lines)),
                                                                           once["weights"], [])


# The same with a training loop of the user's own: its train function edited in place, another value in its
# argument set. Unchanged, the rerun takes up every step of A and trains none of them again: with the train split's
# loader in the train function's closure, and with a loader of its own there, shuffled by a seeded generator of
# its own (the generator made anew by the rerun, as it was or having drawn before run(), which the loop's own
# check draws from again) or by torch's.
OWN_CHANGED = {"train edited": (("own:0.0",), ("own:0.4",)),
               "lr": (("own:0.0", "lr:1e-3"), ("own:0.0", "lr:3e-3")),
               "epochs": (("own:0.0", "epochs:2"), ("own:0.0", "epochs:3")),
               "closure generator seed": (("own:0.0", "closure:7"), ("own:0.0", "closure:8")),
               "closure generator drawn from": (("own:0.0", "closure:7"), ("own:0.0", "closure:7", "advance:5")),
               "unchanged": (("own:0.0",), ("own:0.0",)),
               "unchanged, closure loader": (("own:0.0", "closure:none"), ("own:0.0", "closure:none")),
               "unchanged, closure generator": (("own:0.0", "closure:7"), ("own:0.0", "closure:7")),
               "unchanged, closure generator drawn from": (("own:0.0", "closure:7", "advance:5"),
                                                           ("own:0.0", "closure:7", "advance:5"))}


@pytest.mark.timeout(900)
@pytest.mark.parametrize("change", OWN_CHANGED)
def test_a_rerun_of_an_own_loop_takes_up_only_what_the_same_code_and_arguments_trained(change, tmp_path, children):
    before, after = OWN_CHANGED[change]
    first = start(children, "compression", tmp_path / "rerun", *before)
    fresh = start(children, "compression", tmp_path / "fresh", *after)
    _, once = ended(first, tmp_path / "rerun")
    rerun_lines, rerun = ended(start(children, "compression", tmp_path / "rerun", *after), tmp_path / "rerun")
    fresh_lines, fresh_report = ended(fresh, tmp_path / "fresh")
    assert isinstance(rerun, dict) and rerun_lines, rerun
    said, taken = as_trained(rerun_lines)
    assert (said, rerun["weights"]) == (fresh_lines, fresh_report["weights"])
    assert taken == [change.startswith("unchanged")] * len(said), rerun_lines
    # The run's own check and timing of the loop train one epoch each, whatever the cache holds.
    checks = 2 * 4
    if change.startswith("unchanged"):
        assert rerun["own_batches"] == checks < once["own_batches"]
    else:
        assert rerun["own_batches"] == fresh_report["own_batches"] > checks


def output_of(run, folder):
    """The console and the report of a run that must end well."""
    output, _ = run.communicate()
    assert run.returncode == 0, output[-3000:]
    return output, json.loads((folder / "report.json").read_text())


def taken_up(output):
    return re.findall(r"Taken from the cache: (.*?), as an earlier run trained it", output)


def fine_tuned(output):
    """The fine-tunings the console says were trained, named as the cache names them."""
    return ["the fine-tuning after operator " + n for n in re.findall(r"Fine-tuned after operator (\d+)", output)]


def assert_every_done_was_started(output):
    starts = re.findall(r"extension: Starting \.\.\.", output)
    assert len(re.findall(r"extension: Done \.\.\. \[100%\]", output)) == len(starts), output[-3000:]


FINE_TUNINGS = ["the fine-tuning after operator 1", "the fine-tuning after operator 2"]
MAIN_TRAINING = {"custom": "the training of the model with the configured changes",
                 "quantization": "the training of the quantized model"}
# (mode, options of both runs, the change, what an unchanged rerun takes up, what the changed one still takes
# up): a pruning's setting (one that keeps the same channels too), a factorisation's model with the main training's epochs changed (its fine-tunings
# stay), a weight of the model the rules quantize, the train function of the user's own loop edited (with no
# fine-tuning: the engine cannot fine-tune with a user's loop), and another `delta`, which moves the target the
# result is judged by but nothing these modes train (each training is taken up).
TRAININGS = {"custom": FINE_TUNINGS + [MAIN_TRAINING["custom"]],
             "quantization": FINE_TUNINGS + [MAIN_TRAINING["quantization"]]}
LAYERWISE_CHANGED = {"pruning ratio": ("custom", (), "ratio:0.25", TRAININGS["custom"], []),
                     "pruning ratio, the same channels kept": ("custom", (), "ratio:0.52", TRAININGS["custom"], []),
                     "tucker, epochs": ("custom", ("operator:tucker",), "full_epochs:3", TRAININGS["custom"],
                                        FINE_TUNINGS),
                     "quantized weight": ("quantization", (), "nudge:0.01", TRAININGS["quantization"], []),
                     "own loop edited": ("custom", ("own:0.0",), "own:0.4", [MAIN_TRAINING["custom"]], []),
                     "delta": ("quantization", (), "delta:0.01", TRAININGS["quantization"],
                               TRAININGS["quantization"])}


@pytest.mark.timeout(900)
@pytest.mark.parametrize("change", LAYERWISE_CHANGED)
def test_a_layerwise_rerun_takes_up_each_training_it_holds_and_trains_anew_what_changed(change, tmp_path, children):
    mode, options, changed, trainings, still_taken_up = LAYERWISE_CHANGED[change]
    changed_options = [o for o in options if o.split(":")[0] != changed.split(":")[0]] + [changed]
    first = start(children, mode, tmp_path / "rerun", *options)
    fresh = start(children, mode, tmp_path / "fresh", *changed_options)
    output, once = output_of(first, tmp_path / "rerun")
    assert taken_up(output) == [] and "taken from the cache, which holds earlier work" not in output
    fine_tunings = [training for training in trainings if training in FINE_TUNINGS]
    assert fine_tuned(output) == fine_tunings, output[-3000:]
    # Unchanged: every training is taken up, none runs, and the model is the first run's, exactly.
    output, rerun = output_of(start(children, mode, tmp_path / "rerun", *options), tmp_path / "rerun")
    assert taken_up(output) == trainings and fine_tuned(output) == [], output[-3000:]
    assert (rerun["weights"], rerun["loops"]) == (once["weights"], [])
    assert "extension: Starting" not in output and "extension: Done" not in output
    assert "taken from the cache, which holds earlier work" in output
    # Changed: what the change reaches trains anew and ends as a fresh run of the change.
    output, rerun = output_of(start(children, mode, tmp_path / "rerun", *changed_options), tmp_path / "rerun")
    _, fresh_report = output_of(fresh, tmp_path / "fresh")
    assert taken_up(output) == still_taken_up, output[-3000:]
    assert fine_tuned(output) == [t for t in fine_tunings if t not in still_taken_up], output[-3000:]
    assert rerun["weights"] == fresh_report["weights"]
    assert (rerun["own_batches"], len(rerun["loops"])) == (fresh_report["own_batches"],
                                                           len(fresh_report["loops"]) - len(still_taken_up))
    assert_every_done_was_started(output)


@pytest.mark.timeout(900)
def test_a_layerwise_run_killed_in_its_main_training_takes_up_its_fine_tunings_and_resumes_the_training(
        tmp_path, children):
    _, once = output_of(start(children, "custom", tmp_path / "whole"), tmp_path / "whole")
    # Late in the main training, after its mid-training checkpoint: nothing of it was stored whole.
    begin, end, _ = once["loops"][-1]
    assert ended(start(children, "custom", tmp_path / "killed", f"batch:{end - 1}"),
                 tmp_path / "killed")[0] == -signal.SIGKILL
    output, rerun = output_of(start(children, "custom", tmp_path / "killed"), tmp_path / "killed")
    assert taken_up(output) == FINE_TUNINGS
    assert [span[2] for span in rerun["loops"]] == [2]
    assert "Starting ... [50%], resumed from the checkpoint an earlier run left after 2 epochs" in output
    assert_every_done_was_started(output)
    assert rerun["weights"] == once["weights"]
