"""Hosted operations against a scripted HTTP server running in its own process.

A hosted call holds the interpreter lock until it returns, so the server
(hosted_server.py) runs as a subprocess and is scripted and inspected over
its control port between calls.
"""

import json
import math
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

import quorlin

SERVER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hosted_server.py")
STARTUP_TIMEOUT = 10.0
CONTROL_TIMEOUT = 10.0
MIB = 1 << 20
BODY_LIMIT = 256 * MIB
TOO_SLOW = "API Request Failed: the response body was not received in full within 3500 milliseconds"

SCENARIO = {
    "version": "1.0",
    "metadata": {"name": "hosted fixture"},
    "time": {"type": "discrete", "horizon": 3},
    "resources": {},
    "variables": {"x": {"type": "int", "initial": 0, "min": 0, "max": 10, "discretization": 1}},
    "actions": [],
    "transitions": [],
    "constraints": [],
    "goal": {"type": "threshold", "conditions": []},
    "notes": "a key the reader ignores",
}
SCENARIO_JSON = json.dumps(SCENARIO)

# The schema as the session holds it and sends it: no unknown keys, optional
# members written as null, f64 fields as doubles.
SENT_SCHEMA = (
    '{"actions":[],"constraints":[],"goal":{"conditions":[],"type":"threshold"},'
    '"metadata":{"description":null,"name":"hosted fixture"},"resources":{},'
    '"time":{"horizon":3,"type":"discrete"},"transitions":[],'
    '"variables":{"x":{"discretization":1.0,"initial":0,"max":10.0,"min":0.0,"type":"int"}},'
    '"version":"1.0"}'
)

OWN_HEADERS = {
    "content-type",
    "x-quorlin-version",
    "x-brevane-version",
    "x-quorlin-key",
    "x-brevane-key",
    "expect",
}

SOLVE_PATHS = [
    ("solve_reachability", "/v1/solve/reachability"),
    ("solve_fragility", "/v1/solve/fragility"),
    ("solve_trajectory", "/v1/solve/trajectory"),
    ("solve_multiagent", "/v1/solve/multiagent"),
    ("solve_competition", "/v1/solve/competition"),
    ("solve_pareto", "/v1/solve/pareto"),
    ("solve_adversarial", "/v1/solve/adversarial"),
    ("solve_saddle_point", "/v1/solve/saddle-point"),
    ("solve_nash", "/v1/solve/nash"),
    ("solve_adversarial_allocation", "/v1/solve/adversarial-allocation"),
    ("solve_entropy_trace", "/v1/solve/entropy-trace"),
    ("solve_criticality", "/v1/solve/criticality"),
    ("solve_audit", "/v1/solve/audit"),
    ("solve_observer", "/v1/solve/observer"),
    ("solve_compose", "/v1/solve/compose"),
    ("solve_interventional", "/v1/solve/interventional"),
    ("solve_thermodynamics", "/v1/solve/thermodynamics"),
    ("solve_renormalize", "/v1/solve/renormalize"),
    ("solve_curvature", "/v1/solve/curvature"),
    ("solve_reflexive", "/v1/solve/reflexive"),
    ("solve_gradient", "/v1/solve/gradient"),
    ("solve_epistemic", "/v1/solve/epistemic"),
    ("solve_topology", "/v1/solve/topology"),
]


# ---------------------------------------------------------------------------
# Server process

# The tests' own requests to the control port never go through a proxy.
DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class ScriptedServer:
    def __init__(self, extra_args=()):
        self.process = subprocess.Popen(
            [sys.executable, SERVER_SCRIPT, *extra_args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
        )
        ready, _, _ = select.select([self.process.stdout], [], [], STARTUP_TIMEOUT)
        if not ready:
            self.stop()
            raise RuntimeError("test server did not start")
        words = self.process.stdout.readline().decode().split()
        if len(words) != 4 or words[0] != "PORTS":
            self.stop()
            raise RuntimeError(f"test server said {words!r}")
        self.port, self.control_port, self.proxy_port = map(int, words[1:])

    def url(self, scheme="http"):
        return f"{scheme}://127.0.0.1:{self.port}"

    def script(self, *responses, proxy="tunnel"):
        data = json.dumps({"responses": list(responses), "proxy": proxy}).encode()
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.control_port}/script", data=data, method="POST"
        )
        with DIRECT.open(request, timeout=CONTROL_TIMEOUT) as reply:
            reply.read()

    def requests(self, record="requests"):
        with DIRECT.open(f"http://127.0.0.1:{self.control_port}/{record}", timeout=CONTROL_TIMEOUT) as reply:
            return json.loads(reply.read())

    def proxied(self):
        """The request line and header lines of each request the proxy got."""
        return self.requests("proxied")

    def stop(self):
        try:
            self.process.stdin.close()
            self.process.wait(timeout=5)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait(timeout=5)
        finally:
            self.process.stdout.close()


PROXY_VARIABLES = ("http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY")
TRUST_VARIABLES = ("QUORLIN_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR")


