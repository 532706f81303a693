"""Decisions drawn from a study's rows: scenario discovery (PRIM boxes, input scores), thresholds by bisection and grid refinement, robust choices (satisficing share, worst case, regret, ranking); imports ``shared`` only.

The analyses here take plain rows and return plain values, so they run and
are tested without the engine; ``study`` and ``cli`` feed them.
"""
