"""Studies: one scenario, many variants, one outcome row per variant; imports ``decisions``, ``run``, ``checks`` and ``shared``.

    >>> import quorlin_tools as qt
    >>> study = qt.run_study(qt.example_scenario("supply_run"),
    ...                      {"resources.fuel.initial": "4:12", "budget": [4, 6, 8]}, jobs=2)
    >>> study.rows[0].inputs, study.rows[0].verdict
    >>> qt.study.open_study("supply_run.study.sqlite")    # a study file written by `quorlin study`

Modules: ``definition`` (paths, values, designs), ``choices`` (choices
crossed with the uncertain points), ``rows`` (the row and its columns),
``store`` (the SQLite study file), ``runner`` (worker processes),
``dask_backend`` (a Dask cluster), ``result`` (``Study``, ``open_study``),
``page`` (the study page and findings), ``choice_page`` (its part on
choices), ``adaptive`` (threshold searches and refinements, which choose
their own points), ``threshold_text`` and ``regions`` (their words and
drawings). Importing this package imports none of them;
each name below loads its module on first use.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Dict

from ..shared.lazy import resolve

if TYPE_CHECKING:
    from .api import run_study
    from .definition import StudyDefinition, StudyDefinitionError, Varied
    from .result import Study, open_study
    from .rows import OUTCOME_COLUMNS, StudyRow
    from .store import StudyFileError

__all__ = ["run_study", "open_study", "Study", "StudyRow", "StudyDefinition", "Varied", "StudyDefinitionError",
           "StudyFileError", "OUTCOME_COLUMNS"]

_HOMES: Dict[str, str] = {
    "run_study": "api", "open_study": "result", "Study": "result", "StudyRow": "rows",
    "OUTCOME_COLUMNS": "rows", "StudyDefinition": "definition", "Varied": "definition",
    "StudyDefinitionError": "definition", "StudyFileError": "store",
}


def __getattr__(name: str) -> Any:
    return resolve(__name__, globals(), _HOMES, name)


def __dir__() -> Any:
    return sorted(set(globals()) | set(__all__))