@pytest.fixture(autouse=True)
def _no_proxy(monkeypatch):
    """No proxy and the system's certificates, whatever the caller's environment says."""
    for name in PROXY_VARIABLES + TRUST_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("no_proxy", "127.0.0.1,localhost")


@pytest.fixture(scope="module")
def shared_server():
    server = ScriptedServer()
    yield server
    server.stop()


@pytest.fixture
def server(shared_server):
    shared_server.script()
    return shared_server


def session(server, api_key=None, cls=quorlin.QuorlinSession, scheme="http"):
    return cls(SCENARIO_JSON, api_key, server.url(scheme))


def closed_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def own_header_lines(request):
    return [line for line in request["headers"] if line.split(":", 1)[0].lower() in OWN_HEADERS]


def header_pairs(request):
    return [tuple(part.strip() for part in line.split(":", 1)) for line in request["headers"]]


# ---------------------------------------------------------------------------
# Paths and bodies


@pytest.mark.parametrize("method,path", SOLVE_PATHS)
def test_solve_methods_post_the_payload_to_their_path(server, method, path):
    server.script({"status": 200, "body": f"answer of {method}"})
    result = getattr(session(server), method)('{"k": [1, 2]}')
    assert result == f"answer of {method}"
    (request,) = server.requests()
    assert request["request_line"] == f"POST {path} HTTP/1.1"
    assert request["body"] == '{"k":[1,2]}'


@pytest.mark.parametrize(
    "call,path,body",
    [
        (lambda s: s.evaluate(), "/v1/simulate",
         '{"budget":null,"capability":"full","schema":' + SENT_SCHEMA + "}"),
        (lambda s: s.entropy_trace(), "/v1/solve/entropy-trace",
         '{"budget":null,"capability":"full","schema":' + SENT_SCHEMA + "}"),
        (lambda s: s.compile(), "/v1/compile", '{"schema":' + SENT_SCHEMA + "}"),
        (lambda s: s.validate(), "/v1/validate", '{"schema":' + SENT_SCHEMA + "}"),
    ],
    ids=["evaluate", "entropy_trace", "compile", "validate"],
)
def test_schema_operations_send_the_held_schema(server, call, path, body):
    server.script({"status": 200, "body": "not json at all"})
    assert call(session(server)) == "not json at all"
    (request,) = server.requests()
    assert request["request_line"] == f"POST {path} HTTP/1.1"
    assert request["body"] == body


def test_schema_sent_is_the_updated_one(server):
    s = session(server)
    changed = dict(SCENARIO, version="2.0")
    s.update_schema(json.dumps(changed))
    s.compile()
    (request,) = server.requests()
    assert json.loads(request["body"])["schema"]["version"] == "2.0"


@pytest.mark.parametrize(
    "kwargs,budget_text",
    [
        ({}, "null"),
        ({"budget": None}, "null"),
        ({"budget": 10}, "10.0"),
        ({"budget": 0}, "0.0"),
        ({"budget": 2.5}, "2.5"),
        ({"budget": -1e-7}, "-1e-7"),
        ({"budget": math.nan}, "null"),
        ({"budget": math.inf}, "null"),
        ({"budget": -math.inf}, "null"),
    ],
)
def test_budget_is_sent_as_a_double_or_null(server, kwargs, budget_text):
    session(server).evaluate(**kwargs)
    (request,) = server.requests()
    assert request["body"].startswith('{"budget":' + budget_text + ',"capability":"full","schema":{')


@pytest.mark.parametrize(
    "capability,word",
    [(None, "full"), ("full", "full"), ("LITE", "lite"), ("Lite", "lite"), ("fULl", "full")],
)
def test_capability_word_is_lower_cased(server, capability, word):
    session(server).entropy_trace(3, capability)
    (request,) = server.requests()
    assert request["body"].startswith('{"budget":3.0,"capability":"' + word + '","schema":{')


@pytest.mark.parametrize(
    "capability,shown",
    [("Lite ", "lite "), ("", ""), ("FULLX", "fullx"), (" full", " full"), ("ÉLITE", "Élite")],
)
def test_invalid_capability_raises_before_any_request(server, capability, shown):
    s = session(server)
    for call in (s.evaluate, s.entropy_trace):
        with pytest.raises(ValueError) as info:
            call(None, capability)
        assert str(info.value) == f"Invalid capability '{shown}'. Supported: 'full' or 'lite'."
    with pytest.raises(ValueError):
        quorlin.simulate(SCENARIO_JSON, None, None, server.url(), capability)
    assert server.requests() == []


@pytest.mark.parametrize(
    "payload,sent",
    [
        ('{"z":1,"a":2}', '{"a":2,"z":1}'),
        ('{"a":1,"b":{"y":[],"x":null},"a":3}', '{"a":3,"b":{"x":null,"y":[]}}'),
        ('  [1, "two", true]\n\t\r ', '[1,"two",true]'),
        ('"\\u00e9\\n"', '"\u00e9\\n"'),
        ("[1.50, 1e2, 18446744073709551615, -9223372036854775808]",
         "[1.5,100.0,18446744073709551615,-9223372036854775808]"),
        ("null", "null"),
    ],
)
def test_payload_is_posted_in_normalised_form(server, payload, sent):
    session(server).solve_nash(payload)
    (request,) = server.requests()
    assert request["body"].encode("latin-1").decode("utf-8") == sent


