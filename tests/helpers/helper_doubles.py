"""Stand-ins for the trainer tests: a duck-typed framework whose network builds
recording optimizers and schedulers, a checkpoint manager that answers as told,
a distributed manager, and the hand-written digits for real PyTorch fine-tunes.

Module level throughout, so that loops holding them can be written into checkpoints.
"""
import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from zorvat.core.loop.extension import AbstractLRScheduler
from zorvat.framework.network import LoopOptimizer, NativeOptimizerFactory, NativeSchedulerFactory

from helpers.extension_doubles import CloneableModel
from helpers.loop_doubles import LoaderDouble


class NativeOptimizerDouble:
    def __init__(self, native_model, **settings):
        self.native_model = native_model
        self.settings = settings


class OptimizerFactoryDouble(NativeOptimizerFactory):
    def __init__(self, settings=None):
        self.settings = dict(settings or {})

    def make(self, native_model):
        return NativeOptimizerDouble(native_model, **self.settings)


class LoopOptimizerDouble(LoopOptimizer):
    """Computes the loss of every step; its hyperparameters are the factory's settings."""

    def optimize_step(self, step):
        return step.compute()

    def hyperparameters(self):
        return self.native_optimizer.settings

    def dump_native_info(self):
        return dict(self.native_optimizer.settings)

    def load_native_info(self, native_state):
        return self


class SchedulerFactoryDouble(NativeSchedulerFactory):
    def make(self, native_optimizer):
        return ("native scheduler", native_optimizer)


class SchedulerExtensionDouble(AbstractLRScheduler):
    """The framework's scheduler extension: halves a rate of 1 at every step."""

    def __init__(self, native_scheduler, **kwargs):
        super().__init__(native_scheduler, **kwargs)
        self.rate = 1.0

    def _step_lr(self, *args):
        self.rate /= 2
        return self.rate

    def dump_native_info(self):
        return self.rate

    def load_native_info(self, native_state):
        return self.native_scheduler


class NetworkDouble:
    def native_optimizer_factory_from_dict(self, param_dict):
        return OptimizerFactoryDouble(param_dict)

    def native_scheduler_factory_from_dict(self, param_dict):
        return SchedulerFactoryDouble()

    @property
    def loop_optimizer_cls(self):
        return LoopOptimizerDouble

    @property
    def loop_scheduler_cls(self):
        return SchedulerExtensionDouble


class HorovodDouble:
    """A distributed manager: answers `using_horovod` as told and replaces every loop it adapts."""

    def __init__(self, using=False):
        self.using = using
        self.asked = 0
        self.mutated = []

    def using_horovod(self):
        self.asked += 1
        return self.using

    def mutate_training_loop(self, loop, scheduler_factory=None):
        self.mutated.append((loop, scheduler_factory))
        return ReplacedLoop(loop)


class ReplacedLoop:
    """What a distributed adaptation hands back in place of the loop it was given."""

    def __init__(self, loop):
        self.original = loop

    def extensions(self):
        return self.original.extensions()


class NativeAveragerDouble:
    def __init__(self, model, **options):
        self.model = model
        self.options = options

    def update(self, interval, interval_nb, training_model):
        pass


def loss_evaluator(loss_function):
    def evaluate(native_model, data_loader, device=None):
        return {"eval_loss": 1.0}
    return evaluate


class FrameworkDouble:
    """The parts of a Framework that trainers use."""

    ema_cls = NativeAveragerDouble

    def __init__(self, using_horovod=False, pre=(), post=()):
        self.network = NetworkDouble()
        self.get_loss_evaluator_cls = loss_evaluator
        self.horovod_manager = HorovodDouble(using_horovod)
        self.pre, self.post = list(pre), list(post)

    def get_default_trainer_pre_make_callbacks(self):
        return list(self.pre)

    def get_default_trainer_post_make_callbacks(self):
        return list(self.post)


class LossDouble:
    def __init__(self, **kwargs):
        self.kwargs = kwargs

    def __call__(self, native_model, batch):
        return 1.0


class CacheDouble:
    """A checkpoint manager: `enabled()` answers as told, `load` gives `stored`; every call is recorded."""

    def __init__(self, enabled=True, stored=None):
        self.answer = enabled
        self.stored = stored
        self.calls = []

    def enabled(self):
        self.calls.append("enabled")
        return self.answer

    def load(self, loop):
        self.calls.append("load")
        self.loaded = loop
        return self.stored

    def save(self, loop):
        self.calls.append("save")


def accuracy_of(value):
    def evaluate(native_model, data_loader, device=None):
        return {"acc": value}
    return evaluate


def splits(batches=2):
    return {"train": LoaderDouble(range(batches)), "test": LoaderDouble(["t"])}


def minimal_params(**extra):
    """Parameters that make a loop, evaluating its loss."""
    return {"optimizer": {"lr": 0.1}, "epochs": 2, "eval_on_loss": True, "loss_function": {"type": LossDouble},
            **extra}


def model():
    return CloneableModel()


# ------------------------------------------------------------------ real data


def digits_arrays():
    """scikit-learn's hand-written digits: 8x8 images scaled to [0, 1] and their classes (0-9)."""
    from sklearn.datasets import load_digits

    digits = load_digits()
    return digits.images / 16.0, digits.target


def digits_splits(train=256, test=128, batch_size=64, arrays=None):
    """The digits in a fixed order as engine data splits: the first `train` samples, then `test` more."""
    from zorvat_torch.data import TorchDataLoader

    images, target = digits_arrays() if arrays is None else arrays
    x = torch.tensor(images, dtype=torch.float32).unsqueeze(1)
    y = torch.tensor(target, dtype=torch.long)
    end = train + test
    return {"train": TorchDataLoader(DataLoader(TensorDataset(x[:train], y[:train]), batch_size=batch_size)),
            "test": TorchDataLoader(DataLoader(TensorDataset(x[train:end], y[train:end]), batch_size=test))}


def digits_cnn():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.BatchNorm2d(8), nn.ReLU(), nn.MaxPool2d(2),
                         nn.Conv2d(8, 16, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(),
                         nn.Linear(16, 10))


def digits_fine_tune(manager=None, lr=0.05, epochs=4, data=None, **params):
    """A Trainer fine-tuning `digits_cnn` on `data` (by default `digits_splits()`), checkpointed every epoch
    through `manager` when one is given, and the model to fine-tune."""
    from zorvat_torch.framework import TorchFramework
    from zorvat_torch.losses import TorchCrossEntropyLoss
    from zorvat_torch.model import TorchModel

    from zorvat.core.loop.helper import Trainer

    framework = TorchFramework()
    framework.initialize({"device": "cpu"})
    if manager is not None:
        params["checkpoint"] = {"manager": manager, "frequency": 1}
    params = {"optimizer": {"name": "SGD", "lr": lr, "momentum": 0.9}, "epochs": epochs, "eval_on_loss": True,
              "loss_function": {"type": TorchCrossEntropyLoss}, **params}
    return Trainer(data or digits_splits(), framework, **params, run=None), TorchModel(digits_cnn())
