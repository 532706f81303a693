"""The study file: one SQLite database holding the definition, the scenario text and the rows.

Tables:

- ``study (key TEXT PRIMARY KEY, value TEXT)``: ``format`` (``quorlin-study 2``),
  ``definition`` (JSON: design, varied inputs, samples, seed, budget),
  ``scenario`` (the base scenario's text), ``scenario_name``, ``points`` (how
  many points the design has).
- ``points``: one row per finished point, ``point INTEGER PRIMARY KEY``, one
  column per varied path (named by the path), then the outcome columns, then
  the study's own outcomes (``--outcome``).

A file of the first format (before the columns that answer "within every
budget", the counts, the budget and the checks of each point) is still
read, with those columns empty, but not resumed.

Rows are written in batches, each batch one transaction, with ``INSERT OR
IGNORE`` on the primary key: a point is stored once, and a batch is either
stored whole or not at all, however the run is stopped.
"""

from __future__ import annotations

import csv
import json
import os
import sqlite3
import time
from typing import IO, Any, Iterator, List, Optional, Sequence, Tuple, Union

from .definition import StudyDefinition, StudyDefinitionError
from .rows import OUTCOME_COLUMNS, StudyRow, columns, csv_value

__all__ = ["StudyFileError", "StudyStore", "FORMAT", "write_csv"]

FORMAT = "quorlin-study 2"
_READABLE = (FORMAT, "quorlin-study 1")

_OUTCOME_TYPES = {"verdict": "TEXT", "calculation_mode": "TEXT", "trust_level": "TEXT", "error": "TEXT",
                  "elapsed_ms": "REAL", "counts": "TEXT", "budget_used": "REAL", "budget_source": "TEXT",
                  "warning_rules": "TEXT", "note": "TEXT"}

#: A finished point as it travels from a worker: (point, input values, outcome columns).
RawRow = Tuple[int, Tuple[Any, ...], Tuple[Any, ...]]


class StudyFileError(Exception):
    """The study file cannot be used: the message names the file."""


