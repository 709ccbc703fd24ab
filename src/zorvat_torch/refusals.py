"""What the PyTorch binding refuses of a run before anything trains: a model,
labels, a loss or an evaluation function the engine cannot work with.

Each of these would otherwise stop the run later in torch's own words (a dtype
mismatch deep in a convolution, "element 0 of tensors does not require grad", a
size mismatch in the accuracy), far from the cause and after the interface
tests. Here each is one line in the user's terms, with what to do.
"""
import inspect

import numpy as np
import torch

from zorvat.errors import ZUserError
from zorvat.framework.functions import LossFunction
from zorvat_torch.losses import TorchCrossEntropyLoss, TorchKnowledgeDistillation, class_scores, accuracy
from zorvat_torch.data.refused_inputs import refuse_failed_inputs
from zorvat_torch.data.tensors import evaluation_mode, labels_as_tensor
from zorvat_torch.weights_check import non_finite_entries, non_finite_named

__all__ = ["refuse_unfit_run"]

# The losses whose __call__ reads (x, y) batches with class indices as labels.
_INDEX_LOSSES = (TorchCrossEntropyLoss.__call__, TorchKnowledgeDistillation.__call__)


def _refuse_training_off():
    if torch.is_inference_mode_enabled():
        raise ZUserError("run() was called inside torch.inference_mode(), where no model can be trained, and the "
                         "engine fine-tunes every model it makes: call run() outside that block")
    if not torch.is_grad_enabled():
        raise ZUserError("run() was called with gradients switched off (inside torch.no_grad() or after "
                         "torch.set_grad_enabled(False)), and the engine fine-tunes every model it makes: call "
                         "run() outside that block")


def _refuse_unfit_weights(native_model, trains):
    parameters = list(native_model.named_parameters())
    for name, tensor in parameters + list(native_model.named_buffers()):
        if tensor.is_meta:
            raise ZUserError("The model is on the meta device ({!r} holds no values), so there are no weights to "
                             "optimize: build or load the model on the CPU (model.to_empty(device='cpu'), then "
                             "load_state_dict) before run()".format(name))
        if tensor.device.type != "cpu":
            raise ZUserError("The model's {!r} is on the {} device, and this installation runs on the CPU: move "
                             "the model there with model.to('cpu')".format(name, tensor.device))
    for name, tensor in parameters:
        if tensor.is_floating_point() and tensor.dtype != torch.float32:
            raise ZUserError("The model's parameters are {} ({!r} first), and the engine trains, factorises and "
                             "exports float32 models: convert it with model.float() and give float32 inputs"
                             .format(tensor.dtype, name))
    bad = non_finite_entries(native_model)
    if bad:
        values = native_model.state_dict()[bad[0]]
        more = len(bad) - 1
        raise ZUserError("The model's weights are not finite: {} holds NaN or infinite values ({} of its {} values){}, "
                         "so the model computes NaN and nothing trained from it can be judged: load finite weights "
                         "before run() (a training that diverged, or a damaged file, leaves such values)".format(
                             non_finite_named(native_model, bad[:1]), int((~torch.isfinite(values)).sum()),
                             values.numel(), "" if not more else ", as do {} more entr{} of its state".format(
                                 more, "y" if more == 1 else "ies")))
    if trains and parameters and not any(tensor.requires_grad for _, tensor in parameters):
        raise ZUserError("every parameter is frozen (requires_grad=False), and the engine fine-tunes every model "
                         "it makes: unfreeze the model with model.requires_grad_() before run() (freezing a part "
                         "of it is fine)")


def _refuse_keyword_inputs(native_model):
    """The engine calls a model with its inputs by position (those the forward pass gives, in order), in every
    pass, trace and export: a forward that requires an input by keyword, or takes its inputs by keyword only,
    cannot be called so."""
    try:
        parameters = inspect.signature(native_model.forward).parameters.values()
    except (AttributeError, TypeError, ValueError):  # no readable signature: its first call tells
        return
    parameters = list(parameters)
    by_keyword = [p.name for p in parameters if p.kind == p.KEYWORD_ONLY and p.default is p.empty]
    if not any(p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD, p.VAR_POSITIONAL) for p in parameters):
        by_keyword = by_keyword or [p.name for p in parameters if p.kind == p.KEYWORD_ONLY]  # none it can take
    if by_keyword:
        names = ", ".join(by_keyword)
        raise ZUserError("The model's forward takes {} by keyword only (def forward(self, *, {})), and the engine "
                         "calls the model with its inputs by position, in the order the forward pass gives them: "
                         "let the forward take them by position (def forward(self, {})), or hand the run a module "
                         "whose forward takes them by position and passes them on".format(names, names, names))


