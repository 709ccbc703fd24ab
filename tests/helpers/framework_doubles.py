"""Small pure-Python framework package for testing the framework interface."""
from zorvat.framework.framework import Framework


class RecordingManager:
    """Stands for a distributed manager: records what it is asked."""

    def __init__(self):
        self.calls = []

    def initialize(self, device):
        self.calls.append(device)


class Loader:
    def __init__(self, native, forward_pass):
        self.native = native
        self.forward_pass = forward_pass


class ForwardPass:
    made = 0

    def __init__(self, model_input_pattern, expecting_common_inputs):
        type(self).made += 1
        self.model_input_pattern = model_input_pattern
        self.expecting_common_inputs = expecting_common_inputs


class NamedModel:
    def __init__(self, native_model, name=None):
        self.native_model = native_model
        self.name = name


class Network:
    def __init__(self, config):
        self.config = config


class Conv:
    pass


class Identity:
    pass


class KD:
    pass


# Every abstract member of Framework, with what the double gives for it.
ABSTRACT_MEMBERS = ("create_network", "horovod_manager", "mdl_cls", "dl_cls", "fp_cls",
                    "knowledge_distillation_cls", "conv2d_cls", "identity_layer_cls", "get_conv_forward_cls")


def _members(manager):
    return {
        "create_network": lambda self, config: Network(config),
        "horovod_manager": property(lambda self: manager),
        "mdl_cls": property(lambda self: NamedModel),
        "dl_cls": property(lambda self: Loader),
        "fp_cls": property(lambda self: ForwardPass),
        "knowledge_distillation_cls": property(lambda self: KD),
        "conv2d_cls": property(lambda self: Conv),
        "identity_layer_cls": property(lambda self: Identity),
        "get_conv_forward_cls": lambda self, convlayer: Conv,
    }


def make_framework_cls(name="PyFramework", base=Framework, leave_out=(), **extra):
    """A subclass of `base` implementing every abstract member except `leave_out`."""
    manager = RecordingManager()
    namespace = {k: v for k, v in _members(manager).items() if k not in leave_out}
    namespace["manager"] = manager
    namespace.update(extra)
    return type(name, (base,), namespace)
