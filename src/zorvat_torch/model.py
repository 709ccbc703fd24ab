"""The engine's ``Model`` for a PyTorch ``nn.Module``.

Parsing walks the module tree: a module the engine knows (convolutions, batch
norms, linear, identity) becomes its layer class, a module with children becomes
a nested ``LayerGroup``, any other module an ``UnknownLayer``. The layers inside
torch's own blocks (``nn.MultiheadAttention``, ``nn.TransformerEncoderLayer``...)
are unknown layers too: those blocks read their layers' weights themselves, often
through one fused kernel, so no operator may replace them, and the graph sees each
block as one operation, as ``torch.fx`` does. Each layer and
group records where its native module sits: ``meta["native_parent"]`` is the
parent ``nn.Module`` (None for a model that is a single layer) and
``meta["native_id"]`` the child's name in it. Replacing a layer writes the new
native module (an ``nn.Sequential`` for a group) under that same name, so the
parent's ``forward`` keeps calling it.

Exports: "onnx" (``torch.onnx.export``, checked with ``onnx.checker``, attention
traced through its plain operators), "jit"
(``torch.jit.trace``), "native" (``torch.save`` of the whole module) and "kvorx"
(a stand-in bundle: there is no kvorx runtime here). "tflite" needs TensorFlow
and is refused. Every export accepts the keyword arguments an export run hands
to all formats and ignores those that mean nothing to it.
"""
import contextlib
import copy
import ctypes
import errno
import functools
import inspect
import io
import json
import logging
import os
import re
import stat
import sys
import tempfile
import warnings
import weakref

import numpy as np
import torch
from torch import nn
from torch.utils.data import DataLoader

from halvorin.encryption import locked_temporary, remove_unfinished
from halvorin.profiler import ComputeExecutionTime, ComputeInferenceTime, ComputeModelSize, Device, Profiler
from zorvat.console_log import shown
from zorvat.errors import NotSupportedError, ZUserError, kind_in_words, with_article
from zorvat.framework.model import LayerGroup, Model
from zorvat.framework.network import UnknownLayer, isquantized
from zorvat.run_context import say_once
from zorvat_torch.data import (TorchDataLoader, TorchForwardPass, at_resolution, evaluation_mode, tensor_leaves,
                               torch_device)
from zorvat_torch.layers import STATISTICS_NORMS, is_torch_block, layer_class_for, own_computation
from zorvat_torch.quantization import LSQConv2d
from zorvat_torch.reuse import Kept, count_calls, kept_modules
from zorvat_torch.surgeon import TorchGraphSurgeonSession
from zorvat_torch.weights_check import non_finite_entries, non_finite_named

__all__ = ["TorchModel", "count_parameters", "dynamic_axes"]

# Under the engine's root logger, so that these lines reach the run log with the engine's own.
logger = logging.getLogger("zorvat.torch.model")


def count_parameters(native_model):
    """The model size the profiler reports: the number of parameters, each counted once.

    The learned step sizes of LSQ-quantized layers count: they are parameters of the
    model handed back, in its state dict and in every export, and a figure that left
    them out would not be the returned model's.
    """
    return sum(p.numel() for p in native_model.parameters())


def _width(module):
    """(output, input) channels or features of a convolution or linear layer, else None."""
    for out, into in (("out_channels", "in_channels"), ("out_features", "in_features")):
        if isinstance(getattr(module, out, None), int) and isinstance(getattr(module, into, None), int):
            return getattr(module, out), getattr(module, into)
    return None


def _ranks_text(widths):
    """The ranks of a factorised block from its layers' (output, input) widths: ", rank 8" where the block
    narrows to one width (SVD, CP), else ", output rank 16, input rank 8", in the order a Tucker rule's
    ``rank: [16, 8]`` gives them: the first layer maps the input channels to the input rank, the last maps
    the output rank to the output channels."""
    if len(widths) < 2 or widths[0] is None or widths[-1] is None:
        return ""
    into, out = widths[0][0], widths[-1][1]
    if into == out:
        return ", rank {}".format(into)
    return ", output rank {}, input rank {}".format(out, into)


def _change_of(before, after):
    """How a leaf module of the reference became ``after`` (the module of that name now), or None."""
    if after is None:
        return "removed"
    if after is before:
        return None
    if isinstance(before, nn.modules.batchnorm._BatchNorm) and isinstance(after, nn.Identity):
        return "folded into the layer before it"
    width, now = _width(before), _width(after)
    if isinstance(after, nn.Sequential) and width is not None:
        return "factorised into {} layers{}".format(len(after), _ranks_text([_width(m) for m in after]))
    parts = []
    if isinstance(after, LSQConv2d) and not isinstance(before, LSQConv2d):
        parts.append("quantized, {}-bit weights and {}-bit inputs".format(after.wbits, after.abits)
                     if after.wbits != after.abits else "quantized, {}-bit weights and inputs".format(after.wbits))
    if width is not None and now is not None and now[0] != width[0]:
        unit = "channels" if hasattr(before, "out_channels") else "outputs"
        parts.append("{} of {} {} kept".format(now[0], width[0], unit))
    change = " and ".join(parts)
    if change and isinstance(after, LSQConv2d) and not after.is_initialized:
        # Its step sizes are set by the first training batch: a training that was undone (weights gone
        # infinite) or never ran leaves a layer that is quantized by name only.
        change += ", but no training batch set its step sizes, so it computes as a float convolution"
    return change or None


_NORMALISATIONS = STATISTICS_NORMS + (nn.LayerNorm, nn.GroupNorm, nn.LocalResponseNorm)
_ENDS = {"first": "the first layer of the model's data flow that the engine can change",
         "last": "the last layer of the model's data flow that the engine can change",
         "only": "the only layer of the model's data flow that the engine can change",
         "end": "an end of the model's data flow, among the layers the engine can change",
         "linear": "a linear layer, which the layer getter pattern leaves out: it takes them where it holds \"il\" "
                   "(include_linear_layer: true)",
         "grouped": "a grouped convolution, which the layer getter pattern leaves out: it takes them where it holds "
                    "\"ig\""}


def _left_out_reason(module, layer, end):
    """Why ``module`` (``layer`` in the layer tree, when it is a leaf there) is no layer a search changes, or
    None when it holds no weights of its own or nothing keeps a search from it."""
    if torch.nn.utils.parametrize.is_parametrized(module):
        kind = type(module).__mro__[1].__name__ if type(module).__name__.startswith("Parametrized") else \
            type(module).__name__
        tensors = {name: [type(p).__name__ for p in plist] for name, plist in module.parametrizations.items()}
        return "{} with a parametrized {} ({}), which the engine does not change".format(
            with_article(kind), " and ".join(tensors), ", ".join(c for classes in tensors.values() for c in classes))
    if is_torch_block(module):
        return "{}, one of torch's own blocks, which read their layers' weights themselves: the engine leaves " \
               "them and their layers as they are".format(with_article(type(module).__name__))
    if layer is None or next(module.parameters(recurse=False), None) is None:
        return None
    if layer.meta.get("left_as_is"):
        return layer.meta["left_as_is"]
    if isinstance(module, _NORMALISATIONS):
        return None
    if isinstance(layer, UnknownLayer):
        return "{}, {}".format(with_article(type(module).__name__),
                               own_computation(module) or "a type of layer the engine does not know")
    return _ENDS.get(end)


def _native_of(element):
    if isinstance(element, LayerGroup):
        return nn.Sequential(*[_native_of(child) for child in element])
    return element.native_layer


def _record_place(element, native_parent, native_id, native):
    element.meta["native_parent"] = native_parent
    element.meta["native_id"] = native_id
    if isinstance(element, LayerGroup):
        for i, child in enumerate(element):
            _record_place(child, native, str(i), native[i])


def _mark_left_as_is(layer, kept):
    """Records on ``layer`` why it is left as it is: the text the user reads (``meta["left_as_is"]``) and its
    causes (``meta["left_as_is_causes"]``, "shared" and/or "frozen"), which the engine reads."""
    layer.meta["left_as_is"] = kept.why
    layer.meta["left_as_is_causes"] = kept.causes


def _put_unknown_layer(layer, kept):
    """Puts an unknown layer over the same native module in ``layer``'s place of the layer tree."""
    group = layer.meta["parent"]
    unknown = UnknownLayer(layer.native_layer)
    for key in ("native_parent", "native_id"):
        unknown.meta[key] = layer.meta[key]
    _mark_left_as_is(unknown, kept)
    group[next(i for i, child in enumerate(group) if child is layer)] = unknown


def _absorb_group_places(mine, theirs):
    """Gives each group of ``mine`` the native place of the group at the same spot of ``theirs``."""
    for a, b in zip(mine, theirs):
        if isinstance(a, LayerGroup) and isinstance(b, LayerGroup):
            for key in ("native_parent", "native_id"):
                if key in b.meta:
                    a.meta[key] = b.meta[key]
            _absorb_group_places(a, b)


