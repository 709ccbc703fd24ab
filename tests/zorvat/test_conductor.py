"""The conductor object, the run configuration it completes from the user's
(defaults, YAML file, "onnx_" keys, device, mode) and the task type with what
it implies (capacity, level, evaluation and loss defaults, checks)."""
import logging
import os
import subprocess
import sys
import textwrap

import pytest
import yaml

from halvorin.profiler import Device
from helpers.conductor_doubles import ScriptedFramework, ScriptedKD, UserKD, UserLoss, accuracy, unchecked
from zorvat.conductor import Conductor, Task
from zorvat.errors import ZUserError
from zorvat.plans.layerwise_plan import QuantArgPlan

LOGGER = "zorvat.conductor"


def lines(caplog, level=logging.INFO):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= level]


def prepared(config, **kwargs):
    conductor = Conductor(ScriptedFramework(), {}, "native", config, **kwargs)
    conductor.prepare_config()
    return conductor


def defaults(cwd):
    return {"export": {"format": "onnx", "kwargs": {"root_path": str(cwd), "batch_size": 1}}, "delta_tol": 0.1,
            "device": Device.CPU, "model_name": "Reference Model", "task_type": "classification",
            "optimization": "compression", "bn_fusion": False, "deepsearch": False, "include_linear_layer": True,
            "level": 1, "external_training_loop": None}


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


# ------------------------------------------------------------------------ the object

def test_a_conductor_from_four_arguments_holds_the_defaults_and_its_own_kwargs():
    first, second = Conductor("fw", "data", "model", "run.yaml"), Conductor("fw", "data", "model", {})
    assert vars(first) == {"run": None,  # outside a run until showtime() is handed one
                           "native_data": "data", "native_model": "model", "config": "run.yaml", "framework": "fw",
                           "eval_func": None, "loss_function_cls": None, "loss_function_kwargs": {},
                           "forward_pass": None, "task_type": None, "capacity": -1, "custom_profiler_functions": None}
    assert first.loss_function_kwargs is not second.loss_function_kwargs
    given = {}
    assert Conductor("fw", "data", "model", {}, loss_function_kwargs=given).loss_function_kwargs is given


def test_operations_are_defined_in_their_order():
    names = [name for name, value in vars(Conductor).items() if callable(value) or isinstance(value, staticmethod)]
    assert names == ["__init__", "load_from_pickle", "come_on_stage", "conduct", "exit_stage", "_exit_stage",
                     "export_best_model", "export_second_best_model", "showtime", "export", "settle_console_level",
                     "prepare_config",
                     "parse_task_type", "sanity_check", "make_loop_config", "get_config_level"]
    assert [(t.name, t.value) for t in Task] == [("CLS", "classification"), ("OD", "object_detection"),
                                                 ("SEG", "segmentation"), ("CUSTOM", "__custom__")]


# ------------------------------------------------------------------ run configuration