@pytest.mark.parametrize(
    "payload,detail",
    [
        ('{"a":1}{"b":2}', "trailing characters"),
        ("[1] x", "trailing characters"),
        ("", None),
        ("[1,]", None),
        ("{'a': 1}", None),
    ],
)
def test_invalid_payload_raises_and_sends_nothing(server, payload, detail):
    with pytest.raises(ValueError) as info:
        session(server).solve_nash(payload)
    message = str(info.value)
    assert message.startswith("Invalid JSON payload: ")
    assert message != "Invalid JSON payload: "
    if detail:
        assert detail in message
    assert server.requests() == []


def test_large_payload_is_sent_without_expect_handshake(server):
    text = "y" * 1_200_000
    session(server).solve_compose(json.dumps([text]))
    (request,) = server.requests()
    assert not any(line.lower().startswith("expect") for line in request["headers"])
    assert request["body"] == json.dumps([text])


@pytest.mark.parametrize(
    "suffix,base_path",
    [("", ""), ("/", ""), ("///", ""), ("/api", "/api"), ("/api//", "/api")],
)
def test_base_url_and_path_joined_with_one_slash(server, suffix, base_path):
    quorlin.QuorlinSession(SCENARIO_JSON, None, server.url() + suffix).compile()
    (request,) = server.requests()
    assert request["path"] == base_path + "/v1/compile"


# ---------------------------------------------------------------------------
# Headers and the API key


@pytest.mark.parametrize(
    "api_key,key_lines",
    [
        (None, []),
        ("k-123", ["X-Quorlin-Key: k-123", "X-Brevane-Key: k-123"]),
        ("with inner  blanks", ["X-Quorlin-Key: with inner  blanks", "X-Brevane-Key: with inner  blanks"]),
    ],
)
def test_headers_are_sent_in_order(server, api_key, key_lines, project):
    session(server, api_key).evaluate()
    (request,) = server.requests()
    assert own_header_lines(request) == [
        "Content-Type: application/json",
        f"X-Quorlin-Version: {project['version']}",
        f"X-Brevane-Version: {project['version']}",
        *key_lines,
    ]
    if api_key:
        assert sum(api_key in line for line in request["headers"]) == 2


def test_empty_api_key_sends_both_key_headers_with_empty_values(server):
    session(server, "").compile()
    (request,) = server.requests()
    pairs = [pair for pair in header_pairs(request) if pair[0].lower().endswith("-key")]
    assert pairs == [("X-Quorlin-Key", ""), ("X-Brevane-Key", "")]


def test_api_key_with_line_break_is_refused_before_sending(server):
    key = "abc\r\nX-Injected: yes"
    with pytest.raises(RuntimeError) as info:
        session(server, key).compile()
    message = str(info.value)
    assert message.startswith("API Request Failed: ")
    assert "abc" not in message and "Injected" not in message
    assert server.requests() == []


def test_api_key_appears_in_no_error_text(server):
    key = "SECRET-key-4711"
    s = session(server, key)
    server.script({"status": 404, "body": "missing"})
    with pytest.raises(RuntimeError) as not_found:
        s.validate()
    server.script(*[{"status": 503, "body": "busy"}] * 3)
    with pytest.raises(RuntimeError) as unavailable:
        s.validate()
    unreachable = quorlin.QuorlinSession(SCENARIO_JSON, key, f"http://127.0.0.1:{closed_port()}")
    with pytest.raises(RuntimeError) as refused:
        unreachable.validate()
    for info in (not_found, unavailable, refused):
        assert key not in str(info.value)
    assert key not in repr(s) and key not in str(s)


def test_brevane_session_sends_identical_requests(server):
    def record(cls):
        server.script()
        s = session(server, "same-key", cls)
        s.evaluate(5, "LITE")
        s.entropy_trace()
        s.compile()
        s.validate()
        s.solve_nash("[1, 2]")
        return [(r["request_line"], r["headers"], r["body"]) for r in server.requests()]

    quorlin_requests = record(quorlin.QuorlinSession)
    assert len(quorlin_requests) == 5
    assert record(quorlin.BrevaneSession) == quorlin_requests


def test_module_simulate_sends_what_evaluate_sends(server):
    server.script({"status": 200, "body": "from simulate"})
    assert quorlin.simulate(SCENARIO_JSON, 7, "key", server.url(), "Lite") == "from simulate"
    session(server, "key").evaluate(7, "lite")
    simulated, evaluated = server.requests()
    assert simulated["request_line"] == "POST /v1/simulate HTTP/1.1"
    assert (simulated["headers"], simulated["body"]) == (evaluated["headers"], evaluated["body"])


