"""What a reader of a study's findings must know so as not to misread them.

Each note names an artefact of how the rows were produced, from the rows and
the study's definition alone:

* ``budget-given``: the budget is given (fixed or varied) while a resource's
  amount varies; the futures are then counted against the given budget, so
  the resource's amount can change only ``goal_in_every_budget`` and the
  alerts.
* ``budget-source``: the budget resolved from different resources on
  different points (the largest initial amount among the charged resources
  wins), with the number of points for each.
* ``check``: a scenario check that fired on some points, with their number
  and one example point.
* ``no-effect``: an input whose values change no outcome column, with the
  reason when one is known, else "no effect seen in this study".
"""

from __future__ import annotations

import dataclasses
import re
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

__all__ = ["Note", "study_notes", "budget_given_note", "IGNORED_COLUMNS"]

#: Columns that say how a row was produced rather than what the run found.
IGNORED_COLUMNS = frozenset({"point", "elapsed_ms", "warnings", "warning_rules", "note", "budget_used",
                             "budget_source"})
_RESOURCE_AMOUNT = re.compile(r"resources\.([A-Za-z_][A-Za-z0-9_]*|\"[^\"]*\")\.initial\Z")


@dataclasses.dataclass(frozen=True)
class Note:
    """One note: its kind (``budget-given``, ``budget-source``, ``check``, ``no-effect``), the sentence,
    the input or rule it is about, how many points it concerns and one of them."""

    kind: str
    text: str
    subject: Optional[str] = None
    points: Optional[int] = None
    example: Optional[int] = None


def _count(n: int, word: str) -> str:
    return f"{n:,} {word}{'' if n == 1 else 's'}".replace(",", "\u202f")


def budget_given_note(inputs: Sequence[str], budget: Optional[float]) -> Optional[Note]:
    """The ``budget-given`` note, when the budget is given while a resource's amount varies: known before
    anything runs."""
    given = _budget_given(inputs, budget)
    amounts = [name for name in inputs if _RESOURCE_AMOUNT.match(name)]
    if not (given and amounts):
        return None
    listed = ", ".join(f"`{name}`" for name in amounts)
    return Note("budget-given",
                f"The budget is given ({given}), so every run counts its futures against that budget, not against "
                f"the resources' amounts: {listed} can change only goal_in_every_budget (is the goal reachable "
                "within each resource's own amount?) and the alerts, never the verdict or the futures.",
                subject=amounts[0])


def _budget_given(inputs: Sequence[str], budget: Optional[float]) -> Optional[str]:
    if "budget" in inputs:
        return "varied"
    if budget is not None:
        return f"fixed at {budget:g}"
    return None


def study_notes(records: Sequence[Mapping[str, Any]], inputs: Sequence[str], budget: Optional[float] = None,
                design: str = "grid") -> List[Note]:
    """The notes for ``records`` (flat rows) of a study varying ``inputs``; ``budget`` is the budget given
    to every run (None when it resolves per point or is varied)."""
    rows = [r for r in records if not r.get("error")]
    notes: List[Note] = []
    given = _budget_given(inputs, budget)
    first = budget_given_note(inputs, budget)
    if first is not None:
        notes.append(first)
    sources: Dict[str, List[int]] = {}
    for r in rows:
        source = r.get("budget_source")
        if source not in (None, "given"):
            sources.setdefault(str(source), []).append(int(r.get("point", 0)))
    if len(sources) > 1:
        parts = ", ".join(f"`{name}` on {_count(len(points), 'point')}"
                          for name, points in sorted(sources.items(), key=lambda kv: (-len(kv[1]), kv[0])))
        notes.append(Note(
            "budget-source",
            f"The budget resolves from the largest initial amount among the resources that actions are charged, "
            f"so it came from different resources: {parts}. The futures count spends it on each action's cost "
            "in one resource whichever it came from (check `budget-resource-mismatch` names the points where "
            "the two differ); goal_in_every_budget keeps each resource to its own amount.",
            points=sum(len(p) for p in sources.values())))
    fired: Dict[str, List[int]] = {}
    for r in records:
        for rule in str(r.get("warning_rules") or "").split(","):
            if rule:
                fired.setdefault(rule, []).append(int(r.get("point", 0)))
    for rule, points in sorted(fired.items(), key=lambda kv: (-len(kv[1]), kv[0])):
        notes.append(Note("check", f"Check `{rule}` fires on {_count(len(points), 'point')} of "
                          f"{len(records):,}".replace(",", "\u202f") + f" (for example point {points[0]}).",
                          subject=rule, points=len(points), example=points[0]))
    notes.extend(_no_effect(rows, inputs, design, given is not None))
    return notes


def _no_effect(rows: Sequence[Mapping[str, Any]], inputs: Sequence[str], design: str, budget_given: bool
               ) -> List[Note]:
    columns = sorted({k for r in rows[:1] for k in r if k not in IGNORED_COLUMNS and k not in inputs})
    outcomes = [tuple(r.get(c) for c in columns) for r in rows]
    if not rows or len(set(outcomes)) <= 1:
        silent = list(inputs) if rows else []
    elif design == "grid":
        silent = []
        values = [tuple(r.get(name) for name in inputs) for r in rows]
        for k, name in enumerate(inputs):
            groups: Dict[Tuple[Any, ...], Tuple[Any, ...]] = {}
            for value, outcome in zip(values, outcomes):
                others = value[:k] + value[k + 1:]
                if groups.setdefault(others, outcome) != outcome:
                    break
            else:
                silent.append(name)
    else:
        return []  # a sampled design cannot hold the other inputs still
    notes = []
    for name in silent:
        if budget_given and _RESOURCE_AMOUNT.match(name):
            why = ("the given budget replaces it in the futures count, and the goal is reached (or not) within "
                   "its own amount all the same")
        elif name == "budget" and rows and all(r.get("goal_lost_at") is None and r.get("final_futures") for r in rows):
            why = "the budget never binds: every point keeps its goal futures to the horizon"
        else:
            why = "no effect seen in this study"
        notes.append(Note("no-effect", f"`{name}` changes no outcome column: {why}.", subject=name))
    return notes