def test_an_empty_configuration_is_the_defaults_table(cwd, caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        conductor = prepared({})
    assert conductor.config == defaults(cwd)
    assert list(conductor.config) == list(defaults(cwd))
    assert lines(caplog) == ["Entering compression optimization mode"]


def test_user_keys_are_kept_and_win(cwd):
    user = {"delta_tol": 0.3, "bn_fusion": True, "level": 2, "full_trainer": {"epochs": 3}, "bsd": {"ab_pattern": "b"}}
    conductor = prepared(dict(user))
    assert conductor.config == {**defaults(cwd), **user}
    assert conductor.config is not user


def test_a_yaml_file_gives_what_its_dictionary_gives(cwd):
    user = {"delta": 0.05, "optimization": "latency", "device": "CPU", "export": {"format": "native"},
            "full_trainer": {"optimizer": {"name": "Adam", "lr": 0.01}}}
    path = cwd / "run.yaml"
    path.write_text(yaml.safe_dump(user))
    assert prepared(str(path)).config == prepared(user).config


@pytest.mark.parametrize("device, member", [("GPU", Device.GPU), ("cpu", Device.CPU), ("Cpu", Device.CPU),
                                            (Device.GPU, Device.GPU)])
def test_device_is_looked_up_in_any_letter_case(cwd, device, member):
    assert prepared({"device": device}).config["device"] is member


@pytest.mark.parametrize("device, shown", [("tpu", "'tpu' (str)"), (1, "1 (int)"), (None, "None (NoneType)"),
                                           (["cpu"], "['cpu'] (list)")])
def test_another_device_is_refused(cwd, device, shown):
    # The configuration check refuses it, by its key, before the conductor's own lookup would; both
    # refusals are user errors that a handler of ValueError catches as well.
    with pytest.raises(ValueError) as caught:
        prepared({"device": device})
    assert isinstance(caught.value, ZUserError) and str(caught.value) == (
        "Only device string value 'cpu' or 'gpu' is recognized (any letter case, or a Device member); "
        "device is " + shown)
    with unchecked(), pytest.raises(ValueError) as caught:
        prepared({"device": device})
    assert isinstance(caught.value, ZUserError)
    assert str(caught.value) == "Only device string value 'cpu' or 'gpu' is recognized"


@pytest.mark.parametrize("mode, hint", [
    ("Compression", "did you mean 'compression'? (one of 'latency', 'custom', 'quantization', 'compression')"),
    ("prune", "use one of 'latency', 'custom', 'quantization', 'compression'"),
    (None, "use one of 'latency', 'custom', 'quantization', 'compression'"),
])
def test_unknown_mode_is_refused_and_nothing_is_logged(cwd, caplog, mode, hint):
    with caplog.at_level(logging.INFO, logger=LOGGER), pytest.raises(ValueError) as caught:
        prepared({"optimization": mode})
    assert isinstance(caught.value, ZUserError)
    assert str(caught.value) == "Unknown 'optimization' value {}; {}".format(mode, hint)
    with caplog.at_level(logging.INFO, logger=LOGGER), unchecked(), pytest.raises(ValueError) as caught:
        prepared({"optimization": mode})
    assert isinstance(caught.value, ZUserError)
    assert str(caught.value) == "Unknown 'optimization' value {}".format(mode)
    assert lines(caplog) == []


def test_onnx_keys_join_a_copy_of_the_users_export_arguments(cwd):
    export = {"format": "onnx", "kwargs": {"root_path": "out", "opset": 11, "resolutions": [8]}}
    user = {"export": export, "onnx_opset": 13, "onnx_onnx_x": 1, "other_onnx_y": 2}
    with unchecked():  # which refuses other_onnx_y, a key no part of the engine reads
        conductor = prepared(user)
    assert conductor.config["export"] == {
        "format": "onnx", "kwargs": {"root_path": "out", "batch_size": 1, "opset": 13, "resolutions": [8], "x": 1}}
    assert conductor.config["onnx_opset"] == 13 and conductor.config["onnx_onnx_x"] == 1
    # the user's own sections are as they were
    assert user["export"] is export and export == {"format": "onnx",
                                                   "kwargs": {"root_path": "out", "opset": 11, "resolutions": [8]}}


@pytest.mark.parametrize("export", [None, {"kwargs": {"batch_size": 4}}, {"format": ["native", "onnx"]},
                                    {"format": ("onnx",)}])
def test_onnx_keys_reach_the_onnx_export_whatever_form_its_format_takes(cwd, export):
    # the default format, a list holding "onnx": the run writes an "onnx" file, which the keys are for
    user = {"onnx_opset": 13} if export is None else {"onnx_opset": 13, "export": export}
    kwargs = prepared(user).config["export"]["kwargs"]
    assert kwargs["opset"] == 13 and kwargs["root_path"] == str(cwd)


def test_native_export_takes_only_the_root_path(cwd):
    assert prepared({"export": {"format": "native"}}).config["export"] == {
        "format": "native", "kwargs": {"root_path": str(cwd)}}


@pytest.mark.parametrize("config, words", [
    (3, "config: an int, not a dictionary or the path of a YAML file holding one"),
    (["delta"], "config: a list, not a dictionary or the path of a YAML file holding one"),
    # A section of the wrong shape is the configuration check's to refuse, by its key.
    ({"export": "onnx"}, "export: "),
])
def test_a_configuration_of_the_wrong_shape_is_refused_by_its_key(cwd, config, words):
    with pytest.raises(ZUserError) as refused:
        prepared(config)
    assert str(refused.value).startswith(words)


# -------------------------------------------------------------------------- task type

def parsed(config, model="reference", dryrun=False, **kwargs):
    with unchecked():
        conductor = prepared(config, **kwargs)
    conductor.framework.initialize(conductor.config)
    conductor.parse_task_type(model=model, dryrun=dryrun)
    return conductor


def test_classification_fills_its_defaults(cwd, caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        conductor = parsed({"delta": 0.1, "eval_split": "val"})
    assert conductor.task_type is Task.CLS and conductor.capacity == 2
    assert conductor.eval_func is accuracy and conductor.loss_function_cls is ScriptedKD
    assert conductor.loss_function_kwargs == {"teacher": "reference", "device": Device.CPU}
    config = conductor.config
    assert config["bsd"] == {"ab_pattern": "a", "layer_getter_pattern": "g_il", "tucker_cp_ratio": 1, "capacity": 2}
    assert "level" not in config and "include_linear_layer" not in config
    assert (config["eval_func"], config["eval_split"], config["eval_key"]) == (accuracy, "test", "accuracy")
    messages = lines(caplog, logging.DEBUG)
    assert "Parsed level=1 in config" in messages
    assert messages[-1] == "Parsed task type <Task.CLS: 'classification'>"


@pytest.mark.parametrize("task, extra, bsd", [
    ("classification", {"level": 2}, {"ab_pattern": "ab", "layer_getter_pattern": "g_il", "capacity": 2}),
    ("classification", {"include_linear_layer": False}, {"ab_pattern": "a", "layer_getter_pattern": "g"}),
    ("object_detection", {"bsd": {"ab_pattern": "ab", "own": 1}}, {"ab_pattern": "ab", "capacity": -1, "own": 1}),
    ("segmentation", {}, {"ab_pattern": "a", "capacity": -1}),
    ("__custom__", {"level": 2}, {"ab_pattern": "ab", "capacity": -1}),
])
def test_level_settings_by_task_type(cwd, task, extra, bsd):
    config = {"delta": 0.1, "task_type": task, "full_trainer": full_custom_trainer(),
              "finetune_policy": {"loop_params": {"epochs": 1}}, **extra}
    conductor = parsed(config, eval_func=accuracy, loss_function_cls=UserLoss)
    assert conductor.config["bsd"].items() >= bsd.items()
    assert "level" not in conductor.config


@pytest.mark.parametrize("user, bsd", [
    # a section, even an empty one, changes only what it says: the level's settings are its defaults
    ({"level": 2, "bsd": {}}, {"ab_pattern": "ab", "layer_getter_pattern": "g_il", "tucker_cp_ratio": 1, "capacity": 2}),
    ({"bsd": {"rank_multiple": 4}},
     {"ab_pattern": "a", "layer_getter_pattern": "g_il", "tucker_cp_ratio": 1, "capacity": 2, "rank_multiple": 4}),
    ({"level": 2, "bsd": {"ab_pattern": "b"}, "include_linear_layer": False},
     {"ab_pattern": "b", "layer_getter_pattern": "g", "tucker_cp_ratio": 1, "capacity": 2}),
    ({"include_linear_layer": False, "bsd": {"layer_getter_pattern": "g_il_not"}},
     {"ab_pattern": "a", "layer_getter_pattern": "g_il_not", "tucker_cp_ratio": 1, "capacity": 2}),
])
def test_a_users_bsd_section_holds_over_the_level_settings(cwd, user, bsd):
    section = user.get("bsd")
    conductor = parsed({"delta": 0.1, **user})
    assert conductor.config["bsd"] == bsd
    assert "level" not in conductor.config and "include_linear_layer" not in conductor.config
    assert user.get("bsd") is section and section == {k: v for k, v in bsd.items() if k in section}  # not changed


@pytest.mark.parametrize("level", [3, 0, 2.5, "1"])
def test_a_level_other_than_1_or_2_is_refused(cwd, level):
    with pytest.raises(ValueError) as caught:
        parsed({"delta": 0.1, "level": level})
    shown = "%d" % level if isinstance(level, (int, float)) else repr(level)
    assert str(caught.value) == "Invalid level value {} should be 1 or 2".format(shown)


def test_get_config_level_compares_numerically():
    conductor = Conductor("fw", "data", "model", {})
    assert conductor.get_config_level(1.0) == {
        "bsd": {"ab_pattern": "a", "layer_getter_pattern": "g_il", "tucker_cp_ratio": 1, "capacity": -1}}
    assert conductor.get_config_level(1) is not conductor.get_config_level(1)


@pytest.mark.parametrize("loss_cls, kwargs, expected_cls, expected_kwargs", [
    (UserKD, {"alpha": 0.5}, ScriptedKD, {"teacher": "reference", "device": Device.CPU}),
    (UserLoss, {"alpha": 0.5}, UserLoss, {"alpha": 0.5}),
])
def test_a_distillation_loss_is_replaced_and_another_kept(cwd, loss_cls, kwargs, expected_cls, expected_kwargs):
    conductor = parsed({"delta": 0.1}, loss_function_cls=loss_cls, loss_function_kwargs=kwargs)
    assert conductor.loss_function_cls is expected_cls and conductor.loss_function_kwargs == expected_kwargs


def test_classification_without_a_reference_model_cannot_default_its_loss(cwd):
    with pytest.raises(AssertionError):
        parsed({"delta": 0.1}, model=None)


def full_custom_trainer():
    return {"optimizer": {"name": "SGD", "lr": 0.01}, "eval_freq": 1, "eval_skip": 0, "eval_key": "mAP",
            "epochs": 1, "early_stopping_patience": 2, "scheduler": {"interval": "epoch"}}


@pytest.mark.parametrize("task, config, kwargs, message", [
    ("object_detection", {"delta": 0.1}, {}, "eval_func: missing; the task_type 'object_detection' has no metric "
                                              "of the engine's own: give Zorvat(..., eval_func=...) your function"),
    ("__custom__", {"delta": 0.1}, {"eval_func": accuracy},
     "loss_function_cls: missing; the task_type '__custom__' has no loss of the engine's own"),
    ("classification", {}, {}, "delta: missing; the 'compression' mode searches for a model within the metric "
                               "loss you accept, for example delta: 0.01 (or give a 'target' metric)"),
    ("classification", {"optimization": "latency"}, {}, "delta: missing; the 'latency' mode searches"),
])
def test_missing_evaluation_loss_or_goal(cwd, task, config, kwargs, message):
    # Each the user's to mend, refused as such (the evaluation and the loss used to be AssertionErrors, which a
    # run shows as "Ooops").
    with pytest.raises(ZUserError) as caught:
        parsed({"task_type": task, **config}, **kwargs)
    assert str(caught.value).startswith(message)


def test_a_task_type_outside_the_enumeration_is_a_value_error(cwd):
    with unchecked():
        conductor = prepared({"task_type": "detection", "delta": 0.1})
    with pytest.raises(ValueError):
        conductor.parse_task_type(model="reference")
    assert conductor.task_type is None


def test_quantization_defaults_delta_and_parses_the_layer_configuration(cwd):
    config = {"optimization": "quantization", "custom_compression": {"quantization_args": {}},
              "finetune_policy": {"loop_params": {"epochs": 1}}}
    conductor = parsed(config)
    assert conductor.config["delta"] == 0.0
    assert conductor.config["custom_compression"]["plan_type"] is QuantArgPlan
    assert "custom_compression" not in parsed({"optimization": "custom"}).config


@pytest.mark.parametrize("freq", [0, -1, 1.5, True, "2"])
def test_eval_freq_must_be_a_positive_integer(cwd, freq):
    with pytest.raises(ValueError) as caught:
        parsed({"delta": 0.1, "full_trainer": {"eval_freq": freq}})
    assert "'eval_freq' of 'full_trainer' must be a positive integer" in str(caught.value)


def test_the_input_checks_hold_under_python_O(tmp_path):
    """They check what the user handed in: switching assertions off must not let a run start without them."""
    script = textwrap.dedent("""
        import os
        from helpers.conductor_doubles import ScriptedFramework, ScriptedLoader
        from zorvat.conductor import Conductor
        assert False, "assertions are on"
        seen = []
        for config in ({}, {"task_type": "object_detection", "delta": 0.1}):
            c = Conductor(ScriptedFramework(), {}, "native", config)
            c.prepare_config()
            c.framework.initialize(c.config)
            try:
                c.parse_task_type(model="ref")
            except Exception as e:
                seen.append(str(e).split(";")[0])
        c = Conductor(ScriptedFramework(), {}, "native", {})
        c.config = {"full_trainer": {"eval_split": "test"}, "eval_split": "test"}
        for splits in ({"test": ScriptedLoader()}, {"train": ScriptedLoader()}):
            try:
                c.sanity_check(None, splits)
            except Exception as e:
                seen.append(str(e))
        print(seen)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(p) for p in sys.path if p]))
    run = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True, env=env,
                         cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == str([
        "delta: missing", "eval_func: missing",
        "data: 'train' keyword in data_split dict should be present; the splits given are 'test'",
        "full_trainer.eval_split: 'test' names no split of the data, which has 'train'; add that loader to the data "
        "or evaluate on one of these"])
