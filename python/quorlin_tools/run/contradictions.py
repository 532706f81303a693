"""Sentences of a report that the numbers beside them contradict.

The engine writes its narrative from fixed templates, and a few of them say
more than the figures of the same report bear out: "only 0 goal-reaching
paths are viable" beside goal futures above 0, "28 futures held across all
9 steps" above a timeline that falls to 2. The engine's text stays as it is;
this table finds each such sentence so that the summary and the page can
print a mark next to it, with what the numbers show.

``CHECKS`` holds one row per check: its name, what it reads, and a pure
function of the report's decoded JSON that returns a ``Mark`` for every
contradicted sentence (or step status). Works on plain dicts
(``Report.raw``), so ``quorlin run`` needs no typed records.
"""

from __future__ import annotations

import re
from typing import Any, Callable, Dict, List, Mapping, NamedTuple, Optional, Sequence, Tuple

from . import facts

__all__ = ["Mark", "Check", "CHECKS", "PARTS", "contradictions", "narrative_marks", "status_marks"]


class Mark(NamedTuple):
    """One contradicted sentence: ``part`` says where it stands (a narrative
    part, or "status" for a step's status at ``t``), ``sentence`` is the
    engine's own words, ``shows`` what the numbers show instead."""

    check: str
    part: str
    sentence: str
    shows: str
    t: Optional[int] = None


class Check(NamedTuple):
    name: str
    reads: str
    find: Callable[[Mapping[str, Any]], List[Mark]]


#: The narrative parts in page order: (report member, its text's member, the heading the page gives it).
PARTS: Tuple[Tuple[str, Optional[str], str], ...] = (
    ("headline", None, "headline"),
    ("pre_mortem", "summary", "at the start"),
    ("collapse_chronicle", "summary", "how it unfolded"),
    ("post_mortem", "summary", "outcome"),
    ("intervention", "action", "what to do"),
)


def _texts(data: Mapping[str, Any]) -> Dict[str, str]:
    """Each narrative part's text, by part; {} without a narrative."""
    narrative = data.get("narrative")
    if not isinstance(narrative, Mapping):
        return {}
    out: Dict[str, str] = {}
    for part, member, _ in PARTS:
        value = narrative.get(part)
        if member is not None:
            value = value.get(member) if isinstance(value, Mapping) else None
        if isinstance(value, str):
            out[part] = value
    return out


def _steps(data: Mapping[str, Any]) -> List[Tuple[int, int, int]]:
    """(t, futures, goal futures) of every step."""
    timeline = data.get("timeline")
    if not isinstance(timeline, list):
        return []
    return [(int(s["t"]), int(s["future_width"]), int(s["goal_future_width"])) for s in timeline]


def _counts_note(data: Mapping[str, Any]) -> str:
    if facts.is_scaled(data):
        return " (scaled counts)"
    if data.get("calculation_mode") in ("Symbolic", "Continuous"):
        return " (estimated counts)"
    return ""


def _found(data: Mapping[str, Any], patterns: Sequence[Tuple[str, str]]) -> List[Tuple[str, "re.Match[str]"]]:
    """(part, match) of each pattern that occurs in its narrative part."""
    texts = _texts(data)
    out = []
    for part, pattern in patterns:
        match = re.search(pattern, texts.get(part, ""))
        if match:
            out.append((part, match))
    return out


def _first_zero(steps: Sequence[Tuple[int, int, int]], index: int) -> Optional[int]:
    return next((s[0] for s in steps if s[index] == 0), None)


# ---------------------------------------------------------------------------
# The checks.


def _goal_paths(data: Mapping[str, Any]) -> List[Mark]:
    steps = _steps(data)
    found = _found(data, [("intervention", r"only 0 goal-reaching paths are viable")])
    if not found or not steps or max(g for _, _, g in steps) == 0:
        return []
    t0, futures, goals = steps[0]
    lost = _first_zero(steps, 2)
    rest = ("; goal futures stay above 0 at every step" if lost is None
            else f"; goal futures reach 0 at t={lost}")
    verb = "meets" if goals == 1 else "meet"
    shows = f"{goals} of the {futures} futures at t={t0} {verb} the goal{rest}{_counts_note(data)}"
    return [Mark("goal-paths", part, m.group(0), shows) for part, m in found]


_HELD = (
    ("collapse_chronicle", r"No \u03a9 collapse \u2014 (?P<n>\d+) futures held across all \d+ steps"),
    ("collapse_chronicle", r"System maintained (?P<n>\d+) futures across all \d+ steps"),
    ("headline", r"(?P<n>\d+) futures maintained across \d+ steps"),
    ("post_mortem", r"with (?P<n>\d+) futures maintained"),
)


def _futures_held(data: Mapping[str, Any]) -> List[Mark]:
    steps = _steps(data)
    marks = []
    for part, match in _found(data, _HELD):
        held = int(match.group("n"))
        low = min(steps, key=lambda s: (s[1], s[0])) if steps else None
        if low is None or low[1] >= held:
            continue
        first = steps[0]
        shows = f"futures fall from {first[1]} at t={first[0]} to {low[1]} at t={low[0]}{_counts_note(data)}"
        marks.append(Mark("futures-held", part, match.group(0), shows))
    return marks


