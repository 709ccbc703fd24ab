import copy
import math
import types

import pytest
import torch
import torch.nn.functional as F

from halvorin.profiler import Device
from zorvat.errors import NotSupportedError, ZUserError
from zorvat.framework.framework import Framework
from zorvat.framework.functions import KnowledgeDistillation
from zorvat_torch import layers
from zorvat_torch.data import TorchDataLoader, TorchForwardPass
from zorvat_torch.framework import TorchEMATrainer, TorchFramework, TorchNetwork
from zorvat_torch.model import TorchModel
from zorvat_torch.losses import TorchCrossEntropyLoss, TorchLossEvaluator, accuracy
from helpers.torch_data import small_cnn, xy_loader


@pytest.fixture
def fw():
    fw = TorchFramework()
    fw.initialize({"device": Device.CPU})
    return fw


def test_initialize_installs_the_torch_hooks(fw):
    assert isinstance(fw, Framework) and isinstance(fw.network, TorchNetwork)
    assert fw.get_accuracy is accuracy and fw.get_loss_evaluator_cls is TorchLossEvaluator
    assert fw.dl_cls is TorchDataLoader and fw.fp_cls is TorchForwardPass
    assert issubclass(fw.knowledge_distillation_cls, KnowledgeDistillation)
    assert fw.ema_cls is TorchEMATrainer


def test_network_builds_optimizers_from_dictionaries(fw):
    model = small_cnn()
    optimizer = fw.network.native_optimizer_factory_from_dict({"name": "SGD", "lr": 0.1}).make(model)
    assert isinstance(optimizer, torch.optim.SGD)
    assert isinstance(fw.network.loop_optimizer_cls(optimizer, Device.CPU).native_optimizer, torch.optim.SGD)


@pytest.mark.parametrize("device", ["gpu", "GPU", Device.GPU])
def test_gpu_is_refused_before_anything_changes(device):
    fw = TorchFramework()
    # The manager is one per process: other tests may have set its device already.
    device_before = fw.horovod_manager.device
    with pytest.raises(ZUserError, match="^device: '(gpu|GPU)' asks for a GPU, and this installation runs on the CPU"):
        fw.initialize({"device": device, "use_horovod": True})
    assert fw.network is None and fw.horovod_manager.device == device_before


def test_one_manager_for_every_framework_object():
    assert TorchFramework().horovod_manager is TorchFramework().horovod_manager


def test_create_dl_gives_train_the_default_forward_pass(fw):
    splits = fw.create_dl({"train": xy_loader(), "test": xy_loader(samples=6)})
    fp = splits["train"].forward_pass
    assert isinstance(fp, TorchForwardPass) and fp.model_input_pattern == (0, "_")
    assert splits["test"].forward_pass is None and splits["test"].dataset_size == 6
    assert fp.create_random_model_inputs(1)[0].shape == (1, 1, 8, 8)
    assert splits["train"].sample_forward(small_cnn(), Device.CPU).shape == (4, 3)


# --- losses and evaluation ----------------------------------------------------------------------

def test_cross_entropy_loss_trains(fw):
    model = small_cnn()
    batch = next(iter(xy_loader()))
    loss = TorchCrossEntropyLoss()
    assert loss.device is Device.CPU
    value = loss(model, batch)
    assert torch.isclose(value, F.cross_entropy(model(batch[0]), batch[1]))
    value.backward()
    assert model[0].weight.grad is not None


def test_distillation_against_an_engine_model_teacher(fw):
    teacher_net = small_cnn()
    teacher_net.train()
    teacher = types.SimpleNamespace(native_model=teacher_net)  # what the conductor hands: a Model
    student = copy.deepcopy(teacher_net)
    batch = next(iter(xy_loader()))
    kd = fw.knowledge_distillation_cls(teacher=teacher, device=Device.CPU)
    assert (kd.alpha, kd.tau) == (0.75, 2)
    # Same weights: the distillation term vanishes, what is left is the label term.
    student.eval()
    expected = 0.25 * F.cross_entropy(student(batch[0]), batch[1])
    assert torch.isclose(kd(student, batch), expected, atol=1e-6)
    assert teacher_net.training
    assert torch.isclose(fw.knowledge_distillation_cls(teacher_net, alpha=0.0)(student, batch),
                         F.cross_entropy(student(batch[0]), batch[1]), atol=1e-6)


@pytest.mark.parametrize("cls, args", [(TorchCrossEntropyLoss, ()), (TorchFramework().knowledge_distillation_cls,
                                                                        (None,))])
def test_losses_refuse_the_gpu(cls, args):
    with pytest.raises(NotSupportedError):
        cls(*args, device=Device.GPU)


def test_accuracy_counts_top1_hits():
    loader = TorchDataLoader(xy_loader(), None)
    model = small_cnn()
    model.eval()
    with torch.no_grad():
        hits = sum(int((model(x).argmax(1) == y).sum()) for x, y in loader)
    assert accuracy(model, loader, device=Device.CPU) == hits / 10


