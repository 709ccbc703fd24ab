"""Modules that a PyTorch model uses in more than one place.

A module the forward pass calls more than once (one block applied twice) and
modules that hold the same parameter object (tied weights such as
``fc2.weight = fc1.weight``, an output layer tied to an embedding, one module
registered under two names) are one set of weights that serves several uses.
Removing channels for one use would change the others, and replacing one of the
tied modules by new layers would silently untie them, so the engine leaves such
layers as they are.

A layer whose weights are frozen (``requires_grad`` False: a pretrained backbone
kept as it was trained) is left as it is too: every layer the engine changes is
fine-tuned afterwards, which a frozen one cannot be, and freezing it says that
its weights are to stay.
"""
from typing import NamedTuple

from zorvat_torch.data.tensors import evaluation_mode

__all__ = ["CallCounter", "Kept", "call_model", "count_calls", "frozen_modules", "kept_modules", "reused_modules"]

# The causes a module is left as it is for, as the engine reads them (it never reads them out of the text).
SHARED, FROZEN = "shared", "frozen"


class Kept(NamedTuple):
    """Why the engine leaves a module as it is: the text the user reads, and its causes (``SHARED``, ``FROZEN``),
    which decide what the engine tells them to do about it."""
    why: str
    causes: tuple


def call_model(native_model, inputs):
    """``native_model`` called on example inputs: keyword arguments, positional ones or one tensor."""
    if isinstance(inputs, dict):
        return native_model(**inputs)
    if isinstance(inputs, (list, tuple)):
        return native_model(*inputs)
    return native_model(inputs)


class CallCounter:
    """Counts, while it is attached, how often each module of a model is called: ``calls``, {id(module): calls}.

    A watch of the forward pass that needs more of each call extends ``_count`` rather than hooking every module
    again: each hook costs every call of every module."""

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


def frozen_modules(native_model):
    """``{id(module): why}`` for the modules of ``native_model`` that hold a frozen parameter of their own
    (``requires_grad`` False), naming the frozen ones ("its weight and bias are frozen (requires_grad=False)")."""
    reasons = {}
    for module in native_model.modules():
        frozen = [name for name, p in module.named_parameters(recurse=False) if not p.requires_grad]
        if frozen:
            reasons[id(module)] = "its {} {} frozen (requires_grad=False)".format(
                " and ".join(frozen), "is" if len(frozen) == 1 else "are")
    return reasons


def kept_modules(native_model, calls):
    """``{id(module): Kept}`` for every module the engine leaves as it is: used in more than one place
    (``calls`` as for ``reused_modules``) or frozen, both reasons when both hold."""
    kept = {key: Kept(why, (SHARED,)) for key, why in reused_modules(native_model, calls).items()}
    for key, why in frozen_modules(native_model).items():
        kept[key] = Kept("{}; {}".format(kept[key].why, why), (SHARED, FROZEN)) if key in kept else \
            Kept(why, (FROZEN,))
    return kept
