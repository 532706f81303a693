"""Runs the chunks of a study on a Dask distributed cluster.

``--dask tcp://host:8786`` uses a running scheduler; ``--dask local`` starts a
``LocalCluster`` of worker processes on 127.0.0.1 for the run and stops it
afterwards. Every worker needs the same ``quorlin`` wheel installed (the
chunks run ``quorlin_tools.study.worker.evaluate_points`` there). The
scheduler, the study file, resume and Ctrl-C are the same as with local
worker processes.

What can go wrong with the scheduler is said in one line within a few
seconds: an address that is empty or not tcp:// is a usage error before the
study file is touched; a scheduler that refuses the connection, cannot be
reached within ``CONNECT_SECONDS`` or has no worker after
``WORKER_WAIT_SECONDS`` stops the run before any point is sent; a scheduler
lost during the run stops it like Ctrl-C (``PoolLost``) once every row that
arrived is stored.

A ``LocalCluster`` starts its workers without Dask's
``MALLOC_TRIM_THRESHOLD_`` (worker.py explains why); workers of another
cluster undo it themselves before their first point.
"""

from __future__ import annotations

import importlib
import logging
import socket
import time
import uuid
from typing import Any, Dict, List, Optional, Sequence, Tuple

from .runner import PoolLost

__all__ = ["DaskUnavailable", "DaskPool", "import_distributed", "check_address", "CONNECT_SECONDS",
           "WORKER_WAIT_SECONDS"]

#: How long connecting to a scheduler may take, and how long a scheduler may be without workers.
CONNECT_SECONDS = 5.0
WORKER_WAIT_SECONDS = 5.0
#: How long the scheduler may stay unreachable during a run before the run stops.
LOST_SECONDS = 5.0

MISSING = ("--dask needs the Dask distributed package, which is not installed "
           "(Debian: apt install python3-distributed; pip: pip install 'quorlin[dask]')")


class DaskUnavailable(ImportError):
    pass


class DaskAddressError(ValueError):
    """A --dask address that cannot name a scheduler (a usage error)."""


def check_address(address: str) -> str:
    """``local``, or the scheduler address as ``tcp://host:port``; raises ``DaskAddressError`` otherwise."""
    text = address.strip()
    if text == "local":
        return text
    if not text:
        raise DaskAddressError("--dask needs a scheduler address (tcp://host:8786) or `local`, not an empty text")
    scheme, sep, rest = text.partition("://")
    if not sep:
        scheme, rest = "tcp", text
    if scheme != "tcp":
        shown = scheme.encode("unicode_escape").decode("ascii")[:20]
        raise DaskAddressError(f"--dask {shown}://...: quorlin reaches a Dask scheduler over tcp:// only "
                               "(tcp://host:8786), or give `local`")
    host, colon, port = rest.rpartition(":")
    if not colon or not host or not port.isdigit() or not 0 < int(port) < 65536 or "/" in rest:
        shown = text.encode("unicode_escape").decode("ascii")[:80]
        raise DaskAddressError(f"--dask {shown}: write the scheduler address as tcp://host:port "
                               "(e.g. tcp://10.0.0.5:8786), or give `local`")
    return f"tcp://{rest}"


def _reachable(address: str) -> None:
    """Raises ``RuntimeError`` (one line) unless something listens at ``address`` (tcp://host:port)."""
    host, _, port = address[len("tcp://"):].rpartition(":")
    host = host.strip("[]")
    try:
        with socket.create_connection((host, int(port)), timeout=CONNECT_SECONDS):
            pass
    except socket.timeout:
        raise RuntimeError(f"cannot reach the Dask scheduler at {address}: no answer within "
                           f"{CONNECT_SECONDS:g} s") from None
    except OSError as exc:
        raise RuntimeError(f"cannot reach the Dask scheduler at {address}: "
                           f"{exc.strerror or exc}") from None


def import_distributed() -> Any:
    try:  # by name, so that type checkers do not follow into Dask
        distributed = importlib.import_module("distributed")
    except ImportError:
        raise DaskUnavailable(MISSING) from None
    return distributed


