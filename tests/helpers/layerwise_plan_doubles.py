"""Doubles for the layer-wise plans: a working model whose graph surgeon sessions
write into a list of events, an operator that writes there what it replaces, a
fine-tuning policy that writes there what it is asked, a full trainer with a
fixed epoch time, and the plans with that trainer in place of the trainer
factory's. Also the small PyTorch models and splits of the rule-based plan.

    events = []
    plan = custom_plan({"conv": tag(3, events, "conv")}, events)   # CustomPlan on SessionModel(tiny_native())
    plan.estimate_execution(); plan.run()
"""
import contextlib

import torch
from torch import nn

from zorvat.plans.layerwise_plan import CustomPlan, QuantArgPlan

from helpers.bisect_doubles import splits
from helpers.tinyframework import TinyIdentity, TinyModel, tiny_native

EPOCH_TIME, INFERENCE_TIME = 2.0, 3.0
FULL_TRAINER = {"epochs": 4, "eval_freq": 2}  # one training: 4 x (2.0 + 3.0 / 2) = 14.0


class SessionModel(TinyModel):
    """A TinyModel whose graph surgeon session writes ("enter", model_args) and ("exit",) into `events`."""

    events = None

    @contextlib.contextmanager
    def graph_surgeon_session(self, model_args):
        self.events.append(("enter", model_args))
        try:
            yield
        finally:
            self.events.append(("exit",))


def session_model(events):
    model = SessionModel(tiny_native())
    model.events = events
    return model


class Tag:
    """Replaces its layer by an identity layer, writing ("op", tag) into `log` first."""
    NAME = "tag"

    def __init__(self, framework=None, tag=None, log=None):
        self.tag, self.log = tag, log

    def transform_layer(self, layer):
        self.log.append(("op", self.tag))
        return TinyIdentity.build(), None


class ChannelTag(Tag):
    """A Tag that declares that it removes channels."""
    REMOVES_CHANNELS = True


def entry(operator, flat_idx, **params):
    return {"operator": operator, "params": params, "flat_idx": flat_idx}


def tag(flat_idx, log, name, operator="tag"):
    """An entry of the Tag operator (registered under `operator` by the test)."""
    return entry(operator, flat_idx, tag=name, log=log)


class PolicyDouble:
    """A fine-tuning policy class: writes ("policy", the fine-tuning trainer's overrides, keywords) into `log`
    when built and ("fine_tune", the operation's tag or else its name) after each applied operation; never
    trains."""
    run = None  # trains nothing, in no run

    def __init__(self, trainer, log, **kwargs):
        self.log = log
        log.append(("policy", trainer.overrides, kwargs))

    @contextlib.contextmanager
    def begin_fine_tuning_round(self, operations):
        yield self

    def fine_tune(self, model, layer_operation, new_layers):
        self.log.append(("fine_tune", layer_operation.params.get("tag", layer_operation.name)))


class FineTuningTrainer:
    def __init__(self, overrides):
        self.overrides = overrides


class PlanTrainer:
    """A full trainer: `train` gives a new marker object per call and records the model; an epoch takes
    EPOCH_TIME; its fine-tuning copy keeps the overrides it was made with."""

    def __init__(self):
        self.trained, self.results, self.timed = [], [], []

    def train(self, model, epochs=None, validation=True, verbosity="low"):
        self.trained.append((model, epochs, validation))
        self.results.append(object())
        return self.results[-1]

    def time_train(self, model):
        self.timed.append(model)
        return EPOCH_TIME

    def mutate_for_finetuning(self, **loop_params):
        return FineTuningTrainer(loop_params)


class Profiler:
    def compute_status(self, key):
        return {"inference_time": INFERENCE_TIME}[key]


class Reference:
    """The reference model: only its profiler is read."""

    def __init__(self):
        self.profiler = Profiler()


class ScriptedCustomPlan(CustomPlan):
    """CustomPlan whose full trainer is its `trainer`."""

    def _prepare_plan(self):
        self.map_zorvat_layers()
        return self.trainer


class ScriptedQuantArgPlan(QuantArgPlan):
    """QuantArgPlan whose full trainer is its `trainer`; the layer getter is the plan's own."""

    def _prepare_plan(self):
        return self.trainer, super()._prepare_plan()[1]


def custom_config(layers, **section):
    return {"full_trainer": dict(FULL_TRAINER), "custom_compression": dict(layers=layers, **section)}


