"""Scenario checks: the rules, their findings and the positions they point at; imports ``shared`` only."""
