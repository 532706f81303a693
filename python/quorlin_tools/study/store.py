"""The study file: one SQLite database holding the definition, the scenario text and the rows.

Tables:

- ``study (key TEXT PRIMARY KEY, value TEXT)``: ``format`` (``quorlin-study 2``),
  ``definition`` (JSON: design, varied inputs, samples, seed, budget, the
  study's own outcomes, and the choices under ``choose``),
  ``scenario`` (the base scenario's text), ``scenario_name``, ``points`` (how
  many points the design has).
- ``points``: one row per finished point, ``point INTEGER PRIMARY KEY``, one
  column per chosen and per varied path (named by the path), then the outcome
  columns, then the study's own outcomes (``--outcome``).

A file of the first format (before the columns that answer "within every
budget", the counts, the budget and the checks of each point) is still
read, with those columns empty, but not resumed.

Rows are written in batches, each batch one transaction, with ``INSERT OR
IGNORE`` on the primary key: a point is stored once, and a batch is either
stored whole or not at all, however the run is stopped.

A run holds an exclusive lock on the file (``flock``) from before it reads
or creates the tables until it closes the file, so two runs on one file
cannot both write; the second is told so and stops before anything runs.
Readers (show, export, report) take no lock and open the file read-only.

Every failure of the file (a full disk, a read-only place, another program
holding SQLite's lock, a damaged file) is a ``StudyFileError`` of one line
that names the file and says what to do; the rows stored before it are kept.
"""

from __future__ import annotations

import csv
import errno
import json
import os
import sqlite3
import time
import urllib.parse
from typing import IO, Any, Iterator, List, Optional, Sequence, Tuple, Union

from .definition import StudyDefinition, StudyDefinitionError
from .rows import OUTCOME_COLUMNS, StudyRow, columns, csv_value

__all__ = ["StudyFileError", "StudyStore", "FORMAT", "write_csv", "csv_cell", "BUSY_TIMEOUT_SECONDS"]

FORMAT = "quorlin-study 2"
_READABLE = (FORMAT, "quorlin-study 1")
#: The outcome columns of a file of the first format.
_FIRST_FORMAT_COLUMNS = (
    "verdict", "calculation_mode", "trust_level", "initial_futures", "final_futures", "goal_omega",
    "point_of_no_return", "goal_point_of_no_return", "goal_reached_at", "critical_alerts", "warning_alerts",
    "error", "elapsed_ms",
)

_OUTCOME_TYPES = {"verdict": "TEXT", "calculation_mode": "TEXT", "trust_level": "TEXT", "error": "TEXT",
                  "elapsed_ms": "REAL", "counts": "TEXT", "budget_used": "REAL", "budget_source": "TEXT",
                  "warning_rules": "TEXT", "note": "TEXT"}

#: A finished point as it travels from a worker: (point, input values, outcome columns).
RawRow = Tuple[int, Tuple[Any, ...], Tuple[Any, ...]]


#: How long a write waits for another program's lock on the file before it gives up
#: (``QUORLIN_STUDY_BUSY_TIMEOUT`` seconds, when set).
BUSY_TIMEOUT_SECONDS = 10.0
BUSY_TIMEOUT_VARIABLE = "QUORLIN_STUDY_BUSY_TIMEOUT"


def busy_timeout() -> float:
    """The seconds a write waits for another program's lock: QUORLIN_STUDY_BUSY_TIMEOUT, or 10."""
    import math

    text = os.environ.get(BUSY_TIMEOUT_VARIABLE, "").strip()
    if not text:
        return BUSY_TIMEOUT_SECONDS
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not (math.isfinite(value) and 0 <= value <= 86400):
        raise StudyFileError(f"{BUSY_TIMEOUT_VARIABLE}={_shown(text)[:40]}: give a number of seconds from 0 to "
                             "86400 (the default is 10)")
    return value


class StudyFileError(Exception):
    """The study file cannot be used: the message names the file and says what to do."""


