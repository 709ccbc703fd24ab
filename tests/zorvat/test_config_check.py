"""The check of a run configuration: configurations a user writes by mistake go
through run() and are refused as the user's error, naming the key, before the
reference is exported or anything trains; the engine's own defaults, written
back as a user's sections, pass."""
import argparse
import logging
import math
from types import SimpleNamespace

import pytest
import yaml

import zorvat.conductor
from helpers.hostile_driver import Hostile
from helpers.torch_data import small_cnn, xy_loader
from zorvat import console_log, job
from zorvat.conductor import Conductor, Task
from zorvat.core.forge.finetune_policy import LayerSizeFineTuner, StandardFineTuner
from zorvat.errors import ZUserError
from zorvat.plans import BsdPlan, BsgPlan, BspUniformPlan, BsqPlan, BscPlan, ConfigHelper, QuantArgPlan
from zorvat.plans.layerwise_config import CustomConfig
from zorvat.training import ExternalTrainingLoop
from zorvat_torch.framework import TorchFramework
from zorvat_torch.model import TorchModel


def splits():
    return {"train": xy_loader(), "test": xy_loader(seed=1)}


def cyclic():
    section = {}
    section["self"] = section
    return section


def deep():
    section = {}
    for _ in range(50_000):
        section = {"d": section}
    return section


QUANT = {"optimization": "quantization", "custom_compression": {"quantization_args": {}}}
MISSING = object()  # the key is left out of the configuration

