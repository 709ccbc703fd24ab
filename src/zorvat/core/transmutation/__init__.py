"""Transmutations: whole-model changes (pruning, decomposition, quantization) made of layer operations.

The base module loads first: the transmutation modules build on its three-bin
applicator, its no-op operation factory and its generators."""
from zorvat.core.transmutation.base import (ABForgeApplicator, ForgePolicyBinGenerator,
                                            ForgePolicyPivotsGenerator, NoneOperation)
from zorvat.core.transmutation import surgery  # noqa: F401  (channel pruning, on the base)
from zorvat.core.transmutation import fission  # noqa: F401  (factorisation, on the base)
from zorvat.core.transmutation import cooking  # noqa: F401  (rank cooking, on fission)
from zorvat.core.transmutation import precision  # noqa: F401  (quantization, on the base)

__all__ = ["ABForgeApplicator", "ForgePolicyBinGenerator", "ForgePolicyPivotsGenerator", "NoneOperation"]