def custom_plan(layers, events=None, config=None, **section):
    """A ScriptedCustomPlan over `layers` on session_model(events), with a PlanTrainer."""
    events = [] if events is None else events
    plan = ScriptedCustomPlan(None, splits(), session_model(events), config or custom_config(layers, **section),
                              Reference(), run=None)
    plan.trainer = PlanTrainer()
    return plan


# ------------------------------------------------------------------ PyTorch


def ten_convolutions():
    """conv(1->8) and nine conv(8->8), each 3x3 with a ReLU, then pool, flatten, linear(8->3)."""
    torch.manual_seed(0)
    layers = [nn.Conv2d(1, 8, 3, padding=1), nn.ReLU()]
    for _ in range(9):
        layers += [nn.Conv2d(8, 8, 3, padding=1), nn.ReLU()]
    return nn.Sequential(*layers, nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 3))


def rule_cases_cnn():
    """One convolution of each kind the rules know, between a head and a linear tail (flat positions):
    0 head conv(1->8); 2 conv(8->32); 4 depthwise conv(32->32, groups 32); 6 conv(32->12); 8 1x1 conv(12->16);
    10 1x1 conv(16->16); 12 conv(16->16) dilated (1, 2); 14 conv(16->10); 17 linear(10->10)."""
    torch.manual_seed(0)
    return nn.Sequential(
        nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(),
        nn.Conv2d(8, 32, 3, padding=1), nn.ReLU(),
        nn.Conv2d(32, 32, 3, padding=1, groups=32), nn.ReLU(),
        nn.Conv2d(32, 12, 3, padding=1), nn.ReLU(),
        nn.Conv2d(12, 16, 1), nn.ReLU(),
        nn.Conv2d(16, 16, 1), nn.ReLU(),
        nn.Conv2d(16, 16, 3, padding=(1, 2), dilation=(1, 2)), nn.ReLU(),
        nn.Conv2d(16, 10, 3, padding=1),
        nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(10, 10))


def torch_quant_plan(native, quantization_args=None, **top):
    """A ScriptedQuantArgPlan on a PyTorch model of `native` with (x, y) splits of 1x8x8 samples."""
    from zorvat_torch.framework import TorchFramework

    from helpers.torch_data import xy_loader

    framework = TorchFramework()
    framework.initialize({"device": "cpu"})
    data = framework.create_dl({"train": xy_loader(), "test": xy_loader(samples=6)})
    model = framework.parse_model(native, {"model_name": "working"})
    section = {} if quantization_args is None else {"quantization_args": quantization_args}
    config = {"full_trainer": dict(FULL_TRAINER), "custom_compression": section, **top}
    plan = ScriptedQuantArgPlan(framework, data, model, config, Reference(), run=None)
    plan.trainer = PlanTrainer()
    return plan


def three_convolutions():
    """A digits classifier: conv(1->8) bn relu, conv(8->16) relu pool, conv(16->16) relu, pool flatten linear(16->10)
    (flat positions 0, 1, 3, 6 and 10)."""
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.BatchNorm2d(8), nn.ReLU(),
                         nn.Conv2d(8, 16, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
                         nn.Conv2d(16, 16, 3, padding=1), nn.ReLU(),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(16, 10))


def digits_reference(native):
    """(framework, data splits, reference model) of `native` on the digits; the reference's profiler
    measures accuracy on the test split."""
    from halvorin.profiler import ComputeEvalMetric
    from zorvat_torch.framework import TorchFramework
    from zorvat_torch.losses import accuracy

    from torch.utils.data import DataLoader, TensorDataset

    from helpers.helper_doubles import digits_arrays

    framework = TorchFramework()
    framework.initialize({"device": "cpu"})
    images, target = digits_arrays()
    x = torch.tensor(images, dtype=torch.float32).unsqueeze(1)
    y = torch.tensor(target, dtype=torch.long)
    data = framework.create_dl({"train": DataLoader(TensorDataset(x[:256], y[:256]), batch_size=64),
                                "test": DataLoader(TensorDataset(x[256:384], y[256:384]), batch_size=128)})
    reference = framework.parse_model(native, {"model_name": "Reference Model"})
    reference.enable_profiler(data, ComputeEvalMetric(accuracy, key="acc"))
    return framework, data, reference