def test_module_simulate_with_invalid_schema_raises_before_any_request(server):
    with pytest.raises(ValueError) as info:
        quorlin.simulate("{}", None, None, server.url())
    assert str(info.value).startswith("Invalid schema: ")
    assert server.requests() == []


# ---------------------------------------------------------------------------
# Status handling and retries


def test_two_unavailable_answers_then_success_returns_the_third_body(server):
    server.script(
        {"status": 503, "body": "first"},
        {"status": 503, "body": "second"},
        {"status": 200, "body": "third"},
    )
    assert session(server).compile() == "third"
    first, second, third = server.requests()
    # Pauses of 200 and 500 ms come before the second and third attempts.
    assert second["time"] - first["time"] >= 0.195
    assert third["time"] - second["time"] >= 0.495
    assert first["body"] == second["body"] == third["body"]


def test_three_unavailable_answers_report_the_last_one(server):
    server.script(*[{"status": 503, "body": f"attempt {i}"} for i in range(3)])
    with pytest.raises(RuntimeError) as info:
        session(server).compile()
    assert str(info.value) == "API Error: Status 503 Service Unavailable Body attempt 2"
    assert len(server.requests()) == 3


@pytest.mark.parametrize("status", [408, 429, 500, 502, 599])
def test_retryable_statuses_are_retried(server, status):
    server.script({"status": status, "body": "again"}, {"status": 200, "body": "ok"})
    assert session(server).compile() == "ok"
    assert len(server.requests()) == 2


@pytest.mark.parametrize(
    "response,message",
    [
        ({"status": 404, "body": "gone"}, "API Error: Status 404 Not Found Body gone"),
        ({"status": 400, "body": ""}, "API Error: Status 400 Bad Request Body "),
        ({"status": 418, "body": "tea"}, "API Error: Status 418 I'm a teapot Body tea"),
        ({"status": 301, "headers": [["Location", "/v1/validate"]], "body": "moved"},
         "API Error: Status 301 Moved Permanently Body moved"),
        ({"status": 600, "body": "odd"}, "API Error: Status 600 <unknown status code> Body odd"),
        ({"status": 499, "body": "x" * 5000}, "API Error: Status 499 <unknown status code> Body " + "x" * 5000),
    ],
)
def test_other_statuses_fail_after_one_attempt(server, response, message):
    server.script(response, {"status": 200, "body": "must not be reached"})
    with pytest.raises(RuntimeError) as info:
        session(server).compile()
    assert str(info.value) == message
    assert len(server.requests()) == 1


@pytest.mark.parametrize("status,body", [(200, "{}"), (201, "created"), (204, ""), (299, "edge")])
def test_success_statuses_return_the_body_unchanged(server, status, body):
    server.script({"status": status, "body": body})
    assert session(server).compile() == body


@pytest.mark.parametrize(
    "content_type,raw,text",
    [
        (None, "caf\xc3\xa9", "café"),
        ("text/plain; charset=ISO-8859-1", "caf\xe9", "café"),
        ('application/json; Charset="utf-16le"', "h\x00\xe9\x00", "hé"),
        ("text/plain; charset=no-such-charset", "caf\xc3\xa9", "café"),
        (None, "bad\xff end\xc3", "bad\ufffd end\ufffd"),
    ],
)
def test_body_is_decoded_by_its_charset(server, content_type, raw, text):
    headers = [["Content-Type", content_type]] if content_type else []
    server.script({"status": 200, "headers": headers, "body_latin1": raw})
    assert session(server).compile() == text
    server.script({"status": 404, "headers": headers, "body_latin1": raw})
    with pytest.raises(RuntimeError) as info:
        session(server).compile()
    assert str(info.value) == "API Error: Status 404 Not Found Body " + text


# ---------------------------------------------------------------------------
# Transport failures and time limits


@pytest.mark.parametrize(
    "base_url",
    ["", "http://127.0.0.1:{closed}", "ftp://127.0.0.1:{closed}", "file:///etc", "http://bad host"],
    ids=["empty", "closed-port", "ftp", "file", "space"],
)
def test_unreachable_service_fails_after_three_attempts(base_url):
    s = quorlin.QuorlinSession(SCENARIO_JSON, "key-xyz", base_url.format(closed=closed_port()))
    started = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        s.compile()
    assert time.monotonic() - started >= 0.69  # two pauses: 200 + 500 ms
    message = str(info.value)
    assert message.startswith("API Request Failed: ") and len(message) > len("API Request Failed: ")
    assert "key-xyz" not in message


def test_self_signed_certificate_is_refused(tmp_path):
    openssl = shutil.which("openssl")
    if openssl is None:
        pytest.skip("openssl is not installed")
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(
        [openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
         "-keyout", str(key), "-out", str(cert)],
        check=True, capture_output=True, timeout=60,
    )
    tls = ScriptedServer(["--tls", str(cert), str(key)])
    try:
        s = quorlin.QuorlinSession(SCENARIO_JSON, "tls-key", tls.url("https"))
        with pytest.raises(RuntimeError) as info:
            s.compile()
        message = str(info.value)
        assert message.startswith("API Request Failed: ")
        assert "certificate" in message.lower()
        assert tls.requests() == []
    finally:
        tls.stop()


