"""Choices against uncertainties: a study whose points cross every choice with the same uncertain points.

``--choose PATH=VALUES`` names a choice: any path a study can vary (or
``budget``), with a list of values, or the special path ``actions``, whose
values are sets of actions by name:

    --choose actions=road,ferry,road+ferry

Each value names the actions that stay in the scenario, joined with ``+``
(``none`` for none of them); an action that some value of the choice names
and this value does not is removed from the scenario, and an action that no
value names stays in every variant. The varied inputs (``--vary``) are the
uncertainties, in any design. Point ``i`` of a study with ``U`` uncertain
points is choice ``i // U`` at uncertain point ``i % U``: every choice runs
against the same uncertain sample, so the choices compare case by case.

The stored definition keeps the choices under ``choose``, apart from the
uncertainties under ``vary``; a study with choices also keeps the goal
futures at t=0 of every point, as the outcome ``initial_goal_futures``.
"""

from __future__ import annotations

import json
import math
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Union

from ..decisions.robust import INITIAL_GOAL_FUTURES
from .definition import (BUDGET, MAX_POINTS, StudyDefinition, StudyDefinitionError, Varied, _set, _suggest,
                         make_varied, parse_path)

__all__ = ["ACTIONS", "ChoiceDefinition", "make_choice", "parse_choose", "check_choice_values",
           "INITIAL_GOAL_FUTURES_PATH"]

#: The special path of a choice among actions.
ACTIONS = "actions"
NONE = "none"
#: Where the goal futures at t=0 are read from each report.
INITIAL_GOAL_FUTURES_PATH = "timeline[0].goal_future_width"


def _action_names(scenario: Mapping[str, Any]) -> List[str]:
    actions = scenario.get("actions")
    if not isinstance(actions, list):
        return []
    return [a["name"] for a in actions if isinstance(a, dict) and isinstance(a.get("name"), str)]


def _action_set(text: str, names: Sequence[str]) -> str:
    """One value of an ``actions`` choice as stored: its names in the scenario's order, joined with +."""
    text = text.strip()
    if not text:
        raise StudyDefinitionError("actions: an empty value (write e.g. actions=road,ferry,road+ferry; "
                                   f"`{NONE}` for no action)")
    if text == NONE and NONE not in names:
        return NONE
    wanted = [part.strip() for part in text.split("+")]
    for name in wanted:
        if not name:
            raise StudyDefinitionError(f"actions: {text!r} has an empty name (join names with +, e.g. road+ferry)")
        if name not in names:
            known = ", ".join(names) or "none"
            raise StudyDefinitionError(f"actions: the scenario has no action named {name!r}"
                                       f"{_suggest(name, names)} (its actions: {known})")
    if len(set(wanted)) != len(wanted):
        raise StudyDefinitionError(f"actions: {text!r} names an action twice")
    order = {name: i for i, name in reversed(list(enumerate(names)))}
    return "+".join(sorted(wanted, key=order.__getitem__))


def make_choice(path: str, written: Union[str, Sequence[Any]], scenario: Mapping[str, Any]) -> Varied:
    """One choice from its path and its values (the text syntax, or a list); checked against ``scenario``."""
    path = path.strip()
    if path != ACTIONS:
        varied = make_varied(path, written, scenario)
        if varied.continuous:
            raise StudyDefinitionError(f"{path}: a choice takes a list of values or a stepped range, not the "
                                       f"continuous range {varied.written}")
        return varied
    names = _action_names(scenario)
    if isinstance(written, str):
        text = written.strip()
        pieces = text.split(",")
    else:
        pieces = ["+".join(item) if isinstance(item, (list, tuple)) else str(item) for item in written]
        text = ",".join(pieces)
    if not text:
        raise StudyDefinitionError("actions: no values (write e.g. actions=road,ferry,road+ferry)")
    values = tuple(_action_set(piece, names) for piece in pieces)
    if len(set(values)) != len(values):
        raise StudyDefinitionError(f"actions: a set of actions is given twice in {text!r}")
    return Varied(ACTIONS, text, values, kind="string")


def parse_choose(argument: str, scenario: Mapping[str, Any]) -> Varied:
    """``PATH=VALUES`` of ``--choose``, checked against ``scenario``."""
    path, equals, text = argument.partition("=")
    if not equals:
        raise StudyDefinitionError(f"--choose {argument}: write PATH=VALUES, e.g. actions=road,ferry or "
                                   "budget=6,8,10")
    return make_choice(path, text, scenario)


def _named(varied: Varied) -> List[str]:
    """Every action some value of an ``actions`` choice names."""
    seen: Dict[str, None] = {}
    for value in varied.values or ():
        if value != NONE:
            for name in str(value).split("+"):
                seen.setdefault(name)
    return list(seen)