def _goal_throughout(data: Mapping[str, Any]) -> List[Mark]:
    steps = _steps(data)
    lost = _first_zero(steps, 2)
    if lost is None:
        return []
    found = _found(data, [("headline", r"goal reachable throughout"),
                          ("post_mortem", r"Goal reachable throughout the \d+-step horizon")])
    shows = f"goal futures reach 0 at t={lost}{_counts_note(data)}"
    return [Mark("goal-throughout", part, m.group(0), shows) for part, m in found]


def _stable(data: Mapping[str, Any]) -> List[Mark]:
    steps = _steps(data)
    goal_zero, zero = _first_zero(steps, 2), _first_zero(steps, 1)
    if goal_zero is None and zero is None:
        return []
    parts = []
    if goal_zero is not None and goal_zero != zero:
        parts.append(f"goal futures reach 0 at t={goal_zero}")
    if zero is not None:
        parts.append(f"futures at t={zero}" if parts else f"futures reach 0 at t={zero}")
    found = _found(data, [("headline", r"System stable but structurally near goal-loss"),
                          ("collapse_chronicle", r"The system is stable but structurally goal-scarce")])
    shows = " and ".join(parts) + _counts_note(data)
    return [Mark("stable", part, m.group(0), shows) for part, m in found]


def _hard_constraint_variables(data: Mapping[str, Any]) -> Optional[List[str]]:
    """The variables the hard constraints limit (the report lists one dead zone per hard constraint);
    None when the report does not say."""
    search = data.get("search_optimization")
    zones = search.get("dead_zones") if isinstance(search, Mapping) else None
    if not isinstance(zones, list):
        return None
    return sorted({str(z.get("variable")) for z in zones if isinstance(z, Mapping)})


_NAMED = (
    ("pre_mortem", r"Primary constraint variables: (?P<names>`[^`]+`(?:, `[^`]+`)*)"),
    ("intervention", r"Relax (?P<names>`[^`]+`)"),
    ("collapse_chronicle", r"driven by (?P<names>`[^`]+`)"),
    ("headline", r"\((?P<names>`[^`]+`) binding\)"),
)


def _constraint_variables(data: Mapping[str, Any]) -> List[Mark]:
    limited = _hard_constraint_variables(data)
    if limited is None:
        return []
    marks = []
    for part, match in _found(data, _NAMED):
        names = re.findall(r"`([^`]+)`", match.group("names"))
        free = [n for n in names if n not in limited]
        if not free:
            continue
        listed = ", ".join(f"`{n}`" for n in free)
        if not limited:
            shows = f"the scenario has no hard constraint, so none limits {listed}"
        else:
            shows = (f"no hard constraint limits {listed}; the hard constraints limit "
                     + ", ".join(f"`{n}`" for n in limited))
        marks.append(Mark("constraint-variable", part, match.group(0), shows))
    return marks


def _corridor_trap(data: Mapping[str, Any]) -> List[Mark]:
    policy = data.get("survival_policy")
    if not isinstance(policy, Mapping) or policy.get("is_corridor_trap") is not False:
        return []
    found = _found(data, [("intervention", r"System is in an? \w+ corridor trap")])
    shows = f"the survival policy finds no corridor trap (regime {policy.get('regime')})"
    return [Mark("corridor-trap", part, m.group(0), shows) for part, m in found]


def _statuses(data: Mapping[str, Any]) -> List[Mark]:
    timeline = data.get("timeline")
    if not isinstance(timeline, list):
        return []
    marks = []
    for before, step in zip(timeline, timeline[1:]):
        previous, now = int(before["future_width"]), int(step["future_width"])
        if step.get("status") == "safe" and now < previous:
            marks.append(Mark("status", "status", "safe", f"futures fall {previous} \u2192 {now}", int(step["t"])))
        elif step.get("status") == "narrowing" and now == previous:
            marks.append(Mark("status", "status", "narrowing", f"futures hold at {now}", int(step["t"])))
    return marks


CHECKS: Tuple[Check, ...] = (
    Check("goal-paths", "intervention: \u201conly 0 goal-reaching paths are viable\u201d against the goal futures",
          _goal_paths),
    Check("futures-held", "\u201cN futures held\u201d or \u201cmaintained\u201d against the futures per step",
          _futures_held),
    Check("goal-throughout", "\u201cgoal reachable throughout\u201d against the goal futures per step",
          _goal_throughout),
    Check("stable", "\u201cSystem stable\u201d against futures or goal futures that reach 0", _stable),
    Check("constraint-variable", "a variable named as a constraint (\u201cPrimary constraint variables\u201d, "
          "\u201cRelax\u201d, \u201cdriven by\u201d, \u201cbinding\u201d) against the report's hard constraints",
          _constraint_variables),
    Check("corridor-trap", "\u201ccorridor trap\u201d against the survival policy", _corridor_trap),
    Check("status", "a step's status `safe` where futures fall, `narrowing` where they hold", _statuses),
)


def contradictions(data: Mapping[str, Any]) -> List[Mark]:
    """Every mark of every check, in table order."""
    return [mark for check in CHECKS for mark in check.find(data)]


def narrative_marks(data: Mapping[str, Any]) -> List[Mark]:
    """The marks on narrative sentences, in the order of the narrative's parts."""
    order = {part: i for i, (part, _, _) in enumerate(PARTS)}
    marks = [m for m in contradictions(data) if m.part in order]
    return sorted(marks, key=lambda m: order[m.part])


def status_marks(data: Mapping[str, Any]) -> Dict[int, Mark]:
    """The marks on step statuses, by step."""
    return {m.t: m for m in _statuses(data) if m.t is not None}
