"""Logging for the maker's packages and the engine, on the standard :mod:`logging`.

Adds the level ``USERINFO`` (between INFO and WARNING) for the user's progress
lines, the package root logger ``zorvat`` under which every engine module logs,
and :func:`configure_logger`, which attaches the console and run-log handlers.
There is no network on this installation: :func:`enable_cloud_log` always fails
with :class:`CloudLoggerConnectionError`.
"""
import logging as _logging
import os as _os
import stat as _stat
import sys as _sys

__all__ = [
    "USERINFO",
    "ROOT_LOGGER_NAME",
    "CloudLoggerConnectionError",
    "getLogger",
    "configure_logger",
    "console_level",
    "get_console_level",
    "set_console_level",
    "enable_cloud_log",
    "get_log_formatter",
]

USERINFO = 25
ROOT_LOGGER_NAME = "zorvat"
_LINE_FORMAT = "%(asctime)s [%(levelname)s] %(name)s: %(message)s"
# Marks the handlers this module attached, so that configuring again replaces
# them instead of doubling every line.
_OWNED = "_halvorin_handler"

_logging.addLevelName(USERINFO, "USERINFO")


def _userinfo(self, msg, *args, **kwargs):
    """Log a user-facing progress line (level USERINFO)."""
    if self.isEnabledFor(USERINFO):
        self._log(USERINFO, msg, args, **kwargs)


# Every logger, including ones created before this module loaded, gets the method.
if not hasattr(_logging.Logger, "userinfo"):
    _logging.Logger.userinfo = _userinfo


class CloudLoggerConnectionError(ConnectionError):
    """The remote log service could not be reached."""


class _ConsoleHandler(_logging.StreamHandler):
    """Writes to whatever ``sys.stderr`` is at the time of the record, so a
    replaced stream (test capture, a redirected console) is never written after
    it was closed."""

    def __init__(self):
        _logging.Handler.__init__(self)

    @property
    def stream(self):
        return _sys.stderr


class _PrivateFileHandler(_logging.FileHandler):
    """The run-log handler: the run log records paths, arguments and errors of
    the user's job, so only its owner may read it. A new file is created 0600
    whatever the umask; an existing one that others may access is made 0600.

    A run log that cannot be written (a full disk, a folder that takes no file)
    turns the handler off at the first record that fails, rather than fail again
    on every record after it: ``failure`` then holds the error, and
    ``on_failure(error)`` is called once to say so."""

    def __init__(self, filename, on_failure=None, **kwargs):
        self.failure = None
        self.on_failure = on_failure
        super().__init__(filename, **kwargs)

    def emit(self, record):
        if self.failure is not None:
            return
        try:
            super().emit(record)
        except OSError:  # opening the file on the first record
            self.handleError(record)

    def handleError(self, record):
        error = _sys.exc_info()[1]
        if not isinstance(error, OSError) or self.failure is not None:
            return super().handleError(record)
        self.turn_off(error)
        if self.on_failure is not None:
            self.on_failure(error)
        else:
            _sys.stderr.write("The run log {!r} cannot be written ({}): it is off from here on\n"
                              .format(self.baseFilename, error))

    def turn_on(self):
        """Writes the run log again from the next record, in the same file."""
        self.failure = None

    def turn_off(self, error):
        """Stops writing the run log, for `error`, which ``failure`` keeps; what could not be written is
        dropped."""
        if self.failure is None:
            self.failure = error
        stream, self.stream = self.stream, None
        if stream is not None:
            try:
                stream.close()  # closes the file even when its last write fails again
            except OSError:
                pass

    def _open(self):
        fd = _os.open(self.baseFilename, _os.O_WRONLY | _os.O_CREAT | _os.O_APPEND | _os.O_CLOEXEC, 0o600)
        try:
            if _stat.S_IMODE(_os.fstat(fd).st_mode) & 0o077:
                try:
                    _os.fchmod(fd, 0o600)
                except OSError as error:
                    raise PermissionError(error.errno, "run log others may read cannot be made private "
                                          f"({error.strerror})", self.baseFilename) from None
            return open(fd, self.mode, encoding=self.encoding, errors=self.errors)
        except BaseException:
            _os.close(fd)
            raise


def getLogger(name=None):
    """The logger ``name``; without a name, the package root logger ``zorvat``."""
    return _logging.getLogger(ROOT_LOGGER_NAME if name is None else name)


def get_log_formatter():
    """The line format of the console and of the run log."""
    return _logging.Formatter(_LINE_FORMAT)


def console_level(level, what="console level"):
    """The numeric logging level ``level`` names: a number, or a level name in any
    case ("warning", "USERINFO"). ValueError naming ``what`` otherwise."""
    if isinstance(level, int) and not isinstance(level, bool):
        return level
    if isinstance(level, str):
        if level.strip().isdigit():  # an environment variable holds numbers as text
            return int(level)
        number = _logging.getLevelName(level.strip().upper())
        if isinstance(number, int):
            return number
    raise ValueError("{} must be a logging level (DEBUG, INFO, USERINFO, WARNING, ERROR or CRITICAL), not {!r}"
                     .format(what, level))


def _consoles(root):
    return [h for h in root.handlers if getattr(h, _OWNED, False) and isinstance(h, _ConsoleHandler)]


def get_console_level(root):
    """The level of the console ``configure_logger`` attached to ``root``; None when there is none."""
    consoles = _consoles(root)
    return consoles[0].level if consoles else None


def set_console_level(root, level, what="console level"):
    """Show on the console only the records of ``level`` and above; the run log
    still receives every record."""
    number = console_level(level, what)
    for handler in _consoles(root):
        handler.setLevel(number)
    return number


def configure_logger(root, verbose, log_path=None, level=None, on_log_failure=None):
    """Attach the console handler (``level``, USERINFO when it is None; DEBUG when
    ``verbose``) and, with ``log_path``, the run-log file handler (every level) to
    ``root``. Calling it again replaces the handlers it attached before. The
    run log is created when its first record is written. A run log that cannot be
    written is turned off at its first failed record, and ``on_log_failure(error)``
    is called then (without it, one line on standard error says so).

    ``root`` takes every level and does not pass its records on to the
    application's own handlers: a script that calls ``logging.basicConfig`` sees
    each line once, and a quieter console never empties the run log."""
    for handler in list(root.handlers):
        if getattr(handler, _OWNED, False):
            root.removeHandler(handler)
            handler.close()
    root.setLevel(_logging.DEBUG)
    root.propagate = False
    console = _ConsoleHandler()
    console.setLevel(_logging.DEBUG if verbose else USERINFO if level is None else console_level(level))
    console.setFormatter(get_log_formatter())
    setattr(console, _OWNED, True)
    root.addHandler(console)
    if log_path is not None:
        # A new run log is created with its first record: an import that logs
        # nothing leaves no empty file behind. One that exists is opened now, so
        # that a file others may read is refused at once, not at some later line.
        # A name with a byte that is not UTF-8 reaches a message as a lone surrogate: escaped, not a failed record.
        log_file = _PrivateFileHandler(log_path, on_failure=on_log_failure, encoding="utf-8",
                                       errors="backslashreplace", delay=not _os.path.lexists(log_path))
        log_file.setLevel(_logging.DEBUG)
        log_file.setFormatter(get_log_formatter())
        setattr(log_file, _OWNED, True)
        root.addHandler(log_file)
    return root


def enable_cloud_log(job_id=None, namespace=None, task_id=None):
    """Attach the remote log. Always fails here: this installation has no network."""
    raise CloudLoggerConnectionError(
        "cloud logging is not available on this installation (no network connection)")
