"""Zorvat: searches for a smaller or faster model that keeps its metric within `delta`.

A user's script builds a job and runs it::

    from zorvat import Zorvat
    native_result = Zorvat(framework, data, model, config).run()

The package re-exports the job classes, the conductor and the composer, the
operator registry, the training sources and the interface validation. They are
loaded on first use: loading them here would load the whole engine (and its
cycles) for any of its modules, the light ones included, and in every worker
process that torchrun starts before the worker has set up its process group."""
import importlib

_EXPORTS = {
    "Zorvat": "zorvat.job",
    "Job": "zorvat.job",
    "Conductor": "zorvat.conductor",
    "Composer": "zorvat.composer",
    "Forge": "zorvat.core.forge",
    "TrainerFactory": "zorvat.training",
    "ZorvatTrainer": "zorvat.training",
    "set_training_source_to_external": "zorvat.training",
    "training_source_can_finetune": "zorvat.training",
    "training_source_is_zorvat": "zorvat.training",
    "validate_interface": "zorvat.validation",
}

__all__ = list(_EXPORTS)


def _load_console_log():
    """Loads the console log, which every engine module loads first, here at the
    package's door: a refusal of its set-up (a home directory another user could
    change, a ZORVAT_CONSOLE_LEVEL that names no level) reaches the user as the one
    error it is, not wrapped once more by every extension module on the way."""
    try:
        importlib.import_module("zorvat.console_log")
    except ImportError as error:
        cause = error
        while isinstance(cause, ImportError) and cause.__cause__ is not None:
            cause = cause.__cause__
        if cause is error:
            raise
        raise cause.with_traceback(None) from None


_load_console_log()


def __getattr__(name):
    if name not in _EXPORTS:
        raise AttributeError("module 'zorvat' has no attribute {!r}".format(name))
    value = getattr(importlib.import_module(_EXPORTS[name]), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_EXPORTS))
