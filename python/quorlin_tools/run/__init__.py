"""The single run: records, timeline facts, glossary, terminal summary, chart and page; imports ``checks`` and ``shared``."""
