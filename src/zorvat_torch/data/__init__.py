"""The training data's path in the PyTorch binding, as torch.utils.data keeps its own in rooms apart.

- ``zorvat_torch.data.loader``: the engine's loader over a user's ``DataLoader``
  (:class:`TorchDataLoader`): its passes, and the first batches the engine's own
  reads share before the trainings;
- ``zorvat_torch.data.samplers``: what a sampler draws, told from its fields;
- ``zorvat_torch.data.batch_check``: each batch of the training split checked as a pass
  draws it, a bad sample named by the index its sampler drew;
- ``zorvat_torch.data.key_read``: what the rerun key holds of a loader before anything
  trains, once a run;
- ``zorvat_torch.data.drawn``: what the trainings drew, recorded as they draw, and the
  rerun's check of it;
- ``zorvat_torch.data.forward`` and ``zorvat_torch.data.examples``: which elements of a batch
  the model takes (:class:`TorchForwardPass`), and the example inputs made of a
  split's first batches;
- ``zorvat_torch.data.refused_inputs``: where a model refused the inputs it was
  handed, in one line;
- ``zorvat_torch.data.tensors``: a batch's tensors, a model's modes, the random streams
  the engine's reads leave alone;
- ``zorvat_torch.data.user_objects``: the walk of what a sample holds.
- ``zorvat_torch.data.fetch``: the one read of a dataset's samples by index, with one
  policy for a sample that fails to be read.

This face of the package gives their public names, where users, pickles and the rest
of the binding take them from.
"""
from zorvat_torch.data.examples import at_resolution, example_generator
from zorvat_torch.data.forward import TorchForwardPass
from zorvat_torch.data.loader import TorchDataLoader
from zorvat_torch.data.tensors import (evaluation_mode, labels_as_tensor, split_xy, tensor_leaves,  # noqa: F401
                                       torch_device)

__all__ = ["torch_device", "TorchForwardPass", "TorchDataLoader", "split_xy", "evaluation_mode", "tensor_leaves",
           "example_generator", "at_resolution"]
