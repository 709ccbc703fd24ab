"""The training-loop settings the conductor completes: the defaults of each task
type, the fine-tuning policy and optimizer, the scheduler and moving-average
entries, and the settings that stay undefined."""
import pytest

from halvorin.profiler import Device
from helpers.conductor_doubles import ScriptedFramework, SchedulerCls, UserLoss, accuracy, unchecked
from zorvat.conductor import Conductor, Task
from zorvat.core.forge.finetune_policy import LayerSizeFineTuner, StandardFineTuner
from zorvat.core.loop.checkpoint import CheckpointManager
from zorvat.core.loop.extension import AbstractLRScheduler
from zorvat.errors import ZUserError

DEFAULT_SCHEDULER = {"factory": {"name": "StepLR"}, "triggers": {"after_epoch": True}, "eval_based": False}
CUSTOM_KEYS = {"optimizer", "eval_freq", "eval_skip", "eval_key", "epochs", "early_stopping_patience"}


def conductor_for(config, task=Task.CLS, eval_func=accuracy, loss_cls=UserLoss, loss_kwargs=None):
    """A conductor as task-type parsing leaves it just before the loop settings are made."""
    conductor = Conductor(ScriptedFramework(), {}, "native", config, eval_func=eval_func,
                          loss_function_cls=loss_cls, loss_function_kwargs=loss_kwargs)
    with unchecked():
        conductor.prepare_config()
    conductor.framework.initialize(conductor.config)
    conductor.task_type = task
    return conductor


def loop_config(config, task=Task.CLS, dryrun=False, **kwargs):
    return conductor_for(config, task, **kwargs).make_loop_config(dryrun=dryrun)


def undefined(error):
    """The key names of a refusal of missing settings, as a set."""
    text = str(error)
    inner = text[text.index(": ") + 2:text.index(" are missing")]
    return {name.strip().strip("'") for name in inner.split(",")}


def custom_trainer(**overrides):
    section = {"optimizer": {"name": "SGD", "lr": 0.01}, "eval_freq": 1, "eval_skip": 0, "eval_key": "mAP",
               "epochs": 1, "early_stopping_patience": 2, "scheduler": {"interval": "epoch"}}
    section.update(overrides)
    return section


def test_classification_compression_defaults():
    kwargs = {"k": 1}
    conductor = conductor_for({}, loss_kwargs=kwargs)
    held = conductor.config
    config = conductor.make_loop_config()
    trainer, policy = config["full_trainer"], config["finetune_policy"]
    manager = trainer.pop("checkpoint")
    assert isinstance(manager["manager"], CheckpointManager) and manager["frequency"] == 5
    loss = {"type": UserLoss, "kwargs": kwargs}
    assert trainer == {"optimizer": {"name": "SGD", "lr": 0.1}, "loss_function": loss, "eval_func": accuracy,
                       "eval_split": "test", "eval_freq": 1, "eval_skip": 5, "eval_key": "accuracy", "epochs": 100,
                       "best_value": "greater", "early_stopping_patience": 31, "timer": "both",
                       "device": Device.CPU, "scheduler": DEFAULT_SCHEDULER, "loop_test": False}
    assert policy == {"type": LayerSizeFineTuner, "kwargs": {"threshold": 0.15},
                      "loop_params": {"optimizer": {"name": "SGD", "lr": 0.01}, "loss_function": loss,
                                      "timer": "both", "device": Device.CPU, "epochs": 2, "loop_test": False}}
    # two loss sections holding one keyword dictionary
    assert trainer["loss_function"] is not policy["loop_params"]["loss_function"]
    assert trainer["loss_function"]["kwargs"] is kwargs
    assert list(config)[:2] == ["finetune_policy", "full_trainer"] and config is not held
    assert {k: v for k, v in config.items() if k not in ("full_trainer", "finetune_policy")} == held


def test_object_detection_and_segmentation_share_their_defaults():
    od, seg = (loop_config({}, task) for task in (Task.OD, Task.SEG))
    for config in (od, seg):
        assert config["full_trainer"].pop("checkpoint")["frequency"] == 2
    assert od == seg
    assert od["full_trainer"]["optimizer"] == {"name": "SGD", "lr": 0.001} and od["full_trainer"]["eval_key"] == "mAP"
    assert od["finetune_policy"]["loop_params"]["epochs"] == 1
    assert SchedulerCls.calls[-2:] == [Task.OD, Task.SEG]


def test_custom_task_leaves_its_training_settings_to_the_user():
    with pytest.raises(ZUserError) as caught:
        loop_config({}, Task.CUSTOM)
    assert undefined(caught.value) == CUSTOM_KEYS
    assert str(caught.value).startswith("full_trainer: 'optimizer', ")
    assert str(caught.value).endswith(" are missing; the '__custom__' task has no default for them: give them in the "
                                      "configuration's 'full_trainer' (see the README's Training table)")