def _keep_actions(doc: Any, named: Sequence[str], value: str) -> Any:
    kept = set() if value == NONE else set(value.split("+"))
    dropped = set(named) - kept
    if not dropped or not isinstance(doc.get("actions"), list):
        return doc
    out = dict(doc)
    out["actions"] = [a for a in doc["actions"] if not (isinstance(a, dict) and a.get("name") in dropped)]
    return out


class ChoiceDefinition(StudyDefinition):
    """A study definition with choices: every combination of the choices' values crossed with the uncertain
    points of ``vary`` (in its own design). ``uncertain`` is the definition of the uncertainties alone: the
    design's points, its stored form and its description come from it."""

    def __init__(self, scenario_text: str, choose: Sequence[Varied], vary: Sequence[Varied], design: str = "grid",
                 samples: Optional[int] = None, seed: int = 0, budget: Optional[float] = None,
                 scenario_name: str = "scenario", outcomes: Optional[Mapping[str, str]] = None,
                 uncertain: Optional[StudyDefinition] = None) -> None:
        self.choose: Tuple[Varied, ...] = tuple(choose)
        if not self.choose:
            raise StudyDefinitionError("a study with choices needs at least one --choose PATH=VALUES")
        if not vary:
            raise StudyDefinitionError("choices are compared across uncertainties: give at least one "
                                       "--vary PATH=VALUES as well")
        self.uncertain = uncertain or StudyDefinition(scenario_text, vary, design, samples, seed, budget,
                                                      scenario_name)
        own = dict(outcomes or {})
        given = own.pop(INITIAL_GOAL_FUTURES, INITIAL_GOAL_FUTURES_PATH)
        if given != INITIAL_GOAL_FUTURES_PATH:
            raise StudyDefinitionError(f"--outcome {INITIAL_GOAL_FUTURES}={given}: in a study with choices "
                                       f"{INITIAL_GOAL_FUTURES} holds {INITIAL_GOAL_FUTURES_PATH}; choose "
                                       "another name")
        self._named = {v.path: _named(v) for v in self.choose if v.path == ACTIONS}
        # Fixed for the definition's life, and read for every point.
        self._options = math.prod(len(v.values or ()) for v in self.choose)
        self._cases = self.uncertain.total
        self._steps = [None if v.path in (BUDGET, ACTIONS) else parse_path(v.path) for v in self.choose]
        super().__init__(scenario_text, vary, design, samples, seed, budget, scenario_name,
                         {INITIAL_GOAL_FUTURES: INITIAL_GOAL_FUTURES_PATH, **own})

    @classmethod
    def build_with(cls, scenario_text: str, choose: Union[Mapping[str, Any], Sequence[str]],
                   vary: Union[Mapping[str, Any], Sequence[str]], design: str = "grid",
                   samples: Optional[int] = None, seed: int = 0, budget: Optional[float] = None,
                   scenario_name: str = "scenario", outcomes: Optional[Mapping[str, str]] = None
                   ) -> "ChoiceDefinition":
        """From ``PATH=VALUES`` texts or mappings path -> values, as ``StudyDefinition.build``."""
        plain = StudyDefinition.build(scenario_text, vary, design, samples, seed, budget, scenario_name)
        scenario = plain.scenario
        if isinstance(choose, Mapping):
            items = [make_choice(str(path), values, scenario) for path, values in choose.items()]
        elif isinstance(choose, str):
            items = [parse_choose(choose, scenario)]
        else:
            items = [parse_choose(argument, scenario) for argument in choose]
        return cls(scenario_text, items, plain.vary, design, samples, seed, budget, scenario_name, outcomes,
                   uncertain=plain)

    def _validate(self) -> None:
        super()._validate()
        seen = set()
        for v in (*self.choose, *self.vary):
            if v.path in seen:
                kind = "chosen and also varied" if any(u.path == v.path for u in self.vary) and any(
                    c.path == v.path for c in self.choose) else "chosen twice"
                raise StudyDefinitionError(f"{v.path}: {kind}")
            seen.add(v.path)
        if self.budget is not None and any(v.path == BUDGET for v in self.choose):
            raise StudyDefinitionError("budget: chosen and also given as --budget; give one of them")
        total = self._cases * self._options
        if total > MAX_POINTS:
            raise StudyDefinitionError(f"{self._options} choices × {self._cases} uncertain points make "
                                       f"{total} points; a study holds at most {MAX_POINTS}")

    # -- points ----------------------------------------------------------------

    @property
    def options(self) -> int:
        """How many choices: every combination of the chosen values."""
        return self._options

    @property
    def choice_paths(self) -> List[str]:
        return [v.path for v in self.choose]

    @property
    def uncertain_paths(self) -> List[str]:
        return self.uncertain.paths

    @property
    def paths(self) -> List[str]:
        return [*self.choice_paths, *self.uncertain.paths]

    @property
    def total(self) -> int:
        return self._options * self._cases

    def choice(self, index: int) -> Tuple[Any, ...]:
        """The values of choice ``index``, the first chosen path varying slowest."""
        values: List[Any] = []
        for v in reversed(self.choose):
            assert v.values is not None
            index, at = divmod(index, len(v.values))
            values.append(v.values[at])
        return tuple(reversed(values))

    def point(self, index: int) -> Tuple[Any, ...]:
        if not 0 <= index < self._options * self._cases:
            raise IndexError(f"point {index} is not in 0..{self.total - 1}")
        option, case = divmod(index, self._cases)
        return self.choice(option) + self.uncertain.point(case)

    def rewrite_document(self, values: Sequence[Any]) -> Tuple[Any, Optional[float]]:
        chosen = len(self.choose)
        doc, budget = self.uncertain.rewrite_document(values[chosen:])
        keep: List[Tuple[str, Any]] = []
        for v, steps, value in zip(self.choose, self._steps, values[:chosen]):
            if steps is not None:
                doc = _set(doc, steps, value)
            elif v.path == BUDGET:
                budget = float(value)
            else:
                keep.append((v.path, value))
        for path, value in keep:  # last, so that the uncertainties' action indices name the base's actions
            doc = _keep_actions(doc, self._named[path], value)
        return doc, budget

    # -- storage form ------------------------------------------------------------

    def to_json(self) -> Dict[str, Any]:
        out = self.uncertain.to_json()
        out.pop("outcomes", None)
        if self.outcomes:
            out["outcomes"] = dict(self.outcomes)
        out["choose"] = [v.to_json() for v in self.choose]
        return out

    def key(self) -> str:
        data = self.to_json()
        for part in ("vary", "choose"):
            data[part] = [{k: v for k, v in item.items() if k != "text"} for item in data[part]]
        return json.dumps(data, sort_keys=True, ensure_ascii=False)

    @classmethod
    def from_json(cls, data: Mapping[str, Any], scenario_text: str, scenario_name: str = "scenario") \
            -> "ChoiceDefinition":
        plain = StudyDefinition.from_json({k: v for k, v in data.items() if k not in ("choose", "outcomes")},
                                          scenario_text, scenario_name)
        choose = []
        for item in data["choose"]:
            varied = make_choice(item["path"], item["values"], plain.scenario)
            varied.written = item.get("text", varied.written)
            choose.append(varied)
        return cls(scenario_text, choose, plain.vary, plain.design, plain.samples, plain.seed, plain.budget,
                   scenario_name, data.get("outcomes"), uncertain=plain)

    def extra(self, functions: Optional[Mapping[str, Any]] = None) -> List[Tuple[str, Any]]:
        """The study's own outcomes; the goal futures at t=0 read 0 when the run ends before its timeline,
        which the engine does when no goal state is reachable at the start."""
        return [(name, _initial_goal_futures if name == INITIAL_GOAL_FUTURES else function)
                for name, function in super().extra(functions)]

    def describe(self) -> str:
        chosen = ", ".join(f"{v.path}={v.written}" for v in self.choose)
        return (f"{self.options} choice{'s' if self.options != 1 else ''} ({chosen}) × "
                f"{self.uncertain.describe()} = {self.total} points")


