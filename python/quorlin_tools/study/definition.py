"""What a study varies: JSON paths into the scenario, their values, the design.

A varied input names a value of the scenario by the JSON path that
``quorlin check`` prints (``resources.fuel.initial``, ``actions[1].cost.money``,
``time.horizon``, ``goal.conditions[0].value`` ...) or is the special name
``budget``, the budget argument of the run. Its values are written as

- a list ``4,6,8`` (numbers, or texts such as ``hard,soft`` where the place
  holds a text),
- an inclusive range ``4:12`` (step 1) or ``0:20:2.5`` (the last value is the
  last step that does not pass the end),
- a continuous range ``2.5..9`` (sampled designs only).

The design is ``grid`` (every combination, the first input varying slowest) or
``lhs`` (a Latin hypercube of ``samples`` points drawn with ``seed``; the same
definition always gives the same points).

Everything here is checked before anything runs; a mistake raises
``StudyDefinitionError`` whose message names the path.
"""

from __future__ import annotations

import json
import math
import random
import re
from decimal import Decimal, DecimalException, Inexact, InvalidOperation, Rounded, localcontext
from typing import Any, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple, Union

__all__ = ["StudyDefinitionError", "Varied", "StudyDefinition", "parse_path", "format_path",
           "parse_vary", "load_definition_file", "MAX_POINTS"]

#: The most points one study may hold (its file keeps one row per point).
MAX_POINTS = 10_000_000
#: Designs whose points are the combinations of a grid: ``threshold`` and ``refine`` run only some of them,
#: chosen by their search (kept in the definition as ``search``), and number them as the grid does.
GRID_DESIGNS = ("grid", "threshold", "refine")

BUDGET = "budget"
#: The path of an outcome given as a Python function (kept in the study file by name only).
PYTHON = "(python)"


class StudyDefinitionError(ValueError):
    """A study definition that cannot run: the message names the path or option."""


# ---------------------------------------------------------------------------
# The scenario's layout: for each record, its keys and what each holds.
# Leaf kinds: "f64", "uint", "i32", "string", "any" (a variable's initial
# value), "effect" (a number or a text), ("enum", texts).

_ENUMS = {
    "TimeMode": ("discrete",),
    "VariableType": ("float", "int", "bool"),
    "EffectOp": ("add", "set", "multiply", "decrement", "affine"),
    "TransitionType": ("recurring", "triggered"),
    "ConstraintType": ("threshold", "non_negative", "forbidden_zone"),
    "ConstraintMode": ("hard", "soft"),
    "ComparisonOperator": ("eq", "gt", "lt", "gte", "lte"),
    "GoalType": ("threshold", "reach_state", "composite"),
    "AgentRole": ("defender", "attacker", "neutral"),
    "OmegaAbsTag": ("defined", "unbounded", "degenerate"),
}

Kind = Union[str, Tuple[str, ...]]


def _enum(name: str) -> Tuple[str, str]:
    return ("enum", name)


def _one(record: str) -> Tuple[str, str]:
    return ("one", record)


def _map(item: Any) -> Tuple[str, Any]:
    return ("map", item)


def _list(item: Any) -> Tuple[str, Any]:
    return ("list", item)


_RECORDS: Dict[str, Dict[str, Any]] = {
    "VibeSchema": {"version": "string", "metadata": _one("Metadata"), "time": _one("TimeConfig"),
                   "resources": _map(_one("ResourceDefinition")), "variables": _map(_one("VariableDefinition")),
                   "actions": _list(_one("ActionDefinition")), "transitions": _list(_one("TransitionDefinition")),
                   "constraints": _list(_one("ConstraintDefinition")), "goal": _one("GoalDefinition"),
                   "theorem_inputs": _one("TheoremInputs"), "volume_metrics": _one("VolumeMetrics")},
    "Metadata": {"name": "string", "description": "string"},
    "TimeConfig": {"type": _enum("TimeMode"), "horizon": "uint"},
    "ResourceDefinition": {"initial": "f64", "min": "f64", "max": "f64"},
    "VariableDefinition": {"type": _enum("VariableType"), "initial": "any", "min": "f64", "max": "f64",
                           "discretization": "f64"},
    "ActionDefinition": {"name": "string", "cost": _map("f64"), "effects": _map(_one("Effect")),
                         "preconditions": _list("string"), "valid_from": "uint", "valid_until": "uint"},
    "Effect": {"op": _enum("EffectOp"), "value": "effect"},
    "TransitionDefinition": {"name": "string", "type": _enum("TransitionType"), "priority": "i32",
                             "condition": "string", "effects": _map(_one("Effect")), "valid_from": "uint",
                             "valid_until": "uint"},
    "ConstraintDefinition": {"type": _enum("ConstraintType"), "mode": _enum("ConstraintMode"), "variable": "string",
                             "operator": _enum("ComparisonOperator"), "value": "f64"},
    "GoalDefinition": {"type": _enum("GoalType"), "conditions": _list(_one("GoalCondition"))},
    "GoalCondition": {"variable": "string", "operator": _enum("ComparisonOperator"), "value": "f64"},
    "TheoremInputs": {"agents": _list(_one("AgentScenario")), "critical_epsilon": "f64",
                      "discovery_events": _list(_one("DiscoveryEventInput")),
                      "composition_subsystems": _list(_one("CompositionSubsystemInput")),
                      "risk_profile": _one("RiskProfile"), "coupling_gamma": "f64", "reinforcement_beta": "f64"},
    "AgentScenario": {"id": "string", "budget": "f64", "consumed_states": _list("string"),
                      "attacker_strength": "f64", "role": _enum("AgentRole")},
    "DiscoveryEventInput": {"time": "uint", "new_states": _list("string"),
                            "new_edges": _list(_one("DiscoveryEdgeInput"))},
    "DiscoveryEdgeInput": {"from": "string", "to": "string", "cost": "f64"},
    "CompositionSubsystemInput": {"name": "string", "volume": "f64", "thickness": "f64", "kappa": "f64"},
    "RiskProfile": {"cost_fp": "f64", "cost_fn": "f64"},
    "VolumeMetrics": {"omega_rel": "f64", "omega_abs": _one("OmegaAbs"), "scale_base": "f64",
                      "total_possible_states": "f64", "total_box_volume": "f64", "bounded_dims": "uint",
                      "total_dims": "uint"},
    "OmegaAbs": {"type": _enum("OmegaAbsTag"), "value": "f64"},
}

