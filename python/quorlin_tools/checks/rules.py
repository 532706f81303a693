"""Checks a scenario before it is run.

The engine reads a scenario strictly (a syntax error or a missing key is
refused with a line and column) but accepts many mistakes without a word: a
precondition naming a misspelt variable reads that variable as 0, an effect
or a cost on an unknown name is dropped, an unknown key is skipped, and so on.
``check_scenario`` reports the reader's error, if any, and otherwise one
finding per such mistake, each with the JSON path of the offending value.

Every rule is one row of ``RULES``.
"""

from __future__ import annotations

import json
import math
import re
import typing
from collections import Counter
from typing import (Any, Callable, Collection, Dict, FrozenSet, Iterable, Iterator, List, Mapping, NamedTuple, Optional,
                    Sequence, Set, Tuple)

from ..shared.text import one_line
from .positions import PositionMap, key_path

__all__ = ["Finding", "Rule", "RULES", "check_scenario", "format_findings",
           "LOCAL_MAX_VARIABLES", "LOCAL_MAX_HORIZON", "resolve_budget", "Budget", "check_document"]

LOCAL_MAX_VARIABLES = 5
LOCAL_MAX_HORIZON = 12
ENGINE_MAX_VARIABLES = 8
ENGINE_MAX_HORIZON = 24

ERROR = "error"
WARNING = "warning"
NOTE = "note"


class Finding(NamedTuple):
    """One finding: its rule, severity ("error", "warning" or "note"), the JSON
    path of the value, the message, and where it is (line and column from 1,
    in characters; the reader error also carries its source line)."""

    rule: str
    severity: str
    path: str
    message: str
    line: Optional[int] = None
    column: Optional[int] = None
    source_line: Optional[str] = None


# ---------------------------------------------------------------------------
# The scenario's record layout: field names in order (the order also reads a
# record written as an array) and which fields hold nested records.

_FIELDS: Dict[str, Tuple[str, ...]] = {
    "VibeSchema": ("version", "metadata", "time", "resources", "variables", "actions", "transitions",
                   "constraints", "goal", "theorem_inputs", "volume_metrics"),
    "Metadata": ("name", "description"),
    "TimeConfig": ("type", "horizon"),
    "ResourceDefinition": ("initial", "min", "max"),
    "VariableDefinition": ("type", "initial", "min", "max", "discretization"),
    "ActionDefinition": ("name", "cost", "effects", "preconditions", "valid_from", "valid_until"),
    "Effect": ("op", "value"),
    "TransitionDefinition": ("name", "type", "priority", "condition", "effects", "valid_from", "valid_until"),
    "ConstraintDefinition": ("type", "mode", "variable", "operator", "value"),
    "GoalDefinition": ("type", "conditions"),
    "GoalCondition": ("variable", "operator", "value"),
    "TheoremInputs": ("agents", "critical_epsilon", "discovery_events", "composition_subsystems",
                      "risk_profile", "coupling_gamma", "reinforcement_beta"),
    "AgentScenario": ("id", "budget", "consumed_states", "attacker_strength", "role"),
    "DiscoveryEventInput": ("time", "new_states", "new_edges"),
    "DiscoveryEdgeInput": ("from", "to", "cost"),
    "CompositionSubsystemInput": ("name", "volume", "thickness", "kappa"),
    "RiskProfile": ("cost_fp", "cost_fn"),
    "VolumeMetrics": ("omega_rel", "omega_abs", "scale_base", "total_possible_states", "total_box_volume",
                      "bounded_dims", "total_dims"),
}

# field -> (how it nests, record name): "one" record, "map" of records, "list" of records.
_NESTED: Dict[str, Dict[str, Tuple[str, str]]] = {
    "VibeSchema": {"metadata": ("one", "Metadata"), "time": ("one", "TimeConfig"),
                   "resources": ("map", "ResourceDefinition"), "variables": ("map", "VariableDefinition"),
                   "actions": ("list", "ActionDefinition"), "transitions": ("list", "TransitionDefinition"),
                   "constraints": ("list", "ConstraintDefinition"), "goal": ("one", "GoalDefinition"),
                   "theorem_inputs": ("one", "TheoremInputs"), "volume_metrics": ("one", "VolumeMetrics")},
    "ActionDefinition": {"effects": ("map", "Effect")},
    "TransitionDefinition": {"effects": ("map", "Effect")},
    "GoalDefinition": {"conditions": ("list", "GoalCondition")},
    "TheoremInputs": {"agents": ("list", "AgentScenario"), "discovery_events": ("list", "DiscoveryEventInput"),
                      "composition_subsystems": ("list", "CompositionSubsystemInput"),
                      "risk_profile": ("one", "RiskProfile")},
    "DiscoveryEventInput": {"new_edges": ("list", "DiscoveryEdgeInput")},
}

