"""Typed, read-only view of a report returned by ``quorlin.simulate_local``.

``load_report`` turns the JSON text (or an already decoded dict) into
dataclasses whose fields carry the report's member names, so editors complete
``report.timeline[0].future_width``. Numbers that the engine could not write
(not finite) arrive as JSON null; a field typed ``float`` then holds ``nan``,
a field typed ``Optional[float]`` holds ``None``.
"""

from __future__ import annotations

import dataclasses
import json
import math
import sys
from typing import Any, Dict, List, Mapping, Optional, Tuple, Union

from ..shared import hooks
from ..shared.text import loads_answering_signals

__all__ = [
    "ReportFormatError", "first_goal_loss", "OmegaAbs", "TimelineStep", "Alert", "ErrorBounds", "PhaseDistribution",
    "RecommendedPath", "VolumeMetrics", "AuditSample", "StrategicAuditLog", "DeadZone",
    "SearchOptimization", "SensitivityReport", "ImpossibilityProof", "ParetoAnalysis", "AgentReport",
    "CompetitiveAnalysis", "NashEquilibrium", "SystemAllocation", "AdversarialAllocation",
    "MultiAgentAnalysis", "DominanceFrontier", "RankedTransition", "CriticalDecisions",
    "SurvivalPolicy", "DynamicEvolution", "CompositionAnalysis", "MonotonicityReport",
    "PersistenceReport", "CollapseRateReport", "InformationValueReport", "IrreversibilityReport",
    "ConditionalReachability", "ActiveConstraintReport", "PreMortem", "CollapseChronicle",
    "PostMortem", "Intervention", "Narrative", "RunInput", "Report", "load_report", "run_input_of",
]


class ReportFormatError(ValueError):
    """The text is not a report: names the JSON path of the first bad member."""


@dataclasses.dataclass(frozen=True)
class OmegaAbs:
    type: str
    value: Optional[float] = None


@dataclasses.dataclass(frozen=True)
class TimelineStep:
    t: int
    future_width: int
    omega_rel: float
    omega_abs: OmegaAbs
    thickness: float
    risk_spike: float
    goal_distance: float
    is_on_recommended_path: bool
    optionality: float
    kappa: float
    entropy: float
    goal_omega_abs: OmegaAbs
    goal_entropy: float
    confidence: float
    epsilon: float
    dominant_root_cause: Optional[str]
    status: str
    active_constraints: int
    local_dimension: int
    phase_transition: bool
    minimum_collapse_perturbation: float
    directional_margin: float
    anisotropy_ratio: float
    trajectory_pressure: float
    cumulative_pressure: float
    adversarial_pressure: float
    reinforcement: float
    coupling_loss: float
    is_pnr: bool
    goal_future_width: int
    contraction_rate: float
    unified_collapse_risk: float
    collapse_pattern: str
    anisotropy_velocity: float
    phase_classification: str
    kappa_over_h: float
    pi_net: float
    is_corridor: bool


@dataclasses.dataclass(frozen=True)
class Alert:
    code: str
    severity: str
    message: str
    detail: Optional[str] = None
    theorem: Optional[str] = None
    type: Optional[str] = None


@dataclasses.dataclass(frozen=True)
class ErrorBounds:
    epsilon: float
    confidence: float


@dataclasses.dataclass(frozen=True)
class PhaseDistribution:
    safe_steps: int
    warning_steps: int
    critical_steps: int
    collapsed_steps: int
    danger_fraction: float


@dataclasses.dataclass(frozen=True)
class RecommendedPath:
    states: List[str]
    bottleneck_future_width: float
    total_cost: float
    reaches_goal: bool
    optimality_gap: float
    relative_gap: float
    confidence_lower_bound: float


@dataclasses.dataclass(frozen=True)
class VolumeMetrics:
    omega_rel: float
    omega_abs: OmegaAbs
    total_possible_states: float
    total_box_volume: float
    bounded_dims: int
    total_dims: int
    scale_base: Optional[float] = None


@dataclasses.dataclass(frozen=True)
class AuditSample:
    branch_id: str
    step: int
    reason: str
    theorem: str
    violation_magnitude: float


@dataclasses.dataclass(frozen=True)
class StrategicAuditLog:
    total_evaluated: int
    total_pruned: int
    theoretical_space: int
    structurally_unreachable: int
    samples: List[AuditSample]


@dataclasses.dataclass(frozen=True)
class DeadZone:
    variable: str
    threshold: float
    operator: str
    impact: str


@dataclasses.dataclass(frozen=True)
class SearchOptimization:
    safe_corridors: List[str]
    dead_zones: List[DeadZone]
    compute_saving_estimate: str


