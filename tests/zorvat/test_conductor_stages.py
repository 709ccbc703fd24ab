"""The conductor's stages with scripted neighbours: the sanity checks, the
exports and the exit stage, and one whole showtime from the user's
configuration to the model it returns."""
import logging
import os

import pytest

import zorvat.composer
from halvorin.encryption import encrypt
from halvorin.profiler import Device
from helpers.conductor_doubles import (ExternalLoop, RecordingModel, RecordingTrainerFactory, ScriptedComposer,
                                       ScriptedFramework, ScriptedLoader, accuracy)
from helpers.distributed_doubles import install_fake_evaluations, make_manager_cls, reset_current_manager
from helpers.training_doubles import restored_training_source
from zorvat.conductor import Conductor, Task
from zorvat.errors import UnrecognizedInputError, ZUserError, ZUserValueError
from zorvat.framework import distributed
from zorvat.training import training

LOGGER = "zorvat.conductor"


def lines(caplog, level=logging.INFO):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER and r.levelno >= level]


def messages(caplog, level=logging.INFO):
    return [message for _, message in lines(caplog, level)]


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def source():
    with restored_training_source() as kept:
        kept.source = "zorvat"
        yield kept


def checked(config=None, task=Task.CLS):
    """A conductor with its configuration completed as far as the checks and exports read it."""
    conductor = Conductor(ScriptedFramework(), {}, "native", dict(config or {}))
    conductor.prepare_config()
    conductor.config["full_trainer"] = {"eval_split": "test"}
    conductor.config["eval_split"] = "test"
    conductor.task_type = task
    return conductor


# ---------------------------------------------------------------------- sanity checks

def test_a_passing_check_runs_both_forward_passes_then_validates(cwd, caplog, source, monkeypatch):
    seen = []
    monkeypatch.setattr(training, "training_source_is_zorvat", lambda: seen.append("asked") or True)
    conductor = checked()
    loader = ScriptedLoader()
    model = RecordingModel("native")
    import zorvat.validation
    monkeypatch.setattr(zorvat.validation, "validate_interface", lambda *args: {"Loss": True, "Optimizer": True})
    caplog.clear()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        conductor.sanity_check(model, {"train": loader, "test": ScriptedLoader()})
    assert loader.calls == [("sample_forward", ("native", Device.CPU), {}),
                            ("sample_random_forward", (), {"model": "native", "batch_size": None,
                                                           "device": Device.CPU})]
    assert seen == ["asked"]
    assert messages(caplog) == ["Trying forward passes on training data...", "...Success"]


def test_missing_splits_fail_before_anything_is_logged(cwd, caplog):
    conductor = checked()
    conductor.config["eval_split"] = "the top-level split"
    caplog.clear()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        with pytest.raises(ZUserError) as no_train:
            conductor.sanity_check(RecordingModel(), {"test": ScriptedLoader()})
        with pytest.raises(ZUserError) as no_eval:
            conductor.sanity_check(RecordingModel(), {"train": ScriptedLoader()})
    assert str(no_train.value) == ("data: 'train' keyword in data_split dict should be present; the splits given "
                                   "are 'test'")
    assert str(no_eval.value) == ("full_trainer.eval_split: 'test' names no split of the data, which has 'train'; "
                                  "add that loader to the data or evaluate on one of these")
    assert messages(caplog) == []


@pytest.mark.parametrize("failing, kind", [("fail_forward", "a pass"), ("fail_random", "a random pass")])
def test_a_failing_forward_pass_is_a_runtime_error_carrying_the_cause(cwd, failing, kind):
    cause = ValueError("shapes do not match")
    loader = ScriptedLoader(**{failing: cause})
    with pytest.raises(RuntimeError) as caught:
        checked().sanity_check(RecordingModel(), {"train": loader, "test": loader})
    assert str(caught.value) == ("Ill defined ForwardPass object, unable to perform {}. An Exception was raised:\n"
                                 "shapes do not match".format(kind))
    assert caught.value.__context__ is cause
    assert len(loader.calls) == (1 if failing == "fail_forward" else 2)


