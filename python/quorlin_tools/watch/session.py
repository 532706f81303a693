"""What runs on each save, and the page published after it.

``ScenarioWatch`` follows one scenario file: each save is checked; a save
with an error shows its findings (the last good report below them), a good
one runs and shows its report with the change view since the previous good
run. ``StudyWatch`` follows a study definition file and the scenario file it
names: each save of either runs a first sample of the study's points in this
process (``first_sample``) and publishes that coarse page, then runs every
point on worker processes and publishes the full page. A save that arrives
while a study runs stops that run and starts the next.

Both count the saves they ran (``runs``), print one line per run and publish
every page to a ``Hub``.
"""

from __future__ import annotations

import collections
import json
import os
import time
from typing import IO, Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

from ..checks.rules import ERROR, Finding, check_scenario, count_findings, reader_finding, resolve_budget, strip_bom
from ..run.page import REPORT_CSS, page_title, report_sections
from ..run.records import Report, load_report
from ..shared.page import PAGE_CSS
from . import page
from .files import Save, SavedFile
from .server import Hub

__all__ = ["MEMORY_REFUSAL", "Outcome", "evaluate", "ScenarioWatch", "StudyWatch", "first_sample",
           "FIRST_SAMPLE_POINTS", "FIRST_SAMPLE_SECONDS"]

#: How the memory guard's refusals begin (the work limit's refusal begins "Local Mode Violation: " too).
MEMORY_REFUSAL = "Local Mode Violation: this scenario needs about "
_LOCAL_LIMIT = "Local Mode Violation: "
OUT_OF_MEMORY = ("out of memory: the run needed more memory than this machine gave it; set "
                 "QUORLIN_LOCAL_MEMORY_LIMIT (bytes) lower so that such scenarios are refused before they start")

#: A study's first answer: about this many points, spread over the design ...
FIRST_SAMPLE_POINTS = 36
#: ... of which those that finish within this many seconds.
FIRST_SAMPLE_SECONDS = 0.8


def _clock() -> str:
    return time.strftime("%H:%M:%S")


class Outcome(NamedTuple):
    """What one save gave: ``kind`` is "report", "invalid" (findings, or the engine's refusal in
    ``message``) or "stopped" (the one-line ``message`` of a run that could not finish)."""

    kind: str
    report: Optional[Report] = None
    findings: Tuple[Finding, ...] = ()
    message: Optional[str] = None
    text: str = ""


def _simulate(text: str, budget: Optional[float]) -> str:
    import quorlin

    previous = os.environ.get("QUORLIN_DIAGNOSTICS")
    os.environ["QUORLIN_DIAGNOSTICS"] = "0"
    try:
        raw: str = quorlin.simulate_local(text, budget)
        return raw
    finally:
        if previous is None:
            os.environ.pop("QUORLIN_DIAGNOSTICS", None)
        else:
            os.environ["QUORLIN_DIAGNOSTICS"] = previous


def evaluate(save: Save, budget: Optional[float]) -> Outcome:
    """Checks the saved text and, when nothing in it is an error, runs it."""
    if save.text is None:
        return Outcome("stopped", message=save.error)
    text = strip_bom(save.text)[0]
    findings = tuple(check_scenario(save.text))
    if any(f.severity == ERROR for f in findings):
        return Outcome("invalid", findings=findings, text=text)
    try:
        raw = _simulate(text, budget)
    except ValueError as exc:
        message = str(exc)
        if message.startswith(MEMORY_REFUSAL):
            return Outcome("stopped", message=f"not enough memory: {message}", findings=findings, text=text)
        if message.startswith(_LOCAL_LIMIT):
            return Outcome("stopped", message=f"run stopped: {message}", findings=findings, text=text)
        return Outcome("invalid", findings=findings + (reader_finding(text, message),), text=text)
    except MemoryError:
        return Outcome("stopped", message=OUT_OF_MEMORY, findings=findings, text=text)
    except RuntimeError as exc:  # the module failed (not the scenario): said, and the watcher goes on
        return Outcome("stopped", message=f"the run failed: {exc}", findings=findings, text=text)
    report = load_report(raw)
    if report.rejected:
        return Outcome("invalid", report=report, findings=findings,
                       message=f"the engine refused the scenario: {report.recommendation}", text=text)
    return Outcome("report", report=report, findings=findings, text=text)