def _spoil(value, where):
    def spoil(x, w):
        x[where] = value
    return spoil


# A sample whose scores are not finite would count as a guess of class 0 (argmax takes NaN for the largest), so a
# split holding one would be judged by a figure that says nothing of it: the accuracy is NaN, which the engine
# refuses for the reference and fails for a candidate.
@pytest.mark.parametrize("spoil", [
    _spoil(float("nan"), (3, 0, 2, 2)),                    # a NaN pixel in the first batch
    _spoil(float("inf"), (9, 0, 0, 0)),                    # an infinite one in the last batch
    _spoil(-float("inf"), (5, 0, 1, 1)),
    lambda x, w: w.fill_(1e38),                            # finite samples, a model that overflows on them
], ids=["nan sample", "inf sample", "-inf sample", "overflow"])
def test_accuracy_is_nan_where_the_scores_of_a_sample_are_not_finite(spoil):
    torch.manual_seed(0)
    x, y = torch.rand(10, 1, 8, 8), torch.arange(10) % 2
    model = torch.nn.Sequential(torch.nn.Conv2d(1, 4, 3), torch.nn.Flatten(), torch.nn.Linear(144, 2))
    with torch.no_grad():
        spoil(x, model[0].weight)
    loader = torch.utils.data.DataLoader(torch.utils.data.TensorDataset(x, y), batch_size=4)
    assert math.isnan(accuracy(model, loader, device=Device.CPU))


class TwoHeads(torch.nn.Module):
    """A classifier whose forward also gives its features, as models with auxiliary outputs do."""

    def __init__(self, as_dict):
        super().__init__()
        self.net, self.as_dict = small_cnn(), as_dict

    def forward(self, x):
        scores = self.net(x)
        return {"scores": scores, "features": x} if self.as_dict else (scores, x)


@pytest.mark.parametrize("as_dict", [False, True], ids=["tuple", "dict"])
def test_the_default_loss_and_accuracy_refuse_a_model_with_several_outputs(fw, as_dict):
    model, batch = TwoHeads(as_dict), next(iter(xy_loader()))
    kind = "dict" if as_dict else "tuple"
    calls = {"accuracy": lambda: accuracy(model, TorchDataLoader(xy_loader(), None), device=Device.CPU),
             "loss": lambda: TorchCrossEntropyLoss()(model, batch),
             "distillation": lambda: fw.knowledge_distillation_cls(teacher=small_cnn())(model, batch)}
    for name, call in calls.items():
        reader = "accuracy" if name == "accuracy" else "loss"
        with pytest.raises(ZUserError, match=f"forward returns a {kind} where the default {reader} reads one tensor"):
            call()


class DictIn(torch.nn.Module):
    """A classifier whose batches give its inputs as one dict of tensors."""

    def __init__(self):
        super().__init__()
        self.net = small_cnn()

    def forward(self, inputs):
        return self.net(inputs["image"])


def test_the_default_loss_and_accuracy_take_a_dict_of_inputs_as_the_model_does(fw):
    model, plain = DictIn().eval(), small_cnn().eval()
    plain.load_state_dict(model.net.state_dict())
    as_dict = [({"image": x}, y) for x, y in xy_loader()]
    loss = TorchCrossEntropyLoss()
    loss.to_device(Device.CPU)
    assert torch.equal(loss(model, as_dict[0]), loss(plain, next(iter(xy_loader()))))
    assert accuracy(model, as_dict, device=Device.CPU) == accuracy(plain, TorchDataLoader(xy_loader(), None),
                                                                     device=Device.CPU)


def test_loss_evaluator_gives_the_mean_loss_per_sample():
    loader = TorchDataLoader(xy_loader(), None)
    model = small_cnn()
    model.eval()
    with torch.no_grad():
        total = sum(float(F.cross_entropy(model(x), y, reduction="sum")) for x, y in loader)
    result = TorchLossEvaluator(TorchCrossEntropyLoss())(model, loader, device=Device.CPU)
    assert list(result) == ["eval_loss"] and math.isclose(result["eval_loss"], total / 10, rel_tol=1e-5)


def test_empty_split_cannot_be_evaluated():
    loader = TorchDataLoader(xy_loader(samples=0), None)
    with pytest.raises(ValueError, match="empty"):
        accuracy(small_cnn(), loader)


# --- moving average ----------------------------------------------------------------------------------

def test_ema_follows_the_trained_model_on_iterations_only():
    trained = small_cnn()
    ema = TorchEMATrainer(model=copy.deepcopy(trained), decay_rate=0.5, period=1)
    with torch.no_grad():
        for p in trained.parameters():
            p.add_(1.0)
    before = ema.model[5].bias.clone()
    ema.update("epoch", 1, trained)
    assert torch.equal(ema.model[5].bias, before)
    ema.update("iteration", 1, trained)
    decay = 0.5 * (1 - math.exp(-1))
    assert torch.allclose(ema.model[5].bias, before + (1 - decay))
    state = ema.dump_native_info()
    other = TorchEMATrainer(model=small_cnn())
    assert other.load_native_info(copy.deepcopy(state)) is other
    assert other.updates == 1 and torch.equal(other.model[5].bias, ema.model[5].bias)


