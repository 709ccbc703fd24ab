"""The logger through which the profiler package writes its own messages."""
import logging

_logger = logging.getLogger("halvorin.profiler")


def setLogger(logger):
    """From now on the profiler package logs through ``logger``."""
    global _logger
    _logger = logger


def get_logger():
    """The logger set with :func:`setLogger` (a package logger until then)."""
    return _logger
