"""Runs the chunks of a study on a Dask distributed cluster.

``--dask tcp://host:8786`` uses a running scheduler; ``--dask local`` starts a
``LocalCluster`` of worker processes on 127.0.0.1 for the run and stops it
afterwards. Every worker needs the same ``quorlin`` wheel installed (the
chunks run ``quorlin_tools.study.worker.evaluate_points`` there). The
scheduler, the study file, resume and Ctrl-C are the same as with local
worker processes.
"""

from __future__ import annotations

import importlib
import logging
import uuid
from typing import Any, Dict, List, Optional, Sequence, Tuple

__all__ = ["DaskUnavailable", "DaskPool", "import_distributed"]

MISSING = ("--dask needs the Dask distributed package, which is not installed "
           "(Debian: apt install python3-distributed; pip: pip install 'quorlin[dask]')")


class DaskUnavailable(ImportError):
    pass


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

    def __init__(self, address: str, jobs: Optional[int], payload: Tuple[Dict[str, Any], str, Dict[str, Any]]) -> None:
        distributed = import_distributed()
        self.distributed = distributed
        self.cluster = None
        for name in ("distributed", "tornado", "bokeh"):
            logging.getLogger(name).setLevel(logging.ERROR)
        if address == "local":
            import warnings

            dask = importlib.import_module("dask")
            # The workers' statistical profiler samples every 10 ms; a study has no use for it.
            with warnings.catch_warnings(), dask.config.set({"distributed.worker.profile.enabled": False}):
                warnings.simplefilter("ignore")  # "port 8787 is in use" when another cluster runs here
                self.cluster = distributed.LocalCluster(
                    n_workers=jobs or None, threads_per_worker=1, processes=True, host="127.0.0.1",
                    dashboard_address=None, silence_logs=logging.ERROR)
            self.client = distributed.Client(self.cluster)
        else:
            try:
                self.client = distributed.Client(address, timeout="20s")
            except (OSError, TimeoutError, ValueError) as exc:
                raise RuntimeError(f"cannot reach the Dask scheduler at {address}: {exc}") from None
        threads = sum(self.client.nthreads().values()) or 1
        self.jobs = threads
        self.capacity = 2 * threads
        self.payload = self.client.scatter(payload, broadcast=True, hash=False)
        self.futures: Dict[Any, int] = {}
        self.tag = uuid.uuid4().hex[:8]

    def free_slots(self) -> int:
        return self.capacity - len(self.futures)

    def submit(self, chunk: int, points: Sequence[int]) -> None:
        from .worker import evaluate_points

        future = self.client.submit(evaluate_points, self.payload, list(points), pure=False,
                                    key=f"quorlin-study-{self.tag}-{chunk}")
        self.futures[future] = chunk

    def poll(self, timeout: float) -> List[Tuple[str, int, Any]]:
        distributed = self.distributed
        if not self.futures:
            return []
        try:
            done, _ = distributed.wait(list(self.futures), timeout=timeout, return_when="FIRST_COMPLETED")
        except (TimeoutError, distributed.TimeoutError):
            return []
        events: List[Tuple[str, int, Any]] = []
        for future in done:
            chunk = self.futures.pop(future)
            if future.status == "finished":
                events.append(("rows", chunk, future.result()))
            elif future.status == "cancelled":
                events.append(("requeue", chunk, None))
            else:
                exc = future.exception()
                events.append(("lost", chunk, f"{type(exc).__name__}: {exc}"))
            future.release()
        return events

    def close(self) -> None:
        self._shutdown()

    def terminate(self) -> None:
        if self.futures:
            self.client.cancel(list(self.futures))
            self.futures.clear()
        self._shutdown()

    def _shutdown(self) -> None:
        try:
            self.client.close()
        finally:
            if self.cluster is not None:
                self.cluster.close()
