"""The native path of a study's points: many points at once, on native threads, without report text.

The study's scenario is written once as the text a point would have, cut at
the varied values (``Template``); a point's text is those pieces with its
values' JSON between them, so it is the very text ``json.dumps`` gives for
the rewritten scenario, and every column (the engine's refusals with their
line and column too) is what the full path gives. The extension
``_quorlin_study`` reads each text, runs it as ``quorlin.simulate_local``
does on a thread of its own and returns the report's columns; nothing writes
or decodes a report. The columns that depend on the scenario alone (checks,
budget, horizon, the goal within every budget) are drawn here, once per
distinct scenario, as on the full path.

The full path (``rows.run_point``) stays in use where this one cannot give
the same row: a study with its own outcomes (they read the decoded report),
a definition whose values cannot be put into one text (choices, nested
varied paths), and any point the extension hands back (an out-of-memory
failure, a broken invariant). ``QUORLIN_NATIVE_STUDY=0`` turns the native
path off.
"""

from __future__ import annotations

import json
import math
import os
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

from . import outcomes
from .definition import BUDGET, StudyDefinition, _set, parse_path
from .rows import OUTCOME_COLUMNS, Checks, Outcome, Point, run_point

__all__ = ["NATIVE_VARIABLE", "extension", "Template", "NativeRunner", "Counter"]

#: Set to 0 to run every point on the full path.
NATIVE_VARIABLE = "QUORLIN_NATIVE_STUDY"

_INDEX = {name: i for i, name in enumerate(OUTCOME_COLUMNS)}
_encode_text: Callable[[str], str] = json.encoder.encode_basestring  # type: ignore[attr-defined]


def extension() -> Any:
    """The ``_quorlin_study`` extension, or None when it is missing or turned off."""
    if os.environ.get(NATIVE_VARIABLE) == "0":
        return None
    return _built()


def _built() -> Any:
    """The ``_quorlin_study`` extension, or None when this build has none."""
    try:
        import _quorlin_study
    except ImportError:
        return None
    if _quorlin_study.COLUMNS != len(OUTCOME_COLUMNS):  # pragma: no cover - a module from another version
        return None
    return _quorlin_study


def value_text(value: Any) -> str:
    """The JSON text ``json.dumps(value, ensure_ascii=False)`` writes, quicker for plain values."""
    kind = type(value)
    if kind is float and math.isfinite(value):
        return float.__repr__(value)
    if kind is int:
        return int.__repr__(value)
    if kind is str:
        return _encode_text(value)
    if value is True:
        return "true"
    if value is False:
        return "false"
    if value is None:
        return "null"
    return json.dumps(value, ensure_ascii=False)


class Template:
    """The study's scenario text cut at its varied values; built by ``Template.of``."""

    def __init__(self, pieces: List[str], holes: List[int], budget_at: Optional[int]) -> None:
        self.pieces = pieces
        #: The index into the point's values of each hole, in the order of the text.
        self.holes = holes
        #: The index of the ``budget`` pseudo-path among the values, if varied.
        self.budget_at = budget_at

    @classmethod
    def of(cls, definition: StudyDefinition) -> Optional["Template"]:
        """None when a point's text is not the pieces with its values between them."""
        if type(definition).rewrite_document is not StudyDefinition.rewrite_document:
            return None  # the choices rewrite the scenario their own way
        varied: List[Tuple[int, List[Any]]] = []
        budget_at: Optional[int] = None
        for i, v in enumerate(definition.vary):
            if v.path == BUDGET:
                budget_at = i
            else:
                try:
                    varied.append((i, parse_path(v.path)))
                except ValueError:
                    return None
        for a, (_, first) in enumerate(varied):
            for _, second in varied[a + 1:]:
                shorter = min(len(first), len(second))
                if first[:shorter] == second[:shorter]:
                    return None  # one path inside another: the order of the rewrites matters
        marks = {f"\ue000quorlin-hole-{i}\ue001": i for i, _ in varied}
        doc: Any = definition.scenario
        try:
            for mark, (_, steps) in zip(marks, varied):
                doc = _set(doc, steps, mark)
        except (IndexError, KeyError, TypeError, ValueError):
            return None
        text = json.dumps(doc, ensure_ascii=False)
        pieces: List[str] = []
        holes: List[int] = []
        at = 0
        while True:
            found = [(text.find(json.dumps(mark, ensure_ascii=False), at), mark) for mark in marks]
            found = [(where, mark) for where, mark in found if where >= 0]
            if not found:
                break
            where, mark = min(found)
            pieces.append(text[at:where])
            holes.append(marks[mark])
            at = where + len(json.dumps(mark, ensure_ascii=False))
        pieces.append(text[at:])
        if sorted(holes) != sorted(marks.values()):
            return None
        return cls(pieces, holes, budget_at)

    def text(self, holes: Sequence[str]) -> str:
        """The scenario text of a point with these hole texts."""
        out = [self.pieces[0]]
        for hole, piece in zip(holes, self.pieces[1:]):
            out += (hole, piece)
        return "".join(out)


class Counter:
    """How the points of a runner went: on the native path, refused there, or on the full path."""

    def __init__(self) -> None:
        self.native = 0
        self.full = 0
        self.reruns = 0


