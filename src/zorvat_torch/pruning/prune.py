"""The pruning of a layer's output channels with every channel that depends on them, and its undo: what the group
may change is saved first, and a pruning that fails is put back and the model shown to compute what it did."""
import torch
from torch import nn

from zorvat_torch.pruning.checks import (check_group, emptied_layer, fenced, needs_forward_check,
                                         output_width, refuse_reused)
from zorvat_torch.pruning.graph import module_names_of, Unmapped, unmapped_text
from zorvat_torch.pruning.refusals import (PruningRefused, failure_text, in_one_line, library_notices_to_log,
                                           refused, through_text, logger)
from zorvat_torch.pruning.trace import output_shapes_of, TrainingModes, build_dependency_graph
from zorvat_torch.reuse import call_model
from zorvat_torch.data.tensors import tensor_leaves


def _snapshot(modules):
    """Each module's attributes as they are, its parameters and buffers, and the lists it holds: a module may keep
    its parameters in a list of its own as well, which it changes in place when one is replaced (a GRU's flat
    weights)."""
    saved = []
    for module in modules:
        state = {k: list(v) if type(v) is list else v for k, v in module.__dict__.items()}
        state["_parameters"] = dict(module._parameters)
        state["_buffers"] = dict(module._buffers)
        saved.append((module, state))
    return saved


def _restore(saved):
    for module, state in saved:
        module.__dict__.clear()
        module.__dict__.update(state)


def _touched_modules(graph, native_model, group):
    """Every module the group's pruning may change: its targets and their submodules (a pruner may
    resize a module's children too, as attention resizes its output projection), and the module
    that holds a parameter the model uses outside any layer, which gets the pruned one."""
    touched = {}
    for dep, _ in group:
        target = dep.target.module
        if isinstance(target, nn.Module):
            modules = target.modules()
        else:
            modules = [native_model.get_submodule(graph._param_to_name[target].rpartition(".")[0])]
        for module in modules:
            touched[id(module)] = module
    return list(touched.values())


def _own_width(module):
    """The output width of a module that sets its own (not a normalisation, which follows its input), else None."""
    for attr in ("out_channels", "out_features", "embedding_dim", "embed_dim"):
        width = getattr(module, attr, None)
        if isinstance(width, int):
            return width
    return None


def _coupled_changes(before, pruned, names):
    """Names of the modules other than ``pruned`` whose own output width changed: those tied to it."""
    return [names.get(id(module), type(module).__name__) for module, width in before
            if module is not pruned and width is not None and _own_width(module) != width]


def _pruning_group(graph, module, pruning_fn, idxs):
    """The library's group of every channel that depends on ``idxs`` of ``module``. Where the library cannot map
    the channels through an operation after the layer (the gates a recurrent cell splits, say), it fails in its
    own index bookkeeping: the operation is fenced from then on, and the pruning refused, naming it."""
    try:
        with library_notices_to_log():
            return graph.get_pruning_group(module, pruning_fn, idxs)
    except PruningRefused:
        raise
    except Unmapped as unmapped:
        logger.debug("The pruning library cannot map the channels of %s: %s", unmapped.node.name,
                     in_one_line(unmapped.__cause__))
        graph.fence(unmapped.node, unmapped_text(graph, unmapped.node))
        raise PruningRefused(through_text(graph.fences[unmapped.node])) from unmapped
    except Exception as failure:
        logger.debug("The pruning library failed to group the channels: %s", in_one_line(failure))
        raise PruningRefused("the pruning library cannot follow its channels through the layers after "
                             "it") from failure