_KIND_NAMES = {"f64": "a number", "uint": "a whole number of 0 or more", "i32": "a whole number",
               "string": "a text", "any": "a number, true, false or a text", "effect": "a number or a text"}
_I32 = (-2 ** 31, 2 ** 31 - 1)
_UINT_MAX = 2 ** 64 - 1
#: The whole numbers a study file can hold (SQLite's INTEGER).
STORABLE_INTEGERS = (-2 ** 63, 2 ** 63 - 1)

# ---------------------------------------------------------------------------
# Paths


_PATH_TOKEN = re.compile(r'\.?([A-Za-z_][A-Za-z0-9_]*)|\[(\d+)\]|\[("(?:[^"\\]|\\.)*")\]')
_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")


def parse_path(path: str) -> List[Union[str, int]]:
    """``actions[1].cost["fuel tank"]`` -> ['actions', 1, 'cost', 'fuel tank']."""
    steps: List[Union[str, int]] = []
    at = 0
    while at < len(path):
        match = _PATH_TOKEN.match(path, at)
        if match is None or (at == 0 and path.startswith(".")) or (at > 0 and match.group(1) is not None
                                                                    and path[at] != "."):
            raise StudyDefinitionError(f"{path}: not a path (write it as `quorlin check` prints it, "
                                       "e.g. resources.fuel.initial or actions[1].cost.money)")
        name, index, quoted = match.groups()
        steps.append(name if name is not None else int(index) if index is not None else json.loads(quoted))
        at = match.end()
    if not steps:
        raise StudyDefinitionError("an empty path (write PATH=VALUES, e.g. resources.fuel.initial=4:12)")
    return steps


def format_path(steps: Sequence[Union[str, int]]) -> str:
    out = ""
    for step in steps:
        if isinstance(step, int):
            out += f"[{step}]"
        elif _IDENTIFIER.match(step):
            out += f".{step}" if out else step
        else:
            out += f"[{json.dumps(step, ensure_ascii=False)}]"
    return out


def _resolve(scenario: Mapping[str, Any], path: str) -> Kind:
    """The kind of value the path names in ``scenario``; raises when it names none."""
    steps = parse_path(path)
    shape: Any = _one("VibeSchema")
    node: Any = scenario
    walked: List[Union[str, int]] = []
    for i, step in enumerate(steps):
        last = i == len(steps) - 1
        where = format_path(walked) or "the scenario"
        if isinstance(shape, str) or (isinstance(shape, tuple) and shape[0] == "enum"):
            raise StudyDefinitionError(f"{path}: {where} holds a value, not a record")
        form, inner = shape
        if form == "one":
            if not isinstance(step, str) or step not in _RECORDS[inner]:
                keys = ", ".join(_RECORDS[inner])
                raise StudyDefinitionError(f"{path}: {where} has no key {format_path([step]).lstrip('.')!r} "
                                           f"(its keys: {keys})")
            shape = _RECORDS[inner][step]
        elif form == "map":
            if not isinstance(step, str):
                raise StudyDefinitionError(f"{path}: {where} is a map of names, not a list")
            shape = inner
        else:  # list
            if not isinstance(step, int):
                raise StudyDefinitionError(f"{path}: {where} is a list; index it as {where}[0]")
            shape = inner
        present = isinstance(node, dict) and step in node if isinstance(step, str) else (
            isinstance(node, list) and step < len(node))
        walked.append(step)
        if present:
            node = node[step]
            if node is None and not last:
                raise StudyDefinitionError(f"{path}: {format_path(walked)} is null in the scenario")
            continue
        # Absent: a record's own key may be set when its record exists; a map entry only for
        # names the scenario defines elsewhere (a cost on a declared resource); a list item never.
        if form == "list":
            count = len(node) if isinstance(node, list) else 0
            raise StudyDefinitionError(f"{path}: the scenario has {count} item{'s' if count != 1 else ''} in "
                                       f"{where}, so there is no [{step}]")
        if form == "map":
            if last and where.endswith(".cost") and step in (scenario.get("resources") or {}):
                break
            names = list(node) if isinstance(node, dict) else []
            raise StudyDefinitionError(f"{path}: the scenario has no {step!r} in {where}{_suggest(str(step), names)}")
        if not last:
            raise StudyDefinitionError(f"{path}: {format_path(walked)} is not set in the scenario")
    if isinstance(shape, tuple) and shape[0] != "enum":
        raise StudyDefinitionError(f"{path}: names a {'list' if shape[0] == 'list' else 'record'}, "
                                   "not a single value")
    kind: Kind = shape
    return kind


