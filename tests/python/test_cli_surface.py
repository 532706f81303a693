"""The command line around the engine: what the summary and the page say
beside the verdict, check for editors and CI, run and report checking first,
and the small conveniences (version, colour, init, explain, completion)."""

import copy
import glob
import json
import os
import re
import subprocess
import sys

from html.parser import HTMLParser

import pytest

import quorlin_tools as qt
from test_cli import BUILD_DIR, PYTHON_DIR, ROOT, SUPPLY, cli, scenario

SCALED = " (scaled counts, not searched)"


def _scaled_scenario():
    """About 600 states kept (200 positions, 3 lanes), so the per-step counts are scaled."""
    data = copy.deepcopy(SUPPLY)
    data["metadata"] = {"name": "Long corridor"}
    data["time"]["horizon"] = 10
    data["resources"] = {"fuel": {"initial": 1000, "min": 0, "max": 1000}}
    data["variables"] = {"x": {"type": "int", "initial": 0, "min": 0, "max": 199, "discretization": 1},
                         "lane": {"type": "int", "initial": 0, "min": 0, "max": 2, "discretization": 1}}
    data["actions"] = [{"name": "step", "cost": {"fuel": 1}, "effects": {"x": {"op": "add", "value": 1}}},
                       {"name": "jump", "cost": {"fuel": 1}, "effects": {"x": {"op": "add", "value": 7}}},
                       {"name": "turn", "cost": {"fuel": 1}, "effects": {"lane": {"op": "add", "value": 1}}}]
    data["constraints"] = []
    data["goal"]["conditions"] = [{"variable": "x", "operator": "gte", "value": 30}]
    return json.dumps(data, indent=2)


SCALED_TEXT = _scaled_scenario()

# (source, verdict note beside the verdict or None, scaled?, point of no return)
NOTICES = [
    ("supply_run", None, False, None),
    ("two_resources", None, False, None),
    ("multi_agent", None, False, None),
    ("state_cap", "but futures reach 0 at t=12" + SCALED, True, 12),
    ("lost_goal", "but goal futures reach 0 at t=7 and futures at t=12" + SCALED, True, 12),
    ("scaled-600", "but futures reach 0 at t=10" + SCALED, True, 10),
]


def _source(name):
    return SCALED_TEXT if name == "scaled-600" else qt.example_scenario(name)


@pytest.mark.parametrize("name,note,scaled,pnr", NOTICES, ids=[n[0] for n in NOTICES])
def test_summary_and_page_say_what_the_timeline_shows(name, note, scaled, pnr, tmp_path):
    text = _source(name)
    done = cli("run", "-", stdin=text)
    assert done.returncode == 0, done.stderr
    verdict = next(line for line in done.stdout.splitlines() if line.startswith("Verdict:"))
    assert verdict.endswith(" \u2014 " + note) if note else " \u2014 " not in verdict, verdict
    assert ("Note: Per-step counts are scaled, not searched" in done.stdout) == scaled
    assert ("Point of no return:      t=%s (from the scaled counts)" % pnr in done.stdout) == (pnr is not None)
    assert re.search(r"^Final goal count: +\d+ \(goal_omega\)$", done.stdout, re.M)
    assert "Budget:         " in done.stdout and "limits the costs of `" in done.stdout

    (tmp_path / "s.json").write_text(text, encoding="utf-8")
    page_run = cli("report", "s.json", cwd=str(tmp_path))
    assert page_run.returncode == 0 and page_run.stdout == "wrote s.html\n", page_run.stderr
    page = (tmp_path / "s.html").read_text(encoding="utf-8")
    banner = page[page.index('<header class="banner"'):page.index("</header>")]
    notes = re.findall(r'<p class="timeline-note">(.*?)</p>', banner)
    assert notes == ([note[0].upper() + note[1:] + "."] if note else [])
    chart = page[page.index('<section class="chart">'):]
    chart = chart[:chart.index("</section>")]
    assert ("Per-step counts are scaled, not searched" in chart) == scaled
    assert ("point of no return (scaled) t=%s" % pnr in chart) == (pnr is not None)
    assert "Final goal count (goal_omega)" in page and "Goal futures at t=0" in page
    assert "<h3>Assumptions</h3>" in page and "Budget: " in page


