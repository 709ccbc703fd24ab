"""Zorvat: searches for a smaller or faster model that keeps its metric within `delta`.

The package re-exports the operator registry, the training sources and the
interface validation. They are loaded on first use: loading them here would load
the whole engine (and its cycles) for any of its modules, the light ones included."""
import importlib

_EXPORTS = {
    "Forge": "zorvat.core.forge",
    "TrainerFactory": "zorvat.training",
    "ZorvatTrainer": "zorvat.training",
    "set_training_source_to_external": "zorvat.training",
    "training_source_can_finetune": "zorvat.training",
    "training_source_is_zorvat": "zorvat.training",
    "validate_interface": "zorvat.validation",
}

__all__ = list(_EXPORTS)


def __getattr__(name):
    if name not in _EXPORTS:
        raise AttributeError("module 'zorvat' has no attribute {!r}".format(name))
    value = getattr(importlib.import_module(_EXPORTS[name]), name)
    globals()[name] = value
    return value
