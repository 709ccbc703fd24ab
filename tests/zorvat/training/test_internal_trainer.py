"""The trainer interface and the own-loop trainer on a real PyTorch model: trainings
that leave the trainer as it was, independent clones, the dry-run flag, timing,
and a fine-tuning policy training through it."""
import pytest

from zorvat.core.forge import Forge
from zorvat.core.forge import finetune_policy
from zorvat.core.forge.forge import ForgeExecutor
from zorvat.training.training import InternalTrainer, ZorvatTrainer
from zorvat_torch.model import TorchModel

from helpers.surgeon_sessions import one_torch_thread  # noqa: F401  (a fixture)
from helpers.torch_data import small_cnn, xy_loader
from helpers.training_doubles import changed, torch_params, torch_setup, weights

pytestmark = pytest.mark.usefixtures("one_torch_thread")


@pytest.fixture(scope="module")
def setup():
    return torch_setup()


class Evaluations:
    """An evaluation function counting its calls (one per evaluated epoch)."""

    def __init__(self):
        self.calls = 0

    def __call__(self, native_model, data_loader, device=None):
        self.calls += 1
        return 0.5


def trainer_with(setup, **params):
    framework, splits = setup
    return InternalTrainer(splits, framework, torch_params(**params), run=None)


def test_the_interface_is_abstract():
    with pytest.raises(TypeError):
        ZorvatTrainer(None, run=None)

    class NoClone(ZorvatTrainer):
        def time_train(self, model):
            return 1.0

        def train(self, model, epochs=None, validation=True, verbosity="low"):
            return model

        def mutate_for_finetuning(self, **kwargs):
            return self

    with pytest.raises(TypeError):
        NoClone(None, run=None)
    complete = type("Complete", (NoClone,), {"clone": lambda self: self})("fw", dryrun=True, run=None)
    assert complete.can_finetune() is True and complete.framework == "fw" and complete.dryrun is True
    complete.dryrun = False
    assert complete._dryrun is False


@pytest.mark.parametrize("call, evaluations, epochs_after", [
    ({}, 2, 2),
    ({"epochs": 3}, 3, 2),
    ({"epochs": 1, "validation": False}, 0, 2),
    ({"verbosity": "userinfo"}, 2, 2),
])
def test_train_runs_the_loop_and_leaves_the_trainer_as_it_was(setup, call, evaluations, epochs_after):
    evaluate = Evaluations()
    trainer = trainer_with(setup, epochs=2, eval_func=evaluate)
    model = TorchModel(small_cnn())
    before = weights(model.native_model)
    trained = trainer.train(model, **call)
    assert trained is model and changed(before, model.native_model)
    assert evaluate.calls == evaluations
    assert trainer.params["epochs"] == epochs_after and trainer.params["eval_func"] is evaluate


def test_time_train_estimates_one_epoch_from_timed_batches(setup):
    framework, _ = setup
    splits = framework.create_dl({"train": xy_loader(samples=40, batch_size=4), "test": xy_loader(samples=6)})
    trainer = InternalTrainer(splits, framework, torch_params(epochs=50), run=None)
    model = TorchModel(small_cnn())
    before = weights(model.native_model)
    seconds = trainer.time_train(model)
    assert isinstance(seconds, float) and seconds > 0
    assert changed(before, model.native_model)


def test_clones_are_independent_copies(setup):
    trainer = trainer_with(setup, epochs=2, scheduler={"factory": {"name": "StepLR", "step_size": 1},
                                                       "triggers": {"after_epoch": True}})
    copy = trainer.mutate_for_finetuning()
    assert type(copy) is InternalTrainer and copy.params == trainer.params and copy.framework is trainer.framework
    copy.params["epochs"] = 7
    copy.params["scheduler"]["triggers"]["after_epoch"] = False
    trainer.params["optimizer"]["lr"] = 0.5
    assert trainer.params["epochs"] == 2 and trainer.params["scheduler"]["triggers"] == {"after_epoch": True}
    assert copy.params["optimizer"]["lr"] == 0.1

    layered = trainer.mutate_for_finetuning(epochs=1, optimizer={"momentum": 0.9})
    assert layered.params["epochs"] == 1 and layered.params["optimizer"] == {"name": "SGD", "lr": 0.5,
                                                                             "momentum": 0.9}
    dry = trainer.mutate_for_finetuning(loop_test=True)
    assert (dry.dryrun, dry.core_trainer.loop_test, trainer.dryrun) == (True, True, False)


def test_clone_is_an_internal_trainer_made_without_its_constructor(setup):
    framework, splits = setup

    class Configured(InternalTrainer):
        def __init__(self, data_splits, framework, params, tag):
            super().__init__(data_splits, framework, params, run=None)
            self.tag = tag

    copy = Configured(splits, framework, torch_params(), "t").clone(epochs=4)
    assert type(copy) is InternalTrainer and copy.params["epochs"] == 4 and not hasattr(copy, "tag")


def test_dryrun_and_params_written_reach_later_trainings_and_clones(setup):
    evaluate = Evaluations()
    trainer = trainer_with(setup, epochs=3, eval_func=evaluate)
    params_before = dict(trainer.params)
    trainer.dryrun = True
    assert trainer.core_trainer.loop_test is True and trainer.params == params_before
    assert trainer.clone().dryrun is True
    trainer.train(TorchModel(small_cnn()))       # a test run: one iteration, whatever the epochs
    assert evaluate.calls <= 1

    evaluate = Evaluations()
    trainer = trainer_with(setup, epochs=3, eval_func=evaluate, best_value="greater")
    trainer.params["eval_target"] = 0.25         # what the pruning search writes
    trainer.clone().train(TorchModel(small_cnn()))
    assert evaluate.calls == 1                   # the clone stopped at the target after its first epoch


def test_params_must_be_a_mapping_without_the_dry_run_flag(setup):
    framework, splits = setup
    with pytest.raises(TypeError, match="params must be a mapping"):
        InternalTrainer(splits, framework, [("epochs", 1)], run=None)
    with pytest.raises(TypeError, match="loop_test"):
        InternalTrainer(splits, framework, {"epochs": 1, "loop_test": True}, run=None)
    params = {"epochs": 1}
    first, second = (InternalTrainer(splits, framework, params, run=None),
                     InternalTrainer(splits, framework, params, run=None))
    assert params == {"epochs": 1} and first.params is not second.params


def test_layer_size_policy_fine_tunes_through_an_internal_trainer(setup):
    framework, _ = setup
    assert finetune_policy.ZorvatTrainer is ZorvatTrainer
    trainer = trainer_with(setup, epochs=2).mutate_for_finetuning(epochs=1)
    policy = finetune_policy.LayerSizeFineTuner(trainer, threshold=0.9)
    assert isinstance(policy.trainer, finetune_policy.ZorvatTrainer)

    model = TorchModel(small_cnn())
    linear = model.flat_view()[-1]
    before = weights(model.native_model)
    operation = Forge.make_operator("svd", linear, {"rank": 1})
    result = ForgeExecutor(Forge(framework)).execute(model, [operation], finetune_policy=policy)
    assert result is model and [entry.name for entry in model._changelog] == ["svd"]
    assert changed(before[:4], model.native_model)          # the untouched convolution was trained too