def _refuse_eval_signature(eval_func):
    """An eval_func that cannot take the device keyword; one that is no function at all the run refuses
    with the other arguments of the wrong kind, before anything reads them."""
    try:
        signature = inspect.signature(eval_func)
    except (TypeError, ValueError):  # a callable without a readable signature: its first call tells
        return
    try:
        signature.bind(None, None, device=None)
    except TypeError:
        name = getattr(eval_func, "__name__", type(eval_func).__name__)
        raise ZUserError("eval_func {}{} cannot be called as the engine calls it, eval_func(model, data_loader, "
                         "device=...): give it a device keyword, as in def {}(model, data_loader, device=None)"
                         .format(name, signature, name)) from None


def _torch_module_class(given):
    return isinstance(given, type) and issubclass(given, torch.nn.Module) and not issubclass(given, LossFunction)


def _refuse_module_as_loss(loss_function_cls):
    """A torch module that is no loss at all (nn.Linear) given as the loss class: a mistake whoever trains, said
    as such rather than as a loss of torch's own."""
    if _torch_module_class(loss_function_cls) and not issubclass(loss_function_cls, torch.nn.modules.loss._Loss):
        raise ZUserError("loss_function_cls: the class {}, a torch module that is no loss, where a loss class is "
                         "needed: give a subclass of LossFunction (from zorvat.framework.functions) whose "
                         "__call__(self, model, batch) returns the loss of the model on one batch, or "
                         "TorchCrossEntropyLoss (from zorvat_torch.losses) for (inputs, labels) batches"
                         .format(loss_function_cls.__name__))


def _refuse_torch_loss(loss_function_cls):
    """A loss class of torch's own (nn.CrossEntropyLoss) is called as loss(outputs, targets), where the engine's
    training calls its loss as loss(model, batch): said by its name, where the training-loop test would say
    only that torch's loss got a model for its outputs."""
    if _torch_module_class(loss_function_cls):
        raise ZUserError("loss_function_cls: the class {0}, a loss of torch's own, called as loss(outputs, targets), "
                         "where the engine calls its loss as loss(model, batch): give a subclass of LossFunction "
                         "(from zorvat.framework.functions) whose __call__(self, model, batch) returns "
                         "nn.{0}()(model(inputs), labels), or TorchCrossEntropyLoss (from zorvat_torch.losses) for "
                         "(inputs, labels) batches".format(loss_function_cls.__name__))


def _labels_text(labels):
    return "{} tensors of shape {}".format(str(labels.dtype).replace("torch.", ""), tuple(labels.shape))


def _refuse_unfit_labels(scores, labels, split, readers, accuracy_reads):
    """`scores`: the model's output on a batch; `labels`: that batch's labels (or the whole split's)."""
    if isinstance(labels, np.ndarray):  # one torch cannot hold: a tensor would have been made of the others
        raise ZUserError("The labels of the split {!r} are a numpy array of {} values, which torch cannot hold, "
                         "where the default {} read class indices, integers: give integer labels, or your own "
                         "eval_func and loss_function_cls that read these".format(split, labels.dtype, readers))
    if not isinstance(labels, torch.Tensor) or scores.dim() < 2:
        return
    classes = scores.shape[1]
    index_shape = (labels.shape[0],) + tuple(scores.shape[2:])
    if labels.is_floating_point():
        if not accuracy_reads and tuple(labels.shape) == tuple(scores.shape):
            return  # class probabilities: cross-entropy reads them as they are
        raise ZUserError("The labels of the split {!r} are {} (one-hot or probabilities?), where the default {} "
                         "read class indices, integers of shape {}: give labels.argmax(1) as labels, or your own "
                         "eval_func and loss_function_cls that read these".format(
                             split, _labels_text(labels), readers, index_shape))
    if labels.is_complex() or tuple(labels.shape) != index_shape or not labels.numel():
        return
    if labels.dtype == torch.bool:  # two classes, False and True: the default loss reads them as 0 and 1
        if classes != 2:
            raise ZUserError("The labels of the split {!r} are bool, which the default {} read as the two classes "
                             "0 (False) and 1 (True), but the model gives {} class scores: give class indices "
                             "from 0 to {} as integers, or a model with two outputs for two classes".format(
                                 split, readers, classes, classes - 1))
        labels = labels.long()
    low, high = int(labels.min()), int(labels.max())
    if low < 0 or high >= classes:
        raise ZUserError("The labels of the split {!r} run from {} to {}, but the model gives {} class scores, so "
                         "the default {} read the classes 0 to {}: number the classes from 0 to {} (or give the "
                         "model as many outputs as there are classes)".format(
                             split, low, high, classes, readers, classes - 1, classes - 1))


