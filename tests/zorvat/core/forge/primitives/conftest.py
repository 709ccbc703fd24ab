import logging
import random

import numpy as np
import pytest
import torch

from helpers import primitive_doubles as pd


class _Lines(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record.levelname, record.getMessage()))

    @property
    def messages(self):
        return [m for _, m in self.records]


@pytest.fixture
def lt():
    from zorvat.core.forge.primitives import _layer_transforms
    return _layer_transforms


@pytest.fixture
def log(lt):
    """Lines written on the primitives' logger during the test."""
    handler = _Lines()
    old_level = lt.logger.level
    lt.logger.setLevel(logging.DEBUG)
    lt.logger.addHandler(handler)
    yield handler
    lt.logger.removeHandler(handler)
    lt.logger.setLevel(old_level)


@pytest.fixture
def fw():
    return pd.Framework()


@pytest.fixture(autouse=True)
def seeded():
    random.seed(0)
    np.random.seed(0)
    torch.manual_seed(0)
