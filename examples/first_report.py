"""Runs a local analysis of the bundled supply_run example and prints its headline."""

import json
import os
import sys

import quorlin

here = os.path.dirname(os.path.abspath(__file__))
scenario = os.path.join(here, "..", "python", "quorlin_tools", "examples", "supply_run.json")
if len(sys.argv) > 1:
    scenario = sys.argv[1]
with open(scenario) as f:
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
