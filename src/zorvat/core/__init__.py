"""Compression machinery: layer selection, operators, transmutations and the training loop."""