@pytest.mark.parametrize(
    "response",
    [
        {"status": 404, "body": "never seen", "body_stall": 6},
        {"status": 404, "body": "x" * 100, "body_cut": 10},
        {"status": 404, "headers": [["Content-Length", str(BODY_LIMIT + 1)]]},
    ],
    ids=["stalled", "cut-off", "over-the-limit"],
)
def test_unreadable_body_of_an_error_status_is_empty(server, response):
    server.script(response, {"status": 200, "body": "must not be reached"})
    with pytest.raises(RuntimeError) as info:
        session(server).compile()
    assert str(info.value) == "API Error: Status 404 Not Found Body "
    assert len(server.requests()) == 1


def test_response_head_past_the_limit_is_retried(server):
    server.script({"status": 200, "body": "too late", "head_delay": 5}, {"status": 200, "body": "on time"})
    started = time.monotonic()
    assert session(server).compile() == "on time"
    assert time.monotonic() - started >= 3.6  # 3.5 s limit + 200 ms pause
    assert len(server.requests()) == 2


# ---------------------------------------------------------------------------
# A success answer whose body cannot be read whole is a failed attempt


@pytest.mark.parametrize(
    "response,reason",
    [
        ({"status": 200, "body": "x" * 100, "body_cut": 10}, "transfer closed with 90 bytes remaining"),
        ({"status": 201, "body": "x" * 100, "body_cut": 10, "chunked": True}, "transfer closed"),
        ({"status": 200, "headers": [["Content-Length", str(BODY_LIMIT + 1)]]},
         "the response body exceeds the limit of 268435456 bytes (256 MiB)"),
        ({"status": 200, "headers": [["Content-Length", "10"], ["Content-Length", "12"]], "body": "0123456789"},
         "the response has conflicting Content-Length headers (10 and 12)"),
        ({"status": 200, "headers": [["X-Long", "v" * 200_000]], "body": "ok"},
         "a response header line is longer than the client's limit of 102400 bytes"),
    ],
    ids=["cut-off", "chunked-cut-off", "declared-over-the-limit", "conflicting-lengths", "long-header-line"],
)
def test_unreadable_success_answer_fails_after_three_attempts(server, response, reason):
    server.script(response, response, response)
    with pytest.raises(RuntimeError) as info:
        session(server).compile()
    assert str(info.value).startswith("API Request Failed: " + reason)
    assert len(server.requests()) == 3


def test_success_body_after_a_failed_one_is_returned(server):
    server.script({"status": 200, "body": "x" * 100, "body_cut": 10}, {"status": 200, "body": "whole"})
    assert session(server).compile() == "whole"
    assert len(server.requests()) == 2


def test_repeated_content_length_with_one_value_is_accepted(server):
    headers = [["Content-Length", "10"], ["Content-Length", "10, 10"]]
    server.script({"status": 200, "headers": headers, "body": "0123456789"})
    assert session(server).compile() == "0123456789"


def test_success_body_too_slow_to_arrive_fails_after_three_attempts(server):
    trickle = {"status": 200, "body": "y" * 20, "body_trickle": 0.3}
    stall = {"status": 200, "body": "never seen", "body_stall": 5}
    server.script(trickle, stall, stall)
    started = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        session(server).compile()
    assert str(info.value) == TOO_SLOW
    assert time.monotonic() - started >= 3 * 3.5 + 0.7
    assert len(server.requests()) == 3


# ---------------------------------------------------------------------------
# Large bodies


def streamed_body(size):
    return {"status": 200, "body_fill": {"pattern": "0123456789abcdef", "size": size}, "chunked": True}


SKIP_SLOW = "this machine cannot move 256 MiB through the loopback within the body time limit now"


def test_streamed_body_at_the_limit_is_returned_whole(server):
    # Only the first attempt gets the body; a later one would get the unscripted answer.
    server.script(streamed_body(BODY_LIMIT))
    text = session(server).compile()
    if len(server.requests()) > 1:
        pytest.skip(SKIP_SLOW)
    assert len(text) == BODY_LIMIT and text[-3:] == "def"


def test_streamed_body_over_the_limit_fails_the_attempt(server):
    cut = {"status": 200, "body": "x" * 100, "body_cut": 10}
    server.script(cut, cut, streamed_body(BODY_LIMIT + 1))
    with pytest.raises(RuntimeError) as info:
        session(server).compile()
    if str(info.value) == TOO_SLOW:
        pytest.skip(SKIP_SLOW)
    assert str(info.value) == "API Request Failed: the response body exceeds the limit of 268435456 bytes (256 MiB)"
    assert len(server.requests()) == 3