class DaskPool:
    """The pool interface of ``runner.run_pending`` over a Dask client: two chunks in flight per worker thread.

    A task costs the scheduler and the worker a few milliseconds, so chunks aim at half a second of work.
    """

    chunk_seconds = 0.5
    #: Towards the end of a run, chunks shrink to no less than a quarter of their size: a Dask task costs
    #: milliseconds of the scheduler's and the worker's time, more than a point on the native path.
    tail_chunk_share = 0.25
    #: Points of a chunk at most: half a second of the native path's quickest points.
    max_chunk = 16384

    def __init__(self, address: str, jobs: Optional[int],
                 payload: Tuple[Dict[str, Any], str, Dict[str, Any]]) -> None:
        distributed = import_distributed()
        self.distributed = distributed
        self.cluster = None
        self.address = address
        self.lost = False
        self.unreachable_since: Optional[float] = None
        self._quiet_logs()
        try:
            if address == "local":
                import warnings

                dask = importlib.import_module("dask")
                environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ", {}))
                environ.pop("MALLOC_TRIM_THRESHOLD_", None)
                settings = {
                    # The workers' statistical profiler samples every 10 ms; a study has no use for it.
                    "distributed.worker.profile.enabled": False,
                    # Dask's malloc trimming makes every engine call map and unmap its buffers (worker.py).
                    "distributed.nanny.pre-spawn-environ": environ,
                    # The cluster's own clocks: every process ticks every 20 ms to spot a blocked event loop,
                    # samples the system every 0.5 s and each worker its memory every 0.1 s. On the native path
                    # a point costs less than that background work per point's share of the run: ticks of a
                    # second and samples of a few seconds still catch what they are there for.
                    "distributed.admin.tick.interval": "1s",
                    "distributed.admin.system-monitor.interval": "5s",
                    "distributed.worker.memory.monitor-interval": "1s",
                }
                with warnings.catch_warnings(), dask.config.set(settings):
                    warnings.simplefilter("ignore")  # "port 8787 is in use" when another cluster runs here
                    self.cluster = distributed.LocalCluster(
                        n_workers=jobs or None, threads_per_worker=1, processes=True, host="127.0.0.1",
                        dashboard_address=None, silence_logs=logging.CRITICAL)
                self.client = distributed.Client(self.cluster)
            else:
                _reachable(address)
                try:
                    self.client = distributed.Client(address, timeout=f"{CONNECT_SECONDS:g}s")
                except Exception as exc:  # noqa: BLE001 - whatever Dask raises, one line
                    raise RuntimeError(f"cannot reach the Dask scheduler at {address}: "
                                       f"{type(exc).__name__}: {exc}".rstrip(": ")) from None
                try:
                    self.client.wait_for_workers(1, timeout=WORKER_WAIT_SECONDS)
                except Exception:  # noqa: BLE001 - a timeout, or the scheduler went away
                    self.client.close()
                    # The wait leaves a future whose timeout nobody reads; asyncio would report it on
                    # standard error when it is collected, after the one line below.
                    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
                    raise RuntimeError(f"the Dask scheduler at {address} has no worker (none came within "
                                       f"{WORKER_WAIT_SECONDS:g} s); start some with `dask worker {address} "
                                       "--nthreads 1`") from None
        except BaseException:
            self._restore_logs()
            raise
        threads = sum(self.client.nthreads().values()) or 1
        self.jobs = threads
        self.capacity = 2 * threads
        self.payload = self.client.scatter(payload, broadcast=True, hash=False)
        self.futures: Dict[Any, int] = {}
        self.tag = uuid.uuid4().hex[:8]

    def free_slots(self) -> int:
        return self.capacity - len(self.futures)

    def _quiet_logs(self) -> None:
        """Dask's own log lines (tracebacks of a lost connection among them) are off while the pool runs."""
        self._levels: Dict[str, int] = {}
        # Dask logs some failures under the name of the module it finds on the stack (asyncio's, in its
        # event loop), where no handler formats them: those would reach standard error as bare tracebacks.
        roots = ("distributed", "tornado", "bokeh", "asyncio")
        names = [name for name in logging.root.manager.loggerDict if name.split(".")[0] in roots]
        for name in {*roots, *names}:
            logger = logging.getLogger(name)
            self._levels[name] = logger.level
            logger.setLevel(logging.CRITICAL)

    def _lost(self, detail: Any = "") -> PoolLost:
        where = "the local Dask cluster" if self.address == "local" else f"the Dask scheduler at {self.address}"
        if isinstance(detail, BaseException):
            name = type(detail).__name__
            gone = getattr(self.client, "status", "running") != "running"
            detail = "the connection closed" if gone or "Closed" in name or "Cancelled" in name or \
                isinstance(detail, OSError) else f"{name}: {str(detail)[:100]}"
        self.lost = True
        return PoolLost(f"{where} went away{f' ({detail})' if detail else ''}")

    def _check_client(self) -> None:
        """Raises ``PoolLost`` once the client has been without its scheduler for LOST_SECONDS (or gave up)."""
        status = getattr(self.client, "status", "running")
        if status == "running":
            self.unreachable_since = None
            return
        now = time.monotonic()
        if self.unreachable_since is None:
            self.unreachable_since = now
        if status in ("closing", "closed") or now - self.unreachable_since >= LOST_SECONDS:
            raise self._lost(f"no connection for {LOST_SECONDS:g} s" if status not in ("closing", "closed")
                             else "the connection closed")

    def submit(self, chunk: int, points: Sequence[int]) -> None:
        from .worker import evaluate_points

        self._check_client()
        try:
            future = self.client.submit(evaluate_points, self.payload, list(points), pure=False,
                                        key=f"quorlin-study-{self.tag}-{chunk}")
        except Exception as exc:  # noqa: BLE001 - the client cannot send: the scheduler is gone
            raise self._lost(exc) from None
        self.futures[future] = chunk

    def poll(self, timeout: float) -> List[Tuple[str, int, Any]]:
        distributed = self.distributed
        self._check_client()
        if not self.futures:
            return []
        try:
            done, _ = distributed.wait(list(self.futures), timeout=timeout, return_when="FIRST_COMPLETED")
        except (TimeoutError, distributed.TimeoutError):
            return []
        except Exception as exc:  # noqa: BLE001 - the scheduler went away while we waited
            raise self._lost(exc) from None
        events: List[Tuple[str, int, Any]] = []
        for future in done:
            if future.status == "cancelled" and getattr(self.client, "status", "running") != "running":
                # Cancelled because the connection to the scheduler is lost: nothing to run it on.
                raise self._lost("the connection closed")
            chunk = self.futures.pop(future)
            if future.status == "finished":
                try:
                    rows = future.result()
                except Exception as exc:  # noqa: BLE001 - the result could not be fetched
                    raise self._lost(exc) from None
                events.append(("rows", chunk, rows))
            elif future.status == "cancelled":
                events.append(("requeue", chunk, None))
            else:
                error = future.exception()
                events.append(("lost", chunk, f"{type(error).__name__}: {error}"))
            future.release()
        return events

    def close(self) -> None:
        self._shutdown()

    def terminate(self) -> None:
        try:
            if self.futures and getattr(self.client, "status", "running") == "running":
                self.client.cancel(list(self.futures))
        except Exception:  # noqa: BLE001 - the scheduler is gone: nothing left to cancel
            pass
        self.futures.clear()
        self._shutdown()

    def _shutdown(self) -> None:
        try:
            try:
                self.client.close(timeout=CONNECT_SECONDS)
            except Exception:  # noqa: BLE001 - a client without its scheduler closes as it can
                pass
            if self.cluster is not None:
                self.cluster.close()
        finally:
            # A client that lost its scheduler still logs from its own thread as it winds down: Dask's
            # lines stay off then, since the run has already said in one line what happened.
            if not self.lost:
                self._restore_logs()

    def _restore_logs(self) -> None:
        for name, level in self._levels.items():
            logging.getLogger(name).setLevel(level)
