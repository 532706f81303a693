"""Noticing a save: one file's status polled, its content compared by hash.

Editors save in several steps: truncate then write, write a large file in
parts, or write a temporary file and rename it over the old one (for a
moment the file may be missing). ``SavedFile.poll`` reads the file once its
status (inode, size, modification and change times) has stayed the same for
``SETTLE_SECONDS``. What it reads counts as a save when it is finished: JSON
(after a byte-order mark, if any). A file that is empty, missing or not JSON
is what an editor leaves between its steps, so it counts only once it has
stayed so for ``UNFINISHED_SECONDS`` (a save that breaks the JSON shows a
second later). A save is reported only when its content differs from the
last one reported (SHA-256). So each save gives one report, even on a busy
machine where the editor's steps lie far apart; a save that leaves the
content as it was (or only touches the file) gives none.
"""

from __future__ import annotations

import hashlib
import json
import os
import time
from typing import Callable, NamedTuple, Optional, Tuple

__all__ = ["POLL_SECONDS", "SETTLE_SECONDS", "UNFINISHED_SECONDS", "Save", "SavedFile", "read_save"]

#: How often the file's status is read.
POLL_SECONDS = 0.01
#: How long the status must stay the same before the content is read.
SETTLE_SECONDS = 0.025
#: How long a file that is empty, missing or not JSON must stay so to count as a save.
UNFINISHED_SECONDS = 1.0

Status = Optional[Tuple[int, int, int, int, int]]


class Save(NamedTuple):
    """What a save left: the text, or ``error`` (why the file could not be read), and the content's hash."""

    text: Optional[str]
    error: Optional[str]
    digest: str

    @property
    def finished(self) -> bool:
        """Whether this looks like the end of a save: JSON text (an editor's steps leave other states between)."""
        if not self.text:
            return False
        try:
            json.loads(self.text[1:] if self.text.startswith("\ufeff") else self.text)
        except ValueError:
            return False
        return True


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

    def __init__(self, path: str, settle: float = SETTLE_SECONDS, unfinished: float = UNFINISHED_SECONDS,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.path = path
        self.settle = settle
        self.unfinished = unfinished
        self.clock = clock
        self.status: Status = _status(path)
        self.changed_at: Optional[float] = None
        self.seen_unfinished = False  # read as unfinished since the status last changed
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
            self.status, self.changed_at, self.seen_unfinished = status, now, False
            return None
        if self.changed_at is None:
            return None
        waited = now - self.changed_at
        if waited < self.settle or (self.seen_unfinished and waited < self.unfinished):
            return None
        save = read_save(self.path)
        if _status(self.path) != status:  # written again while it was read: that save settles first
            return None
        if not save.finished and waited < self.unfinished:
            self.seen_unfinished = True  # not read again until it changes or has stayed so long enough
            return None
        self.changed_at = None
        if save.digest == self.digest:
            return None
        self.digest = save.digest
        return save