@pytest.mark.parametrize(
    "content_type,pattern,codec",
    [
        (None, "aé€😀".encode(), "utf-8"),
        (None, b"a\xc3\xa9\xe2\x82\xac\xff\xe2\x82\xed\xa0\x80\xc0\x80\xf0\x9f\x98", "utf-8"),
        ("text/plain; charset=utf-16le", "aé€😀".encode("utf-16-le"), "utf-16-le"),
        ("text/plain; charset=ISO-8859-1", b"a\xe9\xff", "latin-1"),
        ("text/plain; charset=us-ascii", b"a\x80\xff", "ascii"),
        ("text/plain; charset=Shift_JIS", "アイ漢字".encode("shift_jis"), "shift_jis"),
    ],
    ids=["utf-8", "utf-8-invalid", "utf-16le", "latin-1", "ascii-invalid", "shift-jis"],
)
def test_long_body_decodes_alike_across_piece_edges(server, content_type, pattern, codec):
    # Pieces of the transfer end in the middle of characters.
    size = 3 * MIB + 7
    raw = (pattern * (size // len(pattern) + 1))[:size]
    headers = [["Content-Type", content_type]] if content_type else []
    server.script({"status": 200, "headers": headers, "body_fill": {"pattern": pattern.decode("latin-1"),
                                                                     "size": size}})
    assert session(server).compile() == raw.decode(codec, "replace")


# ---------------------------------------------------------------------------
# Signals during a call

SIGNALLED_CHILD = r"""
import signal, sys
sys.path.insert(0, sys.argv[1])
import quorlin
handled = []
if sys.argv[4] == "quiet-handler":
    signal.signal(signal.SIGINT, lambda *args: handled.append(args[0]))
session = quorlin.QuorlinSession(sys.argv[2], None, sys.argv[3])
print("ready", flush=True)
try:
    print("returned", session.compile(), len(handled), flush=True)
except KeyboardInterrupt as interrupt:
    print("interrupted", interrupt.__context__ is None, flush=True)
    print("then", session.compile(), flush=True)
"""


@pytest.mark.parametrize(
    "handler,output",
    [
        ("default", ["interrupted True", "then after"]),
        ("quiet-handler", ["returned after 1"]),
    ],
)
def test_sigint_in_a_retry_pause(server, handler, output):
    # SIGINT arrives while the call pauses after its second attempt: the
    # default handler ends the call with KeyboardInterrupt (no third attempt;
    # the session still works), a handler that does not raise lets the pause
    # run to its end and the call go on.
    server.script({"status": 503, "body": "busy"}, {"status": 503, "body": "busy"}, {"status": 200, "body": "after"})
    build_dir = os.path.dirname(quorlin.__file__)
    child = subprocess.Popen(
        [sys.executable, "-c", SIGNALLED_CHILD, build_dir, SCENARIO_JSON, server.url(), handler],
        stdout=subprocess.PIPE, text=True,
    )
    try:
        assert child.stdout.readline() == "ready\n"
        deadline = time.monotonic() + 10
        while len(server.requests()) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        lines = child.stdout.read().splitlines()
        assert child.wait(timeout=20) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()
    requests = server.requests()
    if sent - requests[1]["time"] > 0.45:
        pytest.skip("the signal was sent too late to land in the 500 ms pause")
    assert lines == output
    assert len(requests) == 3
    if handler == "quiet-handler":
        assert requests[2]["time"] - requests[1]["time"] >= 0.495


# ---------------------------------------------------------------------------
# Behind a proxy or a private CA: a CA made by openssl for this run, a service
# whose certificate it signed, and the scripted server's CONNECT proxy, all
# on 127.0.0.1.


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def _make_ca(folder, name):
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-days", "2", "-subj", f"/CN={name}", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             "-keyout", f"{name}.key", "-out", f"{name}.pem", cwd=folder)
    return folder / f"{name}.pem"


@pytest.fixture(scope="module")
def private_ca(tmp_path_factory):
    """A private CA, a certificate for 127.0.0.1 it signed, a second CA that
    signed nothing, and a directory holding the first CA as OpenSSL looks
    certificates up (named by the hash of their subject)."""
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed")
    folder = tmp_path_factory.mktemp("private-ca")
    ca = _make_ca(folder, "ca")
    other = _make_ca(folder, "other-ca")
    (folder / "server.ext").write_text(
        "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-subj", "/CN=127.0.0.1", "-keyout", "server.key", "-out", "server.csr", cwd=folder)
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
             "-days", "2", "-extfile", "server.ext", "-out", "server.pem", cwd=folder)
    certs = folder / "certs"
    certs.mkdir()
    subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", str(ca)], check=True,
                                  capture_output=True, text=True, timeout=60).stdout.strip()
    shutil.copy(ca, certs / f"{subject_hash}.0")
    return {"ca": ca, "other": other, "dir": certs, "cert": folder / "server.pem", "key": folder / "server.key"}


@pytest.fixture(scope="module")
def shared_tls_server(private_ca):
    server = ScriptedServer(["--tls", str(private_ca["cert"]), str(private_ca["key"])])
    yield server
    server.stop()