_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")


_key = key_path


Unknown = List[Tuple[str, str, Tuple[str, ...]]]
#: Records already normalised, by the identity of their decoded value, its record type and path (the
#: value is kept, so its identity is not reused): what scenarios that share parts need not redo.
Memo = Dict[Tuple[int, str, str], Tuple[Any, Any, Unknown]]


def _normalise(value: Any, record: str, path: str, unknown: Unknown, memo: Optional[Memo] = None) -> Any:
    """The record as a dict (an array form read by field order); unknown keys collected."""
    if memo is not None and isinstance(value, (dict, list)):
        key = (id(value), record, path)
        found = memo.get(key)
        if found is None or found[0] is not value:
            mine: Unknown = []
            found = memo[key] = (value, _normalise_record(value, record, path, mine, memo), mine)
        unknown.extend(found[2])
        return found[1]
    return _normalise_record(value, record, path, unknown, memo)


def _normalise_record(value: Any, record: str, path: str, unknown: Unknown, memo: Optional[Memo]) -> Any:
    fields = _FIELDS[record]
    if isinstance(value, list):
        value = dict(zip(fields, value))
    if not isinstance(value, dict):
        return value
    out: Dict[str, Any] = {}
    for name, item in value.items():
        if name not in fields:
            unknown.append((_key(path, name), name, fields))
            continue
        nested = _NESTED.get(record, {}).get(name)
        where = _key(path, name)
        if nested is None or item is None:
            out[name] = item
        elif nested[0] == "one":
            out[name] = _normalise(item, nested[1], where, unknown, memo)
        elif nested[0] == "map":
            out[name] = {k: _normalise(v, nested[1], _key(where, k), unknown, memo) for k, v in item.items()}
        else:
            out[name] = [_normalise(v, nested[1], f"{where}[{i}]", unknown, memo) for i, v in enumerate(item)]
    return out


# ---------------------------------------------------------------------------
# Helpers over the normalised scenario.

_OPERATORS = (">", "<", ">=", "<=", "==")
_NUMBER = re.compile(r"[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?\Z")


def _is_number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _number(value: Any) -> Optional[float]:
    return float(value) if _is_number(value) else None


def _fmt(value: Any) -> str:
    if _is_number(value) and float(value).is_integer() and math.isfinite(value):
        return str(int(value))
    return str(value)


def _suggest(name: str, known: Sequence[str]) -> str:
    import difflib

    close = difflib.get_close_matches(name, list(known), n=1, cutoff=0.6)
    return f"; did you mean `{close[0]}`?" if close else ""


class _NameIndex:
    """"Did you mean" among the names of one map, bounded per look-up.

    Up to ``EXACT_LIMIT`` names every one is compared. Beyond that a trigram
    index picks a short list: the query's trigrams are taken rarest first and
    at most ``POSTINGS_BUDGET`` index entries are counted, and the
    ``SHORTLIST`` names sharing most trigrams are compared. A check of
    thousands of unknown names against thousands of known ones so stays
    linear. Names longer than ``LONGEST`` get no suggestion.
    """

    EXACT_LIMIT = 64
    SHORTLIST = 6
    POSTINGS_BUDGET = 512
    QUERY_GRAMS = 24
    LONGEST = 256

    def __init__(self, names: Iterable[str]) -> None:
        self._names = [n for n in names if isinstance(n, str)]
        self._index: Optional[Dict[str, List[int]]] = None
        self._memo: Dict[str, str] = {}

    @staticmethod
    def _grams(name: str, limit: Optional[int] = None) -> List[str]:
        padded = f"  {name} "
        count = len(padded) - 2 if limit is None else min(len(padded) - 2, limit)
        return list(dict.fromkeys(padded[i:i + 3] for i in range(count)))

    def _shortlist(self, name: str) -> List[str]:
        if self._index is None:
            index: Dict[str, List[int]] = {}
            for i, known in enumerate(self._names):
                for gram in self._grams(known):
                    index.setdefault(gram, []).append(i)
            self._index = index
        postings = sorted((p for g in self._grams(name, self.QUERY_GRAMS) if (p := self._index.get(g))), key=len)
        counts: "typing.Counter[int]" = Counter()
        budget = self.POSTINGS_BUDGET
        for p in postings:
            if budget <= 0:
                break
            counts.update(p[:budget])
            budget -= len(p)
        return [self._names[i] for i, _ in counts.most_common(self.SHORTLIST)]

    def suggest(self, name: str) -> str:
        if name not in self._memo:
            if len(name) > self.LONGEST:
                self._memo[name] = ""
            else:
                pool = self._names if len(self._names) <= self.EXACT_LIMIT else self._shortlist(name)
                self._memo[name] = _suggest(name, pool)
        return self._memo[name]


