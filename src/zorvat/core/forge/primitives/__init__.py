"""Single-layer compression primitives (factorisations, slicing, scaling, channel pruning) and the
neutral quantization operators."""
