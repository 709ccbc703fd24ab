"""The PyTorch framework object: what the engine asks of PyTorch goes through it.

    framework = TorchFramework()
    # handed to the engine's job, which calls framework.initialize(config) ...
"""
import copy
import functools
import logging
import math
import os
import re

import numpy as np
import torch

from halvorin.profiler.side_by_side import allowed_cpus
from zorvat.errors import NotSupportedError, ZUserError
from zorvat.framework.framework import EvalModelNativeTrainer, Framework
from zorvat.framework.network import Network
from zorvat_torch import distributed as _distributed
from zorvat_torch import layers as _layers
from zorvat_torch.data import TorchDataLoader, TorchForwardPass, torch_device
from zorvat_torch.losses import TorchKnowledgeDistillation, TorchLossEvaluator, accuracy, forget_teacher_digests
from zorvat_torch.operators import TorchLSQ
from zorvat_torch.refusals import refuse_unfit_outputs, refuse_unfit_setup
from zorvat_torch.data.user_objects import content_digest, generator_form

__all__ = ["TorchFramework", "TorchNetwork", "TorchEMATrainer"]

# Under the engine's root logger, so that these lines reach the run log with the engine's own.
logger = logging.getLogger("zorvat.torch.framework")


def _optim():
    from zorvat_torch import optim
    return optim


class TorchNetwork(Network):
    """The optimizer and scheduler factories and the loop classes of PyTorch training."""

    def __init__(self, config):
        self.config = config

    def native_optimizer_factory_from_dict(self, param_dict):
        return _optim().TorchOptimizerFactory(param_dict)

    def native_scheduler_factory_from_dict(self, param_dict):
        return _optim().TorchSchedulerFactory(param_dict)

    @property
    def loop_optimizer_cls(self):
        return _optim().TorchLoopOptimizer

    @property
    def loop_scheduler_cls(self):
        from zorvat_torch.optim import TorchLRSchedulerExtension
        return TorchLRSchedulerExtension


class TorchEMATrainer(EvalModelNativeTrainer):
    """Exponential moving average of the weights of the model being trained.

    ``model`` is the native model holding the average (a copy of the trained
    one). The decay ramps up from 0 to ``decay_rate`` with a time constant of
    ``period`` iterations, so that the average does not drag along the
    untrained first weights.
    """

    def __init__(self, model, decay_rate=0.9999, period=2000):
        self.model = model
        self.decay_rate = decay_rate
        self.period = period
        # The parameters keep their gradient flags: the update below runs without
        # gradients anyway, and a clone of this model (the best model a loop hands
        # back) must stay trainable for the next fine-tune.
        self.updates = 0

    def update(self, interval, interval_nb, training_model):
        if interval != "iteration":
            return
        self.updates += 1
        decay = self.decay_rate * (1.0 - math.exp(-self.updates / self.period))
        with torch.no_grad():
            trained = training_model.state_dict()
            for name, value in self.model.state_dict().items():
                if value.dtype.is_floating_point:
                    value.mul_(decay).add_(trained[name].detach(), alpha=1.0 - decay)
                else:
                    value.copy_(trained[name])

    def dump_native_info(self):
        return {"model": self.model.state_dict(), "updates": self.updates}

    def load_native_info(self, native_state):
        self.model.load_state_dict(native_state["model"])
        self.updates = native_state["updates"]
        return self


def _device_text(device):
    return getattr(device, "value", device)


def _number(value):
    if isinstance(value, torch.Tensor) and value.numel() == 1:
        return value.detach().item()
    if isinstance(value, torch.Tensor):
        return value.detach()
    # A numpy scalar (numpy.float32 from a numpy computation) is the Python number it holds: every figure then
    # prints alike, and a target computed from it is a Python float too.
    if isinstance(value, np.generic):
        return value.item()
    return value


class NumericResults:
    """An evaluation function whose results are read as numbers (see TorchFramework.numeric_eval_func); its
    name, signature and documentation are the function's."""

    def __init__(self, eval_func):
        functools.update_wrapper(self, eval_func)
        self.eval_func = eval_func

    def __repr__(self):
        # By the function's qualified name, as a function itself is named: the training loop's signature
        # reads it, and tells two evaluation functions apart by it.
        func = self.eval_func
        return "NumericResults({}.{})".format(getattr(func, "__module__", None) or type(func).__module__,
                                              getattr(func, "__qualname__", None) or type(func).__qualname__)

    def __call__(self, *args, **kwargs):
        result = self.eval_func(*args, **kwargs)
        if isinstance(result, dict):
            return {key: _number(value) for key, value in result.items()}
        return _number(result)