# ---------------------------------------------------------------------------
# Sentences the numbers contradict

from quorlin_tools.cli.init import STARTER  # noqa: E402
from quorlin_tools.run import contradictions  # noqa: E402
from test_cli import quiet_simulate  # noqa: E402

_SAFE_FALLS = [("safe", t) for t in range(1, 7)]
# source -> (narrative marks as (check, part), status marks as (status, t))
MARKED = {
    "starter": ({("goal-paths", "intervention"), ("futures-held", "collapse_chronicle"),
                 ("constraint-variable", "pre_mortem"), ("constraint-variable", "intervention"),
                 ("corridor-trap", "intervention")},
                [("safe", 1), ("safe", 2), ("safe", 3), ("safe", 5), ("safe", 6), ("safe", 7), ("narrowing", 8)]),
    "supply_run": ({("goal-paths", "intervention"), ("futures-held", "collapse_chronicle"),
                    ("constraint-variable", "pre_mortem"), ("constraint-variable", "intervention"),
                    ("corridor-trap", "intervention")}, _SAFE_FALLS),
    # `berth` has a hard constraint: named as a constraint variable without a mark
    "multi_agent": ({("goal-paths", "intervention"), ("futures-held", "collapse_chronicle"),
                     ("futures-held", "headline"), ("futures-held", "post_mortem"),
                     ("corridor-trap", "intervention")}, [("safe", t) for t in range(2, 9)]),
    "state_cap": ({("goal-paths", "intervention"), ("futures-held", "headline"), ("futures-held", "post_mortem"),
                   ("goal-throughout", "headline"), ("goal-throughout", "post_mortem"),
                   ("constraint-variable", "pre_mortem"), ("constraint-variable", "intervention"),
                   ("constraint-variable", "collapse_chronicle"), ("corridor-trap", "intervention")},
                  [("safe", t) for t in range(1, 12)]),
    "lost_goal": ({("goal-paths", "intervention"), ("goal-throughout", "post_mortem"), ("stable", "headline"),
                   ("constraint-variable", "pre_mortem"), ("constraint-variable", "intervention"),
                   ("constraint-variable", "collapse_chronicle"), ("corridor-trap", "intervention")},
                  [("safe", t) for t in range(1, 7)]),
}


def _report_of(source):
    text = STARTER if source == "starter" else qt.example_scenario(source)
    return text, json.loads(quiet_simulate(text))


@pytest.mark.parametrize("source", sorted(MARKED))
def test_each_contradicted_sentence_is_marked_in_the_summary_and_on_the_page(source):
    from quorlin_tools.checks.rules import resolve_budget
    from quorlin_tools.run.summary import summarize

    text, data = _report_of(source)
    narrative, statuses = MARKED[source]
    marks = contradictions.contradictions(data)
    assert {(m.check, m.part) for m in marks if m.part != "status"} == narrative
    assert [(m.sentence, m.t) for m in marks if m.part == "status"] == statuses
    texts = contradictions._texts(data)
    for m in marks:
        assert m.sentence in (texts[m.part] if m.part != "status" else data["timeline"][m.t]["status"])

    budget = resolve_budget(json.loads(text))
    summary = summarize(data, "", budget)
    headings = {part: heading for part, _, heading in contradictions.PARTS}
    for m in marks:
        shown = (f"  \u2717 {headings[m.part]}: \u201c{m.sentence}\u201d\n    yet {m.shows}" if m.part != "status"
                 else f"  {m.sentence}  \u2717 yet {m.shows}")
        assert shown in summary, shown
    page = qt.render_html(qt.load_report(data), budget=budget)
    narrative_section = page[page.index('<section class="narrative">'):]
    narrative_section = narrative_section[:narrative_section.index("</section>")]
    assert narrative_section.count('<p class="contradiction"') == len(narrative)
    assert page.count('<span class="contradiction" data-check="status">') == len(statuses)