@pytest.mark.parametrize("scheduler", ["left out", None])
def test_a_custom_task_without_a_scheduler_trains_without_one(scheduler):
    trainer = custom_trainer()
    if scheduler is None:
        trainer["scheduler"] = None
    else:
        del trainer["scheduler"]
    config = loop_config({"full_trainer": trainer, "finetune_policy": {"loop_params": {"epochs": 1}}}, Task.CUSTOM)
    assert "scheduler" not in config["full_trainer"] and "scheduler" not in config["finetune_policy"]["loop_params"]


def test_custom_task_derives_the_fine_tuning_optimizer_and_names_what_is_left():
    calls = len(SchedulerCls.calls)
    conductor = conductor_for({"full_trainer": custom_trainer()}, Task.CUSTOM)
    with pytest.raises(ZUserError) as caught:
        conductor.make_loop_config()
    assert str(caught.value) == ("finetune_policy.loop_params.epochs: missing; the '__custom__' task has no default "
                                 "for it: give it in the configuration's 'finetune_policy.loop_params' (see the "
                                 "README's Training table)")
    assert len(SchedulerCls.calls) == calls  # the custom task never asks for a default scheduler
    config = conductor_for({"full_trainer": custom_trainer(), "finetune_policy": {"loop_params": {"epochs": 1}}},
                           Task.CUSTOM).make_loop_config()
    assert config["finetune_policy"]["loop_params"]["optimizer"] == {"name": "SGD", "lr": 0.005}
    assert config["finetune_policy"]["type"] is LayerSizeFineTuner
    assert config["full_trainer"]["checkpoint"]["frequency"] == 5


def test_no_evaluation_function_is_an_undefined_setting():
    with pytest.raises(ZUserError, match=r"^full_trainer\.eval_func: missing; the 'classification' task has no "
                                         r"default for it: give it"):
        loop_config({}, eval_func=None)


@pytest.mark.parametrize("lr, derived", [(0.1, 0.05), (0.002, 0.001), (0.0015, 0.001), (1, 0.5)])
def test_fine_tuning_rate_is_half_the_full_rate_at_least_a_thousandth(lr, derived):
    user = {"name": "Adam", "lr": lr}
    config = loop_config({"full_trainer": {"optimizer": user}})
    assert config["finetune_policy"]["loop_params"]["optimizer"] == {"name": "Adam", "lr": derived}
    assert user == {"name": "Adam", "lr": lr}


def test_fine_tuning_optimizer_comes_from_the_users_entry_not_the_merged_one():
    config = loop_config({"full_trainer": {"optimizer": {"lr": 0.2}}})
    assert config["full_trainer"]["optimizer"] == {"name": "SGD", "lr": 0.2}
    assert config["finetune_policy"]["loop_params"]["optimizer"] == {"lr": 0.1}


def test_a_users_fine_tuning_optimizer_or_factory_object_is_taken_as_it_is():
    mine = {"name": "SGD", "lr": 0.3}
    config = loop_config({"full_trainer": {"optimizer": {"lr": 0.2}}, "finetune_policy": {"loop_params": {
        "optimizer": mine}}})
    assert config["finetune_policy"]["loop_params"]["optimizer"] == mine
    factory = object()
    config = loop_config({"full_trainer": {"optimizer": factory}})
    assert config["finetune_policy"]["loop_params"]["optimizer"] is factory


def test_an_optimizer_named_under_type_replaces_the_default_name():
    config = loop_config({"full_trainer": {"optimizer": {"type": "Adam", "lr": 0.002}},
                          "finetune_policy": {"loop_params": {"optimizer": {"type": "SGD", "lr": 0.01}}}})
    assert config["full_trainer"]["optimizer"] == {"type": "Adam", "lr": 0.002}
    assert config["finetune_policy"]["loop_params"]["optimizer"] == {"type": "SGD", "lr": 0.01}


def test_a_full_training_optimizer_without_lr_is_a_key_error():
    with pytest.raises(KeyError):
        loop_config({"full_trainer": {"optimizer": {"name": "SGD"}}})


@pytest.mark.parametrize("interval, form", [
    ("epoch", {"eval_based": False, "triggers": {"after_epoch": True}}),
    ("iteration", {"eval_based": False, "triggers": {"after_iteration": True}}),
    ("eval", {"factory": "f", "eval_based": True}),
])
def test_scheduler_interval_becomes_the_trainers_form(interval, form):
    section = {"factory": "f", "interval": interval}
    conductor = conductor_for({"full_trainer": {"scheduler": section}})
    held = conductor.config
    config = conductor.make_loop_config()
    assert config["full_trainer"]["scheduler"] == {"factory": "f", **form}
    assert held["full_trainer"]["scheduler"] == {"factory": "f", **form}


