"""Which inputs and outcomes are monotone, and so may be bisected without probing.

The one table of what the threshold search and the refinement treat as
monotone. Everything else is probed, never assumed.

Why these entries: costs are never negative, so raising the budget (given
as ``budget``, or resolved from a resource's ``initial``) can only add states
to the searched reachable sets, and raising a resource's ``initial`` can only
add states that stay within that resource's own amount. So, as such an input
rises, the searched futures counts and goal counts can only grow, the step at
which goal futures are lost can only come later (or never), and the goal
within every budget can only turn from false to true.

==============================  ==================================================
Inputs                          ``budget``, ``resources.NAME.initial``
Outcome columns (as the         ``initial_futures``, ``final_futures``,
input rises)                    ``goal_omega`` grow; ``goal_in_every_budget`` turns
                                from false to true; ``goal_lost_at`` comes later
                                (empty: never lost)
Bad outcomes                    the default one ("goal_in_every_budget is false,
                                or goal_lost_at < horizon"), and any ``--bad``
                                built from comparisons of those columns with
                                numbers (or ``horizon``) whose parts all turn
                                the same way
Condition at every run          ``counts`` is ``searched`` (or the run ended
                                before its timeline); scaled and estimated
                                counts are not covered
==============================  ==================================================

A run that contradicts the table (the ends the wrong way round, a bad point
above a good one, counts that are not searched) sends that search to the
probing path.
"""

from __future__ import annotations

import re
from typing import Any, List, Mapping, Optional, Tuple

from . import discovery

__all__ = ["MONOTONE_INPUTS", "GROWING_COLUMNS", "input_is_monotone", "outcome_direction", "direction",
           "covered", "FALLS", "RISES"]

#: The bad outcome holds at low values of the input and stops as it rises.
FALLS = -1
#: The bad outcome starts as the input rises.
RISES = 1

#: The inputs that only ever add reachable states as they rise (a pattern over the path).
MONOTONE_INPUTS: Tuple[Tuple[str, str], ...] = (
    (r"budget\Z", "the budget: a larger budget only adds reachable states"),
    (r'resources(?:\.[A-Za-z_][A-Za-z0-9_]*|\["(?:[^"\\]|\\.)*"\])\.initial\Z',
     "a resource's initial amount: more of it only adds reachable states (costs are never negative)"),
)
#: Columns that can only grow as a monotone input rises.
GROWING_COLUMNS = frozenset({"initial_futures", "final_futures", "goal_omega"})
_LATER = "goal_lost_at"
_TRUE_LATER = "goal_in_every_budget"


def input_is_monotone(path: str) -> Optional[str]:
    """Why ``path`` is in the table, or None when it is not (then it must be probed)."""
    for pattern, why in MONOTONE_INPUTS:
        if re.match(pattern, path):
            return why
    return None


def covered(record: Mapping[str, Any]) -> bool:
    """Whether the table's condition holds at this run: counts searched (or no timeline at all)."""
    return record.get("counts") in ("searched", None)


def direction(path: str, bad_text: Optional[str]) -> Tuple[Optional[int], str]:
    """(FALLS or RISES when the table covers ``path`` with this bad outcome, else None; the reason in words)."""
    why = input_is_monotone(path)
    if why is None:
        return None, f"{path} is not in the monotone table (only the budget and resources' initial amounts are)"
    turn = outcome_direction(bad_text)
    if turn is None:
        return None, (f"the bad outcome `{bad_text}` is not built only on the columns the monotone table covers "
                      "(futures and goal counts, goal_lost_at, goal_in_every_budget), each turning one way")
    if turn == 0:
        return None, f"the bad outcome `{bad_text}` reads no column that {path} moves"
    return turn, why


# ---------------------------------------------------------------------------
# Reading the direction of a bad outcome from its expression.


def outcome_direction(bad_text: Optional[str]) -> Optional[int]:
    """FALLS, RISES, 0 (reads no monotone column) or None (not monotone, or not known to be)."""
    if bad_text is None or not bad_text.strip() or bad_text == discovery.DEFAULT_BAD_TEXT:
        return FALLS
    try:
        tokens = discovery._tokens(bad_text)
    except discovery.BadExpressionError:
        return None
    reader = _Reader(tokens)
    try:
        turn = reader.disjunction()
    except _Unknown:
        return None
    if reader.tokens[reader.i][0] != "end":
        return None
    return turn


class _Unknown(Exception):
    pass


_MIRROR = {"<": ">", "<=": ">=", ">": "<", ">=": "<=", "==": "==", "=": "==", "!=": "!="}


def _join(parts: List[Optional[int]]) -> int:
    turns = {p for p in parts if p}
    if len(turns) > 1 or None in parts:
        raise _Unknown
    return turns.pop() if turns else 0


class _Reader:
    """The expression's grammar (as ``discovery.parse_bad`` reads it), giving each part its direction."""

    def __init__(self, tokens: List[Tuple[str, str, int]]) -> None:
        self.tokens, self.i = tokens, 0

    def take(self) -> Tuple[str, str, int]:
        token = self.tokens[self.i]
        self.i += 1
        return token

    def disjunction(self) -> int:
        parts = [self.conjunction()]
        while self.tokens[self.i][0] == "or":
            self.take()
            parts.append(self.conjunction())
        return _join(list(parts))

    def conjunction(self) -> int:
        parts = [self.negation()]
        while self.tokens[self.i][0] == "and":
            self.take()
            parts.append(self.negation())
        return _join(list(parts))

    def negation(self) -> int:
        kind, value, _ = self.tokens[self.i]
        if kind == "not":
            self.take()
            return -self.negation()
        if kind == "paren" and value == "(":
            self.take()
            inner = self.disjunction()
            if self.take()[:2] != ("paren", ")"):
                raise _Unknown
            return inner
        return self.comparison()

    def operand(self) -> Tuple[bool, Any]:
        kind, value, _ = self.take()
        if kind == "minus":
            self.take()
            return False, "number"
        if kind == "number":
            return False, "number"
        if kind == "text":
            return False, "text"
        if kind == "name" and value.lower() in ("null", "none"):
            return False, None
        if kind == "name" and value.lower() in ("true", "false"):
            return False, value.lower() == "true"
        if kind in ("name", "quoted"):
            return True, value.strip("`")
        raise _Unknown

    def comparison(self) -> int:
        left = self.operand()
        kind, op, _ = self.take()
        if kind != "op":
            raise _Unknown
        right = self.operand()
        if not left[0]:
            left, right, op = right, left, _MIRROR[op]
        if not left[0]:
            raise _Unknown
        return _compare_direction(left[1], op, right)


def _compare_direction(column: str, op: str, other: Tuple[bool, Any]) -> int:
    is_column, value = other
    if column == "horizon" and not is_column:
        return 0  # the monotone inputs leave the horizon as it is
    if is_column and not (column == _LATER and value == "horizon"):
        raise _Unknown
    if column in GROWING_COLUMNS:
        if value != "number":
            raise _Unknown
        if op in ("<", "<="):
            return FALLS
        if op in (">", ">="):
            return RISES
        raise _Unknown
    if column == _LATER:  # empty means never lost, the latest of all
        if op in ("<", "<=") and (value == "number" or is_column):
            return FALLS
        if value is None and op in ("==", "=", "!="):
            return RISES if op != "!=" else FALLS
        raise _Unknown
    if column == _TRUE_LATER:
        if isinstance(value, bool) and op in ("==", "=", "!="):
            equal = op != "!="
            return FALLS if (value is False) == equal else RISES
    raise _Unknown