def _title(text: str) -> str:
    try:
        name = json.loads(text).get("metadata", {}).get("name")
    except (ValueError, AttributeError):
        return ""
    return name if isinstance(name, str) else ""


class _Good(NamedTuple):
    """The last run that gave a report, for the change view and to show below a save that cannot run."""

    run: int
    saved: str
    report: Report
    title: str
    budget: Any


class _GoodStudy(NamedTuple):
    """The last study that ran to its end: its page's sections, to show below a save that cannot run."""

    run: int
    saved: str
    sections: List[str]


class _Watch:
    """What both watchers share: the run counter, the published version, the page's parts."""

    css = REPORT_CSS

    def __init__(self, hub: Hub, name: str, out: IO[str]) -> None:
        self.hub = hub
        self.name = name
        self.out = out
        self.runs = 0
        self.version = 0
        self.title = "quorlin watch"
        self.shown: List[str] = []  # what the page shows below its bar
        self.started_at = time.time()

    def say(self, line: str) -> None:
        self.out.write(line + "\n")
        self.out.flush()

    def publish(self, kind: str, bar: str, parts: Sequence[str], status: Dict[str, Any],
                stopped: bool = False) -> None:
        self.version += 1
        self.shown = list(parts)
        main = page.content([bar, *parts], self.hub.instance, self.version, kind)
        # started and published: the clock (seconds since the epoch) when the run began and its page was out
        status = dict({"runs": self.runs, "version": self.version, "state": kind, "file": self.name,
                       "started": round(self.started_at, 4), "published": round(time.time(), 4)}, **status)
        self.hub.publish(self.version, page.document(self.title, self.css, main),
                         page.event_fields(self.title, main, self.hub.instance, self.version, stopped),
                         status, stopped)

    def stop(self, message: str) -> None:
        """The last page: ``message`` above what the page showed."""
        bar = page.bar(self.name, self.runs, _clock(), None, "stopped")
        self.publish("stopped", bar, [page.message_section(message, None, going_on=False), *self.shown],
                     {"message": message}, stopped=True)


def _finding_fields(f: Finding) -> Dict[str, Any]:
    return {"rule": f.rule, "severity": f.severity, "path": f.path, "line": f.line, "column": f.column,
            "message": f.message}


class ScenarioWatch(_Watch):
    """Follows one scenario file."""

    def __init__(self, path: str, budget: Optional[float], hub: Hub, out: IO[str]) -> None:
        super().__init__(hub, path, out)
        self.file = SavedFile(path)
        self.budget = budget
        self.good: Optional[_Good] = None

    def first(self) -> None:
        self.run(self.file.read())

    def step(self) -> bool:
        """Runs the next save if there is one; False when there was none."""
        save = self.file.poll()
        if save is None:
            return False
        self.run(save)
        return True

    def run(self, save: Save) -> None:
        self.runs += 1
        self.started_at = time.time()
        saved = _clock()
        started = time.perf_counter()
        outcome = evaluate(save, self.budget)
        milliseconds = (time.perf_counter() - started) * 1000.0
        if outcome.kind == "report":
            parts, line = self._report(outcome, saved)
            line += f" ({milliseconds:,.0f} ms)" + (f"; {count_findings(outcome.findings)}" if outcome.findings else "")
        else:
            parts, line = self._not_run(outcome)
        status = {"saved": saved, "milliseconds": round(milliseconds, 1),
                  "findings": [_finding_fields(f) for f in outcome.findings],
                  "verdict": outcome.report.verdict if outcome.report else None, "message": outcome.message}
        self.publish(outcome.kind, page.bar(self.name, self.runs, saved, milliseconds), parts, status)
        self.say(f"run {self.runs} at {saved}: {line.splitlines()[0]}")

    def _report(self, outcome: Outcome, saved: str) -> Tuple[List[str], str]:
        """The parts of a report's page (banner, change view, warnings, the rest), and its terminal line."""
        report = outcome.report
        assert report is not None
        title = _title(outcome.text)
        self.title = page_title(title or None)
        try:
            budget = resolve_budget(json.loads(outcome.text), self.budget)
        except (ValueError, TypeError, AttributeError):
            budget = None
        before = self.good
        sections = report_sections(report, title or None, budget, before.report if before else None)
        extra = []
        if before is not None:
            extra.append(page.change_view(before.report, report, f"run {before.run} (saved {before.saved})"))
        if outcome.findings:
            extra.append(page.findings_section(outcome.findings, self.name, None))
        self.good = _Good(self.runs, saved, report, title, budget)
        return [sections[0], *extra, *sections[1:]], report.verdict

    def _not_run(self, outcome: Outcome) -> Tuple[List[str], str]:
        """The parts of the page of a save that cannot run or a run that stopped (the last good report
        below), and its terminal line."""
        last = self.good.run if self.good else None
        parts = []
        if outcome.findings and outcome.kind == "invalid":
            parts.append(page.findings_section(outcome.findings, self.name, last))
        if outcome.message:
            parts.append(page.message_section(outcome.message, last))
        if self.good is not None:
            parts += [page.last_good_heading(self.good.run, self.good.saved),
                      *report_sections(self.good.report, self.good.title or None, self.good.budget)]
        first = next((f for f in outcome.findings if f.severity == ERROR), None)
        if first is None:
            return parts, outcome.message or ""
        where = f":{first.line}:{first.column}" if first.line is not None else ""
        return parts, (f"cannot run, {count_findings(outcome.findings)}; first: {self.name}{where}: "
                       f"error[{first.rule}] {first.message}")