def _agree(data, check):
    """``data`` with the numbers changed so that they agree with the sentences ``check`` reads."""
    timeline = data["timeline"]
    if check == "goal-paths":
        for s in timeline:
            s["goal_future_width"] = 0
    elif check == "futures-held":
        for s in timeline:
            s["future_width"] = timeline[0]["future_width"]
    elif check in ("goal-throughout", "stable"):
        for s in timeline:
            s["future_width"], s["goal_future_width"] = max(s["future_width"], 2), max(s["goal_future_width"], 1)
    elif check == "constraint-variable":
        zones = data["search_optimization"]["dead_zones"]
        zones += [dict(variable=name, threshold=0.0, operator="<", impact="") for name in ("distance", "east")]
    elif check == "corridor-trap":
        data["survival_policy"]["is_corridor_trap"] = True
    elif check == "status":
        for before, s in zip(timeline, timeline[1:]):
            s["status"] = "narrowing" if s["future_width"] < before["future_width"] else "safe"


@pytest.mark.parametrize("check,source", [
    ("goal-paths", "starter"), ("futures-held", "starter"), ("goal-throughout", "state_cap"),
    ("stable", "lost_goal"), ("constraint-variable", "lost_goal"), ("constraint-variable", "starter"),
    ("corridor-trap", "supply_run"), ("status", "starter"),
])
def test_nothing_is_marked_where_the_numbers_agree(check, source):
    _, data = _report_of(source)
    (row,) = [c for c in contradictions.CHECKS if c.name == check]
    assert row.find(data), "the case must start from a contradiction"
    _agree(data, check)
    assert row.find(data) == []


def test_goal_reached_at_and_the_horizon_are_shown_with_their_meaning():
    from quorlin_tools.checks.rules import resolve_budget
    from quorlin_tools.run.summary import summarize

    _, data = _report_of("starter")
    budget = resolve_budget(json.loads(STARTER))
    summary = summarize(data, "", budget)
    assert "Start meets the goal:    no (goal_reached_at none: set only when the start already meets" in summary
    assert "Goal reached at" not in summary
    assert "Horizon:        H=8 scales the budget share" in summary and "does not bound the number of moves" in summary
    assert "Goal futures at t=8, where the budget share is 0, are a proportional estimate" in summary
    page = qt.render_html(qt.load_report(data), budget=budget)
    assert "Goal reached at" not in page and ">Start meets the goal</abbr></dt><dd>no<" in page
    assert "does not bound the number of moves" in page
    assert page.count('<span class="estimate">') == 1
    symbolic = summarize(_report_of("state_cap")[1])
    assert "Goal may be reached:     from t=6 (goal_reached_at: the first step" in symbolic
    assert "does not bound the number of moves" in " ".join(cli("explain", "horizon").stdout.split())


# ---------------------------------------------------------------------------
# check for editors and CI

TYPOS = json.dumps(json.loads(scenario(**{
    "actions.0.preconditions": ["batery > 0"], "actions.1.cost": {"fule": 1},
    "variables.battery.min": 7, "variables.battery.initial": 99})), indent=2)


def _where(needle, nth=0):
    """(line, column) of the nth occurrence of ``needle`` in TYPOS."""
    offset = -1
    for _ in range(nth + 1):
        offset = TYPOS.index(needle, offset + 1)
    line = TYPOS.count("\n", 0, offset) + 1
    return line, offset - (TYPOS.rfind("\n", 0, offset) + 1) + 1


# (rule, severity, where): min 7 > max 6 is an error, so the initial value's warning that follows is left out.
TYPO_FINDINGS = [
    ("condition-unknown-variable", "warning", _where('"batery > 0"')),
    ("cost-unknown-resource", "warning", _where('"fule"')),
    ("variable-bounds", "error", _where('"battery": {')),
]


def test_check_json_and_github_give_line_column_rule_and_severity(tmp_path):
    (tmp_path / "typos.json").write_text(TYPOS, encoding="utf-8")
    done = cli("check", "typos.json", "--format", "json", cwd=str(tmp_path))
    assert done.returncode == 1
    found = json.loads(done.stdout)
    assert [(f["rule"], f["severity"], (f["line"], f["column"])) for f in found] == TYPO_FINDINGS
    assert {f["file"] for f in found} == {"typos.json"}
    assert done.stderr == "1 file checked: 1 error, 2 warnings\n"

    github = cli("check", "typos.json", "--format", "github", cwd=str(tmp_path))
    expected = [f"::{severity} file=typos.json,line={line},col={column},title=quorlin {rule}::"
                for rule, severity, (line, column) in TYPO_FINDINGS]
    lines = github.stdout.splitlines()
    assert [line[:len(e)] for line, e in zip(lines, expected)] == expected and len(lines) == 3

    sarif = json.loads(cli("check", "typos.json", "--format", "sarif", cwd=str(tmp_path)).stdout)
    results = sarif["runs"][0]["results"]
    assert [(r["ruleId"], r["level"], r["locations"][0]["physicalLocation"]["region"]["startLine"])
            for r in results] == [(rule, sev, line) for rule, sev, (line, _) in TYPO_FINDINGS]


