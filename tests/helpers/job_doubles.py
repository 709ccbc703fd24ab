"""A scripted conductor for the job's tests: it records how it was built and
called, and its showtime returns or raises what the test put in `script`.

Its frames are no engine frames when the job cuts a trace: it lies outside the
imported packages, whatever the checkout's folder is called."""
from types import SimpleNamespace


class ScriptedConductor:
    built = []
    script = None  # a value to return, an exception to raise, or a callable of dryrun
    reloads = []

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs, self.calls, self.runs = args, kwargs, [], []
        ScriptedConductor.built.append(self)

    def showtime(self, dryrun=False, *, run):
        self.calls.append(dryrun)
        self.runs.append(run)
        step = ScriptedConductor.script
        if isinstance(step, BaseException):
            raise step
        return step(dryrun) if callable(step) else step

    @staticmethod
    def load_from_pickle(*args, **kwargs):
        ScriptedConductor.reloads.append((args, kwargs))
        return SimpleNamespace(native_model=("native", args[1]))

    @classmethod
    def reset(cls, script=None):
        cls.built, cls.reloads, cls.script = [], [], script


def result(native_model):
    """What showtime returns on success: an engine model, as far as the job reads it."""
    return SimpleNamespace(native_model=native_model)