class _Scenario:
    def __init__(self, data: Dict[str, Any], unknown_keys: List[Tuple[str, str, Tuple[str, ...]]]) -> None:
        self.data = data
        self.unknown_keys = unknown_keys
        self.name_indexes: Dict[str, _NameIndex] = {}
        self.budget: Optional[Budget] = None  # the resolved budget, once asked for

    def dict_of(self, key: str) -> Dict[str, Any]:
        value = self.data.get(key)
        return value if isinstance(value, dict) else {}

    def list_of(self, key: str) -> List[Any]:
        value = self.data.get(key)
        return [v if isinstance(v, dict) else {} for v in value] if isinstance(value, list) else []

    @property
    def variables(self) -> Dict[str, Any]:
        return self.dict_of("variables")

    @property
    def resources(self) -> Dict[str, Any]:
        return self.dict_of("resources")

    def suggest_variable(self, name: str) -> str:
        return self._names("variables").suggest(name)

    def suggest_resource(self, name: str) -> str:
        return self._names("resources").suggest(name)

    def _names(self, key: str) -> _NameIndex:
        if key not in self.name_indexes:
            self.name_indexes[key] = _NameIndex(self.dict_of(key))
        return self.name_indexes[key]

    def conditions(self) -> Iterator[Tuple[str, str, bool]]:
        """(path, text, is_precondition) for every condition text."""
        for i, action in enumerate(self.list_of("actions")):
            for j, text in enumerate(action.get("preconditions") or []):
                yield f"actions[{i}].preconditions[{j}]", text, True
        for i, transition in enumerate(self.list_of("transitions")):
            if isinstance(transition.get("condition"), str):
                yield f"transitions[{i}].condition", transition["condition"], False

    def effects(self) -> Iterator[Tuple[str, str, Dict[str, Any]]]:
        """(path, target name, effect) for every effect of every action and transition."""
        for kind in ("actions", "transitions"):
            for i, move in enumerate(self.list_of(kind)):
                for target, effect in (move.get("effects") or {}).items():
                    yield _key(f"{kind}[{i}].effects", target), target, effect if isinstance(effect, dict) else {}


def _clauses(text: str, is_precondition: bool) -> List[str]:
    return [piece.strip() for piece in text.split("&&")] if is_precondition else [text]


Found = Iterator[Tuple[str, str]]


def _unknown_key(s: _Scenario) -> Found:
    for path, name, fields in s.unknown_keys:
        yield path, f"unknown key `{name}` is ignored{_suggest(name, fields)}"


def _condition_syntax(s: _Scenario) -> Found:
    for path, text, is_precondition in s.conditions():
        if not is_precondition and "&&" in text:
            yield path, f"`{text}`: a transition condition is one clause; with `&&` it is always false"
            continue
        for clause in _clauses(text, is_precondition):
            tokens = clause.split()
            if clause == "true":
                continue
            if len(tokens) != 3:
                yield path, (f"`{clause}` does not parse (a clause is `true` or `name operator number`, "
                             f"operators > < >= <= ==): it is always false")
            elif tokens[1] not in _OPERATORS:
                yield path, f"`{clause}`: operator `{tokens[1]}` is not one of > < >= <= ==, so it is always false"
            elif not _NUMBER.match(tokens[2]):
                yield path, f"`{clause}`: `{tokens[2]}` is not a number, so it compares with 0"


def _condition_unknown_variable(s: _Scenario) -> Found:
    for path, text, is_precondition in s.conditions():
        if not is_precondition and "&&" in text:
            continue
        for clause in _clauses(text, is_precondition):
            tokens = clause.split()
            if len(tokens) == 3 and tokens[0] not in s.variables:
                yield path, (f"`{clause}` names `{tokens[0]}`, which is no variable, so it reads as 0"
                             f"{s.suggest_variable(tokens[0])}")


def _trigger_without_condition(s: _Scenario) -> Found:
    for i, transition in enumerate(s.list_of("transitions")):
        if transition.get("type") == "triggered" and transition.get("condition") is None:
            yield f"transitions[{i}]", f"triggered transition `{transition.get('name')}` has no condition, so it never fires"


