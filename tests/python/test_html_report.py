"""The HTML report in a real headless Chromium with networking off, and the
SVG chart as XML for small and large counts."""

import copy
import json
import math
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

import quorlin
import quorlin_tools as qt
from quorlin_tools.run.chart import STATUS_COLOURS

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.path.abspath(os.environ.get("QUORLIN_BUILD_DIR", os.path.join(ROOT, "build", "release")))
PYTHON_DIR = os.path.join(ROOT, "python")
SCREENSHOTS = os.path.join(BUILD_DIR, "screenshots")
SVG = "{http://www.w3.org/2000/svg}"
EXAMPLES = [e.name for e in qt.list_examples()]


def simulate(text):
    os.environ["QUORLIN_DIAGNOSTICS"] = "0"
    try:
        return quorlin.simulate_local(text)
    finally:
        del os.environ["QUORLIN_DIAGNOSTICS"]


# ---------------------------------------------------------------------------
# The chart as XML.

NUMERIC = ("x", "y", "x1", "x2", "y1", "y2", "cx", "cy", "r", "width", "height")


def chart_numbers(svg_text):
    root = ET.fromstring(svg_text)
    assert root.tag == SVG + "svg"
    numbers = []
    for element in root.iter():
        for name in NUMERIC:
            if name in element.attrib:
                numbers.append(float(element.attrib[name]))
        if "points" in element.attrib:
            numbers += [float(v) for pair in element.attrib["points"].split() for v in pair.split(",")]
        if "viewBox" in element.attrib:
            numbers += [float(v) for v in element.attrib["viewBox"].split()]
    return root, numbers


def with_counts(futures, goals):
    raw = json.loads(simulate(qt.example_scenario("state_cap")))
    steps = raw["timeline"][:len(futures)]
    for step, f, g in zip(steps, futures, goals):
        step["future_width"], step["goal_future_width"] = f, g
    raw["timeline"] = steps
    return qt.load_report(raw)


COUNTS = {
    "zero futures": ([0, 0, 0, 0], [0, 0, 0, 0], False),
    "one future": ([1, 1, 1], [1, 0, 0], False),
    "50 000 futures": ([50000, 31000, 9000, 700, 12, 1, 0], [20000, 900, 40, 3, 1, 0, 0], True),
    "a single step": ([50000], [0], False),
    "the largest count": ([2 ** 64 - 1, 2 ** 40, 1], [2 ** 63, 0, 0], True),
}


@pytest.mark.parametrize("futures,goals,log", COUNTS.values(), ids=list(COUNTS))
def test_svg_is_well_formed_with_finite_coordinates(futures, goals, log):
    report = with_counts(futures, goals)
    root, numbers = chart_numbers(qt.render_svg(report))
    assert numbers and all(math.isfinite(v) for v in numbers)
    width, height = (float(v) for v in root.attrib["viewBox"].split()[2:])
    points = root.findall(f".//{SVG}circle[@class='omega-point']")
    assert [int(p.attrib["data-t"]) for p in points] == [s.t for s in report.timeline]
    for p in points + root.findall(f".//{SVG}circle[@class='goal-point']"):
        assert 0 <= float(p.attrib["cx"]) <= width and 0 <= float(p.attrib["cy"]) <= height
    # Larger counts sit higher (smaller y); equal counts at equal heights.
    ys = [float(p.attrib["cy"]) for p in points]
    for (a, ya), (b, yb) in zip(zip(futures, ys), list(zip(futures, ys))[1:]):
        assert (ya < yb) if a > b else (ya == yb) if a == b else (ya > yb)
    assert ("futures (log scale)" in ET.tostring(root, encoding="unicode")) == log


def test_svg_of_a_report_without_timeline_says_so():
    report = qt.load_report(simulate(json.dumps(dict(json.loads(qt.example_scenario("supply_run")),
                                                       goal={"type": "threshold", "conditions": []}))))
    root, numbers = chart_numbers(qt.render_svg(report))
    assert report.timeline == [] and all(math.isfinite(v) for v in numbers)
    assert root.findall(f".//{SVG}circle") == [] and "No timeline" in ET.tostring(root, encoding="unicode")


def test_page_escapes_scenario_texts():
    text = json.loads(qt.example_scenario("supply_run"))
    text["variables"]["<b>&x"] = text["variables"].pop("distance")
    text["actions"][0]["effects"]["<b>&x"] = text["actions"][0]["effects"].pop("distance")
    text["goal"]["conditions"][0]["variable"] = "<b>&x"
    report = qt.load_report(simulate(json.dumps(text)))
    page = qt.render_html(report, title="</title><script>alert(1)</script>")
    assert "<script" not in page and "<b>&x" not in page and "&lt;b&gt;&amp;x" in page
    ET.fromstring(qt.render_svg(report, title="<&>"))