def _initial_goal_futures(report: Mapping[str, Any]) -> Any:
    """``timeline[0].goal_future_width``, and 0 when a run that was not refused has no timeline."""
    timeline = report.get("timeline")
    if timeline:
        first = timeline[0]
        return first.get("goal_future_width") if isinstance(first, dict) else None
    if timeline == [] and report.get("verdict") not in _REFUSED:
        return 0
    return None


_REFUSED = ("invalid_schema", "error")


def check_choice_values(definition: ChoiceDefinition,
                        reader: Optional[Callable[[str], Any]] = None) -> None:
    """Every chosen value applied alone to the base scenario must leave a scenario the engine takes.

    Raises ``StudyDefinitionError`` naming the choice and value for an error of
    ``quorlin check`` that the base does not have, or when ``reader`` (the
    engine's reader, raising ``ValueError``) refuses the rewritten scenario.
    """
    from ..checks.rules import ERROR, check_document

    base = definition.scenario
    known = {(f.rule, f.path) for f in check_document(base)[0] if f.severity == ERROR}
    for position, v in enumerate(definition.choose):
        for value in v.values or ():
            if v.path == BUDGET:
                continue
            if v.path == ACTIONS:
                doc = _keep_actions(base, definition._named[v.path], value)
            else:
                doc = _set(base, parse_path(v.path), value)
            found = [f for f in check_document(doc)[0] if f.severity == ERROR and (f.rule, f.path) not in known]
            if found:
                raise StudyDefinitionError(f"--choose {v.path}={_shown(value)}: {found[0].message} (at "
                                           f"{found[0].path})")
            if reader is not None:
                try:
                    reader(json.dumps(doc, ensure_ascii=False))
                except ValueError as exc:
                    raise StudyDefinitionError(f"--choose {v.path}={_shown(value)}: the engine refuses the "
                                               f"scenario it makes: {exc}") from None


def _shown(value: Any) -> str:
    return value if isinstance(value, str) else json.dumps(value)
