"""The engine's training loop: the loop, its state records and events, the extension bases and loop checkpoints,
and the trainers that assemble loops from nested training parameters.

The trainers load last: they build loops from the loop module and its extensions."""
from zorvat.core.loop import loop, extension  # noqa: F401  (what the trainers build on)
from zorvat.core.loop.helper import (BaseTrainer, ExtensionsInjection, FixTargetModeCallback, HelperNestedParameter,
                                     HelperParameter, PostMakeCallback, PreMakeCallback, SimpleLoop, Trainer)

__all__ = ["BaseTrainer", "ExtensionsInjection", "FixTargetModeCallback", "HelperNestedParameter", "HelperParameter",
           "PostMakeCallback", "PreMakeCallback", "SimpleLoop", "Trainer"]