@dataclasses.dataclass(frozen=True)
class SensitivityReport:
    primary_culprits: Dict[str, int]
    mean_thickness: float
    peak_fragility: float
    max_anisotropy: float
    total_pruned: int
    variable_elasticity: Dict[str, float]
    mean_contraction_rate: float


@dataclasses.dataclass(frozen=True)
class ImpossibilityProof:
    omega_before: int
    omega_after: int
    collapse_step: int
    reproducible: bool
    structural_sink: bool
    closing_state: Optional[str] = None
    dominant_constraint: Optional[str] = None


@dataclasses.dataclass(frozen=True)
class ParetoAnalysis:
    resource_order: List[str]
    budget: List[float]
    scalar_reducible: bool
    reachable_states: List[str]
    scalar_direction: Optional[List[float]] = None


@dataclasses.dataclass(frozen=True)
class AgentReport:
    agent_id: str
    solo_optionality: int
    conditional_optionality: int
    optionality_loss: int
    interfering_agents: List[str]


@dataclasses.dataclass(frozen=True)
class CompetitiveAnalysis:
    kappa_unperturbed: float
    kappa_competitive_bound: float
    adversarial_premium: float
    tau_star: float
    chebyshev_center: List[float]
    chebyshev_radius: float


@dataclasses.dataclass(frozen=True)
class NashEquilibrium:
    converged: bool
    iterations: int
    agent_optionalities: List[int]
    nash_optionality_sum: int
    cooperation_deficit: float


@dataclasses.dataclass(frozen=True)
class SystemAllocation:
    name: str
    tau_star: float
    kappa_base: float
    attack_budget_assigned: float
    kappa_with_attack: float
    survives: bool


@dataclasses.dataclass(frozen=True)
class AdversarialAllocation:
    system_allocations: List[SystemAllocation]
    collapsed_count: int
    total_kappa_post_attack: float
    pi_unified: float
    attacker_budget_used: float
    attacker_budget_remaining: float


@dataclasses.dataclass(frozen=True)
class MultiAgentAnalysis:
    reports: List[AgentReport]
    competitive: Optional[CompetitiveAnalysis] = None
    nash_equilibrium: Optional[NashEquilibrium] = None
    adversarial_allocation: Optional[AdversarialAllocation] = None


@dataclasses.dataclass(frozen=True)
class DominanceFrontier:
    frontier_size: int
    best_state: Optional[str] = None
    best_cost: Optional[float] = None
    best_optionality: Optional[float] = None


@dataclasses.dataclass(frozen=True)
class RankedTransition:
    state: str
    kappa: float
    impact_ratio: float
    status: str


@dataclasses.dataclass(frozen=True)
class CriticalDecisions:
    epsilon: float
    current_entropy: float
    optimal_threshold: float
    ranked_transitions: List[RankedTransition]


@dataclasses.dataclass(frozen=True)
class SurvivalPolicy:
    regime: str
    recommended_posture: str
    keep_centered: bool
    diversify_actions: bool
    add_resources: bool
    is_corridor_trap: bool
    optimal_threshold: float
    corridor_trap_severity: Optional[str] = None
    corridor_sample_blowup: Optional[float] = None


@dataclasses.dataclass(frozen=True)
class DynamicEvolution:
    discovery_count: int
    total_new_states: int
    total_new_edges: int
    persistence_valid: bool
    discovery_regret: int
    discovery_regret_bound: float


@dataclasses.dataclass(frozen=True)
class CompositionAnalysis:
    subsystem_names: List[str]
    volume_product: float
    min_thickness: float
    coupling_loss: float
    is_pnr: bool
    goal_future_width: int
    goal_entropy: float


@dataclasses.dataclass(frozen=True)
class MonotonicityReport:
    optionality_non_increasing: bool
    monotonicity_violation_count: int
    phase_transition_count: int


@dataclasses.dataclass(frozen=True)
class PersistenceReport:
    point_of_no_return_crossed: bool
    collapse_is_persistent: bool
    collapsed_at: Optional[int] = None


@dataclasses.dataclass(frozen=True)
class CollapseRateReport:
    total_collapse_bits: float
    peak_kappa: float
    terminal_collapse: bool
    goal_omega_density: float
    goal_omega_contraction_rate: float


@dataclasses.dataclass(frozen=True)
class InformationValueReport:
    entropy_start: float
    entropy_end: float
    net_information_value: float
    path_independent: bool


@dataclasses.dataclass(frozen=True)
class IrreversibilityReport:
    unreachable_goal_count: int
    irreversibility_detected: bool
    first_loss_at: Optional[int] = None