def _quote(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


class StudyStore:
    """An open study file. Use ``StudyStore.create_or_resume`` to run and ``StudyStore.open`` to read."""

    def __init__(self, path: str, connection: sqlite3.Connection, definition: StudyDefinition) -> None:
        self.path = path
        self.connection = connection
        self.definition = definition
        self._pending: List[RawRow] = []
        self._last_commit = time.monotonic()
        names = columns(definition.paths, definition.outcome_names)
        self._insert = (f"INSERT OR IGNORE INTO points ({', '.join(map(_quote, names))}) "
                        f"VALUES ({', '.join('?' * len(names))})")
        present = {row[1] for row in connection.execute("PRAGMA table_info(points)")}
        # The outcome columns this file has (a file of the first format lacks the newer ones).
        self._stored = [name for name in (*OUTCOME_COLUMNS, *definition.outcome_names) if name in present]

    # -- opening -----------------------------------------------------------------

    @staticmethod
    def _connect(path: str) -> sqlite3.Connection:
        try:
            connection = sqlite3.connect(path, timeout=30.0, isolation_level=None)
            connection.execute("PRAGMA busy_timeout = 30000")
            return connection
        except sqlite3.Error as exc:
            raise StudyFileError(f"cannot open {path}: {exc}") from None

    @classmethod
    def create_or_resume(cls, path: str, definition: StudyDefinition) -> "StudyStore":
        """Opens ``path`` for ``definition``: creates it, or resumes it when it holds the same study."""
        existed = path != ":memory:" and os.path.exists(path) and os.path.getsize(path) > 0
        connection = cls._connect(path)
        try:
            if existed:
                stored_definition, stored_text = cls._read_meta(path, connection)
                if cls._format(connection) != FORMAT:
                    raise StudyFileError(f"{path} was written by an earlier version of quorlin, without the "
                                         "newer columns; it can be read (study report, show, export) but not "
                                         "resumed: give another --db or remove the file to start afresh")
                if stored_text != definition.scenario_text:
                    raise StudyFileError(f"{path} holds a study of another scenario text; give another --db "
                                         "or remove the file to start afresh")
                if stored_definition.key() != definition.key():
                    raise StudyFileError(f"{path} holds another study ({stored_definition.describe()}), not "
                                         f"this one ({definition.describe()}); give another --db or remove the "
                                         "file to start afresh")
            else:
                cls._create(connection, definition)
            if path != ":memory:":
                connection.execute("PRAGMA journal_mode = WAL")
                connection.execute("PRAGMA synchronous = NORMAL")
        except sqlite3.DatabaseError as exc:
            connection.close()
            raise StudyFileError(f"{path} is not a study file ({exc})") from None
        except BaseException:
            connection.close()
            raise
        return cls(path, connection, definition)

    @classmethod
    def open(cls, path: str) -> "StudyStore":
        """Opens an existing study file to read it."""
        if not os.path.exists(path):
            raise StudyFileError(f"{path}: no such study file")
        connection = cls._connect(path)
        try:
            definition, _ = cls._read_meta(path, connection)
        except sqlite3.DatabaseError as exc:
            connection.close()
            raise StudyFileError(f"{path} is not a study file ({exc})") from None
        except BaseException:
            connection.close()
            raise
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
        try:
            meta = dict(connection.execute("SELECT key, value FROM study").fetchall())
        except sqlite3.OperationalError:
            raise StudyFileError(f"{path} is not a study file (it has no study table)") from None
        if meta.get("format") not in _READABLE:
            raise StudyFileError(f"{path} is not a study file of this version (format {meta.get('format')!r})")
        try:
            definition = StudyDefinition.from_json(json.loads(meta["definition"]), meta["scenario"],
                                                   meta.get("scenario_name", "scenario"))
        except (KeyError, ValueError, StudyDefinitionError) as exc:
            raise StudyFileError(f"{path}: its definition cannot be read ({exc})") from None
        return definition, meta["scenario"]

    # -- writing -------------------------------------------------------------------

    def add(self, rows: Sequence[RawRow], every: float = 0.5, most: int = 2000) -> None:
        """Queues finished points; commits when ``every`` seconds have passed or ``most`` rows wait."""
        self._pending.extend(rows)
        if len(self._pending) >= most or time.monotonic() - self._last_commit >= every:
            self.commit()

    def commit(self) -> None:
        """Writes every queued row in one transaction."""
        if not self._pending:
            self._last_commit = time.monotonic()
            return
        batch = [(point, *values, *outcome) for point, values, outcome in self._pending]
        self.connection.execute("BEGIN IMMEDIATE")
        try:
            self.connection.executemany(self._insert, batch)
            self.connection.execute("COMMIT")
        except BaseException:
            self.connection.execute("ROLLBACK")
            raise
        self._pending.clear()
        self._last_commit = time.monotonic()

    def close(self) -> None:
        try:
            self.commit()
        finally:
            self.connection.close()

    def __enter__(self) -> "StudyStore":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # -- reading -------------------------------------------------------------------

    def count(self) -> int:
        """How many points are stored."""
        return int(self.connection.execute("SELECT count(*) FROM points").fetchone()[0])

    def done(self) -> bytearray:
        """One byte per point of the design: 1 where the point is stored."""
        marks = bytearray(self.definition.total)
        for (point,) in self.connection.execute("SELECT point FROM points"):
            if 0 <= point < len(marks):
                marks[point] = 1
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
        for record in self.connection.execute(f"SELECT {self._select()} FROM points ORDER BY point"):
            yield self._row(record)

    def row(self, point: int) -> Optional[StudyRow]:
        record = self.connection.execute(f"SELECT {self._select()} FROM points WHERE point = ?",
                                         (point,)).fetchone()
        return None if record is None else self._row(record)

    def _inputs(self, point: int, stored: Sequence[Any]) -> Sequence[Any]:
        # SQLite keeps true/false as 1/0; the definition gives each value back as it was written.
        if any(isinstance(v, bool) for var in self.definition.vary for v in (var.values or ())):
            return self.definition.point(point)
        return stored


def write_csv(rows: Iterator[StudyRow], paths: Sequence[str], out: Union[str, IO[str]],
              extra: Sequence[str] = ()) -> int:
    """Writes the header and the rows as CSV; returns how many rows were written."""
    def write(handle: IO[str]) -> int:
        writer = csv.writer(handle, lineterminator="\n")
        writer.writerow(columns(paths, extra))
        count = 0
        for row in rows:
            writer.writerow([csv_value(v) for v in row.values()])
            count += 1
        return count

    if isinstance(out, str):
        with open(out, "w", encoding="utf-8", newline="") as handle:
            return write(handle)
    return write(out)