# (configuration over {"delta": 0.05}, how the refusal begins: the key's path, or for a device or a mode the
# wording of the run's own lookup)
CASES = [
    ({"delta": math.nan}, "delta:"),
    ({"delta": -0.1}, "delta:"),
    ({"delta": "0.05"}, "delta:"),
    ({"delta": None}, "delta:"),
    ({"delta": 10 ** 400}, "delta:"),
    ({"delta": object()}, "delta:"),
    ({"delta_tol": math.nan}, "delta_tol:"),
    ({"delta_tol": -1}, "delta_tol:"),
    ({"full_trainer": {"epochs": -1}}, "full_trainer.epochs:"),
    ({"full_trainer": {"epochs": 1.5}}, "full_trainer.epochs:"),
    ({"full_trainer": {"optimizer": {"name": "SGD", "lr": math.nan}}}, "full_trainer.optimizer.lr:"),
    ({"full_trainer": {"optimizer": {"name": "SGD", "lr": "fast"}}}, "full_trainer.optimizer.lr:"),
    ({"full_trainer": {"optimizer": {"name": "Adamm", "lr": 0.1}}},
     "full_trainer.optimizer.name: Unknown optimizer 'Adamm'; did you mean 'Adam'?"),
    ({"full_trainer": {"optimizer": {"name": "SGD", "lr": 0.1, "momentum": -1}}},
     "full_trainer.optimizer.name: the optimizer SGD refuses these settings {'lr': 0.1, 'momentum': -1}"),
    ({"full_trainer": {"optimizer": {"name": "SGD", "lr": 0.1, "lr_decay": 0.1}}},
     "full_trainer.optimizer.lr_decay: SGD takes no argument 'lr_decay'"),
    ({"full_trainer": {"scheduler": {"name": "StepLR", "step_sise": 1, "interval": "epoch"}}},
     "full_trainer.scheduler.factory.step_sise: StepLR takes no argument 'step_sise'; did you mean 'step_size'?"),
    ({"full_trainer": {"scheduler": {"factory": {"name": "StepLR", "step_size": 1}, "triggers": {"after_n_epoch": 0}}}},
     "full_trainer.scheduler.triggers.after_n_epoch: 0 (int) is not allowed; give a whole number of at least 1"),
    ({"full_trainer": {"eval_split": "val"}}, "full_trainer.eval_split: 'val' names no split of the data, which has "
                                              "'train', 'test'"),
    ({"delta": MISSING}, "delta: missing; the 'compression' mode searches"),
    ({"bspu": {"low_ratio": 0.9, "high_ratio": 0.2}},
     "bspu.low_ratio: low_ratio 0.9 is above high_ratio 0.2: the search runs from low_ratio up to high_ratio"),
    ({"bspu": {"low_ratio": 0.9}}, "bspu.low_ratio: low_ratio 0.9 is above high_ratio 0.8"),
    ({"bsc": {"max_temperature": 0.01}}, "bsc.max_temperature: min_temperature 0.05 is above max_temperature 0.01"),
    ({"bsc": {"scaling": "evbmf"}}, "bsc.scaling: 'evbmf' cannot scale the cooking's blocks"),
    ({"bsc": {"scaling": "linaer"}}, "bsc.scaling: 'linaer' is not allowed; did you mean 'linear'?"),
    ({"full_trainer": {"epoch": 1}}, "full_trainer.epoch: unknown key; did you mean 'epochs'?"),
    ({"full_trainer": {"timer": "weekly"}}, "full_trainer.timer:"),
    ({"full_trainer": {"best_value": "less"}},
     "full_trainer.best_value: 'less' (str) is not allowed; use one of 'greater', 'lower'"),
    ({"full_trainer": {"best_value": "lower"}},  # judged so, the engine's accuracy would keep the worst models
     "full_trainer.best_value: 'lower' (str) is not allowed; the engine's accuracy grows as the model gets better"),
    ({"full_trainer": {"loss_function": "mse"}}, "full_trainer.loss_function:"),
    ({"full_trainer": {"scheduler": {"interval": "epoch", "factroy": {}}}}, "full_trainer.scheduler.factroy:"),
    # Each used to end in "Ooops": the fine-tuning's rate is half the full training's, and a scheduler steps
    # on its interval.
    ({"full_trainer": {"optimizer": {"name": "Adam"}}}, "full_trainer.optimizer.lr: missing; the fine-tuning"),
    ({"full_trainer": {"scheduler": {"name": "StepLR", "step_size": 1}}},
     "full_trainer.scheduler.interval: missing; a scheduler steps per 'epoch', 'iteration' or 'eval'"),
    ({"finetune_policy": {"loop_params": {"scheduler": {"name": "StepLR", "step_size": 1, "interval": "weekly"}}}},
     "finetune_policy.loop_params.scheduler.interval: 'weekly' (str) is not allowed"),
    ({"full_trainer": cyclic()}, "full_trainer.self: unknown key"),
    ({"finetune_policy": {"loop_params": {"epochs": "x"}}}, "finetune_policy.loop_params.epochs:"),
    ({"optimisation": "latency"}, "optimisation: unknown key; did you mean 'optimization'?"),
    ({"eval_split": "test"}, "eval_split: unknown key at the top level; did you mean 'full_trainer.eval_split'?"),
    ({"optimization": "Compression"}, "Unknown 'optimization' value Compression; did you mean 'compression'?"),
    ({"task_type": None}, "task_type:"),
    ({"level": 2 ** 63}, "level:"),
    ({"model_name": math.nan}, "model_name:"),
    ({"device": "cuda"}, "Only device string value 'cpu' or 'gpu' is recognized"),
    ({"external_training_loop": "yes"}, "external_training_loop:"),
    # The loop's own methods write these entries before each training: missing, they used to end in "Ooops".
    ({"external_training_loop": ExternalTrainingLoop(print, {"epochs": 1})},
     "external_training_loop.train_args: no entry 'validation', into which the engine writes whether your function "
     "evaluates the model (True or False) before each training; add it to the arguments you give "
     "ExternalTrainingLoop (such as \"validation\": False), or override modify_args_for_validation in a subclass of it"),
    ({"external_training_loop": ExternalTrainingLoop(print, argparse.Namespace(validation=True))},
     "external_training_loop.train_args: no entry 'epochs', into which the engine writes how many epochs it trains"),
    ({"external_training_loop": ExternalTrainingLoop(print, [("epochs", 1), ("validation", True)])},
     "external_training_loop.train_args: [('epochs', 1), ('validation', True)] (list) is not allowed; give the "
     "arguments of your training function as a dict or an argparse.Namespace"),
    ({"console_level": "loud"}, "console_level: 'loud' (str) is not allowed; give a logging level"),
    ({"profiler_batch_size": 10 ** 9}, "profiler_batch_size:"),
    ({"profiler_batch_size": -4}, "profiler_batch_size:"),
    ({"bsd": {"cp_rank_estimator": -3}}, "bsd.cp_rank_estimator:"),
    ({"bsd": {"tucker_rank_estimator": "evbfm"}}, "bsd.tucker_rank_estimator: 'evbfm' is not allowed; did you mean 'evbmf'?"),
    ({"bsd": {"protected_layers_ratio": 1.5}}, "bsd.protected_layers_ratio:"),
    ({"bspu": {"hihg_ratio": 0.5}}, "bspu.hihg_ratio: unknown key; did you mean 'high_ratio'?"),
    ({"export": "onnx"}, "export:"),
    ({"export": {"format": "jit", "kwargs": {"batch_szie": 2}}}, "export.kwargs.batch_szie: unknown key"),
    ({"export": {"format": "onxx"}}, "export.format: 'onxx' is not allowed; did you mean 'onnx'?"),
    ({"export": {"format": "onnx", "kwargs": {"resolutions": [[0, -3]]}}}, "export.kwargs.resolutions: [[0, -3]] cannot"),
    ({"export": {"format": "onnx", "kwargs": {"precision": "fp8"}}}, "export.kwargs.precision: 'fp8' cannot be used"),
    ({"export": {"format": "onnx", "kwargs": {"opset_version": 99}}}, "export.kwargs.opset_version: 99 cannot be used"),
    ({"export": {"format": "onnx", "kwargs": {"opset_versoin": 17}}},
     "export.kwargs.opset_versoin: unknown key; did you mean 'opset_version'?"),
    ({"export": {"format": "jit", "kwargs": {"batch_size": 10 ** 9}}}, "export.kwargs.batch_size: 1000000000 (int)"),
    ({"optimization": "quantization"}, "custom_compression: missing; the 'quantization' mode"),
    ({"optimization": "custom"}, "custom_compression: missing; the 'custom' mode"),
    ({**QUANT, "custom_compression": "layers.yaml"}, "custom_compression:"),
    ({**QUANT, "custom_compression": {"quantization_args": {"bogus": 1}}}, "custom_compression.quantization_args.bogus:"),
    ({**QUANT, "custom_compression": {"quantization_args": {"skip_layers": ["a"]}}},
     "custom_compression.quantization_args.skip_layers[0]: 'a' (str) is not allowed"),
    ({"optimization": "custom", "custom_compression": {"layers": {"00": {"operator": "tucker", "params": {}}}}},
     "custom_compression.layers['00']: the model has no layer of that name; did you mean '0'?"),
    ({**QUANT, "custom_compression": {"layers": {"0": {"precision": 4}}}}, "custom_compression.layers['0'].precision:"),
    ({**QUANT, "custom_compression": {"layers": {"0": {"operator": "tuker"}}}},
     "custom_compression.layers['0'].operator: 'tuker' is not allowed; did you mean 'tucker'?"),
    ({**QUANT, "custom_compression": {"layers": {"0": {"operator": "tucker", "params": {"rank": 0}}}}},
     "custom_compression.layers['0'].params.rank:"),
    ({**QUANT, "finetune_policy": {"kwargs": {"threshold": 0.0}}},
     "finetune_policy.kwargs.threshold: unknown key: StandardFineTuner takes no keyword arguments"),
]


def case_ids(cases):
    return [expected.split(":")[0] + f"-{i}" for i, (_, expected) in enumerate(cases)]


