"""Transmutations: whole-model changes (pruning, decomposition, quantization) made of layer operations.

The base module loads first: the transmutation modules build on its three-bin
applicator, its no-op operation factory and its generators."""
from zorvat.core.transmutation.base import (ABForgeApplicator, ForgePolicyBinGenerator,
                                            ForgePolicyPivotsGenerator, NoneOperation)

__all__ = ["ABForgeApplicator", "ForgePolicyBinGenerator", "ForgePolicyPivotsGenerator", "NoneOperation"]
