"""simulate_local end to end: local limits, the engine's report documents and
the session's schema left untouched."""

import json
import math

import pytest

import quorlin


def schema(horizon=2, variables=None, goal=None, **extra):
    doc = {
        "version": "1", "metadata": {"name": "climb"}, "time": {"type": "discrete", "horizon": horizon},
        "resources": {"fuel": {"initial": 2, "min": 0}},
        "variables": variables if variables is not None else {
            "x": {"type": "int", "initial": 0, "min": 0, "max": 4, "discretization": 1}},
        "actions": [{"name": "step", "cost": {"fuel": 1}, "effects": {"x": {"op": "add", "value": 1}}}],
        "transitions": [], "constraints": [],
        "goal": {"type": "threshold",
                 "conditions": goal if goal is not None else [{"variable": "x", "operator": "gte", "value": 2}]},
    }
    doc.update(extra)
    return json.dumps(doc)


def many_variables(count):
    return {f"v{i}": {"type": "int", "initial": 0, "min": 0, "max": 2, "discretization": 1} for i in range(count)}


ZERO_PHASES = {"safe_steps": 0, "warning_steps": 0, "critical_steps": 0, "collapsed_steps": 0,
               "danger_fraction": 0.0}
NO_SAVING = "0.0000% of 5.00 theoretical states pruned (0 structurally unreachable, 0 infeasible)"
DEPLETION = {
    "code": "RESOURCE_DEPLETION_RISK", "severity": "warning",
    "message": "Resource `fuel` may deplete within the 2-step horizon (~2 steps).",
    "detail": "Initial 2.00, min 0.00, headroom 2.00. At minimum per-action cost 1.00, `fuel` exhausts in 2 steps "
              "— inside the 2-step horizon. Depletion is invisible to Ω unless `fuel` is linked to a variable "
              "constraint.",
    "theorem": "T9", "type": "resource_depletion",
}


def climb_step(t, omega, omega0, goal, prev_omega, prev_kappa, prev_anisotropy, cumulative):
    """One step of the climb: x in [0, 4] with its centre at 0.5, so the drift
    runs along +x from 0.5 toward the face x <= 4 (r0 = 3.5, κ0 = 1/3.5)."""
    p = 0.5 + 1.0 * (3.5 * min(t / 2, 0.98))
    to_top, to_bottom = 4 - p, p
    bits = 0.0 if prev_omega == 0 else (math.inf if omega == 0 else max(math.log2(prev_omega) - math.log2(omega), 0.0))
    pressure = min((1 / 3.5) * min(bits, 10), 100) if 0 < bits < math.inf else 0.0
    entropy = math.log2(omega) if omega else 0.0
    if prev_kappa <= 0 and bits <= 0:
        pattern = "stable"
    elif bits > prev_kappa + 0.1:
        pattern = "accelerating"
    elif bits < prev_kappa - 0.1:
        pattern = "decelerating"
    else:
        pattern = "stable"
    kappa_over_h = bits / entropy if entropy > 1e-10 else (999.0 if bits > 0 else 0.0)
    thickness = max(1.0 * (omega / omega0), 0.0)
    margin = min(to_top, to_bottom)
    anisotropy = max(to_top, to_bottom) / margin
    status = ("critical" if anisotropy > 50 else
              "safe" if margin > max(thickness, 1e-6) else "narrowing")
    reinforcement = min(margin, thickness)
    step = {
        "t": t, "future_width": omega, "omega_rel": omega / 5, "omega_abs": {"type": "defined", "value": omega / 5 * 4},
        "thickness": thickness, "risk_spike": pressure, "goal_distance": 0.0, "is_on_recommended_path": False,
        "optionality": float(omega), "kappa": bits, "entropy": entropy,
        "goal_omega_abs": {"type": "defined", "value": goal / 5 * 4}, "goal_entropy": 0.0,
        "confidence": 1.0, "epsilon": 0.0, "dominant_root_cause": "x" if omega < omega0 else None,
        "status": status, "active_constraints": 0, "local_dimension": 1, "phase_transition": False,
        "minimum_collapse_perturbation": margin, "directional_margin": to_top, "anisotropy_ratio": anisotropy,
        "trajectory_pressure": pressure, "cumulative_pressure": cumulative + pressure, "adversarial_pressure": 0.0,
        "reinforcement": reinforcement, "coupling_loss": pressure, "is_pnr": False, "goal_future_width": goal,
        "contraction_rate": float(omega - prev_omega), "unified_collapse_risk": min(1.0 / to_top, 10000.0),
        "collapse_pattern": pattern, "anisotropy_velocity": anisotropy - prev_anisotropy,
        "phase_classification": status.capitalize() if status != "narrowing" else "Warning",
        "kappa_over_h": kappa_over_h, "pi_net": pressure + 0.0 - reinforcement, "is_corridor": anisotropy > 10,
    }
    return step, bits, anisotropy, cumulative + pressure


