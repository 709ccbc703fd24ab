"""The refusal of a model's inputs: where a model refused the inputs it was handed, in one line (the call that
raised, the module that ran it and the model inputs that module was given: "torch.nn.functional.embedding_bag,
in its EmbeddingBag 'bag' given input 1 (offsets), refused it: RuntimeError: offsets[0] has to be 0"), found by
running the pass again with the modules watched; and what a run says of a model that fails on its own first
batch, or on an input the default collate left as a list. The loader's check says it of a first batch, the
example inputs of every kind they tried."""
import inspect

import torch

from zorvat.errors import UnrecognizedInputError, ZUserError
from zorvat_torch.data.tensors import evaluation_mode, on_device, tensor_leaves, torch_device


def memory_failure(error):
    """Whether ``error`` says memory ran out: a batch too large, which no other kind of inputs mends."""
    return isinstance(error, MemoryError) or any(
        words in str(error) for words in ("can't allocate memory", "out of memory"))


def _refusing_call(error):
    """The innermost Python function of ``error``'s trace, by its module and name
    ("torch.nn.functional.embedding_bag"), or None."""
    tb = error.__traceback__
    if tb is None:
        return None
    while tb.tb_next is not None:
        tb = tb.tb_next
    code = tb.tb_frame.f_code
    return "{}.{}".format(tb.tb_frame.f_globals.get("__name__", "?"), getattr(code, "co_qualname", code.co_name))


def _refusing_module(native_model, inputs):
    """The pass of the model on ``inputs`` run again, its modules watched: (the name of the innermost one running
    when it failed, the positions of the model inputs handed to that module as they are), or None when the pass
    does not fail again or the model is no torch module."""
    if not isinstance(native_model, torch.nn.Module):
        return None
    running, handles = [], []

    def entered(name):
        return lambda module, args: running.append((name, args))

    def left(module, args, output):  # not called for a module that raised: what still runs is the failed chain
        running.pop()

    for name, module in native_model.named_modules():
        handles.append(module.register_forward_pre_hook(entered(name)))
        handles.append(module.register_forward_hook(left))
    try:
        with evaluation_mode(native_model):
            native_model(*inputs)
    except Exception:
        if not running:
            return None
        name, args = running[-1]
        given = {id(leaf) for leaf in tensor_leaves(args)}
        return name, [i for i, x in enumerate(inputs) if isinstance(x, torch.Tensor) and id(x) in given]
    finally:
        for handle in handles:
            handle.remove()
    return None


def model_inputs(native_model):
    """The positional inputs of the model's forward, by name: (those it requires, those it takes optionally);
    none when it does not tell (no model, no readable signature, or *args)."""
    try:
        parameters = inspect.signature(native_model.forward).parameters.values()
    except (AttributeError, TypeError, ValueError):
        return None
    if any(p.kind == p.VAR_POSITIONAL for p in parameters):
        return None
    positional = [p for p in parameters if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    return ([p.name for p in positional if p.default is p.empty],
            [p.name for p in positional if p.default is not p.empty])


def refusal_text(native_model, inputs, error):
    """Where the model refused ``inputs``, in one line: the call, the module and the inputs it was handed,
    and the error: "torch.nn.functional.embedding_bag, in its EmbeddingBag 'bag' given input 1 (offsets),
    refused it: RuntimeError: offsets[0] has to be 0"."""
    cause = "{}: {}".format(type(error).__name__, str(error).split("\n")[0][:300])
    place = _refusing_module(native_model, inputs)
    call = _refusing_call(error) or "the model"
    if place is None:
        return "{} refused them: {}".format(call, cause)
    name, positions = place
    modules = dict(native_model.named_modules())
    where = "the model's forward" if not name else "its {} {!r}".format(type(modules[name]).__name__, name)
    named = model_inputs(native_model)
    names = (named[0] + named[1]) if named is not None else []
    given = ["{} ({})".format(i, names[i]) if i < len(names) else str(i) for i in positions]
    if not given:
        return "{}, in {}, refused what the model computed from its inputs: {}".format(call, where, cause)
    return "{}, in {} given input{} {}, refused {}: {}".format(
        call, where, "s" if len(given) > 1 else "", " and ".join(given), "them" if len(given) > 1 else "it", cause)


def _nesting_text(value):
    """What a nest of lists is made of, by its first elements: "a list of 1 list of 8 tensors of shape (4,)"."""
    words, plural = [], False
    while isinstance(value, (list, tuple)) and value:
        words.append("{}{} of {}".format(type(value).__name__, "s" if plural else "", len(value)))
        plural = len(value) != 1
        value = value[0]
    if isinstance(value, torch.Tensor):
        leaf = "tensor{} of shape {}".format("s" if plural else "", tuple(value.shape))
    else:
        leaf = "{} value{}".format(type(value).__name__, "s" if plural else "")
    return "a " + " ".join(words) + " " + leaf


def refuse_listed_inputs(fp, batch, error):
    """A model that failed on an input that is a list, where the default collate made lists of a Dataset's
    Python lists: said so, with the way to tensors. A model that takes lists (a detector's list of images)
    and failed for another cause is left to its own error."""
    try:
        inputs = fp.get_model_inputs(batch)
    except Exception:  # the forward pass's own refusal already said why
        return
    cause = "{}: {}".format(type(error).__name__, str(error).split("\n")[0][:200].rstrip(":"))
    for position, value in enumerate(inputs):
        if isinstance(value, (list, tuple)):
            raise ZUserError(
                "the model's input {} is {}, not a tensor, and the model fails on it ({}); the default collate "
                "makes such lists of the Python lists a Dataset's items hold: return tensors from its __getitem__ "
                "(torch.tensor(values)), or stack them in the loader's collate_fn".format(
                    position, _nesting_text(value), cause)) from error


def refuse_failed_inputs(native_model, inputs, error, split=None):
    """A model that fails on the inputs of its own first batch (of the split `split`, where the caller does not
    name it itself) is the user's to mend: said in one line naming the input, the layer and the call that refused
    it ("expected input[4, 3, 8, 8] to have 1 channels": images of 3 channels for a net that reads 1). A batch
    beyond memory, and an error that is a refusal already, are left to their own errors."""
    if memory_failure(error) or isinstance(error, (UnrecognizedInputError, ZUserError, NotImplementedError)):
        return
    where = "" if split is None else "data_splits[{!r}]: ".format(split)
    raise ZUserError("{}the model fails on its first batch: {}; the split's batches must be inputs the model reads "
                     "(their shape, channels and type): mend the data or the model".format(
                         where, refusal_text(native_model, inputs, error))) from error


def refuse_failed_batch(fp, native_model, batch, device, error):
    """A model that fails on its own first batch, said as refuse_failed_inputs says it. A batch of a form the
    forward pass does not read and a forward pass that cannot give the inputs are left to their own errors."""
    if isinstance(error, UnrecognizedInputError):
        return
    try:
        inputs = on_device(fp.get_model_inputs(batch), torch_device(device))
    except Exception:
        return
    refuse_failed_inputs(native_model, inputs, error)
