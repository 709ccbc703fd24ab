"""A digits fine-tune through a Trainer with loop checkpoints on, killed right after
its `kill_after`-th checkpoint was written; started by test_helper_torch.

    python helper_resume_worker.py <signature prefix> <kill_after> <digits .npz>
"""
import os
import sys

import numpy as np
import torch

from zorvat.core.loop.checkpoint import CheckpointManager

from helpers.helper_doubles import digits_fine_tune, digits_splits


def main(prefix, kill_after, digits):
    torch.set_num_threads(1)
    saves = []
    original = CheckpointManager.save

    def save_then_die(self, obj, path=None):
        original(self, obj, path)
        saves.append(path)
        if len(saves) == kill_after:
            os._exit(3)  # as a killed process: nothing after this runs

    CheckpointManager.save = save_then_die
    with np.load(digits) as arrays:
        data = digits_splits(arrays=(arrays["images"], arrays["target"]))
    trainer, model = digits_fine_tune(CheckpointManager(signature_prefix=prefix), data=data)
    trainer.make_and_loop(model)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), sys.argv[3])
