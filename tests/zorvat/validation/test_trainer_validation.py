"""The validation of a user's training interface on a real PyTorch model: three
short test loops up to the first that fails, whose failure is named in the log
with its cause and never raised."""
import pytest
import torch

from zorvat.core.loop.extension import MainLoopFinisher, MaxSteps
from zorvat.core.loop.loop import TrainingLoop
from zorvat.errors import ZUserError
from zorvat.validation import trainer_validation, validate_interface
from zorvat.validation.trainer_validation import EngineLoopHelper, SimpleEval
from zorvat_torch.model import TorchModel

from helpers.forge_doubles import debug_lines
from helpers.surgeon_sessions import one_torch_thread  # noqa: F401  (a fixture)
from helpers.torch_data import small_cnn, xy_loader
from helpers.training_doubles import torch_params, torch_setup

DEBUG = ("DEBUG", "Testing user interface to loop...")
VALIDATED = ("INFO", "Training Loop interface validated")

pytestmark = pytest.mark.usefixtures("one_torch_thread")


@pytest.fixture(scope="module")
def setup():
    return torch_setup()


class RecordingManager:
    """A checkpoint manager that reports itself enabled and records every use."""

    def __init__(self):
        self.calls = []

    def enabled(self):
        self.calls.append("enabled")
        return True

    def save(self, loop):
        self.calls.append("save")

    def load(self, loop):
        self.calls.append("load")


def raising(exc):
    def fail(*args, **kwargs):
        raise exc
    return fail


def step_failing_lambda(epoch):
    if epoch > 0:
        raise ArithmeticError("scheduler broke")
    return 1.0


def validate(setup, **params):
    framework, splits = setup
    config = {"full_trainer": torch_params(**params)}
    with debug_lines(trainer_validation.logger) as lines:
        result = validate_interface(TorchModel(small_cnn()), splits, framework, config)
    return result, lines


GOOD = {"Loss": True, "Optimizer": True, "Scheduler": True}


@pytest.mark.parametrize("params", [
    {},
    # a scheduler stepping on its own events without triggers steps after every iteration in the test
    {"scheduler": {"factory": {"name": "StepLR", "step_size": 1}}},
    {"scheduler": {"factory": {"name": "ReduceLROnPlateau"}, "eval_based": True}, "best_value": "greater",
     "eval_key": "acc"},
    # the user's evaluation is replaced by a constant, and the loop never checkpoints
    {"eval_func": raising(RuntimeError("eval broke")), "epochs": 100, "checkpoint": {"manager": RecordingManager()}},
])
def test_good_settings_pass_all_three_tests(setup, params):
    result, lines = validate(setup, **params)
    assert result == GOOD and list(result) == ["Loss", "Optimizer", "Scheduler"]
    assert lines == [DEBUG, VALIDATED]
    manager = params.get("checkpoint", {}).get("manager")
    assert manager is None or manager.calls == []


@pytest.mark.parametrize("params, verdict, cause", [
    ({"optimizer": {"name": "NoSuchOptimizer"}}, {"Loss": True, "Optimizer": False},
     "ValueError: Unknown optimizer 'NoSuchOptimizer'"),
    ({"optimizer": {"name": "SGD", "lr": 0.1},
      "scheduler": {"factory": {"name": "LambdaLR", "lr_lambda": step_failing_lambda}}},
     {"Loss": True, "Optimizer": True, "Scheduler": False},
     "ValueError: the scheduler LambdaLR refuses these settings"),
    ({"scheduler": {"factory": "not a factory", "triggers": {"after_epoch": True}}},
     {"Loss": True, "Optimizer": True, "Scheduler": False}, "scheduler['factory'] should be a dict"),
    ({"loss_function": {"type": raising(ValueError("loss broke\nsecond line")), "kwargs": {}}}, {"Loss": False},
     "ValueError: loss broke"),
    ({"loss_function": {"type": raising(ZUserError("the user's words")), "kwargs": {}}}, {"Loss": False},
     "the user's words"),
    ({"loss_function": {"type": raising(RuntimeError("DefaultCPUAllocator: can't allocate memory: you tried to "
                                                     "allocate 2147483648 bytes.")), "kwargs": {}}},
     {"Loss": False}, "a batch of the split 'train' (batch_size 4) does not fit in memory in training (it asked for "
                      "2147483648 bytes): lower that loader's batch_size"),
])
def test_the_first_failing_test_is_logged_with_its_cause_and_ends_the_series(setup, params, verdict, cause):
    result, lines = validate(setup, **params)
    assert result == verdict
    failed_test = next(name for name, ok in verdict.items() if not ok)
    assert lines[:-1] == [DEBUG] and lines[-1][0] == "ERROR"
    assert lines[-1][1].startswith("User interface validation test failed with " + failed_test + ": " + cause)
    assert "\n" not in lines[-1][1]