def test_check_takes_several_files_and_globs_with_a_summary_line(tmp_path):
    (tmp_path / "a.json").write_text(TYPOS, encoding="utf-8")
    (tmp_path / "b.json").write_text(qt.example_scenario("supply_run"), encoding="utf-8")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "c.json").write_text("{", encoding="utf-8")
    done = cli("check", "*.json", "sub/c.json", cwd=str(tmp_path))
    assert done.returncode == 1
    assert "b.json: no problems found" in done.stdout
    assert re.search(r"^sub/c\.json:1:\d+: error\[reader-error\]", done.stdout, re.M)
    assert done.stdout.splitlines()[-1] == "3 files checked: 2 errors, 2 warnings"
    assert cli("check", "nothing*.json", cwd=str(tmp_path)).returncode == 2


def test_a_byte_order_mark_is_skipped_with_a_warning(tmp_path):
    (tmp_path / "bom.json").write_bytes(b"\xef\xbb\xbf" + qt.example_scenario("supply_run").encode())
    done = cli("check", "bom.json", cwd=str(tmp_path))
    assert done.returncode == 0
    assert done.stdout.startswith("bom.json:1:1: warning[byte-order-mark] ")
    run = cli("run", "bom.json", cwd=str(tmp_path))
    assert run.returncode == 0 and "Verdict:        possible" in run.stdout
    assert "warning[byte-order-mark]" in run.stderr


# ---------------------------------------------------------------------------
# run and report check first


@pytest.mark.parametrize("args,shown", [
    (["run", "-"], True), (["run", "-", "--no-check"], False), (["report", "-", "-o", "out.html"], True)])
