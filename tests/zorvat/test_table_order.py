"""Every table whose order callers and users read (enumerations, registries, default rows, record
fields, export lists, instance fields) keeps it: a configuration generated from a table, a listing of
members or a record built by position shows its entries in that order."""
import pytest

from helpers.conductor_doubles import ScriptedFramework, UserLoss, accuracy, unchecked
from helpers.tinyframework import NativeConv, TinyConv2D
from zorvat import job
from zorvat.conductor import Conductor, Task
from zorvat.core.forge.forge import Forge, LayerOperation
from zorvat.core.loop import checkpoint, extension, loop_pubsub
from zorvat.core.loop.helper import BaseTrainer
from zorvat.core.transmutation import fission, precision, surgery
from zorvat.framework import network
from zorvat.framework.distributed import HorovodThreadCode
from zorvat.framework.model import ModelChangeLogEntry
from zorvat.plans.decompose_bisect_plan import BsdPlan
from zorvat.plans.layerwise_config import ConfigHelper
from zorvat.plans.layerwise_plan import QuantArgPlan
from zorvat.plans.plan import NetworkCapacity
from zorvat.plans.prune_bisect_plan import BsgPlan, BspUniformPlan
import zorvat.training


PRIMITIVES = ["identity", "tucker", "cp", "svd", "slicing", "abscale", "sprune", "rcprune", "l1cprune", "l2cprune"]


def members(enum):
    return [(m.name, m.value) for m in enum]


def specific_config(plan_cls):
    """The plan's own defaults, read from an instance that was never built: they depend on no state."""
    return list(plan_cls.make_specific_config(plan_cls.__new__(plan_cls), {"target": 0.5}))


def loop_config():
    conductor = Conductor(ScriptedFramework(), {}, "native", {}, eval_func=accuracy, loss_function_cls=UserLoss)
    with unchecked():
        conductor.prepare_config()
    conductor.framework.initialize(conductor.config)
    conductor.task_type = Task.CLS
    return conductor.make_loop_config()


def instance_fields(obj):
    return list(vars(obj))


