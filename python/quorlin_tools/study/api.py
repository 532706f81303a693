"""``run_study``: a study from Python."""

from __future__ import annotations

import json
import os
from typing import Any, Callable, Dict, Mapping, Optional, Sequence, Tuple, Union

from .definition import PYTHON, StudyDefinition, StudyDefinitionError
from .result import Study

__all__ = ["run_study", "build_definition", "execute"]


def build_definition(scenario: Union[str, Mapping[str, Any], "os.PathLike[str]"],
                     vary: Union[Mapping[str, Any], Sequence[str]], design: str = "grid",
                     samples: Optional[int] = None, seed: int = 0, budget: Optional[float] = None,
                     scenario_name: Optional[str] = None, outcomes: Optional[Mapping[str, Any]] = None,
                     choose: Union[Mapping[str, Any], Sequence[str], None] = None) -> StudyDefinition:
    if isinstance(scenario, os.PathLike):
        path = os.fspath(scenario)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        name = scenario_name or os.path.splitext(os.path.basename(path))[0]
    elif isinstance(scenario, Mapping):
        text, name = json.dumps(dict(scenario), ensure_ascii=False), scenario_name or "scenario"
    elif isinstance(scenario, str):
        text, name = scenario, scenario_name or "scenario"
    else:
        raise TypeError(f"scenario must be JSON text, a dict or a path, not {type(scenario).__name__}")
    named = {str(k): (PYTHON if callable(v) else v) for k, v in (outcomes or {}).items()}
    for key, value in named.items():
        if not isinstance(value, str):
            raise StudyDefinitionError(f"outcome {key!r}: give a path into the report (text) or a function of "
                                       f"the report, not {type(value).__name__}")
    if choose:
        from .choices import ChoiceDefinition, check_choice_values

        chosen = ChoiceDefinition.build_with(text, choose, vary, design, samples, seed, budget, name, named)
        check_choice_values(chosen, _reader)
        return chosen
    return StudyDefinition.build(text, vary, design, samples, seed, budget, name, named)


def _reader(text: str) -> None:
    """The engine's reader: raises ValueError for a scenario it refuses."""
    import quorlin

    quorlin.QuorlinSession(text)


def _functions(outcomes: Optional[Mapping[str, Any]]) -> Dict[str, Callable[..., Any]]:
    return {str(k): v for k, v in (outcomes or {}).items() if callable(v)}


def check_base(definition: StudyDefinition) -> None:
    """The base scenario must be readable by the engine (each variant changes values, not its form)."""
    import quorlin

    try:
        quorlin.QuorlinSession(definition.scenario_text)
    except ValueError as exc:
        raise ValueError(f"the scenario cannot be read: {exc}") from None


def execute(definition: StudyDefinition, db: str, jobs: Optional[int] = None, dask: Optional[str] = None,
            progress: Any = None, functions: Optional[Mapping[str, Callable[..., Any]]] = None) -> Any:
    """Runs the pending points of ``definition`` into the study file ``db``; returns the ``RunResult``.

    The file stays open only for the run.
    """
    from .runner import LocalPool, check_jobs, default_jobs, run_pending
    from .store import StudyStore
    from .worker import Payload

    try:
        check_jobs(jobs)
    except ValueError as exc:
        raise StudyDefinitionError(str(exc)) from None
    definition.extra(functions)  # every outcome given as a function is there, said before anything runs
    payload: Payload = (definition.to_json(), definition.scenario_text, dict(functions or {}))
    dask_pool: Any = None
    handed = False
    if dask is not None:
        from .dask_backend import DaskPool, check_address, import_distributed

        address: str = check_address(dask)  # a usage error of one line, before the file is touched
        import_distributed()  # fails here, with its one line, before the file is touched
        # Connected before the file is touched: a scheduler that cannot be used leaves nothing behind.
        dask_pool = DaskPool(address, jobs, payload)

        def factory(pending: int) -> Any:
            nonlocal handed
            handed = True
            return dask_pool
    else:
        count = jobs or default_jobs()

        def factory(pending: int) -> Any:
            return LocalPool(max(1, min(count, pending)), payload)

    try:
        with StudyStore.create_or_resume(db, definition) as store:
            return run_pending(definition, store, factory, progress)
    finally:
        if dask_pool is not None and not handed:  # nothing was left to run, or the file could not be used
            dask_pool.terminate()


