"""Zorvat: searches for a smaller or faster model that keeps its metric within `delta`.

A user's script builds a job and runs it::

    from zorvat import Zorvat
    native_result = Zorvat(framework, data, model, config).run()

The package re-exports the job classes, the conductor and the composer, the
operator registry, the training sources and the interface validation. They are
loaded on first use: loading them here would load the whole engine (and its
cycles) for any of its modules, the light ones included, and in every worker
process that torchrun starts before the worker has set up its process group."""
import contextlib
import importlib
import importlib.machinery
import sys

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


def _refusal(error):
    """The error under a chain of ImportError("initialization failed"), or `error` itself when it is no
    such chain."""
    cause = error
    while isinstance(cause, ImportError) and cause.__cause__ is not None:
        cause = cause.__cause__
    return cause


class _EngineModuleLoader(importlib.machinery.ExtensionFileLoader):
    """Loads an engine module so that a refusal while it loads (a home directory another user could
    change, a ZORVAT_CONSOLE_LEVEL that names no level) reaches the user as the one error it is: each
    extension module on the way to the refusing one would otherwise wrap it in another ImportError."""

    def create_module(self, spec):
        with _one_refusal():
            return super().create_module(spec)

    def exec_module(self, module):
        with _one_refusal():
            super().exec_module(module)


@contextlib.contextmanager
def _one_refusal():
    try:
        yield
    except ImportError as error:
        cause = _refusal(error)
        if cause is error:
            raise
        raise cause.with_traceback(None) from None


class _EngineModuleFinder:
    """Finds the package's modules as the path finder does, handing its extension modules to
    _EngineModuleLoader. Nothing is loaded here: importing the package stays light."""

    @staticmethod
    def find_spec(name, path=None, target=None):
        if not name.startswith(__name__ + "."):
            return None
        spec = importlib.machinery.PathFinder.find_spec(name, path, target)
        if spec is not None and type(spec.loader) is importlib.machinery.ExtensionFileLoader:
            spec.loader = _EngineModuleLoader(spec.loader.name, spec.loader.path)
        return spec


if not any(isinstance(finder, type) and finder.__name__ == "_EngineModuleFinder" for finder in sys.meta_path):
    sys.meta_path.insert(0, _EngineModuleFinder)


def __getattr__(name):
    if name not in _EXPORTS:
        raise AttributeError("module 'zorvat' has no attribute {!r}".format(name))
    value = getattr(importlib.import_module(_EXPORTS[name]), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_EXPORTS))