def climb_report():
    # Budget 2, then 1 and 0: reachable x in {0, 1, 2}, {0, 1}, {0}; goal x >= 2.
    timeline, prev, kappa, anisotropy, cumulative = [], 3, 0.0, 0.0, 0.0
    for t, omega in enumerate([3, 2, 1]):
        step, kappa, anisotropy, cumulative = climb_step(t, omega, 3, 1, prev, kappa, anisotropy, cumulative)
        timeline.append(step)
        prev = omega
    # Ω falls 3, 2, 1 with one goal state throughout; no constraint binds and
    # nothing collapses. The phases run Warning (margin 0.5 below thickness 1),
    # Safe, Critical (the corridor).
    assert [s["phase_classification"] for s in timeline] == ["Warning", "Safe", "Critical"]
    bits = math.log2(3)
    # x is the root cause of the two steps that lost futures.
    assert [s["dominant_root_cause"] for s in timeline] == [None, "x", "x"]
    sensitivity = {
        "primary_culprits": {"x": 2}, "mean_thickness": sum(s["thickness"] for s in timeline) / 3,
        "peak_fragility": max(s["trajectory_pressure"] for s in timeline),
        "max_anisotropy": max([1.0] + [s["anisotropy_ratio"] for s in timeline]), "total_pruned": 0,
        "variable_elasticity": {"x": -1.0},
        "mean_contraction_rate": sum(s["contraction_rate"] for s in timeline) / 3,
    }
    # The only first move, to x = 1, keeps 2 of the 3 futures: a costly move,
    # so the threshold is the lower clamp 0.05, and with no error band it is
    # robustly critical. Every other reachable state costs more than the
    # start for the same 3 futures, so the start alone is on the frontier.
    move_bits = bits - 1.0
    decisions = {
        "epsilon": 0.05, "current_entropy": bits, "optimal_threshold": 0.05,
        "ranked_transitions": [{"state": "x:1.0000", "kappa": move_bits, "impact_ratio": move_bits / bits,
                                "status": "robustly_critical"}],
    }
    # The riskiest step is the last (the latest among equal spikes): critical,
    # so a corridor, and a mild corridor trap (anisotropy between 10 and 100
    # with no face needed on one axis).
    peak = max(range(3), key=lambda i: (timeline[i]["risk_spike"], i))
    assert peak == 2 and timeline[peak]["status"] == "critical"
    peak_anisotropy = timeline[peak]["anisotropy_ratio"]
    assert 10 < peak_anisotropy <= 100
    survival = {
        "regime": "corridor",
        "recommended_posture": "Stay centered, preserve thickness, and avoid irreversible high-impact moves.",
        "keep_centered": True, "diversify_actions": True, "add_resources": True, "is_corridor_trap": True,
        "optimal_threshold": 0.05, "corridor_trap_severity": "mild",
        "corridor_sample_blowup": math.sqrt(peak_anisotropy),
    }
    # The narrative: 1 of Ω = 3 futures reaches the goal (33.3 %, goal-scarce);
    # x is the only culprit and has the only negative elasticity; steps 1 and
    # 2 lose more bits than the step before ("accelerating") and step 2 is
    # critical, yet nothing collapses, so the trajectory reads "stable". The
    # depletion alert is only a warning. The last step is the one corridor
    # step of three (33 %), so the action is the corridor-trap one.
    scarce = "Only 33.3% of futures (1 of 3) satisfy the goal"
    narrative = {
        "headline": "Goal-scarce: only 33.3% of futures reach the goal (1 of 3). System stable but structurally "
                    "near goal-loss.",
        "pre_mortem": {
            "initial_futures": 3, "capacity_utilization_pct": timeline[0]["omega_rel"] * 100,
            "dominant_variables": ["x"], "binding_constraints_at_start": 0,
            "summary": "3 futures available at start, operating at 60% of theoretical capacity. Primary constraint "
                       f"variables: `x`. {scarce} — structural goal-loss risk is present from the start.",
        },
        "collapse_chronicle": {
            "first_warning_at": 1, "first_critical_at": 2, "primary_driver": "x", "trajectory": "stable",
            "corridor_narrowing_rate": sum(s["anisotropy_velocity"] for s in timeline) / 3,
            "steps_until_corridor_trap": None,
            "summary": "No Ω collapse — 3 futures held across all 3 steps. However, only 33.3% of those futures "
                       "(1 of 3) ever satisfy the goal. The system is stable but structurally goal-scarce "
                       "throughout the entire horizon.",
        },
        "post_mortem": {
            "goal_lost_at": None, "system_collapsed_at": None, "root_cause": "x", "was_inevitable": False,
            "recovery_window_existed": True,
            "summary": f"Goal reachable throughout the 3-step horizon with 3 futures. {scarce} — the system "
                       "navigates a structurally narrow goal corridor throughout.",
        },
        "intervention": {
            "intervention_deadline": None, "recommended_path_open": False, "futures_on_best_path": 0.0,
            "highest_leverage_variable": "x",
            "action": f"System is in an active corridor trap (anisotropy {timeline[2]['anisotropy_ratio']:.0f}×, "
                      "present 33% of horizon). Solution space is severely constrained — only 0 goal-reaching "
                      "paths are viable. Relax `x` to widen the viable corridor.",
        },
    }
    return {
        "timeline": timeline, "point_of_no_return": None, "goal_reached_at": None, "recommended_path": None,
        "is_approximate": False, "verdict": "possible", "recommendation": "Critically constrained: PNR is imminent.",
        "calculation_mode": "Discrete", "trust_level": "High", "error_bounds": {"epsilon": 0.0, "confidence": 1.0},
        "alerts": [DEPLETION], "sensitivity_report": sensitivity,
        "dominance_frontier": {"frontier_size": 1, "best_state": "x:0.0000", "best_cost": 0.0,
                               "best_optionality": 3.0},
        "critical_decisions": decisions, "survival_policy": survival,
        "monotonicity_report": {"optionality_non_increasing": True, "monotonicity_violation_count": 0,
                                "phase_transition_count": 0},
        "persistence_report": {"point_of_no_return_crossed": False, "collapse_is_persistent": False},
        "collapse_rate_report": {"total_collapse_bits": bits, "peak_kappa": 1 / 3.5, "terminal_collapse": False,
                                 "goal_omega_density": 1 / 3, "goal_omega_contraction_rate": 0.0},
        "information_value_report": {"entropy_start": bits, "entropy_end": 0.0, "net_information_value": bits,
                                     "path_independent": True},
        "goal_omega": 1, "goal_point_of_no_return": None,
        "pruned_futures": 0, "capacity_overflow": 0, "dominance_pruned": 0,
        "strategic_audit_log": {"total_evaluated": 5, "total_pruned": 0, "theoretical_space": 5,
                                "structurally_unreachable": 0, "samples": []},
        "search_optimization": {"safe_corridors": ["Primary Resilient Trajectory"], "dead_zones": [],
                                "compute_saving_estimate": NO_SAVING},
        "volume_metrics": {"omega_rel": 0.6, "omega_abs": {"type": "defined", "value": 0.6 * 4}, "scale_base": 4.0,
                           "total_possible_states": 5.0, "total_box_volume": 4.0, "bounded_dims": 1,
                           "total_dims": 1},
        # The closest the point comes to a face is the last step's margin.
        "epsilon_star": timeline[2]["minimum_collapse_perturbation"],
        "pi_trajectory": sum(s["pi_net"] for s in timeline),
        "phase_distribution": {"safe_steps": 1, "warning_steps": 1, "critical_steps": 1, "collapsed_steps": 0,
                               "danger_fraction": 2 / 3},
        "irreversibility_report": {"unreachable_goal_count": 0, "irreversibility_detected": False,
                                   "first_loss_at": None},
        "conditional_reachability": {"constraint_binding_frequency": {}, "dominant_constraints": [],
                                     "estimated_omega_reduction": 1 - 1 / 3},
        "narrative": narrative,
    }