def test_the_average_model_and_its_clones_stay_trainable():
    """Best-model keeping returns a clone of the average model, and the next fine-tune trains it."""
    trained = small_cnn()
    ema = TorchEMATrainer(model=copy.deepcopy(trained), decay_rate=0.5, period=1)
    ema.update("iteration", 0, trained)
    assert all(p.requires_grad and p.grad_fn is None for p in ema.model.parameters())
    best = TorchModel(ema.model).clone().native_model
    x, y = next(iter(xy_loader()))
    before = best[5].bias.clone()
    optimizer = torch.optim.SGD(best.parameters(), lr=0.1)
    F.cross_entropy(best(x), y).backward()
    optimizer.step()
    assert not torch.equal(best[5].bias, before)


# --- layer and model classes ---------------------------------------------------------------------------

@pytest.mark.parametrize("layer_cls, forward_cls", [
    (layers.TorchConvolution2D, layers.TorchConvolution2D),
    (layers.TorchConvolutionTranspose1D, layers.TorchConvolution1D),
    (layers.TorchConvolutionTranspose3D, layers.TorchConvolution3D),
])
def test_forward_and_depthwise_convolution_classes(fw, layer_cls, forward_cls):
    conv = layer_cls.build(in_channels=2, out_channels=4, kernel_size=3)
    assert fw.get_conv_forward_cls(conv) is forward_cls
    assert fw.get_conv_depthwise_cls(conv) is layer_cls


def test_layer_classes_of_the_framework(fw):
    assert fw.conv2d_cls is layers.TorchConvolution2D
    assert isinstance(fw.identity_layer_cls.build(), layers.TorchIdentityLayer)
    with pytest.raises(TypeError, match="convolution"):
        fw.get_conv_forward_cls(fw.identity_layer_cls.build())


@pytest.mark.parametrize("config, name", [({"model_name": "Ref"}, "Ref"), ({}, None)])
def test_parse_model_wraps_the_native_model(fw, config, name):
    native = small_cnn()
    model = fw.parse_model(native, config)
    assert isinstance(model, TorchModel) and model.native_model is native
    assert model.name == "Ref" if name else model.name.startswith("Model_")


# A thread count is the user's when the environment sets one that torch takes or torch holds other than its
# default of one thread per core; only then does run() keep it on a busy machine. A value torch ignores (it
# then runs its default) chooses nothing.
@pytest.mark.parametrize("environment, threads, chosen", [
    ({}, 8, False), ({"OMP_NUM_THREADS": "8"}, 8, True), ({"MKL_NUM_THREADS": "2"}, 8, True),
    ({"OMP_NUM_THREADS": " "}, 8, False), ({}, 3, True), ({}, 6, False),
    ({"OMP_NUM_THREADS": "0"}, 8, False), ({"OMP_NUM_THREADS": "x2"}, 8, False),
    ({"OMP_NUM_THREADS": "-2"}, 8, False), ({"OMP_NUM_THREADS": "3.0"}, 8, False),
    ({"MKL_NUM_THREADS": "99999999999"}, 8, False), ({"OMP_NUM_THREADS": " +3 "}, 8, True),
    ({"OMP_NUM_THREADS": "4,2"}, 8, True)])
def test_a_thread_count_is_chosen_by_the_environment_or_a_call(monkeypatch, environment, threads, chosen):
    import zorvat_torch.framework as torch_framework
    for name in ("OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        monkeypatch.delenv(name, raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setattr(torch_framework.os, "cpu_count", lambda: 8)
    monkeypatch.setattr(torch_framework.os, "sched_getaffinity", lambda pid: set(range(6)))  # a container's six
    monkeypatch.setattr(torch_framework.torch, "get_num_threads", lambda: threads)
    assert TorchFramework.threads_chosen() is chosen



def test_a_framework_that_describes_no_users_object_has_the_loaded_binding_describe_it():
    """The keys ask a plan's framework, or the engine's Framework for a training loop handed none: a framework
    with no walk of its own (a test's) and the base both answer by the walk of the binding the process loaded,
    what it cannot describe refused in its words."""
    class OwnFramework(Framework):
        pass

    value = {"weights": torch.arange(3.0), "sizes": [1, 2], "kind": types.SimpleNamespace(a=1)}
    assert OwnFramework.object_digest(value) == Framework.object_digest(value) == TorchFramework.object_digest(value)
    assert Framework.object_digest(value) != Framework.object_digest({**value, "sizes": [1, 3]})
    with pytest.raises(TypeError, match="meta device"):
        Framework.object_digest(torch.empty(2, device="meta"))
