"""Type information for the ``quorlin`` extension module.

Every callable converts its arguments before doing any work: texts must be
``str``; ``budget`` is any real number (``float``, ``int`` or an object with
``__float__`` or ``__index__``) and ``None`` means no budget. A missing,
surplus or wrongly typed argument raises ``TypeError`` naming the argument;
a text that cannot be encoded as UTF-8 (a lone surrogate) raises
``ValueError``.

Hosted calls post to the analysis service and return its response body
unparsed; they raise ``RuntimeError`` when the transport fails or the
service answers with an error status. Local runs return the report as JSON
text.
"""

from typing import SupportsFloat, SupportsIndex, Union, final, type_check_only

_Budget = Union[SupportsFloat, SupportsIndex, None]

def simulate(
    schema_json: str,
    budget: _Budget = None,
    api_key: str | None = None,
    base_url: str | None = None,
    capability: str | None = None,
) -> str:
    """Hosted simulation of ``schema_json`` (POST /v1/simulate) through a
    temporary session; returns the service's response body.

    Raises:
        ValueError: the scenario is invalid ("Invalid schema: ..."), or the
            capability is not "full" or "lite" (case-insensitive).
        RuntimeError: the HTTP client could not be created, or the hosted
            call failed.
        TypeError: an argument has the wrong type.
    """

def simulate_local(schema_json: str, budget: _Budget = None) -> str:
    """Local, offline analysis of ``schema_json``; returns the report as
    compact JSON text.

    Raises:
        ValueError: the scenario is invalid ("Invalid schema: ..."), or it
            has more than 5 variables or a horizon above 12 ("Local Mode
            Violation: ...").
        RuntimeError: the HTTP client could not be created, or the report
            could not be written ("Failed to serialize result: ...").
        TypeError: an argument has the wrong type.
    """