def assert_refused_before_anything_runs(update, expected, tmp_path, caplog):
    config = {"delta": 0.05, "export": {"format": "onnx", "kwargs": {"root_path": str(tmp_path)}}}
    config.update(update)
    config = {key: value for key, value in config.items() if value is not MISSING}
    with caplog.at_level(logging.INFO):
        assert job.Zorvat(TorchFramework(), splits(), small_cnn(), config).run(dryrun=True) is None
    refusals = [r.msg for r in caplog.records if r.name == "zorvat.job" and r.levelno == logging.ERROR]
    assert len(refusals) == 1 and isinstance(refusals[0], ZUserError), refusals
    assert str(refusals[0]).startswith(expected), str(refusals[0])
    shown = [r.getMessage() for r in caplog.records if r.name == "zorvat.conductor"]
    assert "Trying forward passes on training data..." not in shown  # nothing trained
    assert list(tmp_path.iterdir()) == []  # nothing exported


@pytest.mark.parametrize("update, expected", CASES, ids=case_ids(CASES))
def test_a_bad_configuration_is_refused_before_anything_runs(update, expected, tmp_path, caplog):
    assert_refused_before_anything_runs(update, expected, tmp_path, caplog)


# An operator entry without "params" used to stop the run deep inside with KeyError: 'params'.
LAYER_CASES = [
    ({"optimization": "custom", "custom_compression": {"layers": {"0": {"operator": "tucker"}}}},
     "custom_compression.layers['0'].params: missing; an entry of the operator 'tucker' needs its parameters: "
     "a mapping of any of 'rank', "),
    ({**QUANT, "custom_compression": {"layers": {"5": {}, "0": {"operator": "lsq"}}}},
     "custom_compression.layers['0'].params: missing; an entry of the operator 'lsq' needs its parameters: "
     "a mapping of any of 'wbits', 'abits', "),
]


@pytest.mark.parametrize("update, expected", LAYER_CASES, ids=case_ids(LAYER_CASES))
def test_an_operator_entry_without_its_parameters_is_refused_naming_the_layer(update, expected, tmp_path, caplog):
    assert_refused_before_anything_runs(update, expected, tmp_path, caplog)


def test_a_per_layer_entry_without_parameters_in_a_yaml_file_is_refused_the_same_way(tmp_path):
    path = tmp_path / "zorvat.yaml"
    path.write_text("optimization: quantization\ndelta: 0.05\ncustom_compression:\n  layers:\n"
                    "    '0': {operator: lsq}\n")
    with pytest.raises(ZUserError, match=r"^custom_compression\.layers\['0'\]\.params: missing; an entry"):
        Conductor(TorchFramework(), splits(), small_cnn(), str(path)).prepare_config()


# Formats and dynamic axes that used to reach the exporter after the reference had trained.
UNWRITABLE = "TFLite needs TensorFlow, which this PyTorch binding does not use; use one of 'onnx', 'jit', 'native', 'kvorx'"
DYNAMIC_FORMS = "give a text of the letters of 'bchw' (the dynamic input axes), optionally followed by '_o'"
EXPORT_CASES = [
    ({"export": {"format": "tflite"}}, "export.format: 'tflite' (str) is not allowed; " + UNWRITABLE),
    ({"export": {"format": ["onnx", "tflite"]}}, "export.format: 'tflite' (str) is not allowed; " + UNWRITABLE),
    ({"export": {"format": "pkl"}}, "export.format: 'pkl' (str) is not allowed; use one of 'onnx', 'jit', 'native', "
                                    "'kvorx'; the model's .pkl copy is written beside every export"),
    ({"export": {"format": "onnx", "kwargs": {"dynamic_input": 3}}},
     "export.kwargs.dynamic_input: 3 cannot be used by the onnx export: dynamic_input 3 (int) is not a text: " + DYNAMIC_FORMS),
    ({"export": {"format": "onnx", "kwargs": {"dynamic_input": ["b", "h"]}}},
     "export.kwargs.dynamic_input: ['b', 'h'] cannot be used by the onnx export: dynamic_input ['b', 'h'] (list) is not a text"),
    ({"export": {"format": "onnx", "kwargs": {"dynamic_input": "bxy"}}},
     "export.kwargs.dynamic_input: 'bxy' cannot be used by the onnx export: dynamic_input 'bxy' names unknown axes "
     "['x', 'y']: " + DYNAMIC_FORMS),
    ({"export": {"format": ["jit", "kvorx"], "kwargs": {"dynamic_input": "BCHW"}}},
     "export.kwargs.dynamic_input: 'BCHW' cannot be used by the kvorx export"),
    ({"export": {"format": "onnx"}, "onnx_dynamic_input": "b_0"},
     "onnx_dynamic_input: 'b_0' cannot be used by the onnx export"),
]


@pytest.mark.parametrize("update, expected", EXPORT_CASES, ids=case_ids(EXPORT_CASES))
def test_an_export_the_framework_cannot_write_is_refused_before_anything_runs(update, expected, tmp_path, caplog):
    export = update["export"]
    export = {**export, "kwargs": {**export.get("kwargs", {}), "root_path": str(tmp_path)}}
    assert_refused_before_anything_runs({**update, "export": export}, expected, tmp_path, caplog)


def alias_bomb(levels=9, width=10, under="full_trainer:\n  optimizer:\n    name: SGD\n    momentum: "):
    """A few hundred bytes whose aliases expand to width ** levels values."""
    lines = ["a0: &a0 [1]"]
    for level in range(1, levels + 1):
        lines.append(f"a{level}: &a{level} [" + ", ".join([f"*a{level - 1}"] * width) + "]")
    return "\n".join(lines) + "\n" + under + f"*a{levels}\n"


