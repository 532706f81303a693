"""``quorlin study``: run many variants of a scenario, show one, export the rows.

Only the argument definitions live at import time; the handler imports the
rest of the study package when it runs.
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

EXIT_OK = 0
EXIT_FAILURE = 1
EXIT_USAGE = 2
EXIT_REJECTED = 3
EXIT_INTERRUPTED = 130

USAGE = """quorlin study SCENARIO --vary PATH=VALUES [--vary ...] [options]
       quorlin study SCENARIO --choose PATH=VALUES [...] --vary PATH=VALUES [...] [options]
       quorlin study SCENARIO --vary X=LO:HI[:STEP] [--vary Y=LO:HI[:STEP]] --refine [--verify K] [options]
       quorlin study --example NAME --vary PATH=VALUES [...] [options]
       quorlin study --file STUDY.json [options]
       quorlin study show FILE POINT [--report]
       quorlin study export FILE --csv OUT
       quorlin study report FILE [-o PAGE.html] [--bad EXPR] [--cell COLUMN]
       quorlin study report FILE --metric satisficing|regret|worst [--bad EXPR] [--measure COLUMN] [-o PAGE.html]"""

DESCRIPTION = """\
Run every variant of a scenario and store one outcome row per variant in a
study file (SQLite). Each --vary names a value by the JSON path that
`quorlin check` prints (resources.fuel.initial, actions[1].cost.money,
time.horizon, constraints[0].value ...) or `budget`, and gives its values:
4,6,8 (a list), 4:12 (an inclusive range), 0:20:2.5 (a stepped range),
2.5..9 (a continuous range, for --design lhs). Running the same command again
resumes: finished points are skipped.

Choices against uncertainties: each --choose names a choice you make (any
path, budget, or actions=road,ferry,road+ferry: the actions each choice
keeps, by name); every choice runs against the same points of the --vary
inputs, which are then the uncertainties, and the choices are ranked by
their satisficing share, worst case and regret (--metric). `quorlin study
report FILE --metric regret` ranks them again from the stored rows.