def _suggest(name: str, known: Sequence[str]) -> str:
    import difflib

    close = difflib.get_close_matches(name, list(known), n=1, cutoff=0.6)
    return f"; did you mean {close[0]!r}?" if close else ""


def _enum_texts(kind: Kind) -> Optional[Tuple[str, ...]]:
    if isinstance(kind, tuple) and kind[0] == "enum":
        return _ENUMS[kind[1]]
    return None


def _describe(kind: Kind) -> str:
    texts = _enum_texts(kind)
    if texts is not None:
        return "one of " + ", ".join(texts)
    return _KIND_NAMES[kind]  # type: ignore[index]


def _unstorable(value: Any) -> Optional[str]:
    """Why ``value`` cannot be kept in a study file's column, or None when it can."""
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        low, high = STORABLE_INTEGERS
        if low <= value <= high:
            return None
        return f"{_short(value)} cannot be stored: a study file holds whole numbers from {low} to {high}"
    if isinstance(value, float):
        return None if math.isfinite(value) else f"{_short(value)} cannot be stored: give a finite number"
    if isinstance(value, str):
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            return f"{_short(value)} cannot be stored: the text holds an unpaired surrogate (\\ud800 to \\udfff)"
        return None
    return (f"{_short(value)} cannot be stored: a value is a number, true, false or a text, "
            f"not {'null' if value is None else 'a list' if isinstance(value, list) else 'an object' if isinstance(value, dict) else type(value).__name__}")


_BEYOND = "beyond the numbers a study can hold (magnitudes from about 2.2e-308 to 1.8e308, and 0)"


def _nonzero(text: str) -> bool:
    """Whether a number literal has a digit other than 0 before its exponent."""
    return any(c in "123456789" for c in re.split("[eE]", text.strip())[0])


def _short(value: Any, most: int = 40) -> str:
    """A value as a message shows it: JSON, cut to ``most`` characters, control characters escaped."""
    if isinstance(value, int) and not isinstance(value, bool) and abs(value) >= 10 ** 30:
        try:
            return f"{float(value):.6g}"
        except OverflowError:
            return f"a whole number of about {int(value.bit_length() * 0.30103) + 1} digits"
    try:
        text = json.dumps(value)  # escapes control characters
    except (TypeError, ValueError):
        text = repr(value)
    return text if len(text) <= most else text[:most - 1] + "…"


def _fits(value: Any, kind: Kind) -> Any:
    """``value`` converted for its place, or raises ``ValueError``."""
    try:
        return _fits_checked(value, kind)
    except OverflowError:  # a whole number beyond any float, on a numeric place
        raise ValueError from None


def _fits_checked(value: Any, kind: Kind) -> Any:
    texts = _enum_texts(kind)
    if texts is not None:
        if value in texts:
            return value
        raise ValueError
    is_number = isinstance(value, (int, float)) and not isinstance(value, bool)
    if kind == "f64":
        if is_number and math.isfinite(value):
            return value
    elif kind in ("uint", "i32"):
        if is_number and math.isfinite(value) and float(value).is_integer():
            whole = int(value)
            low, high = (0, _UINT_MAX) if kind == "uint" else _I32
            if low <= whole <= high:
                return whole
    elif kind == "string":
        if isinstance(value, str):
            return value
    elif kind == "effect":
        if isinstance(value, str) or (is_number and math.isfinite(value)):
            return value
    elif kind == "any":
        if not is_number or math.isfinite(value):
            return value
    raise ValueError


# ---------------------------------------------------------------------------
# Values

_NUMBER = re.compile(r"[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?\Z")


def _number(text: str) -> Union[int, float]:
    text = text.strip()
    if not _NUMBER.match(text):
        raise ValueError(text)
    if re.match(r"[+-]?\d+\Z", text):
        return int(text)
    return float(text)


