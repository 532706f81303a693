# pyright: strict
"""Typed use of every callable of quorlin; both type checkers must accept it."""

import json
from fractions import Fraction
from typing import Callable, List, Optional, Union

import quorlin

SCENARIO = json.dumps({"version": "1"})


def local_reports(scenario: str, budgets: List[Optional[float]]) -> List[str]:
    session = quorlin.QuorlinSession(scenario)
    reports = [session.simulate_local(budget=b) for b in budgets]
    reports.append(session.simulate_local(7))
    reports.append(session.simulate_local(Fraction(1, 3)))
    reports.append(quorlin.simulate_local(scenario))
    reports.append(quorlin.simulate_local(schema_json=scenario, budget=2.5))
    return reports


def hosted_calls(scenario: str, key: Optional[str]) -> List[str]:
    session = quorlin.QuorlinSession(scenario, api_key=key, base_url="https://example.invalid")
    texts = [
        session.evaluate(),
        session.evaluate(budget=10, capability="lite"),
        session.entropy_trace(None, "full"),
        session.validate(),
        session.compile(),
        quorlin.simulate(scenario, 3.0, key, None, "lite"),
        quorlin.simulate(scenario, capability="full"),
    ]
    payload_calls: List[Callable[[str], str]] = [
        session.solve_reachability, session.solve_fragility, session.solve_trajectory,
        session.solve_multiagent, session.solve_competition, session.solve_pareto,
        session.solve_adversarial, session.solve_saddle_point, session.solve_nash,
        session.solve_adversarial_allocation, session.solve_entropy_trace, session.solve_criticality,
        session.solve_audit, session.solve_observer, session.solve_compose, session.solve_interventional,
        session.solve_thermodynamics, session.solve_renormalize, session.solve_curvature,
        session.solve_reflexive, session.solve_gradient, session.solve_epistemic, session.solve_topology,
    ]
    texts.extend(call('{"agents": []}') for call in payload_calls)
    texts.append(session.solve_nash(payload_json="[]"))
    return texts


def legacy(scenario: str) -> Union[quorlin.QuorlinSession, quorlin.BrevaneSession]:
    session = quorlin.BrevaneSession(schema_json=scenario, api_key=None)
    session.update_schema(scenario)
    report: str = session.simulate_local()
    print(len(report))
    return session


def replace(session: quorlin.QuorlinSession, scenario: str) -> bool:
    try:
        session.update_schema(schema_json=scenario)
    except ValueError:
        return False
    return True