# A thread count as OpenMP reads it from the environment: a positive whole number, or the first of a list
# of them ("4,2" for nested levels), blanks around it allowed.
_THREAD_COUNT = re.compile(r"\s*\+?(\d+)\s*(?:,.*)?", re.DOTALL)


def _thread_count(value):
    """The count a thread variable's ``value`` sets, or None for one torch ignores (unset, empty, 0, not a
    number, beyond an int)."""
    match = _THREAD_COUNT.fullmatch(value or "")
    count = int(match.group(1)) if match else 0
    return count if 0 < count < 2 ** 31 else None


def _default_threads():
    """The thread counts torch starts with when nobody chose one: one per core of the machine, or of the
    CPUs this process may run on."""
    return {os.cpu_count() or 1, len(allowed_cpus())}


def _loop_data(loader, words):
    """``loader`` named by ``words`` in the lines the rerun key's read of it says."""
    loader.described_as = words
    return loader


# Wrappers that only spread a module's batches over devices: the layers are the wrapped module's.
_DEVICE_WRAPPERS = (torch.nn.DataParallel, torch.nn.parallel.DistributedDataParallel)


class TorchFramework(Framework):
    """The engine's framework for PyTorch models (CPU)."""

    ema_cls = TorchEMATrainer
    # Its own table: registering here must not give every other framework
    # class in the process PyTorch's operators.
    QUANTIZATION = {}

    def initialize(self, config):
        # Refused before anything changes: these machines have no GPU.
        try:
            torch_device(config.get("device"))
        except NotSupportedError:
            raise ZUserError("device: {!r} asks for a GPU, and this installation runs on the CPU: give device "
                             "'cpu' (or leave the key out)".format(_device_text(config.get("device")))) from None
        super().initialize(config)
        forget_teacher_digests()
        self.get_accuracy = accuracy
        self.get_loss_evaluator_cls = TorchLossEvaluator

    def create_network(self, config):
        return TorchNetwork(config)

    def refuse_unfit_run(self, model, data_splits, eval_func, loss_function_cls, eval_split, trains=True):
        """Refuses, in one line naming the cause, a run whose model, data or eval_func cannot work with the
        engine, as far as that shows without running the model (see
        :func:`zorvat_torch.refusals.refuse_unfit_setup`); the conductor asks before anything runs, with
        `trains` false when a user's own loop trains. :meth:`refuse_unfit_outputs` runs the model for the
        rest."""
        refuse_unfit_setup(getattr(model, "native_model", model), data_splits, eval_func, loss_function_cls,
                           trains=trains)

    def refuse_unfit_outputs(self, model, data_splits, eval_func, loss_function_cls, eval_split, trains=True):
        """Refuses, in one line, a run whose model outputs or labels the default loss and accuracy cannot read,
        from a pass of the model on a batch of each split they read (see
        :func:`zorvat_torch.refusals.refuse_unfit_outputs`); the conductor asks once the run's thread count is
        set, before its own first pass."""
        refuse_unfit_outputs(getattr(model, "native_model", model), data_splits, eval_func, loss_function_cls,
                             eval_split, trains=trains)

    @staticmethod
    def numeric_eval_func(eval_func):
        """`eval_func` with its results read as numbers: a one-element tensor (a dict's too) becomes its Python
        number, detached from any graph it was computed in. A metric computed with gradients on carries its
        graph, which the engine's records would keep alive and which numpy cannot read; the engine's own
        accuracy gives numbers already."""
        if eval_func is accuracy or isinstance(eval_func, NumericResults) or not callable(eval_func):
            return eval_func
        return NumericResults(eval_func)

    @staticmethod
    def has_parameters(model):
        """Whether the model holds any parameter: one of buffers only has nothing to train or change."""
        return any(True for _ in getattr(model, "native_model", model).parameters())

    @staticmethod
    def engine_model(native_model):
        """The module the engine optimizes, hands back and pickles: a model wrapped in ``nn.DataParallel`` (or its
        distributed twin) is the module it wraps, as the wrapper only splits batches over devices and its layers
        are the module's; any other model is itself. Said once, on the console, for a wrapped one."""
        if not isinstance(native_model, _DEVICE_WRAPPERS):
            return native_model
        logger.warning("The model is wrapped in %s: the engine optimizes the module it wraps (model.module), and "
                       "run() returns that module unwrapped, whatever the outcome; its exports and pickles hold it "
                       "too (load a pickle into model.module). Wrap the result again to spread its batches over "
                       "devices", type(native_model).__name__)
        return native_model.module

    @staticmethod
    def engine_copy(native_model):
        """The model the engine works on: a copy of the user's (the module :meth:`engine_model` gives), buffers
        included, so that no forward pass or trace of a run changes the user's own."""
        return copy.deepcopy(native_model)

    @staticmethod
    def check_pickle_base(native_model):
        """Refuses a model wrapped in ``nn.DataParallel`` as the base of a run's pickle: the run optimized the
        module it wraps, and its pickles hold that module's layers."""
        if isinstance(native_model, _DEVICE_WRAPPERS):
            raise TypeError("native_model: a {} wrapper, where a run's pickles hold the module it wraps (a run "
                            "optimizes and returns that module): pass native_model.module, and wrap the result "
                            "again to spread its batches over devices".format(type(native_model).__name__))

    @staticmethod
    def compute_threads():
        """The threads torch runs a pass on."""
        return torch.get_num_threads()

    @staticmethod
    def threads_chosen():
        """Whether the user chose torch's thread count: a count torch takes in the environment
        (``OMP_NUM_THREADS``, ``MKL_NUM_THREADS``), or ``torch.set_num_threads`` to other than torch's default
        of one thread per core (a call that set that default cannot be told from none). A variable torch
        ignores (empty, 0, "x2") chooses nothing: torch runs its default."""
        if any(_thread_count(os.environ.get(name)) for name in ("OMP_NUM_THREADS", "MKL_NUM_THREADS")):
            return True
        return torch.get_num_threads() not in _default_threads()

    @staticmethod
    def set_compute_threads(threads):
        """Sets the threads torch runs on (run() lowers a default count on a busy machine, and puts it back)."""
        torch.set_num_threads(threads)

    @staticmethod
    def key_data(value, splits=None):
        """How the rerun key holds ``value`` met in a user's training loop: a ``DataLoader`` by how it draws and
        every sample of its dataset, as the engine does not see what that loop draws (by the run's own loader
        when one of ``splits`` wraps it), a ``Dataset`` by every
        sample of it (a loader over it in order), a generator of random numbers (torch's, numpy's, Python's) by
        its state as it is met, as a loader's sampler form holds it (the run holds the form it met first, as
        the run started); None for anything else. Walked field by field instead, a loader would read its
        dataset at every key, and a generator, whose state shows neither in its text nor in its fields, would
        make every key new, or none."""
        form = generator_form(value)
        if form is not None:
            return form
        if isinstance(value, TorchDataLoader):
            return value
        if isinstance(value, torch.utils.data.DataLoader):
            for loader in (splits.values() if isinstance(splits, dict) else ()):
                if isinstance(loader, TorchDataLoader) and loader.__dict__.get("native_dl") is value:
                    return loader
            return _loop_data(TorchDataLoader(value), "a data loader your training loop reads")
        if isinstance(value, torch.utils.data.Dataset):
            return _loop_data(TorchDataLoader(torch.utils.data.DataLoader(value)), "a dataset your training loop reads")
        return None

    @staticmethod
    def object_digest(value, own=None):
        """The digest of what a user's object holds, as the rerun key takes it: by the binding's one walk of a
        user's object (:func:`zorvat_torch.data.user_objects.content_digest`), the walk the samples' digest takes
        too; ``own`` as there."""
        return content_digest(value, own)

    @property
    def horovod_manager(self):
        return _distributed.get_manager()

    @property
    def mdl_cls(self):
        from zorvat_torch.model import TorchModel
        return TorchModel

    @property
    def dl_cls(self):
        return TorchDataLoader

    @property
    def fp_cls(self):
        return TorchForwardPass

    @property
    def knowledge_distillation_cls(self):
        return TorchKnowledgeDistillation

    @property
    def conv2d_cls(self):
        return _layers.TorchConvolution2D

    @property
    def identity_layer_cls(self):
        return _layers.TorchIdentityLayer

    def get_conv_forward_cls(self, convlayer):
        classes = {1: _layers.TorchConvolution1D, 2: _layers.TorchConvolution2D, 3: _layers.TorchConvolution3D}
        try:
            return classes[convlayer.DIM]
        except (AttributeError, KeyError):
            raise TypeError("Not a 1-D, 2-D or 3-D convolution layer: {!r}".format(convlayer)) from None


TorchFramework.register_quantization_method(TorchLSQ)