def _item(text: str) -> Any:
    """One list item: a number, true/false/null, a JSON string, or else the bare text."""
    text = text.strip()
    if _NUMBER.match(text):
        return _number(text)
    if text in ("true", "false"):
        return text == "true"
    if text.startswith('"'):
        try:
            return json.loads(text)
        except ValueError:
            pass
    return text


def _split_items(path: str, text: str) -> List[str]:
    """A list's items: the text split at its commas, except those inside an item that opens with a double quote
    (a JSON string, where a backslash escapes the next character)."""
    pieces: List[str] = []
    start, quoted, escaped = 0, False, False
    for at, char in enumerate(text):
        if quoted:
            if escaped:
                escaped = False
            elif char == "\\":
                escaped = True
            elif char == '"':
                quoted = False
        elif char == '"' and not text[start:at].strip():
            quoted = True
        elif char == ",":
            pieces.append(text[start:at])
            start = at + 1
    if quoted:
        raise StudyDefinitionError(f"{path}: {_short(text)} opens a quoted text it never closes")
    pieces.append(text[start:])
    return pieces


class Varied:
    """One varied input: its path, the text of its values and what they expand to.

    ``values`` is the tuple of values of a list or range; ``low``/``high`` are
    the ends of a continuous range (then ``values`` is None).
    """

    __slots__ = ("path", "written", "values", "low", "high", "kind")

    def __init__(self, path: str, written: str, values: Optional[Tuple[Any, ...]], low: Optional[float] = None,
                 high: Optional[float] = None, kind: Kind = "f64") -> None:
        self.path, self.written, self.values, self.low, self.high, self.kind = path, written, values, low, high, kind

    @property
    def continuous(self) -> bool:
        return self.values is None

    def __repr__(self) -> str:
        return f"Varied({self.path}={self.written})"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Varied) and (self.path, self.written) == (other.path, other.written)

    def __hash__(self) -> int:
        return hash((self.path, self.written))

    def to_json(self) -> Dict[str, Any]:
        """Stored form: the path, the values (or the range) and the text they were written as."""
        if self.continuous:
            return {"path": self.path, "range": [self.low, self.high], "text": self.written}
        return {"path": self.path, "values": list(self.values or ()), "text": self.written}

    def sample(self, u: float) -> Any:
        """The value at ``u`` in [0, 1): a position in the list, or in the continuous range."""
        if self.values is not None:
            return self.values[min(int(u * len(self.values)), len(self.values) - 1)]
        assert self.low is not None and self.high is not None
        if self.kind in ("uint", "i32"):
            low, high = math.ceil(self.low), math.floor(self.high)
            return min(low + int(u * (high - low + 1)), high)
        return self.low + u * (self.high - self.low)


def _expand_range(path: str, text: str, parts: List[str]) -> Tuple[Any, ...]:
    try:
        decimals = [Decimal(p.strip()) for p in parts]
        if not all(_NUMBER.match(p.strip()) for p in parts):
            raise InvalidOperation
    except InvalidOperation:
        raise StudyDefinitionError(f"{path}: range {text!r} needs numbers, as in 4:12 or 0:20:2.5") from None
    start, end = decimals[0], decimals[1]
    step = decimals[2] if len(decimals) == 3 else Decimal(1)
    # Every end and step must be a number a study can hold: a finite double.
    for d in decimals:
        if not math.isfinite(float(d)) or (d != 0 and float(d) == 0.0):
            raise StudyDefinitionError(f"{path}: range {_short(text)} holds {_short(str(d)).strip(chr(34))}, "
                                       f"{_BEYOND}")
    if step <= 0:
        raise StudyDefinitionError(f"{path}: range {text!r} needs a step above 0")
    if end < start:
        raise StudyDefinitionError(f"{path}: range {text!r} is empty (its end lies below its start)")
    with localcontext() as context:
        context.prec = 60
        context.traps[Inexact] = False
        context.traps[Rounded] = False
        try:
            span = (end - start) / step
        except (DecimalException, ArithmeticError):
            span = Decimal(MAX_POINTS) * 2
        if span >= MAX_POINTS:
            raise StudyDefinitionError(f"{path}: range {_short(text)} has more than {MAX_POINTS} values; "
                                       f"a study holds at most {MAX_POINTS} points")
        count = int(span) + 1
        # Whole numbers stay whole while a study file can hold them as such.
        low, high = STORABLE_INTEGERS
        last = start + (count - 1) * step
        whole = all(d == d.to_integral_value() for d in (start, step)) and low <= start and last <= high
        values = tuple(int(start + i * step) if whole else float(start + i * step) for i in range(count))
    return values


def parse_vary(argument: str, scenario: Mapping[str, Any]) -> Varied:
    """``PATH=VALUES`` checked against ``scenario``."""
    path, equals, text = argument.partition("=")
    path = path.strip()
    if not equals:
        raise StudyDefinitionError(f"{argument}: write PATH=VALUES, e.g. resources.fuel.initial=4:12")
    return make_varied(path, text, scenario)


