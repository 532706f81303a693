"""Studies that go wrong: a table per surface, each case asserting the exit status, the one line
and that no row was lost.

- values that pass the definition checks but cannot be stored, and -j beyond its bound;
- the study file: a full disk, a write the system refuses, a read-only place, another program's
  lock, a damaged file, two runs on one file;
- the parent killed with SIGKILL: its workers end and its output pipes close;
- Dask addresses against a scheduler the test starts, a lost scheduler and Dask's malloc trimming;
- CSV as RFC 4180 says, formula-like text cells, --csv-raw;
- `check` on long strings, deep `--bad` expressions, Ctrl-C while a large report is read, and
  control characters in messages.
"""

import csv
import io
import json
import os
import resource
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import quorlin_tools as qt
from quorlin_tools.cli import main as quorlin_main
from quorlin_tools.study.runner import max_jobs
from test_study import BUILD_DIR, PYTHON_DIR, SLOW, _descendants, _wait_for_rows, cli, stored

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_DIR, BUILD_DIR]))
ENV.pop("QUORLIN_DIAGNOSTICS", None)
# 2 400 fast points: enough rows for the study file to grow past a small limit.
MANY = ["--example", "supply_run", "--vary", "resources.fuel.initial=0:59", "--vary", "budget=1:40"]
FEW = ["--example", "supply_run", "--vary", "budget=1:6"]


def one_error_line(err, prefix="quorlin study: "):
    """The command's error: exactly one line (beside the notes said before a run), no traceback, no raw
    control character."""
    assert "Traceback" not in err, err
    lines = [line for line in err.strip("\n").split("\n") if not line.startswith("quorlin study: note: ")]
    assert len(lines) == 1, err
    assert lines[0].startswith(prefix), err
    assert not any(ord(c) < 0x20 for c in lines[0]), err
    return lines[0]


def check_rows(db, total=None):
    """Every stored point once; the count (all `total` when given)."""
    rows, distinct = stored(db)
    assert len(rows) == distinct
    if total is not None:
        assert distinct == total
    return distinct


# ---------------------------------------------------------------------------
# Values that cannot be stored, and -j


UNSTORABLE = [
    (["--vary", "resources.fuel.initial=9223372036854775808"],
     "resources.fuel.initial: 9223372036854775808 cannot be stored: a study file holds whole numbers from "
     "-9223372036854775808 to 9223372036854775807 (write it as a decimal number, such as 9.3e18)"),
    (["--vary", "time.horizon=18446744073709551615"],
     "time.horizon: 18446744073709551615 cannot be stored: a study file holds whole numbers"),
    (["--vary", "resources.fuel.initial=0:1e999999999"],
     "resources.fuel.initial: range \"0:1e999999999\" holds 1E+999999999, beyond the numbers a study can hold"),
    (["--vary", "resources.fuel.initial=1e400:1e400"], "range \"1e400:1e400\" holds 1E+400, beyond the numbers"),
    (["--vary", "resources.fuel.initial=1e400,2"], "resources.fuel.initial: 1e400 is beyond the numbers"),
    (["--vary", "resources.fuel.initial=0:2e7"], "has more than 10000000 values"),
    (["--vary", "time.horizon=0..1e30", "--design", "lhs", "--samples", "3"],
     "time.horizon: continuous range \"0..1e30\" leaves the whole numbers this place and a study file can hold"),
    (["--vary", "resources.fuel.initial=-1e308..1e308", "--design", "lhs", "--samples", "3"],
     "continuous range \"-1e308..1e308\" reaches beyond the numbers a study can hold"),
    (["-j", str(max_jobs() + 1)], f"-j {max_jobs() + 1}: at most {max_jobs()} worker processes here"),
    (["-j", "0"], "-j 0: give 1 or more worker processes"),
]


@pytest.mark.parametrize("arguments,message", UNSTORABLE, ids=[" ".join(a)[:40] for a, _ in UNSTORABLE])
def test_unstorable_values_and_too_many_workers_are_usage_errors(arguments, message, tmp_path, capsys,
                                                                 monkeypatch):
    monkeypatch.chdir(tmp_path)
    vary = [] if any(a.startswith("--vary") for a in arguments) else ["--vary", "budget=1,2"]
    started = time.monotonic()
    assert quorlin_main(["study", "--example", "supply_run", *vary, *arguments]) == 2
    assert time.monotonic() - started < 5
    line = one_error_line(capsys.readouterr().err)
    assert line.startswith("quorlin study: error: ") and message in line, line
    assert os.listdir(tmp_path) == []  # nothing ran, no study file