class EmptyLoader(ScriptedLoader):
    def __len__(self):
        return 0

    def first_batch(self):
        raise ZUserValueError("it yields no batch (3 samples, batch_size 8, drop_last=True)")


def test_an_evaluation_split_without_a_batch_is_the_users_error_before_any_pass(cwd):
    train, empty = ScriptedLoader(), EmptyLoader()
    with pytest.raises(ZUserError) as caught:
        checked().sanity_check(RecordingModel(), {"train": train, "test": empty})
    assert str(caught.value) == "data_splits['test']: it yields no batch (3 samples, batch_size 8, drop_last=True)"
    assert train.calls == []


def test_batches_the_forward_pass_cannot_read_are_the_users_error_naming_the_split(cwd):
    loader = ScriptedLoader(fail_forward=UnrecognizedInputError("The batch does not match the pattern"))
    with pytest.raises(ZUserError) as caught:
        checked().sanity_check(RecordingModel(), {"train": loader, "test": loader})
    assert str(caught.value) == "data_splits['train']: The batch does not match the pattern"


def test_an_interrupt_during_a_forward_pass_is_not_wrapped(cwd):
    loader = ScriptedLoader(fail_forward=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        checked().sanity_check(RecordingModel(), {"train": loader, "test": loader})


def test_a_failed_interface_test_stops_the_run_before_the_search(cwd, caplog, source, monkeypatch):
    calls = []

    def validate(*args):
        calls.append(args)
        return {"Loss": True, "Optimizer": False}

    import zorvat.validation
    monkeypatch.setattr(zorvat.validation, "validate_interface", validate)
    conductor = checked()
    model, splits = RecordingModel(), {"train": ScriptedLoader(), "test": ScriptedLoader()}
    caplog.clear()
    with caplog.at_level(logging.INFO, logger=LOGGER), pytest.raises(ZUserError) as raised:
        conductor.sanity_check(model, splits)
    assert str(raised.value) == ("Training interface test failed: Optimizer (the line above says why); the run "
                                 "stops before the search")
    assert lines(caplog) == [("INFO", "Trying forward passes on training data...")]
    assert calls == [(model, splits, conductor.framework, conductor.config)]


def test_an_external_source_runs_one_epoch_through_a_plain_trainer(cwd, caplog, source, monkeypatch):
    factory = RecordingTrainerFactory()
    monkeypatch.setattr(training, "TrainerFactory", factory)
    training.set_training_source_to_external(ExternalLoop())
    conductor = checked()
    model, splits = RecordingModel(), {"train": ScriptedLoader(), "test": ScriptedLoader()}
    caplog.clear()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        conductor.sanity_check(model, splits)
    assert messages(caplog) == ["Trying forward passes on training data...",
                                "Validating usability of external training loop by running one epoch...",
                                "...Success"]
    assert factory.calls == [((splits, conductor.framework), {"run": None})]  # a check, not one of the run's
    assert factory.trained == [(model, {"epochs": 1, "validation": True})]


# -------------------------------------------------------------------------- exports

def saved_formats(model):
    return [(name, f, kwargs.get("path")) for name, f, kwargs in model.saved]


@pytest.mark.parametrize("task, fmt, is_ref, expected", [
    (Task.CLS, "onnx", True, {"device": Device.CPU, "dataloader": "T", "dynamic_input": "bchw", "precision": "fp32",
                              "simplify_model": False, "batch_size": 1, "keep": 1}),
    (Task.OD, "onnx", False, {"device": Device.CPU, "dataloader": "T", "dynamic_input": "bchw_o", "batch_size": 1,
                              "keep": 1, "resolutions": [8], "precision": "int8"}),
    (Task.SEG, "onnx", False, {"device": Device.CPU, "dataloader": "T", "dynamic_input": "bchw", "batch_size": 1,
                               "keep": 1, "resolutions": [8], "precision": "int8"}),
    (Task.CLS, "jit", True, {"device": Device.CPU, "dataloader": "T", "batch_size": 1, "keep": 1, "resolutions": [8],
                             "precision": "int8"}),
    (Task.CUSTOM, "tflite", True, {"device": Device.CPU, "dataloader": "T", "dynamic_input": "bchw",
                                   "precision": "fp32", "batch_size": 1, "keep": 1, "resolutions": [8]}),
    # "native" takes the inputs too: a model torch.save refuses is refused with the formats that export it
    (Task.CLS, "native", True, {"device": Device.CPU, "dataloader": "T", "keep": 1, "resolutions": [8],
                                "precision": "int8"}),
    (Task.CUSTOM, "kvorx", True, {"dataloader": "T", "dynamic_input": "bchw_o", "simplify_model": False,
                                  "prepare_quantization": True, "encrypt_files": True, "batch_size": 1, "keep": 1}),
    (Task.CLS, "kvorx", False, {"dataloader": "T", "dynamic_input": "bchw", "prepare_quantization": True,
                                "encrypt_files": True, "batch_size": 1, "keep": 1, "resolutions": [8]}),
])
def test_export_arguments_per_format(cwd, task, fmt, is_ref, expected):
    kwargs = {"keep": 1, "resolutions": [8], "precision": "int8", "root_path": str(cwd)}
    conductor = checked({"export": {"format": fmt, "kwargs": kwargs}}, task)
    model = RecordingModel(name="m")
    assert conductor.export(model, {"train": "T"}, "ref_model", is_ref=is_ref) == fmt + "-written"
    (_, first, written), (_, pkl, pickled) = model.saved
    extension = {"onnx": ".onnx", "jit": ".pt", "tflite": ".tflite", "native": ".h5", "kvorx": ""}[fmt]
    assert (first, written.pop("path")) == (fmt, str(cwd / ("ref_model" + extension)))
    assert written == expected
    assert (pkl, pickled) == ("pkl", {"path": str(cwd / "ref_model.pkl"), "model_args": None})


def test_a_format_list_writes_each_in_order_then_one_pickle_under_a_relative_root(cwd):
    conductor = checked({"export": {"format": ["onnx", "native"], "kwargs": {"root_path": "out/../models"}}})
    model = RecordingModel(name="best")
    assert conductor.export(model, {"train": "T"}, "opt_model") == "native-written"
    root = cwd / "models"
    assert saved_formats(model) == [("best", "onnx", str(root / "opt_model.onnx")),
                                    ("best", "native", str(root / "opt_model.h5")),
                                    ("best", "pkl", str(root / "opt_model.pkl"))]
    assert conductor.config["export"]["kwargs"]["root_path"] == "out/../models"


def test_the_pickle_keeps_example_inputs_of_the_training_split(cwd):
    """Without them a channel-pruned result could not be replayed onto the user's model."""
    class Inputs:
        def create_random_model_inputs(self, batch_size):
            return ("x", batch_size)

    train = ScriptedLoader()
    train.forward_pass = Inputs()
    model = RecordingModel(name="m")
    checked({"export": {"format": "native"}}).export(model, {"train": train}, "opt_model")
    assert model.saved[-1] == ("m", "pkl", {"path": str(cwd / "opt_model.pkl"), "model_args": ("x", 1)})


def test_a_quantized_model_goes_to_kvorx_alone_and_the_others_keep_their_format(cwd):
    conductor = checked({"export": {"format": ["onnx", "jit"], "kwargs": {"root_path": str(cwd)}}})
    quantized = RecordingModel(name="q", quantized=True)
    conductor.export(quantized, {"train": "T"}, "opt_model")
    assert saved_formats(quantized) == [("q", "kvorx", str(cwd / "opt_model")),
                                        ("q", "pkl", str(cwd / "opt_model.pkl"))]
    assert conductor.config["export"]["format"] == ["onnx", "jit"]
    plain = RecordingModel(name="p")
    conductor.export(plain, {"train": "T"}, "second_best_model")
    assert [f for _, f, _ in plain.saved] == ["onnx", "jit", "pkl"]


def test_a_failed_pickle_copy_is_logged_and_the_export_goes_on(cwd, caplog):
    conductor = checked({"export": {"format": "native"}})
    model = RecordingModel(name="m", fail_pickle=TypeError("cannot pickle 'generator' object"))
    caplog.clear()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert conductor.export(model, {}, "opt_model") == "native-written"
    assert lines(caplog) == [("ERROR", "Unfortunately this model cannot be pickled"),
                             ("ERROR", "The pickle copy failed: TypeError: cannot pickle 'generator' object")]
    assert [f for _, f, _ in model.saved] == ["native", "pkl"]


def test_an_interrupt_while_pickling_is_not_swallowed(cwd):
    model = RecordingModel(name="m", fail_pickle=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        checked({"export": {"format": "native"}}).export(model, {}, "opt_model")


def test_a_failing_format_stops_the_export_before_the_pickle(cwd):
    model = RecordingModel(name="m")
    with pytest.raises(KeyError):  # "onnx" needs the training split
        checked({"export": {"format": ["native", "onnx"]}}).export(model, {}, "opt_model")
    assert [f for _, f, _ in model.saved] == ["native"]


@pytest.fixture
def child_process(monkeypatch):
    install_fake_evaluations(monkeypatch)
    level = distributed.nroot.level
    make_manager_cls(ranks=(1, 1))().initialize("cpu")
    yield
    reset_current_manager()
    distributed.nroot.setLevel(level)


def test_a_child_process_exports_nothing(cwd, child_process):
    conductor = checked({"export": {"format": "onnx"}})
    before = repr(conductor.config)
    quantized = RecordingModel(name="q", quantized=True)
    assert conductor.export(quantized, {"train": "T"}, "opt_model") == 0
    assert quantized.saved == [] and repr(conductor.config) == before
    assert conductor.exit_stage(quantized, {"train": "T"}, True) is quantized


# ------------------------------------------------------------------------ exit stage

B, S = "B", "S"


@pytest.mark.parametrize("mode, best, second, written, returned", [
    ("compression", B, S, [(B, "opt_model"), (S, "second_best_model")], B),
    ("latency", B, None, [(B, "opt_model"), (B, "second_best_model")], B),
    ("compression", None, S, [(S, "second_best_model")], S),
    ("quantization", B, S, [(B, "opt_model")], B),
    ("custom", None, S, [], None),
    ("latency", None, None, [], None),
])
def test_exit_stage_outcomes(cwd, mode, best, second, written, returned):
    config = {"optimization": mode, "export": {"format": "native"}}
    if mode in ("quantization", "custom"):
        config["custom_compression"] = {"quantization_args": {}}  # what these modes work from
    conductor = checked(config)
    models = {name: RecordingModel(name=name) for name in (B, S)}
    exported = []
    conductor.export = lambda model, splits, name, is_ref=False: exported.append((model.name, name, is_ref))
    result = conductor.exit_stage(models.get(best), {}, True, second_best=models.get(second))
    assert result is models.get(returned)
    assert exported == [(model, name, False) for model, name in written]


@pytest.mark.parametrize("masterpiece, line", [
    (True, "The engine successfully optimized your reference model, enjoy!"),
    (0, "Unfortunately Zorvat was not able to optimize the reference model"),
])
def test_the_closing_line_follows_the_verdict_alone(cwd, caplog, masterpiece, line):
    conductor = checked({"export": {"format": "native"}})
    model = RecordingModel(name="m")
    caplog.clear()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert conductor.exit_stage(model, {}, masterpiece) is model
    assert messages(caplog) == [line]
    assert [f for _, f, _ in model.saved] == ["native", "pkl", "native", "pkl"]


# -------------------------------------------------------------------------- showtime

@pytest.fixture
def composer(monkeypatch):
    ScriptedComposer.reset()
    monkeypatch.setattr(zorvat.composer, "Composer", ScriptedComposer, raising=False)
    return ScriptedComposer


@pytest.fixture
def validated(monkeypatch):
    import zorvat.validation
    monkeypatch.setattr(zorvat.validation, "validate_interface", lambda *args: {"Loss": True})


def run_config(root, **extra):
    return {"delta": 0.1, "export": {"format": "native", "kwargs": {"root_path": str(root)}}, **extra}


def test_showtime_runs_the_stages_in_order(cwd, caplog, composer, source, monkeypatch):
    framework = ScriptedFramework()
    sanity = []
    monkeypatch.setattr(Conductor, "sanity_check", lambda self, model, splits: sanity.append(model))
    conductor = Conductor(framework, {"train": "tr", "test": "te"}, "native", run_config(cwd), forward_pass="fp",
                          custom_profiler_functions=[len])
    best = RecordingModel(name="Optimized Model", saved=framework.saved)
    composer.script = (best, True, None)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert conductor.showtime(dryrun=True, run=None) is best
    shown = messages(caplog, logging.DEBUG)
    assert shown[0].startswith("Args: ") and shown[1] == repr(run_config(cwd))
    assert "Zorvat" in shown[2]
    assert shown[3:8] == ["Zorvat Caching disabled", "--***-- THIS IS A DRYRUN --***--",
                          "Entering compression optimization mode", "Backend: scripted", "Parsed level=1 in config"]
    assert shown[9:] == ["Test dataset size: 10 instances", "Train dataset size: 10 instances",
                         "The engine successfully optimized your reference model, enjoy!"]
    assert [call[0] for call in framework.calls] == ["initialize", "parse_model", "create_dl"]
    assert framework.calls[2] == ("create_dl", "fp")
    (args, kwargs), = composer.built
    reference = args[2]
    assert args == (framework, args[1], reference, conductor.config, [len]) and kwargs == {"run": None}
    assert list(args[1]) == ["train", "test"]
    # the checks got a copy, the export and the composer the reference itself
    assert sanity == reference.clones and sanity[0] is not reference
    assert [(name, f) for name, f, _ in framework.saved] == [
        ("Reference Model", "native"), ("Reference Model", "pkl"), ("Optimized Model", "native"),
        ("Optimized Model", "pkl"), ("Optimized Model", "native"), ("Optimized Model", "pkl")]
    assert conductor.config["full_trainer"]["loop_test"] is True


class PicklingModel(RecordingModel):
    """Its pickle differs at every write, as a fresh copy of real weights does."""

    def save_as(self, f, **kwargs):
        written = super().save_as(f, **kwargs)
        if f == "pkl":
            encrypt({"weights": os.urandom(8)}, kwargs["path"])
        return written


@pytest.mark.parametrize("own_second_best", [False, True])
def test_a_best_model_written_again_as_the_second_best_is_its_own_pickle_copied(cwd, composer, source, monkeypatch,
                                                                               own_second_best):
    framework = ScriptedFramework()
    monkeypatch.setattr(Conductor, "sanity_check", lambda self, model, splits: None)
    best = PicklingModel(name="Optimized Model", saved=framework.saved)
    second = PicklingModel(name="Second Model", saved=framework.saved) if own_second_best else None
    composer.script = (best, True, second)
    conductor = Conductor(framework, {"train": "tr", "test": "te"}, "native", run_config(cwd), forward_pass="fp")
    assert conductor.showtime(run=None) is best
    pickled = [name for name, f, _ in framework.saved if f == "pkl"]
    same = (cwd / "second_best_model.pkl").read_bytes() == (cwd / "opt_model.pkl").read_bytes()
    if own_second_best:
        assert pickled == ["Reference Model", "Optimized Model", "Second Model"] and not same
    else:
        assert pickled == ["Reference Model", "Optimized Model"] and same
    assert str(cwd / "second_best_model.pkl") in conductor.exported


@pytest.mark.parametrize("env, line", [(None, "disabled"), ("1", "enabled"), ("true", "disabled")])
def test_the_cache_line_reads_the_environment(cwd, caplog, composer, source, validated, monkeypatch, env, line):
    if env is None:
        monkeypatch.delenv("ZORVAT_CACHE", raising=False)
    else:
        monkeypatch.setenv("ZORVAT_CACHE", env)
    conductor = Conductor(ScriptedFramework(), {"train": 1, "test": 2}, "native", run_config(cwd))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert conductor.showtime(dryrun=0, run=None) is None
    assert "Zorvat Caching " + line in messages(caplog)
    assert "--***-- THIS IS A DRYRUN --***--" not in messages(caplog)


def test_a_failure_in_the_composer_comes_after_the_reference_export(cwd, composer, source, validated):
    framework = ScriptedFramework()
    composer.script = RuntimeError("search failed")
    with pytest.raises(RuntimeError, match="search failed"):
        Conductor(framework, {"train": 1, "test": 2}, "native", run_config(cwd)).showtime(run=None)
    assert [(name, f) for name, f, _ in framework.saved] == [("Reference Model", "native"), ("Reference Model", "pkl")]


@pytest.mark.parametrize("can_finetune", [True, False])
def test_an_external_loop_becomes_the_training_source(cwd, caplog, composer, source, monkeypatch, can_finetune):
    factory = RecordingTrainerFactory()
    monkeypatch.setattr(training, "TrainerFactory", factory)
    loop = ExternalLoop(can_finetune)
    conductor = Conductor(ScriptedFramework(), {"train": 1, "test": 2}, "native",
                          run_config(cwd, external_training_loop=loop))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        conductor.showtime(run=None)
    assert not training.training_source_is_zorvat() and source.external_training_loop is loop
    assert ("finetune_policy" in conductor.config) is can_finetune
    assert lines(caplog, logging.WARNING) == ([] if can_finetune else [
        ("WARNING", "Globally removing finetuning capability as external loop cannot finetune")])
    assert len(factory.trained) == 1  # the sanity check's one epoch, with the external source in place


def test_a_run_without_an_external_loop_trains_with_the_engines_own(cwd, composer, source, validated):
    training.set_training_source_to_external(ExternalLoop())
    conductor = Conductor(ScriptedFramework(), {"train": 1, "test": 2}, "native", run_config(cwd))
    conductor.showtime(run=None)
    assert training.training_source_is_zorvat()
    assert "finetune_policy" in conductor.config


def test_showtime_logs_a_yaml_path_as_given(cwd, caplog, composer, source, validated):
    import yaml
    path = cwd / "run.yaml"
    path.write_text(yaml.safe_dump(run_config(cwd)))
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        Conductor(ScriptedFramework(), {"train": 1, "test": 2}, "native", str(path)).showtime(run=None)
    assert messages(caplog, logging.DEBUG)[1] == str(path)


def test_conduct_reads_the_composer_at_each_call(cwd, monkeypatch):
    conductor = Conductor("fw", {}, "native", {"c": 1}, custom_profiler_functions="prof")
    for script in (("b", True, "s"), ["x", False, None]):
        ScriptedComposer.reset(script)
        monkeypatch.setattr(zorvat.composer, "Composer", ScriptedComposer, raising=False)
        assert conductor.conduct("model", "splits") == tuple(script)
        assert ScriptedComposer.built == [(("fw", "splits", "model", {"c": 1}, "prof"), {"run": None})]
    ScriptedComposer.reset(("only", "two"))
    with pytest.raises(ValueError, match="not enough values to unpack"):
        conductor.conduct("model", "splits")


def test_come_on_stage_must_give_two_items(cwd, monkeypatch):
    monkeypatch.setattr(Conductor, "come_on_stage", lambda self, dryrun=False: (1, 2, 3))
    with pytest.raises(ValueError, match="too many values to unpack"):
        Conductor(ScriptedFramework(), {}, "native", {}).showtime(run=None)


def test_a_whole_optimisation_is_told_the_run_it_works_for():
    conductor = Conductor(ScriptedFramework(), {}, "native", {})
    with pytest.raises(TypeError, match="run"):
        conductor.showtime()
    assert conductor.run is None   # nothing was started