def make_varied(path: str, written: Union[str, Sequence[Any]], scenario: Mapping[str, Any]) -> Varied:
    """A varied input from its path and its values (the text syntax, or a list of values)."""
    kind: Kind = "f64" if path == BUDGET else _resolve(scenario, path)
    if not isinstance(written, str):
        given = tuple(written)
        values: Optional[Tuple[Any, ...]] = given
        text = ",".join(json.dumps(v, ensure_ascii=False) if isinstance(v, str) else _plain(v) for v in given)
        low = high = None
    else:
        text = written.strip()
        low = high = None
        if not text:
            raise StudyDefinitionError(f"{path}: no values (write e.g. {path}=4,6,8 or {path}=4:12)")
        if ".." in text and "," not in text and not text.startswith('"'):
            ends = text.split("..")
            try:
                if len(ends) != 2:
                    raise ValueError(text)
                low, high = float(_number(ends[0])), float(_number(ends[1]))
            except ValueError:
                raise StudyDefinitionError(f"{path}: continuous range {text!r} needs two numbers, as in 2.5..9") \
                    from None
            if not (math.isfinite(low) and math.isfinite(high) and math.isfinite(high - low)):
                raise StudyDefinitionError(f"{path}: continuous range {_short(text)} reaches beyond the numbers a "
                                           "study can hold (its ends and their distance must stay within ±1.8e308)")
            if high < low:
                raise StudyDefinitionError(f"{path}: continuous range {text!r} is empty (its end lies below its start)")
            if _enum_texts(kind) is not None or kind in ("string",):
                raise StudyDefinitionError(f"{path}: a continuous range needs a numeric place; "
                                           f"{path} holds {_describe(kind)}")
            if kind in ("uint", "i32") and math.ceil(low) > math.floor(high):
                raise StudyDefinitionError(f"{path}: continuous range {text!r} holds no whole number")
            if kind in ("uint", "i32"):
                place_low, place_high = (0, _UINT_MAX) if kind == "uint" else _I32
                store_low, store_high = STORABLE_INTEGERS
                if math.ceil(low) < max(place_low, store_low) or math.floor(high) > min(place_high, store_high):
                    raise StudyDefinitionError(
                        f"{path}: continuous range {_short(text)} leaves the whole numbers this place and a study "
                        f"file can hold ({max(place_low, store_low)} to {min(place_high, store_high)})")
            values = None
        elif ":" in text and "," not in text and not text.startswith('"'):
            parts = text.split(":")
            if len(parts) not in (2, 3):
                raise StudyDefinitionError(f"{path}: range {text!r} is START:END or START:END:STEP")
            values = _expand_range(path, text, parts)
        else:
            pieces = _split_items(path, text)
            values = tuple(_item(piece) for piece in pieces)
            for piece, value in zip(pieces, values):
                if isinstance(value, float) and (not math.isfinite(value) or (value == 0.0 and _nonzero(piece))):
                    raise StudyDefinitionError(f"{path}: {piece.strip()} is {_BEYOND}")
            if any(isinstance(v, str) and not v for v in values):
                raise StudyDefinitionError(f"{path}: {text!r} has an empty item")
    if values is not None:
        if not values:
            raise StudyDefinitionError(f"{path}: no values")
        converted = []
        for value in values:
            try:
                fitted = _fits(value, kind)
            except ValueError:
                why = _unstorable(value)
                if why is not None and not isinstance(value, (list, dict)) and value is not None:
                    raise StudyDefinitionError(f"{path}: {why}") from None
                raise StudyDefinitionError(f"{path}: {_short(value) if not isinstance(value, str) else _plain(value)}"
                                           f" does not fit here; it holds {_describe(kind)}") from None
            why = _unstorable(fitted)
            if why is not None:
                if isinstance(fitted, int) and kind in ("f64", "effect", "any"):
                    why += " (write it as a decimal number, such as 9.3e18)"
                raise StudyDefinitionError(f"{path}: {why}")
            converted.append(fitted)
        values = tuple(converted)
        if len(set(map(_canonical, values))) != len(values):
            raise StudyDefinitionError(f"{path}: a value is given twice in {text!r}")
    return Varied(path, text, values, low, high, kind)


def _plain(value: Any) -> str:
    if isinstance(value, str):
        return repr(value)
    return json.dumps(value)


def _canonical(value: Any) -> Any:
    if type(value) in (int, float):  # the common case, without a JSON text per value (1 and 1.0 stay apart)
        return (type(value) is float, value)
    return json.dumps(value, sort_keys=True)


# ---------------------------------------------------------------------------
# The definition


