"""The engine's training loop: the loop, its state records and events, the extension bases and loop checkpoints."""
