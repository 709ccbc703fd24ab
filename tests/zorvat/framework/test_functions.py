import pytest

from halvorin.profiler import Device
from zorvat.framework.functions import KnowledgeDistillation, LossFunction


class Loss(LossFunction):
    def __call__(self, model, batch):
        return 0.0


class KD(KnowledgeDistillation):
    def __call__(self, model, batch):
        return 0.0


class Seen(LossFunction):
    """Records every to_device call with what the instance held at that moment."""

    def to_device(self, device):
        self.seen = getattr(self, "seen", []) + [(device, self._device, getattr(self, "teacher", "unset"))]
        super().to_device(device)

    def __call__(self, model, batch):
        return 0.0


class SeenKD(KnowledgeDistillation, Seen):
    pass


@pytest.mark.parametrize("cls", [LossFunction, KnowledgeDistillation])
def test_interfaces_are_abstract(cls):
    with pytest.raises(TypeError):
        cls(teacher=1) if cls is KnowledgeDistillation else cls()


def test_default_device_is_cpu_and_to_device_stores():
    loss = Loss()
    assert loss.device is Device.CPU
    loss.to_device(Device.GPU)
    assert loss.device is Device.GPU
    assert Loss(device=Device.GPU).device is Device.GPU


def test_overridden_to_device_is_called_once_during_construction():
    assert Seen().seen == [(Device.CPU, None, "unset")]


def test_distillation_members_are_set_before_the_base_constructor():
    loss = SeenKD("teacher")
    assert loss.seen == [(Device.CPU, None, "teacher")]


@pytest.mark.parametrize("args, kwargs, expected", [
    (("t",), {}, ("t", 0.75, 2, Device.CPU)),
    (("t", 0.5, 4), {"device": Device.GPU}, ("t", 0.5, 4, Device.GPU)),
    ((), {"teacher": "t", "tau": 3}, ("t", 0.75, 3, Device.CPU)),
])
def test_distillation_parameters(args, kwargs, expected):
    loss = KD(*args, **kwargs)
    assert (loss.teacher, loss.alpha, loss.tau, loss.device) == expected
    assert isinstance(loss.alpha, float) and isinstance(loss.tau, int)


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),                            # no teacher
    (("t",), {"beta": 1}),               # unknown keyword reaches LossFunction
    (("t", 0.5, 2, Device.CPU), {}),     # a fourth positional argument
])
def test_distillation_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        KD(*args, **kwargs)