@dataclasses.dataclass(frozen=True)
class ConditionalReachability:
    constraint_binding_frequency: Dict[str, float]
    dominant_constraints: List[str]
    estimated_omega_reduction: float


@dataclasses.dataclass(frozen=True)
class ActiveConstraintReport:
    binding_at: Dict[str, List[int]]
    total_binding_events: int
    most_frequent_binding: Optional[str] = None


@dataclasses.dataclass(frozen=True)
class PreMortem:
    initial_futures: int
    capacity_utilization_pct: float
    dominant_variables: List[str]
    binding_constraints_at_start: int
    summary: str


@dataclasses.dataclass(frozen=True)
class CollapseChronicle:
    trajectory: str
    corridor_narrowing_rate: float
    summary: str
    first_warning_at: Optional[int] = None
    first_critical_at: Optional[int] = None
    primary_driver: Optional[str] = None
    steps_until_corridor_trap: Optional[int] = None


@dataclasses.dataclass(frozen=True)
class PostMortem:
    was_inevitable: bool
    recovery_window_existed: bool
    summary: str
    goal_lost_at: Optional[int] = None
    system_collapsed_at: Optional[int] = None
    root_cause: Optional[str] = None


@dataclasses.dataclass(frozen=True)
class Intervention:
    recommended_path_open: bool
    futures_on_best_path: float
    action: str
    intervention_deadline: Optional[int] = None
    highest_leverage_variable: Optional[str] = None


@dataclasses.dataclass(frozen=True)
class Narrative:
    headline: str
    pre_mortem: PreMortem
    collapse_chronicle: CollapseChronicle
    post_mortem: PostMortem
    intervention: Intervention


@dataclasses.dataclass(frozen=True)
class RunInput:
    """What a run was made from: the decoded scenario and the budget given to it
    (None when the engine resolved it from the resources)."""

    scenario: Mapping[str, Any]
    budget: Optional[float] = None

    @property
    def name(self) -> Optional[str]:
        """The scenario's ``metadata.name``, when it has one."""
        metadata = self.scenario.get("metadata")
        name = metadata.get("name") if isinstance(metadata, Mapping) else None
        return name if isinstance(name, str) and name.strip() else None


@dataclasses.dataclass(frozen=True)
class Report:
    """One analysis report. ``raw`` keeps the decoded JSON as it came; ``run_input``
    is what the run was made from, when known (``run_scenario`` and the command
    line set it; a report read back from its JSON text does not have it)."""

    timeline: List[TimelineStep]
    is_approximate: bool
    verdict: str
    recommendation: str
    calculation_mode: str
    trust_level: str
    error_bounds: ErrorBounds
    alerts: List[Alert]
    goal_omega: int
    pruned_futures: int
    capacity_overflow: int
    dominance_pruned: int
    epsilon_star: float
    pi_trajectory: float
    phase_distribution: PhaseDistribution
    point_of_no_return: Optional[int] = None
    goal_reached_at: Optional[int] = None
    recommended_path: Optional[RecommendedPath] = None
    sensitivity_report: Optional[SensitivityReport] = None
    impossibility_proof: Optional[ImpossibilityProof] = None
    pareto_analysis: Optional[ParetoAnalysis] = None
    multi_agent_analysis: Optional[MultiAgentAnalysis] = None
    dominance_frontier: Optional[DominanceFrontier] = None
    critical_decisions: Optional[CriticalDecisions] = None
    survival_policy: Optional[SurvivalPolicy] = None
    dynamic_evolution: Optional[DynamicEvolution] = None
    composition_analysis: Optional[CompositionAnalysis] = None
    monotonicity_report: Optional[MonotonicityReport] = None
    persistence_report: Optional[PersistenceReport] = None
    collapse_rate_report: Optional[CollapseRateReport] = None
    information_value_report: Optional[InformationValueReport] = None
    goal_point_of_no_return: Optional[int] = None
    strategic_audit_log: Optional[StrategicAuditLog] = None
    search_optimization: Optional[SearchOptimization] = None
    volume_metrics: Optional[VolumeMetrics] = None
    irreversibility_report: Optional[IrreversibilityReport] = None
    conditional_reachability: Optional[ConditionalReachability] = None
    active_constraint_report: Optional[ActiveConstraintReport] = None
    narrative: Optional[Narrative] = None
    raw: Dict[str, Any] = dataclasses.field(default_factory=dict, repr=False, compare=False)
    run_input: Optional[RunInput] = dataclasses.field(default=None, repr=False, compare=False)

    @property
    def rejected(self) -> bool:
        """True when the engine refused to analyse the scenario."""
        return self.verdict in ("invalid_schema", "error")

    @property
    def initial_futures(self) -> int:
        return self.timeline[0].future_width if self.timeline else 0

    def to_json(self) -> str:
        """The report as compact JSON text (the decoded members as they came)."""
        return json.dumps(self.raw, separators=(",", ":"), ensure_ascii=False, allow_nan=False)

    def _repr_html_(self) -> str:
        return str(hooks.call("report_html", self))