@pytest.mark.parametrize("section, message", [
    ({"interval": "Epoch"}, "Scheduler interval must be 'epoch', 'iteration', or 'eval'"),
    ({"interval": 1}, "Scheduler interval must be 'epoch', 'iteration', or 'eval'"),
    ({}, "Scheduler params must define interval of 'epoch', 'iteration', or 'eval'"),
    ({"interval": ""}, "Scheduler params must define interval of 'epoch', 'iteration', or 'eval'"),
])
def test_a_scheduler_without_a_usable_interval_is_refused(section, message):
    with pytest.raises(ValueError) as caught:
        loop_config({"finetune_policy": {"loop_params": {"scheduler": section}}})
    assert str(caught.value) == message


@pytest.mark.parametrize("section", [{"triggers": {"after_epoch": True}, "interval": "bogus"},
                                     {"eval_based": False, "interval": "Epoch"}])
def test_triggers_or_eval_based_make_the_interval_go_unread(section):
    config = loop_config({"full_trainer": {"scheduler": dict(section)}})
    assert "interval" not in config["full_trainer"]["scheduler"]


def test_a_fine_tuning_scheduler_alone_removes_the_full_training_default():
    with pytest.raises(ZUserError, match=r"^full_trainer\.scheduler: missing; a scheduler given for the other "
                                         r"training section alone replaces the task's default in both"):
        loop_config({"finetune_policy": {"loop_params": {"scheduler": {"interval": "epoch"}}}})
    config = loop_config({"full_trainer": {"scheduler": None},
                          "finetune_policy": {"loop_params": {"scheduler": {"interval": "epoch"}}}})
    assert "scheduler" not in config["full_trainer"]


@pytest.mark.parametrize("ema, present, value", [
    (True, True, {}), (False, False, None), (0, True, 0), ({"decay_rate": 0.9}, True, {"decay_rate": 0.9}),
])
def test_ema_entry(ema, present, value):
    trainer = loop_config({"full_trainer": {"ema": ema}})["full_trainer"]
    assert ("ema" in trainer) is present
    if present:
        assert trainer["ema"] == value and type(trainer["ema"]) is type(value)


@pytest.mark.parametrize("ema", [1, "yes", [0]])
def test_ema_of_another_true_value_is_refused(ema):
    with pytest.raises(ValueError) as caught:
        loop_config({"full_trainer": {"ema": ema}})
    assert str(caught.value) == "'ema' argument must be dict or bool"


@pytest.mark.parametrize("mode, policy, expected_type, expected_kwargs", [
    ("quantization", {"type": StandardFineTuner, "kwargs": {"a": 1}}, StandardFineTuner, {"a": 1}),
    ("quantization", {"type": LayerSizeFineTuner}, LayerSizeFineTuner, {}),
    ("custom", {}, StandardFineTuner, {}),
    ("latency", {"kwargs": {"threshold": 0.3}}, LayerSizeFineTuner, {"threshold": 0.3}),
    # the search's threshold belongs to its default policy: a policy the user names takes its own defaults
    ("compression", {"type": StandardFineTuner}, StandardFineTuner, {}),
    ("compression", {"type": "StandardFineTuner"}, StandardFineTuner, {}),
    ("latency", {"type": "LayerSizeFineTuner", "kwargs": {"threshold": 0.3}}, LayerSizeFineTuner, {"threshold": 0.3}),
])
def test_fine_tuning_policy_by_mode(mode, policy, expected_type, expected_kwargs):
    section = loop_config({"optimization": mode, "finetune_policy": policy})["finetune_policy"]
    assert section["type"] is expected_type and section["kwargs"] == expected_kwargs


def test_dryrun_sets_both_test_flags_unless_the_user_did():
    config = loop_config({"full_trainer": {"loop_test": False}}, dryrun=True)
    assert config["full_trainer"]["loop_test"] is False
    assert config["finetune_policy"]["loop_params"]["loop_test"] is True


@pytest.mark.parametrize("task", [Task.CLS, Task.SEG])
def test_a_scheduler_class_without_defaults_fails_every_task_but_custom(task, monkeypatch):
    monkeypatch.setattr(SchedulerCls, "get_default_scheduler_dict", AbstractLRScheduler.get_default_scheduler_dict)
    sections = {"full_trainer": custom_trainer(), "finetune_policy": {"loop_params": {
        "epochs": 1, "scheduler": {"interval": "eval"}}}}
    with pytest.raises(NotImplementedError):
        loop_config(sections, task)
    assert loop_config(sections, Task.CUSTOM)["full_trainer"]["scheduler"] == {"eval_based": False,
                                                                              "triggers": {"after_epoch": True}}


@pytest.mark.parametrize("config", [{"full_trainer": None}, {"full_trainer": 3},
                                    {"finetune_policy": {"loop_params": []}},
                                    {"full_trainer": {"scheduler": "epoch"}}])
def test_a_training_section_that_is_no_dictionary_is_a_type_error(config):
    with pytest.raises(TypeError):
        loop_config(config)