@pytest.mark.parametrize("content, problem", [
    (alias_bomb().encode(), ", line 7, column 5: its aliases expand to more than 1000000 values"),
    (("delta: 0.05\nbsd: &s\n  rank: *s\n").encode(), ", line 2, column 6: an alias refers to a value that holds it"),
    (b"delta: 0.05\nmodel_name: caf\xe9\n", ", line 2, column 16: byte 0xe9 is not UTF-8 text"),
    (b"delta: 0.05\nbsd: [1, 2\n", ", line 3, column 1: while parsing a flow sequence: expected ',' or ']'"),
    (b"delta: 0.05\n\tlevel: 2\n", ", line 2, column 1: while scanning for the next token: found character '\\t' that cannot "),
    (b"delta: !!python/object:os.system 1\n", ", line 1, column 8: could not determine a constructor"),
    # after an edit further down: YAML itself would keep the second without a word
    (b"delta: 0.05\nfull_trainer:\n  epochs: 1\ndelta: 0.5\n",
     ", line 4, column 1: the key 'delta' is given twice, on line 1 and on line 4; keep one of them"),
    (b"delta: 0.05\nfull_trainer:\n  epochs: 1\n  eval_skip: 0\n  epochs: 2\n",
     ", line 5, column 3: the key 'epochs' is given twice, on line 3 and on line 5; keep one of them"),
    (b"delta: 0.05\nbsd: {rank: 1, 'rank': 2}\n", ", line 2, column 16: the key 'rank' is given twice"),
])
def test_a_yaml_file_that_cannot_be_read_is_refused_at_once_naming_the_file_and_line(tmp_path, content, problem):
    path = tmp_path / "config.yaml"
    path.write_bytes(content)
    with pytest.raises(ZUserError) as refused:
        Conductor(TorchFramework(), splits(), small_cnn(), str(path)).prepare_config()
    assert str(refused.value).startswith(f"'{path}'{problem}"), str(refused.value)


def test_a_per_layer_yaml_file_is_read_with_the_same_bounds(tmp_path):
    path = tmp_path / "layers.yaml"
    path.write_text(alias_bomb(under="custom_compression:\n  layers:\n    '0': {params: {rank: "))
    path.write_text(path.read_text().rstrip() + "}}\n")
    with pytest.raises(ZUserError, match="its aliases expand to more than"):
        CustomConfig(reference_model=None).load(str(path))


def test_a_yaml_nan_delta_is_refused(tmp_path):
    path = tmp_path / "config.yaml"
    path.write_text("delta: .nan\n")
    with pytest.raises(ZUserError, match=r"^delta: nan \(float\) is not allowed; give a finite number of at least 0$"):
        Conductor(TorchFramework(), splits(), small_cnn(), str(path)).prepare_config()


def test_a_model_class_without_exports_is_named_for_what_it_lacks():
    framework = SimpleNamespace(mdl_cls=type("BareModel", (), {}))
    conductor = Conductor(framework, {}, "native", {"delta": 0.05, "export": {"format": ["jit"]}})
    with pytest.raises(ZUserError) as caught:
        conductor.prepare_config()
    assert str(caught.value) == ("export.format: 'jit' (str) is not allowed; the framework's model class BareModel "
                                 "offers no export format: it has no export_to_<format> method")


@pytest.mark.parametrize("key", ["delta", "level", "full_trainer", "bsd", "custom_compression", "export"])
def test_an_object_whose_every_operation_raises_is_refused_by_its_key(key):
    # Not through run(): the run's debug line of the configuration cannot print it either.
    with pytest.raises(ZUserError, match="^" + key + r": <Hostile object> \(Hostile\) is not allowed"):
        prepared({"delta": 0.05, "optimization": "quantization", key: Hostile()})


def test_a_section_nested_deeper_than_the_interpreter_can_print_is_refused_by_its_first_key():
    with pytest.raises(ZUserError, match=r"^bsd\.d: unknown key"):
        prepared({"delta": 0.05, "bsd": deep()})


def prepared(config):
    # A configuration's console level is set by its preparation; only run() puts it back, so the
    # console of the tests after this one is put back here.
    root = console_log.getLogger()
    before = console_log.get_console_level(root)
    try:
        conductor = Conductor(TorchFramework(), splits(), small_cnn(), config)
        conductor.prepare_config()
    finally:
        console_log.set_console_level(root, before)
    return conductor


class LoopOfItsOwnLayout(ExternalTrainingLoop):
    def modify_args_for_validation(self, args, validation):
        return args

    def modify_args_for_epochs(self, args, epochs):
        args["passes"] = epochs
        return args


@pytest.mark.parametrize("update", [
    *({"export": {"format": fmt}} for fmt in ("onnx", "jit", "native", "kvorx")),
    *({"export": {"format": ["onnx", "jit", "native", "kvorx"], "kwargs": {"dynamic_input": axes}}}
      for axes in ("b", "bchw", "bchw_o", "hw", "_o", "", None)),
    {"export": {"format": "onnx"}, "onnx_dynamic_input": "bc"},
    {"full_trainer": {"optimizer": {"type": "Adam", "lr": 0.001}}},
    {"full_trainer": {"optimizer": {"name": "Adam"}}, "finetune_policy": {"loop_params": {"optimizer": {
        "name": "SGD", "lr": 0.01}}}},
    *({**QUANT, "custom_compression": {"layers": {"0": entry}}}
      for entry in ({}, {"precision": 8}, {"params": {"wbits": 4}}, {"operator": "tucker", "params": {}},
                    {"operator": "lsq", "params": {"wbits": 8, "abits": 8}})),
    # An own loop's arguments as its methods read them: the entries they write, or methods of its own.
    {"external_training_loop": ExternalTrainingLoop(print, {"epochs": 1, "validation": False})},
    {"external_training_loop": ExternalTrainingLoop(print, argparse.Namespace(epochs=1, validation=False))},
    {"external_training_loop": LoopOfItsOwnLayout(print, {"passes": 1})},
])
def test_the_export_formats_axes_per_layer_and_optimizer_forms_a_user_may_write_pass(update):
    prepared({"delta": 0.05, **update})


