"""The study views on real engine rows: the threshold along one input, the
verdict map, the study page and the comparison page in a headless Chromium
with networking off, and `quorlin compare` on a pair that differs in one cost."""

import itertools
import json
import os
import re
import subprocess
import sys
from html.parser import HTMLParser

import pytest

import quorlin
import quorlin_tools as qt
from quorlin_tools.compare import core as compare
from quorlin_tools.compare.page import render_comparison_html
from quorlin_tools.decisions import discovery as d
from quorlin_tools.study.page import VERDICT_COLOURS, format_study_findings, render_study_html

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.path.abspath(os.environ.get("QUORLIN_BUILD_DIR", os.path.join(ROOT, "build", "release")))
PYTHON_DIR = os.path.join(ROOT, "python")
SCREENSHOTS = os.path.join(BUILD_DIR, "screenshots")
FUEL, COST = "resources.fuel.initial", "actions[0].cost.fuel"


def simulate(text, budget=None):
    os.environ["QUORLIN_DIAGNOSTICS"] = "0"
    try:
        return json.loads(quorlin.simulate_local(text, budget))
    finally:
        del os.environ["QUORLIN_DIAGNOSTICS"]


def rewrite(doc, path, value):
    node = doc
    keys = [int(k) if k.isdigit() else k for k in re.findall(r"[^.\[\]]+", path)]
    for key in keys[:-1]:
        node = node[key]
    node[keys[-1]] = value


def family(example, vary):
    """One outcome row per combination of ``vary`` (path -> values), straight from the engine."""
    base = json.loads(qt.example_scenario(example))
    rows = []
    for point, values in enumerate(itertools.product(*vary.values())):
        doc = json.loads(json.dumps(base))
        for path, value in zip(vary, values):
            rewrite(doc, path, value)
        report = simulate(json.dumps(doc))
        timeline = report["timeline"]
        refused = report["verdict"] in ("invalid_schema", "error")
        rows.append({"point": point, **dict(zip(vary, values)), "verdict": report["verdict"],
                     "calculation_mode": report["calculation_mode"], "trust_level": report["trust_level"],
                     "initial_futures": timeline[0]["future_width"] if timeline else None,
                     "final_futures": timeline[-1]["future_width"] if timeline else None,
                     "goal_omega": report["goal_omega"], "point_of_no_return": report.get("point_of_no_return"),
                     "goal_point_of_no_return": report.get("goal_point_of_no_return"),
                     "goal_reached_at": report.get("goal_reached_at"), "critical_alerts": 0, "warning_alerts": 0,
                     "error": report["recommendation"] if refused else None, "elapsed_ms": 0.0})
    return rows


@pytest.fixture(scope="module")
def fuel_sweep():
    # The rover needs four advances of 2 fuel each: the goal is lost below 8 fuel.
    return family("supply_run", {FUEL: list(range(0, 11))})


@pytest.fixture(scope="module")
def fuel_cost_grid():
    return family("supply_run", {FUEL: list(range(2, 11)), COST: [1, 2, 3]})


def test_one_input_study_names_the_threshold(fuel_sweep):
    lost = [r[FUEL] for r in fuel_sweep if d.parse_bad(None)(r)]
    assert lost == list(range(0, 8))
    sentence = f"the goal stays reachable for `{FUEL}` \u2265 8; the goal is lost for `{FUEL}` \u2264 7"
    assert d.threshold_sentences(fuel_sweep, FUEL, d.parse_bad(None)) == [sentence]
    text = format_study_findings(fuel_sweep, inputs=[FUEL])
    assert sentence.replace("`", "") in text
    assert f"box 1: {FUEL} \u2264 7: coverage 100 %, density 100 %, 8 points" in text


class Marks(HTMLParser):
    """Every element of the page whose class list holds ``css``: its attributes and its text. A chart's
    narrow variant (for phones) repeats the wide one's marks and is left out."""

    def __init__(self, html, css):
        super().__init__()
        self.css, self.found, self.open, self.narrow = css, [], None, 0
        self.feed(html)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "div" and (self.narrow or "chart-narrow" in (attrs.get("class") or "").split()):
            self.narrow += 1
        if self.css in (attrs.get("class") or "").split() and not self.narrow:
            attrs["text"] = ""
            self.found.append(attrs)
            self.open = attrs

    def handle_data(self, data):
        if self.open is not None:
            self.open["text"] += data

    def handle_endtag(self, tag):
        self.open = None
        if tag == "div" and self.narrow:
            self.narrow -= 1


