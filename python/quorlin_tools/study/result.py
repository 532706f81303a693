"""The result of a study: its definition and its rows."""

from __future__ import annotations

from typing import IO, Any, Iterator, List, Optional, Sequence, Union

from .definition import StudyDefinition
from .rows import StudyRow, columns

__all__ = ["Study", "open_study"]


class Study:
    """A finished (or partly finished) study.

    ``definition`` fixes the points; ``rows`` holds one ``StudyRow`` per stored
    point, in point order; ``path`` is the study file the rows came from (None
    for a study kept in memory).
    """

    def __init__(self, definition: StudyDefinition, rows: Sequence[StudyRow], path: Optional[str] = None) -> None:
        self.definition = definition
        self.rows: List[StudyRow] = list(rows)
        self.path = path

    @property
    def paths(self) -> List[str]:
        """The varied paths, in the definition's order."""
        return self.definition.paths

    @property
    def columns(self) -> List[str]:
        """Every column, in order: ``point``, the varied paths, the outcome columns, the study's own outcomes."""
        return columns(self.paths, self.definition.outcome_names)

    @property
    def total(self) -> int:
        """How many points the design has (``len(study)`` is how many are stored)."""
        return self.definition.total

    @property
    def complete(self) -> bool:
        return len(self.rows) == self.total

    def __len__(self) -> int:
        return len(self.rows)

    def __iter__(self) -> Iterator[StudyRow]:
        return iter(self.rows)

    def __getitem__(self, index: int) -> StudyRow:
        return self.rows[index]

    def to_csv(self, path_or_file: Union[str, IO[str]], raw: bool = False) -> int:
        """Writes every row as CSV (RFC 4180; a header of the columns, empty cells for None); returns the row
        count. A text cell that a spreadsheet would read as a formula gets a leading ``'`` unless ``raw``."""
        from .store import write_csv

        return write_csv(iter(self.rows), self.paths, path_or_file, raw, self.definition.outcome_names)

    def scenario(self, point: int) -> str:
        """The rewritten scenario text of ``point`` (its budget, if any, is ``budget(point)``)."""
        return self.definition.rewrite(point)[0]

    def budget(self, point: int) -> Optional[float]:
        return self.definition.rewrite(point)[1]

    def __repr__(self) -> str:
        where = f" in {self.path}" if self.path else ""
        return f"<Study {self.definition.describe()}; {len(self.rows)} stored{where}>"

    def _row_dicts(self) -> List[Any]:
        return [row.as_dict() for row in self.rows]

    # -- views: scenario discovery, pandas, the page (modules imported when used) --

    def discover(self, bad: Any = None, **prim_options: Any) -> Any:
        """Scenario discovery for a bad outcome: PRIM boxes and per-input scores.

        ``bad`` is an expression over the columns (``"point_of_no_return <= 6"``),
        a function of a row (a dict of column -> value) that says whether it is
        bad, a ``discovery.BadOutcome``, or None for "the goal is lost". ``box=K``
        picks box K of the peeling trajectory (0 is every point) in place of
        the best balance of coverage and density. Returns a
        ``discovery.Discovery`` (``.boxes``, ``.prim.trajectory``, ``.scores``).
        """
        from ..decisions import discovery

        outcome = (discovery.parse_bad(bad, self.columns) if bad is None or isinstance(bad, str)
                   else discovery.as_bad(bad))
        return discovery.discover(self._row_dicts(), self.paths, outcome, **prim_options)

    def to_pandas(self) -> Any:
        """The rows as a pandas DataFrame, one column per study column (pandas is optional)."""
        try:
            import pandas
        except ImportError:
            raise ImportError("Study.to_pandas needs pandas, which is not installed (pip install pandas)") from None
        return pandas.DataFrame(self._row_dicts(), columns=self.columns)

    def to_html(self, bad: Any = None, cell_column: str = "goal_omega", box: Optional[int] = None,
                metric: Optional[str] = None, measure: Any = None) -> str:
        """The study page (what ``quorlin study report FILE -o study.html`` writes); ``metric`` and
        ``measure`` rank the choices of a study with choices, as in ``robustness``."""
        from .page import render_study_html

        return render_study_html(self, bad, cell_column, box=box, metric=metric, measure=measure)

    def findings(self, bad: Any = None, box: Optional[int] = None, metric: Optional[str] = None,
                 measure: Any = None) -> str:
        """The page's findings as text (what ``quorlin study`` prints at its end)."""
        from .page import format_study_findings

        return format_study_findings(self, bad, box=box, metric=metric, measure=measure)

    # -- choices against uncertainties --

    @property
    def choice_paths(self) -> List[str]:
        """The inputs that are choices (``--choose``); empty for a study without choices."""
        return [v.path for v in self.definition.choose]

    @property
    def uncertain_paths(self) -> List[str]:
        """The varied inputs that are not choices: the uncertainties."""
        return [v.path for v in self.definition.vary]

    def robustness(self, metric: str = "satisficing", bad: Any = None, measure: Any = None,
                   boxes: bool = True) -> Any:
        """The study's choices ranked by ``metric`` (``satisficing``, ``regret`` or ``worst``).

        ``bad`` is the bad outcome, as in ``discover``; ``measure`` the column
        that the worst case and the regret read (``"goal_omega"``, or
        ``"critical_alerts:lower"`` when lower is better; default: the goal
        futures at t=0). Returns a ``decisions.robust.Robustness``: one
        ``ChoiceRobustness`` per choice in rank order (``share``,
        ``share_low``, ``share_high``, ``worst``, ``worst_point``,
        ``regret_max``, ``regret_p90``, ``box``, ``words``), ``margin``,
        ``summary`` and ``to_pandas()``. Needs a study with choices.
        """
        from ..decisions import discovery, robust

        if not self.definition.choose:
            raise ValueError("this study has no choices: run it with --choose (or choose= from Python) to "
                             "rank choices against the uncertainties")
        outcome = (discovery.parse_bad(bad, self.columns) if bad is None or isinstance(bad, str)
                   else discovery.as_bad(bad))
        if not isinstance(measure, robust.Measure):
            measure = robust.parse_measure(measure, self.columns)
        return robust.robustness(self._row_dicts(), self.choice_paths, self.uncertain_paths, outcome, measure,
                                 metric, boxes)

    def _repr_html_(self) -> str:
        from .page import render_study_fragment

        return render_study_fragment(self)


def open_study(path: str) -> Study:
    """Reads a study file written by ``quorlin study`` or ``run_study``: its definition and every stored row.

    Raises ``StudyFileError`` (naming the file) when it is missing or is no study file.
    """
    from .store import StudyStore

    store = StudyStore.open(path)
    try:
        return Study(store.definition, list(store.rows()), path)
    finally:
        store.connection.close()
