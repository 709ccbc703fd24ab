"""Set-up for the growth search: a digits CNN deep enough for four depth groups
(three convolutions and a hidden linear layer between the first convolution and
the classifier, which the depth view never selects), its data splits, a plan
over it, and a reference profiler whose metric a test chooses."""
import torch
from torch import nn

from zorvat.plans.prune_bisect_plan import BsgPlan

from helpers import bisect_doubles as bd


def growth_cnn(kernel=(3, 3)):
    """Depth groups of the "g_il_sp_dfo" view: [conv 8->16], [conv 16->16], [conv 16->16], [linear 16->32]."""
    torch.manual_seed(0)
    padding = tuple(k // 2 for k in kernel)
    return nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.BatchNorm2d(8), nn.ReLU(),
                         nn.Conv2d(8, 16, 3, padding=1), nn.BatchNorm2d(16), nn.ReLU(), nn.MaxPool2d(2),
                         nn.Conv2d(16, 16, kernel, padding=padding), nn.BatchNorm2d(16), nn.ReLU(),
                         nn.Conv2d(16, 16, 3, padding=1), nn.BatchNorm2d(16), nn.ReLU(),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(16, 32), nn.ReLU(), nn.Linear(32, 10))


def growth_setup(state=None, kernel=(3, 3)):
    """(framework, data splits, reference model): the digits splits of the pruning tests and a profiled
    `growth_cnn`, of weights `state` when given."""
    from halvorin.profiler import ComputeEvalMetric
    from zorvat_torch.losses import accuracy

    framework, data, _ = bd.digits_setup()
    native = growth_cnn(kernel)
    if state is not None:
        native.load_state_dict(state)
    reference = framework.parse_model(native, {"model_name": "Reference Model"})
    reference.enable_profiler(data, ComputeEvalMetric(accuracy, key="acc"))
    return framework, data, reference


def trained_state():
    """The weights of `growth_cnn` after a short training on the digits (about 86% accuracy)."""
    from zorvat.training import TrainerFactory

    framework, data, reference = growth_setup()
    torch.manual_seed(0)
    settings = dict(bd.full_trainer(epochs=8), optimizer={"name": "Adam", "lr": 0.01})
    trained = TrainerFactory(data, framework, **settings, run=None).train(reference, verbosity=None)
    return {k: v.detach().clone() for k, v in trained.native_model.state_dict().items()}


def growth_plan(state=None, target=0.0, kernel=(3, 3), **section):
    """A BsgPlan on a clone of the reference whose candidates are fine-tuned for one epoch; `section` is its
    "bsg" section."""
    framework, data, reference = growth_setup(state, kernel)
    full_trainer = dict(bd.full_trainer(), optimizer={"name": "Adam", "lr": 0.002})
    config = {"full_trainer": full_trainer, "target": target, "device": "cpu", "bsg": section}
    return BsgPlan(framework, data, reference.clone(), config, reference, run=None)


def blocks(model):
    """The Tucker and SVD blocks of a model with their depth tags, in the order of the layer tree."""
    from zorvat.core.layer_select import PrimitiveGetter

    return [(group.meta["primitive"], group.meta["inheritance"])
            for group in PrimitiveGetter(("tucker", "svd")).get_from_model(model)]


def natives(model):
    """The shapes of the convolutions' and linear layers' weights, in module order."""
    return [tuple(m.weight.shape) for m in model.native_model.modules() if isinstance(m, (nn.Conv2d, nn.Linear))]


class ChosenReferenceProfiler:
    """A reference profiler whose "eval_metric" is `metric`, or absent until computed when `absent`."""

    def __init__(self, metric, absent=False):
        self.metric, self.absent = metric, absent
        self.computed = []

    def status_get(self, key):
        if self.absent:
            raise KeyError("'{}' has not been computed for the reference".format(key))
        return self.metric

    def compute_status(self, key, device=None, batch_size=1, recompute=False):
        self.computed.append((key, device))
        self.absent = False
        return self.metric


class RecordingDeflationTrainer:
    """A full trainer whose clones record the fine-tunes they make; the result is the model itself."""

    def __init__(self):
        self.clones, self.trained = 0, []

    def clone(self):
        self.clones += 1
        return self

    def train(self, model, epochs=None, validation=True):
        self.trained.append((epochs, validation))
        return model
