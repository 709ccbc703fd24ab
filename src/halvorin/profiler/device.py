"""Devices a profiler measures on."""
import enum


class DeviceNotSupportedError(RuntimeError):
    """A measurement was asked on a device this profiler cannot measure on."""


class Device(enum.Enum):
    """Where a model runs; ``Device.CPU`` is the default everywhere."""

    CPU = "cpu"
    GPU = "gpu"