def marks(html, css):
    return Marks(html, css).found


def test_verdict_map_cells_match_the_rows(fuel_cost_grid):
    html = render_study_html(fuel_cost_grid, inputs=[FUEL, COST])
    cells = marks(html, "cell")
    assert len(cells) == 9 * 3
    by_point = {r["point"]: r for r in fuel_cost_grid}
    for cell in cells:
        row = by_point[int(cell["data-point"])]
        assert (float(cell["data-x"]), float(cell["data-y"])) == (row[FUEL], row[COST])
        assert cell["data-verdict"] == row["verdict"]
        assert cell["fill"] == VERDICT_COLOURS[row["verdict"]]
    values = [t["text"] for t in marks(html, "cell-value")]
    assert values == [str(by_point[int(c["data-point"])]["goal_omega"]) for c in cells]


def test_many_points_are_drawn_in_groups():
    rows = [{"point": i, "a": (i % 400) / 4, "b": (i // 400) / 2, "verdict": "possible" if i % 7 else "impossible",
             "goal_omega": 1, "goal_point_of_no_return": None, "error": None} for i in range(400 * 250)]
    html = render_study_html(rows, inputs=["a", "b"])
    assert len(html.encode()) < 2_000_000
    cells = marks(html, "cell")
    assert len(cells) <= 50 * 50
    assert sum(int(c["data-points"]) for c in cells) == len(rows)
    # three inputs: the map of the two that decide, each cell holding the points over the third
    three = [{"point": i, "a": a, "b": b, "c": c, "verdict": "impossible" if c < 2 and a > 2 else "possible",
              "goal_omega": 1, "goal_point_of_no_return": None, "error": None}
             for i, (a, b, c) in enumerate(itertools.product(range(6), range(5), range(4)))]
    cells = marks(render_study_html(three, inputs=["a", "b", "c"]), "cell")
    assert len(cells) == 6 * 4 and {int(c["data-points"]) for c in cells} == {5}
    assert sum(c["data-verdict"] == "impossible" for c in cells) == 3 * 2
    sweep = render_study_html([dict(r, b=None) for r in rows], inputs=["a"])
    points = marks(sweep, "sweep-point")
    assert len(points) <= 300 and sum(int(p["data-points"]) for p in points) == len(rows)


def sampled(count=400, seed=1):
    """A sampled design over two inputs: the point is bad (collapse) when a + b > 10."""
    import random

    draw = random.Random(seed)
    rows = []
    for i in range(count):
        a, b = draw.uniform(0, 10), draw.uniform(0, 10)
        rows.append({"point": i, "a": a, "b": b, "verdict": "impossible" if a + b > 10 else "possible",
                     "goal_omega": 0 if a + b > 10 else 3, "final_futures": 5, "goal_point_of_no_return": None,
                     "error": None})
    return rows


def test_a_binned_map_shows_the_share_of_bad_points_per_cell():
    rows = sampled()
    cells = marks(render_study_html(rows, inputs=["a", "b"]), "cell")
    bins = 10   # about four points per cell
    span = {k: (min(r[k] for r in rows), max(r[k] for r in rows)) for k in "ab"}

    def bin_of(r, k):
        low, high = span[k]
        return min(bins - 1, int((r[k] - low) / (high - low) * bins))

    expected = {}
    for r in rows:
        key = (bin_of(r, "a"), bin_of(r, "b"))
        n, bad = expected.get(key, (0, 0))
        expected[key] = (n + 1, bad + (r["a"] + r["b"] > 10))
    assert sorted((int(c["data-points"]), int(c["data-bad"])) for c in cells) == sorted(expected.values())
    for c in cells:
        n, bad = int(c["data-points"]), int(c["data-bad"])
        assert float(c["data-share"]) == pytest.approx(bad / n, abs=1e-3)
        if bad in (0, n):
            assert c["fill"] == ("#b71c1c" if bad else "#2e7d32")


def test_the_sweep_draws_points_without_a_timeline_apart(fuel_sweep):
    points = marks(render_study_html(fuel_sweep, inputs=[FUEL]), "sweep-point")
    by_point = {r["point"]: r for r in fuel_sweep}
    apart = [p for p in points if p.get("data-no-timeline") == "true"]
    assert {int(p["data-point"]) for p in apart} == {r["point"] for r in fuel_sweep if r["final_futures"] is None}
    assert len(apart) == 8 and len({p["cy"] for p in apart}) == 1
    # below the x axis, under every point that has a timeline (0 futures included)
    axis = min(float(p["cy"]) for p in points if p not in apart)
    assert all(float(p["cy"]) > axis + 10 for p in apart)
    assert all(by_point[int(p["data-point"])]["final_futures"] is not None for p in points if p not in apart)


# ---------------------------------------------------------------------------
# compare


def supply_with_cost(cost):
    """supply_run with the recharge available from t=4 at ``cost`` fuel."""
    doc = json.loads(qt.example_scenario("supply_run"))
    doc["actions"][1]["valid_from"] = 4
    doc["actions"][1]["cost"]["fuel"] = cost
    return doc


def test_compare_a_pair_that_differs_in_one_cost(tmp_path):
    # Until t=4 the recharge is not available, so its cost cannot matter before then.
    a, b = supply_with_cost(1), supply_with_cost(2)
    ra, rb = (qt.load_report(simulate(json.dumps(doc))) for doc in (a, b))
    c = compare.compare_reports(ra, rb)
    assert (c.parting_step, c.parting_detail) == EXPECTED_PARTING
    assert sorted(x.code for x in c.appeared) == EXPECTED_APPEARED
    assert sorted(x.code for x in c.vanished) == EXPECTED_VANISHED
    # the command line: scenario files, a report file, and the same comparison
    (tmp_path / "a.json").write_text(json.dumps(a))
    (tmp_path / "b.json").write_text(json.dumps(b))
    (tmp_path / "b-report.json").write_text(json.dumps(simulate(json.dumps(b))))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_DIR, BUILD_DIR]))
    for other in ("b.json", "b-report.json"):
        done = subprocess.run([sys.executable, "-m", "quorlin_tools", "compare", "a.json", other, "-o", "c.html"],
                              cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        assert f"The timelines part at t={EXPECTED_PARTING[0]}: {EXPECTED_PARTING[1]}." in done.stdout
        assert (tmp_path / "c.html").stat().st_size > 0
    for args, code, message in ((["a.json", "missing.json"], 2, "cannot read missing.json"),
                                (["a.json", "c.html"], 2, "c.html is not JSON")):
        done = subprocess.run([sys.executable, "-m", "quorlin_tools", "compare", *args], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=120)
        assert (done.returncode, done.stdout) == (code, "") and message in done.stderr


EXPECTED_PARTING = (4, "futures 4 \u2192 3")
EXPECTED_APPEARED = ["RESOURCE_DEPLETION_RISK"]     # the dearer recharge drains the fuel
EXPECTED_VANISHED = ["TEMPORAL_INCONSISTENCY"]      # the cheap recharge made the futures rise at t=4


A_ = compare.ABSENT


@pytest.mark.parametrize("a,b,budgets,expected", [
    ({"time": {"horizon": 6}}, {"time": {"horizon": 7}}, (None, None), [("time.horizon", 6, 7)]),
    ({"x": 1, "y": True}, {"x": 1.0, "y": 1}, (None, None), [("y", True, 1)]),   # 1 == 1.0, true is no number
    ({"actions": [{"cost": {"fuel": 2}}]}, {"actions": [{"cost": {"fuel": 2, "money": 1}}, {"name": "go"}]},
     (None, None), [("actions[0].cost.money", A_, 1), ("actions[1]", A_, {"name": "go"})]),
    ({"variables": {"odd name": {"min": 0}}}, {"variables": {}}, (None, 8.0),
     [('variables["odd name"]', {"min": 0}, A_), ("budget", A_, 8.0)]),
    ({"goal": {"conditions": []}}, {"goal": {"conditions": []}}, (4.0, 4.0), []),
])
def test_input_differences_name_every_changed_path(a, b, budgets, expected):
    found = compare.input_differences(a, b, budgets)
    assert [(d.path, d.a, d.b) for d in found] == expected


def test_compare_shows_the_inputs_and_pairs_alerts_by_code_and_subject():
    # Both runs warn that fuel and money may deplete: each alert pairs with the one about the same resource.
    base = json.loads(qt.example_scenario("two_resources"))
    poorer = json.loads(json.dumps(base))
    poorer["resources"]["fuel"]["initial"], poorer["resources"]["money"]["initial"] = 3, 2
    c = compare.compare_reports(qt.run_scenario(base), qt.run_scenario(poorer))
    assert [(d.path, d.a, d.b) for d in c.inputs] == [("resources.fuel.initial", 8, 3),
                                                      ("resources.money.initial", 6, 2)]
    assert c.appeared == c.vanished == ()
    assert [(compare.alert_subject(x), compare.alert_subject(y)) for x, y in c.changed] == [("fuel", "fuel"),
                                                                                          ("money", "money")]
    rows = dict((name, (va, vb)) for name, va, vb in c.summary_rows())
    assert rows["budget"] == ("8 (from `fuel`)", "3 (from `fuel`)") and rows["horizon"] == ("8", "8")
    text = compare.format_comparison(c)
    assert "Inputs that differ (2):\n  resources.fuel.initial   8 \u2192 3\n" in text
    page = render_comparison_html(c)
    assert '<code class="path">resources.<wbr>fuel.<wbr>initial</code>' in page
    # a report read back from its JSON has no scenario: its inputs are not compared
    bare = compare.compare_reports(qt.load_report(qt.run_scenario(base).raw), qt.run_scenario(poorer), "a.json")
    assert bare.inputs is None and "Inputs: not compared, a.json is a report without its scenario." in \
        compare.format_comparison(bare)


def test_a_longer_timeline_is_counted_in_steps():
    # Without resources the budget is unlimited, so every step keeps every future: only the length differs.
    doc = json.loads(qt.example_scenario("supply_run"))
    doc["resources"], doc["actions"][0]["cost"], doc["actions"][1]["cost"] = {}, {}, {}
    reports = []
    for horizon in (3, 4, 6):
        doc["time"]["horizon"] = horizon
        reports.append(qt.run_scenario(doc))
    assert compare.compare_reports(reports[0], reports[1]).parting_detail == "only B has 1 step more (t=4)"
    assert compare.compare_reports(reports[2], reports[0]).parting_detail == "only A has 3 steps more (t=4 to t=6)"


# ---------------------------------------------------------------------------
# The pages in a real browser.




def open_page(browser, path):
    browser.set_window_size(1100, 1600)
    browser.get("file://" + str(path))
    errors = [entry for entry in browser.get_log("browser") if entry["level"] in ("SEVERE", "WARNING")]
    assert errors == []
    assert browser.execute_script("return performance.getEntriesByType('resource').length") == 0


def fits_a_phone(browser, name):
    browser.set_window_size(390, 844)
    width = browser.execute_script("return document.documentElement.clientWidth")
    assert browser.execute_script("return document.documentElement.scrollWidth") <= width
    os.makedirs(SCREENSHOTS, exist_ok=True)
    browser.save_screenshot(os.path.join(SCREENSHOTS, f"{name}-phone.png"))


def shot(browser, css, name):
    from selenium.webdriver.common.by import By

    os.makedirs(SCREENSHOTS, exist_ok=True)
    section = browser.find_element(By.CSS_SELECTOR, css)
    browser.execute_script("arguments[0].scrollIntoView()", section)
    section.screenshot(os.path.join(SCREENSHOTS, f"{name}.png"))


def test_study_pages_in_the_browser(browser, tmp_path, fuel_sweep, fuel_cost_grid):
    import base64

    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.print_page_options import PrintOptions

    cases = {"study-map": (fuel_cost_grid, [FUEL, COST], ".chart-wide svg .cell", "section.verdict-map"),
             "study-sweep": (fuel_sweep, [FUEL], ".chart-wide svg .sweep-point", "section.sweep")}
    for name, (rows, inputs, marks, section) in cases.items():
        path = tmp_path / f"{name}.html"
        path.write_text(render_study_html(rows, inputs=inputs), encoding="utf-8")
        open_page(browser, path)
        found = browser.find_elements(By.CSS_SELECTOR, marks)
        assert len(found) == len(rows)
        by_point = {r["point"]: r for r in rows}
        for mark in found:
            row = by_point[int(mark.get_attribute("data-point"))]
            assert mark.get_attribute("data-verdict") == row["verdict"]
            assert mark.get_attribute("fill") == VERDICT_COLOURS[row["verdict"]]
        assert browser.find_elements(By.CSS_SELECTOR, "svg .chosen-step")
        shot(browser, section, name)
        fits_a_phone(browser, name)
        assert base64.b64decode(browser.print_page(PrintOptions())).startswith(b"%PDF")


def test_choice_page_in_the_browser(browser, tmp_path):
    from selenium.webdriver.common.by import By

    study = qt.run_study(qt.example_scenario("route_choice"), {"actions[1].cost.fuel": "1:8"}, jobs=1,
                         choose={"actions": ["road", "ferry", "road+ferry"]})
    path = tmp_path / "choices.html"
    path.write_text(study.to_html(), encoding="utf-8")
    open_page(browser, path)
    cells = browser.find_elements(By.CSS_SELECTOR, "svg .choice-cell")
    assert len(cells) == len(study.rows) == 24
    assert sum(c.get_attribute("data-outcome") == "fails" for c in cells) == 2  # the ferry at prices 7 and 8
    bars = browser.find_elements(By.CSS_SELECTOR, ".choice-share")
    assert [b.size["width"] for b in bars] == [120, 120, 90]  # 100 %, 100 %, 75 % of 120 px
    shot(browser, "section.choices", "study-choices")
    fits_a_phone(browser, "study-choices")


def test_comparison_page_in_the_browser(browser, tmp_path):
    from selenium.webdriver.common.by import By

    ra, rb = (qt.load_report(simulate(json.dumps(supply_with_cost(c)))) for c in (1, 2))
    path = tmp_path / "compare.html"
    path.write_text(render_comparison_html(compare.compare_reports(ra, rb, "a.json", "b.json")))
    open_page(browser, path)
    assert len(browser.find_elements(By.CSS_SELECTOR, ".chart-wide svg .a-point")) == len(ra.timeline)
    assert len(browser.find_elements(By.CSS_SELECTOR, ".chart-wide svg .b-point")) == len(rb.timeline)
    fits_a_phone(browser, "compare")


# The smallest text each page shows: every rendered text node, its computed font size, times the scale of
# its SVG (a chart's text shrinks with its drawing); hidden variants and tooltips are not rendered.
SMALL_TEXTS = """
const out = [];
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  if (!node.nodeValue.trim()) continue;
  const element = node.parentElement;
  const range = document.createRange();
  range.selectNodeContents(node);
  if (!Array.from(range.getClientRects()).some(r => r.width > 0 && r.height > 0)) continue;
  let size = parseFloat(getComputedStyle(element).fontSize);
  if (element instanceof SVGElement) {
    const m = element.getScreenCTM();
    size *= Math.hypot(m.a, m.b);
  }
  if (size < arguments[0]) out.push([Math.round(size * 10) / 10, node.nodeValue.trim().slice(0, 40)]);
}
return out;
"""


def test_no_text_on_any_page_is_below_11_px_on_a_phone(browser, tmp_path, fuel_sweep, fuel_cost_grid):
    from quorlin_tools.checks.rules import resolve_budget

    pages = {}
    for example in qt.list_examples():
        text = qt.example_scenario(example.name)
        report = qt.run_scenario(text)
        pages[example.name] = qt.render_html(report, title=example.title, budget=resolve_budget(json.loads(text)))
    three = [dict(r, c=r["point"] % 3) for r in fuel_cost_grid]
    pages.update({"sweep": render_study_html(fuel_sweep, inputs=[FUEL]),
                  "map": render_study_html(fuel_cost_grid, inputs=[FUEL, COST]),
                  "binned map": render_study_html(sampled(), inputs=["a", "b"]),
                  "three inputs": render_study_html(three, inputs=[FUEL, COST, "c"]),
                  "compare": render_comparison_html(compare.compare_reports(
                      *(qt.run_scenario(supply_with_cost(cost)) for cost in (1, 2))))})
    small = {}
    for name, html in pages.items():
        path = tmp_path / f"{name}.html"
        path.write_text(html, encoding="utf-8")
        browser.set_window_size(390, 844)
        browser.get("file://" + str(path))
        width = browser.execute_script("return document.documentElement.clientWidth")
        assert browser.execute_script("return document.documentElement.scrollWidth") <= width, name
        found = browser.execute_script(SMALL_TEXTS, 11)
        if found:
            small[name] = found[:5]
    assert small == {}


# ---------------------------------------------------------------------------
# quorlin study -o, quorlin study report, and the Study object


def quorlin_command(*args, cwd):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_DIR, BUILD_DIR]))
    return subprocess.run([sys.executable, "-m", "quorlin_tools", *args], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=300)