def _not_a_module(given):
    """Why ``given`` cannot be the model, and what to give instead."""
    if isinstance(given, type) and issubclass(given, torch.nn.Module):
        return "model: the class {0}, where a model is needed: give the trained model itself, as in {0}() with " \
               "its weights loaded".format(given.__name__)
    text = "model: {}, not a torch.nn.Module: give the model itself".format(kind_in_words(given))
    if isinstance(given, dict):
        return text + " (a state_dict holds its weights only: build the model, then model.load_state_dict(...))"
    return text


def _train_split(data_splits):
    if "train" in data_splits:
        return data_splits["train"]
    return next(iter(data_splits.values()))


def _example_inputs(loader, batch_size, device, native_model=None):
    """Example model inputs of ``batch_size`` samples made from the loader's data by its forward pass (see
    ``TorchForwardPass.create_random_model_inputs``); with ``native_model``, ones it runs on (see
    ``TorchForwardPass.settle_inputs``): a timing or an export uses the inputs the model was checked on."""
    if isinstance(loader, DataLoader):
        loader = TorchDataLoader(loader)
    fp = getattr(loader, "forward_pass", None)
    if fp is None:
        fp = TorchForwardPass()
        fp.attach(loader)
    if native_model is not None and hasattr(fp, "settle_inputs"):
        fp.settle_inputs(native_model, [batch_size], device)
    return fp.create_random_model_inputs(batch_size, device=device)


class _Pass:
    """One forward pass of ``native_model`` on ``inputs``, in evaluation mode and without gradients.

    Called, it runs the pass with the mode set around it. Entered, it sets the mode once for every pass
    inside and gives the bare call of the model, which is what a measurement times: a user sets the mode
    once before their passes, and setting it (every module's flag saved and restored) costs a small
    model's pass about half of its own time again."""

    def __init__(self, native_model, inputs, samples=None):
        self.native_model, self.inputs = native_model, tuple(inputs)
        self._samples = samples
        self._modes = []  # one per entry not yet left: entries may nest

    @property
    def samples(self):
        """How many samples the batch holds: as its maker counted them where it did (the first batch of a model
        of bags of ids holds more ids than samples), else the length of its first tensor along the batch axis
        (a dict of inputs holds the batch the data gave, whatever size was asked for); None without a tensor."""
        if self._samples is not None:
            return self._samples
        return next((len(x) for x in tensor_leaves(self.inputs) if x.dim() >= 1), None)

    def __call__(self):
        with evaluation_mode(self.native_model):
            self.native_model(*self.inputs)

    def __enter__(self):
        mode = evaluation_mode(self.native_model)
        mode.__enter__()
        self._modes.append(mode)
        return functools.partial(self.native_model, *self.inputs)

    def __exit__(self, *exc):
        return self._modes.pop().__exit__(*exc)


class _BatchPass:
    """Times a forward pass of one batch of random inputs shaped like the training split's.

    Called as ``prepare(native_model, data_splits, batch_size, device)`` it makes the
    inputs once and returns the call that runs one pass; ``prepare_pair`` makes one
    batch for two models, so that a side-by-side time compares the models alone.
    The inputs come from a generator of the measurement's own: a user who seeded
    torch gets the same run whether or not the engine measured in between.
    """

    @staticmethod
    def _inputs(native_model, data_splits, batch_size, device):
        with torch.random.fork_rng(devices=[]):
            torch.manual_seed(0)
            return _example_inputs(_train_split(data_splits), batch_size, device, native_model)

    @staticmethod
    def _samples(data_splits, batch_size):
        """How many samples the inputs of ``batch_size`` made for the training split hold, where its forward
        pass counts them (None otherwise)."""
        fp = getattr(_train_split(data_splits), "forward_pass", None)
        count = getattr(fp, "example_samples", None)
        samples = count(batch_size) if callable(count) else None
        return samples if samples != batch_size else None

    def __call__(self, native_model, data_splits, batch_size, device):
        inputs = self._inputs(native_model, data_splits, batch_size, device)
        return _Pass(native_model, inputs, self._samples(data_splits, batch_size))

    @staticmethod
    def threads():
        return torch.get_num_threads()

    def prepare_pair(self, reference_model, native_model, data_splits, batch_size, device):
        inputs = self._inputs(reference_model, data_splits, batch_size, device)
        samples = self._samples(data_splits, batch_size)
        return _Pass(reference_model, inputs, samples), _Pass(native_model, inputs, samples)


_prepare_batch = _BatchPass()


class _SplitPass:
    """A forward pass over the first batches of a split with the training split's forward pass (the user's): the
    time of a pass over the whole split is only wanted for a search's time estimate, and a pass over it would
    read a training split whole, once per model measured. Returns the share of the split's batches it passed
    over, by which the profiler scales its time; a stream (no length) is passed over whole."""

    BATCHES = 5

    def __init__(self, data_splits):
        fp = getattr(_train_split(data_splits), "forward_pass", None) if data_splits else None
        self.forward_pass = fp if fp is not None else TorchForwardPass()

    def __call__(self, native_model, loader, device):
        try:
            total = len(loader)
        except TypeError:
            total = None
        passed = 0
        # The engine's own timing: batches drawn on from the loader's first ones, not a pass of its own.
        own = getattr(loader, "engine_pass", None)
        batches = own("timing") if callable(own) and total is not None else loader
        with evaluation_mode(native_model):
            for batch in batches:
                self.forward_pass(native_model, batch, device=device)
                passed += 1
                if total is not None and passed >= self.BATCHES:
                    break
        return passed / total if total and passed else None


# {id(native model): (a weak reference to it, {id(module): its module path})}, as ``TorchModel.layer_name`` last
# walked it; a dropped model takes its entry with it. Keyed by id: a user's module may define its own equality.
_module_names = {}


def _walk_module_names(model):
    names = {}
    for path, module in model.named_modules():
        names.setdefault(id(module), path)
    key = id(model)
    _module_names[key] = (weakref.ref(model, lambda _, key=key: _module_names.pop(key, None)), names)
    return names


def _submodule_or_none(model, path):
    try:
        return model.get_submodule(path)
    except AttributeError:
        return None