@pytest.fixture
def tls_server(shared_tls_server):
    shared_tls_server.script()
    return shared_tls_server


def _outcome(call):
    """What a hosted call gave: ("ok", body) or ("error", message)."""
    try:
        return "ok", call()
    except RuntimeError as error:
        return "error", str(error)


@pytest.mark.parametrize(
    "settings",
    [
        {"QUORLIN_CA_BUNDLE": "ca"},
        {"SSL_CERT_FILE": "ca"},
        {"SSL_CERT_DIR": "dir"},
        {"SSL_CERT_FILE": "other", "SSL_CERT_DIR": "dir"},
        # QUORLIN_CA_BUNDLE comes first; an empty variable counts as unset.
        {"QUORLIN_CA_BUNDLE": "ca", "SSL_CERT_FILE": "/no/such/file.pem", "SSL_CERT_DIR": "/no/such/dir"},
        {"QUORLIN_CA_BUNDLE": "", "SSL_CERT_FILE": "ca"},
    ],
    ids=["bundle", "cert-file", "cert-dir", "file-and-dir", "bundle-first", "empty-bundle"],
)
def test_private_ca_is_trusted_through_each_setting(tls_server, private_ca, monkeypatch, settings):
    for name, value in settings.items():
        monkeypatch.setenv(name, str(private_ca.get(value, value)))
    tls_server.script({"status": 200, "body": '{"ok": true}'})
    assert session(tls_server, scheme="https").compile() == '{"ok": true}'
    assert len(tls_server.requests()) == 1


@pytest.mark.parametrize(
    "settings,trusted",
    [
        ({}, "(the system's CA certificates are trusted; to trust a private CA, set QUORLIN_CA_BUNDLE "
             "to its certificate file)"),
        # The bundle alone is trusted: the directory that holds the right CA is not read.
        ({"QUORLIN_CA_BUNDLE": "other", "SSL_CERT_DIR": "dir"}, "(trusted CA certificates: QUORLIN_CA_BUNDLE={other})"),
        ({"SSL_CERT_FILE": "other"}, "(trusted CA certificates: SSL_CERT_FILE={other})"),
    ],
    ids=["system", "other-bundle", "other-file"],
)
def test_untrusted_certificate_fails_after_three_attempts_saying_what_was_trusted(
        tls_server, private_ca, monkeypatch, settings, trusted):
    for name, value in settings.items():
        monkeypatch.setenv(name, str(private_ca.get(value, value)))
    started = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        session(tls_server, "tls-key", scheme="https").compile()
    assert time.monotonic() - started >= 0.69  # three attempts: pauses of 200 + 500 ms
    assert str(info.value) == ("API Request Failed: SSL certificate problem: unable to get local issuer "
                               "certificate " + trusted.format(other=private_ca["other"]))
    assert tls_server.requests() == []


@pytest.mark.parametrize(
    "name,value,reason,wanted",
    [
        ("QUORLIN_CA_BUNDLE", "missing.pem", "No such file or directory", "a file of CA certificates in PEM form"),
        ("QUORLIN_CA_BUNDLE", "folder", "Is a directory", "a file of CA certificates in PEM form"),
        ("SSL_CERT_FILE", "missing.pem", "No such file or directory", "a file of CA certificates in PEM form"),
        ("SSL_CERT_DIR", "file.pem", "Not a directory",
         "a directory of CA certificates (named by their hashes, as `openssl rehash` leaves them)"),
        ("SSL_CERT_DIR", "missing", "No such file or directory",
         "a directory of CA certificates (named by their hashes, as `openssl rehash` leaves them)"),
    ],
)
def test_unreadable_trust_setting_is_named_and_nothing_is_sent(server, tmp_path, monkeypatch, name, value,
                                                               reason, wanted):
    (tmp_path / "folder").mkdir()
    (tmp_path / "file.pem").write_text("")
    path = tmp_path / value
    monkeypatch.setenv(name, str(path))
    kind = "directory" if name == "SSL_CERT_DIR" else "file"
    started = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        session(server).compile()
    assert time.monotonic() - started < 0.15  # no attempt, no pause
    assert str(info.value) == (f"The trusted CA certificate {kind} {name}={path} cannot be read ({reason}): "
                               f"set {name} to {wanted}, or unset it")
    assert server.requests() == []


def test_control_characters_of_a_trust_setting_are_escaped(server, tmp_path, monkeypatch):
    monkeypatch.setenv("QUORLIN_CA_BUNDLE", str(tmp_path / "a\nb\x1b[31m.pem"))
    with pytest.raises(RuntimeError) as info:
        session(server).compile()
    assert "a\\x0ab\\x1b[31m.pem" in str(info.value)
    assert not any(ord(c) < 0x20 for c in str(info.value))