def as_pairs(text):
    """The document with member order kept."""
    return json.loads(text, object_pairs_hook=list)


def test_climb_report_is_the_whole_expected_document():
    text = quorlin.simulate_local(schema())
    expected = climb_report()
    assert json.loads(text) == expected
    # Byte for byte: compact, members in order, shortest round-trip numbers.
    assert text == json.dumps(expected, separators=(",", ":"), ensure_ascii=False)
    # The last step sits 98 % of the way to the face: a narrow corridor.
    last = expected["timeline"][2]
    assert last["status"] == "critical" and last["is_corridor"] and last["kappa_over_h"] == 999.0


def test_goal_without_conditions_ends_before_the_timeline():
    report = json.loads(quorlin.simulate_local(schema(goal=[])))
    assert report == {
        "timeline": [], "point_of_no_return": None, "goal_reached_at": None, "recommended_path": None,
        "is_approximate": False, "verdict": "useless_but_valid",
        "recommendation": "Goal is no longer reachable. Strategic collapse has occurred even though system "
                          "remains operational.",
        "calculation_mode": "Discrete", "trust_level": "High", "error_bounds": {"epsilon": 0.0, "confidence": 1.0},
        "alerts": [DEPLETION], "sensitivity_report": None,
        "persistence_report": {"point_of_no_return_crossed": False, "collapse_is_persistent": False},
        "collapse_rate_report": {"total_collapse_bits": 0.0, "peak_kappa": 0.0, "terminal_collapse": False,
                                 "goal_omega_density": 0.0, "goal_omega_contraction_rate": 0.0},
        "goal_omega": 0, "goal_point_of_no_return": None,
        "pruned_futures": 0, "capacity_overflow": 0, "dominance_pruned": 0,
        "strategic_audit_log": {"total_evaluated": 5, "total_pruned": 0, "theoretical_space": 5,
                                "structurally_unreachable": 0, "samples": []},
        "search_optimization": {"safe_corridors": ["Primary Resilient Trajectory"], "dead_zones": [],
                                "compute_saving_estimate": NO_SAVING},
        "volume_metrics": {"omega_rel": 0.0, "omega_abs": {"type": "defined", "value": 0.0}, "scale_base": 4.0,
                           "total_possible_states": 5.0, "total_box_volume": 4.0, "bounded_dims": 1,
                           "total_dims": 1},
        "epsilon_star": 0.0, "pi_trajectory": 0.0, "phase_distribution": ZERO_PHASES,
        # Told from an empty timeline: no futures at the start, no reports to
        # name a driver, so a sudden collapse at T=0 and no intervention data.
        "narrative": {
            "headline": "System operational (0 futures) but goal was never structurally reachable from initial "
                        "state.",
            "pre_mortem": {"initial_futures": 0, "capacity_utilization_pct": 0.0, "dominant_variables": [],
                           "binding_constraints_at_start": 0,
                           "summary": "0 futures available at start, operating at 0% of theoretical capacity. No "
                                      "binding constraints detected."},
            "collapse_chronicle": {"first_warning_at": None, "first_critical_at": None, "primary_driver": None,
                                   "trajectory": "sudden_collapse", "corridor_narrowing_rate": 0.0,
                                   "steps_until_corridor_trap": None,
                                   "summary": "Sudden collapse at T=0: futures dropped to zero without warning."},
            "post_mortem": {"goal_lost_at": None, "system_collapsed_at": None, "root_cause": None,
                            "was_inevitable": False, "recovery_window_existed": False,
                            "summary": "System operational with 0 futures but goal was structurally unreachable "
                                       "from the initial state. No constraint relaxation occurred — the goal "
                                       "conditions were never satisfiable."},
            "intervention": {"intervention_deadline": None, "recommended_path_open": False,
                             "futures_on_best_path": 0.0, "highest_leverage_variable": None,
                             "action": "Insufficient constraint data to determine intervention window. Add variable "
                                       "bounds or constraints to enable forecasting."},
        },
    }