@pytest.fixture
def loops_started(monkeypatch):
    """The weights each test loop starts from, in the order the loops run."""
    started = []
    original = TrainingLoop.loop

    def loop(self):
        native = getattr(self.model, "native_model", self.model)
        started.append([t.detach().clone() for t in native.state_dict().values()])
        return original(self)
    monkeypatch.setattr(TrainingLoop, "loop", loop)
    return started


def test_settings_that_pass_cost_one_test_loop(setup, loops_started):
    result, _ = validate(setup, scheduler={"factory": {"name": "StepLR", "step_size": 1}})
    assert result == GOOD and len(loops_started) == 1


def late_failing_lambda(epoch):
    if epoch > 1:
        raise ArithmeticError("scheduler broke late")
    return 1.0


def test_after_the_fullest_test_fails_the_series_starts_from_the_weights_as_given(setup, loops_started):
    # The scheduler breaks only once a test loop's steps have moved the weights: the series that names the cause
    # must not start from what the fullest test's steps left.
    result, lines = validate(setup, optimizer={"name": "SGD", "lr": 0.1},
                             scheduler={"factory": {"name": "LambdaLR", "lr_lambda": late_failing_lambda}})
    assert result == {"Loss": True, "Optimizer": True, "Scheduler": False}
    assert "User interface validation test failed with Scheduler: " in lines[-1][1]
    assert len(loops_started) == 4
    given, series = loops_started[0], loops_started[1]
    assert all(torch.equal(a, b) for a, b in zip(given, series))


class Uncopiable(TorchModel):
    def clone(self, *args, **kwargs):
        raise TypeError("cannot copy this model")


def test_a_model_that_cannot_be_copied_is_tried_by_the_series(setup, loops_started):
    framework, splits = setup
    result = validate_interface(Uncopiable(small_cnn()), splits, framework, {"full_trainer": torch_params()})
    assert result == GOOD and len(loops_started) == 3


def test_a_main_split_without_batches_fails_instead_of_looping_forever(setup):
    framework, splits = setup
    empty = dict(splits, train=framework.create_dl({"train": xy_loader(samples=0)})["train"])
    result = validate_interface(TorchModel(small_cnn()), empty, framework, {"full_trainer": torch_params()})
    assert result == {"Loss": False}


def test_an_interrupt_is_not_a_failed_test(setup):
    with pytest.raises(KeyboardInterrupt):
        validate(setup, loss_function={"type": raising(KeyboardInterrupt()), "kwargs": {}})


@pytest.mark.parametrize("config, error", [({}, KeyError), ({"full_trainer": None}, TypeError)])
def test_a_configuration_without_training_parameters_fails_before_any_test(setup, config, error):
    framework, splits = setup
    with debug_lines(trainer_validation.logger) as lines:
        with pytest.raises(error):
            validate_interface(TorchModel(small_cnn()), splits, framework, config)
    assert lines == []


def test_test_loops_stop_after_two_iterations_whatever_the_epochs(setup):
    framework, splits = setup
    one_batch = dict(splits, train=framework.create_dl({"train": xy_loader(samples=4, batch_size=4)})["train"])
    params = torch_params(epochs=100, scheduler={"factory": {"name": "StepLR", "step_size": 1},
                                                 "triggers": {"after_epoch": True}})
    helper = EngineLoopHelper(one_batch, framework, run=None, **params)
    loop = helper.make(TorchModel(small_cnn()))
    limits = [e for e in loop.extensions() if isinstance(e, MaxSteps)]
    assert sorted((e.max_value, e.is_epoch_based) for e in limits) == [(2, False), (2, True)]
    assert isinstance(list(loop.extensions())[-1], MainLoopFinisher)
    loop.loop()
    assert (loop.iterations, loop.epochs) == (2, 2)
    # the builder's own parameters are left as the user gave them
    assert helper.params["scheduler"]["triggers"] == {"after_epoch": True} and helper.params["epochs"] == 100


def test_simple_eval_answers_one_half_whatever_it_is_given():
    assert SimpleEval()() == 0.5 and SimpleEval()("model", "loader", device="cpu") == 0.5