def _goal_unknown_variable(s: _Scenario) -> Found:
    goal = s.dict_of("goal")
    for i, condition in enumerate(goal.get("conditions") or []):
        name = condition.get("variable") if isinstance(condition, dict) else None
        if isinstance(name, str) and name not in s.variables:
            yield (f"goal.conditions[{i}].variable",
                   f"goal condition on `{name}`, which is no variable, is never met{s.suggest_variable(name)}")


def _goal_without_conditions(s: _Scenario) -> Found:
    goal = s.dict_of("goal")
    if not goal.get("conditions"):
        yield "goal.conditions", "the goal has no conditions, so no state counts as a goal and the run ends before the timeline"


def _effect_unknown_variable(s: _Scenario) -> Found:
    for path, target, _ in s.effects():
        if target not in s.variables:
            yield path, f"effect on `{target}`, which is no variable, is ignored{s.suggest_variable(target)}"


def _effect_operand(s: _Scenario) -> Found:
    for path, target, effect in s.effects():
        value = effect.get("value")
        if not isinstance(value, str):
            continue
        if effect.get("op") == "affine":
            scale, _, offset = value.partition(",")
            readable = _NUMBER.match(scale.strip()) and ("," not in value or _NUMBER.match(offset.strip()))
            if not readable:
                yield (_key(path, "value"), f"affine operand `{value}` is not `scale, offset` "
                       "(an unreadable scale reads as 1, an unreadable offset as 0)")
        elif value not in s.variables:
            yield (_key(path, "value"),
                   f"operand `{value}` is no variable, so it reads as 0{s.suggest_variable(value)}")


def _cost_unknown_resource(s: _Scenario) -> Found:
    for i, action in enumerate(s.list_of("actions")):
        for name in action.get("cost") or {}:
            if name not in s.resources:
                yield (_key(f"actions[{i}].cost", name),
                       f"cost on `{name}`, which is no resource{s.suggest_resource(name)}")


def _cost_negative(s: _Scenario) -> Found:
    for i, action in enumerate(s.list_of("actions")):
        for name, amount in (action.get("cost") or {}).items():
            if _is_number(amount) and amount < 0:
                yield (_key(f"actions[{i}].cost", name),
                       f"negative cost {_fmt(amount)}: the engine refuses to analyse negative costs")


def _constraint_unknown_variable(s: _Scenario) -> Found:
    for i, constraint in enumerate(s.list_of("constraints")):
        name = constraint.get("variable")
        if isinstance(name, str) and name not in s.variables:
            yield (f"constraints[{i}].variable",
                   f"constraint on `{name}`, which is no variable, never applies{s.suggest_variable(name)}")


def _variable_initial_out_of_bounds(s: _Scenario) -> Found:
    for name, var in s.variables.items():
        initial, lo, hi = var.get("initial"), var.get("min"), var.get("max")
        if not _is_number(initial):
            continue
        if (_is_number(lo) and initial < lo) or (_is_number(hi) and initial > hi):
            yield (_key(_key("variables", name), "initial"),
                   f"initial {_fmt(initial)} lies outside [{_fmt(lo) if lo is not None else '-inf'}, "
                   f"{_fmt(hi) if hi is not None else 'inf'}]; it is used as given and never clamped")


def _variable_bounds(s: _Scenario) -> Found:
    for name, var in s.variables.items():
        lo, hi = var.get("min"), var.get("max")
        if _is_number(lo) and _is_number(hi) and lo >= hi:
            yield (_key("variables", name),
                   f"min ({_fmt(lo)}) is not below max ({_fmt(hi)}): the engine refuses the scenario")


def _variable_discretization(s: _Scenario) -> Found:
    for name, var in s.variables.items():
        step = var.get("discretization")
        if _is_number(step) and step <= 0:
            yield (_key(_key("variables", name), "discretization"),
                   f"discretization {_fmt(step)} is not above 0: the engine refuses the scenario")


def _resource_bounds(s: _Scenario) -> Found:
    for name, res in s.resources.items():
        lo, hi = res.get("min"), res.get("max")
        if _is_number(lo) and _is_number(hi) and lo >= hi:
            yield (_key("resources", name),
                   f"min ({_fmt(lo)}) is not below max ({_fmt(hi)}): the engine refuses the scenario")


def _resource_initial_below_min(s: _Scenario) -> Found:
    for name, res in s.resources.items():
        initial, lo = res.get("initial"), res.get("min")
        if _is_number(initial) and _is_number(lo) and initial < lo:
            yield (_key(_key("resources", name), "initial"),
                   f"initial {_fmt(initial)} is below min {_fmt(lo)}: the engine refuses the scenario")