class TorchModel(Model):
    """A PyTorch model: ``TorchModel(native_model, name=None)``."""

    backend = "pytorch"
    _graph_surgeon_session_cls = TorchGraphSurgeonSession

    # -- parsing
    def _parse_native(self):
        native = self.native_model
        if not isinstance(native, nn.Module):
            raise ZUserError(_not_a_module(native))
        if layer_class_for(native) is not None or next(native.children(), None) is None:
            self.layer_group.append(self._make_layer(native, None, None))
        else:
            self._fill(self.layer_group, native)

    def _make_layer(self, module, native_parent, native_id, fixed=False):
        cls = None if fixed else layer_class_for(module)
        layer = cls(module) if cls is not None else UnknownLayer(module)
        layer.meta["native_parent"] = native_parent
        layer.meta["native_id"] = native_id
        return layer

    def _fill(self, group, module, fixed=False):
        if not fixed and is_torch_block(module):
            fixed = True
            logger.debug("%s reads the weights of its own layers itself: they are left as they are",
                         type(module).__name__)
        for name, child in module.named_children():
            if (fixed or layer_class_for(child) is None) and next(child.children(), None) is not None:
                sub = LayerGroup()
                group.append(sub)
                sub.meta["native_parent"] = module
                sub.meta["native_id"] = name
                self._fill(sub, child, fixed)
            else:
                group.append(self._make_layer(child, module, name, fixed))

    def leave_shared_layers(self, model_args=None):
        """Puts an unknown layer in place of every layer used in more than one place (holding a parameter
        another module holds too, or called more than once by the forward pass on ``model_args`` when they
        are given) and of every frozen one (a parameter of its own with ``requires_grad`` False), so that no
        operator changes it; returns one text per such layer, its quoted name and why.

        Parsing leaves the layers as they are: a model pickle's change log replays on the layers it was
        recorded on."""
        native = self.native_model
        calls = {}
        if model_args is not None:
            try:
                calls = count_calls(native, model_args)
            except Exception as failure:  # the surgeon still refuses to prune a layer called twice
                logger.debug("The calls of each layer could not be counted on the example inputs: %s", failure)
        self._leave_as_is(kept_modules(native, calls))
        names = self._module_names()
        return ["{!r} ({})".format(names.get(id(layer.native_layer), type(layer.native_layer).__name__),
                                   layer.meta["left_as_is"])
                for layer in self.flat_view() if layer.meta.get("left_as_is")]

    def layers_left_out(self, ends=()):
        """Why a search has nothing to change: one text per layer with weights that every mode leaves as it
        is, and per layer a search left out at an end of the model's data flow (``ends``: ``(layer, where)``
        pairs, ``where`` "first", "last", "only" or "end", or "linear" or "grouped" for a kind the pattern does not
        take), in the order of the model's modules: "'0' (a Conv2d with a
        parametrized weight (_WeightNorm), which the engine does not change)", "'4' (the first layer of the
        model's data flow that the engine can change)"."""
        layers = {id(layer.native_layer): layer for layer in self.flat_view()}
        at_end = {id(layer.native_layer): where for layer, where in ends}
        whole = []   # modules told of as one: what they hold is not told again
        out = []
        for name, module in self.native_model.named_modules():
            if any(name.startswith(prefix + ".") for prefix in whole):
                continue
            why = _left_out_reason(module, layers.get(id(module)), at_end.get(id(module)))
            if why is None:
                continue
            if next(module.children(), None) is not None:
                whole.append(name)
            out.append("{!r} ({})".format(name or type(module).__name__, why))
        return out

    def leave_as_is_like(self, marks):
        """Leaves as they are the layers ``marks`` names (``{id(native module): (why, causes)}``), as the layers of
        the model they were marked on: a model re-parsed after a user's training loop knows nothing of the calls
        that made them so."""
        self._leave_as_is({key: Kept(why, tuple(causes)) for key, (why, causes) in marks.items()})

    def _module_names(self):
        names = {}
        for name, module in self.native_model.named_modules():
            names.setdefault(id(module), name or type(module).__name__)
        return names

    def _leave_as_is(self, reasons):
        """Puts an unknown layer over the same native module in the place of each known layer that ``reasons``
        (``{id(native module): Kept}``) names; the reason is kept in its ``meta["left_as_is"]``, its causes in
        ``meta["left_as_is_causes"]``."""
        for layer in self.flat_view():
            kept = reasons.get(id(layer.native_layer))
            if kept is None:
                continue
            if layer.meta.get("left_as_is"):
                _mark_left_as_is(layer, kept)
            elif not isinstance(layer, UnknownLayer):
                _put_unknown_layer(layer, kept)

    # -- replacement
    def _replace_native_layer(self, old_layer, new_layer):
        native = _native_of(new_layer)
        parent, name = old_layer.meta["native_parent"], old_layer.meta["native_id"]
        if parent is None:
            given_up, self.native_model = self.native_model, native
            self._profile_native_model(given_up)
        else:
            setattr(parent, name, native)
        _record_place(new_layer, parent, name, native)

    def absorb_native(self, model):
        given_up = self.native_model
        super().absorb_native(model)
        # Groups are not in the flat view, so the base leaves their native places
        # pointing into the native model given up; a later replacement of a group
        # would then write into that dead model instead of this one's.
        _absorb_group_places(self.layer_group, model.layer_group)
        self._profile_native_model(given_up)
        return self

    def _profile_native_model(self, given_up):
        """An attached profiler measures this model's native model from now on, not the one given up
        (which, after a fine-tuning was absorbed, is the untrained one)."""
        profiler = self.profiler
        if profiler is not None and getattr(profiler, "native_model", None) is given_up:
            profiler.native_model = self.native_model

    def native_model_in_mode_of(self, reference):
        """The native model, each module in the mode (training or evaluation) of the module of the same name in
        ``reference``; a module ``reference`` lacks (a factorised block, say) takes the mode of its closest
        named ancestor."""
        native = self.native_model
        if not isinstance(reference, nn.Module) or not isinstance(native, nn.Module):
            return native
        modes = {name: module.training for name, module in reference.named_modules()}
        for name, module in native.named_modules():  # parents before their children
            if name in modes:
                module.train(modes[name])
        return native

    def layer_name(self, layer):
        """The module path of ``layer`` in this model ("layer1.0.conv2"), the name its user knows it by; None for a
        layer that is not one of its modules."""
        native = getattr(layer, "native_layer", None)
        if native is None:
            return None
        model = self.native_model
        if not isinstance(model, nn.Module):
            return None
        # A pruning names every layer it leaves as it was: one walk of a deep model's modules serves all of them,
        # each name checked against the model as it is now (a layer replaced since leaves its name behind).
        held = _module_names.get(id(model))
        name = held[1].get(id(native)) if held is not None and held[0]() is model else None
        if name is None or _submodule_or_none(model, name) is not native:
            name = _walk_module_names(model).get(id(native))
        if name is None:
            return None
        return name or type(native).__name__

    def describe_changes(self, reference):
        """One text per layer of ``reference`` that this model changed, by its module name, quoted (a
        Sequential's "7" would read as a count): "'conv2': 8 of 16 channels kept", "'conv3': factorised into 3
        layers, output rank 6, input rank 4", "'conv1': quantized, 2-bit weights and inputs", "'bn1': folded
        into the layer before it". A layer that only lost the input channels another layer's pruning took is
        not listed: that pruning is."""
        native = getattr(reference, "native_model", reference)
        if not isinstance(native, nn.Module):
            return []
        now = dict(self.native_model.named_modules())
        changes = []
        for name, module in native.named_modules():
            if not name or next(module.children(), None) is not None:
                continue
            change = _change_of(module, now.get(name))
            if change:
                changes.append("{!r}: {}".format(name, change))
        return changes

    def module_classes(self):
        """The classes of the native model's modules, each once, in the order met: their code is what the
        model runs, and a signature of a training result covers it."""
        return list(dict.fromkeys(type(m) for m in self.native_model.modules()))

    def module_states(self):
        """Each module's own attributes besides its weights and submodules, by module name, with the buffers the
        state dict leaves out (``register_buffer(..., persistent=False)``) under "non-persistent buffers": a
        flag, a setting or a buffer that ``forward`` reads changes what the same weights and code compute, and a
        signature of a training result covers it. The training mode is left out, as the loops set it
        themselves."""
        states = {}
        for name, module in self.native_model.named_modules():
            state = {k: v for k, v in vars(module).items() if k not in _MODULE_BOOKKEEPING}
            unsaved = {k: module._buffers[k] for k in sorted(module._non_persistent_buffers_set)
                       if module._buffers.get(k) is not None}
            if unsaved:
                state["non-persistent buffers"] = {k: v.detach().cpu() for k, v in unsaved.items()}
            states[name] = state
        return states

    # -- native state
    def dump_native_info(self):
        return {k: v.detach().cpu().clone() for k, v in self.native_model.state_dict().items()}

    def load_native_info(self, native_state):
        self.native_model.load_state_dict(native_state)
        return self

    def non_finite_weights(self):
        """None when every floating-point weight and buffer of the native model is finite; else the entries
        that are not, named for a line ("'0.weight' of layer '0' (Conv2d)"). One sum of each entry of the state
        decides."""
        names = non_finite_entries(self.native_model)
        return non_finite_named(self.native_model, names) if names else None

    def flat_native_dict_view(self):
        view = {}
        for name, module in self.native_model.named_modules():
            if next(module.children(), None) is None:
                view[name or type(module).__name__] = module
        return view

    def get_parameters(self):
        return list(self.native_model.parameters())

    # -- profiler and graph
    def _make_profiler(self, data_splits):
        return Profiler(self.native_model, data_splits, name=self.name,
                        functions=[ComputeModelSize(count_parameters), ComputeExecutionTime(_prepare_batch),
                                   ComputeInferenceTime(_SplitPass(data_splits))])

    def _parse_into_graph(self, args):
        from zorvat_torch.graph import parse_into_graph
        return parse_into_graph(self, args)

    # -- exports
    @classmethod
    def export_passes_on(cls, fmt):
        """The options an export to ``fmt`` hands on to torch beside its own keywords: those of
        ``torch.onnx.export`` for "onnx", none for the other formats."""
        return sorted(_onnx_accepted()) if fmt == "onnx" else []

    @classmethod
    def export_decides(cls, fmt):
        """The options of ``torch.onnx.export`` that an export to ``fmt`` sets itself, and a user's option would
        undo: for "onnx", the input and output names and the dynamic axes (which follow ``dynamic_input``), the
        weights in the file, the inference mode and torch's own reports; none for the other formats."""
        if fmt != "onnx":
            return []
        return sorted((set(inspect.signature(torch.onnx.export).parameters) & _ONNX_OWN)
                      - {"model", "args", "f", "kwargs"})

    def refuse_unexportable(self, formats, dataloader=None, batch_size=1):
        """Raises the ZUserError of the first of ``formats`` that a part of the model keeps torch's writers from
        (a submodule compiled by torch.compile stops "onnx" and "jit", a parametrized layer "native"), found
        without running the model: a compiled submodule compiles at its first pass, which takes minutes on a
        busy machine, for a run that the reference's export would stop. The formats that do export it are
        tried on inputs shaped like ``dataloader``'s samples."""
        blocked = _parts_in_the_way(self.native_model)
        for fmt in formats:
            if fmt in blocked:
                inputs = None if dataloader is None else _example_inputs(dataloader, batch_size, torch.device("cpu"))
                why, remedy = blocked[fmt]
                raise ZUserError("The {} export of {} cannot be written ({}); {}".format(
                    _FORMAT_LABELS[fmt], type(self.native_model).__name__, why,
                    _instead(fmt, self.native_model, inputs, remedy)))

    @classmethod
    def check_export_options(cls, fmt, options):
        """Raises ValueError, its ``key`` the option, for a value of ``options`` that the export to ``fmt``
        cannot use, and NotSupportedError when no file of ``fmt`` can be written at all. A run checks its
        export settings with the rest of its configuration, before anything trains: the export of the
        results comes after the whole search."""
        def refuse(key, error):
            refused = ValueError("{!r} cannot be used by the {} export: {}".format(options[key], fmt, error))
            refused.key = key
            raise refused from None

        if fmt == "tflite":
            raise NotSupportedError(_NO_TFLITE)
        if fmt in ("onnx", "kvorx") and "dynamic_input" in options:
            try:
                _parse_dynamic_input(options["dynamic_input"])
            except (TypeError, ValueError) as error:
                refuse("dynamic_input", error)
        if fmt != "onnx":
            return
        if "precision" in options:
            try:
                _check_precision(options["precision"], "ONNX")
            except NotSupportedError as error:
                refuse("precision", error)
        if options.get("resolutions") is not None:
            try:
                _resolutions(options["resolutions"])
            except (TypeError, ValueError) as error:
                refuse("resolutions", error)
        if "opset_version" in options:
            low, high = _onnx_opsets()
            version = options["opset_version"]
            if version is not None and not (isinstance(version, int) and not isinstance(version, bool)
                                            and low <= version <= high):
                refuse("opset_version", "give a whole number from {} to {}".format(low, high))

    def export_to_onnx(self, dataloader, batch_size=1, path="output.onnx", precision="fp32", device=Device.CPU,
                       dynamic_input="b", simplify_model=False, resolutions=None, **kwargs):
        """Exports model to onnx.

        The model is traced on random inputs shaped like ``dataloader``'s (``batch_size``
        samples) by ``torch.onnx.export`` and the file is checked with ``onnx.checker``.
        ``dynamic_input`` names the dynamic input axes ("b" batch, "h" height, "w" width;
        "c" is accepted and stays fixed, as the weights fix it), and a trailing "_o" makes
        every output axis dynamic. Where torch cannot export those axes dynamic, the file
        is written with the batch axis alone dynamic, else with none, with a warning that
        says which inputs it takes; a model no form exports is refused with a
        ``ZUserError``. ``simplify_model`` runs the onnxscript optimizer on the
        file. ``resolutions`` (a list of (height, width)) writes one file per resolution,
        named ``<path stem>_<h>x<w>.onnx``, and returns their paths. Options of
        ``torch.onnx.export`` (``opset_version`` ...) are passed on; others are ignored.
        """
        _check_precision(precision, "ONNX")
        target = torch_device(device)
        dynamic = _parse_dynamic_input(dynamic_input)
        inputs = _example_inputs(dataloader, batch_size, target, self.native_model)
        options = _onnx_options(kwargs)
        if resolutions is None:
            with _written_beside(path) as (_, out):
                _write_onnx(self.native_model, inputs, out, dynamic, options, simplify_model, path)
            return path
        stem, ext = os.path.splitext(path)
        written = []
        for height, width in _resolutions(resolutions):
            out = "{}_{}x{}{}".format(stem, height, width, ext)
            with _written_beside(out) as (_, tmp):
                _write_onnx(self.native_model, at_resolution(inputs, height, width), tmp, dynamic, options,
                            simplify_model, out)
            written.append(out)
        return written

    def export_to_jit(self, dataloader, batch_size=1, path="output.jit", device=Device.CPU, **kwargs):
        """Exports model to JIT: ``torch.jit.trace`` on random inputs shaped like ``dataloader``'s, saved at
        ``path``. PyTorch 2.13 deprecates TorchScript; the export still works and says so once in the run."""
        inputs = _example_inputs(dataloader, batch_size, torch_device(device), self.native_model)
        try:
            with _export_notices(type(self.native_model).__name__) as tracer_notices, \
                    evaluation_mode(self.native_model), torch.no_grad(), plain_attention():
                # Not strict: a model whose forward returns a dict (of heads, say) is traced as it is, as the
                # other formats export it; strict tracing refuses mutable outputs.
                traced = torch.jit.trace(self.native_model, inputs, strict=False)
        except Exception as error:
            _refuse_format("jit", self.native_model, inputs, error)
        if tracer_notices:
            _tell_what_the_trace_holds(self.native_model, inputs, traced, path, _notice_text(tracer_notices))
        # Into memory first: torch's TorchScript file writer aborts the process on a full disk.
        _put_beside(path, traced.save_to_buffer())
        return path

    def export_to_tflite(self, dataloader=None, batch_size=1, path="output.tflite", precision="fp32",
                         device=Device.CPU, dynamic_input="b", **kwargs):
        """Exports model to TFlite: refused, as TFLite files are written by TensorFlow."""
        raise NotSupportedError(_NO_TFLITE + "; export to 'onnx', 'jit' or 'native' instead")

    def export_to_native(self, path, overwrite=True, include_optimizer=True, save_format="h5", dataloader=None,
                         batch_size=1, device=Device.CPU, **kwargs):
        """Exports model to native: the whole module with ``torch.save``, at ``path`` as given (an export run
        names it ".h5"; the file is a PyTorch file whatever its name).

        An export run hands every format the same export options (``batch_size`` and
        the like); those that mean nothing to a saved module are accepted and unused.
        ``dataloader`` serves a refusal only: a model torch.save cannot take is refused
        with the formats that export it, tried on inputs shaped like its samples.
        """
        if not overwrite and os.path.exists(path):
            raise FileExistsError("Not overwriting the existing file {}".format(shown(path)))
        try:
            _saved_beside(self.native_model, path)
        except OSError:
            raise
        except Exception as error:
            inputs = None if dataloader is None else _example_inputs(dataloader, batch_size, torch_device(device),
                                                                     self.native_model)
            _refuse_format("native", self.native_model, inputs, error)
        return path

    def export_to_kvorx(self, path="output", dataloader=None, batch_size=1, dynamic_input="bchw",
                        prepare_quantization=False, encrypt_files=False, **kwargs):
        """Exports model to kvorx format: here a stand-in bundle, as this installation has no kvorx runtime.

        ``path`` becomes a directory holding "kvorx_stand_in.json" (each leaf layer's
        ``kvorx_format()`` description, null for a layer without one, the quantization
        stubs, the input shapes and ``dynamic_input``) and "state_dict.pt" (the weights).
        With ``prepare_quantization`` the quantized layers of a copy are prepared for
        export first; the model itself is left as it is. Nothing is encrypted, whatever
        ``encrypt_files`` says, and the log says so.
        """
        dynamic = _parse_dynamic_input(dynamic_input)
        shapes = None
        if dataloader is not None:
            shapes = [list(x.shape) if isinstance(x, torch.Tensor) else None
                      for x in _example_inputs(dataloader, batch_size, torch.device("cpu"))]
        # Preparing may change the layers for good (LSQ snaps its weights): the
        # model handed back to the user keeps its own.
        model = self.clone() if prepare_quantization else self
        if prepare_quantization:
            model.prepare_quantization_export()
        if encrypt_files:
            # A run asks every bundle to be encrypted, whatever the user said: a notice they
            # cannot act on, for the run log, once.
            say_once("kvorx-encryption", "The kvorx stand-in bundles ({}, ...) are not encrypted: encryption needs "
                     "the kvorx runtime, which this installation does not have".format(shown(path)), logger.name,
                     "debug")
        bundle = {"format": "kvorx stand-in bundle (not a kvorx runtime file)", "encrypted": False,
                  "dynamic_input": dynamic_input, "dynamic_outputs": dynamic.outputs, "input_shapes": shapes,
                  "layers": _kvorx_layers(model), "quantization": _kvorx_stubs(model)}
        text = json.dumps(bundle, indent=1, default=_json_value).encode("utf-8")
        with _bundle_folder(path) as folder:
            with _written_in(folder, "kvorx_stand_in.json") as (fd, _):
                _write_all(fd, text)
            weights = _in_memory(model.native_model.state_dict())
            with _written_in(folder, "state_dict.pt") as (fd, _):
                _write_all(fd, weights)
        return path


