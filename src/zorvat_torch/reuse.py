"""Modules that a PyTorch model uses in more than one place.

A module the forward pass calls more than once (one block applied twice) and
modules that hold the same parameter object (tied weights such as
``fc2.weight = fc1.weight``, an output layer tied to an embedding, one module
registered under two names) are one set of weights that serves several uses.
Removing channels for one use would change the others, and replacing one of the
tied modules by new layers would silently untie them, so the engine leaves such
layers as they are.
"""
from zorvat_torch.data import evaluation_mode

__all__ = ["CallCounter", "call_model", "count_calls", "reused_modules"]


def call_model(native_model, inputs):
    """``native_model`` called on example inputs: keyword arguments, positional ones or one tensor."""
    if isinstance(inputs, dict):
        return native_model(**inputs)
    if isinstance(inputs, (list, tuple)):
        return native_model(*inputs)
    return native_model(inputs)


class CallCounter:
    """Counts, while it is attached, how often each module of a model is called."""

    def __init__(self, native_model):
        self.calls = {}
        self._hooks = [m.register_forward_pre_hook(self._count) for m in native_model.modules()]

    def _count(self, module, inputs):
        self.calls[id(module)] = self.calls.get(id(module), 0) + 1

    def remove(self):
        for hook in self._hooks:
            hook.remove()
        self._hooks = []


def _tied_partners(native_model):
    """{id(module): names of the other places that hold one of its parameters}."""
    holders = {}  # id(parameter) -> [(module, name)], over every name a module is registered under
    for name, module in native_model.named_modules(remove_duplicate=False):
        for parameter in module.parameters(recurse=False):
            holders.setdefault(id(parameter), []).append((module, name or type(module).__name__))
    partners = {}
    for places in holders.values():
        if len(places) < 2:
            continue
        for module, name in places:
            others = partners.setdefault(id(module), [])
            for _, other in places:
                if other != name and other not in others:
                    others.append(other)
    return partners


def reused_modules(native_model, calls):
    """``{id(module): why}`` for the modules of ``native_model`` used in more than one place.

    ``calls`` counts the calls of each module (by id) over one forward pass, as a
    ``CallCounter`` gives them; the reason is a short text for the user.
    """
    reasons = {}
    for key, count in calls.items():
        if count > 1:
            reasons[key] = "the forward pass calls it {} times".format(count)
    for key, others in _tied_partners(native_model).items():
        tie = "it shares its weights with {}".format(", ".join(others))
        reasons[key] = "{}; {}".format(reasons[key], tie) if key in reasons else tie
    return reasons


def count_calls(native_model, inputs):
    """The calls of each module (by id) in one forward pass on ``inputs``, in evaluation mode."""
    counter = CallCounter(native_model)
    try:
        with evaluation_mode(native_model):
            call_model(native_model, inputs)
    finally:
        counter.remove()
    return counter.calls
