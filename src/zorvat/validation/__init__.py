"""Validation of a user's training interface before a run."""
from zorvat.validation.trainer_validation import validate_interface

__all__ = ["validate_interface"]
