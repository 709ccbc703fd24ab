"""Operator registry: named single-layer operators applied to a model.

Loading the package loads the operator modules too, so that every operator is
registered before the first one is asked for by name."""
from zorvat.core.forge.forge import (Forge, ForgeApplicator, ForgeExecutor, ForgeGenerator, LayerOperation,
                                     LayerOperationFactory, register_quantization_operator)
from zorvat.core.forge.primitives import _layer_transforms  # noqa: F401  (fills Forge.OPERATORS)
from zorvat.core.forge.primitives import quantization  # noqa: F401  ("lsq": change logs holding it replay)

__all__ = ["Forge", "ForgeApplicator", "ForgeExecutor", "ForgeGenerator", "LayerOperation", "LayerOperationFactory",
           "register_quantization_operator"]
