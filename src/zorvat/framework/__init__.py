"""Framework-neutral layers, models and the services a framework package implements."""
