"""The process-wide training source and the trainer factory that reads it."""
import os
import subprocess
import sys
import textwrap

import pytest

from zorvat.training import training
from zorvat.training.training import (ExternalTrainer, InternalTrainer, TrainerFactory, is_internal,
                                      set_training_source_to_external, training_source_can_finetune,
                                      training_source_is_zorvat)

from helpers.forge_doubles import debug_lines
from helpers.training_doubles import RecordingLoop, restored_training_source, torch_setup

NO_LOOP = "^Cannot change training source to external without an external training loop set$"
WARNING = ("WARNING", "CHANGING ZORVAT TRAINING SOURCE TO EXTERNAL")


@pytest.fixture(autouse=True)
def source():
    with restored_training_source() as source:
        source._source, source._external_training_loop = "zorvat", None
        yield source


@pytest.fixture(scope="module")
def setup():
    return torch_setup()


def test_a_fresh_process_trains_with_the_own_loop():
    code = textwrap.dedent("""
        from zorvat.training import training as t
        assert t.training_source.source == "zorvat" and t.training_source.external_training_loop is None
        assert t.training_source_is_zorvat() is True and t.training_source_can_finetune() is True
        assert t.training_source is t._TrainingSource.instance()
        assert t.__all__ == ["ZorvatTrainer", "TrainerFactory", "ExternalTrainer", "InternalTrainer", "is_internal",
                             "set_training_source_to_external", "training_source_is_zorvat",
                             "training_source_can_finetune"]
        try:
            t._TrainingSource()
        except TypeError as e:
            assert str(e) == "Singletons must be accessed through `instance()`."
        else:
            raise AssertionError("the source was constructed directly")
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr


def test_factory_under_the_own_loop(setup):
    framework, splits = setup
    plain = TrainerFactory(splits, framework, run=None)
    assert type(plain) is InternalTrainer and plain.dryrun is False and plain.framework is framework
    trainer = TrainerFactory(splits, framework, loop_test=False, dryrun=True, epochs=5, run=None)
    assert type(trainer) is InternalTrainer and trainer.dryrun is True and trainer.core_trainer.loop_test is True
    assert trainer.params == {"epochs": 5}
    assert TrainerFactory(splits, framework, loop_test=True, epochs=5, run=None).dryrun is True


def test_switching_to_the_users_loop_and_back(setup, source):
    framework, splits = setup
    first, second = RecordingLoop(), RecordingLoop()
    with debug_lines(training.logger) as lines:
        set_training_source_to_external(first)
    assert lines == [WARNING, ("DEBUG", "Changing source of trainer to external")]
    assert training_source_is_zorvat() is False and source.external_training_loop is first

    trainer = TrainerFactory(splits, framework, loop_test=True, epochs=5, run=None)
    assert type(trainer) is ExternalTrainer and trainer.external_training_loop is first and trainer.dryrun is True
    assert trainer.finetuning is False

    with debug_lines(training.logger) as lines:
        set_training_source_to_external(second)      # already external: no switch to log
    assert lines == [WARNING] and source.external_training_loop is second

    with debug_lines(training.logger) as lines:
        source.source = "zorvat"
    assert lines == [("DEBUG", "Changing source of trainer to zorvat")]
    assert type(TrainerFactory(splits, framework, run=None)) is InternalTrainer
    assert trainer.external_training_loop is first     # trainers made earlier keep their loop

    source.source = "external"                           # the registered loop is selected again
    assert TrainerFactory(splits, framework, run=None).external_training_loop is second


def test_refused_switches_change_nothing(source):
    with pytest.raises(RuntimeError, match=NO_LOOP):
        source.source = "external"
    with debug_lines(training.logger) as lines:
        with pytest.raises(RuntimeError, match=NO_LOOP):
            set_training_source_to_external(None)
    assert lines == [WARNING]
    assert (source.source, source.external_training_loop) == ("zorvat", None)

    loop = RecordingLoop()
    source.set_external_training(loop)
    for value in ("Zorvat", "", None, 1):
        with pytest.raises(AssertionError):
            source.source = value
    with pytest.raises(RuntimeError, match=NO_LOOP):
        source.set_external_training(None)
    assert (source.source, source.external_training_loop) == ("external", loop)


@pytest.mark.parametrize("answer", [True, False])
def test_can_finetune_is_the_users_loops_answer(answer):
    set_training_source_to_external(RecordingLoop(finetuning_enabled=answer))
    assert training_source_can_finetune() is answer


def test_is_internal(setup):
    framework, splits = setup
    trainer = InternalTrainer(splits, framework, {"epochs": 1}, run=None)
    assert all(is_internal(t) for t in (trainer, trainer.clone(), trainer.mutate_for_finetuning(epochs=2)))
    assert not is_internal(ExternalTrainer(framework, RecordingLoop(), run=None)) and not is_internal(None)