def _all_labels(native_dl, batch_labels):
    """The labels of the whole split where the dataset holds them as one tensor, else the batch's."""
    dataset = getattr(native_dl, "dataset", None)
    tensors = getattr(dataset, "tensors", None)
    if type(dataset) is torch.utils.data.TensorDataset and len(tensors) >= 2 and \
            tensors[1].dtype == batch_labels.dtype and tensors[1].shape[1:] == batch_labels.shape[1:]:
        return tensors[1]
    return batch_labels


def _refuse_several_inputs(loader, batch, split, readers):
    """A forward pass that gives the model several inputs of a batch (features and an adjacency, say): the default
    loss and accuracy call the model with the batch's first element and take the second for the labels."""
    fp = getattr(loader, "forward_pass", None)
    try:
        inputs = fp.get_model_inputs(batch) if fp is not None else None
    except Exception:  # a batch the forward pass does not read: its own check says so, in its words
        return
    if isinstance(inputs, (list, tuple)) and len(inputs) > 1:
        raise ZUserError("The batches of the split {!r} give the model {} inputs (model_input_pattern {!r}), where "
                         "the default {} read (inputs, labels) batches and call the model with the first element "
                         "alone: give your own loss_function_cls and eval_func that read these batches".format(
                             split, len(inputs), getattr(fp, "model_input_pattern", None), readers))


def _refuse_unfit_defaults(native_model, data_splits, splits, loss_reads, accuracy_reads):
    readers = " and ".join(r for r, used in (("loss", loss_reads), ("accuracy", accuracy_reads)) if used)
    for split in splits:
        loader = data_splits[split]
        batch = loader.first_batch()
        _refuse_several_inputs(loader, batch, split, readers)
        if not isinstance(batch, (list, tuple)) or len(batch) < 2 or not isinstance(batch[0], torch.Tensor):
            return  # the forward pass refuses other batch forms, in its own words
        try:
            with evaluation_mode(native_model):
                output = native_model(batch[0])
        except Exception as error:
            refuse_failed_inputs(native_model, (batch[0],), error, split)
            raise
        scores = class_scores(output, readers)
        labels = labels_as_tensor(batch[1])
        if isinstance(labels, torch.Tensor) and not labels.is_floating_point():
            labels = _all_labels(getattr(loader, "native_dl", None), labels)
        _refuse_unfit_labels(scores, labels, split, readers, accuracy_reads)


def refuse_unfit_setup(native_model, data_splits, eval_func, loss_function_cls, trains=True):
    """What :func:`refuse_unfit_run` refuses without running the model: run() called where torch trains
    nothing; a model on another device than the CPU, in another floating dtype than float32, with weights that
    are not finite (named by their layer), with every parameter frozen, or whose forward requires an input by keyword; a torch module that is no loss given as the
    loss class, and a loss class of torch's own where the engine's kind is needed; an eval_func that cannot take
    the device keyword. Training samples that hold NaN or infinite values are refused as a pass draws them (see
    zorvat_torch.data.batch_check): nothing is read ahead of the trainings."""
    _refuse_module_as_loss(loss_function_cls)
    if trains:
        _refuse_training_off()
        _refuse_torch_loss(loss_function_cls)
    _refuse_unfit_weights(native_model, trains)
    _refuse_keyword_inputs(native_model)
    if eval_func is not accuracy:
        _refuse_eval_signature(eval_func)


def refuse_unfit_outputs(native_model, data_splits, eval_func, loss_function_cls, eval_split, trains=True):
    """What :func:`refuse_unfit_run` refuses from a pass of the model on a batch of each split the default loss
    and accuracy read: batches that give the model several inputs, a model output that is no tensor of class
    scores, or labels that are no class indices of its classes."""
    accuracy_reads = eval_func is accuracy
    loss_reads = trains and getattr(loss_function_cls, "__call__", None) in _INDEX_LOSSES
    if loss_reads or accuracy_reads:
        splits = ["train"] + ([eval_split] if eval_split != "train" else [])
        _refuse_unfit_defaults(native_model, data_splits, splits, loss_reads, accuracy_reads)


def refuse_unfit_run(native_model, data_splits, eval_func, loss_function_cls, eval_split, trains=True):
    """Raises ZUserError, in one line that says what to do, for a run that cannot train or be judged: run()
    called where torch trains nothing; a model on another device than the CPU, in another floating dtype
    than float32, with every parameter frozen, or whose forward requires an input by keyword; a loss class of
    torch's own where the engine's kind is needed; an eval_func that cannot take the device keyword; and, for the default
    loss and accuracy, a model output that is no tensor of class scores or labels that are no class indices of
    its classes. With `trains` false (a user's own loop trains) what only the engine's training needs is left
    to that loop: gradients, trainable parameters and the loss."""
    refuse_unfit_setup(native_model, data_splits, eval_func, loss_function_cls, trains)
    refuse_unfit_outputs(native_model, data_splits, eval_func, loss_function_cls, eval_split, trains)
