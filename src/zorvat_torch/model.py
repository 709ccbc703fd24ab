"""The engine's ``Model`` for a PyTorch ``nn.Module``.

Parsing walks the module tree: a module the engine knows (convolutions, batch
norms, linear, identity) becomes its layer class, a module with children becomes
a nested ``LayerGroup``, any other module an ``UnknownLayer``. Each layer and
group records where its native module sits: ``meta["native_parent"]`` is the
parent ``nn.Module`` (None for a model that is a single layer) and
``meta["native_id"]`` the child's name in it. Replacing a layer writes the new
native module (an ``nn.Sequential`` for a group) under that same name, so the
parent's ``forward`` keeps calling it.
"""
import os

import torch
from torch import nn

from halvorin.profiler import ComputeExecutionTime, ComputeInferenceTime, ComputeModelSize, Profiler
from zorvat.framework.model import LayerGroup, Model
from zorvat.framework.network import UnknownLayer
from zorvat_torch.data import TorchForwardPass, evaluation_mode
from zorvat_torch.layers import layer_class_for
from zorvat_torch.quantization import LSQConv2d
from zorvat_torch.surgeon import TorchGraphSurgeonSession

__all__ = ["TorchModel", "count_parameters"]


def count_parameters(native_model):
    """The model size the profiler reports: the number of parameters.

    The learned step sizes of LSQ-quantized layers are left out: they are the
    quantizer's scale factors, not weights, and quantizing a model must not make
    it look bigger than the float one.
    """
    steps = {id(p) for m in native_model.modules() if isinstance(m, LSQConv2d) for p in m.step_parameters()}
    return sum(p.numel() for p in native_model.parameters() if id(p) not in steps)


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


def _absorb_group_places(mine, theirs):
    """Gives each group of ``mine`` the native place of the group at the same spot of ``theirs``."""
    for a, b in zip(mine, theirs):
        if isinstance(a, LayerGroup) and isinstance(b, LayerGroup):
            for key in ("native_parent", "native_id"):
                if key in b.meta:
                    a.meta[key] = b.meta[key]
            _absorb_group_places(a, b)


def _train_split(data_splits):
    if "train" in data_splits:
        return data_splits["train"]
    return next(iter(data_splits.values()))


def _prepare_batch(native_model, data_splits, batch_size, device):
    """Random inputs of one batch made once; the returned call runs one forward pass."""
    loader = _train_split(data_splits)
    fp = getattr(loader, "forward_pass", None)
    if fp is None:
        fp = TorchForwardPass()
        fp.attach(loader)
    inputs = fp.create_random_model_inputs(batch_size, device=device)

    def run():
        with evaluation_mode(native_model):
            native_model(*inputs)
    return run


class _SplitPass:
    """One forward pass over a split with the training split's forward pass (the user's)."""

    def __init__(self, data_splits):
        fp = getattr(_train_split(data_splits), "forward_pass", None) if data_splits else None
        self.forward_pass = fp if fp is not None else TorchForwardPass()

    def __call__(self, native_model, loader, device):
        with evaluation_mode(native_model):
            for batch in loader:
                self.forward_pass(native_model, batch, device=device)


class TorchModel(Model):
    """A PyTorch model: ``TorchModel(native_model, name=None)``."""

    backend = "pytorch"
    _graph_surgeon_session_cls = TorchGraphSurgeonSession

    # -- parsing
    def _parse_native(self):
        native = self.native_model
        if not isinstance(native, nn.Module):
            raise TypeError("A PyTorch model must be an nn.Module, got {}".format(type(native).__name__))
        if layer_class_for(native) is not None or next(native.children(), None) is None:
            self.layer_group.append(self._make_layer(native, None, None))
        else:
            self._fill(self.layer_group, native)

    def _make_layer(self, module, native_parent, native_id):
        cls = layer_class_for(module)
        layer = cls(module) if cls is not None else UnknownLayer(module)
        layer.meta["native_parent"] = native_parent
        layer.meta["native_id"] = native_id
        return layer

    def _fill(self, group, module):
        for name, child in module.named_children():
            if layer_class_for(child) is None and next(child.children(), None) is not None:
                sub = LayerGroup()
                group.append(sub)
                sub.meta["native_parent"] = module
                sub.meta["native_id"] = name
                self._fill(sub, child)
            else:
                group.append(self._make_layer(child, module, name))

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

    # -- native state
    def dump_native_info(self):
        return {k: v.detach().cpu().clone() for k, v in self.native_model.state_dict().items()}

    def load_native_info(self, native_state):
        self.native_model.load_state_dict(native_state)
        return self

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
    def export_to_native(self, path, overwrite=True, include_optimizer=True, save_format="h5", **kwargs):
        """Exports model to native: the whole module with ``torch.save``.

        An export run hands every format the same export options (``batch_size`` and
        the like); those that mean nothing to a saved module are accepted and unused.
        """
        if not overwrite and os.path.exists(path):
            raise FileExistsError("Not overwriting the existing file {}".format(path))
        torch.save(self.native_model, path)
        return path