FILE_VALUES = [
    ({"variables.distance.initial": [[1, 2], 3]},
     "variables.distance.initial: [1, 2] cannot be stored: a value is a number, true, false or a text, not a list"),
    ({"variables.distance.initial": [{"a": 1}]}, "not an object"),
    ({"variables.distance.initial": [None, 2]}, "variables.distance.initial: null cannot be stored"),
    ({"metadata.name": ["\ud800"]}, "metadata.name: \"\\ud800\" cannot be stored: the text holds an unpaired surrogate"),
    ({"resources.fuel.initial": [1e400]}, "resources.fuel.initial: Infinity cannot be stored: give a finite number"),
    ({"resources.fuel.initial": [2 ** 63]}, "resources.fuel.initial: 9223372036854775808 cannot be stored"),
]


@pytest.mark.parametrize("vary,message", FILE_VALUES, ids=[str(i) for i in range(len(FILE_VALUES))])
def test_unstorable_values_of_a_study_file_are_usage_errors(vary, message, tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "study.json").write_text(json.dumps({"example": "supply_run", "vary": vary}))
    assert quorlin_main(["study", "--file", "study.json"]) == 2
    line = one_error_line(capsys.readouterr().err)
    assert message in line, line
    assert os.listdir(tmp_path) == ["study.json"]


def test_large_whole_ranges_run_as_decimal_numbers_and_are_stored(tmp_path):
    done = cli("--example", "supply_run", "--vary", "resources.fuel.initial=1e308:1.2e308:1e307", "-j", "1",
               "--db", "big.sqlite", cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    assert check_rows(str(tmp_path / "big.sqlite"), 3) == 3
    assert [r.inputs["resources.fuel.initial"] for r in qt.study.open_study(str(tmp_path / "big.sqlite")).rows] \
        == [1e308, 1.1e308, 1.2e308]


def test_workers_never_outnumber_the_points_left(tmp_path):
    process = cli(*FEW, "-j", str(max_jobs()), "--db", "few.sqlite", cwd=str(tmp_path), wait=False)
    seen = 0
    while process.poll() is None:
        try:
            seen = max(seen, len(_descendants(process.pid)))
        except OSError:
            pass
        time.sleep(0.01)
    assert process.returncode == 0, process.stderr.read()
    assert seen <= 6
    process.stdout.close()
    process.stderr.close()


# ---------------------------------------------------------------------------
# The study file


def _partial(db, keep):
    """A finished study of MANY, cut back to its first `keep` points."""
    done = cli(*MANY, "-j", "2", "--db", db, cwd=os.path.dirname(db))
    assert done.returncode == 0, done.stderr
    with sqlite3.connect(db) as connection:
        connection.execute("DELETE FROM points WHERE point >= ?", (keep,))
    return keep


def _resume_completes(db, total=2400):
    again = cli(*MANY, "-j", "2", "--db", db, cwd=os.path.dirname(db))
    assert again.returncode == 0, again.stderr
    assert f"{total} of {total} points stored" in again.stdout
    check_rows(db, total)


SMALL_DISK = r"""
import sys
from quorlin_tools.cli import main
from quorlin_tools.study.store import StudyStore

connect = StudyStore._connect


def small_disk(path, read_only=False, immutable=False):
    connection = connect(path, read_only, immutable)
    if not read_only:
        connection.execute("PRAGMA max_page_count = 30")
    return connection


StudyStore._connect = staticmethod(small_disk)
sys.exit(main(sys.argv[1:]))
"""


def test_full_disk_is_one_line_and_the_rows_are_kept(tmp_path):
    # SQLite's page limit gives the very error of a full disk (SQLITE_FULL) on a file of 30 pages.
    db = str(tmp_path / "full.sqlite")
    run = subprocess.run([sys.executable, "-c", SMALL_DISK, "study", *MANY, "-j", "2", "--db", db],
                         cwd=str(tmp_path), env=ENV, capture_output=True, text=True, timeout=300)
    assert run.returncode == 2, run.stderr
    assert one_error_line(run.stderr) == (
        f"quorlin study: error: {db}: the disk is full (SQLite: database or disk is full); every row stored "
        "before is kept: free some space and run the same command to continue")
    # How many batches fit before the limit depends on how the rows arrive (on a busy machine the first
    # batch may be too large already): what matters is that none stored is lost and the resume finishes.
    assert check_rows(db) < 2400
    before = stored(db)[0]
    _resume_completes(db)
    assert set(before) <= set(stored(db)[0])


def test_a_write_the_system_refuses_is_one_line_and_the_rows_are_kept(tmp_path):
    # A file size limit: the system refuses the write that would pass it.
    db = str(tmp_path / "limited.sqlite")

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (120_000, 120_000))

    done = subprocess.run([sys.executable, "-m", "quorlin_tools", "study", *MANY, "-j", "2", "--db", db],
                          cwd=str(tmp_path), env=ENV, capture_output=True, text=True, timeout=300, preexec_fn=limit)
    assert done.returncode == 2, done.stderr
    line = one_error_line(done.stderr)
    assert line.startswith(f"quorlin study: error: {db}: the disk ")
    assert "every row stored before is kept" in line and "run the same command to continue" in line
    assert check_rows(db) < 2400  # as for the full disk: none is lost, whatever fitted
    _resume_completes(db)