def test_study_command_prints_findings_and_writes_pages(tmp_path):
    done = quorlin_command("study", "--example", "supply_run", "--vary", f"{FUEL}=0:10", "-j", "1", "--db", "s.sqlite",
                           "-o", "study.html", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    threshold = f"the goal stays reachable for {FUEL} \u2265 8; the goal is lost for {FUEL} \u2264 7"
    assert threshold in done.stdout and "quorlin study show s.sqlite 0 --report" in done.stdout
    page = (tmp_path / "study.html").read_text(encoding="utf-8")
    assert len(marks(page, "sweep-point")) == 11 and "<script" not in page

    done = quorlin_command("study", "report", "s.sqlite", "-o", "again.html", "--bad", "goal_omega < 2",
                           cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "<code>goal_omega &lt; 2</code> holds for" in (tmp_path / "again.html").read_text(encoding="utf-8")
    # without -o the page goes beside the study file, as `quorlin report` writes beside the scenario
    done = quorlin_command("study", "report", "s.sqlite", cwd=tmp_path)
    assert (done.returncode, done.stdout) == (0, "") and "written to s.html" in done.stderr
    assert "<title>Supply run \u2014 quorlin study</title>" in (tmp_path / "s.html").read_text(encoding="utf-8")
    for args, message in (([ "--bad", "goal < 2"], "--bad: unknown column 'goal'"),
                          (["--cell", "nothing"], "--cell 'nothing' is not a column")):
        done = quorlin_command("study", "report", "s.sqlite", "-o", "x.html", *args, cwd=tmp_path)
        assert (done.returncode, done.stdout) == (2, "") and message in done.stderr
    done = quorlin_command("compare", "s.sqlite:7", "s.sqlite:8", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "A: s.sqlite:7" in done.stdout and "useless_but_valid  possible   (differs)" in done.stdout
    assert f"Inputs that differ (1):\n  {FUEL}  7 \u2192 8\n" in done.stdout

    from quorlin_tools.study import open_study

    study = open_study(str(tmp_path / "s.sqlite"))
    found = study.discover()
    assert [b.describe() for b in found.boxes] == [f"{FUEL} \u2264 7"] and found.scores[0][0] == FUEL
    assert study.discover(bad="goal_omega >= 2").boxes[0].describe() == f"{FUEL} \u2265 9"
    def rich(row):
        return row["goal_omega"] >= 2
    assert study.discover(bad=rich).boxes[0].describe() == f"{FUEL} \u2265 9"
    assert "Bad outcome (rich): 2 of 11" in study.findings(bad=rich)
    fragment = study._repr_html_()
    assert len(marks(fragment, "sweep-point")) == 11 and "chart-narrow" not in fragment
    # without the page's styles the legend keys still show: their size is inline
    swatches = marks(fragment, "swatch")
    assert swatches and all("width:" in s["style"] and "height:" in s["style"] for s in swatches)
    try:
        import pandas  # noqa: F401
    except ImportError:
        with pytest.raises(ImportError, match="^Study.to_pandas needs pandas, which is not installed"):
            study.to_pandas()
    else:
        assert list(study.to_pandas().columns) == study.columns
