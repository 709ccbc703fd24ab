"""PyTorch binding of the Zorvat engine: framework object, layers, model, data, losses and exports.

The binding's framework is defined whenever any room of it is imported: the engine's keys of what is handed no
framework object (a training loop built on its own) ask the framework package the process has loaded to describe
a user's objects (Framework.object_digest)."""
from zorvat_torch.framework import TorchFramework  # noqa: F401
