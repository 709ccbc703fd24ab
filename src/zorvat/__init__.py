"""Zorvat: searches for a smaller or faster model that keeps its metric within `delta`."""