@pytest.mark.parametrize("mode", ["compression", "latency", "quantization", "custom"])
@pytest.mark.parametrize("task", [t.value for t in Task])
def test_every_mode_and_task_type_passes_with_its_defaults(mode, task):
    config = {"delta": 0.05, "optimization": mode, "task_type": task}
    if mode in ("quantization", "custom"):
        config["custom_compression"] = {"quantization_args": {}} if mode == "quantization" else {"layers": {}}
    assert prepared(config).config["optimization"] == mode


def test_the_engine_defaults_written_back_as_the_users_sections_pass():
    """The training sections the conductor completes, every plan's defaults and
    every operator's defaults name only keys the check knows."""
    conductor = prepared({"delta": 0.05})
    conductor.framework.initialize(conductor.config)
    conductor.parse_task_type(model=conductor.framework.parse_model(conductor.native_model, conductor.config))
    completed = conductor.config
    config = {"delta": 0.05, "full_trainer": completed["full_trainer"], "finetune_policy": completed["finetune_policy"],
              "export": completed["export"]}
    probe = {"target": 0.0}
    for plan in (BsdPlan, BscPlan, BspUniformPlan, BsgPlan, BsqPlan):
        bare = plan.__new__(plan)
        config[bare.name] = bare.make_specific_config(dict(probe))
    layers = {f"layer{i}": {"operator": op, "params": dict(params)}
              for i, (op, params) in enumerate(ConfigHelper.defaults.items()) if op != "abscale"}
    # the two forms, one at a time: a section holds one of them
    for custom in ({"layers": layers}, {"quantization_args": dict(QuantArgPlan.default_args)}):
        prepared({**config, "custom_compression": custom})


def test_a_tucker_rank_beyond_the_layer_is_warned_with_the_layer_and_its_size(caplog):
    model = TorchFramework().parse_model(small_cnn(), {})
    section = {"layers": {"0": {"operator": "tucker", "params": {"rank": [64, 1]}},
                          "5": {"operator": "svd", "params": {"rank": 64}}}}
    with caplog.at_level(logging.WARNING, logger="zorvat.plans.layerwise_config"):
        CustomConfig(reference_model=model).parse(section)
    lines = [r.getMessage() for r in caplog.records if r.name == "zorvat.plans.layerwise_config"]
    assert len(lines) == 1 and lines[0].startswith(
        "custom_compression.layers['0']: the tucker rank [64, 1] is larger than the layer (4 output and 1 input channels)")


def test_nan_training_images_are_refused_before_anything_trains(tmp_path, caplog):
    data = splits()
    data["train"].dataset.tensors[0][0, 0, 0, 0] = math.nan
    config = {"delta": 0.05, "export": {"format": "onnx", "kwargs": {"root_path": str(tmp_path)}}}
    with caplog.at_level(logging.INFO):
        assert job.Zorvat(TorchFramework(), data, small_cnn(), config).run(dryrun=True) is None
    refusals = [r.msg for r in caplog.records if r.name == "zorvat.job" and r.levelno == logging.ERROR]
    assert len(refusals) == 1 and isinstance(refusals[0], ZUserError)
    # Nothing is read ahead with the cache off: the first batch's check names the sample.
    assert str(refusals[0]) == ("data_splits['train']: sample 0 holds NaN or infinite values (1 of the {} samples of "
                                "its first batch do: 0), and a model trained on them learns nothing: mend or leave "
                                "out those samples".format(data["train"].batch_size))
    shown = [r.getMessage() for r in caplog.records if r.name == "zorvat.conductor"]
    assert "...Success" not in shown and list(tmp_path.iterdir()) == []


def test_a_runs_console_level_holds_while_it_runs_and_ends_with_it(tmp_path, monkeypatch):
    root = console_log.getLogger()
    before = console_log.get_console_level(root)
    during = []
    showtime = Conductor.showtime

    def watched(self, *args, **kwargs):
        try:
            return showtime(self, *args, **kwargs)
        finally:
            during.append(console_log.get_console_level(root))

    monkeypatch.setattr(Conductor, "showtime", watched)
    config = {"delta": 0.05, "console_level": "warning", "export": {"format": "onnx",
                                                                       "kwargs": {"root_path": str(tmp_path)}}}
    job.Zorvat(TorchFramework(), splits(), small_cnn(), config).run(dryrun=True)
    assert during == [logging.WARNING] and console_log.get_console_level(root) == before