Exit status 0 when every point is stored, 1 when a Dask scheduler cannot be
used, 2 for a usage or file error (a full disk, a read-only or busy or
damaged study file: the rows stored are kept), 3 when the base scenario
cannot be read, 130 after Ctrl-C or a lost Dask scheduler (run the same
command to continue)."""

#: Actions named by the first word (anything else is a scenario file; write ./show for a file called show).
ACTIONS: Dict[str, Callable[[argparse.Namespace], int]] = {}


class _Usage(Exception):
    pass


def add_parser(commands: Any) -> argparse.ArgumentParser:
    study: argparse.ArgumentParser = commands.add_parser("study", help="run many variants of a scenario, one outcome row each",
                                usage=USAGE, description=DESCRIPTION,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    study.add_argument("target", nargs="?", metavar="SCENARIO",
                       help="scenario JSON file (- for standard input), or the action show / export")
    study.add_argument("operands", nargs="*", metavar="ARG", help="for show: FILE POINT; for export: FILE")
    study.add_argument("--example", metavar="NAME", help="use the bundled example NAME as the scenario")
    study.add_argument("--vary", action="append", default=[], metavar="PATH=VALUES",
                       help="a varied input (repeat for more)")
    study.add_argument("--choose", action="append", default=[], metavar="PATH=VALUES",
                       help="a choice crossed with every point of the --vary inputs (repeat for more): any path, "
                            "budget, or actions=A,B,A+B (the actions each choice keeps, by name; none for no "
                            "action)")
    study.add_argument("--file", metavar="STUDY.json", help="read the definition from a JSON study file")
    study.add_argument("--design", metavar="DESIGN", help="grid (every combination, the default) or lhs")
    study.add_argument("--samples", type=int, metavar="N", help="points of an lhs design")
    study.add_argument("--seed", type=int, metavar="S", help="seed of an lhs design (default 0)")
    study.add_argument("--budget", type=float, metavar="B", help="budget of every run (unless budget is varied)")
    study.add_argument("--outcome", action="append", default=[], metavar="NAME=PATH",
                       help="a column of your own from each report, e.g. last=timeline[-1].future_width "
                            "or goal=timeline[*].goal_future_width (repeat for more)")
    study.add_argument("-j", "--jobs", type=int, metavar="N",
                       help="worker processes (default: every core; at most 4 per core)")
    study.add_argument("--dask", metavar="ADDRESS",
                       help="run on a Dask scheduler (tcp://host:8786), or `local` for a cluster on 127.0.0.1")
    study.add_argument("--db", metavar="FILE", help="study file (default: SCENARIO.study.sqlite here)")
    study.add_argument("--csv", metavar="FILE", help="also write the rows as CSV (- for standard output)")
    study.add_argument("--csv-raw", action="store_true",
                       help="write CSV text cells exactly, without the ' before a cell a spreadsheet would "
                            "read as a formula (=, +, -, @)")
    study.add_argument("--report", action="store_true", help="show: print the point's full report JSON")
    study.add_argument("-o", "--output", metavar="FILE",
                       help="write the study page (HTML, - for standard output) at the end; "
                            "with report: the page of a study file (default: FILE.html beside it)")
    study.add_argument("--bad", metavar="EXPR",
                       help='the bad outcome that the findings and the page analyse, e.g. "point_of_no_return <= 6" '
                            "(default: the goal is not reachable within every budget, or goal futures reach 0 before "
                            "the horizon)")
    study.add_argument("--box", type=int, metavar="K",
                       help="show box K of the peeling trajectory (0 is every point) instead of the best balance "
                            "of coverage and density")
    study.add_argument("--cell", metavar="COLUMN", help="the column printed in a verdict map's cells (default goal_omega)")
    study.add_argument("--metric", choices=("satisficing", "regret", "worst"),
                       help="rank the choices by their share of cases that are not bad (satisficing, the "
                            "default), their largest shortfall against the best choice (regret) or their worst "
                            "case (worst)")
    study.add_argument("--measure", metavar="COLUMN",
                       help="the outcome the worst case and the regret read, higher is better (COLUMN:lower "
                            "when lower is better; default initial_goal_futures, goal futures at t=0)")
    study.add_argument("--refine", action="store_true",
                       help="one or two inputs on stepped ranges: run a coarse grid and split only the cells whose "
                            "corners disagree on the bad outcome; the verdict at every grid point")
    study.add_argument("--verify", type=int, metavar="K",
                       help="with --refine, on inputs not all monotone: interior points that check each cell whose "
                            "corners agree (default 2)")
    study.set_defaults(handler=handle)
    return study


def handle(args: argparse.Namespace) -> int:
    """Runs ``quorlin study``; returns the exit status."""
    from ..study.adaptive import IncompleteError
    from ..study.dask_backend import DaskAddressError, DaskUnavailable
    from ..study.definition import StudyDefinitionError
    from ..study.store import StudyFileError
    from .common import one_line

    try:
        action = ACTIONS.get(args.target or "")
        if action is not None:
            return action(args)
        return _run(args)
    except (_Usage, StudyDefinitionError, StudyFileError, DaskUnavailable, DaskAddressError,
            IncompleteError) as exc:
        sys.stdout.flush()
        sys.stderr.write(f"quorlin study: error: {one_line(str(exc))}\n")
        return EXIT_USAGE
    except _Rejected as exc:
        sys.stdout.flush()
        sys.stderr.write(f"quorlin study: scenario rejected: {one_line(str(exc))}\n")
        return EXIT_REJECTED
    except RuntimeError as exc:
        sys.stdout.flush()
        sys.stderr.write(f"quorlin study: {one_line(str(exc))}\n")
        return EXIT_FAILURE


class _Rejected(Exception):
    pass


def _read(path: str) -> str:
    if path == "-":
        return sys.stdin.read()
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except (OSError, UnicodeDecodeError) as exc:
        raise _Usage(f"cannot read {path}: {getattr(exc, 'strerror', None) or exc}") from None


def _example(name: str) -> Tuple[str, str]:
    from ..examples import example_path, list_examples

    try:
        path = example_path(name)
    except KeyError:
        names = ", ".join(e.name for e in list_examples())
        raise _Usage(f"no example named {name!r} (known: {names})") from None
    return _read(path), name


def _source(args: argparse.Namespace, file_data: Dict[str, Any]) -> Tuple[str, str]:
    """(scenario text, name for the default study file)."""
    given = [x for x in (args.target, args.example, file_data.get("scenario"), file_data.get("example")) if x]
    if len(given) > 1:
        raise _Usage("give one scenario: SCENARIO, --example NAME, or the study file's scenario/example")
    if args.example or file_data.get("example"):
        return _example(args.example or file_data["example"])
    path = args.target or file_data.get("scenario")
    if not path:
        raise _Usage("give a SCENARIO file (or - for standard input), --example NAME, or --file STUDY.json")
    if args.operands:
        raise _Usage(f"unexpected {' '.join(args.operands)!r} after the scenario (each input needs --vary)")
    name = "stdin" if path == "-" else os.path.basename(path)
    if name.endswith(".json"):
        name = name[:-5]
    return _read(path), name


def _definition(args: argparse.Namespace) -> Any:
    from ..study.api import build_definition
    from ..study.definition import load_definition_file

    file_data: Dict[str, Any] = load_definition_file(args.file) if args.file else {}
    if args.file and args.vary:
        raise _Usage("give the varied inputs either with --vary or in --file, not both")
    chosen = getattr(args, "choose", None) or []  # `quorlin threshold` shares this and has no --choose
    if args.file and chosen and file_data.get("choose"):
        raise _Usage("give the choices either with --choose or in --file, not both")
    text, name = _source(args, file_data)
    vary: Any = file_data.get("vary") or args.vary
    if not vary and (chosen or file_data.get("choose")):
        raise _Usage("choices are compared across uncertainties: give at least one --vary PATH=VALUES as well")
    if not vary:
        raise _Usage("nothing varies: give --vary PATH=VALUES (e.g. --vary resources.fuel.initial=4:12)")
    design = args.design or file_data.get("design", "grid")
    samples = args.samples if args.samples is not None else file_data.get("samples")
    seed = args.seed if args.seed is not None else file_data.get("seed", 0)
    budget = args.budget if args.budget is not None else file_data.get("budget")
    outcomes = dict(file_data.get("outcomes") or {})
    for item in args.outcome:
        column, sep, report_path = (part.strip() for part in item.partition("="))
        if not sep or not column or not report_path:
            raise _Usage(f"--outcome {item!r}: write NAME=PATH, e.g. last_futures=timeline[-1].future_width")
        if column in outcomes:
            raise _Usage(f"--outcome {column}: given twice")
        outcomes[column] = report_path
    choose: Any = file_data.get("choose") or chosen
    return build_definition(text, vary, design, samples, seed, budget, name, outcomes, choose or None)


def check_workers(args: argparse.Namespace) -> None:
    """-j within its bound and a Dask address that can serve, said before anything runs."""
    from ..study.dask_backend import check_address
    from ..study.runner import check_jobs

    try:
        check_jobs(args.jobs)
    except ValueError as exc:
        raise _Usage(str(exc)) from None
    if args.dask is not None:
        args.dask = check_address(args.dask)
    if args.jobs is not None and args.dask is not None and args.dask != "local":
        raise _Usage("-j sets the local workers; a Dask scheduler has its own")


def _run(args: argparse.Namespace) -> int:
    from ..study.api import check_base, execute
    from ..study.runner import stderr_progress
    from ..study.store import StudyStore
    from .common import one_line

    for flag, value in (("--report", args.report),):
        if value:
            raise _Usage(f"{flag} applies to `quorlin study show` only")
    check_workers(args)
    if args.verify is not None and not args.refine:
        raise _Usage("--verify applies to --refine only")
    definition = _definition(args)
    _check_views(args, definition.paths, definition.outcome_names, bool(definition.choose))
    if args.refine:
        if definition.choose:
            raise _Usage("--refine refines a grid of one or two inputs; it does not take --choose")
        from ..decisions.refine import VERIFY
        from ..study.adaptive import refine_definition

        definition = refine_definition(definition, args.bad, VERIFY if args.verify is None else args.verify)
    try:
        check_base(definition)
    except ValueError as exc:
        raise _Rejected(str(exc)) from None
    db = args.db or f"{definition.scenario_name}.study.sqlite"
    if args.refine:
        return _refine(args, definition, db)
    from ..decisions.notes import budget_given_note

    note = budget_given_note(definition.paths, definition.budget)
    if note is not None:
        sys.stderr.write(f"quorlin study: note: {note.text.replace('`', '')}\n")
    result = execute(definition, db, args.jobs, args.dask, stderr_progress())
    if result.interrupted:
        sys.stdout.flush()
        why = f"{one_line(result.lost)}: stopped" if result.lost else "interrupted"
        sys.stderr.write(f"quorlin study: {why}: {result.done} of {result.total} points stored in "
                         f"{one_line(db)}; run the same command to continue\n")
        return EXIT_INTERRUPTED
    with StudyStore.open(db) as store:
        line = _closing_line(store, result, db)
        if args.csv:
            _export(store, args.csv, args.csv_raw)
    sys.stdout.write(line + "\n")
    _views(args, db)
    return EXIT_OK


def _refine(args: argparse.Namespace, definition: Any, db: str) -> int:
    from ..study.adaptive import refine_in

    try:
        refinement = refine_in(definition, db, args.jobs, args.dask)
    except KeyboardInterrupt:
        sys.stdout.flush()
        sys.stderr.write(f"quorlin study: interrupted: every run so far is stored in {db}; run the same command "
                         "to continue\n")
        return EXIT_INTERRUPTED
    result = refinement.result
    share = 100.0 * result.runs / max(definition.total, 1)
    before = f", {refinement.already} from an earlier run" if refinement.already else ""
    sys.stdout.write(f"Refined {' x '.join(str(len(v.values or ())) for v in definition.vary)} grid in {db}: "
                     f"{result.runs} runs of {definition.total} points ({share:.2g} %){before}; "
                     f"{result.count(2)} inferred, {result.count(3)} sampled\n")
    if args.csv:
        with _open_store(db) as store:
            _export(store, args.csv)
    _views(args, db)
    return EXIT_OK


def _open_store(db: str) -> Any:
    from ..study.store import StudyStore

    return StudyStore.open(db)


def _check_views(args: argparse.Namespace, paths: List[str], extra: Sequence[str] = (),
                 choices: bool = False) -> None:
    """--bad, --cell and --measure must name columns of this study, --metric needs choices: said before
    anything runs."""
    from ..decisions.discovery import BadExpressionError, parse_bad
    from ..decisions.robust import MeasureError, parse_measure
    from ..study.rows import columns

    known = columns(paths, extra)
    try:
        parse_bad(args.bad, known)
    except BadExpressionError as exc:
        raise _Usage(f"--bad: {exc}") from None
    if args.cell is not None and args.cell not in known:
        raise _Usage(f"--cell {args.cell!r} is not a column (columns: {', '.join(known)})")
    for flag, value in (("--metric", args.metric), ("--measure", args.measure)):
        if value is not None and not choices:
            raise _Usage(f"{flag} ranks the choices of a study with choices; this one has none (--choose)")
    try:
        parse_measure(args.measure, known)
    except MeasureError as exc:
        raise _Usage(f"--measure: {exc}") from None


def _views(args: argparse.Namespace, db: str) -> None:
    """The findings as text on standard output, and the page when -o is given."""
    from ..study.result import open_study

    study = open_study(db)
    from .common import printable

    sys.stdout.write(printable(_findings(study, args)) + "\n")
    if args.output:
        _write_page(study, args)


def _findings(study: Any, args: argparse.Namespace) -> str:
    try:
        return str(study.findings(args.bad, args.box, args.metric, args.measure))
    except ValueError as exc:
        raise _Usage(f"--box: {exc}") from None


def _write_page(study: Any, args: argparse.Namespace) -> None:
    try:
        page = study.to_html(args.bad, args.cell or "goal_omega", args.box, args.metric, args.measure)
    except ValueError as exc:
        raise _Usage(f"--box: {exc}") from None
    if args.output in (None, "-"):
        sys.stdout.write(page)
        return
    try:
        with open(args.output, "w", encoding="utf-8") as f:
            f.write(page)
    except OSError as exc:
        raise _Usage(f"cannot write {args.output}: {exc.strerror or exc}") from None
    sys.stderr.write(f"study page written to {args.output}\n")


def _report_action(args: argparse.Namespace) -> int:
    from ..study.result import open_study

    store, operands = _open(args, "report", 1)
    store.close()
    study = open_study(operands[0])
    _check_views(args, study.paths, study.definition.outcome_names, bool(study.definition.choose))
    if args.metric is not None:
        # The choices ranked again from the stored rows: no engine call, the file only read; the page
        # only when -o asks for it.
        from ..study.choice_page import robust_findings

        ranked = study.robustness(args.metric, args.bad, args.measure)
        sys.stdout.write("\n".join(robust_findings(ranked)) + "\n")
        if not args.output:
            return EXIT_OK
    if args.output is None:  # beside the study file, as `quorlin report` writes beside the scenario
        stem = operands[0][:-len(".sqlite")] if operands[0].endswith(".sqlite") else operands[0]
        args.output = stem + ".html"
    _write_page(study, args)
    return EXIT_OK


def _closing_line(store: Any, result: Any, db: str) -> str:
    counts = store.query(
        "SELECT coalesce(verdict, 'refused'), count(*) FROM points GROUP BY 1 ORDER BY 2 DESC, 1")
    errors = store.query("SELECT count(*) FROM points WHERE error IS NOT NULL")[0][0]
    verdicts = ", ".join(f"{verdict} {count}" for verdict, count in counts)
    rate = f", {result.stored / result.seconds:,.0f} points/s" if result.stored and result.seconds > 0 else ""
    before = f", {result.already} from an earlier run" if result.already else ""
    return (f"{result.done} of {result.total} points stored in {db}{before} ({verdicts}; {errors} with an error)"
            f" in {result.seconds:.1f} s{rate}")


def _export(store: Any, out: str, raw: bool = False) -> int:
    from ..study.store import write_csv

    if store.definition.design == "refine":
        return _export_refined(store, out)
    if out == "-":
        return write_csv(store.rows(), store.definition.paths, sys.stdout, raw, store.definition.outcome_names)
    try:
        return write_csv(store.rows(), store.definition.paths, out, raw, store.definition.outcome_names)
    except OSError as exc:
        raise _Usage(f"cannot write {out}: {exc.strerror or exc}") from None


def _export_refined(store: Any, out: str) -> int:
    """Every grid point, run or inferred, with the columns ``how`` and ``bad``."""
    from ..study.adaptive import replay_refinement, write_refined_csv
    from ..study.result import Study

    rows = {row.point: row for row in store.rows()}
    study = Study(store.definition, list(rows.values()), store.path)
    refinement = replay_refinement(study)
    if out == "-":
        return write_refined_csv(refinement, rows, sys.stdout)
    try:
        with open(out, "w", encoding="utf-8", newline="") as handle:
            return write_refined_csv(refinement, rows, handle)
    except OSError as exc:
        raise _Usage(f"cannot write {out}: {exc.strerror or exc}") from None


def _open(args: argparse.Namespace, action: str, count: int) -> Tuple[Any, List[str]]:
    from ..study.store import StudyStore

    if args.vary or args.choose or args.file or args.example:
        raise _Usage(f"`quorlin study {action}` reads a study file; --vary, --choose, --file and --example do "
                     "not apply")
    if len(args.operands) != count:
        raise _Usage(f"usage: {[line for line in USAGE.splitlines() if f' {action} ' in line][0].strip()}")
    return StudyStore.open(args.operands[0]), args.operands


def _show(args: argparse.Namespace) -> int:
    import json

    store, operands = _open(args, "show", 2)
    with store:
        definition = store.definition
        try:
            point = int(operands[1])
        except ValueError:
            raise _Usage(f"POINT {operands[1]!r} is not a point number") from None
        if not 0 <= point < definition.total:
            raise _Usage(f"point {point} is not in this study (its points are 0 to {definition.total - 1})")
        text, budget = definition.rewrite(point)
    if args.report:
        import quorlin

        os.environ["QUORLIN_DIAGNOSTICS"] = "0"
        try:
            sys.stdout.write(quorlin.simulate_local(text, budget) + "\n")
        except ValueError as exc:
            raise _Rejected(str(exc)) from None
    else:
        sys.stdout.write(json.dumps(json.loads(text), indent=2, ensure_ascii=False) + "\n")
    if budget is not None:
        sys.stderr.write(f"point {point} runs with budget {budget:g} (quorlin run FILE --budget {budget!r})\n")
    return EXIT_OK


def _export_action(args: argparse.Namespace) -> int:
    store, _ = _open(args, "export", 1)
    if not args.csv:
        raise _Usage("export needs --csv OUT (- for standard output)")
    with store:
        _export(store, args.csv, args.csv_raw)
    return EXIT_OK


ACTIONS.update({"show": _show, "export": _export_action, "report": _report_action})