def test_notebook_view_is_the_verdict_and_the_chart():
    report = qt.load_report(simulate(qt.example_scenario("lost_goal")))
    fragment = report._repr_html_()
    assert "possible" in fragment and fragment.count('class="omega-point"') == len(report.timeline)
    assert "<html" not in fragment


# ---------------------------------------------------------------------------
# The pages in a real browser.




@pytest.fixture(scope="module")
def pages(tmp_path_factory):
    """Each example's page, written by the command line."""
    folder = tmp_path_factory.mktemp("pages")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_DIR, BUILD_DIR]))
    for name in EXAMPLES:
        subprocess.run([sys.executable, "-m", "quorlin_tools", "report", "--example", name, "-o",
                        str(folder / f"{name}.html")], check=True, env=env, capture_output=True, timeout=120)
    return folder


@pytest.mark.parametrize("name", EXAMPLES)
def test_example_page_in_the_browser(browser, pages, name):
    from selenium.webdriver.common.by import By

    report = qt.load_report(simulate(qt.example_scenario(name)))
    browser.set_window_size(1100, 1600)
    browser.get("file://" + str(pages / f"{name}.html"))
    errors = [entry for entry in browser.get_log("browser") if entry["level"] in ("SEVERE", "WARNING")]
    assert errors == []
    assert browser.execute_script("return performance.getEntriesByType('resource').length") == 0

    points = browser.find_elements(By.CSS_SELECTOR, ".chart-wide svg .omega-point")
    assert len(points) == len(report.timeline)
    assert len(browser.find_elements(By.CSS_SELECTOR, ".chart-wide svg .goal-point")) == len(report.timeline)
    x_of = {int(p.get_attribute("data-t")): float(p.get_attribute("cx")) for p in points}
    for point, step in zip(points, report.timeline):
        assert int(point.get_attribute("data-t")) == step.t
        assert point.get_attribute("fill") == STATUS_COLOURS[step.status]

    lost = [s.t for s in report.timeline if s.goal_future_width == 0 and s.future_width > 0]
    expected = {"marker-pnr": report.point_of_no_return, "marker-goal-pnr": report.goal_point_of_no_return,
                "marker-goal-zero": lost[0] if lost and report.goal_point_of_no_return is None else None}
    for css, t in expected.items():
        found = browser.find_elements(By.CSS_SELECTOR, f".chart-wide svg .{css}")
        if t is None:
            assert found == []
            continue
        (marker,) = found
        line = marker.find_element(By.TAG_NAME, "line")
        assert int(marker.get_attribute("data-t")) == t
        assert float(line.get_attribute("x1")) == float(line.get_attribute("x2")) == x_of[t]

    banner = browser.find_element(By.CSS_SELECTOR, ".banner").text
    assert report.verdict in banner and report.recommendation in banner
    os.makedirs(SCREENSHOTS, exist_ok=True)
    section = browser.find_element(By.CSS_SELECTOR, "section.chart")
    browser.execute_script("arguments[0].scrollIntoView()", section)
    section.screenshot(os.path.join(SCREENSHOTS, f"{name}-chart.png"))
    browser.save_screenshot(os.path.join(SCREENSHOTS, f"{name}.png"))

    # On a phone the page does not scroll sideways and the chart drawn for it fits the screen.
    browser.set_window_size(390, 844)
    width = browser.execute_script("return document.documentElement.clientWidth")
    assert browser.execute_script("return document.documentElement.scrollWidth") <= width
    chart = browser.find_element(By.CSS_SELECTOR, "section.chart .chart-narrow svg")
    assert 0 < chart.size["width"] <= width
    browser.save_screenshot(os.path.join(SCREENSHOTS, f"{name}-phone.png"))


def test_page_prints(browser, pages):
    from selenium.webdriver.common.print_page_options import PrintOptions
    import base64

    browser.get("file://" + str(pages / "two_resources.html"))
    pdf = base64.b64decode(browser.print_page(PrintOptions()))
    assert pdf.startswith(b"%PDF")
    os.makedirs(SCREENSHOTS, exist_ok=True)
    with open(os.path.join(SCREENSHOTS, "two_resources.pdf"), "wb") as f:
        f.write(pdf)
    assert len(re.findall(rb"/Type\s*/Page\b", pdf)) >= 1