# Every key of the README's "Configuration keys" and "Training" tables, with a value it takes and one it refuses:
# (key, configuration over {"delta": 0.05} that passes, one that is refused, how the refusal begins). A refusal
# names the key, the value and what the key takes.
QUANT_ARGS = "custom_compression.quantization_args."
KEYS = [
    ("optimization", {"optimization": "latency"}, {"optimization": "pruning"},
     "Unknown 'optimization' value pruning; use one of 'latency', 'custom', 'quantization', 'compression'"),
    ("delta", {"delta": 0.02}, {"delta": -0.1}, "delta: -0.1 (float) is not allowed; give a finite number of at least 0"),
    ("delta_tol", {"delta_tol": 0.2}, {"delta_tol": "a lot"}, "delta_tol: 'a lot' (str) is not allowed"),
    ("device", {"device": "Cpu"}, {"device": "cuda"}, "Only device string value 'cpu' or 'gpu' is recognized"),
    ("model_name", {"model_name": "digits"}, {"model_name": 7}, "model_name: 7 (int) is not allowed; give a text"),
    ("task_type", {"task_type": "segmentation"}, {"task_type": "detection"},
     "task_type: 'detection' is not allowed; did you mean 'object_detection'?"),
    ("level", {"level": 2}, {"level": 3}, "level: 3 (int) is not allowed; give a whole number in [1, 2]"),
    ("level of a segmentation", {"task_type": "segmentation", "level": 1},
     {"task_type": "segmentation", "level": 2},
     "level: 2 (int) is not allowed; the 'segmentation' task searches at level 1 only"),
    ("include_linear_layer", {"include_linear_layer": False}, {"include_linear_layer": "no"},
     "include_linear_layer: 'no' (str) is not allowed; give true or false"),
    ("deepsearch", {"deepsearch": True}, {"deepsearch": 1}, "deepsearch: 1 (int) is not allowed; give true or false"),
    ("bn_fusion", {"bn_fusion": True}, {"bn_fusion": None}, "bn_fusion: None (NoneType) is not allowed"),
    ("export", {"export": {"format": ["onnx", "native"]}}, {"export": {"format": ["onnx", "h5"]}},
     "export.format: 'h5' (str) is not allowed; use one of 'onnx', 'jit', 'native', 'kvorx'"),
    ("export.kwargs", {"export": {"kwargs": {"opset_version": 17, "do_constant_folding": False}}},
     {"export": {"kwargs": {"input_names": ["x"]}}},
     "export.kwargs.input_names: the onnx export sets this option of torch.onnx.export itself"),
    ("onnx_<name>", {"export": {"format": ["onnx", "native"]}, "onnx_opset_version": 17},
     {"export": {"format": ["onnx", "native"]}, "onnx_opset_versoin": 17},
     "onnx_opset_versoin: unknown key; did you mean 'opset_version'?"),
    ("onnx_<name> without onnx", {"onnx_opset_version": 17},
     {"export": {"format": "native"}, "onnx_opset_version": 17},
     "onnx_opset_version: the run writes no 'onnx' export (export.format is 'native')"),
    ("custom_compression", {**QUANT}, {**QUANT, "custom_compression": {"quantization_args": {}, "layers": {}}},
     "custom_compression: holds both 'layers' and 'quantization_args'; give one of the two forms"),
    ("profiler_batch_size", {"profiler_batch_size": 8}, {"profiler_batch_size": 0},
     "profiler_batch_size: 0 (int) is not allowed; give a whole number in [1, 4096]"),
    ("external_training_loop", {"external_training_loop": None}, {"external_training_loop": "mine"},
     "external_training_loop: 'mine' (str) is not allowed"),
    ("use_horovod", {"use_horovod": False}, {"use_horovod": "no"}, "use_horovod: 'no' (str) is not allowed"),
    ("console_level", {"console_level": "error"}, {"console_level": "quiet"},
     "console_level: 'quiet' (str) is not allowed; give a logging level"),
    # the training tables
    ("full_trainer.optimizer", {"full_trainer": {"optimizer": {"name": "Adam", "lr": 1e-3}}},
     {"full_trainer": {"optimizer": {"name": "Adam", "lr": 0}}}, "full_trainer.optimizer.lr: 0 (int) is not allowed"),
    ("full_trainer.eval_func", {"full_trainer": {"eval_func": len}}, {"full_trainer": {"eval_func": "accuracy"}},
     "full_trainer.eval_func: 'accuracy' (str) is not allowed; give a function"),
    ("full_trainer.eval_key", {"full_trainer": {"eval_key": "acc"}}, {"full_trainer": {"eval_key": 1}},
     "full_trainer.eval_key: 1 (int) is not allowed; give a text"),
    ("full_trainer.epochs", {"full_trainer": {"epochs": 4}}, {"full_trainer": {"epochs": 0}},
     "full_trainer.epochs: 0 (int) is not allowed; give a whole number of at least 1"),
    ("full_trainer.eval_freq", {"full_trainer": {"eval_freq": 2}}, {"full_trainer": {"eval_freq": 0}},
     "full_trainer.eval_freq: 0 (int) is not allowed"),
    ("full_trainer.eval_skip", {"full_trainer": {"eval_skip": 0}}, {"full_trainer": {"eval_skip": -1}},
     "full_trainer.eval_skip: -1 (int) is not allowed"),
    ("full_trainer.early_stopping_patience", {"full_trainer": {"early_stopping_patience": 2}},
     {"full_trainer": {"early_stopping_patience": 1.5}}, "full_trainer.early_stopping_patience: 1.5 (float)"),
    ("full_trainer.scheduler", {"full_trainer": {"scheduler": {"name": "StepLR", "step_size": 1, "interval": "eval"}}},
     {"full_trainer": {"scheduler": {"name": "StepLR", "step_size": 1, "interval": "step"}}},
     "full_trainer.scheduler.interval: 'step' (str) is not allowed"),
    ("full_trainer.eval_split", {"full_trainer": {"eval_split": "train"}}, {"full_trainer": {"eval_split": 3}},
     "full_trainer.eval_split: 3 (int) is not allowed; give a text"),
    ("full_trainer.timer", {"full_trainer": {"timer": "epoch"}}, {"full_trainer": {"timer": "weekly"}},
     "full_trainer.timer: 'weekly' (str) is not allowed; use one of 'iteration', 'epoch', 'both'"),
    ("full_trainer.checkpoint", {"full_trainer": {"checkpoint": 2}}, {"full_trainer": {"checkpoint": 0}},
     "full_trainer.checkpoint.frequency: 0 (int) is not allowed"),
    ("full_trainer.ema", {"full_trainer": {"ema": {"decay_rate": 0.999}}}, {"full_trainer": {"ema": {"decay_rate": 2}}},
     "full_trainer.ema.decay_rate: 2 (int) is not allowed"),
    ("finetune_policy.type", {"finetune_policy": {"type": "StandardFineTuner"}},
     {"finetune_policy": {"type": "Standard"}},
     "finetune_policy.type: 'Standard' is not allowed; did you mean 'StandardFineTuner'?"),
    ("finetune_policy.type as a class", {"finetune_policy": {"type": LayerSizeFineTuner}},
     {"finetune_policy": {"type": int}},
     "finetune_policy.type: <class 'int'> (type) is not allowed; give the name of a fine-tuning policy"),
    ("finetune_policy.kwargs", {"finetune_policy": {"type": "LayerSizeFineTuner", "kwargs": {"threshold": 0.3}}},
     {"finetune_policy": {"type": "LayerSizeFineTuner", "threshold": 0.3}},
     "finetune_policy.threshold: unknown key here; LayerSizeFineTuner takes it among its kwargs: did you mean "
     "'finetune_policy.kwargs.threshold'?"),
    ("finetune_policy.kwargs of another policy", {"finetune_policy": {"type": StandardFineTuner}},
     {"finetune_policy": {"type": StandardFineTuner, "kwargs": {"threshold": 0.3}}},
     "finetune_policy.kwargs.threshold: unknown key: StandardFineTuner takes no keyword arguments"),
    ("finetune_policy.loop_params", {"finetune_policy": {"loop_params": {"epochs": 1}}},
     {"finetune_policy": {"loop_params": {"epochs": 0}}}, "finetune_policy.loop_params.epochs: 0 (int)"),
    # the search sections
    ("bsd.ab_pattern", {"bsd": {"ab_pattern": "ba"}}, {"bsd": {"ab_pattern": "abc"}},
     "bsd.ab_pattern: 'abc' is not allowed; did you mean 'ab'? (one of '', 'a', 'b', 'ab', 'ba')"),
    ("bsd.layer_getter_pattern", {"bsd": {"layer_getter_pattern": "g_il_not"}},
     {"bsd": {"layer_getter_pattern": "zz_qq"}},
     "bsd.layer_getter_pattern: 'zz_qq' is not allowed: 'zz' is no token of a layer getter pattern; give tokens of"),
    # Tucker, CP and SVD take no grouped convolution: a factorisation search over one used to stop at its first step.
    ("bsd.layer_getter_pattern with grouped convolutions", {"bsd": {"layer_getter_pattern": "g_il_not"}},
     {"bsd": {"layer_getter_pattern": "g_ig_il"}},
     "bsd.layer_getter_pattern: 'g_ig_il' is not allowed: 'ig' selects grouped convolutions, which no "
     "factorisation takes (Tucker and CP need groups=1); leave 'ig' out"),
    ("bsd.tucker_rank_estimator", {"bsd": {"tucker_rank_estimator": 0.5}}, {"bsd": {"tucker_rank_estimator": 1.5}},
     "bsd.tucker_rank_estimator: 1.5 (float) is not allowed"),
    ("bsd.cp_rank_estimator", {"bsd": {"cp_rank_estimator": "evbmf"}}, {"bsd": {"cp_rank_estimator": 0}},
     "bsd.cp_rank_estimator: 0 (int) is not allowed"),
    ("bsd.rank_multiple", {"bsd": {"rank_multiple": 4}}, {"bsd": {"rank_multiple": 0}}, "bsd.rank_multiple: 0 (int)"),
    ("bsd.protected_layers_ratio", {"bsd": {"protected_layers_ratio": 0.0}}, {"bsd": {"protected_layers_ratio": -0.1}},
     "bsd.protected_layers_ratio: -0.1 (float) is not allowed; give a finite number in [0, 1]"),
    ("bsd.compression_rate_threshold", {"bsd": {"compression_rate_threshold": 0.1}},
     {"bsd": {"compression_rate_threshold": 5}}, "bsd.compression_rate_threshold: 5 (int) is not allowed"),
    ("bsc.temperature_resolution", {"bsc": {"temperature_resolution": 127}}, {"bsc": {"temperature_resolution": 0}},
     "bsc.temperature_resolution: 0 (int) is not allowed"),
    ("bsc.min_temperature", {"bsc": {"min_temperature": 0.2}}, {"bsc": {"min_temperature": -0.2}},
     "bsc.min_temperature: -0.2 (float) is not allowed"),
    ("bsc.max_temperature", {"bsc": {"max_temperature": 0.8}}, {"bsc": {"max_temperature": 1.2}},
     "bsc.max_temperature: 1.2 (float) is not allowed"),
    ("bsc.scaling", {"bsc": {"scaling": "sigmoid"}}, {"bsc": {"scaling": "log"}},
     "bsc.scaling: 'log' (str) is not allowed; use one of 'same', 'uniform', 'linear', 'exp', 'sigmoid'"),
    ("bsc.rank_multiple", {"bsc": {"rank_multiple": 1}}, {"bsc": {"rank_multiple": "2"}}, "bsc.rank_multiple: '2'"),
    ("bsc.compression_rate_threshold", {"bsc": {"compression_rate_threshold": 0}},
     {"bsc": {"compression_rate_threshold": math.inf}}, "bsc.compression_rate_threshold: inf (float)"),
    ("bspu.steps", {"bspu": {"steps": 7}}, {"bspu": {"steps": 0}}, "bspu.steps: 0 (int) is not allowed"),
    ("bspu.low_ratio", {"bspu": {"low_ratio": 0.0}}, {"bspu": {"low_ratio": -0.5}}, "bspu.low_ratio: -0.5 (float)"),
    ("bspu.high_ratio", {"bspu": {"high_ratio": 0.95}}, {"bspu": {"high_ratio": 1.5}}, "bspu.high_ratio: 1.5 (float)"),
    ("bspu.method", {"bspu": {"method": "random"}}, {"bspu": {"method": "l3_norm"}},
     "bspu.method: 'l3_norm' is not allowed; did you mean 'l2_norm'? (one of 'random', 'slice', 'l1_norm', "
     "'l2_norm')"),
    ("bspu.layer_getter_pattern", {"bspu": {"layer_getter_pattern": "g_not"}}, {"bspu": {"layer_getter_pattern": 3}},
     "bspu.layer_getter_pattern: 3 (int) is not allowed; give tokens of 'g', 'il', "),
    ("bspu.multiple", {"bspu": {"multiple": 4}}, {"bspu": {"multiple": -2}}, "bspu.multiple: -2 (int)"),
    ("bspu.compression_rate_threshold", {"bspu": {"compression_rate_threshold": 0.05}},
     {"bspu": {"compression_rate_threshold": "low"}}, "bspu.compression_rate_threshold: 'low' (str)"),
    # the quantization rules
    ("quantize_conv11", {**QUANT, "custom_compression": {"quantization_args": {"quantize_conv11": True}}},
     {**QUANT, "custom_compression": {"quantization_args": {"quantize_conv11": "yes"}}},
     QUANT_ARGS + "quantize_conv11: 'yes' (str) is not allowed; give true or false"),
    ("quantize_group", {**QUANT, "custom_compression": {"quantization_args": {"quantize_group": True}}},
     {**QUANT, "custom_compression": {"quantization_args": {"quantize_group": 0}}},
     QUANT_ARGS + "quantize_group: 0 (int) is not allowed"),
    ("skip_layers", {**QUANT, "custom_compression": {"quantization_args": {"skip_layers": [1, 2]}}},
     {**QUANT, "custom_compression": {"quantization_args": {"skip_layers": [-1]}}},
     QUANT_ARGS + "skip_layers[0]: -1 (int) is not allowed"),
    ("skip_layers_ratio", {**QUANT, "custom_compression": {"quantization_args": {"skip_layers_ratio": 0.5}}},
     {**QUANT, "custom_compression": {"quantization_args": {"skip_layers_ratio": 1.5}}},
     QUANT_ARGS + "skip_layers_ratio: 1.5 (float) is not allowed"),
]