def _quote(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def _shown(path: str) -> str:
    """A file name as a message shows it: control characters escaped."""
    return "".join(c if c.isprintable() or c == " " else repr(c)[1:-1] for c in path)


_STORED_KEPT = "every row stored before is kept"


def file_error(path: str, exc: BaseException, writing: bool = True) -> StudyFileError:
    """One line for a failure of the study file: what went wrong and what to do."""
    name = getattr(exc, "sqlite_errorname", "") or ""
    text = str(exc)
    lower = text.lower()
    where = _shown(path)
    if isinstance(exc, OSError) and not isinstance(exc, sqlite3.Error):
        code = exc.errno
        reason = exc.strerror or text
        if code in (errno.EACCES, errno.EPERM, errno.EROFS):
            return StudyFileError(f"{where} cannot be written ({reason}): a study runs only on a file it may "
                                  "change, in a folder it may write; copy it to such a place or give another --db")
        if code in (errno.ENOSPC, errno.EDQUOT):
            return StudyFileError(f"{where}: the disk is full ({reason}); free some space and run the same "
                                  "command to continue")
        if code == errno.EISDIR:
            return StudyFileError(f"{where} is a folder; give a file name with --db")
        if code == errno.ENOENT:
            return StudyFileError(f"{where} cannot be created ({reason}): its folder does not exist")
        return StudyFileError(f"{where} cannot be used ({reason})")
    detail = f"(SQLite: {text})"
    if name.startswith("SQLITE_FULL") or "database or disk is full" in lower:
        return StudyFileError(f"{where}: the disk is full {detail}; {_STORED_KEPT}: free some space and run the "
                              "same command to continue")
    if name.startswith("SQLITE_READONLY") or "readonly database" in lower or (
            (name.startswith("SQLITE_CANTOPEN") or "unable to open database file" in lower)
            and writing and not _writable(path)):
        return StudyFileError(f"{where} cannot be written {detail}: a study runs only on a file it may change, "
                              "in a folder it may write (SQLite keeps FILE-wal and FILE-shm beside it); copy it to "
                              "such a place or give another --db")
    if name.startswith(("SQLITE_BUSY", "SQLITE_LOCKED")) or "database is locked" in lower:
        return StudyFileError(f"{where} is busy: another program holds SQLite's lock on it {detail}; "
                              f"{_STORED_KEPT}: close that program (or wait for it) and run the same command "
                              "to continue")
    if name.startswith(("SQLITE_CORRUPT", "SQLITE_NOTADB")) or "malformed" in lower or \
            "not a database" in lower or "no such table" in lower or "no such column" in lower:
        return StudyFileError(f"{where} is damaged or is no study file {detail}; give another --db, or remove "
                              "it to start afresh (`sqlite3 FILE .recover` may save its rows)")
    if name.startswith("SQLITE_IOERR") or "disk i/o error" in lower:
        return StudyFileError(f"{where}: the disk failed to read or write it {detail}; {_STORED_KEPT}: check "
                              "the disk and its free space, then run the same command to continue")
    if name.startswith("SQLITE_CANTOPEN") or "unable to open database file" in lower:
        return StudyFileError(f"{where} cannot be opened {detail}; check that it exists and may be read")
    return StudyFileError(f"{where}: {text}")


def _writable(path: str) -> bool:
    folder = os.path.dirname(os.path.abspath(path)) or "."
    return os.access(folder, os.W_OK) and (not os.path.exists(path) or os.access(path, os.W_OK))


class _RunLock:
    """An exclusive ``flock`` on the study file for the length of a run (released when the process dies)."""

    def __init__(self, path: str) -> None:
        self.fd: Optional[int] = None
        try:
            import fcntl
        except ImportError:  # pragma: no cover - not a POSIX system: no lock
            return
        try:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | getattr(os, "O_CLOEXEC", 0), 0o666)
        except OSError as exc:
            raise file_error(path, exc) from None
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as exc:
            os.close(fd)
            if exc.errno in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EACCES):
                raise StudyFileError(f"{_shown(path)} is in use by another `quorlin study` run; wait for it to "
                                     "end (then run the same command to continue), or give another --db") from None
            raise file_error(path, exc) from None
        self.fd = fd

    def release(self) -> None:
        # Only after SQLite has closed the file: closing a descriptor of the file drops the process's
        # POSIX locks on it, SQLite's included.
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