def _resource_initial_above_max(s: _Scenario) -> Found:
    for name, res in s.resources.items():
        initial, hi = res.get("initial"), res.get("max")
        if _is_number(initial) and _is_number(hi) and initial > hi:
            yield (_key(_key("resources", name), "initial"),
                   f"initial {_fmt(initial)} is above max {_fmt(hi)}; it is used as given")


def _action_window(s: _Scenario) -> Found:
    horizon = _number(s.dict_of("time").get("horizon"))
    for i, action in enumerate(s.list_of("actions")):
        start, until = _number(action.get("valid_from")) or 0, _number(action.get("valid_until"))
        if until is not None and start >= until:
            yield (f"actions[{i}]", f"valid_from {_fmt(start)} is not below valid_until {_fmt(until)}, "
                   f"so `{action.get('name')}` is never available")
        elif horizon is not None and start > horizon:
            yield (f"actions[{i}].valid_from",
                   f"valid_from {_fmt(start)} lies beyond the horizon {_fmt(horizon)}, so `{action.get('name')}` is never available")


def _transition_window(s: _Scenario) -> Found:
    for i, transition in enumerate(s.list_of("transitions")):
        start, until = transition.get("valid_from") or 0, transition.get("valid_until")
        if start or until is not None:
            yield (f"transitions[{i}]", f"transition `{transition.get('name')}` has a validity window, "
                   "but transitions are applied at every step whatever their window says")


def _duplicate_name(s: _Scenario) -> Found:
    for kind in ("actions", "transitions"):
        seen: Dict[Any, int] = {}
        for i, move in enumerate(s.list_of(kind)):
            name = move.get("name")
            if name in seen:
                yield f"{kind}[{i}].name", f"`{name}` is also the name of {kind}[{seen[name]}]"
            else:
                seen[name] = i


def _local_limits(s: _Scenario) -> Found:
    count = len(s.variables)
    horizon = _number(s.dict_of("time").get("horizon"))
    if count > LOCAL_MAX_VARIABLES:
        beyond = " and the engine's own limit of 8" if count > ENGINE_MAX_VARIABLES else ""
        yield ("variables", f"{count} variables exceed the local limit of {LOCAL_MAX_VARIABLES}{beyond}: "
               "`simulate_local` (and `quorlin run`) refuse it; the hosted `evaluate` serves such scenarios")
    if horizon is not None and horizon > LOCAL_MAX_HORIZON:
        beyond = " and the engine's own limit of 24" if horizon > ENGINE_MAX_HORIZON else ""
        yield ("time.horizon", f"horizon {_fmt(horizon)} exceeds the local limit of {LOCAL_MAX_HORIZON}{beyond}: "
               "`simulate_local` (and `quorlin run`) refuse it; the hosted `evaluate` serves such scenarios")


# ---------------------------------------------------------------------------
# The budget: how a run without --budget resolves it and whose costs it limits.


class Budget(NamedTuple):
    """The budget B of a run and what it applies to.

    ``origin`` is "given" (--budget), "charged" (the largest initial amount
    among the resources that some action charges), "first" (the first
    resource's initial amount, when no charged resource starts above 0) or
    "none" (no resources: unlimited). ``resource`` names the resource B was
    taken from; ``primary`` is the resource whose costs the futures count
    charges (the first resource by name; "default" without resources);
    ``charged`` maps each action (by index) with a cost to the resource its
    futures cost is taken from: the primary one, or else its first cost entry.
    """

    value: float
    origin: str
    resource: Optional[str]
    primary: str
    charged: Dict[int, str]
    horizon: Optional[float]
    actions: Tuple[str, ...] = ()


def _charged_resource(cost: Mapping[str, Any], primary: str) -> Optional[str]:
    if primary in cost:
        return primary
    return min(cost) if cost else None


def resolve_budget(scenario: Mapping[str, Any], given: Optional[float] = None) -> Budget:
    """The budget a run of ``scenario`` (decoded JSON) uses, the way the engine resolves it."""
    return _resolve_budget(_Scenario(_normalise(scenario, "VibeSchema", "", []), []), given)