def test_run_and_report_print_the_warnings_first_and_still_exit_0(args, shown, tmp_path):
    typo = scenario(**{"actions.0.preconditions": ["moral >= 1"]})
    done = cli(*args, stdin=typo, cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    warning = "<stdin>:1:"
    assert (warning in done.stderr and "warning[condition-unknown-variable]" in done.stderr) == shown
    assert "warning[" not in done.stdout


def test_a_reader_error_in_run_has_line_column_and_caret_once():
    text = json.dumps(SUPPLY, indent=2).replace('"horizon": 6', '"horizon": }')
    done = cli("run", "-", stdin=text)
    assert done.returncode == 3 and done.stdout == ""
    lines = done.stderr.splitlines()
    assert lines[0].startswith("quorlin run: scenario rejected: Invalid schema: expected value at line ")
    assert lines[1].rstrip().endswith('"horizon": }') and lines[2].endswith("^")
    assert lines[1][len(lines[2]) - 1] == "}"
    assert done.stderr.count("expected value") == 1


@pytest.mark.parametrize("args,written", [
    (["report", "sub/plan.json"], "sub/plan.html"),
    (["report", "--example", "supply_run"], "report.html"),
    (["report", "-"], "report.html"),
])
def test_report_writes_beside_the_input_by_default_and_says_where(args, written, tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "plan.json").write_text(qt.example_scenario("supply_run"), encoding="utf-8")
    done = cli(*args, stdin=qt.example_scenario("supply_run"), cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"wrote {written}\n"
    assert (tmp_path / written).read_text(encoding="utf-8").startswith("<!DOCTYPE html>")


# ---------------------------------------------------------------------------
# Conveniences


def test_version_names_the_package_and_the_module(project):
    done = cli("--version")
    assert done.returncode == 0
    first, second = done.stdout.splitlines()
    assert first.startswith(f"quorlin_tools {project['version']}")
    assert second.startswith("quorlin module: ") and "quorlin" in second


@pytest.mark.parametrize("env,coloured", [
    ({}, False), ({"FORCE_COLOR": "1"}, True), ({"FORCE_COLOR": "1", "NO_COLOR": "1"}, False),
    ({"FORCE_COLOR": "0"}, False)])
def test_colour_honours_no_color_and_force_color(env, coloured):
    run = cli("run", "--example", "lost_goal", env=env)
    check = cli("check", "--example", "two_resources", env=env)
    assert ("\x1b[" in run.stdout) == coloured and ("\x1b[" in check.stdout) == coloured


def test_unknown_example_names_get_a_suggestion():
    done = cli("run", "--example", "supply_rn")
    assert done.returncode == 2 and "did you mean 'supply_run'?" in done.stderr


def test_init_writes_a_starter_the_engine_and_check_accept(tmp_path):
    done = cli("init", "first.json", cwd=str(tmp_path))
    assert done.returncode == 0 and done.stdout.startswith("wrote first.json\n")
    text = (tmp_path / "first.json").read_text(encoding="utf-8")
    description = json.loads(text)["metadata"]["description"]
    for part in ("time:", "resources:", "variables:", "actions:", "transitions:", "constraints:", "goal:"):
        assert part in description
    check = cli("check", "--strict", "first.json", cwd=str(tmp_path))
    assert check.returncode == 0 and check.stdout == "first.json: no problems found\n"
    report = qt.run_scenario(text)
    assert report.verdict == "possible" and report.timeline
    again = cli("init", "first.json", cwd=str(tmp_path))
    assert again.returncode == 2 and "--force" in again.stderr


def _engine_alert_codes():
    """Every alert code the engine sets, read from its sources."""
    codes = set()
    for path in glob.glob(os.path.join(ROOT, "engine", "**", "*.cpp"), recursive=True):
        with open(path, encoding="utf-8") as f:
            codes |= set(re.findall(r'\.code\s*=\s*"([A-Z][A-Z0-9_]+)"', f.read()))
    return sorted(codes)


ALERT_CODES = _engine_alert_codes()


def test_the_engine_sources_name_alert_codes():
    assert len(ALERT_CODES) >= 9 and "RESOURCE_DEPLETION_RISK" in ALERT_CODES


@pytest.mark.parametrize("term", ALERT_CODES + ["goal_collapse", "possible", "Symbolic", "omega", "kappa",
                                                "anisotropy", "corridor", "point of no return", "budget",
                                                "dominance frontier", "corridor trap", "robustly_safe",
                                                "goal_reached_at", "contradiction",
                                                "previous run", "last good report", "first answer"])
def test_explain_knows_every_alert_code_and_the_terms_of_the_page(term):
    done = cli("explain", *term.split())
    assert done.returncode == 0, done.stderr
    assert done.stdout.split(" (")[0] in (term, "\u03a9", "\u03ba") and len(done.stdout) > 80


def test_explain_suggests_and_the_page_uses_the_same_table():
    from quorlin_tools.run.glossary import ENTRIES

    done = cli("explain", "kapa")
    assert done.returncode == 2 and "did you mean 'kappa'?" in done.stderr
    page = cli("report", "--example", "two_resources", "-o", "-").stdout
    title = ENTRIES["RESOURCE_DEPLETION_RISK"][1]
    assert f'<abbr title="{title}">RESOURCE_DEPLETION_RISK</abbr>' in page
    assert f'<abbr title="{ENTRIES["safe"][1]}">safe</abbr>' in page
    assert "<script" not in page


class _PageTerms(HTMLParser):
    """The <abbr> elements of a page as [text, title], and its headings, table headers and figure labels as
    (tag, text, whether it holds an <abbr>)."""

    LABELS = {"h2", "th", "dt"}

    def __init__(self, html):
        super().__init__()
        self.abbrs, self.labels, self.open, self.in_abbr = [], [], [], False
        self.feed(html)

    def handle_starttag(self, tag, attrs):
        if tag == "abbr":
            self.abbrs.append(["", dict(attrs).get("title")])
            self.in_abbr = True
            for label in self.open:
                label[2] = True
        elif tag in self.LABELS:
            self.open.append([tag, "", False])

    def handle_data(self, data):
        if self.in_abbr:
            self.abbrs[-1][0] += data
        for label in self.open:
            label[1] += data

    def handle_endtag(self, tag):
        if tag == "abbr":
            self.in_abbr = False
        elif tag in self.LABELS and self.open:
            self.labels.append(tuple(self.open.pop()))


@pytest.mark.parametrize("name", [e.name for e in qt.list_examples()])
def test_explain_knows_every_term_the_example_pages_print(name):
    # The page marks each term it prints (headings, table headers, figure labels, statuses, patterns, regimes,
    # codes) with an <abbr>; its title is the glossary's explanation, which `quorlin explain` prints too.
    page = qt.render_html(qt.run_scenario(qt.example_scenario(name)))
    found = _PageTerms(page)
    assert [label for label in found.labels if label[1].strip() and not label[2]] == []
    assert [text for text, title in found.abbrs if not title] == []
    assert len(found.abbrs) > 30


@pytest.mark.parametrize("shell", ["bash", "zsh", "fish"])
def test_completion_scripts_name_every_subcommand(shell):
    done = cli("completion", shell)
    assert done.returncode == 0
    for name in ("run", "check", "report", "init", "explain", "completion", "no-check", "supply_run"):
        assert name in done.stdout, name
    if shell == "bash":
        syntax = subprocess.run(["bash", "-n"], input=done.stdout, capture_output=True, text=True)
        assert syntax.returncode == 0, syntax.stderr


def test_help_lists_every_subcommand_and_run_imports_only_what_it_needs():
    from quorlin_tools.cli import SUBCOMMANDS

    done = cli("--help")
    assert done.returncode == 0 and all(f"    {name}" in done.stdout for name in SUBCOMMANDS)
    probe = ("import sys, io, contextlib\nfrom quorlin_tools.cli import main\n"
             "with contextlib.redirect_stdout(io.StringIO()):\n    main(['run', '--example', 'supply_run'])\n"
             "print(sorted(m for m in sys.modules if m.startswith(('quorlin_tools', 'dataclasses', 'xml'))))")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_DIR, BUILD_DIR]))
    loaded = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, env=env, timeout=120)
    modules = set(eval(loaded.stdout))
    assert not modules & {"quorlin_tools.run.records", "quorlin_tools.run.page", "quorlin_tools.run.chart",
                          "quorlin_tools.cli.report", "xml"}, modules


