"""Stand-in for the maker's profiler package: measures a model's evaluation
metric, size and execution time."""
from halvorin.profiler.device import Device, DeviceNotSupportedError
from halvorin.profiler.formatter import setLogger, get_logger
from halvorin.profiler.profiler import (AverageAggregator, ComputeEvalMetric, ComputeExecutionTime,
                                        ComputeInferenceTime, ComputeModelSize, Profiler)