# ---------------------------------------------------------------------------
# Studies


def _spread(count: int, wanted: int) -> List[int]:
    """``wanted`` indices of 0..count-1, evenly spaced, both ends included."""
    if wanted >= count:
        return list(range(count))
    if wanted <= 1:
        return [0]
    return sorted({round(i * (count - 1) / (wanted - 1)) for i in range(wanted)})


def _spreading_order(items: Sequence[int]) -> List[int]:
    """``items`` reordered so that every first part of them spreads over the whole list:
    both ends first, then the middle of each gap, gap by gap."""
    if len(items) <= 2:
        return list(items)
    order, gaps = [0, len(items) - 1], collections.deque([(0, len(items) - 1)])
    while gaps:
        low, high = gaps.popleft()
        if high - low >= 2:
            middle = (low + high) // 2
            order.append(middle)
            gaps.extend(((low, middle), (middle, high)))
    return [items[i] for i in order]


def first_sample(definition: Any, size: int = FIRST_SAMPLE_POINTS) -> List[int]:
    """The points of a study's first answer, in the order they run.

    A grid: along each varied input the values at evenly spaced positions,
    both ends included, as many per input as keep the sample near ``size``
    (36 for one input, 6 × 6 for two, 3 × 3 × 3 for three, at least 2 per
    input); the sample is every combination of them. A Latin hypercube: its
    first ``size`` points, which already spread over every range. The order
    puts points far apart first, so that any first part of the sample spreads
    over the design too. With choices (``--choose``), every choice runs at
    the first answer's sample of the uncertain points, so that it compares
    them case by case too.
    """
    if getattr(definition, "choose", ()):
        cases, options = definition.uncertain.total, definition.options
        sample = first_sample(definition.uncertain, max(2, size // options))
        return [option * cases + case for case in sample for option in range(options)]
    total = definition.total
    if definition.design != "grid":
        return _spreading_order(list(range(min(size, total))))
    counts = [len(v.values or ()) for v in definition.vary]
    per_input = max(2, int(size ** (1.0 / len(counts)) + 1e-9))
    chosen = [_spread(count, per_input) for count in counts]
    points = [0]
    for count, indices in zip(counts, chosen):
        points = [p * count + i for p in points for i in indices]
    return _spreading_order(sorted(points))


def _payload(definition: Any) -> Any:
    """What a study's workers start from (a study file names its outcomes by report paths, no functions)."""
    return (definition.to_json(), definition.scenario_text, {})


class _Superseded(Exception):
    """A newer save arrived while a study ran."""


class _Progress:
    """run_pending's progress: checks for a newer save and shows how far the full study is."""

    def __init__(self, watch: "StudyWatch", total: int, done: int) -> None:
        self.watch, self.total, self.done = watch, total, done
        self.shown_at = time.monotonic()

    def advance(self, count: int) -> None:
        self.done += count
        if self.watch.saved():
            raise _Superseded()
        if time.monotonic() - self.shown_at >= 0.5:
            self.shown_at = time.monotonic()
            self.watch.show_progress(self.done, self.total)

    def close(self) -> None:
        pass


class StudyWatch(_Watch):
    """Follows a study definition file (JSON, as ``quorlin study --file`` reads) and the scenario file it names."""

    css = PAGE_CSS

    def __init__(self, path: str, hub: Hub, out: IO[str], jobs: Optional[int] = None) -> None:
        super().__init__(hub, path, out)
        import tempfile

        self.definition_file = SavedFile(path)
        self.scenario_file: Optional[SavedFile] = None
        self.scenario_save: Optional[Save] = None
        self.jobs = jobs
        self.folder = tempfile.mkdtemp(prefix="quorlin-watch-")
        self.good: Optional[_GoodStudy] = None
        self.coarse: List[str] = []
        self.saved_at = ""
        self.started = 0.0

    def close(self) -> None:
        import shutil

        shutil.rmtree(self.folder, ignore_errors=True)

    def first(self) -> None:
        self.definition_file.read()
        self.run()

    def saved(self) -> bool:
        """True when either file has a new save (the scenario's is kept for the next run)."""
        changed = self.definition_file.poll() is not None
        if self.scenario_file is not None:
            save = self.scenario_file.poll()
            if save is not None:
                self.scenario_save = save
                changed = True
        return changed

    def step(self) -> bool:
        if not self.saved():
            return False
        self.run()
        return True

    def run(self) -> None:
        while True:
            try:
                self._run_once()
                return
            except _Superseded:
                continue

    def _invalid(self, parts: List[str], status: Dict[str, Any], line: str) -> None:
        bar = page.bar(self.name, self.runs, self.saved_at, None)
        self.publish("invalid", bar, parts + self.coarse_below(), status)
        self.say(f"run {self.runs} at {self.saved_at}: {line}")

    def coarse_below(self) -> List[str]:
        if self.good is None:
            return []
        return [page.last_good_heading(self.good.run, self.good.saved), *self.good.sections]

    def _scenario(self, data: Dict[str, Any]) -> Tuple[Optional[str], str, Optional[str]]:
        """(scenario text, its name, why it cannot be read)."""
        from ..examples import example_path

        if data.get("example") and data.get("scenario"):
            return None, self.name, "give the study's scenario or its example, not both"
        if data.get("example"):
            self.scenario_file = None
            try:
                with open(example_path(data["example"]), encoding="utf-8") as f:
                    return f.read(), data["example"], None
            except KeyError:
                return None, self.name, f"no example named {data['example']!r}"
        path = data.get("scenario")
        if not path:
            return None, self.name, "the study file names no scenario (give \"scenario\": FILE or \"example\")"
        if self.scenario_file is None or self.scenario_file.path != path:
            self.scenario_file = SavedFile(path)
            self.scenario_save = self.scenario_file.read()
        save = self.scenario_save
        assert save is not None
        name = os.path.relpath(path) if not os.path.isabs(self.name) else path
        return save.text, name, save.error

    def _run_once(self) -> None:
        from ..study.definition import StudyDefinitionError, load_definition_file

        self.runs += 1
        self.started_at = time.time()
        self.saved_at = _clock()
        self.started = time.perf_counter()
        try:
            data = load_definition_file(self.name)
        except StudyDefinitionError as exc:
            self._invalid([page.message_section(str(exc), self._last_run())], {"message": str(exc)}, str(exc))
            return
        text, scenario_name, error = self._scenario(data)
        if text is None:
            message = error or "the scenario cannot be read"
            self._invalid([page.message_section(message, self._last_run())], {"message": message}, message)
            return
        findings = check_scenario(text)
        if any(f.severity == ERROR for f in findings):
            self._invalid([page.findings_section(findings, scenario_name, self._last_run())],
                          {"findings": [_finding_fields(f) for f in findings]},
                          f"cannot run, {count_findings(findings)} in {scenario_name}")
            return
        try:
            from ..study.api import build_definition

            stem = os.path.splitext(os.path.basename(scenario_name))[0]
            definition = build_definition(strip_bom(text)[0], data["vary"], data.get("design", "grid"),
                                          data.get("samples"), data.get("seed", 0), data.get("budget"), stem,
                                          data.get("outcomes"), data.get("choose"))
        except StudyDefinitionError as exc:
            self._invalid([page.message_section(str(exc), self._last_run())], {"message": str(exc)}, str(exc))
            return
        rows = self._first_answer(definition)
        if len(rows) < definition.total:
            rows = self._all_points(definition, rows)
        self._show(definition, rows, final=True)

    def _last_run(self) -> Optional[int]:
        return self.good.run if self.good else None

    def _first_answer(self, definition: Any) -> List[Tuple[int, Tuple[Any, ...], Tuple[Any, ...]]]:
        from ..study.worker import evaluate_points

        rows = []
        started = time.perf_counter()
        for point in first_sample(definition):
            if time.perf_counter() - started >= FIRST_SAMPLE_SECONDS:
                break
            if self.saved():
                raise _Superseded()
            rows += evaluate_points(_payload(definition), [point])  # what a worker would store
        rows.sort()
        if len(rows) < definition.total:
            self._show(definition, rows, final=False)
        return rows

    def _all_points(self, definition: Any, rows: List[Any]) -> List[Any]:
        from ..study.runner import LocalPool, default_jobs, run_pending
        from ..study.store import StudyStore

        db = os.path.join(self.folder, f"run{self.runs}.study.sqlite")
        payload = _payload(definition)
        jobs = self.jobs or default_jobs()
        try:
            with StudyStore.create_or_resume(db, definition) as store:
                store.add(rows)
                store.commit()
                result = run_pending(definition, store, lambda pending: LocalPool(max(1, min(jobs, pending)), payload),
                                     lambda total, done: _Progress(self, total, done))
                if result.interrupted:
                    raise KeyboardInterrupt
                return [(r.point, tuple(r.inputs.values()), r.outcome) for r in store.rows()]
        finally:
            for suffix in ("", "-wal", "-shm"):
                try:
                    os.remove(db + suffix)
                except OSError:
                    pass

    def show_progress(self, done: int, total: int) -> None:
        bar = page.bar(self.name, self.runs, self.saved_at, None,
                       f"{page.term('first answer', 'first answer')} shown; every point: {done:,} of {total:,}")
        self.publish("study-running", bar, self.coarse, {"points": done, "total": total})

    def _show(self, definition: Any, raw_rows: Sequence[Any], final: bool) -> None:
        from ..study.page import study_sections
        from ..study.result import Study
        from ..study.rows import StudyRow

        rows = [StudyRow(point, dict(zip(definition.paths, values)), outcome, definition.outcome_names)
                for point, values, outcome in raw_rows]
        title, sections = study_sections(Study(definition, rows))
        self.title = title
        milliseconds = (time.perf_counter() - self.started) * 1000.0
        status = {"saved": self.saved_at, "points": len(rows), "total": definition.total,
                  "milliseconds": round(milliseconds, 1)}
        if final:
            self.good = _GoodStudy(self.runs, self.saved_at, sections)
            bar = page.bar(self.name, self.runs, self.saved_at, milliseconds, f"every point: {len(rows):,}")
            self.publish("study", bar, sections, status)
            self.say(f"run {self.runs} at {self.saved_at}: {len(rows)} points ({milliseconds:,.0f} ms)")
        else:
            self.coarse = sections
            bar = page.bar(self.name, self.runs, self.saved_at, milliseconds,
                           f"{page.term('first answer', 'first answer')}: {len(rows):,} of {definition.total:,} "
                           "points; the rest are running")
            self.publish("study-first", bar, sections, status)
            self.say(f"run {self.runs} at {self.saved_at}: first answer from {len(rows)} of {definition.total} "
                     f"points ({milliseconds:,.0f} ms)")
