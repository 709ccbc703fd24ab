"""Stand-in for the maker's encryption package.

It does NOT encrypt: files hold the serialised object in plain form behind a
small header (format tag, payload length, SHA-256 of the payload). The header
lets :func:`decrypt` tell a damaged or truncated file from a good one; writes go
to a temporary file in the target directory that is renamed into place, so a
reader never sees half a file.

A writer holds an exclusive ``flock`` on its temporary file until the file is
renamed or removed. A writer killed on the way leaves its temporary file behind
but not the lock, which is how the next write in that directory tells debris
from a file that is still being written.
"""
import contextlib
import fcntl
import hashlib
import os
import pickle
import re
import secrets
import stat
import struct
import sys
import tempfile
import time

__all__ = ["DamagedFileError", "encrypt", "decrypt", "copy", "locked_temporary", "remove_abandoned_temporaries",
           "remove_unfinished", "unfinished_removed"]

_MAGIC = b"HLVENC1\n"
_HEADER = struct.Struct(">8sQ32s")  # tag, payload length, sha256(payload)
_CHUNK = 1 << 20
# The name tempfile.mkstemp gives a writer's temporary file for target "name":
# ".name." + 8 characters of tempfile's alphabet + ".tmp".
_TEMP_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_"
_TEMP_NAME = re.compile(r"\.(?P<target>.+)\.[a-z0-9_]{8}\.tmp", re.DOTALL)
# Temporary files of other targets are left to their own next write unless
# they are this old: long past any write that could still be running.
_STALE_AGE = 3600.0


class DamagedFileError(ValueError):
    """A stored file is damaged or truncated; its content cannot be trusted."""


class _HashingWriter:
    """File wrapper that digests and counts what a pickler writes through it."""

    def __init__(self, file):
        self._file = file
        self.digest = hashlib.sha256()
        self.length = 0

    def write(self, data):
        self.digest.update(data)
        self.length += len(data)
        return self._file.write(data)


def _default_pickler(file):
    return pickle.Pickler(file)


def _default_unpickler(file):
    return pickle.Unpickler(file)


def _path_arg(path):
    """``path`` as a text file-system path. An int is refused: ``open`` would take
    it for a file descriptor of this process (and close it afterwards)."""
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"path must be a str or an os.PathLike, not {type(path).__name__}")
    path = os.fspath(path)
    if not isinstance(path, str):
        raise TypeError(f"path must name a text path, not {type(path).__name__}")
    return path


def _try_lock(fd):
    """Take the exclusive lock on ``fd`` without waiting: True when taken, False
    when another open file holds it, None when the file system has no locks."""
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    except OSError:
        return None


def _remove_if_abandoned(path, old):
    """Remove the temporary file ``path`` unless a live writer holds its lock.
    Where locks do not work, only an ``old`` file is taken for debris."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return
    try:
        locked = _try_lock(fd)
        # Checked again under the lock: the writer may have renamed it into place
        # (this descriptor then reads the finished file, which stays).
        if (locked or (locked is None and old)) and os.path.samestat(os.fstat(fd), os.lstat(path)):
            os.unlink(path)
    except OSError:
        pass
    finally:
        os.close(fd)


def remove_abandoned_temporaries(directory, name):
    """Remove what killed writers left in ``directory``: temporary files of the
    target ``name``, and of any target once they are an hour old. Only regular
    files of this user named as the writer names them are considered, and a file
    whose writer is alive (it holds the file's lock) stays."""
    try:
        entries = os.scandir(directory)
    except OSError:
        return
    now = time.time()
    with entries:
        for entry in entries:
            match = _TEMP_NAME.fullmatch(entry.name)
            if match is None:
                continue
            try:
                info = entry.stat(follow_symlinks=False)
            except OSError:
                continue
            if not stat.S_ISREG(info.st_mode) or info.st_uid != os.geteuid():
                continue
            old = now - info.st_mtime > _STALE_AGE
            if old or match["target"] == name:
                _remove_if_abandoned(entry.path, old)


def locked_temporary(directory, name, dir_fd=None):
    """A new temporary file for the target ``name``, locked: (fd, path). The writer keeps ``fd`` open, and so
    the lock, until the file is renamed into place or removed: a cleanup leaves it alone while it lives.

    With ``dir_fd`` (a directory the caller opened without following a link) the file is made there,
    ``directory`` is not used, and the path given back is relative to it: a link put in place of the
    directory's name meanwhile is never followed."""
    while True:
        if dir_fd is None:
            fd, tmp_path = tempfile.mkstemp(prefix="." + name + ".", suffix=".tmp", dir=directory)
        else:
            tmp_path = ".{}.{}.tmp".format(name, "".join(secrets.choice(_TEMP_ALPHABET) for _ in range(8)))
            try:
                fd = os.open(tmp_path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                             dir_fd=dir_fd)
            except FileExistsError:
                continue
        try:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX)
            except OSError:
                return fd, tmp_path  # no locks here: cleaners then go by age alone
            # Between its creation and the lock, another writer's cleanup may have
            # taken the file for debris: then it is gone, and a new one is needed.
            if os.path.samestat(os.fstat(fd), os.stat(tmp_path, dir_fd=dir_fd, follow_symlinks=False)):
                return fd, tmp_path
        except FileNotFoundError:
            pass
        except BaseException:
            os.close(fd)
            raise
        os.close(fd)