def run_study(scenario: Union[str, Mapping[str, Any], "os.PathLike[str]"],
              vary: Union[Mapping[str, Any], Sequence[str]], *, design: str = "grid",
              samples: Optional[int] = None, seed: int = 0, budget: Optional[float] = None,
              jobs: Optional[int] = None, db: Optional[str] = None, dask: Optional[str] = None,
              csv: Optional[str] = None, csv_raw: bool = False, progress: bool = False,
              outcomes: Optional[Mapping[str, Union[str, Callable[[Mapping[str, Any]], Any]]]] = None,
              choose: Union[Mapping[str, Any], Sequence[str], None] = None) -> Study:
    """Runs every variant of ``scenario`` and returns the rows.

    ``vary`` maps JSON paths (as ``quorlin check`` prints them, or ``budget``)
    to values: a text in the command line's syntax (``"4,6,8"``, ``"4:12"``,
    ``"0:20:2.5"``, ``"2.5..9"`` for ``design="lhs"``) or a list. ``jobs``
    worker processes (default: every core), or ``dask`` (a scheduler address,
    or ``"local"``). With ``db`` the rows go to that study file and a second
    call resumes it; without, the study is kept in memory. ``csv`` also writes
    the rows as CSV; ``csv_raw`` writes its text cells exactly, without the
    ``'`` that keeps a spreadsheet from reading a cell such as ``=1+2`` as a
    formula. ``outcomes`` adds columns of your own: name -> a path into the
    report (``"timeline[-1].future_width"``, ``"timeline[*].goal_future_width"``)
    or a function of the decoded report (a dict); a function must be defined
    at a module's top level when the workers are started fresh rather than
    forked (a notebook with threads, Dask), and given again to resume.
    ``choose`` adds choices, in the form of ``vary`` (path -> values, or
    ``PATH=VALUES`` texts; ``"actions": ["road", "ferry", "road+ferry"]``
    keeps the named actions of each value): every choice runs against the
    same points of ``vary``, which become the uncertainties, and
    ``Study.robustness()`` ranks the choices.

    Raises ``StudyDefinitionError`` (a ``ValueError`` naming the path) for a
    bad definition or worker count, ``StudyFileError`` (one line naming the
    file) for a study file holding another study or one that cannot be
    written, ``KeyboardInterrupt`` after Ctrl-C and ``RuntimeError`` when a
    Dask scheduler goes away, each once every received row is stored.
    """
    from .runner import stderr_progress
    from .store import StudyStore

    definition = build_definition(scenario, vary, design, samples, seed, budget, outcomes=outcomes, choose=choose)
    check_base(definition)
    functions = _functions(outcomes)
    if db is None:
        import tempfile

        with tempfile.TemporaryDirectory(prefix="quorlin-study-") as folder:
            return _run(definition, os.path.join(folder, "study.sqlite"), jobs, dask, (csv, csv_raw),
                        stderr_progress() if progress else None, functions, keep=False)
    return _run(definition, db, jobs, dask, (csv, csv_raw), stderr_progress() if progress else None, functions,
                keep=True)


def _run(definition: StudyDefinition, db: str, jobs: Optional[int], dask: Optional[str],
         csv: Tuple[Optional[str], bool], progress: Any, functions: Mapping[str, Callable[..., Any]],
         keep: bool) -> Study:
    from .store import StudyStore

    result = execute(definition, db, jobs, dask, progress, functions)
    store = StudyStore.open(db)
    try:
        study = Study(store.definition, list(store.rows()), db if keep else None)
    finally:
        store.connection.close()
    if result.lost:
        raise RuntimeError(f"{result.lost}: {result.done} of {result.total} points stored in {db}")
    if result.interrupted:
        raise KeyboardInterrupt(f"{result.done} of {result.total} points stored in {db}")
    if csv[0]:
        study.to_csv(csv[0], csv[1])
    return study