def _as_other_user():
    """Runs a child as nobody when the tests run as root (root may write anything)."""
    if os.geteuid() != 0:
        return None

    def drop():
        os.setgid(65534)
        os.setuid(65534)

    return drop


def test_read_only_place_refuses_a_run_in_one_line_and_still_reads(tmp_path):
    drop = _as_other_user()
    if drop is not None and subprocess.run([sys.executable, "-c", "import quorlin, quorlin_tools"], cwd="/", env=ENV,
                                           capture_output=True, preexec_fn=drop).returncode != 0:
        pytest.skip("user nobody cannot read this checkout (a folder above it is private)")
    folder = tempfile.mkdtemp(prefix="quorlin-read-only-")
    try:
        os.chmod(folder, 0o755)
        db = os.path.join(folder, "study.sqlite")
        _partial(db, 1000)
        os.chmod(db, 0o444)
        os.chmod(folder, 0o555)
        run = subprocess.run([sys.executable, "-m", "quorlin_tools", "study", *MANY, "--db", db], cwd="/",
                             env=ENV, capture_output=True, text=True, timeout=120, preexec_fn=_as_other_user())
        assert run.returncode == 2
        line = one_error_line(run.stderr)
        assert line.startswith(f"quorlin study: error: {db} cannot be written (")
        assert line.endswith("copy it to such a place or give another --db")
        export = subprocess.run([sys.executable, "-m", "quorlin_tools", "study", "export", db, "--csv", "-"],
                                cwd="/", env=ENV, capture_output=True, text=True, timeout=120,
                                preexec_fn=_as_other_user())
        assert export.returncode == 0, export.stderr
        assert len(export.stdout.splitlines()) == 1 + 1000
    finally:
        os.chmod(folder, 0o755)
        shutil.rmtree(folder)