# How many files this process gave up writing when an interruption (Ctrl-C, a stopping signal) came.
_interrupted_writes = 0


def remove_unfinished(tmp_path, dir_fd=None, interrupted=None):
    """Removes the temporary of a write that was given up (relative to ``dir_fd`` when given); counted when an
    interruption rather than an error ended it, so that a stopped run can tell whether it was writing a file.
    ``interrupted`` says which it was; by default the exception being handled does (a caller that is not
    handling a Python exception, the engine's C++ writers, says it)."""
    global _interrupted_writes
    with contextlib.suppress(OSError):
        os.unlink(tmp_path, dir_fd=dir_fd)
    if interrupted is None:
        interrupted = sys.exc_info()[1] is not None and not isinstance(sys.exc_info()[1], Exception)
    if interrupted:
        _interrupted_writes += 1


def unfinished_removed():
    """How many writes an interruption has ended in this process, their temporaries removed."""
    return _interrupted_writes


@contextlib.contextmanager
def _written_into_place(path):
    """A binary file to write; when the block ends without an error it becomes ``path``, else it is removed."""
    path = _path_arg(path)
    directory = os.path.dirname(path) or "."
    name = os.path.basename(path)
    remove_abandoned_temporaries(directory, name)
    fd, tmp_path = locked_temporary(directory, name)
    try:
        with os.fdopen(fd, "wb") as file:
            yield file
            file.flush()
            os.fsync(file.fileno())
            # Renamed while still locked: a cleanup never sees it unlocked under its temporary name.
            os.replace(tmp_path, path)
    except BaseException:
        remove_unfinished(tmp_path)
        raise


def encrypt(obj, path, pickler_function=None):
    """Store ``obj`` at ``path`` with the pickler that ``pickler_function(file)`` makes."""
    make_pickler = pickler_function or _default_pickler
    with _written_into_place(path) as file:
        file.write(_HEADER.pack(_MAGIC, 0, bytes(32)))
        writer = _HashingWriter(file)
        make_pickler(writer).dump(obj)
        file.seek(0)
        file.write(_HEADER.pack(_MAGIC, writer.length, writer.digest.digest()))


def copy(source, path):
    """Store at ``path`` the file stored at ``source``, byte for byte, once its checksum holds.

    Storing the same object twice need not give the same bytes (a pickled tensor names its storage by
    its memory address, and a fresh copy of the weights lives elsewhere); a copy does, so two files
    meant to hold one object can be compared as files. A damaged ``source`` raises
    :class:`DamagedFileError` and leaves ``path`` as it was.
    """
    source = _path_arg(source)
    with open(source, "rb") as stored, _written_into_place(path) as file:
        length = _checked_payload_length(stored, source)
        stored.seek(0)
        remaining = _HEADER.size + length
        while remaining:
            chunk = stored.read(min(remaining, _CHUNK))
            if not chunk:  # shortened since its check
                raise DamagedFileError(f"{source}: truncated while it was copied")
            file.write(chunk)
            remaining -= len(chunk)


def _checked_payload_length(file, path):
    """The payload length of the stored file open at its start, after checking its header and checksum;
    the file is left at the end of the payload."""
    header = file.read(_HEADER.size)
    if len(header) != _HEADER.size:
        raise DamagedFileError(f"{path}: truncated header")
    magic, length, expected = _HEADER.unpack(header)
    if magic != _MAGIC:
        raise DamagedFileError(f"{path}: not a file of this format")
    digest = hashlib.sha256()
    remaining = length
    while remaining:
        chunk = file.read(min(remaining, _CHUNK))
        if not chunk:
            raise DamagedFileError(f"{path}: truncated ({length - remaining} of {length} bytes)")
        digest.update(chunk)
        remaining -= len(chunk)
    if file.read(1):
        raise DamagedFileError(f"{path}: unexpected data after the payload")
    if digest.digest() != expected:
        raise DamagedFileError(f"{path}: checksum mismatch")
    return length


def decrypt(path, raise_on_miss=True, unpickler_function=None):
    """Read back what :func:`encrypt` stored at ``path`` (a path, or a binary file open for reading, which
    is closed afterwards).

    A missing file raises ``FileNotFoundError`` (or gives none when
    ``raise_on_miss`` is false); a damaged or truncated one raises
    :class:`DamagedFileError`.
    """
    make_unpickler = unpickler_function or _default_unpickler
    if hasattr(path, "read"):
        # A file the caller opened (and checked) itself: it is read, not reopened by name.
        file, path = path, getattr(path, "name", "<file>")
    else:
        path = _path_arg(path)
        try:
            file = open(path, "rb")
        except FileNotFoundError:
            if raise_on_miss:
                raise
            return None
    with file:
        _checked_payload_length(file, path)
        file.seek(_HEADER.size)
        return make_unpickler(file).load()