class StudyDefinition:
    """A base scenario plus its varied inputs and design: everything that fixes the points.

    ``scenario_text`` is kept as given (it goes into the study file);
    ``scenario_name`` is for display and the default file name.
    """

    #: The choices (``--choose``) crossed with the varied inputs; a ``ChoiceDefinition`` has some.
    choose: Tuple[Varied, ...] = ()

    def __init__(self, scenario_text: str, vary: Sequence[Varied], design: str = "grid",
                 samples: Optional[int] = None, seed: int = 0, budget: Optional[float] = None,
                 scenario_name: str = "scenario", outcomes: Optional[Mapping[str, str]] = None,
                 search: Optional[Mapping[str, Any]] = None) -> None:
        self.scenario_text = scenario_text
        self.scenario_name = scenario_name
        self.vary: Tuple[Varied, ...] = tuple(vary)
        self.design = design
        self.samples = samples
        self.seed = seed
        self.budget = budget
        self.scenario: Dict[str, Any] = json.loads(scenario_text)
        #: The study's own outcomes: name -> a path into the report, or PYTHON for a function given from Python.
        self.outcomes: Dict[str, str] = dict(outcomes or {})
        #: What a threshold or refine design searches for (its bad outcome and options); None for the others.
        self.search: Optional[Dict[str, Any]] = dict(search) if search is not None else None
        self._validate()
        self._lhs: Optional[List[Any]] = None

    @classmethod
    def build(cls, scenario_text: str, vary: Union[Mapping[str, Any], Sequence[str]], design: str = "grid",
              samples: Optional[int] = None, seed: int = 0, budget: Optional[float] = None,
              scenario_name: str = "scenario", outcomes: Optional[Mapping[str, str]] = None,
              search: Optional[Mapping[str, Any]] = None) -> "StudyDefinition":
        """From ``PATH=VALUES`` texts or a mapping path -> values (text syntax or a list)."""
        try:
            scenario = json.loads(scenario_text)
        except ValueError as exc:
            raise StudyDefinitionError(f"the scenario is not JSON: {exc}") from None
        if not isinstance(scenario, dict):
            raise StudyDefinitionError("the scenario is not a JSON object")
        if isinstance(vary, Mapping):
            items = [make_varied(str(path), values, scenario) for path, values in vary.items()]
        elif isinstance(vary, str):
            items = [parse_vary(vary, scenario)]
        else:
            items = [parse_vary(argument, scenario) for argument in vary]
        return cls(scenario_text, items, design, samples, seed, budget, scenario_name, outcomes, search)

    def _validate(self) -> None:
        if not self.vary:
            raise StudyDefinitionError("nothing varies: give at least one --vary PATH=VALUES")
        from .outcomes import OutcomeError, check_outcome_name, parse_report_path
        from .rows import OUTCOME_COLUMNS

        for name, path in self.outcomes.items():
            try:
                check_outcome_name(name, ["point", *self.paths, *OUTCOME_COLUMNS])
                if path != PYTHON:
                    parse_report_path(path)
            except OutcomeError as exc:
                raise StudyDefinitionError(f"--outcome {name}={path}: {exc}") from None
        seen = set()
        for v in self.vary:
            if v.path in seen:
                raise StudyDefinitionError(f"{v.path}: varied twice")
            seen.add(v.path)
        if self.budget is not None and BUDGET in seen:
            raise StudyDefinitionError("budget: varied and also given as --budget; give one of them")
        if self.budget is not None and not math.isfinite(self.budget):
            raise StudyDefinitionError("--budget must be a finite number")
        if (self.design in GRID_DESIGNS[1:]) != (self.search is not None):
            raise StudyDefinitionError(f"--design {self.design}: known designs are grid and lhs")
        if self.design in GRID_DESIGNS:
            if self.samples is not None:
                raise StudyDefinitionError("--samples applies to --design lhs only")
            for v in self.vary:
                if v.continuous:
                    raise StudyDefinitionError(f"{v.path}: a continuous range {v.written} needs --design lhs "
                                               f"(a grid needs a list or a stepped range such as 0:20:2.5)")
            total = 1
            for v in self.vary:
                total *= len(v.values or ())
            if total > MAX_POINTS:
                raise StudyDefinitionError(f"the grid has {total} points; a study holds at most {MAX_POINTS} "
                                           f"(narrow a range or use --design lhs)")
        elif self.design == "lhs":
            if self.samples is None:
                raise StudyDefinitionError("--design lhs needs --samples N")
            if isinstance(self.samples, bool) or not isinstance(self.samples, int) or self.samples < 1:
                raise StudyDefinitionError(f"--samples {self.samples}: the design is empty; give 1 or more")
            if self.samples > MAX_POINTS:
                raise StudyDefinitionError(f"--samples {self.samples}: a study holds at most {MAX_POINTS} points")
        else:
            raise StudyDefinitionError(f"--design {self.design}: known designs are grid and lhs")
        if isinstance(self.seed, bool) or not isinstance(self.seed, int):
            raise StudyDefinitionError(f"--seed {self.seed!r}: give a whole number")

    # -- points ----------------------------------------------------------------

    @property
    def paths(self) -> List[str]:
        return [v.path for v in self.vary]

    @property
    def total(self) -> int:
        """The number of points."""
        if self.design == "lhs":
            assert self.samples is not None
            return self.samples
        total = 1
        for v in self.vary:
            total *= len(v.values or ())
        return total

    def point(self, index: int) -> Tuple[Any, ...]:
        """The values of point ``index`` (0-based), one per varied input, in order."""
        if not 0 <= index < self.total:
            raise IndexError(f"point {index} is not in 0..{self.total - 1}")
        if self.design != "lhs":
            values: List[Any] = []
            for v in reversed(self.vary):
                assert v.values is not None
                index, at = divmod(index, len(v.values))
                values.append(v.values[at])
            return tuple(reversed(values))
        strata = self._strata()
        n = self.total
        # Within its stratum a point sits at a fixed, seeded offset (the same for every run).
        out = []
        for d, v in enumerate(self.vary):
            u = (strata[d][index] + _offset(self.seed, d, index)) / n
            out.append(v.sample(u))
        return tuple(out)

    def _strata(self) -> List[Any]:
        if self._lhs is None:
            import array

            rng = random.Random(f"quorlin-lhs:{self.seed}")
            strata = []
            for _ in self.vary:
                order = array.array("l", range(self.total))
                rng.shuffle(order)
                strata.append(order)
            self._lhs = strata
        return self._lhs

    def inputs(self, index: int) -> Dict[str, Any]:
        """Point ``index`` as a mapping path -> value."""
        return dict(zip(self.paths, self.point(index)))

    def rewrite(self, index: int) -> Tuple[str, Optional[float]]:
        """The scenario text and the budget argument of point ``index``."""
        return self.rewrite_values(self.point(index))

    def rewrite_values(self, values: Sequence[Any]) -> Tuple[str, Optional[float]]:
        doc, budget = self.rewrite_document(values)
        return json.dumps(doc, ensure_ascii=False), budget

    def rewrite_document(self, values: Sequence[Any]) -> Tuple[Any, Optional[float]]:
        """The decoded scenario and the budget argument of a point with ``values`` (the base is not changed)."""
        doc: Any = self.scenario
        budget = self.budget
        for v, value in zip(self.vary, values):
            if v.path == BUDGET:
                budget = float(value)
                continue
            doc = _set(doc, parse_path(v.path), value)
        return doc, budget

    # -- storage form ------------------------------------------------------------

    def to_json(self) -> Dict[str, Any]:
        """The definition as stored in the study file (everything that fixes the points)."""
        out: Dict[str, Any] = {"design": self.design, "vary": [v.to_json() for v in self.vary]}
        if self.design == "lhs":
            out["samples"] = self.samples
            out["seed"] = self.seed
        if self.budget is not None:
            out["budget"] = self.budget
        if self.outcomes:
            out["outcomes"] = dict(self.outcomes)
        if self.search is not None:
            out["search"] = dict(self.search)
        return out

    @property
    def outcome_names(self) -> List[str]:
        """The study's own outcome columns, after the standard ones."""
        return list(self.outcomes)

    def extra(self, functions: Optional[Mapping[str, Any]] = None) -> List[Tuple[str, Any]]:
        """(name, function of the decoded report) for each of the study's own outcomes."""
        from .outcomes import parse_report_path

        out = []
        for name, path in self.outcomes.items():
            if path == PYTHON:
                function = (functions or {}).get(name)
                if function is None:
                    raise StudyDefinitionError(f"outcome {name!r} is a Python function: give it again as "
                                               f"outcomes={{{name!r}: function}}")
                out.append((name, function))
            else:
                out.append((name, parse_report_path(path)))
        return out

    def key(self) -> str:
        """What makes two definitions the same study: the values, not how they were written."""
        data = self.to_json()
        data["vary"] = [{k: v for k, v in item.items() if k != "text"} for item in data["vary"]]
        return json.dumps(data, sort_keys=True, ensure_ascii=False)

    @classmethod
    def from_json(cls, data: Mapping[str, Any], scenario_text: str, scenario_name: str = "scenario") \
            -> "StudyDefinition":
        if data.get("choose"):
            from .choices import ChoiceDefinition

            return ChoiceDefinition.from_json(data, scenario_text, scenario_name)
        scenario = json.loads(scenario_text)
        vary = []
        for item in data["vary"]:
            if "range" in item:
                low, high = item["range"]
                varied = make_varied(item["path"], f"{_plain(low)}..{_plain(high)}", scenario)
            else:
                varied = make_varied(item["path"], item["values"], scenario)
            varied.written = item.get("text", varied.written)
            vary.append(varied)
        return cls(scenario_text, vary, data.get("design", "grid"), data.get("samples"), data.get("seed", 0),
                   data.get("budget"), scenario_name, data.get("outcomes"), data.get("search"))

    def describe(self) -> str:
        """One line, e.g. ``grid of 27 points: resources.fuel.initial=4:12, budget=4,6,8``."""
        varied = ", ".join(f"{v.path}={v.written}" for v in self.vary)
        if self.design == "lhs":
            return f"Latin hypercube of {self.total} points (seed {self.seed}): {varied}"
        if self.design in GRID_DESIGNS[1:]:
            return f"{self.design} over a grid of {self.total} points: {varied}"
        return f"grid of {self.total} points: {varied}"

    def grid_index(self, at: Sequence[int]) -> int:
        """The point number of the grid combination whose value indices are ``at`` (one per input, in order)."""
        index = 0
        for v, i in zip(self.vary, at):
            index = index * len(v.values or ()) + i
        return index