def first_goal_loss(report: Report) -> Optional[int]:
    """The first step whose goal futures are 0 while futures remain, if any."""
    for step in report.timeline:
        if step.goal_future_width == 0 and step.future_width > 0:
            return step.t
    return None


_HINTS: Dict[type, Dict[str, Any]] = {}


def _hints(cls: type) -> Dict[str, Any]:
    if cls not in _HINTS:
        import typing

        module = sys.modules[cls.__module__]
        _HINTS[cls] = typing.get_type_hints(cls, vars(module))
    return _HINTS[cls]


def _origin(tp: Any) -> Tuple[Any, Tuple[Any, ...]]:
    return getattr(tp, "__origin__", None), getattr(tp, "__args__", ()) or ()


def _convert(value: Any, tp: Any, path: str) -> Any:
    origin, args = _origin(tp)
    if origin is Union:  # Optional[X]
        inner = [a for a in args if a is not type(None)][0]
        return None if value is None else _convert(value, inner, path)
    if tp is float:
        if value is None:
            return math.nan
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise ReportFormatError(f"{path}: expected a number, got {_kind(value)}")
        return float(value)
    if tp is int:
        if isinstance(value, bool) or not isinstance(value, int) or value < 0:
            raise ReportFormatError(f"{path}: expected a count, got {_kind(value)}")
        return value
    if tp is bool:
        if not isinstance(value, bool):
            raise ReportFormatError(f"{path}: expected true or false, got {_kind(value)}")
        return value
    if tp is str:
        if not isinstance(value, str):
            raise ReportFormatError(f"{path}: expected a string, got {_kind(value)}")
        return value
    if tp is Any:
        return value
    if origin in (list, List):
        if not isinstance(value, list):
            raise ReportFormatError(f"{path}: expected an array, got {_kind(value)}")
        return [_convert(v, args[0], f"{path}[{i}]") for i, v in enumerate(value)]
    if origin in (dict, Dict):
        if not isinstance(value, dict):
            raise ReportFormatError(f"{path}: expected an object, got {_kind(value)}")
        return {k: _convert(v, args[1], f"{path}.{k}") for k, v in value.items()}
    if dataclasses.is_dataclass(tp):
        return _record(value, tp, path)
    raise TypeError(f"unsupported field type {tp!r}")  # pragma: no cover


def _kind(value: Any) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, list):
        return "an array"
    return "an object"


def _record(value: Any, cls: type, path: str) -> Any:
    if not isinstance(value, dict):
        raise ReportFormatError(f"{path or 'report'}: expected an object, got {_kind(value)}")
    kwargs: Dict[str, Any] = {}
    for field in dataclasses.fields(cls):
        if field.name in ("raw", "run_input"):
            continue
        member = f"{path}.{field.name}" if path else field.name
        tp = _hints(cls)[field.name]
        if field.name in value:
            kwargs[field.name] = _convert(value[field.name], tp, member)
        elif _origin(tp)[0] is not Union:
            raise ReportFormatError(f"{member}: missing")
    return cls(**kwargs)


def load_report(source: Union[str, bytes, Mapping[str, Any]], run_input: Optional[RunInput] = None) -> Report:
    """Reads a report from its JSON text (or a decoded dict) into typed records;
    ``run_input`` is what the run was made from, when known.

    Raises ``ReportFormatError`` (a ``ValueError``) naming the first member that
    is missing or of the wrong kind; members it does not know are kept in ``raw``.
    """
    if isinstance(source, (str, bytes)):
        try:
            data = loads_answering_signals(source)
        except ValueError as exc:
            raise ReportFormatError(f"not JSON: {exc}") from None
    else:
        data = dict(source)
    report: Report = _record(data, Report, "")
    object.__setattr__(report, "raw", data)
    object.__setattr__(report, "run_input", run_input)
    return report


def run_input_of(scenario_text: str, budget: Optional[float]) -> Optional[RunInput]:
    """The ``RunInput`` of a scenario text (None when the text is no JSON object)."""
    try:
        scenario = json.loads(scenario_text)
    except ValueError:
        return None
    return RunInput(scenario, budget) if isinstance(scenario, dict) else None