def _resolve_budget(s: _Scenario, given: Optional[float] = None) -> Budget:
    if s.budget is not None and given is None:
        return s.budget
    resources = {name: res for name, res in s.resources.items() if isinstance(res, dict)}
    primary = min(resources) if resources else "default"
    charged: Dict[int, str] = {}
    names: Set[str] = set()
    for i, action in enumerate(s.list_of("actions")):
        cost = action.get("cost")
        if isinstance(cost, dict) and cost:
            names.update(cost)
            resource = _charged_resource(cost, primary)
            if resource is not None:
                charged[i] = resource
    horizon = _number(s.dict_of("time").get("horizon"))
    actions = tuple(str(a.get("name")) for a in s.list_of("actions"))
    if given is not None:
        return Budget(float(given), "given", None, primary, charged, horizon, actions)
    best: Optional[Tuple[float, str]] = None
    for name in sorted(resources):
        initial = _number(resources[name].get("initial"))
        if name in names and initial is not None and (best is None or initial > best[0]):
            best = (initial, name)
    if best is not None and best[0] > 0 and math.isfinite(best[0]):
        s.budget = Budget(best[0], "charged", best[1], primary, charged, horizon, actions)
    elif not resources:
        s.budget = Budget(math.inf, "none", None, primary, charged, horizon, actions)
    else:
        first = min(resources)
        initial = _number(resources[first].get("initial"))
        s.budget = Budget(initial if initial is not None else math.nan, "first", first, primary, charged, horizon,
                          actions)
    return s.budget


def _budget_resource_mismatch(s: _Scenario) -> Found:
    budget = _resolve_budget(s)
    if budget.resource is None:
        return
    for i, resource in sorted(budget.charged.items()):
        if resource != budget.resource and resource in s.resources:
            action = s.list_of("actions")[i]
            yield (_key(f"actions[{i}].cost", resource),
                   f"`{action.get('name')}` is charged its `{resource}` cost against a budget of "
                   f"{_fmt(budget.value)} taken from `{budget.resource}`'s initial amount; give --budget in "
                   f"`{resource}`, or a `{budget.primary}` cost to every action, to compare like with like")


def _cost_unlimited_resource(s: _Scenario) -> Found:
    budget = _resolve_budget(s)
    for i, action in enumerate(s.list_of("actions")):
        cost = action.get("cost") or {}
        charged = budget.charged.get(i)
        for name, amount in cost.items():
            if name != charged and name in s.resources and _is_number(amount) and amount > 0:
                yield (_key(f"actions[{i}].cost", name),
                       f"the budget never limits this `{name}` cost: the futures count charges "
                       f"`{action.get('name')}` in `{charged}` only (it shows in the depletion alerts and the "
                       "Pareto analysis)")


class Rule(NamedTuple):
    """One check: ``find`` yields (JSON path, message) pairs. The reader-error
    and byte-order-mark rules have none: the reader decides those."""

    id: str
    severity: str
    summary: str
    find: Optional[Callable[[_Scenario], Found]]


RULES: Tuple[Rule, ...] = (
    Rule("reader-error", ERROR, "the scenario cannot be read (syntax, a missing or repeated key, a wrong type)",
         None),
    Rule("byte-order-mark", WARNING, "the file starts with a byte-order mark, which is skipped", None),
    Rule("unknown-key", WARNING, "a key the scenario format does not know is skipped", _unknown_key),
    Rule("condition-syntax", WARNING, "a condition clause that does not parse", _condition_syntax),
    Rule("condition-unknown-variable", WARNING, "a condition clause on an unknown variable",
         _condition_unknown_variable),
    Rule("trigger-without-condition", WARNING, "a triggered transition without a condition never fires",
         _trigger_without_condition),
    Rule("goal-unknown-variable", WARNING, "a goal condition on an unknown variable", _goal_unknown_variable),
    Rule("goal-without-conditions", WARNING, "a goal without conditions", _goal_without_conditions),
    Rule("effect-unknown-variable", WARNING, "an effect on an unknown variable", _effect_unknown_variable),
    Rule("effect-operand", WARNING, "an effect operand naming an unknown variable or an unreadable affine text",
         _effect_operand),
    Rule("cost-unknown-resource", WARNING, "a cost on an unknown resource", _cost_unknown_resource),
    Rule("cost-negative", ERROR, "a negative action cost", _cost_negative),
    Rule("constraint-unknown-variable", WARNING, "a constraint on an unknown variable",
         _constraint_unknown_variable),
    Rule("variable-initial-out-of-bounds", WARNING, "a variable's initial value outside [min, max]",
         _variable_initial_out_of_bounds),
    Rule("variable-bounds", ERROR, "a variable whose min is not below its max", _variable_bounds),
    Rule("variable-discretization", ERROR, "a discretization of 0 or less", _variable_discretization),
    Rule("resource-bounds", ERROR, "a resource whose min is not below its max", _resource_bounds),
    Rule("resource-initial-below-min", ERROR, "a resource starting below its min", _resource_initial_below_min),
    Rule("resource-initial-above-max", WARNING, "a resource starting above its max", _resource_initial_above_max),
    Rule("action-window", WARNING, "an action whose validity window is empty or lies beyond the horizon",
         _action_window),
    Rule("transition-window", WARNING, "a transition with a validity window, which is not applied",
         _transition_window),
    Rule("duplicate-name", WARNING, "two actions or two transitions with the same name", _duplicate_name),
    Rule("local-limits", ERROR, "more variables or a longer horizon than local runs allow", _local_limits),
    Rule("budget-resource-mismatch", WARNING,
         "the budget is resolved from one resource while an action's futures cost is charged in another",
         _budget_resource_mismatch),
    Rule("cost-unlimited-resource", NOTE, "a cost on a resource that the budget never limits",
         _cost_unlimited_resource),
)