@pytest.mark.parametrize("key, good, bad, refusal", KEYS, ids=[k[0] for k in KEYS])
def test_each_documented_key_takes_its_values_and_refuses_a_bad_one_by_name(key, good, bad, refusal):
    prepared({"delta": 0.05, **good})
    with pytest.raises(ZUserError) as refused:
        prepared({"delta": 0.05, **bad})
    assert str(refused.value).startswith(refusal), str(refused.value)


def test_a_skipped_position_the_model_lacks_is_refused_before_anything_trains(tmp_path, caplog):
    # It needs the model's graph: refused with the model's checks, before the interface test and any export.
    config = {"delta": 0.05, "export": {"kwargs": {"root_path": str(tmp_path)}}, **QUANT,
              "custom_compression": {"quantization_args": {"skip_layers": [0, 99]}}}
    with caplog.at_level(logging.INFO):
        assert job.Zorvat(TorchFramework(), splits(), small_cnn(), config).run(dryrun=True) is None
    refusals = [r.msg for r in caplog.records if r.name == "zorvat.job" and r.levelno == logging.ERROR]
    assert len(refusals) == 1 and isinstance(refusals[0], ZUserError), refusals
    assert str(refusals[0]) == ("custom_compression.quantization_args.skip_layers[1]: 99 is not a position of the "
                                "model: its graph has 1 layer the rules count, at position 0")
    assert not any(r.name.startswith("zorvat.validation") for r in caplog.records)  # no interface test trained
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("as_file", [False, True])
def test_the_console_level_governs_every_line_of_its_run(tmp_path, capsys, as_file):
    config = {"delta": 0.05, "console_level": "error", "bsd": {"ab_pattern": "abc"},
              "export": {"kwargs": {"root_path": str(tmp_path)}}}
    if as_file:
        path = tmp_path / "zorvat.yaml"
        path.write_text(yaml.safe_dump(config))
        config = str(path)
    capsys.readouterr()
    assert job.Zorvat(TorchFramework(), splits(), small_cnn(), config).run(dryrun=True) is None
    shown = [line for line in capsys.readouterr().err.splitlines() if line.strip()]
    assert len(shown) == 1 and "bsd.ab_pattern: 'abc' is not allowed" in shown[0], shown



