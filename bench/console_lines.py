"""What a run said, line by line, for a bench to read as a user reads the console."""
import logging


class Lines(logging.Handler):
    """Every line of every record it is handed, in order."""

    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        self.lines.extend(record.getMessage().splitlines())
