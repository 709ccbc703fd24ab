"""Training sources: the trainer interface, the own-loop and external-loop trainers,
the process-wide training source and the user's external training loop."""
from zorvat.training.training import (ExternalTrainer, InternalTrainer, TrainerFactory, ZorvatTrainer, is_internal,
                                      set_training_source_to_external, training_source_can_finetune,
                                      training_source_is_zorvat)
from zorvat.training.external import ExternalTrainingLoop

__all__ = ["ZorvatTrainer", "TrainerFactory", "ExternalTrainer", "InternalTrainer", "is_internal",
           "set_training_source_to_external", "training_source_is_zorvat", "training_source_can_finetune",
           "ExternalTrainingLoop"]