class StudyStore:
    """An open study file. Use ``StudyStore.create_or_resume`` to run and ``StudyStore.open`` to read."""

    def __init__(self, path: str, connection: sqlite3.Connection, definition: StudyDefinition,
                 lock: Optional[_RunLock] = None) -> None:
        self.path = path
        self.connection = connection
        self.definition = definition
        self._lock = lock
        self._broken: Optional[StudyFileError] = None
        self._pending: List[RawRow] = []
        self._last_commit = time.monotonic()
        names = columns(definition.paths, definition.outcome_names)
        self._insert = (f"INSERT OR IGNORE INTO points ({', '.join(map(_quote, names))}) "
                        f"VALUES ({', '.join('?' * len(names))})")
        present = {row[1] for row in connection.execute("PRAGMA table_info(points)")}
        # The outcome columns this file has (a file of the first format lacks the newer ones).
        self._stored = [name for name in (*OUTCOME_COLUMNS, *definition.outcome_names) if name in present]
        # SQLite keeps true/false as 1/0: with such values the definition gives each point's inputs back.
        self._booleans = any(isinstance(v, bool) for var in (*definition.choose, *definition.vary)
                             for v in (var.values or ()))

    # -- opening -----------------------------------------------------------------

    @staticmethod
    def _connect(path: str, read_only: bool = False, immutable: bool = False) -> sqlite3.Connection:
        wait = busy_timeout()
        try:
            if read_only:
                mode = "ro&immutable=1" if immutable else "ro"
                uri = f"file:{urllib.parse.quote(os.path.abspath(path))}?mode={mode}"
                connection = sqlite3.connect(uri, timeout=wait, isolation_level=None, uri=True)
            else:
                connection = sqlite3.connect(path, timeout=wait, isolation_level=None)
            connection.execute(f"PRAGMA busy_timeout = {int(wait * 1000)}")
            return connection
        except sqlite3.Error as exc:
            raise file_error(path, exc, writing=not read_only) from None

    @classmethod
    def create_or_resume(cls, path: str, definition: StudyDefinition) -> "StudyStore":
        """Opens ``path`` for ``definition``: creates it, or resumes it when it holds the same study.

        The run's lock is taken first: a second run on the same file stops here, as do a file that
        cannot be written and one that holds another study.
        """
        lock = _RunLock(path) if path != ":memory:" else None
        try:
            connection = cls._connect(path)
            try:
                if cls._has_tables(connection):
                    stored_definition, stored_text = cls._read_meta(path, connection)
                    shown = _shown(path)
                    if cls._format(connection) != FORMAT:
                        raise StudyFileError(f"{shown} was written by an earlier version of quorlin, without the "
                                             "newer columns; it can be read (study report, show, export) but not "
                                             "resumed: give another --db or remove the file to start afresh")
                    if stored_text != definition.scenario_text:
                        raise StudyFileError(f"{shown} holds a study of another scenario text; give another --db "
                                             "or remove the file to start afresh")
                    if stored_definition.key() != definition.key():
                        raise StudyFileError(f"{shown} holds another study ({stored_definition.describe()}), not "
                                             f"this one ({definition.describe()}); give another --db or remove "
                                             "the file to start afresh")
                else:
                    cls._create(connection, definition)
                if path != ":memory:":
                    connection.execute("PRAGMA journal_mode = WAL")
                    connection.execute("PRAGMA synchronous = NORMAL")
            except sqlite3.Error as exc:
                connection.close()
                raise file_error(path, exc) from None
            except BaseException:
                connection.close()
                raise
        except BaseException:
            if lock is not None:
                lock.release()
            raise
        return cls(path, connection, definition, lock)

    @staticmethod
    def _has_tables(connection: sqlite3.Connection) -> bool:
        """Whether the file holds anything yet (a new file, or one left empty by a failed start, does not)."""
        return bool(connection.execute("SELECT count(*) FROM sqlite_master").fetchone()[0] > 0)

    @classmethod
    def open(cls, path: str) -> "StudyStore":
        """Opens an existing study file to read it (read-only: also in a place it may not write)."""
        if not os.path.exists(path):
            raise StudyFileError(f"{_shown(path)}: no such study file")
        if os.path.isdir(path):
            raise StudyFileError(f"{_shown(path)} is a folder, not a study file")
        definition = None
        for immutable in (False, True):
            connection = cls._connect(path, read_only=True, immutable=immutable)
            try:
                definition, _ = cls._read_meta(path, connection)
                break
            except sqlite3.Error as exc:
                connection.close()
                # A WAL-mode file in a folder it may not write, without its -shm file: read it as it lies.
                cant_open = "unable to open" in str(exc) or str(getattr(exc, "sqlite_errorname", "")).startswith(
                    ("SQLITE_CANTOPEN", "SQLITE_READONLY"))
                if immutable or not cant_open:
                    raise file_error(path, exc, writing=False) from None
            except BaseException:
                connection.close()
                raise
        assert definition is not None
        return cls(path, connection, definition)

    @staticmethod
    def _format(connection: sqlite3.Connection) -> Optional[str]:
        found = connection.execute("SELECT value FROM study WHERE key = 'format'").fetchone()
        return found[0] if found else None

    @staticmethod
    def _create(connection: sqlite3.Connection, definition: StudyDefinition) -> None:
        outcome = [f"{name} {_OUTCOME_TYPES.get(name, 'INTEGER')}" for name in OUTCOME_COLUMNS]
        outcome += [_quote(name) for name in definition.outcome_names]  # any type: numbers, texts, JSON lists
        inputs = [_quote(path) for path in definition.paths]
        connection.execute("BEGIN IMMEDIATE")
        try:
            connection.execute("CREATE TABLE study (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
            connection.execute(f"CREATE TABLE points (point INTEGER PRIMARY KEY, {', '.join(inputs + outcome)})")
            meta = {"format": FORMAT, "definition": json.dumps(definition.to_json(), ensure_ascii=False),
                    "scenario": definition.scenario_text, "scenario_name": definition.scenario_name,
                    "points": str(definition.total)}
            connection.executemany("INSERT INTO study (key, value) VALUES (?, ?)", list(meta.items()))
            connection.execute("COMMIT")
        except BaseException:
            connection.execute("ROLLBACK")
            raise

    @staticmethod
    def _read_meta(path: str, connection: sqlite3.Connection) -> Tuple[StudyDefinition, str]:
        shown = _shown(path)
        try:
            meta = dict(connection.execute("SELECT key, value FROM study").fetchall())
        except sqlite3.OperationalError as exc:
            if "no such table" not in str(exc):
                raise
            raise StudyFileError(f"{shown} is no study file (it has no study table); give another --db, or "
                                 "remove it to start afresh") from None
        except (TypeError, ValueError):
            meta = {}
        if meta.get("format") not in _READABLE:
            raise StudyFileError(f"{shown} is no study file of this version (format "
                                 f"{_shown(repr(meta.get('format')))[:60]}); give another --db")
        try:
            definition = StudyDefinition.from_json(json.loads(meta["definition"]), meta["scenario"],
                                                   meta.get("scenario_name", "scenario"))
            columns_found = [row[1] for row in connection.execute("PRAGMA table_info(points)")]
        except (KeyError, TypeError, ValueError, AttributeError, RecursionError, StudyDefinitionError) as exc:
            raise StudyFileError(f"{shown} is damaged: its definition cannot be read "
                                 f"({_shown(str(exc))[:200]}); give another --db, or remove it to start afresh") \
                from None
        if columns_found not in (columns(definition.paths, definition.outcome_names),
                                 ["point", *definition.paths, *_FIRST_FORMAT_COLUMNS]):
            raise StudyFileError(f"{shown} is damaged: its points table does not have this study's columns; give "
                                 "another --db, or remove it to start afresh")
        return definition, meta["scenario"]

    # -- writing -------------------------------------------------------------------

    def add(self, rows: Sequence[RawRow], every: float = 0.5, most: int = 2000) -> None:
        """Queues finished points; commits when ``every`` seconds have passed or ``most`` rows wait."""
        self._pending.extend(rows)
        if len(self._pending) >= most or time.monotonic() - self._last_commit >= every:
            self.commit()

    def commit(self) -> None:
        """Writes every queued row in one transaction; ``StudyFileError`` when the file refuses them."""
        if self._broken is not None:
            raise self._broken
        if not self._pending:
            self._last_commit = time.monotonic()
            return
        batch = [(point, *values, *map(_storable, outcome)) for point, values, outcome in self._pending]
        try:
            self.connection.execute("BEGIN IMMEDIATE")
            self.connection.executemany(self._insert, batch)
            self.connection.execute("COMMIT")
        except BaseException as exc:
            # SQLite may have rolled back by itself (a full disk does): only an open transaction is undone.
            if self.connection.in_transaction:
                try:
                    self.connection.execute("ROLLBACK")
                except sqlite3.Error:
                    pass
            if isinstance(exc, sqlite3.Error):
                self._broken = file_error(self.path, exc)
                raise self._broken from None
            raise
        self._pending.clear()
        self._last_commit = time.monotonic()

    def close(self) -> None:
        try:
            if self._broken is None:
                self.commit()
        finally:
            self.connection.close()
            if self._lock is not None:
                self._lock.release()

    def __enter__(self) -> "StudyStore":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # -- reading -------------------------------------------------------------------

    def query(self, sql: str, *parameters: Any) -> List[Any]:
        """Every record of a query; ``StudyFileError`` when the file cannot be read."""
        try:
            return self.connection.execute(sql, parameters).fetchall()
        except sqlite3.Error as exc:
            raise file_error(self.path, exc, writing=False) from None

    def count(self) -> int:
        """How many points are stored."""
        return int(self.query("SELECT count(*) FROM points")[0][0])

    def done(self) -> bytearray:
        """One byte per point of the design: 1 where the point is stored."""
        marks = bytearray(self.definition.total)
        try:
            for (point,) in self.connection.execute("SELECT point FROM points"):
                if isinstance(point, int) and 0 <= point < len(marks):
                    marks[point] = 1
        except sqlite3.Error as exc:
            raise file_error(self.path, exc, writing=False) from None
        return marks

    def _select(self) -> str:
        return ", ".join(map(_quote, ["point", *self.definition.paths, *self._stored]))

    def _row(self, record: Sequence[Any]) -> StudyRow:
        paths = self.definition.paths
        width = len(paths)
        point = record[0]
        stored = dict(zip(self._stored, record[1 + width:]))
        outcome = [stored.get(name) for name in (*OUTCOME_COLUMNS, *self.definition.outcome_names)]
        return StudyRow(point, dict(zip(paths, self._inputs(point, record[1:1 + width]))), outcome,
                        self.definition.outcome_names)

    def rows(self) -> Iterator[StudyRow]:
        """Every stored row, in point order."""
        try:
            for record in self.connection.execute(f"SELECT {self._select()} FROM points ORDER BY point"):
                yield self._row(record)
        except sqlite3.Error as exc:
            raise file_error(self.path, exc, writing=False) from None

    def row(self, point: int) -> Optional[StudyRow]:
        found = self.query(f"SELECT {self._select()} FROM points WHERE point = ?", point)
        return self._row(found[0]) if found else None

    def _inputs(self, point: int, stored: Sequence[Any]) -> Sequence[Any]:
        # SQLite keeps true/false as 1/0; the definition gives each value back as it was written.
        if self._booleans:
            return self.definition.point(point)
        return stored


def _storable(value: Any) -> Any:
    """An outcome value as SQLite can hold it: a whole number beyond 64 bits becomes a double."""
    if isinstance(value, int) and not isinstance(value, bool) and not -2 ** 63 <= value < 2 ** 63:
        return float(value)
    return value


#: What a spreadsheet reads as the start of a formula in a text cell.
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")


def csv_cell(value: Any, raw: bool = False) -> Any:
    """A value as its CSV cell holds it: a text that a spreadsheet would take for a formula gets a leading
    ``'`` (unless ``raw``); numbers are written as they are."""
    cell = csv_value(value)
    if not raw and isinstance(value, str) and value.startswith(FORMULA_STARTS):
        return "'" + value
    return cell


def write_csv(rows: Iterator[StudyRow], paths: Sequence[str], out: Union[str, IO[str]], raw: bool = False,
              extra: Sequence[str] = ()) -> int:
    """Writes the header and the rows as CSV (RFC 4180: CRLF line ends; a cell holding a comma, a quote, a
    line feed or a carriage return is quoted); returns how many rows were written.

    Text cells that start with ``=``, ``+``, ``-``, ``@``, a tab or a carriage return get a leading ``'`` so
    that a spreadsheet shows them as text rather than running them; ``raw`` writes every text exactly.
    """
    def write(handle: IO[str]) -> int:
        writer = csv.writer(handle, lineterminator="\r\n", quoting=csv.QUOTE_MINIMAL)
        writer.writerow([csv_cell(name, raw) for name in columns(paths, extra)])
        count = 0
        for row in rows:
            writer.writerow([csv_cell(v, raw) for v in row.values()])
            count += 1
        return count

    if isinstance(out, str):
        with open(out, "w", encoding="utf-8", newline="") as handle:
            return write(handle)
    return write(out)
