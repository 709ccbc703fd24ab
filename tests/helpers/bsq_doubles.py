"""Stand-ins for the quantization search: a plan whose steps follow a script
(the pivots it probes are recorded, the metric of each comes from the script),
a tiny quantizable model with a profiler that records its comparisons, and a
fine-tuning policy that records what it is asked.

    plan = scripted_bsq(outcome, n=10, initial=(0, 10), ab_pattern="b")
    plan.run(); plan.probes                       # [(a, b), ...] in probe order
    plan = tiny_bsq(ab_pattern="b")               # real steps on a tiny model ("il_ill" view: 3 convolutions, 1 linear)
"""
import contextlib

from zorvat.plans.quantize_bisect_plan import BsqPlan

from helpers import bisect_doubles as bd
from helpers.quantization_doubles import quantizing_framework
from helpers.tinyframework import TinyModel, tiny_native

TARGET = 0.5


class ScriptedBsqPlan(BsqPlan):
    """Prepares `n`, the `initial` pivots and a recording trainer; a step records its pivots (and policy) and
    returns a model carrying them with the metric `outcome(a, b)`."""

    def _prepare_plan(self):
        self.prepared += 1
        a, b = self.initial
        return self.n, {"a": a, "b": b}, self.trainer

    def _quantize_and_compare(self, ab, finetune_policy, full_trainer):
        self.probes.append((ab["a"], ab["b"]))
        self.step_args.append((finetune_policy, full_trainer))
        metric = self.outcome(ab["a"], ab["b"])
        return metric, bd.ScriptedModel((ab["a"], ab["b"]), metric=metric, name="Quantized Model")


def scripted_bsq(outcome=lambda a, b: 0.9, n=10, initial=(0, 10), config=None, **section):
    """A scripted plan over a view of `n` layers; `section` is its "bsq" section."""
    config = bd.base_config(bsq=section) if config is None else config
    plan = ScriptedBsqPlan(None, bd.splits(), bd.ScriptedModel("working"), config, bd.ScriptedModel("reference"),
                           second_best_tracker=bd.RecordingTracker(), run=None)
    plan.outcome, plan.n, plan.initial, plan.trainer = outcome, n, initial, bd.RecordingTrainer()
    plan.probes, plan.step_args, plan.prepared = [], [], 0
    return plan



# ------------------------------------------------------------------ real steps


class MetricProfiler:
    """The profiler of a tiny model: its metric is fixed, its comparisons recorded in a log shared by clones."""

    def __init__(self, metric=0.7, log=None, native_model=None):
        self.metric, self.native_model = metric, native_model
        self.log = [] if log is None else log

    def clone(self, model=None, retain_status=False):
        return MetricProfiler(self.metric, self.log, model)

    def compare(self, other, **options):
        self.log.append((self.native_model, other, options))

    def status_get(self, key):
        assert key == "eval_metric"
        return self.metric

    def compute_network_status(self, **options):
        pass

    def status_to_dict(self):
        return {"eval_metric": self.metric, "model_size": 1}


class TunedMarker:
    """A trainer that marks the models it trains and returns them."""

    def __init__(self):
        self.trained = []

    def train(self, model, epochs=None, validation=True, verbosity="low"):
        self.trained.append((model, verbosity))
        return model

    def mutate_for_finetuning(self, **loop_params):
        self.loop_params = loop_params
        return self


class FineTuningRecorder:
    """A fine-tuning policy that trains nothing and records its trainer, its options and every operation."""
    run = None  # trains nothing, in no run

    def __init__(self, trainer, **kwargs):
        self.trainer, self.kwargs, self.operations = trainer, kwargs, []

    def begin_fine_tuning_round(self, operations):
        return contextlib.nullcontext(self)

    def fine_tune(self, model, operation, new_layers):
        self.operations.append(operation.name)
        return None


def tiny_bsq(**section):
    """A plan over a tiny model (conv, bn, conv, pointwise conv, linear, other) whose "il_ill" view holds the three
    convolutions and the linear layer; "lsq" is registered in its framework."""
    working = TinyModel(tiny_native(), name="working")
    working.profiler = MetricProfiler()
    reference = TinyModel(tiny_native(), name="reference")
    reference.profiler = MetricProfiler(log=working.profiler.log)
    config = bd.base_config(bsq={"layer_getter_pattern": "il_ill", **section})
    return BsqPlan(quantizing_framework(), bd.splits(), working, config, reference, run=None)


# ------------------------------------------------------- the digits, in PyTorch


def inner_linear_cnn():
    """conv(1->8), pool, conv(8->16), pool, linear(64->32), linear(32->10): a linear layer away from the ends."""
    import torch
    from torch import nn

    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
                         nn.Conv2d(8, 16, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2), nn.Flatten(),
                         nn.Linear(64, 32), nn.ReLU(), nn.Linear(32, 10))


def digits_setup(state=None, train=512, test=256):
    """(framework, data splits, reference model) of `inner_linear_cnn` on the digits, profiled by its accuracy on
    the test split, with the weights `state` when given."""
    import torch
    from torch.utils.data import DataLoader, TensorDataset

    from halvorin.profiler import ComputeEvalMetric
    from zorvat_torch.framework import TorchFramework
    from zorvat_torch.losses import accuracy

    from helpers.helper_doubles import digits_arrays

    framework = TorchFramework()
    framework.initialize({"device": "cpu"})
    images, target = digits_arrays()
    x = torch.tensor(images, dtype=torch.float32).unsqueeze(1)
    y = torch.tensor(target, dtype=torch.long)
    end = train + test
    data = framework.create_dl({"train": DataLoader(TensorDataset(x[:train], y[:train]), batch_size=64),
                                "test": DataLoader(TensorDataset(x[train:end], y[train:end]), batch_size=test)})
    native = inner_linear_cnn()
    if state is not None:
        native.load_state_dict(state)
    reference = framework.parse_model(native, {"model_name": "Reference Model"})
    reference.enable_profiler(data, ComputeEvalMetric(accuracy, key="acc"))
    return framework, data, reference


def trained_state():
    """The weights of `inner_linear_cnn` after a short training on the digits (about 80% accuracy)."""
    import torch

    from zorvat.training import TrainerFactory

    framework, data, reference = digits_setup()
    torch.manual_seed(0)
    trained = TrainerFactory(data, framework, **bd.full_trainer(lr=0.1, epochs=15), run=None).train(
        reference, verbosity=None)
    return {k: v.detach().clone() for k, v in trained.native_model.state_dict().items()}