def test_invalid_schema_is_reported_not_raised():
    bad = {"x": {"type": "int", "initial": 0, "min": 5, "max": 5, "discretization": 1}}
    text = quorlin.simulate_local(schema(variables=bad))
    assert as_pairs(text) == [
        ("timeline", []), ("point_of_no_return", 0), ("goal_reached_at", None), ("recommended_path", None),
        ("is_approximate", False), ("verdict", "invalid_schema"),
        ("recommendation", "Schema error: Variable 'x': min (5) must be < max (5)"),
        ("calculation_mode", "Discrete"), ("trust_level", "High"),
        ("error_bounds", [("epsilon", 0.0), ("confidence", 1.0)]), ("alerts", []), ("sensitivity_report", None),
        ("goal_omega", 0), ("goal_point_of_no_return", None), ("pruned_futures", 0), ("capacity_overflow", 0),
        ("dominance_pruned", 0), ("epsilon_star", 0.0), ("pi_trajectory", 0.0),
        ("phase_distribution", [(k, v) for k, v in ZERO_PHASES.items()]),
    ]


VARIABLES_MESSAGE = "Local Mode Violation: Max 5 variables. Use evaluate() for cloud execution."
HORIZON_MESSAGE = "Local Mode Violation: Max 12 horizon. Use evaluate() for cloud execution."


