"""Model graphs and the graph surgeon that propagates channel pruning."""
