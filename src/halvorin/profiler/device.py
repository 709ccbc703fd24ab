"""Devices a profiler measures on."""
import enum


class Device(enum.Enum):
    """Where a model runs; ``Device.CPU`` is the default everywhere."""

    CPU = "cpu"
    GPU = "gpu"
