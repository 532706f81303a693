"""Noticing a save: one file's status polled, its content compared by hash.

Editors save in several steps: truncate then write, or write a temporary
file and rename it over the old one (for a moment the file may be missing).
``SavedFile.poll`` reports a save only once the file's status (inode, size,
modification and change times) has stayed the same for ``settle`` seconds
(``SETTLE_SECONDS``; a file that is empty or missing must stay so for
``EMPTY_SETTLE_SECONDS``, as that is what an editor leaves between its
steps), and only when the content it then reads differs from the content
of the last save it reported. So every save gives one report, a save that
leaves the content as it was (or only touches the file) gives none, and the
editor's intermediate states are not seen, even on a busy machine where the
editor's steps lie further apart.
"""

from __future__ import annotations

import hashlib
import os
import time
from typing import Callable, NamedTuple, Optional, Tuple

__all__ = ["POLL_SECONDS", "SETTLE_SECONDS", "EMPTY_SETTLE_SECONDS", "Save", "SavedFile", "read_save"]

#: How often the file's status is read.
POLL_SECONDS = 0.01
#: How long the status must stay the same before the content is read ...
SETTLE_SECONDS = 0.04
#: ... and how long when the file is empty or missing.
EMPTY_SETTLE_SECONDS = 1.0

Status = Optional[Tuple[int, int, int, int, int]]


class Save(NamedTuple):
    """What a save left: the text, or ``error`` (why the file could not be read), and the content's hash."""

    text: Optional[str]
    error: Optional[str]
    digest: str


def _status(path: str) -> Status:
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


def read_save(path: str) -> Save:
    """The file's content now, decoded as UTF-8, with its hash (a missing or unreadable file is a ``Save``
    with its error)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as exc:
        reason = exc.strerror or str(exc)
        return Save(None, f"cannot read {path}: {reason}", "error:" + reason)
    digest = hashlib.sha256(data).hexdigest()
    try:
        return Save(data.decode("utf-8"), None, digest)
    except UnicodeDecodeError as exc:
        return Save(None, f"cannot read {path}: not UTF-8 text ({exc.reason} at byte {exc.start})", digest)


class SavedFile:
    """One watched file. ``poll()`` returns the new ``Save`` once per save, else None."""

    def __init__(self, path: str, settle: float = SETTLE_SECONDS, empty_settle: float = EMPTY_SETTLE_SECONDS,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.path = path
        self.settle = settle
        self.empty_settle = empty_settle
        self.clock = clock
        self.status: Status = _status(path)
        self.changed_at: Optional[float] = None
        self.digest: Optional[str] = None

    def read(self) -> Save:
        """The content now, remembered as the last save (for the first run)."""
        self.status = _status(self.path)
        self.changed_at = None
        save = read_save(self.path)
        self.digest = save.digest
        return save

    def poll(self) -> Optional[Save]:
        now = self.clock()
        status = _status(self.path)
        if status != self.status:
            self.status, self.changed_at = status, now
            return None
        settle = self.empty_settle if status is None or status[2] == 0 else self.settle
        if self.changed_at is None or now - self.changed_at < settle:
            return None
        self.changed_at = None
        save = read_save(self.path)
        if _status(self.path) != status:  # written again while it was read: wait for that save to settle
            self.changed_at = now
            return None
        if save.digest == self.digest:
            return None
        self.digest = save.digest
        return save