@pytest.mark.parametrize("count, horizon, message", [
    (6, 30, VARIABLES_MESSAGE),
    (6, 12, VARIABLES_MESSAGE),
    (5, 13, HORIZON_MESSAGE),
    (5, 12, None),
    (0, 0, None),
])
def test_local_limits(count, horizon, message):
    text = schema(horizon=horizon, variables=many_variables(count))
    for call in (lambda: quorlin.simulate_local(text), lambda: quorlin.QuorlinSession(text).simulate_local()):
        if message is None:
            assert json.loads(call())["verdict"] in ("possible", "useless_but_valid")
        else:
            with pytest.raises(ValueError) as info:
                call()
            assert str(info.value) == message


def test_budget_none_is_the_same_call_as_no_budget():
    session = quorlin.QuorlinSession(schema())
    plain = session.simulate_local()
    assert session.simulate_local(None) == plain
    assert session.simulate_local(budget=None) == plain
    assert quorlin.simulate_local(schema(), None) == plain
    assert session.simulate_local(2) == plain  # the resolved budget is fuel's 2
    # A budget of 0 is a budget: nothing but the start is reachable.
    zero = json.loads(session.simulate_local(budget=0))
    assert zero["timeline"] == [] and zero["verdict"] == "useless_but_valid"


@pytest.mark.parametrize("budget, widths", [
    (math.inf, [5, 5, 5]),
    (1e308, [5, 5, 1]),  # the last step has no budget left
    (-math.inf, []),
    (math.nan, []),
    (-1.0, []),
])
def test_odd_budgets_give_reports(budget, widths):
    report = json.loads(quorlin.simulate_local(schema(), budget))
    assert [s["future_width"] for s in report["timeline"]] == widths
    assert report["verdict"] == ("possible" if widths else "useless_but_valid")


def test_update_schema_rechecks_the_limits_and_runs_the_new_schema():
    session = quorlin.QuorlinSession(schema())
    before = session.simulate_local()
    session.update_schema(schema(horizon=13))
    with pytest.raises(ValueError, match="Max 12 horizon"):
        session.simulate_local()
    session.update_schema(schema(horizon=1))
    assert len(json.loads(session.simulate_local())["timeline"]) == 2
    session.update_schema(schema())
    assert session.simulate_local() == before  # nothing of an earlier run is kept