@pytest.mark.parametrize("update, idle", [
    ({"bsd": {"protected_layers_ratio": 0.5}},
     "bsd.protected_layers_ratio: changes nothing under ab_pattern 'a', the search of level 1: the a search decides "
     "itself how many layers stay untouched"),
    ({"task_type": "segmentation", "bsd": {"protected_layers_ratio": 0.5}},
     "bsd.protected_layers_ratio: changes nothing under ab_pattern 'a', the search of level 1"),
    ({"bsd": {"protected_layers_ratio": 0.5, "ab_pattern": "b"}}, None),
    ({"level": 2, "bsd": {"protected_layers_ratio": 0.5}}, None),  # the b search starts from it
    ({"bsd": {"tucker_cp_ratio": 0.5, "ab_pattern": "b"}},
     "bsd.tucker_cp_ratio: changes nothing under ab_pattern 'b': the b search decides itself where CP takes over"),
    ({"bsd": {"tucker_cp_ratio": 0.5}}, None),
    ({"bsd": {"compression_rate_threshold": 0.2, "ab_pattern": ""}},
     "bsd.compression_rate_threshold: changes nothing under ab_pattern '': its one forced step is trained"),
    ({"optimization": "latency", "bspu": {"steps": 2}}, None),
    # Only the compression search has levels: the other modes read none, as the check says of the key.
    ({"optimization": "latency", "level": 2},
     "level: changes nothing under optimization 'latency': only the \"compression\" search has levels (where Tucker "
     "gives way to CP); or leave it out"),
    ({**QUANT, "level": 2}, "level: changes nothing under optimization 'quantization': only the \"compression\""),
    ({"optimization": "custom", "custom_compression": {"layers": {}}, "level": 2},
     "level: changes nothing under optimization 'custom': only the \"compression\""),
    ({"optimization": "latency", "level": 1}, None),   # the default, as the engine's defaults write it back
    ({"level": 2}, None),
])
def test_a_search_setting_its_pattern_never_reads_is_warned_by_its_key(update, idle, caplog):
    with caplog.at_level(logging.WARNING):
        prepared({"delta": 0.05, **update})
    warned = [r.getMessage() for r in caplog.records if r.name == "zorvat.config_check"]
    assert len(warned) == (idle is not None) and all(line.startswith(idle) for line in warned), warned