def test_trust_settings_are_read_on_every_call(tls_server, private_ca, monkeypatch):
    s = session(tls_server, scheme="https")
    assert _outcome(s.compile)[1].startswith("API Request Failed: SSL certificate problem")
    monkeypatch.setenv("QUORLIN_CA_BUNDLE", str(private_ca["ca"]))
    tls_server.script({"status": 200, "body": "trusted now"})
    assert s.compile() == "trusted now"
    monkeypatch.delenv("QUORLIN_CA_BUNDLE")
    assert _outcome(s.compile)[1].startswith("API Request Failed: SSL certificate problem")


# Each case: the proxy variables (PROXY stands for the proxy's URL), the
# target ("https" for the service with the private CA, "http" for the plain
# one), whether the private CA is trusted, what the proxy does, the scripted
# answers, and what the call gives, how many requests the service and the
# proxy get.
PROXY_CASES = {
    "https-200": ({"https_proxy": "PROXY"}, "https", True, "tunnel",
                  [{"status": 200, "body": '{"ok": true}'}], ("ok", '{"ok": true}'), 1, 1),
    "upper-case-variable": ({"HTTPS_PROXY": "PROXY"}, "https", True, "tunnel",
                            [{"status": 200, "body": "upper"}], ("ok", "upper"), 1, 1),
    "all-proxy": ({"all_proxy": "PROXY"}, "https", True, "tunnel",
                  [{"status": 201, "body": "all"}], ("ok", "all"), 1, 1),
    "https-404": ({"https_proxy": "PROXY"}, "https", True, "tunnel",
                  [{"status": 404, "body": "gone"}], ("error", "API Error: Status 404 Not Found Body gone"), 1, 1),
    "https-503-then-200": ({"https_proxy": "PROXY"}, "https", True, "tunnel",
                           [{"status": 503, "body": "busy"}, {"status": 200, "body": "second"}],
                           ("ok", "second"), 2, None),
    "http-200": ({"http_proxy": "PROXY"}, "http", False, "tunnel",
                 [{"status": 200, "body": "plain"}], ("ok", "plain"), 1, 1),
    "http-proxy-403-is-the-answer": ({"http_proxy": "PROXY"}, "http", False, "refuse", [],
                                     ("error", "API Error: Status 403 Forbidden Body blocked by policy"), 0, 1),
    "proxy-refuses-connect": ({"https_proxy": "PROXY"}, "https", True, "refuse", [],
                              ("error", "API Request Failed: CONNECT tunnel failed, response 403"), 0, 3),
    "tls-fails-behind-proxy": ({"https_proxy": "PROXY"}, "https", False, "tunnel", [],
                               ("error", "API Request Failed: SSL certificate problem: unable to get local issuer "
                                         "certificate (the system's CA certificates are trusted; to trust a "
                                         "private CA, set QUORLIN_CA_BUNDLE to its certificate file)"), 0, 3),
    "no-proxy-bypasses": ({"https_proxy": "PROXY", "no_proxy": "127.0.0.1"}, "https", True, "refuse",
                          [{"status": 200, "body": "direct"}], ("ok", "direct"), 1, 0),
}


@pytest.mark.parametrize("case", PROXY_CASES, ids=list(PROXY_CASES))
def test_calls_through_a_proxy(server, tls_server, private_ca, monkeypatch, case):
    variables, target, trusted, mode, answers, outcome, served, proxied = PROXY_CASES[case]
    service = tls_server if target == "https" else server
    monkeypatch.delenv("no_proxy")
    for name, value in variables.items():
        monkeypatch.setenv(name, value.replace("PROXY", f"http://127.0.0.1:{service.proxy_port}"))
    if trusted:
        monkeypatch.setenv("QUORLIN_CA_BUNDLE", str(private_ca["ca"]))
    service.script(*answers, proxy=mode)
    s = quorlin.QuorlinSession(SCENARIO_JSON, "proxy-key", service.url(target))
    started = time.monotonic()
    assert _outcome(s.compile) == outcome
    if outcome[0] == "error" and outcome[1].startswith("API Request Failed"):
        assert time.monotonic() - started >= 0.69  # retried: pauses of 200 + 500 ms
    assert len(service.requests()) == served
    through = service.proxied()
    if proxied is not None:
        assert len(through) == proxied
    for request in through:
        if target == "https":
            # The tunnel's request names the service and carries nothing of the call.
            assert request["request_line"] == f"CONNECT 127.0.0.1:{service.port} HTTP/1.1"
            assert not any("proxy-key" in line for line in request["headers"])
        else:
            assert request["request_line"] == f"POST http://127.0.0.1:{service.port}/v1/compile HTTP/1.1"


def test_proxy_that_cannot_be_reached_fails_after_three_attempts(tls_server, private_ca, monkeypatch):
    port = closed_port()
    monkeypatch.delenv("no_proxy")
    monkeypatch.setenv("https_proxy", f"http://127.0.0.1:{port}")
    monkeypatch.setenv("QUORLIN_CA_BUNDLE", str(private_ca["ca"]))
    started = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        session(tls_server, scheme="https").compile()
    assert time.monotonic() - started >= 0.69
    assert str(info.value).startswith(f"API Request Failed: Failed to connect to 127.0.0.1 port {port} ")
    assert tls_server.requests() == []