_READER_MESSAGE = re.compile(r"(?s)^Invalid schema: (.*) at line (\d+) column (\d+)$")
BOM = "\ufeff"


def strip_bom(text: str) -> Tuple[str, bool]:
    """The text without a leading byte-order mark, and whether it had one."""
    return (text[1:], True) if text.startswith(BOM) else (text, False)


def char_column(source_line: str, byte_column: int) -> int:
    """The column (from 1, in characters) of a column the reader counts in bytes."""
    return len(source_line.encode("utf-8")[:max(byte_column - 1, 0)].decode("utf-8", "ignore")) + 1


def reader_finding(text: str, message: str) -> Finding:
    """The finding for the engine reader's message about ``text``, placed at its line and column."""
    match = _READER_MESSAGE.match(message)
    if not match:
        return Finding("reader-error", ERROR, "", message.replace("Invalid schema: ", "", 1))
    line = int(match.group(2))
    lines = text.splitlines()
    source = lines[line - 1] if 0 < line <= len(lines) else None
    column = char_column(source, int(match.group(3))) if source is not None else int(match.group(3))
    return Finding("reader-error", ERROR, "", match.group(1), line, column, source)


def _reader_finding(text: str) -> Optional[Finding]:
    """The engine reader's complaint about ``text``, with its position."""
    import quorlin  # the engine's own reader decides what is readable

    try:
        quorlin.QuorlinSession(text)
    except ValueError as exc:
        return reader_finding(text, str(exc))
    return None


def _follows_from(finding: Finding, errors: Sequence[Finding]) -> bool:
    """A warning or note at or below the path of an error: a consequence already reported."""
    for error in errors:
        if error.rule == "local-limits" or not error.path:
            continue
        if finding.path == error.path or finding.path.startswith((error.path + ".", error.path + "[")):
            return True
    return False


def check_scenario(text: str) -> List[Finding]:
    """Every finding for the scenario ``text``, rule by rule in table order,
    each with its line and column (from 1, in characters).

    A leading byte-order mark is skipped with a warning. A reader error is the
    only other finding when the text cannot be read. A warning that follows
    from an error already reported at the same place is left out.
    """
    text, had_bom = strip_bom(text)
    bom = [Finding("byte-order-mark", WARNING, "", "the file starts with a byte-order mark (U+FEFF); "
                   "it is skipped, but other JSON readers may refuse it", 1, 1)] if had_bom else []
    refused = _reader_finding(text)
    if refused is not None:
        return bom + [refused]
    unknown: List[Tuple[str, str, Tuple[str, ...]]] = []
    data = _normalise(json.loads(text), "VibeSchema", "", unknown)
    scenario = _Scenario(data, unknown)
    found = [Finding(rule.id, rule.severity, path, message)
             for rule in RULES if rule.find is not None for path, message in rule.find(scenario)]
    errors = [f for f in found if f.severity == ERROR]
    found = [f for f in found if f.severity == ERROR or not _follows_from(f, errors)]
    positions = PositionMap(text)
    placed = []
    for f in found:
        line, column = positions.find(f.path)
        placed.append(f._replace(line=line, column=column))
    return bom + placed


