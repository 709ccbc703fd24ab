"""The forward pass of the PyTorch binding: which elements of a batch the model takes, and in which order; the
example inputs it makes of its loader's data (made, and settled on the kind the model runs on, in
zorvat_torch.data.examples); and what it says of a batch of a form it cannot read, in the user's terms, with the way
through. What a run says of a model that refuses its inputs is zorvat_torch.data.refused_inputs'."""
import torch

from halvorin.profiler import Device
from zorvat.errors import UnrecognizedInputError
from zorvat_torch.data.examples import IGNORED, ExampleInputs
from zorvat_torch.data.refused_inputs import model_inputs
from zorvat_torch.data.tensors import on_device, torch_device

__all__ = ["TorchForwardPass"]


class TorchForwardPass:
    """Which elements of a batch the model takes, and in which order.

    ``model_input_pattern`` has one entry per batch element: an integer ``k``
    makes that element the model's ``k``-th positional input, ``"_"`` ignores it
    (the default ``(0, "_")`` reads (x, y) batches). With
    ``expecting_common_inputs`` false the batch has another form, and a subclass
    overrides :meth:`get_model_inputs`.
    """

    # Its public home, which pickles, messages and keys name it by, whichever module was imported first.
    __module__ = "zorvat_torch.data"

    IGNORED = IGNORED

    def __init__(self, model_input_pattern=(0, "_"), expecting_common_inputs=True):
        pattern = tuple(model_input_pattern)
        positions = [p for p in pattern if p != self.IGNORED]
        # Types first: sorting a mix of integers and texts would fail with an unrelated error.
        if any(not isinstance(p, int) or isinstance(p, bool) for p in positions) or \
                sorted(positions) != list(range(len(positions))):
            raise ValueError(
                "model_input_pattern must hold the positions 0..n-1 of the model inputs and '_' for "
                "ignored batch elements, got {!r}".format(model_input_pattern))
        self.model_input_pattern = pattern
        self.expecting_common_inputs = expecting_common_inputs
        self.data_loader = None

    def attach(self, data_loader):
        """Remember the loader whose batches show the shape of the model inputs; the example inputs are
        made afresh from its data (see :meth:`create_random_model_inputs`)."""
        self.data_loader = data_loader

    def get_model_inputs(self, batch):
        """The tuple of positional model inputs taken from one batch."""
        return self._pattern_inputs(batch, None)

    def _pattern_inputs(self, batch, native_model):
        """The inputs the pattern picks from `batch`; a batch of another form is refused with a way through
        that fits `native_model`'s inputs, when the model is known."""
        if not self.expecting_common_inputs:
            raise NotImplementedError(
                "A ForwardPass that does not expect common inputs must implement get_model_inputs")
        if not isinstance(batch, (list, tuple)) or len(batch) != len(self.model_input_pattern):
            raise UnrecognizedInputError(
                "The batch does not match the model input pattern {!r} (one entry per batch element): got "
                "{}; {}".format(self.model_input_pattern, _batch_text(batch), _batch_hint(batch, native_model)))
        inputs = [None] * sum(1 for p in self.model_input_pattern if p != self.IGNORED)
        for element, position in zip(batch, self.model_input_pattern):
            if position != self.IGNORED:
                inputs[position] = element
        return tuple(inputs)

    def __call__(self, native_model, batch, device=Device.CPU):
        """Runs the model on the inputs of one batch and returns its output."""
        if type(self).get_model_inputs is TorchForwardPass.get_model_inputs:
            inputs = self._pattern_inputs(batch, native_model)
        else:
            inputs = self.get_model_inputs(batch)
        return native_model(*on_device(inputs, torch_device(device)))

    def create_random_model_inputs(self, batch_size, device=Device.CPU):
        """Model inputs for ``batch_size`` samples, made from what the attached loader's data hold: every
        input the engine traces, times and exports a model on comes from here.

        Each position of a tensor input keeps to the values the data take there
        (per column, per channel, per token place): an integer input is drawn within
        the lowest and highest value of that position, so that each column of ids
        stays within its own embedding table; a floating input follows the mean and
        spread of that position, within its lowest and highest value. Where no random
        input can stand for the data (an input that is no tensor, or a model that
        fails on random inputs, see :meth:`settle_inputs`), the inputs are the data's
        own: as many samples as asked for, or, for a model that takes no other number
        of samples than its batches hold, the first batch as the loader gives it.
        """
        examples = self._examples()
        space = examples.input_space()
        return space.inputs(batch_size, torch_device(device), examples.kind)

    def _examples(self):
        """What this pass has learned of the example inputs it makes from the attached loader, kept by that
        loader: the engine makes its loaders anew for each run, and the pass may be the user's own object."""
        loader = self.data_loader
        if loader is None:
            raise RuntimeError("This ForwardPass is attached to no data loader: it cannot know the input shapes")
        # A loader of the user's own attached by hand has nowhere else to keep it; the engine's (which draws first
        # batches of its own) does.
        holder = vars(loader) if callable(getattr(type(loader), "first_batches", None)) else vars(self)
        examples = holder.get("_example_inputs")
        if examples is None or examples.forward_pass is not self or examples.loader is not loader:
            examples = holder["_example_inputs"] = ExampleInputs(self, loader)
        return examples

    def example_samples(self, batch_size):
        """How many samples example inputs of ``batch_size`` samples hold: ``batch_size``, but for a model that
        runs only on the first batch as the loader gives it, that batch's own count (its labels'), or None where
        the batch does not tell it. What a time per sample is divided by."""
        return self._examples().samples(batch_size)

    def settle_inputs(self, native_model, batch_sizes, device=Device.CPU):
        """Makes the example inputs of each of ``batch_sizes`` samples ones the model runs on, before anything
        traces, times or exports it on them: random ones made from the data's values, else samples of the
        training split, else its first batch as the loader gives it (a model of whole graphs, or of ids and the
        offsets of their bags, takes no other number of samples: some inputs hold more than each position's
        values tell). Every later example input is of the first kind the model ran on at every size checked,
        which the run log says once. Each size is checked once; a model that runs on none of them is refused
        with a ZUserError naming the input and the call that refused it. A forward pass that makes its inputs
        itself (a subclass's own ``create_random_model_inputs``) is left as it is."""
        if type(self).create_random_model_inputs is not TorchForwardPass.create_random_model_inputs:
            return
        self._examples().settle(native_model, batch_sizes, device)


