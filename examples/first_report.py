"""Runs a local analysis of examples/supply_run.json and prints its headline."""

import json
import os

import quorlin

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "supply_run.json")) as f:
    session = quorlin.QuorlinSession(f.read())

report = json.loads(session.simulate_local())
print(f"verdict:        {report['verdict']}")
print(f"recommendation: {report['recommendation']}")
print(f"trust:          {report['trust_level']} ({report['calculation_mode']})")
for step in report["timeline"]:
    print(f"  t={step['t']:>2}  futures={step['future_width']:>4}  goal futures={step['goal_future_width']:>4}"
          f"  status={step['status']}")
for alert in report["alerts"]:
    print(f"  [{alert['severity']}] {alert['code']}: {alert['message']}")