# ---------------------------------------------------------------------------
# The Python API


def test_run_scenario_takes_text_or_a_dict_and_keeps_perf_lines_off(capfd, monkeypatch):
    monkeypatch.delenv("QUORLIN_DIAGNOSTICS", raising=False)
    from_text = qt.run_scenario(qt.example_scenario("supply_run"))
    from_dict = qt.run_scenario(copy.deepcopy(SUPPLY), 8)
    assert from_text.timeline[0].future_width == 18 and from_dict.timeline[0].future_width < 18
    assert "[PERF]" not in capfd.readouterr().err
    assert "QUORLIN_DIAGNOSTICS" not in os.environ
    monkeypatch.setenv("QUORLIN_DIAGNOSTICS", "0")
    qt.run_scenario(SUPPLY, verbose=True)
    assert "[PERF] compile:" in capfd.readouterr().err and os.environ["QUORLIN_DIAGNOSTICS"] == "0"
    with pytest.raises(TypeError, match="JSON text or a dict"):
        qt.run_scenario(42)


def test_the_page_and_summary_of_a_python_run_take_title_and_budget_from_its_scenario():
    import inspect

    from quorlin_tools.study import api

    report = qt.run_scenario(qt.example_scenario("supply_run"))
    page = qt.render_html(report)
    assert "<title>Supply run \u2014 quorlin report</title>" in page and "<h1>Supply run</h1>" in page
    assert "Budget: 10 (from <code>fuel</code>" in page
    assert "Budget:         10 (from `fuel`" in qt.format_summary(report)
    assert "<title>quorlin report</title>" in qt.render_html(qt.load_report(qt.run_scenario(SUPPLY).raw))
    # the lazily loaded run_study is the study's own function: notebooks show its parameters
    assert inspect.signature(qt.run_study) == inspect.signature(api.run_study)
