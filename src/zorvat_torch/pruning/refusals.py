"""The refusal of a pruning and the words it is given in: a request that cannot be carried out without breaking
the model is refused with its reason, which the console line of the declined rule shows; the pruning library's
own notices go to the run log."""
import contextlib
import logging
import warnings

# Under the engine's root logger, so that these lines reach the run log with the engine's own.
logger = logging.getLogger("zorvat.torch.pruning")


class PruningRefused(ValueError):
    """A pruning request that cannot be carried out without breaking the model."""


def refused(name, reason):
    """The refusal of a pruning of layer ``name``, in the run log and as the text the caller hands on."""
    logger.debug("Layer %s is skipped: %s", name, reason)
    return reason


def failure_text(count, failure):
    """Why a pruning that ran failed, in one line: torch's messages can run over several."""
    if isinstance(failure, PruningRefused):  # the pruned model ran, and the check of its outputs refused it
        return "{}, so it was undone".format(failure)
    return "pruning {} of its channels made the model fail on its example inputs ({}), so it was undone".format(
        count, in_one_line(failure))


def in_one_line(failure):
    """The failure as "RuntimeError: <the first line of its message>": torch's messages can run over several lines."""
    first = str(failure).strip().splitlines()
    return "{}: {}".format(type(failure).__name__, first[0] if first else "no message")


def through_text(fence):
    """Why a pruning whose channels reach ``fence`` (the words of a node's fence) is declined."""
    return "its channels go through {}, and the engine cannot follow them through it".format(fence)


@contextlib.contextmanager
def library_notices_to_log():
    """The pruning library's warnings (of a parametrized weight's gradient it reads, of the depth its shape
    inference gave up at on a recurrent net, say) go to the run log, each once per block: they concern its code,
    which the user neither wrote nor can change."""
    with warnings.catch_warnings(record=True) as records:
        warnings.simplefilter("always")
        try:
            yield
        finally:
            written = set()
            for w in records:
                line = (w.category.__name__, str(w.message))
                if line not in written:
                    written.add(line)
                    logger.debug("The pruning library warned: %s: %s", *line)
