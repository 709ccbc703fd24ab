"""Plans: the searches that compress a model, and the final touches applied to their results."""
from zorvat.plans.unit_plan import UnitPlan
from zorvat.core.forge.primitives import quantization  # noqa: F401  (the operators, "lsq" among them)
from zorvat.plans.layerwise_config import ConfigHelper, CustomConfig, generate_layerwise_config  # noqa: F401
from zorvat.plans.layerwise_plan import CustomPlan, QuantArgPlan  # noqa: F401  (the "quant" and "custom" types)
from zorvat.plans.plan import NetworkCapacity, Plan, SecondBestSolutionTracker  # noqa: F401
from zorvat.plans.prune_bisect_plan import BsgPlan, BspUniformPlan, ModelRejectionError  # noqa: F401
from zorvat.plans.decompose_bisect_plan import BsdCheckpoint, BsdPlan  # noqa: F401
from zorvat.core.forge.primitives._factorisation import FactorisationMemo  # noqa: F401
from zorvat.plans.quantize_bisect_plan import BsqPlan  # noqa: F401
from zorvat.plans.cook_bisect_plan import BscPlan, CookingPlan  # noqa: F401

__all__ = ["UnitPlan"]