def prune_module_channels(graph, native_model, example_inputs, module, idxs):
    """Remove output channels ``idxs`` of ``module`` and every channel that depends on them.

    Returns ``(error, graph)``: ``error`` is False when the channels were removed and,
    when the request was refused, the reason in the user's words (a non-empty text,
    so true); ``graph`` is the dependency graph to use from now on (a fresh one after
    a refusal that had to undo changes). On refusal the model is unchanged.
    """
    idxs = [int(i) for i in idxs]
    if not idxs:
        return False, graph
    names = module_names_of(graph, native_model)
    name = names.get(id(module), type(module).__name__)
    width = output_width(module)
    if width is None or module not in graph.module2node:
        return refused(name, "channels are pruned from convolution and linear layers the model runs, and this "
                              "{} is not one".format(type(module).__name__)), graph
    if len(set(idxs)) != len(idxs) or min(idxs) < 0 or max(idxs) >= width:
        logger.warning("Cannot prune channels %s of layer %s: indexes outside [0, %d) or repeated", idxs, name, width)
        return "channel indexes outside [0, {}) or repeated".format(width), graph
    pruning_fn = graph.get_pruner_of_module(module).prune_out_channels
    try:
        group = _pruning_group(graph, module, pruning_fn, idxs)
        refuse_reused(graph, group, names)
        fence = fenced(graph, group)
        if fence:
            return refused(name, through_text(fence)), graph
        emptied = emptied_layer(graph, group, names)
        if emptied:
            return refused(name, "pruning {} of its channels would leave {} without channels".format(
                len(idxs), emptied)), graph
        check_group(group, names, module)
    except PruningRefused as refusal:
        return refused(name, str(refusal)), graph

    # A half-undone model fails in the next forward pass, far from here: everything the
    # group may change is saved. The snapshot is shallow, so cheap: pruning replaces
    # parameters, it does not write into them.
    modules = _touched_modules(graph, native_model, group)
    saved = _snapshot(modules)
    widths = [(m, _own_width(m)) for m in modules]
    checked = needs_forward_check(graph, group)
    try:
        with library_notices_to_log():
            group.prune(record_history=False)
        outputs = _check_forward(graph, native_model, example_inputs) if checked else None
    except Exception as failure:  # anything the pruned model cannot do is a refused request
        _restore(saved)
        # The group's pruning also moved the graph's own bookkeeping (concatenation
        # offsets): the graph is traced again from the restored model, which runs it.
        traced = _traced_after_undo(graph, native_model, example_inputs, name)
        return refused(name, failure_text(len(idxs), failure)), traced
    # What the model returns now is known only where the pruned model ran.
    graph.example_outputs = outputs
    coupled = _coupled_changes(widths, module, names)
    if coupled:
        logger.info("Pruning %d channels of layer %s also changed the width of the layers tied to it: %s",
                    len(idxs), name, ", ".join(coupled))
    return False, graph


def _example_outputs(native_model, example_inputs):
    """Detached copies of the tensors the model returns on its example inputs, run as in evaluation, and the
    shapes of its result."""
    modes = TrainingModes(native_model)
    try:
        native_model.eval()
        with torch.no_grad():
            outputs = call_model(native_model, example_inputs)
    finally:
        modes.restore()
    return [t.detach().clone() for t in tensor_leaves(outputs)], output_shapes_of(outputs)


def _same_outputs(before, after):
    return len(before) == len(after) and all(
        a.shape == b.shape and torch.allclose(a, b, rtol=1e-5, atol=1e-6, equal_nan=True)
        for a, b in zip(after, before))


def _check_forward(graph, native_model, example_inputs):
    """Runs the pruned model on its example inputs; raises when it fails or its outputs change shape, and
    returns detached copies of the outputs' tensors otherwise."""
    outputs, shapes = _example_outputs(native_model, example_inputs)
    # Whoever consumes the model's outputs (loss, metric, user) relies on their shape.
    expected = getattr(graph, "output_shapes", None)
    if expected is not None and shapes != expected:
        raise PruningRefused("the model's outputs would change shape from {} to {}".format(expected, shapes))
    return outputs


def _traced_after_undo(graph, native_model, example_inputs, name):
    """The graph traced anew from a model whose pruning was undone, once the model is shown to compute what it
    did before the pruning: the same outputs where they are known, and the same shapes. A model that does not is
    the engine's own fault, and the run must not go on with it."""
    try:
        traced = build_dependency_graph(native_model, example_inputs)
    except Exception as failure:
        raise RuntimeError("the pruning of layer {} was undone, but the model no longer runs on its example "
                           "inputs ({})".format(name, in_one_line(failure))) from failure
    same = traced.output_shapes == graph.output_shapes and (
        graph.example_outputs is None or _same_outputs(graph.example_outputs, traced.example_outputs)
        # A model that draws random numbers in its forward pass gives other outputs at every pass: its
        # shapes are all there is to compare.
        or not _same_outputs(*(_example_outputs(native_model, example_inputs)[0] for _ in range(2))))
    if not same:
        raise RuntimeError("the pruning of layer {} was undone, but the model does not compute what it did before "
                           "it".format(name))
    return traced