# What every torch module holds for torch itself: its parameters, buffers, submodules, hooks and training mode.
_MODULE_BOOKKEEPING = frozenset(vars(torch.nn.Module())) | {"training"}


# ---------------------------------------------------------------- export helpers

@contextlib.contextmanager
def _written_in(folder, name):
    """A new temporary file in the directory open as ``folder`` for the block to write: (fd, its name there).
    Renamed onto ``name`` there when the block ends well, removed otherwise.

    Writing in place would follow a symbolic link planted at ``name`` and overwrite
    whatever it names, and a reader could see half a file; the rename replaces the
    name itself. The file gets the mode a plain ``open`` would have given it.
    """
    # The open descriptor holds the temporary's lock until it is in place: another
    # run's clean-up of what killed writers left takes it for a live writer's.
    fd, tmp = locked_temporary(None, name, dir_fd=folder)
    try:
        yield fd, tmp
        umask = os.umask(0o022)
        os.umask(umask)
        os.fchmod(fd, 0o666 & ~umask)
        os.fsync(fd)
        os.replace(tmp, name, src_dir_fd=folder, dst_dir_fd=folder)
    except BaseException:
        remove_unfinished(tmp, dir_fd=folder)
        raise
    finally:
        os.close(fd)


@contextlib.contextmanager
def _written_beside(path):
    """A temporary file beside ``path`` for the block to write (:func:`_written_in` in its directory): its
    descriptor, and its path for the writers that take a file name."""
    directory, name = os.path.split(os.fspath(path))
    folder = os.open(directory or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        with _written_in(folder, name) as (fd, tmp):
            yield fd, os.path.join(directory, tmp)
    finally:
        os.close(folder)


@contextlib.contextmanager
def _bundle_folder(path):
    """The directory ``path`` (made when missing), open for the files of a bundle. It is opened from its parent
    without following a link: one put there, before or while the bundle is written, is refused, and the
    files never land where it points."""
    parent, name = os.path.split(os.path.normpath(os.fspath(path)))
    if parent:
        os.makedirs(parent, exist_ok=True)  # the folder the caller named, as it names it
    parent_fd = os.open(parent or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        with contextlib.suppress(FileExistsError):
            os.mkdir(name, 0o777, dir_fd=parent_fd)
        try:
            folder = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=parent_fd)
        except OSError as error:
            if error.errno not in (errno.ELOOP, errno.ENOTDIR):
                raise
            link = stat.S_ISLNK(os.stat(name, dir_fd=parent_fd, follow_symlinks=False).st_mode)
            raise FileExistsError("The kvorx bundle path {} is {}".format(
                shown(path), "a symbolic link; it is not followed" if link else "a file, not a directory")) from None
    finally:
        os.close(parent_fd)
    try:
        yield folder
    finally:
        os.close(folder)


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def _in_memory(obj):
    """The bytes ``torch.save`` writes for ``obj``, written into memory.

    torch's archive writer fails badly on a full disk: the TorchScript one aborts the
    process (a C++ exception thrown where none may be), and ``torch.save`` may blame a
    stream position rather than the disk. Into memory its failures are exceptions,
    and :func:`_written_in` meets the disk's with the ``OSError`` that names it. Given
    no file name, torch names the archive's root folder "archive", never after a
    random temporary name: the same model saved twice gives the same bytes.
    """
    buffer = io.BytesIO()
    torch.save(obj, buffer)
    return buffer.getbuffer()


def _put_beside(path, data):
    """``data`` put into place at ``path`` by :func:`_written_in`."""
    with _written_beside(path) as (fd, _):
        _write_all(fd, data)


def _saved_beside(obj, path):
    """``torch.save`` of ``obj`` put into place at ``path``."""
    _put_beside(path, _in_memory(obj))


_NO_TFLITE = "TFLite needs TensorFlow, which this PyTorch binding does not use"

_AXES = "bchw"
_DYNAMIC_FORMS = ("a text of the letters of 'bchw' (the dynamic input axes), optionally followed by '_o' "
                  "(dynamic outputs), such as 'b', 'bchw' or 'bchw_o'; or None for fixed axes")


class _DynamicInput:
    """What a ``dynamic_input`` text asks for: the dynamic input axes by letter, and dynamic outputs."""

    def __init__(self, axes, outputs, tied=False):
        self.axes = frozenset(axes)
        self.outputs = outputs
        # With a dynamic batch axis: every other input axis as long as the batch is dynamic with it (a graph's
        # adjacency, nodes x nodes, for the nodes of its features), where the file gives the model's outputs so.
        self.tied = tied and "b" in self.axes

    @property
    def key(self):
        """What the export makes of it: "c" is accepted and stays fixed."""
        return self.axes - {"c"}, self.outputs, self.tied

    @property
    def text(self):
        return "".join(a for a in _AXES if a in self.axes) + ("_o" if self.outputs else "")

    def input_axes(self, ndim):
        """{axis: name} of an input with ``ndim`` axes laid out (batch, channels, ..., height, width)."""
        axes = {}
        if "b" in self.axes and ndim >= 1:
            axes[0] = "batch"
        if "w" in self.axes and ndim >= 3:
            axes[ndim - 1] = "width"
        if "h" in self.axes and ndim >= 4:
            axes[ndim - 2] = "height"
        return axes

    def tensor_axes(self, x, batch):
        """{axis: name} of the input tensor ``x``, where ``batch`` is the example's batch length: those
        :meth:`input_axes` gives and, when tied, every other axis as long as the batch, named as the batch."""
        axes = self.input_axes(x.dim())
        if self.tied and 0 in axes:
            axes.update({k: "batch" for k in range(1, x.dim()) if x.shape[k] == batch and k not in axes})
        return axes


def _batch_length(tensors):
    """The example's batch length: the first axis of its first input with one."""
    return next((x.shape[0] for x in tensors if x.dim() >= 1), 1)


def _tied_axes(tensors):
    """(input index, axis, length) of every input axis past the first as long as the example's batch axis, where
    that is longer than one: the axes a tied form makes dynamic beside the batch."""
    batch = _batch_length(tensors)
    if batch <= 1:
        return []
    return [(i, k, batch) for i, x in enumerate(tensors) for k in range(1, x.dim()) if x.shape[k] == batch]


def _parse_dynamic_input(dynamic_input):
    if dynamic_input is None:
        return _DynamicInput((), False)
    if not isinstance(dynamic_input, str):
        raise TypeError("dynamic_input {!r} ({}) is not a text: give {}".format(
            dynamic_input, type(dynamic_input).__name__, _DYNAMIC_FORMS))
    letters, outputs = dynamic_input, False
    if letters.endswith("_o"):
        letters, outputs = letters[:-2], True
    unknown = sorted(set(letters) - set(_AXES))
    if unknown:
        raise ValueError("dynamic_input {!r} names unknown axes {}: give {}".format(dynamic_input, unknown,
                                                                                  _DYNAMIC_FORMS))
    return _DynamicInput(letters, outputs)


def dynamic_axes(dynamic_input, inputs, outputs):
    """``torch.onnx.export``'s input names, output names and dynamic axes for ``dynamic_input``.

    Inputs are named "input_<i>" and outputs "output_<i>". Without "_o" an output's batch
    axis follows the inputs' (dynamic when "b" is); with it every output axis is dynamic.
    """
    dynamic = dynamic_input if isinstance(dynamic_input, _DynamicInput) else _parse_dynamic_input(dynamic_input)
    input_names = ["input_{}".format(i) for i in range(len(inputs))]
    output_names = ["output_{}".format(i) for i in range(len(outputs))]
    axes = {}
    batch = _batch_length(inputs)
    for name, x in zip(input_names, inputs):
        if dynamic.tensor_axes(x, batch):
            axes[name] = dynamic.tensor_axes(x, batch)
    for name, y in zip(output_names, outputs):
        if dynamic.outputs:
            axes[name] = {k: "{}_dim{}".format(name, k) for k in range(y.dim())}
        elif "b" in dynamic.axes and y.dim() >= 1:
            axes[name] = {0: "batch"}
    return input_names, output_names, axes


def _check_precision(precision, what):
    if precision != "fp32":
        raise NotSupportedError("{} export precision {!r} is not supported by this PyTorch binding: only "
                                "'fp32'".format(what, precision))


# What the ONNX export decides itself; a user's option of the same name would undo that.
_ONNX_OWN = {"model", "args", "f", "kwargs", "input_names", "output_names", "dynamic_axes", "dynamic_shapes",
             "dynamo", "verbose", "export_params", "training", "report", "profile", "dump_exported_program",
             "artifacts_dir", "fallback"}


def _onnx_accepted():
    """The options of ``torch.onnx.export`` that a user may set."""
    return set(inspect.signature(torch.onnx.export).parameters) - _ONNX_OWN


def _onnx_opsets():
    """The ONNX opset versions the TorchScript-based exporter writes, lowest and highest."""
    from torch.onnx import _constants
    return (getattr(_constants, "ONNX_MIN_OPSET", 7),
            getattr(_constants, "ONNX_TORCHSCRIPT_EXPORTER_MAX_OPSET", getattr(_constants, "ONNX_MAX_OPSET", 17)))


def _onnx_options(kwargs):
    accepted = _onnx_accepted()
    options = {k: v for k, v in kwargs.items() if k in accepted}
    ignored = sorted(set(kwargs) - set(options))
    if ignored:
        logger.debug("ONNX export ignores the options %s", ", ".join(ignored))
    return options


def _write_onnx(native_model, inputs, path, dynamic, options, simplify_model, shown_path=None):
    """Writes the ONNX file of ``native_model`` at ``path`` with the dynamic axes ``dynamic`` asks for, or, where
    torch cannot export those, with fewer.

    Some models cannot be exported with a dynamic height and width (an adaptive
    pooling to a fixed size before a linear layer, as VGG-style heads have): the
    file is then written with the batch axis alone dynamic, then with none, and the
    user is told what inputs it takes. A model no form exports is refused in one
    line that names it and the formats that still work; torch's own account of the
    failure (its message, the graph it prints) goes to the run log.
    """
    shown_path = shown_path or path
    model_name = type(native_model).__name__
    # The exporter's inputs: every tensor of the arguments, those of a dict or a list too, in its order.
    tensors = tensor_leaves(inputs)
    with evaluation_mode(native_model), torch.no_grad(), plain_attention():
        outputs = tensor_leaves(native_model(*inputs))
    failures, untied = [], None
    try:
        for form in _fallback_forms(dynamic, tensors):
            checked = None
            try:
                notice = _try_onnx(native_model, inputs, path, form, tensors, outputs, options, simplify_model)
                if notice or form.tied:
                    # Axes tied to the batch by their length are a guess: the file is run where they are longer.
                    checked = _check_held(native_model, inputs, form, lambda given: _onnx_outputs(path, given),
                                          notice or "the file was run with them longer")
            except OSError:
                raise  # the file, not the model: nothing another form would mend
            except Exception as error:
                # The text, not the error: a handler that keeps its records (a test's
                # capture, a memory handler) would keep the error's frames and the model.
                logger.debug("The ONNX export of %s with the dynamic axes %r failed: %s: %s", model_name, form.text,
                             type(error).__name__, str(error))
                failures.append(error)
                if form.tied:
                    untied = error
                continue
            if untied is not None:
                _tell_once(("onnx-untied", model_name, dynamic.text),
                           "The ONNX export of %s keeps %s fixed, as long as the batch axis of the example (a "
                           "graph's nodes, say): the file does not give the model's outputs with %s dynamic (%s), "
                           "so %s takes inputs of those lengths there only", model_name,
                           _tied_axes_text(tensors), "it" if len(_tied_axes(tensors)) == 1 else "them",
                           _export_reason(untied), shown(shown_path))
            if form.key[:2] != dynamic.key[:2]:
                _tell_once(("onnx-fallback", model_name, dynamic.text, form.text),
                           "The ONNX export of %s cannot keep %s dynamic (%s): %s takes %s", model_name,
                           _dropped_axes_text(dynamic, form), _failures_text(failures), shown(shown_path),
                           _static_inputs_text(form, tensors, checked))
            return
        _refuse_format("onnx", native_model, inputs, failures[-1], ", even with no dynamic axis")
    finally:
        # A kept error's traceback holds this frame, which holds the list: a cycle
        # that would keep the model (and torch's export frames) until a collection.
        failures.clear()


def _failures_text(failures):
    """Why each form given up failed, each reason once: the height and width may fail for one reason and the
    batch for another."""
    reasons = []
    for failure in failures:
        reason = _export_reason(failure)
        if reason not in reasons:
            reasons.append(reason)
    return "; ".join(reasons)


def _fallback_forms(dynamic, tensors):
    """The forms of dynamic axes to try, in order: as asked, with the batch axis the only dynamic input axis, with
    no dynamic axis at all; where an input has an axis as long as the batch (a graph's adjacency), each of the
    first two with those axes dynamic too, before it."""
    batch_only = _DynamicInput(dynamic.axes & {"b"}, dynamic.outputs)
    forms = [dynamic, batch_only]
    if _tied_axes(tensors):
        forms = [_DynamicInput(dynamic.axes, dynamic.outputs, tied=True), dynamic,
                 _DynamicInput(batch_only.axes, batch_only.outputs, tied=True), batch_only]
    forms.append(_DynamicInput((), False))
    tried = []
    for form in forms:
        if form.key not in [f.key for f in tried]:
            tried.append(form)
    return tried


def _onnx_args(inputs):
    """The argument tuple of ``torch.onnx.export`` for the model's positional ``inputs``: torch's exporter reads
    a trailing dict as keyword arguments, and an empty one after it leaves a dict the model takes as its last
    input where the model takes it."""
    inputs = tuple(inputs)
    return inputs + ({},) if inputs and isinstance(inputs[-1], dict) else inputs


def _try_onnx(native_model, inputs, path, dynamic, tensors, outputs, options, simplify_model):
    """Writes the file; returns why it may not hold at other shapes when torch warned of that (its tracer of a
    branch or a value its trace fixed, its exporter of an RNN's batch size), else None."""
    input_names, output_names, axes = dynamic_axes(dynamic, tensors, outputs)
    with evaluation_mode(native_model), torch.no_grad(), plain_attention(), _exporter_output_to_log(), \
            _export_notices(type(native_model).__name__) as notices:
        # The TorchScript-based exporter: on the CPU models of this binding it is
        # fast and quiet, where the torch.export one takes seconds per model and
        # prints its progress. Its deprecation notice concerns this choice, not the
        # user's code.
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", category=DeprecationWarning, module=r"torch\.onnx")
            warnings.filterwarnings("ignore", message=r".*legacy TorchScript-based ONNX export",
                                    category=DeprecationWarning)
            torch.onnx.export(native_model, _onnx_args(inputs), path, dynamo=False, verbose=False,
                              input_names=input_names, output_names=output_names, dynamic_axes=axes, **options)
    import onnx
    if simplify_model:
        from onnxscript import optimizer
        onnx.save(optimizer.optimize(onnx.load(path)), path)
    onnx.checker.check_model(path, full_check=True)
    return _notice_text(notices)


class _BranchFixed(Exception):
    """An export's outputs differ from the model's at a shape it declares: its trace fixed a branch or a size."""


def _grown(inputs, form, factor):
    """The inputs with every axis ``form`` declares dynamic made ``factor`` times longer, by repeating the
    example along it: the values stay of the kinds the model takes (token ids stay ids)."""
    batch = _batch_length(tensor_leaves(inputs))

    def grow(x):
        if isinstance(x, torch.Tensor) and form.tensor_axes(x, batch):
            return x.repeat(*[factor if axis in form.tensor_axes(x, batch) else 1 for axis in range(x.dim())])
        if isinstance(x, dict):
            return {key: grow(value) for key, value in x.items()}
        return x
    return tuple(grow(x) for x in inputs)


def _shape_text(inputs):
    return ", ".join("x".join(str(n) for n in x.shape) for x in tensor_leaves(inputs))


# How much longer a check makes each dynamic axis (all of them at once), then the batch axis alone: a forward that
# branches on the batch size often does so well above the example's.
_CHECKED_FACTORS = (2, 4)
_CHECKED_BATCH_FACTORS = (8, 16, 32)
# Axes tied to the batch grow with it, and an input that holds two of them (an adjacency) by the square of the
# factor: twice the example's length is checked there, never more.
_CHECKED_TIED_FACTORS = (2,)


def _check_held(native_model, inputs, form, run_export, notice):
    """Raises _BranchFixed, led by ``notice`` (why the file may not hold), unless ``run_export`` (the exported
    file, run on a tuple of inputs) gives the model's outputs at shapes the dynamic axes of ``form`` allow: twice
    and four times the example's length on each, then the batch alone at 8, 16 and 32 times (with axes tied to the
    batch, twice the example's length only). Returns the batch sizes checked, the example's first (none when the
    batch is not dynamic)."""
    if not form.key[0]:
        return None
    shapes = [(factor, form) for factor in (_CHECKED_TIED_FACTORS if form.tied else _CHECKED_FACTORS)]
    if "b" in form.axes and not form.tied:
        shapes += [(factor, _DynamicInput("b", form.outputs)) for factor in _CHECKED_BATCH_FACTORS]
    for factor, grown_form in shapes:
        given = _grown(inputs, grown_form, factor)
        where = "at {}".format(_shape_text(given))
        try:
            with evaluation_mode(native_model), torch.no_grad(), plain_attention():
                wanted = [y.detach().cpu().numpy() for y in tensor_leaves(native_model(*given))]
            got = [np.asarray(y) for y in run_export(given)]
        except Exception as error:
            raise _BranchFixed("{}, and {} the model or its export fails: {}".format(
                notice, where, _export_reason(error))) from None
        if len(got) != len(wanted) or not all(
                g.shape == w.shape and np.allclose(g, w, rtol=1e-3, atol=1e-4 * max(1.0, float(np.abs(w).max(initial=0))))
                for g, w in zip(got, wanted)):
            raise _BranchFixed("{}, and {} the export's outputs differ from the model's".format(notice, where))
    if "b" not in form.axes:
        return None
    batch = _batch_length(tensor_leaves(inputs))
    return [batch] + [batch * factor for factor, _ in shapes]


# onnxruntime's log levels run from 0 (verbose) to 4 (fatal).
_ONNXRUNTIME_FATAL = 4


def _onnx_outputs(path, inputs):
    """The ONNX file at ``path`` run on ``inputs``: by onnxruntime where it is installed, else by onnx's own
    reference evaluator."""
    feeds = {"input_{}".format(i): x.detach().cpu().numpy()
             for i, x in enumerate(tensor_leaves(inputs))}
    try:
        import onnxruntime
    except ImportError:
        from onnx.reference import ReferenceEvaluator
        return ReferenceEvaluator(path).run(None, feeds)
    # A file that fails at a shape is what the check looks for: onnxruntime's own error log of it (printed
    # in colour on the standard error) would say it again, on the user's console.
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = torch.get_num_threads()
    options.log_severity_level = _ONNXRUNTIME_FATAL
    session = onnxruntime.InferenceSession(path, options, providers=["CPUExecutionProvider"])
    run_options = onnxruntime.RunOptions()
    run_options.log_severity_level = _ONNXRUNTIME_FATAL
    return session.run(None, feeds, run_options)


def _parts_in_the_way(native_model):
    """What keeps torch's writers from a model, by format: (the cause, what to do). A torch.compile'd submodule
    the tracer cannot follow stops "onnx" and "jit", a parametrized layer torch.save cannot take "native"."""
    from torch.nn.utils import parametrize
    # Loaded once anything was compiled: importing it otherwise would cost seconds and say nothing.
    eval_frame = sys.modules.get("torch._dynamo.eval_frame")
    compiled = eval_frame.OptimizedModule if eval_frame is not None else ()
    blocked = {}
    for name, module in native_model.named_modules():
        shown = "'{}'".format(name) if name else "itself"
        if isinstance(module, compiled) and "jit" not in blocked:
            blocked["jit"] = blocked["onnx"] = (
                "its submodule {} is compiled by torch.compile, which torch's tracer cannot follow".format(shown),
                "hand the run the model before torch.compile wraps it")
        if parametrize.is_parametrized(module) and "native" not in blocked:
            blocked["native"] = (
                "its layer {} is parametrized (torch.nn.utils.parametrize), which torch.save takes through a "
                "state_dict only".format(shown),
                "remove the parametrization first (torch.nn.utils.parametrize.remove_parametrizations)")
    return blocked


def _parametrization_in_the_way(fmt, native_model, inputs, error):
    """(the cause, what to do) when the ONNX exporter fails on a parametrized layer (an orthogonal weight's
    matrix functions have no ONNX form): the model with its parametrizations folded into plain weights, tried,
    exports. None otherwise."""
    from torch.nn.utils import parametrize
    names = [name for name, module in native_model.named_modules() if parametrize.is_parametrized(module)]
    if fmt != "onnx" or not names or inputs is None:
        return None
    plain = copy.deepcopy(native_model)
    for module in plain.modules():
        if parametrize.is_parametrized(module):
            # A copy shares its class with the user's module, and the removal takes the parametrized tensors off
            # the class: the copy gets a class of its own first.
            cls = type(module)
            module.__class__ = type(cls.__name__, cls.__bases__, dict(cls.__dict__))
            for tensor in list(module.parametrizations):
                parametrize.remove_parametrizations(module, tensor, leave_parametrized=True)
    if not _exports("onnx", plain, inputs):
        return None
    shown = " and ".join("'{}'".format(name) if name else "itself" for name in names[:3])
    return ("its layer{} {} {} parametrized (torch.nn.utils.parametrize), and the exporter cannot write the "
            "parametrization: {}".format("s" if len(names) > 1 else "", shown, "are" if len(names) > 1 else "is",
                                         _export_reason(error)),
            "remove the parametrization first (torch.nn.utils.parametrize.remove_parametrizations)")


def _refuse_format(fmt, native_model, inputs, error, note=""):
    """Raises the ZUserError that stops an export to ``fmt`` that failed with ``error``: the cause in the user's
    terms where it is known, and the formats that export this model (tried, not guessed) to use instead."""
    model_name = type(native_model).__name__
    logger.debug("The %s export of %s failed: %s: %s", fmt, model_name, type(error).__name__, str(error))
    why, remedy = _parts_in_the_way(native_model).get(fmt) or _parametrization_in_the_way(
        fmt, native_model, inputs, error) or (_export_reason(error), None)
    raise ZUserError("The {} export of {} failed{} ({}); {}. torch's full account is in the run log".format(
        _FORMAT_LABELS[fmt], model_name, note, why, _instead(fmt, native_model, inputs, remedy))) from error


_FORMAT_LABELS = {"onnx": "ONNX", "jit": "TorchScript ('jit')", "native": "'native'"}


def _instead(fmt, native_model, inputs, remedy):
    """What to do when ``fmt`` cannot export the model: the formats that do (tried, not guessed, and never
    one a part of the model stops), else ``remedy``."""
    blocked = _parts_in_the_way(native_model)
    working = [other for other in ("onnx", "native", "jit")
               if other != fmt and other not in blocked and inputs is not None
               and _exports(other, native_model, inputs)]
    if working:
        return "export it in another format ({}) instead".format(" or ".join("'{}'".format(f) for f in working))
    return remedy or "no other format was found to export it"


class _Discard:
    """A binary file that keeps nothing: a trial write of a whole model costs no memory."""

    def write(self, data):
        return len(data)

    def flush(self):
        pass


def _exports(fmt, native_model, inputs):
    """Whether torch writes ``native_model`` in ``fmt``, tried into a file that keeps nothing."""
    try:
        with warnings.catch_warnings(), evaluation_mode(native_model), torch.no_grad(), plain_attention():
            warnings.simplefilter("ignore")
            if fmt == "native":
                torch.save(native_model, _Discard())
            elif fmt == "jit":
                torch.jit.save(torch.jit.trace(native_model, inputs, strict=False), _Discard())
            else:
                with _exporter_output_to_log():
                    torch.onnx.export(native_model, _onnx_args(inputs), _Discard(), dynamo=False, verbose=False)
    except Exception:
        return False
    return True


def _tell_what_the_trace_holds(native_model, inputs, traced, path, notice):
    """A trace that fixed a branch of the model's forward gives its outputs at the example's shape, maybe not at
    others: checked there, and where it does not hold, one warning names the inputs it does."""
    asked = _DynamicInput("bhw", False)
    failures = []
    for form in _fallback_forms(asked, tensor_leaves(inputs)):
        try:
            checked = _check_held(native_model, inputs, form,
                                  lambda given: [y.detach().cpu().numpy() for y in tensor_leaves(traced(*given))],
                                  notice)
        except _BranchFixed as fixed:
            failures.append(fixed)
            continue
        if failures:
            model_name = type(native_model).__name__
            _tell_once(("jit-held", model_name, form.text),
                       "The TorchScript ('jit') export of %s holds for fewer inputs than it takes (%s): %s gives the "
                       "model's outputs for %s", model_name, _failures_text(failures), shown(path),
                       _static_inputs_text(form, [x for x in inputs if isinstance(x, torch.Tensor)], checked))
        return


def _export_reason(error):
    """The first line of an exporter's error, without torch's invitation to report it and the graph it quotes."""
    if isinstance(error, _BranchFixed):
        return str(error)
    lines = str(error).strip().splitlines()
    reason = lines[0] if lines else ""
    reason = reason.split("[Caused by", 1)[0]
    reason = re.sub(r"\s*Please feel free to request support.*", "", reason).strip().rstrip(".")
    if len(reason) > 200:
        reason = reason[:197] + "..."
    return "{}: {}".format(type(error).__name__, reason) if reason else type(error).__name__


_AXIS_WORDS = {"b": "batch size", "h": "height", "w": "width"}


def _tied_axes_text(tensors):
    """The axes a tied form would have made dynamic, in words: "axis 1 (102) of input_1"."""
    return ", ".join("axis {} ({}) of input_{}".format(k, length, i) for i, k, length in _tied_axes(tensors))


def _dropped_axes_text(asked, kept):
    """What a fallback form gave up, in words: "the height and width of its inputs", "its output shapes"."""
    words = [_AXIS_WORDS[a] for a in "bhw" if a in asked.axes and a not in kept.axes]
    parts = []
    if words:
        parts.append("the {} of its inputs".format(
            words[0] if len(words) == 1 else ", ".join(words[:-1]) + " and " + words[-1]))
    if asked.outputs and not kept.outputs:
        parts.append("its output shapes")
    return " and ".join(parts)


def _static_inputs_text(form, tensors, checked=None):
    """The inputs a file takes, as far as it was shown to give the model's outputs: ``checked`` holds the batch
    sizes a check ran it at, where torch warned that it may not hold at others."""
    fixed = "x".join
    samples = ", ".join(fixed(str(n) for n in x.shape[1:]) for x in tensors)
    if "b" in form.axes and checked:
        sizes = [str(n) for n in checked]
        return ("inputs with the samples' shape of the training data ({}) at the batch sizes it was checked at, {} "
                "and {} (check another batch size against the model before you rely on it)".format(
                    samples, ", ".join(sizes[:-1]), sizes[-1]))
    if "b" in form.axes:
        return "inputs of any batch size with the samples' shape of the training data ({})".format(samples)
    return "inputs of the shape {} only".format(", ".join(fixed(str(n) for n in x.shape) for x in tensors))


@contextlib.contextmanager
def _exporter_output_to_log():
    """What torch's exporter prints on the process's standard output goes to the run log instead.

    When a conversion fails, the exporter prints the whole graph it was converting
    (from C++, whatever its verbosity): a hundred lines of IR on the user's console
    that say nothing a user can act on. The standard output is taken at the file
    descriptor, as C++ writes there directly, and put back however the block ends.
    """
    try:
        saved = os.dup(1)
    except OSError:  # no standard output to take over
        yield
        return
    with tempfile.TemporaryFile() as sink:
        _flush_standard_output()
        os.dup2(sink.fileno(), 1)
        try:
            yield
        finally:
            _flush_standard_output()
            os.dup2(saved, 1)
            os.close(saved)
            sink.seek(0)
            printed = sink.read().decode("utf-8", "replace").strip()
            if printed:
                logger.debug("The ONNX exporter printed:\n%s", printed)


def _flush_standard_output():
    """Flushes Python's and the C library's buffers of the standard output (C++ streams write through the
    latter), so that nothing written before a switch of file descriptor lands after it."""
    with contextlib.suppress(Exception):
        sys.stdout.flush()
    with contextlib.suppress(Exception):
        ctypes.CDLL(None).fflush(None)


@contextlib.contextmanager
def plain_attention():
    """Attention modules run their plain operators, not the fused kernel they pick in evaluation mode.

    The fused kernel (``aten::_native_multi_head_attention``) has no ONNX form and
    a trace through it would fix it into the file; the plain path computes the
    same values with operators every exporter and runtime knows. The switch is
    process-wide, so it is put back as it was however the block ends.
    """
    mha = torch.backends.mha
    enabled = mha.get_fastpath_enabled()
    mha.set_fastpath_enabled(False)
    try:
        yield
    finally:
        mha.set_fastpath_enabled(enabled)


def _resolutions(resolutions):
    pairs = []
    for r in resolutions:
        pair = (r, r) if isinstance(r, int) else tuple(r)
        if len(pair) != 2 or not all(isinstance(v, int) and not isinstance(v, bool) and v > 0 for v in pair):
            raise ValueError("resolutions must hold (height, width) pairs of positive integers, got {!r}".format(r))
        pairs.append(pair)
    return pairs


def _tell_once(key, message, *args):
    """A notice that holds for every export: a warning once in the run (once in the process outside a run), then
    a line of the log."""
    if not say_once(key, message % args, logger.name, "warning"):
        logger.info(message, *args)


_TRACER, _EXPORTER = "tracer", "exporter"


def _from_onnx_exporter(w):
    """Whether a warning is one of torch's ONNX exporter's own (an RNN's batch size, say): raised in its code."""
    return issubclass(w.category, UserWarning) and os.sep + os.path.join("torch", "onnx") + os.sep in w.filename


# What a trace fixed, by the start of the tracer's notice: the Python value the forward took from a tensor, which
# the trace keeps as the example's.
_TRACE_FIXED = (
    ("Converting a tensor to a Python boolean", "a branch of its forward"),
    ("Using len to get tensor shape", "a size its forward reads with len()"),
    ("Converting a tensor to a Python integer", "a shape or value its forward reads as a Python number"),
    ("Converting a tensor to a Python float", "a shape or value its forward reads as a Python number"),
    ("Converting a tensor to a Python number", "a shape or value its forward reads as a Python number"),
    ("Converting a tensor to a Python index", "a shape or value its forward reads as a Python number"),
    ("Iterating over a tensor", "the steps of a loop of its forward over a tensor"),
)


_TORCH_CODE = os.path.dirname(os.path.abspath(torch.__file__)) + os.sep


def _trace_fixed_text(notices):
    """What a trace fixed, in the user's terms, from the tracer's notices (text, file of the code that raised
    it): "its trace fixed a branch of its forward", "... a size its forward reads with len()"; only that it
    fixed part of the forward where the notices do not tell what. torch's own modules check their inputs'
    shapes as they run (an attention's): such a check is no branch of the user's forward, and where the user's
    code gave notices too, theirs tell what was fixed."""
    own = [(text, filename) for text, filename in notices if not filename.startswith(_TORCH_CODE)]
    fixed = []
    for text, _ in own:
        what = next((what for start, what in _TRACE_FIXED if text.startswith(start)), None)
        if what is not None and what not in fixed:
            fixed.append(what)
    if not fixed:
        return "its trace fixed part of its forward to the example's shapes"
    return "its trace fixed " + (fixed[0] if len(fixed) == 1 else ", ".join(fixed[:-1]) + " and " + fixed[-1])


def _notice_text(notices):
    """Why an export may not hold at other shapes, from the notices torch gave while it ran ((kind, text, file)
    each); None for none."""
    kinds = {kind for kind, _, _ in notices}
    if _TRACER in kinds:
        return _trace_fixed_text([(text, filename) for kind, text, filename in notices if kind == _TRACER])
    if _EXPORTER in kinds:
        return "torch's exporter warned that the file may not hold at other input shapes"
    return None


@contextlib.contextmanager
def _export_notices(model_name):
    """Keeps the notices of torch's tracer and ONNX exporter off the user's console while the engine exports a
    model.

    The tracer warns of every Python condition a traced module evaluates (torch's
    own attention checks its shapes a dozen times per call): dozens of lines per
    export about code the user did not write and a file that is checked after
    it is written; the exporter warns of batch sizes an RNN's file may not take. Each goes to the run log, once
    in the run (in the process outside a run); the block gets them (a list of (kind, text, file of the code that raised it), filled when it
    ends), and an export that was
    warned checks the file it wrote at other shapes. torch.jit's own deprecation notices (one per
    traced method) become one warning in the run; every other warning is shown as
    usual.
    """
    notices = []
    with warnings.catch_warnings(record=True) as records:
        warnings.simplefilter("always")
        yield notices
    deprecated = False
    for w in records:
        if issubclass(w.category, DeprecationWarning) and str(w.message).startswith("`torch.jit."):
            deprecated = True
        elif issubclass(w.category, torch.jit.TracerWarning) or _from_onnx_exporter(w):
            kind = _TRACER if issubclass(w.category, torch.jit.TracerWarning) else _EXPORTER
            notices.append((kind, str(w.message), os.path.abspath(w.filename)))
            # Once in the run by place and text: a search exports many models of one code.
            say_once(("torch notice", w.filename, w.lineno, str(w.message)), "torch's {}, exporting {}: {} ({}:{})"
                     .format(kind, model_name, w.message, w.filename, w.lineno), logger.name, "debug")
        else:
            warnings.warn_explicit(w.message, w.category, w.filename, w.lineno, source=w.source)
    if deprecated:
        _tell_once("jit", "PyTorch 2.13 deprecates TorchScript (torch.jit); the 'jit' export still works, "
                          "but 'onnx' is the format to prefer")


def _native_names(model):
    return {id(module): name for name, module in model.native_model.named_modules()}


def _kvorx_layers(model):
    names = _native_names(model)
    layers = []
    for i, layer in enumerate(model.flat_view()):
        description = layer.kvorx_format()
        native = getattr(layer, "native_layer", None)
        layers.append({"position": i, "native_name": names.get(id(native)), "class": type(layer).__name__,
                       "kvorx": None if description is NotImplemented else description})
    return layers


def _kvorx_stubs(model):
    stubs = []
    for i, layer in enumerate(model.flat_view()):
        if isquantized(layer):
            stub = layer.__quantized__()
            stubs.append({"position": i, "stub": repr(stub), "weights_nbits": stub.weights_nbits,
                          "activations_nbits": stub.activations_nbits})
    return stubs


def _json_value(value):
    """JSON form of the few non-JSON values a layer description holds (numpy and torch scalars, devices)."""
    if hasattr(value, "item"):
        return value.item()
    if hasattr(value, "tolist"):
        return value.tolist()
    return str(value)