class NativeRunner:
    """Runs a study's points on the native path, with the full path where it must."""

    def __init__(self, definition: StudyDefinition, checks: Checks, module: Any, template: Template,
                 threads: int = 0) -> None:
        self.definition = definition
        self.checks = checks
        self.module = module
        self.template = template
        self.threads = threads
        self.counter = Counter()
        # One memo per hole for the values the design draws from (the grid's), by identity.
        self._texts: List[Dict[int, str]] = []
        for i in template.holes:
            values = definition.vary[i].values or ()
            self._texts.append({id(value): value_text(value) for value in values})
        self._scenarios: Dict[Tuple[str, ...], Tuple[Any, Tuple[int, Optional[str], Any], Optional[int]]] = {}

    @classmethod
    def make(cls, definition: StudyDefinition, checks: Checks, extra: Sequence[Any],
             threads: int = 0) -> Optional["NativeRunner"]:
        """A runner, or None when the study must take the full path."""
        if extra:
            return None  # the study's own outcomes read the decoded report
        module = _built()  # whether QUORLIN_NATIVE_STUDY turns it off is asked for each chunk
        if module is None:
            return None
        template = Template.of(definition)
        if template is None:
            return None
        return cls(definition, checks, module, template, threads)

    def _holes(self, values: Sequence[Any]) -> Tuple[str, ...]:
        return tuple(memo.get(id(values[i])) or value_text(values[i])
                     for memo, i in zip(self._texts, self.template.holes))

    def _budget(self, values: Sequence[Any]) -> Optional[float]:
        at = self.template.budget_at
        return self.definition.budget if at is None else float(values[at])

    def _scenario(self, key: Tuple[str, ...], values: Sequence[Any]) \
            -> Tuple[Any, Tuple[int, Optional[str], Any], Optional[int]]:
        """(decoded scenario, its checks, its horizon), kept per scenario."""
        found = self._scenarios.get(key)
        if found is None:
            rewritten, _ = self.definition.rewrite_document(values)
            document: Mapping[str, Any] = rewritten
            found = (document, self.checks.of(key, lambda: document), outcomes.horizon_of(document))
            if len(self._scenarios) >= 4096:
                self._scenarios.clear()
            self._scenarios[key] = found
        return found

    def rows(self, points: Sequence[int]) -> List[Tuple[int, Tuple[Any, ...], Outcome]]:
        """The rows of ``points``: (point, input values, outcome) each, as ``rows.run_point`` gives them."""
        definition = self.definition
        inputs = []
        asked = []
        wanted = set()
        for point in points:
            values = definition.point(point)
            holes = self._holes(values)
            want = holes not in wanted and not self.checks.has_goal_answer(holes)
            if want:
                wanted.add(holes)
            inputs.append((point, values, holes))
            asked.append((holes, self._budget(values), want))
        results = self.module.run_chunk(self.template.pieces, asked, self.threads)
        return [(point, values, self._outcome(values, holes, result))
                for (point, values, holes), result in zip(inputs, results)]

    def _outcome(self, values: Sequence[Any], holes: Tuple[str, ...], result: Any) -> Outcome:
        document, (warnings, rules, resolved), horizon = self._scenario(holes, values)
        given = self._budget(values)
        if result is None:
            self.counter.full += 1
            return run_point(Point(document, self.template.text(holes), given), self.checks)
        self.counter.native += 1
        budget = resolved if given is None else resolved._replace(value=given, origin="given", resource=None)
        used, source = outcomes.budget_columns(budget)
        if result[0] == 1:
            columns: List[Any] = [None] * len(OUTCOME_COLUMNS)
            columns[_INDEX["error"]] = result[1]
            columns[_INDEX["elapsed_ms"]] = result[2]
        else:
            columns = result[1]
        columns[_INDEX["warnings"]] = warnings
        columns[_INDEX["warning_rules"]] = rules
        columns[_INDEX["budget_used"]] = used
        columns[_INDEX["budget_source"]] = source
        columns[_INDEX["horizon"]] = horizon
        if result[0] == 0 and columns[_INDEX["error"]] is None:
            facts = result[2]
            answer, why = self.checks.goal_answer(holes, lambda: outcomes.goal_in_every_budget(
                document, facts if facts is not None else self._facts(holes, given), budget,
                lambda other, whole: self._rerun(holes, other)))
            columns[_INDEX["goal_in_every_budget"]] = answer
            columns[_INDEX["note"]] = why
        return tuple(columns)

    def _facts(self, holes: Tuple[str, ...], budget: Optional[float]) -> Mapping[str, Any]:
        """The goal facts of a point whose chunk did not ask for them (its scenario's answer was dropped)."""
        found: Optional[Mapping[str, Any]] = self._rerun(holes, budget)
        assert found is not None  # the same point ran with a report a moment ago
        return found

    def _rerun(self, holes: Tuple[str, ...], budget: Optional[float]) -> Optional[Mapping[str, Any]]:
        """The same scenario with another budget: the report's members the goal reads, None when refused."""
        self.counter.reruns += 1
        result, = self.module.run_chunk(self.template.pieces, [(holes, budget, True)], 1)
        if result is None:
            import quorlin

            try:
                decoded: Mapping[str, Any] = json.loads(quorlin.simulate_local(self.template.text(holes), budget))
            except (ValueError, RuntimeError):
                return None
            return decoded
        facts: Optional[Mapping[str, Any]] = result[2] if result[0] == 0 else None
        return facts