def _offset(seed: int, dimension: int, index: int) -> float:
    """A reproducible number in [0, 1) for one point and input (a hash, so no state is kept)."""
    x = (seed * 0x9E3779B97F4A7C15 + dimension * 0xBF58476D1CE4E5B9 + index * 0x94D049BB133111EB) & (2 ** 64 - 1)
    x ^= x >> 30
    x = (x * 0xBF58476D1CE4E5B9) & (2 ** 64 - 1)
    x ^= x >> 27
    x = (x * 0x94D049BB133111EB) & (2 ** 64 - 1)
    x ^= x >> 31
    return (x >> 11) / float(2 ** 53)


def _set(node: Any, steps: Sequence[Union[str, int]], value: Any) -> Any:
    """A copy of ``node`` with the value at ``steps`` replaced; only the containers on the path are copied."""
    if not steps:
        return value
    head, rest = steps[0], steps[1:]
    if isinstance(node, list):
        copy_list = list(node)
        copy_list[head] = _set(node[head], rest, value)  # type: ignore[index]
        return copy_list
    copy_dict = dict(node)
    copy_dict[head] = _set(node.get(head), rest, value)
    return copy_dict


def load_definition_file(path: str) -> Dict[str, Any]:
    """Reads a study file in JSON (``quorlin study --file``): the fields as given, checked for shape.

    Keys: ``scenario`` (a file, relative to the study file) or ``example``,
    ``vary`` (an object: path -> values as text or a list), and optionally
    ``design``, ``samples``, ``seed``, ``budget``, ``outcomes`` (an object:
    name -> a path into the report), ``choose`` (an object: path -> values,
    the choices crossed with the varied inputs).
    """
    import os

    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except OSError as exc:
        raise StudyDefinitionError(f"cannot read {path}: {exc.strerror or exc}") from None
    except ValueError as exc:
        raise StudyDefinitionError(f"{path}: not JSON: {exc}") from None
    if not isinstance(data, dict):
        raise StudyDefinitionError(f"{path}: a study file is a JSON object")
    known = {"scenario", "example", "vary", "design", "samples", "seed", "budget", "outcomes", "$schema",
             "description", "choose"}
    for key in data:
        if key not in known:
            raise StudyDefinitionError(f"{path}: unknown key {key!r} (known: {', '.join(sorted(known))})")
    vary = data.get("vary")
    if not isinstance(vary, dict) or not vary:
        raise StudyDefinitionError(f"{path}: vary: an object of path -> values, e.g. "
                                   '{"resources.fuel.initial": "4:12"}')
    for key, values in vary.items():
        if not isinstance(values, (str, list)):
            raise StudyDefinitionError(f"{path}: vary.{key}: give the values as text (\"4:12\") or a list")
    choose = data.get("choose", {})
    if not isinstance(choose, dict) or not all(isinstance(v, (str, list)) for v in choose.values()):
        raise StudyDefinitionError(f"{path}: choose: an object of path -> values as text or a list, e.g. "
                                   '{"actions": ["road", "ferry"]}')
    checks = {"scenario": str, "example": str, "design": str}
    for key, kind in checks.items():
        if key in data and not isinstance(data[key], kind):
            raise StudyDefinitionError(f"{path}: {key}: expected a text")
    for key in ("samples", "seed"):
        if key in data and (isinstance(data[key], bool) or not isinstance(data[key], int)):
            raise StudyDefinitionError(f"{path}: {key}: expected a whole number")
    if "budget" in data and (isinstance(data["budget"], bool) or not isinstance(data["budget"], (int, float))):
        raise StudyDefinitionError(f"{path}: budget: expected a number")
    outcomes = data.get("outcomes", {})
    if not isinstance(outcomes, dict) or not all(isinstance(v, str) for v in outcomes.values()):
        raise StudyDefinitionError(f"{path}: outcomes: an object of name -> report path, e.g. "
                                   '{"last_futures": "timeline[-1].future_width"}')
    if "scenario" in data and not os.path.isabs(data["scenario"]):
        data["scenario"] = os.path.join(os.path.dirname(os.path.abspath(path)), data["scenario"])
    return data


def iter_points(definition: StudyDefinition, skip: Optional[bytearray] = None) -> Iterator[int]:
    """Point indices in order, leaving out those marked in ``skip``."""
    for index in range(definition.total):
        if skip is None or not skip[index]:
            yield index