TABLES = {
    "HorovodThreadCode members": (
        lambda: members(HorovodThreadCode), [("NONE", "none"), ("MASTER", "master"), ("CHILD", "child")]),
    "kvorx layer description keys": (
        lambda: list(TinyConv2D(NativeConv(2, 3, (3, 3))).kvorx_format()),
        ["layer_type", "in_channels", "out_channels", "kernels", "quant_a_bits", "quant_w_bits", "quant_type"]),
    "BaseLayer instance fields": (
        lambda: instance_fields(network.BaseLayer("native")), ["native_layer", "meta", "model"]),
    "ModelChangeLogEntry fields": (lambda: list(ModelChangeLogEntry._fields), ["fview_idx", "name", "params"]),
    "operator registry, the primitives' part": (  # other operators (svd2l, lsq) may stand between and after
        lambda: [name for name in Forge.OPERATORS if name in PRIMITIVES], PRIMITIVES),
    "LayerOperation fields": (lambda: list(LayerOperation.__slots__), ["layer", "name", "params"]),
    "pruning method names": (
        lambda: list(surgery._FORGE_MAP.items()),
        [("random", "rcprune"), ("slice", "sprune"), ("l1_norm", "l1cprune"), ("l2_norm", "l2cprune")]),
    "pruning operator names": (
        lambda: list(surgery._INVERSE_FORGE_MAP.items()),
        [("rcprune", "random"), ("sprune", "slice"), ("l1cprune", "l1_norm"), ("l2cprune", "l2_norm")]),
    "pruning operation fields": (
        lambda: instance_fields(surgery._RatioBasedPruningOperation(0.5, "random")),
        ["ratio", "method", "multiple_of"]),
    "quantization presets": (
        lambda: [(preset, list(setting)) for preset, setting in precision.FORGE_MAP.items()],
        [(preset, ["method", "wbits", "abits", "polarity", "act_polarity", "channel_quant"])
         for preset in ("lsq_2", "lsq_8", "lsq_2_inf", "lsq_8_inf")]),
    "StateMessage fields": (lambda: list(loop_pubsub.StateMessage._fields), ["key", "value", "destination"]),
    "TrainingLoopEvent fields": (
        lambda: list(loop_pubsub.TrainingLoopEvent._fields), ["key", "value", "destination"]),
    "trigger keywords": (
        lambda: list(loop_pubsub.POSSIBLE_TRIGGERS),
        ["before_training", "before_epoch", "after_epoch", "after_training", "before_n_epoch", "after_n_epoch",
         "before_n_iteration", "after_n_iteration", "epochs", "iterations", "after_iteration", "before_iteration",
         "at_reloading"]),
    "Trigger fields": (lambda: list(loop_pubsub.Trigger._fields), ["key", "value", "destination"]),
    "TLPersistentID fields": (lambda: list(checkpoint.TLPersistentID._fields), ["name", "obj", "dump"]),
    "extension module public list": (
        lambda: list(extension.__all__),
        ["Monitoring", "Tracking", "SplitEval", "MainLoopFinisher", "TrainingLossMonitoring", "IterateAndBreak",
         "BestValue", "PatienceCounter", "PrettyLogging", "VanishingValue", "MaxSteps", "BestModelSelector",
         "Checkpoint", "LoopTimer", "TimeBatchesAndBreak", "NaNBreaker", "ComparingValue",
         "CheckpointLoadCallbacks", "EvalModelTrainer"]),
    "PubSub bases": (
        lambda: [base.__name__ for base in extension.PubSub.__bases__], ["SubscriberExtension", "PublisherExtension"]),
    "trainer module export list": (
        lambda: list(zorvat.training.training.__all__),
        ["ZorvatTrainer", "TrainerFactory", "ExternalTrainer", "InternalTrainer", "is_internal",
         "set_training_source_to_external", "training_source_is_zorvat", "training_source_can_finetune"]),
    "NetworkCapacity members": (lambda: members(NetworkCapacity), [("HIGH", 2), ("LOW", 1), ("UNKNOWN", -1)]),
    "operator default rows": (
        lambda: [(op, list(row)) for op, row in ConfigHelper.defaults.items()],
        [("lsq", ["wbits", "abits", "polarity", "channel_quant", "act_polarity"]), ("l1cprune", ["ratio"]),
         ("l2cprune", ["ratio"]), ("rcprune", ["ratio"]), ("sprune", ["ratio"]),
         ("abscale", ["alpha", "beta", "axis"]), ("slicing", ["rank", "expansion_algorithm"]),
         ("svd", ["rank", "strictly_size_decreasing"]),
         ("cp", ["rank", "strictly_size_decreasing", "init_method", "n_iter_max", "tol", "remove_pointwise"]),
         ("tucker", ["rank", "strictly_size_decreasing", "init_method", "remove_pointwise", "raise_scipy"])]),
    "uniform pruning plan defaults, its own part": (
        lambda: specific_config(BspUniformPlan)[-5:],
        ["high_ratio", "low_ratio", "steps", "method", "layer_getter_pattern"]),
    "growth plan defaults, its own part": (
        lambda: specific_config(BsgPlan)[3:12],
        ["steps", "high_ratio", "max_ratio", "low_ratio", "min_ratio", "prune_below_min", "growth", "function",
         "method"]),
    "decomposition plan defaults": (
        lambda: specific_config(BsdPlan),
        ["ab_pattern", "layer_getter_pattern", "linear_rank_estimator", "tucker_cp_ratio", "protected_layers_ratio",
         "cp_rank_estimator", "tucker_rank_estimator", "rank_multiple", "capacity", "compression_rate_threshold"]),
    "decomposition operation fields": (
        lambda: instance_fields(fission._DecompositionOperation("tucker", len)),
        ["method", "rank_estimator", "linear_rank_estimator", "init_method", "remove_pointwise",
         "strictly_size_decreasing"]),
    "quantization plan settings": (
        lambda: list(QuantArgPlan.default_args),
        ["quantize_conv11", "quantize_group", "skip_layers", "skip_layers_ratio"]),
    "Conductor instance fields": (
        lambda: instance_fields(Conductor("fw", {}, "native", {})),
        ["run", "native_data", "native_model", "config", "framework", "eval_func", "loss_function_cls",
         "loss_function_kwargs", "forward_pass", "task_type", "capacity", "custom_profiler_functions"]),
    "Job instance fields": (
        lambda: instance_fields(job.Job(ScriptedFramework(), {}, "native", {})), ["id", "ntype", "conductor", "_arguments", "_conductor_ran"]),
    "Task members": (
        lambda: members(Task),
        [("CLS", "classification"), ("OD", "object_detection"), ("SEG", "segmentation"), ("CUSTOM", "__custom__")]),
    "trainer instance fields": (
        lambda: instance_fields(BaseTrainer({}, "framework", main_split="train", run=None)),
        ["data_splits", "framework", "params", "loop_test", "run"]),
    "trainer parameter tree": (
        lambda: list(BaseTrainer.__new__(BaseTrainer).params_parser._mapping),
        ["main_split", "device", "loss_function", "checkpoint"]),
    "training-loop defaults, top level": (lambda: list(loop_config())[:2], ["finetune_policy", "full_trainer"]),
    "full trainer defaults": (
        lambda: list(loop_config()["full_trainer"]),
        ["optimizer", "loss_function", "eval_func", "eval_split", "eval_freq", "eval_skip", "eval_key", "epochs",
         "best_value", "early_stopping_patience", "timer", "device", "scheduler", "checkpoint", "loop_test"]),
    "fine-tuning policy section": (lambda: list(loop_config()["finetune_policy"]), ["type", "kwargs", "loop_params"]),
    "fine-tuning loop defaults": (
        lambda: list(loop_config()["finetune_policy"]["loop_params"]),
        ["optimizer", "loss_function", "timer", "device", "epochs", "loop_test"]),
}


@pytest.mark.parametrize("table", list(TABLES))
def test_every_ordered_table_keeps_its_order(table):
    read, expected = TABLES[table]
    assert read() == expected