def _batch_text(batch):
    """What a batch is, in a few words: its type and its number of elements, or a dict's keys."""
    name = type(batch).__name__
    if isinstance(batch, dict):
        keys = ", ".join(repr(k) for k in list(batch)[:6]) + (", ..." if len(batch) > 6 else "")
        return "a {} with the keys {}".format(name, keys) if batch else "an empty {}".format(name)
    if isinstance(batch, (list, tuple)):
        return "a {} of {} element{}".format(name, len(batch), "" if len(batch) == 1 else "s")
    if isinstance(batch, torch.Tensor):
        return "one tensor of shape {}".format(tuple(batch.shape))
    return "a {}".format(name)


def _batch_hint(batch, native_model):
    """How a run reads a batch of this form: for a dict, a forward pass that picks the inputs; for a tuple or
    list, the pattern of the model's inputs (as many of the elements before the last as its forward takes,
    its optional inputs included, first) and then what it ignores; else tuples or lists."""
    if isinstance(batch, dict) and batch:
        key = next(iter(batch))
        return ("give the run a forward_pass that picks the model's inputs from such a batch: a subclass of "
                "TorchForwardPass (from zorvat_torch.data) whose get_model_inputs(self, batch) returns them, "
                "as in return (batch[{!r}],), passed as Zorvat(..., forward_pass=...), with your own eval_func and "
                "loss_function_cls (see the README's \"Batches of other forms\")".format(key))
    tuples = "the loader must give batches as tuples or lists of that many elements, such as (inputs, labels)"
    if not isinstance(batch, (list, tuple)) or len(batch) < 2:
        return tuples
    named = model_inputs(native_model)
    told = named is not None and 0 < len(named[0]) < len(batch)
    takes = without = ""
    if told:
        required, optional = named
        # An input the batch carries is never left out unsaid: the optional ones take the elements before the
        # labels, and the pattern without them is the other way.
        inputs = min(len(required) + len(optional), len(batch) - 1)
        takes = " (its forward takes {}{})".format(len(required), ", and {} more optional ({})".format(
            len(optional), ", ".join(optional)) if optional else "")
        if inputs > len(required):
            without = " (or {!r} to leave its optional input{} out)".format(
                _input_pattern(len(required), len(batch)), "s" if inputs - len(required) > 1 else "")
    else:
        inputs = len(batch) - 1
    held = "element is the model's input" if inputs == 1 else "{} elements are the model's inputs".format(inputs)
    return ("{}; or, for batches of {} elements whose first {}{}, give the run "
            "Zorvat(..., forward_pass=TorchForwardPass(model_input_pattern={!r})) (from zorvat_torch.data), "
            "with your own eval_func and loss_function_cls{}".format(
                tuples, len(batch), held, takes, _input_pattern(inputs, len(batch)), without))


def _input_pattern(inputs, elements):
    """The pattern whose first ``inputs`` of ``elements`` batch elements are the model's inputs, in order."""
    return tuple(range(inputs)) + (TorchForwardPass.IGNORED,) * (elements - inputs)