@type_check_only
class _Session:
    """The methods both session classes share. Only type checkers see this
    class: the module has no such name, and each session class stays a
    separate type that cannot stand in for the other."""

    def evaluate(self, budget: _Budget = None, capability: str | None = None) -> str:
        """Hosted simulation of the held scenario (POST /v1/simulate).

        Raises:
            ValueError: the capability is not "full" or "lite".
            RuntimeError: the hosted call failed.
            TypeError: an argument has the wrong type.
        """
    def simulate_local(self, budget: _Budget = None) -> str:
        """Local, offline analysis of the held scenario; returns the report
        as compact JSON text.

        Raises:
            ValueError: more than 5 variables or a horizon above 12.
            RuntimeError: the report could not be written.
            TypeError: ``budget`` is not a real number.
        """
    def solve_reachability(self, payload_json: str) -> str:
        """POST /v1/solve/reachability with the payload.

        Raises:
            ValueError: ``payload_json`` is not exactly one JSON value.
            RuntimeError: the hosted call failed.
            TypeError: ``payload_json`` is not a ``str``.
        """
    def solve_fragility(self, payload_json: str) -> str:
        """POST /v1/solve/fragility with the payload.

        Raises:
            ValueError: ``payload_json`` is not exactly one JSON value.
            RuntimeError: the hosted call failed.
            TypeError: ``payload_json`` is not a ``str``.
        """
    def solve_trajectory(self, payload_json: str) -> str:
        """POST /v1/solve/trajectory with the payload.

        Raises:
            ValueError: ``payload_json`` is not exactly one JSON value.
            RuntimeError: the hosted call failed.
            TypeError: ``payload_json`` is not a ``str``.
        """
    def solve_multiagent(self, payload_json: str) -> str:
        """POST /v1/solve/multiagent with the payload.

        Raises:
            ValueError: ``payload_json`` is not exactly one JSON value.
            RuntimeError: the hosted call failed.
            TypeError: ``payload_json`` is not a ``str``.
        """
    def solve_competition(self, payload_json: str) -> str:
        """POST /v1/solve/competition with the payload.

        Raises:
            ValueError: ``payload_json`` is not exactly one JSON value.
            RuntimeError: the hosted call failed.
            TypeError: ``payload_json`` is not a ``str``.
        """
    def solve_pareto(self, payload_json: str) -> str:
        """POST /v1/solve/pareto with the payload.

        Raises:
            ValueError: ``payload_json`` is not exactly one JSON value.
            RuntimeError: the hosted call failed.
            TypeError: ``payload_json`` is not a ``str``.
        """
    def validate(self) -> str:
        """Hosted validation of the held scenario (POST /v1/validate).

        Raises:
            RuntimeError: the hosted call failed.
        """
    def compile(self) -> str:
        """Hosted compilation of the held scenario into a state graph
        (POST /v1/compile). The answer holds state_space, start_state and
        goal_states, the inputs of the state-graph ``solve_*`` calls.

        Raises:
            RuntimeError: the hosted call failed.
        """
    def entropy_trace(self, budget: _Budget = None, capability: str | None = None) -> str:
        """Entropy decay trace of the held scenario over its horizon
        (POST /v1/solve/entropy-trace).

        Raises:
            ValueError: the capability is not "full" or "lite".
            RuntimeError: the hosted call failed.
            TypeError: an argument has the wrong type.
        """
    def solve_adversarial(self, payload_json: str) -> str:
        """POST /v1/solve/adversarial with the payload.

        Raises:
            ValueError: ``payload_json`` is not exactly one JSON value.
            RuntimeError: the hosted call failed.
            TypeError: ``payload_json`` is not a ``str``.
        """
    def solve_saddle_point(self, payload_json: str) -> str:
        """POST /v1/solve/saddle-point with the payload.

        Raises:
            ValueError: ``payload_json`` is not exactly one JSON value.
            RuntimeError: the hosted call failed.
            TypeError: ``payload_json`` is not a ``str``.
        """
    def solve_nash(self, payload_json: str) -> str:
        """POST /v1/solve/nash with the payload.

        Raises:
            ValueError: ``payload_json`` is not exactly one JSON value.
            RuntimeError: the hosted call failed.
            TypeError: ``payload_json`` is not a ``str``.
        """
    def solve_adversarial_allocation(self, payload_json: str) -> str:
        """POST /v1/solve/adversarial-allocation with the payload.

        Raises:
            ValueError: ``payload_json`` is not exactly one JSON value.
            RuntimeError: the hosted call failed.
            TypeError: ``payload_json`` is not a ``str``.
        """
    def solve_entropy_trace(self, payload_json: str) -> str:
        """POST /v1/solve/entropy-trace with the payload (full control;
        ``entropy_trace()`` builds the body from the held scenario).

        Raises:
            ValueError: ``payload_json`` is not exactly one JSON value.
            RuntimeError: the hosted call failed.
            TypeError: ``payload_json`` is not a ``str``.
        """
    def solve_criticality(self, payload_json: str) -> str:
        """POST /v1/solve/criticality with the payload.

        Raises:
            ValueError: ``payload_json`` is not exactly one JSON value.
            RuntimeError: the hosted call failed.
            TypeError: ``payload_json`` is not a ``str``.
        """
    def solve_audit(self, payload_json: str) -> str:
        """POST /v1/solve/audit with the payload.

        Raises:
            ValueError: ``payload_json`` is not exactly one JSON value.
            RuntimeError: the hosted call failed.
            TypeError: ``payload_json`` is not a ``str``.
        """
    def solve_observer(self, payload_json: str) -> str:
        """POST /v1/solve/observer with the payload.

        Raises:
            ValueError: ``payload_json`` is not exactly one JSON value.
            RuntimeError: the hosted call failed.
            TypeError: ``payload_json`` is not a ``str``.
        """
    def solve_compose(self, payload_json: str) -> str:
        """POST /v1/solve/compose with the payload.

        Raises:
            ValueError: ``payload_json`` is not exactly one JSON value.
            RuntimeError: the hosted call failed.
            TypeError: ``payload_json`` is not a ``str``.
        """
    def solve_interventional(self, payload_json: str) -> str:
        """POST /v1/solve/interventional with the payload.

        Raises:
            ValueError: ``payload_json`` is not exactly one JSON value.
            RuntimeError: the hosted call failed.
            TypeError: ``payload_json`` is not a ``str``.
        """
    def solve_thermodynamics(self, payload_json: str) -> str:
        """POST /v1/solve/thermodynamics with the payload.

        Raises:
            ValueError: ``payload_json`` is not exactly one JSON value.
            RuntimeError: the hosted call failed.
            TypeError: ``payload_json`` is not a ``str``.
        """
    def solve_renormalize(self, payload_json: str) -> str:
        """POST /v1/solve/renormalize with the payload.

        Raises:
            ValueError: ``payload_json`` is not exactly one JSON value.
            RuntimeError: the hosted call failed.
            TypeError: ``payload_json`` is not a ``str``.
        """
    def solve_curvature(self, payload_json: str) -> str:
        """POST /v1/solve/curvature with the payload.

        Raises:
            ValueError: ``payload_json`` is not exactly one JSON value.
            RuntimeError: the hosted call failed.
            TypeError: ``payload_json`` is not a ``str``.
        """
    def solve_reflexive(self, payload_json: str) -> str:
        """POST /v1/solve/reflexive with the payload.

        Raises:
            ValueError: ``payload_json`` is not exactly one JSON value.
            RuntimeError: the hosted call failed.
            TypeError: ``payload_json`` is not a ``str``.
        """
    def solve_gradient(self, payload_json: str) -> str:
        """POST /v1/solve/gradient with the payload.

        Raises:
            ValueError: ``payload_json`` is not exactly one JSON value.
            RuntimeError: the hosted call failed.
            TypeError: ``payload_json`` is not a ``str``.
        """
    def solve_epistemic(self, payload_json: str) -> str:
        """POST /v1/solve/epistemic with the payload.

        Raises:
            ValueError: ``payload_json`` is not exactly one JSON value.
            RuntimeError: the hosted call failed.
            TypeError: ``payload_json`` is not a ``str``.
        """
    def solve_topology(self, payload_json: str) -> str:
        """POST /v1/solve/topology with the payload.

        Raises:
            ValueError: ``payload_json`` is not exactly one JSON value.
            RuntimeError: the hosted call failed.
            TypeError: ``payload_json`` is not a ``str``.
        """
    def update_schema(self, schema_json: str) -> None:
        """Replaces the held scenario; on failure the previous one stays.

        Raises:
            ValueError: the scenario is invalid ("Invalid schema: ...").
            TypeError: ``schema_json`` is not a ``str``.
        """

@final
class QuorlinSession(_Session):
    """One parsed scenario with an optional API key and a hosted-service
    base URL. Sessions cannot be subclassed and expose no attributes."""

    def __new__(cls, schema_json: str, api_key: str | None = None, base_url: str | None = None) -> QuorlinSession:
        """Parses ``schema_json`` and creates the session's HTTP client.

        Raises:
            ValueError: the scenario is invalid ("Invalid schema: ...").
            RuntimeError: the HTTP client could not be created.
            TypeError: an argument has the wrong type.
        """

@final
class BrevaneSession(_Session):
    """The legacy twin of ``QuorlinSession``: the same constructor and
    methods with the same behaviour. It is a separate class, not a
    subclass, so an instance of one is not an instance of the other."""

    def __new__(cls, schema_json: str, api_key: str | None = None, base_url: str | None = None) -> BrevaneSession:
        """Parses ``schema_json`` and creates the session's HTTP client.

        Raises:
            ValueError: the scenario is invalid ("Invalid schema: ...").
            RuntimeError: the HTTP client could not be created.
            TypeError: an argument has the wrong type.
        """
