"""Single-layer compression primitives (factorisations, slicing, scaling, channel pruning)."""
