"""The demo's contract with a user's shell, without its minutes of searching: what it
hands the job from the command line, what it prints, and its exit status."""
import importlib.util
import os

import pytest
import torch

from halvorin.profiler.side_by_side import SideBySide

DEMO = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "optimize_digits.py")


@pytest.fixture
def demo(monkeypatch):
    spec = importlib.util.spec_from_file_location("optimize_digits", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    monkeypatch.setattr(module, "train_reference", lambda native, loader, epochs=8: native.eval())
    monkeypatch.setattr(module, "cpu_ms_per_sample", lambda native, batch, repeats=50: 1.0)
    threads = torch.get_num_threads()
    yield module
    torch.set_num_threads(threads)  # the demo sets the process's threads: the other tests keep theirs


class FakeJob:
    """Stands for Zorvat: records what the demo built it from; run() returns `result(reference)`."""
    made = []
    result = staticmethod(lambda reference: reference)

    def __init__(self, framework, data, model, config):
        FakeJob.made.append((framework, data, model, config))

    def run(self):
        return FakeJob.result(FakeJob.made[-1][2])


@pytest.fixture
def fake_job(demo, monkeypatch):
    FakeJob.made = []
    monkeypatch.setattr(FakeJob, "result", staticmethod(lambda reference: reference))
    monkeypatch.setattr(demo, "Zorvat", FakeJob)
    return FakeJob


@pytest.mark.parametrize("argv, mode, delta", [([], "compression", 0.02),
                                                (["--mode", "latency", "--delta", "0.05"], "latency", 0.05)])
def test_the_command_line_reaches_the_configuration(demo, fake_job, tmp_path, capsys, argv, mode, delta):
    assert demo.main(argv + ["--export-dir", str(tmp_path)]) == 0
    (_, data, _, config), = fake_job.made
    assert (config["optimization"], config["delta"]) == (mode, delta)
    assert config["export"]["kwargs"]["root_path"] == str(tmp_path)
    assert set(data) == {"train", "val", "test"} and sum(len(data[split].dataset) for split in data) == 1797
    assert config["full_trainer"]["eval_split"] == "val"  # the search never decides on the test digits
    shown = capsys.readouterr().out
    assert "reference" in shown and "result" in shown and "CPU ms / sample" in shown
    assert "time measured side by side: " in shown


@pytest.mark.parametrize("omp, threads, said", [("", 1, "Using 1 torch thread: this model is too small"),
                                                ("3", 3, "Using 3 torch threads, as OMP_NUM_THREADS asks")])
def test_the_demo_chooses_its_threads_and_says_so(demo, monkeypatch, capsys, omp, threads, said):
    monkeypatch.setenv("OMP_NUM_THREADS", omp)
    torch.set_num_threads(3)
    demo.choose_threads()
    assert torch.get_num_threads() == threads and said in capsys.readouterr().out


@pytest.mark.parametrize("mode, section", [("quantization", "quantization_args"), ("custom", "layers")])
def test_the_per_layer_modes_get_their_section(demo, mode, section):
    assert section in demo.run_config(mode, 0.02, "exports")["custom_compression"]


def test_no_model_ends_the_demo_with_status_one(demo, fake_job, tmp_path, capsys, monkeypatch):
    def reference_exported_only(reference):
        (tmp_path / "ref_model.onnx").write_text("")
        (tmp_path / ".zorvat_exports.json").write_text("{}")   # the engine's record: no model of the list
        return None

    monkeypatch.setattr(fake_job, "result", staticmethod(reference_exported_only))
    (tmp_path / "opt_model.onnx").write_text("")  # left by an earlier run
    os.utime(tmp_path / "opt_model.onnx", (0, 0))
    assert demo.main(["--export-dir", str(tmp_path)]) == 1
    shown = capsys.readouterr().out
    assert "returned no model" in shown and "ref_model.onnx" in shown and "opt_model.onnx" not in shown
    assert ".zorvat_exports.json" not in shown
    assert "CPU ms / sample" not in shown


def test_tuned_runs_the_default_then_the_tuned_configuration(demo, fake_job, tmp_path, capsys):
    assert demo.main(["--mode", "latency", "--tuned", "--export-dir", str(tmp_path)]) == 0
    (_, _, default_model, default), (_, _, tuned_model, tuned) = fake_job.made
    assert default == demo.run_config("latency", 0.02, str(tmp_path / "default"))
    assert tuned == {**default, **demo.TUNED["latency"], "export": {"format": "onnx",
                                                                      "kwargs": {"root_path": str(tmp_path / "tuned")}}}
    assert default_model is not tuned_model  # neither search sees what the other did to its model
    labels = [line[:16].strip() for line in capsys.readouterr().out.splitlines()]
    assert [label for label in labels if label in {"reference", "default", "tuned", "default / ref", "tuned / ref"}] \
        == ["reference", "default", "tuned", "default / ref", "tuned / ref"]


def test_tuned_is_refused_for_a_mode_without_a_tuned_configuration(demo, fake_job, capsys):
    assert demo.main(["--mode", "quantization", "--tuned"]) == 2
    assert fake_job.made == [] and "tuned configuration for compression, latency only" in capsys.readouterr().err


def test_a_tuned_section_is_laid_over_the_demos_not_in_its_place(demo):
    default, tuned = demo.run_config("compression", 0.02, "exports"), demo.tuned_config("compression", 0.02, "exports")
    assert tuned["finetune_policy"] == {**default["finetune_policy"], **demo.TUNED["compression"]["finetune_policy"]}
    assert tuned["finetune_policy"]["loop_params"] == {"epochs": 1}  # the demo's short fine-tuning stays
    tuned["finetune_policy"]["kwargs"]["threshold"] = 0.5
    assert demo.TUNED["compression"]["finetune_policy"]["kwargs"] == {"threshold": 1.0}  # a copy, not the table


# The comparison's share beside its verdict: one whose interval shows 100% in whole percents is still "slower",
# and a spread that reaches below none bounds nothing. (the rounds' ratios, the machine's busy share and the load's
# error per unit of it, what the line shows, what it must not)
SHARES = {
    "slower by less than a whole percent past the spread": ([1.025] * 12, 0.0, 0.0, "102.5% +/- 2.0%", "102% +/- 2%"),
    "a spread past the share": ([0.4] * 12, 0.5, 1.0, "40.0% (too busy a machine to bound it)", "+/-"),
}


@pytest.mark.parametrize("ratios, busy, load_error, shown, not_shown", SHARES.values(), ids=SHARES.keys())
def test_the_comparison_gives_the_share_as_its_verdict_reads_it(demo, capsys, ratios, busy, load_error, shown,
                                                               not_shown):
    timing = SideBySide(ratios, [1e-4] * len(ratios), [r * 1e-4 for r in ratios], 1.0, 0.03, busy=busy,
                        load_error=load_error)
    demo.print_comparison((0.98, 100, 0.03), [("result", (0.97, 50, 0.02), timing)], "latency")
    line = capsys.readouterr().out.splitlines()[-1]
    assert shown in line and not_shown not in line and line.endswith(f"time measured side by side: {timing.verdict}"
                                                                      + (f" ({timing.note})" if timing.note else ""))
