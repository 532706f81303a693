"""``quorlin watch``: serve the report page on 127.0.0.1 and follow every save of the scenario (or study)."""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any

from . import common

DEFAULT_PORT = 8750
_PORTS_TRIED = 10  # without --port: 8750, else the next free one up to 8759, else any free port

DESCRIPTION = """\
Serve the report page of SCENARIO on http://127.0.0.1:PORT/ and run the
scenario again on every save. The page follows without a reload and keeps
its scroll position; it shows what changed since the previous run (the
verdict, alerts that appeared or vanished, the figures that moved, and the
previous run's futures and goal futures faintly under the new ones). A save
with an error shows the findings of `quorlin check` (line, column, rule)
with the last good report below them; a run refused by the memory guard
shows its one line. The watcher goes on until Ctrl-C (exit status 130).

One save, one run: the file's status is read every 10 ms; once it has not
changed for 25 ms the content is read, and it runs when it is JSON and its
SHA-256 differs from the last run's. A file that is empty, missing or not
JSON is what editors leave between the steps of a save (truncate then
write, write in parts, rename a temporary file over it), so it runs only
once it has stayed so for 1 s: a save that breaks the JSON shows a second
later. A save that changes nothing does not run.

With --study FILE (a study definition in JSON, as `quorlin study --file`
reads it), a save of the definition or of the scenario it names shows a
first answer from a sample of the points (along each varied input a few
evenly spaced values, both ends included, about 36 points in all; those
done within 0.8 s), then every point, run on worker processes.

The server answers on 127.0.0.1 only and serves the page, its script
(/watch.js), its event stream (/events) and the latest run as JSON
(/status: "runs" counts the saves that ran); anything else is 404."""


def add_parser(commands: "argparse._SubParsersAction[argparse.ArgumentParser]") -> argparse.ArgumentParser:
    watch = commands.add_parser("watch", help="serve the report page and follow every save of the scenario",
                                description=DESCRIPTION,
                                usage="quorlin watch SCENARIO [--budget B] [--port P] [--open]\n"
                                      "       quorlin watch --study FILE [--port P] [--open] [-j N]")
    watch.add_argument("scenario", nargs="?", metavar="SCENARIO", help="the scenario JSON file to follow")
    watch.add_argument("--study", metavar="FILE",
                       help="follow a study definition (JSON) and the scenario it names instead")
    watch.add_argument("--budget", type=float, metavar="B",
                       help="budget of the primary resource (default: resolved from the scenario's resources)")
    watch.add_argument("--port", type=int, metavar="P",
                       help=f"port to serve on (default {DEFAULT_PORT}, or the next free one; 0 for any free port)")
    watch.add_argument("--bind", default="127.0.0.1", metavar="ADDRESS",
                       help="address to serve on: 127.0.0.1 (or localhost) only, anything else is refused")
    watch.add_argument("--open", action="store_true", help="open the page in the web browser")
    watch.add_argument("-j", "--jobs", type=int, metavar="N",
                       help="with --study: worker processes for every point (default: every core)")
    watch.set_defaults(handler=handle)
    return watch


def _serve(hub: Any, port: Any, address: str) -> Any:
    from ..watch.server import WatchServer

    if port is not None and not 0 <= port <= 65535:
        raise common.UsageError(f"--port {port}: give a port from 0 to 65535 (0 for any free port)")
    tries = [port] if port is not None else [*range(DEFAULT_PORT, DEFAULT_PORT + _PORTS_TRIED), 0]
    for candidate in tries:
        try:
            return WatchServer(hub, candidate, address)
        except OSError as exc:
            if port is not None:
                raise common.UsageError(f"cannot serve on 127.0.0.1:{port}: {exc.strerror or exc}") from None
    raise common.UsageError("cannot find a free port on 127.0.0.1")  # pragma: no cover


def _check(args: argparse.Namespace) -> str:
    import math

    from ..watch.server import check_bind_address

    try:
        check_bind_address(args.bind)
    except ValueError as exc:
        raise common.UsageError(f"--bind {exc}") from None
    if bool(args.scenario) == bool(args.study):
        raise common.UsageError("give a SCENARIO file to follow, or --study FILE")
    if args.study and args.budget is not None:
        raise common.UsageError("--budget applies to a scenario; a study file has its own \"budget\"")
    if args.scenario and args.jobs is not None:
        raise common.UsageError("-j applies to --study only")
    if args.jobs is not None and args.jobs < 1:
        raise common.UsageError(f"-j {args.jobs}: give 1 or more worker processes")
    if args.budget is not None and math.isnan(args.budget):
        raise common.UsageError("--budget must be a number")
    path = str(args.study or args.scenario)
    if path == "-":
        raise common.UsageError("standard input cannot be watched: give a file")
    if not os.path.isfile(path):
        raise common.UsageError(f"cannot watch {path}: no such file")
    return path


def handle(args: argparse.Namespace) -> int:
    import threading
    import time

    from ..watch.files import POLL_SECONDS
    from ..watch.server import Hub
    from ..watch.session import ScenarioWatch, StudyWatch

    path = _check(args)
    hub = Hub()
    server = _serve(hub, args.port, args.bind)
    watcher: Any = (StudyWatch(path, hub, sys.stdout, args.jobs) if args.study
                    else ScenarioWatch(path, args.budget, hub, sys.stdout))
    thread = None
    try:
        sys.stdout.write(f"watching {path} on {server.url} (Ctrl-C stops)\n")
        sys.stdout.flush()
        watcher.first()
        thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True,
                                  name="quorlin-watch-server")
        thread.start()
        if args.open:
            import webbrowser

            webbrowser.open(server.url)
        while True:
            if not watcher.step():
                time.sleep(POLL_SECONDS)
    except KeyboardInterrupt:
        watcher.stop(f"interrupted: the watcher stopped (Ctrl-C) after run {watcher.runs}")
        raise
    finally:
        if thread is not None:
            server.stop()
        else:
            server.hub.close(0)
            server.server_close()
        close = getattr(watcher, "close", None)
        if close is not None:
            close()