def test_busy_file_is_one_line_and_the_rows_are_kept(tmp_path):
    db = str(tmp_path / "busy.sqlite")
    _partial(db, 1000)
    holder = sqlite3.connect(db, isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    try:
        run = subprocess.run([sys.executable, "-m", "quorlin_tools", "study", *MANY, "-j", "2", "--db", db],
                             cwd=str(tmp_path), env=dict(ENV, QUORLIN_STUDY_BUSY_TIMEOUT="0.5"),
                             capture_output=True, text=True, timeout=120)
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert run.returncode == 2
    line = one_error_line(run.stderr)
    assert line == (f"quorlin study: error: {db} is busy: another program holds SQLite's lock on it (SQLite: "
                    "database is locked); every row stored before is kept: close that program (or wait for it) "
                    "and run the same command to continue")
    assert check_rows(db) == 1000
    _resume_completes(db)


def _garbage(db):
    with open(db, "wb") as f:
        f.write(b"this is no database " * 200)


def _truncated(db):
    with open(db, "r+b") as f:
        f.truncate(4096 + 100)


def _sql(statement):
    def damage(db):
        with sqlite3.connect(db) as connection:
            connection.execute(statement)
    return damage


DAMAGE = {
    "garbage": (_garbage, "is damaged or is no study file (SQLite: file is not a database)"),
    "truncated": (_truncated, "is damaged or is no study file (SQLite: database disk image is malformed)"),
    "definition": (_sql("UPDATE study SET value = '{' WHERE key = 'definition'"),
                   "is damaged: its definition cannot be read"),
    "no-points-table": (_sql("DROP TABLE points"), "is damaged: its points table does not have this study's columns"),
    "format": (_sql("UPDATE study SET value = 'quorlin-study 9' WHERE key = 'format'"),
               "is no study file of this version (format 'quorlin-study 9')"),
    "no-study-table": (_sql("DROP TABLE study"), "is no study file (it has no study table)"),
}


@pytest.mark.parametrize("case", DAMAGE, ids=list(DAMAGE))
def test_damaged_file_is_one_line_for_every_command(tmp_path, case):
    damage, message = DAMAGE[case]
    db = str(tmp_path / "damaged.sqlite")
    done = cli(*FEW, "-j", "1", "--db", db, cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    damage(db)
    for command in ([*FEW, "--db", db], ["export", db, "--csv", "-"], ["show", db, "1"],
                    ["report", db, "-o", str(tmp_path / "page.html")]):
        run = cli(*command, cwd=str(tmp_path))
        assert run.returncode == 2, (command, run.stderr)
        line = one_error_line(run.stderr)
        assert line.startswith(f"quorlin study: error: {db}") and message in line, (command, line)


def test_second_run_on_a_file_in_use_stops_before_anything_runs(tmp_path):
    db = str(tmp_path / "shared.sqlite")
    first = cli(*SLOW, "-j", "2", "--db", db, cwd=str(tmp_path), wait=False)
    _wait_for_rows(db, first)
    second = cli(*SLOW, "-j", "2", "--db", db, cwd=str(tmp_path))
    assert second.returncode == 2
    assert one_error_line(second.stderr) == (
        f"quorlin study: error: {db} is in use by another `quorlin study` run; wait for it to end (then run the "
        "same command to continue), or give another --db")
    out, err = first.communicate(timeout=300)
    assert first.returncode == 0, err
    assert "90 of 90 points stored" in out
    check_rows(db, 90)


def test_two_first_runs_on_a_new_file_one_runs_the_other_is_told(tmp_path):
    db = str(tmp_path / "new.sqlite")
    runs = [cli(*SLOW, "-j", "1", "--db", db, cwd=str(tmp_path), wait=False) for _ in range(2)]
    results = [(run.wait(timeout=300), run.communicate()) for run in runs]
    codes = sorted(code for code, _ in results)
    assert codes == [0, 2], results
    loser = next(err for code, (_, err) in results if code == 2)
    assert "is in use by another `quorlin study` run" in one_error_line(loser)
    check_rows(db, 90)


# ---------------------------------------------------------------------------
# The parent killed


PARENTS = {
    "command": [sys.executable, "-m", "quorlin_tools", "study", *SLOW, "-j", "2", "--db", "killed.sqlite"],
    # A parent with another thread starts its workers through the forkserver.
    "threaded-python": [sys.executable, "-c",
                        "import threading, time, quorlin_tools as qt\n"
                        "threading.Thread(target=time.sleep, args=(600,), daemon=True).start()\n"
                        "qt.run_study(qt.example_scenario('state_cap'), ['goal.conditions[0].value=1:10', "
                        "'goal.conditions[1].value=1:9'], jobs=2, db='killed.sqlite')\n"],
}


@pytest.mark.parametrize("parent", PARENTS, ids=list(PARENTS))
def test_workers_end_when_the_parent_is_killed(tmp_path, parent):
    process = subprocess.Popen(PARENTS[parent], cwd=str(tmp_path), env=ENV, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    _wait_for_rows(str(tmp_path / "killed.sqlite"), process)
    family = _descendants(process.pid)
    assert family, "no worker process found"
    process.kill()
    # Whatever waits for the output sees it end: no worker holds the pipes any longer.
    out, err = process.communicate(timeout=10)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and any(os.path.exists(f"/proc/{pid}") for pid in family):
        time.sleep(0.05)
    assert not [pid for pid in family if os.path.exists(f"/proc/{pid}")]
    kept = check_rows(str(tmp_path / "killed.sqlite"))
    assert kept > 0


# ---------------------------------------------------------------------------
# Dask


def _free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class DaskProcesses:
    """A scheduler (and workers) on 127.0.0.1 that the test starts and kills, in a folder of their own."""

    def __init__(self, folder):
        os.makedirs(folder)
        self.folder = folder
        self.port = _free_port()
        self.address = f"tcp://127.0.0.1:{self.port}"
        self.processes = []

    def start(self, what, *arguments):
        module = {"scheduler": "distributed.cli.dask_scheduler", "worker": "distributed.cli.dask_worker"}[what]
        process = subprocess.Popen([sys.executable, "-m", module, *arguments, "--no-dashboard"], cwd=self.folder,
                                   env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(process)
        return process

    def scheduler(self):
        process = self.start("scheduler", "--host", "127.0.0.1", "--port", str(self.port))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return process
            except OSError:
                time.sleep(0.1)
        raise AssertionError("the scheduler did not start")

    def worker(self):
        process = self.start("worker", self.address, "--nworkers", "1", "--nthreads", "1")
        distributed = pytest.importorskip("distributed")
        with distributed.Client(self.address, timeout="30s") as client:
            client.wait_for_workers(1, timeout=60)
        return process

    def stop(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait(timeout=30)


@pytest.fixture
def dask_processes(tmp_path):
    pytest.importorskip("distributed", reason="Dask distributed (python3-distributed) is not installed")
    processes = DaskProcesses(str(tmp_path / "dask"))
    yield processes
    processes.stop()


def _closed_address():
    return f"tcp://127.0.0.1:{_free_port()}"


ADDRESSES = {
    "empty": ("", 2, "quorlin study: error: --dask needs a scheduler address (tcp://host:8786) or `local`, not an "
                     "empty text"),
    "blank": ("  ", 2, "quorlin study: error: --dask needs a scheduler address"),
    "tls": ("tls://127.0.0.1:8786", 2, "quorlin study: error: --dask tls://...: quorlin reaches a Dask scheduler "
                                      "over tcp:// only (tcp://host:8786), or give `local`"),
    "http": ("http://127.0.0.1:8786", 2, "quorlin study: error: --dask http://...: quorlin reaches"),
    "no-port": ("tcp://127.0.0.1", 2, "quorlin study: error: --dask tcp://127.0.0.1: write the scheduler address "
                                      "as tcp://host:port"),
    "refused": ("CLOSED", 1, "quorlin study: cannot reach the Dask scheduler at CLOSED: Connection refused"),
    "unknown-host": ("tcp://no-such-host.invalid:8786", 1,
                     "quorlin study: cannot reach the Dask scheduler at tcp://no-such-host.invalid:8786: "),
    "no-worker": ("SCHEDULER", 1, "quorlin study: the Dask scheduler at SCHEDULER has no worker (none came within "
                                  "5 s); start some with `dask worker SCHEDULER --nthreads 1`"),
}


@pytest.mark.parametrize("case", ADDRESSES, ids=list(ADDRESSES))
def test_dask_addresses_that_cannot_serve_are_one_line_within_seconds(tmp_path, dask_processes, case):
    address, status, message = ADDRESSES[case]
    here = tmp_path / "run"
    here.mkdir()
    if address == "CLOSED":
        address = _closed_address()
    if address == "SCHEDULER":
        dask_processes.scheduler()
        address = dask_processes.address
    started = time.monotonic()
    run = cli(*FEW, "--dask", address, cwd=str(here))
    assert time.monotonic() - started < 15
    assert run.returncode == status
    line = one_error_line(run.stderr)
    assert line.startswith(message.replace("CLOSED", address).replace("SCHEDULER", address)), line
    assert os.listdir(here) == []  # the study file was never touched


def test_lost_dask_scheduler_stores_what_arrived_and_the_same_command_continues(tmp_path, dask_processes):
    scheduler = dask_processes.scheduler()
    dask_processes.worker()
    db = str(tmp_path / "dask.sqlite")
    arguments = [*SLOW, "--dask", dask_processes.address, "--db", db]
    run = cli(*arguments, cwd=str(tmp_path), wait=False)
    _wait_for_rows(db, run)
    scheduler.kill()
    lost = time.monotonic()
    out, err = run.communicate(timeout=60)
    assert time.monotonic() - lost < 10
    assert run.returncode == 130
    part = check_rows(db)
    assert 0 < part < 90
    line = one_error_line(err)
    assert line.startswith(f"quorlin study: the Dask scheduler at {dask_processes.address} went away (")
    assert line.endswith(f"): stopped: {part} of 90 points stored in {db}; run the same command to continue")
    before = stored(db)[0]
    dask_processes.stop()
    dask_processes.processes = []
    dask_processes.scheduler()
    dask_processes.worker()
    again = cli(*arguments, cwd=str(tmp_path))
    assert again.returncode == 0, again.stderr
    assert f"90 of 90 points stored in {db}, {part} from an earlier run" in again.stdout
    check_rows(db, 90)
    assert set(before) <= set(stored(db)[0])


MINOR_FAULTS = r"""
import os, resource, sys
from quorlin_tools.study import worker
from quorlin_tools.study.definition import StudyDefinition
import quorlin_tools as qt
if sys.argv[1] == "kept":
    worker.undo_malloc_trimming = lambda: False
definition = StudyDefinition.build(qt.example_scenario("supply_run"), ["budget=1:5"])
payload = (definition.to_json(), definition.scenario_text, {})
for _ in range(20):
    worker.evaluate_points(payload, range(5))
before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
for _ in range(100):
    worker.evaluate_points(payload, range(5))
print((resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / 500, os.environ.get("MALLOC_TRIM_THRESHOLD_"))
"""


def test_dask_malloc_trimming_is_undone_before_the_first_point():
    # With MALLOC_TRIM_THRESHOLD_ set, glibc maps and unmaps the engine's larger buffers on every call, which
    # shows as fresh page faults per point; a worker undoes it, and then no point faults.
    if not sys.platform.startswith("linux"):
        pytest.skip("glibc's malloc")
    faults = {}
    for mode in ("kept", "undone"):
        done = subprocess.run([sys.executable, "-c", MINOR_FAULTS, mode], env=dict(ENV, MALLOC_TRIM_THRESHOLD_="65536"),
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        value, variable = done.stdout.split()
        faults[mode] = (float(value), variable)
    assert faults["kept"][0] >= 1
    # Trimming undone, a point no longer faults; a stray fault of another cause (a busy machine moving pages
    # around) may still land in the count, far below the one per point that trimming costs.
    assert faults["undone"][0] < 0.05 and faults["undone"][1] == "None"


def test_local_dask_workers_start_without_malloc_trimming(monkeypatch):
    pytest.importorskip("distributed", reason="Dask distributed (python3-distributed) is not installed")
    from quorlin_tools.study.dask_backend import DaskPool

    definition = qt.study.definition.StudyDefinition.build(qt.example_scenario("supply_run"), ["budget=1:2"])
    pool = DaskPool("local", 1, (definition.to_json(), definition.scenario_text))
    try:
        found = pool.client.run(lambda: os.environ.get("MALLOC_TRIM_THRESHOLD_"))
    finally:
        pool.close()
    assert list(found.values()) == [None]


# ---------------------------------------------------------------------------
# CSV


TEXTS = ["plain", "line\rbreak", "two\nlines", "=1+2", "+cmd", "-minus", "@sum", "\tTab", "comma, \"quoted\""]


@pytest.mark.parametrize("raw", [False, True], ids=["guarded", "raw"])
def test_csv_is_rfc_4180_and_formula_like_text_gets_a_quote(tmp_path, raw):
    db = str(tmp_path / "texts.sqlite")
    qt.run_study(qt.example_scenario("supply_run"),
                 {"metadata.name": TEXTS, "resources.fuel.initial": [-3, 2.5]}, jobs=1, db=db)
    out = tmp_path / "rows.csv"
    run = cli("export", db, "--csv", str(out), *(["--csv-raw"] if raw else []), cwd=str(tmp_path))
    assert run.returncode == 0, run.stderr
    data = out.read_bytes().decode("utf-8")
    assert data.endswith("\r\n") and data.count("\r\n") >= 1 + 2 * len(TEXTS)
    with open(out, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    assert len(rows) == 1 + 2 * len(TEXTS)  # no row split by a line break inside a cell
    header, body = rows[0], rows[1:]
    names = [row[header.index("metadata.name")] for row in body]
    fuels = [row[header.index("resources.fuel.initial")] for row in body]
    expected = [t if raw or not t.startswith(("=", "+", "-", "@", "\t", "\r")) else "'" + t for t in TEXTS]
    assert names == [n for n in expected for _ in range(2)]
    assert fuels == ["-3", "2.5"] * len(TEXTS)  # numbers never get the quote

    # The same through --csv (the run resumes the finished study) and Study.to_csv.
    (tmp_path / "study.json").write_text(json.dumps(
        {"example": "supply_run", "vary": {"metadata.name": TEXTS, "resources.fuel.initial": [-3, 2.5]}}))
    again = subprocess.run([sys.executable, "-m", "quorlin_tools", "study", "--file", "study.json", "--db", db,
                            "--csv", "-", *(["--csv-raw"] if raw else [])],
                           cwd=str(tmp_path), env=ENV, capture_output=True, timeout=120)
    assert again.returncode == 0, again.stderr
    assert again.stdout.decode("utf-8").startswith(data)
    buffer = io.StringIO(newline="")
    qt.study.open_study(db).to_csv(buffer, raw=raw)
    assert buffer.getvalue() == data


# ---------------------------------------------------------------------------
# check on long strings, deep --bad, Ctrl-C while a large report is read, control characters


LONG_CHECK = r"""
import json, resource, sys, time
from quorlin_tools.cli import main
started = time.monotonic()
status = main(["check", sys.argv[1]])
print(status, time.monotonic() - started, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)
"""


@pytest.mark.serial  # timed on the wall clock: runs alone, after the parallel tests
@pytest.mark.parametrize("piece", ["x", 'x\\"y\\\\'], ids=["plain", "escapes"])
def test_check_is_linear_on_long_strings(tmp_path, piece):
    scenario = json.loads(qt.example_scenario("supply_run"))
    scenario["metadata"]["description"] = "@"
    text = json.dumps(scenario, indent=2)
    size = 20 << 20
    text = text.replace('"@"', '"' + piece * (size // len(piece)) + '"')
    path = tmp_path / "long.json"
    path.write_text(text)
    done = subprocess.run([sys.executable, "-c", LONG_CHECK, str(path)], env=ENV, capture_output=True, text=True,
                          timeout=120)
    status, seconds, peak = done.stdout.splitlines()[-1].split()
    assert status == "0", done.stderr
    assert float(seconds) <= 5
    assert int(peak) <= 10 * len(text)


def test_deep_bad_expression_is_a_usage_error_saying_the_limit(tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for expression in ["(" * 5000 + "verdict == 'possible'" + ")" * 5000, "not " * 5000 + "verdict == 'possible'"]:
        assert quorlin_main(["study", *FEW, "--bad", expression]) == 2
        line = one_error_line(capsys.readouterr().err)
        assert line.startswith("quorlin study: error: --bad: nested more than 50 levels deep (parentheses and "
                               "'not') at column ")
        assert line.endswith("; write it with fewer levels") and len(line) < 300
    assert os.listdir(tmp_path) == []
    nested = "(" * 50 + "verdict == 'possible'" + ")" * 50
    from quorlin_tools.decisions.discovery import parse_bad

    assert parse_bad(nested)({"verdict": "possible"}) is True


@pytest.mark.serial  # timed on the wall clock: runs alone, after the parallel tests
def test_ctrl_c_while_a_large_report_is_read_is_answered_within_half_a_second():
    from quorlin_tools.shared.text import loads_answering_signals

    member = '{"text": "' + "x" * 4096 + '", "count": 1}'
    text = '{"timeline": [' + ",".join([member] * 40_000) + "]}"  # about 165 MB, like a large report
    answered = []
    for delay in (0.05, 0.3):
        timer = threading.Timer(delay, lambda: (answered.append(time.monotonic()),
                                                os.kill(os.getpid(), signal.SIGINT)))
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            try:
                loads_answering_signals(text)
            finally:
                stopped = time.monotonic()
                timer.join()
        assert stopped - answered[-1] <= 0.5


def test_control_characters_are_escaped_in_messages(tmp_path):
    scenario = json.loads(qt.example_scenario("supply_run"))
    name = "".join(chr(1 + i % 31) for i in range(3000))
    scenario["resources"][name] = {"initial": -1, "min": 0}
    (tmp_path / "control.json").write_text(json.dumps(scenario))
    run = subprocess.run([sys.executable, "-m", "quorlin_tools", "run", "control.json", "--no-check"],
                         cwd=str(tmp_path), env=ENV, capture_output=True, text=True, timeout=120)
    assert run.returncode == 3
    line = one_error_line(run.stderr, "quorlin run: scenario rejected: Schema error: Resource '\\x01\\x02")
    assert "\\x1b" in line
    checked = subprocess.run([sys.executable, "-m", "quorlin_tools", "check", "control.json"], cwd=str(tmp_path),
                             env=ENV, capture_output=True, text=True, timeout=120)
    assert not any(ord(c) < 0x20 and c != "\n" for c in checked.stdout + checked.stderr)