#: The parts of a scenario each rule reads (a key, or a key and a field of its records); a rule not
#: listed reads every part.
READS: Dict[str, Tuple[str, ...]] = {
    "condition-syntax": ("actions.preconditions", "transitions.condition"),
    "condition-unknown-variable": ("actions.preconditions", "transitions.condition", "variables"),
    "trigger-without-condition": ("transitions",),
    "goal-unknown-variable": ("goal", "variables"),
    "goal-without-conditions": ("goal",),
    "effect-unknown-variable": ("actions.effects", "transitions.effects", "variables"),
    "effect-operand": ("actions.effects", "transitions.effects", "variables"),
    "cost-unknown-resource": ("actions.cost", "resources"),
    "cost-negative": ("actions.cost",),
    "constraint-unknown-variable": ("constraints", "variables"),
    "variable-initial-out-of-bounds": ("variables",),
    "variable-bounds": ("variables",),
    "variable-discretization": ("variables",),
    "resource-bounds": ("resources",),
    "resource-initial-below-min": ("resources",),
    "resource-initial-above-max": ("resources",),
    "action-window": ("actions.valid_from", "actions.valid_until", "actions.name", "time"),
    "transition-window": ("transitions",),
    "duplicate-name": ("actions.name", "transitions.name"),
    "local-limits": ("variables", "time"),
    "budget-resource-mismatch": ("actions.cost", "actions.name", "resources", "time"),
    "cost-unlimited-resource": ("actions.cost", "actions.name", "resources", "time"),
}


def rules_reading(paths: Iterable[Sequence[str]]) -> FrozenSet[str]:
    """The rules whose findings can change when the values at ``paths`` change.

    A path is given by its member names (its list indices left out):
    ``("actions", "cost", "fuel")`` for ``actions[0].cost.fuel``.
    """
    changed = [tuple(path) for path in paths]

    def touches(part: str) -> bool:
        names = tuple(part.split("."))
        return any(path[:len(names)] == names or names[:len(path)] == path for path in changed)

    return frozenset(rule.id for rule in RULES if rule.find is not None
                     and (rule.id not in READS or any(map(touches, READS[rule.id]))))


def without_followers(found: Sequence[Finding]) -> List[Finding]:
    """The findings but the warnings that follow from an error reported at the same place."""
    errors = [f for f in found if f.severity == ERROR]
    return [f for f in found if f.severity == ERROR or not _follows_from(f, errors)]


def check_document(data: Any, memo: Optional[Memo] = None, only: Optional[Collection[str]] = None
                   ) -> Tuple[List[Finding], Budget]:
    """The findings of an already decoded scenario, without their positions, and its resolved budget.

    What a study runs for every point: the rules of ``check_scenario`` (the
    reader's own refusals aside), at a fraction of its cost; ``only`` names
    the rules to run (``rules_reading`` says which a change can affect). Give the same
    ``memo`` (a dict) to scenarios that share unchanged parts, as the points
    of a study do, and those parts are read once.
    """
    unknown: Unknown = []
    scenario = _Scenario(_normalise(data, "VibeSchema", "", unknown, memo), unknown)
    found = [Finding(rule.id, rule.severity, path, message)
             for rule in RULES if rule.find is not None and (only is None or rule.id in only)
             for path, message in rule.find(scenario)]
    return without_followers(found), _resolve_budget(scenario)


def count_findings(findings: Sequence[Finding]) -> str:
    """"1 error, 2 warnings" (and the notes, when there are some)."""
    errors = sum(f.severity == ERROR for f in findings)
    warnings = sum(f.severity == WARNING for f in findings)
    notes = len(findings) - errors - warnings
    text = f"{errors} error{'s' if errors != 1 else ''}, {warnings} warning{'s' if warnings != 1 else ''}"
    return text + (f", {notes} note{'s' if notes != 1 else ''}" if notes else "")


def format_finding(f: Finding, source_name: str) -> List[str]:
    """One finding as ``FILE:LINE:COLUMN: severity[rule] path: message``, and
    for a reader error its source line with a caret under the column."""
    where = f" {one_line(f.path)}:" if f.path else ""
    position = f":{f.line}:{f.column}" if f.line is not None else ""
    # Names and values come from the file: their control characters are shown escaped.
    out = [one_line(f"{source_name}{position}: {f.severity}[{f.rule}]") + f"{where} {one_line(f.message)}"]
    if f.source_line is not None and f.column is not None:
        gutter = f"{f.line:>5} | "
        source = f.source_line.expandtabs(1)
        before = one_line(source[:f.column - 1])
        out.append(gutter + before + one_line(source[f.column - 1:]))
        out.append(" " * (len(gutter) - 2) + "| " + " " * len(before) + "^")
    return out


def format_findings(findings: Sequence[Finding], source_name: str) -> str:
    """Findings as text for a terminal, the reader error with a caret under its column."""
    out: List[str] = []
    for f in findings:
        out.extend(format_finding(f, source_name))
    if findings:
        out.append(count_findings(findings))
    else:
        out.append(f"{source_name}: no problems found")
    return "\n".join(out)
