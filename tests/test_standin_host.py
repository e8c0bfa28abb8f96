"""The stand-in host: component framework, services, payload crypto and the usage service."""

from __future__ import annotations

import base64
import http.client
import json
import logging
import socket
import time
import urllib.parse
import urllib.request
from pathlib import Path
from typing import Any

import pytest
from hypothesis import given, settings, strategies as st

from velmor.auth import plans, settings as server_settings, storage, validator
from velmor.core.application import Application
from velmor.core.base_component import ApplicationComponent, ComponentState
from velmor.core.config_manager import ConfigManager
from velmor.core.logger_component import LoggerComponent
from velmor.core.logging_panel import PanelHandler
from velmor.core.payload_crypto import PayloadError, decrypt_payload, encrypt_payload
from velmor.services.report_check import report_problems
from velmor.services.usage_service import Mode, UsageService
from velmor.utils import package_info


# ---------------------------------------------------------------------------- component framework

class Recorder(ApplicationComponent):
    def __init__(self, name: str, context: Any, calls: list[str], dependencies: list[str] = (),
                 fail: bool = False) -> None:
        super().__init__(name, context)
        self.dependencies = list(dependencies)
        self.calls = calls
        self.fail = fail

    def initialize(self) -> bool:
        self.calls.append(f"init {self.name}")
        if self.fail:
            raise RuntimeError("initialize failed")
        self.set_state(ComponentState.INITIALIZED)
        return True

    def cleanup(self) -> None:
        self.calls.append(f"cleanup {self.name}")


def test_application_starts_in_dependency_order_and_stops_in_reverse():
    calls: list[str] = []
    app = Application()
    tracker = app.add(Recorder("tracker", app.context, calls, ["config_manager", "logger"]))
    app.add(Recorder("logger", app.context, calls, ["config_manager"]))
    app.add(Recorder("config_manager", app.context, calls))
    assert app.context.get_component("tracker") is tracker
    assert app.context.get_component("missing") is None
    with app:
        assert calls == ["init config_manager", "init logger", "init tracker"]
        assert tracker.state is ComponentState.INITIALIZED
    assert calls[3:] == ["cleanup tracker", "cleanup logger", "cleanup config_manager"]
    assert tracker.state is ComponentState.STOPPED


def test_failed_initialize_cleans_up_what_started_and_raises():
    calls: list[str] = []
    app = Application()
    app.add(Recorder("config_manager", app.context, calls))
    app.add(Recorder("broken", app.context, calls, ["config_manager"], fail=True))
    with pytest.raises(RuntimeError, match="initialize failed"):
        app.start()
    assert calls == ["init config_manager", "init broken", "cleanup config_manager"]
    assert app.context.get_component("broken").state is ComponentState.FAILED


@pytest.mark.parametrize("dependencies, error", [
    (["nowhere"], "unknown component 'nowhere'"),
    (["b"], "dependency cycle"),
])
def test_application_refuses_bad_dependencies(dependencies, error):
    app = Application()
    app.add(Recorder("a", app.context, [], dependencies))
    app.add(Recorder("b", app.context, [], ["a"]))
    with pytest.raises(ValueError, match=error):
        app.start()


# ---------------------------------------------------------------------------------- config manager

@pytest.mark.parametrize("text, expected", [
    ("false", False), ("FALSE", False), ("Off", False), ("no", False), ("0", False), ("  off  ", False),
    ("true", True), ("True", True), ("ON", True), ("yes", True), ("1", True),
    ("maybe", "maybe"), ("", ""), ("00", "00"), ("2", "2"), ("falsey", "falsey"),
])
def test_config_value_table(tmp_path, text, expected):
    path = tmp_path / "app.ini"
    path.write_text(f"[Telemetry]\nenabled = {text}\n", encoding="utf-8")
    value = ConfigManager(None, path).get_value("Telemetry", "enabled", "default")
    assert value == expected and type(value) is type(expected)


def test_config_missing_setting_gives_the_default_and_set_value_persists(tmp_path):
    path = tmp_path / "missing" / "app.ini"
    config = ConfigManager(None, path)
    default = object()
    assert config.get_value("Telemetry", "enabled", default) is default
    config.set_value("Telemetry", "enabled", "off")
    assert config.get_value("Telemetry", "enabled", True) is False
    assert config.get_value("Telemetry", "other", default) is default
    assert config.get_value("Elsewhere", "enabled", default) is default
    assert ConfigManager(None, path).get_value("Telemetry", "enabled", True) is False


# ------------------------------------------------------------------------------- logger and panel

def test_panel_keeps_formatted_records_newest_last():
    logger = LoggerComponent(None, capacity=3)
    logger.initialize()
    try:
        before = time.time()
        for number in range(5):
            logging.getLogger("velmor.some.part").warning("record %d of %s", number, "five")
        logging.getLogger("velmor.some.part").debug("below the panel level")
        logging.getLogger("elsewhere").warning("not a velmor logger")
    finally:
        logger.cleanup()
    records = logger.get_recent_logs(count=10)
    assert [r["message"] for r in records] == ["record 2 of five", "record 3 of five", "record 4 of five"]
    assert all(set(r) == {"timestamp", "level", "message"} and r["level"] == "WARNING" for r in records)
    assert all(isinstance(r["timestamp"], float) and before <= r["timestamp"] <= time.time() for r in records)
    assert [r["message"] for r in logger.get_recent_logs(count=1)] == ["record 4 of five"]
    assert logger.get_recent_logs(count=0) == []
    records[0]["message"] = "changed by a reader"
    assert logger.get_recent_logs(count=3)[0]["message"] == "record 2 of five"


def test_panel_attaches_for_its_lifetime_only_and_keeps_debug_records_flowing(caplog):
    velmor_logger = logging.getLogger("velmor")
    level_before = velmor_logger.level
    caplog.set_level(logging.DEBUG)
    logger = LoggerComponent(None)
    logger.initialize()
    logging.getLogger("velmor.x").debug("debug while attached")
    logging.getLogger("velmor.x").exception("with a traceback", exc_info=ValueError("boom"))
    logger.cleanup()
    logging.getLogger("velmor.x").error("after detaching")
    assert [r["message"].splitlines()[0] for r in logger.get_recent_logs(count=10)] == ["with a traceback"]
    assert "ValueError: boom" in logger.get_recent_logs(count=1)[0]["message"]
    assert "debug while attached" in caplog.messages
    assert velmor_logger.level == level_before
    assert not any(isinstance(handler, PanelHandler) for handler in velmor_logger.handlers)


# ------------------------------------------------------------------------------------- services

def test_server_settings_come_from_environment_then_settings_file(tmp_home, monkeypatch):
    monkeypatch.delenv(server_settings.VALIDATION_URL_ENV)
    monkeypatch.delenv(server_settings.SERVER_API_KEY_ENV)
    assert (validator._DEFAULT_VALIDATION_URL, validator._SERVER_API_KEY) == ("", "")
    settings_file = tmp_home / ".velmor" / "settings.ini"
    settings_file.parent.mkdir(parents=True)
    settings_file.write_text("[server]\nvalidation_url = https://file.example/api/validate\napi_key = from-file\n")
    assert (validator._DEFAULT_VALIDATION_URL, validator._SERVER_API_KEY) == (
        "https://file.example/api/validate", "from-file")
    monkeypatch.setenv(server_settings.SERVER_API_KEY_ENV, "from-env")
    assert validator._SERVER_API_KEY == "from-env"
    monkeypatch.setenv(server_settings.SERVER_API_KEY_ENV, "")
    assert validator._SERVER_API_KEY == ""
    from velmor.auth.validator import _DEFAULT_VALIDATION_URL
    assert _DEFAULT_VALIDATION_URL == "https://file.example/api/validate"
    validator._SERVER_API_KEY = "assigned"
    assert validator._SERVER_API_KEY == "assigned"
    with pytest.raises(AttributeError):
        validator._NO_SUCH_SETTING


def test_no_settings_left_over_from_the_test_before(tmp_home):
    (tmp_home / ".velmor").mkdir()
    (tmp_home / ".velmor" / "settings.ini").write_text("[server]\napi_key = from-file\n")
    assert "_SERVER_API_KEY" not in vars(validator)
    assert validator._SERVER_API_KEY == ""


def test_machine_id_is_stable_and_hides_the_raw_id():
    machine_id = validator._get_machine_id()
    assert machine_id == validator._get_machine_id()
    assert len(machine_id) == 64 and int(machine_id, 16) >= 0
    raw = validator._raw_machine_id()
    assert raw and raw not in machine_id


def test_token_round_trip_and_unreadable_tokens(tmp_home):
    assert storage.load_token() is None
    storage.save_token(storage.StoredToken(token_id="tok-123", token_type="pro"))
    assert storage.load_token() == storage.StoredToken(token_id="tok-123", token_type="pro")
    assert storage.token_path().stat().st_mode & 0o077 == 0
    for text in ("not json", "[1, 2]", '{"token_id": 5, "token_type": "pro"}'):
        storage.token_path().write_text(text)
        assert storage.load_token() is None


@pytest.mark.parametrize("token_type, label", [
    ("pro", "Pro"), (" TEAM ", "Team"), ("free", "Free"), ("unheard-of", ""), (None, ""), (3, ""),
])
def test_plan_labels(token_type, label):
    assert plans.plan_label(token_type) == label


def test_version_is_text():
    version = package_info.get_version()
    assert isinstance(version, str) and version


# ---------------------------------------------------------------------------------- payload crypto

json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False, allow_infinity=False) | st.text(),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=8), inner, max_size=4),
    max_leaves=20,
)


@settings(max_examples=200, deadline=None)
@given(value=json_values, key=st.text(min_size=1, max_size=40))
def test_crypto_round_trip(value, key):
    envelope = encrypt_payload(value, key)
    assert json.loads(json.dumps(envelope)) == envelope
    assert decrypt_payload(envelope, key) == value


def test_every_envelope_has_a_fresh_nonce():
    envelopes = [encrypt_payload({"same": "report"}, "key") for _ in range(50)]
    assert len({e["nonce"] for e in envelopes}) == 50
    assert len({e["ciphertext"] for e in envelopes}) == 50
    assert all(len(base64.b64decode(e["nonce"])) == 12 for e in envelopes)
    assert {(e["version"], e["algorithm"]) for e in envelopes} == {(1, "AES-256-GCM")}


def _flip_first_byte(text: str) -> str:
    raw = bytearray(base64.b64decode(text))
    raw[0] ^= 1
    return base64.b64encode(bytes(raw)).decode()


@pytest.mark.parametrize("tamper", [
    lambda e: {**e, "ciphertext": _flip_first_byte(e["ciphertext"])},
    lambda e: {**e, "nonce": _flip_first_byte(e["nonce"])},
    lambda e: {**e, "nonce": base64.b64encode(b"short").decode()},
    lambda e: {**e, "ciphertext": "not base64!"},
    lambda e: {**e, "version": 2},
    lambda e: {**e, "version": True},
    lambda e: {**e, "algorithm": "AES-128-GCM"},
    lambda e: {k: v for k, v in e.items() if k != "nonce"},
    lambda e: [e],
])
def test_tampering_fails(tamper):
    envelope = encrypt_payload({"machine_id": "m"}, "right key")
    with pytest.raises(PayloadError):
        decrypt_payload(tamper(envelope), "right key")


def test_wrong_key_fails():
    envelope = encrypt_payload({"machine_id": "m"}, "right key")
    assert decrypt_payload(envelope, "right key") == {"machine_id": "m"}
    with pytest.raises(PayloadError, match="wrong key"):
        decrypt_payload(envelope, "right kez")


@pytest.mark.parametrize("key, error", [("", ValueError), (None, TypeError), (b"bytes", TypeError)])
def test_unusable_keys_are_refused(key, error):
    with pytest.raises(error):
        encrypt_payload({}, key)


# ---------------------------------------------------------------------------------- usage service

def valid_report(**changes: Any) -> dict[str, Any]:
    report = {
        "machine_id": "m" * 64, "token_id": "", "plan": "free", "app_version": "1.2.3",
        "os": "Linux 6.1", "tz": "+02:00",
        "sessions": [
            {"session_id": "a", "started_at": "2024-05-01T10:00:00+00:00", "ended_at": "",
             "duration_s": 0, "ended_cleanly": False},
            {"session_id": "b", "started_at": "2024-05-01T09:00:00+00:00",
             "ended_at": "2024-05-01T09:30:00+00:00", "duration_s": 1800, "ended_cleanly": True,
             "log_text": "INFO started"},
        ],
    }
    report.update(changes)
    return report


def with_session(**changes: Any) -> dict[str, Any]:
    report = valid_report()
    report["sessions"][1].update(changes)
    return report


def post(url: str, body: bytes, headers: dict[str, str], timeout: float = 5.0) -> http.client.HTTPResponse:
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
    connection.request("POST", parts.path, body=body, headers=headers)
    response = connection.getresponse()
    response.read()
    connection.close()
    return response


def post_report(service: UsageService, report: Any, key: str | None = None, path: str = "/api/usage",
                timeout: float = 5.0) -> http.client.HTTPResponse:
    key = service.api_key if key is None else key
    body = json.dumps(encrypt_payload(report, key)).encode()
    headers = {"Content-Type": "application/json", "X-Server-Api-Key": key}
    return post(service.base_url + path, body, headers, timeout)


def test_fixture_points_the_host_at_the_service(usage_service):
    assert validator._DEFAULT_VALIDATION_URL == usage_service.validation_url
    assert validator._SERVER_API_KEY == usage_service.api_key
    assert usage_service.validation_url.startswith("http://127.0.0.1:")
    assert usage_service.validation_url.endswith("/api/validate")


def test_accepted_report_is_kept_decrypted_in_memory_and_file(usage_service, tmp_path):
    # urllib.request, the client the tracker uses (it spells header names "Content-type" style)
    body = json.dumps(encrypt_payload(valid_report(), usage_service.api_key)).encode()
    headers = {"Content-Type": "application/json", "X-Server-Api-Key": usage_service.api_key}
    with urllib.request.urlopen(urllib.request.Request(usage_service.usage_url, body, headers), timeout=5) as answer:
        assert answer.status == 200
    assert usage_service.reports == [valid_report()]
    [request] = usage_service.requests
    assert (request.verdict, request.status, request.api_key_ok) == (200, 200, True)
    names = [name.lower() for name, _ in request.headers]
    assert names.index("content-type") < names.index("x-server-api-key")
    assert dict((name.lower(), value) for name, value in request.headers)["x-server-api-key"] == "<redacted>"
    [line] = (tmp_path / "usage_service" / "received.jsonl").read_text().splitlines()
    assert json.loads(line)["report"] == valid_report()
    assert json.loads(line)["client"] == "127.0.0.1"


@pytest.mark.parametrize("key", ["wrong", "", None])
def test_bad_or_missing_key_is_401(usage_service, key):
    envelope = encrypt_payload(valid_report(), usage_service.api_key)
    headers = {"Content-Type": "application/json"}
    if key is not None:
        headers["X-Server-Api-Key"] = key
    assert post(usage_service.usage_url, json.dumps(envelope).encode(), headers).status == 401
    assert usage_service.reports == []


@pytest.mark.parametrize("body", [
    b"not json",
    b"\xff\xfe",
    json.dumps({"version": 1}).encode(),
    json.dumps(encrypt_payload(valid_report(), "some other key")).encode(),
])
def test_bad_envelope_is_400(usage_service, body):
    headers = {"Content-Type": "application/json", "X-Server-Api-Key": usage_service.api_key}
    assert post(usage_service.usage_url, body, headers).status == 400
    assert usage_service.reports == [] and usage_service.requests[0].verdict == 400


@pytest.mark.parametrize("report", [
    [],
    {k: v for k, v in valid_report().items() if k != "tz"},
    valid_report(stale=True),
    valid_report(machine_id=None),
    valid_report(machine_id="m" * 129),
    valid_report(os="o" * 65),
    valid_report(sessions={}),
    valid_report(sessions=["row"]),
    with_session(duration_s=True),
    with_session(duration_s="12"),
    with_session(duration_s=1.5),
    with_session(ended_cleanly=1),
    with_session(session_id=None),
    with_session(log_text=None),
    with_session(log_text="x" * 48001),
    with_session(flushed=True),
])
def test_invalid_report_is_400(usage_service, report):
    assert report_problems(report)
    assert post_report(usage_service, report).status == 400
    assert usage_service.reports == []
    assert usage_service.requests[0].report == report


def test_report_check_accepts_edge_values():
    assert report_problems(valid_report()) == []
    assert report_problems(valid_report(sessions=[])) == []
    assert report_problems(with_session(log_text="x" * 48000, duration_s=-1)) == []


def test_other_paths_are_404(usage_service):
    assert post_report(usage_service, valid_report(), path="/api/validate").status == 404
    assert post_report(usage_service, valid_report(), path="/").status == 404
    assert usage_service.reports == []


@pytest.mark.parametrize("status", [500, 404, 201, 302])
def test_forced_status(usage_service, status):
    usage_service.forced_status = status
    usage_service.redirect_location = "http://127.0.0.1:9/elsewhere"
    response = post_report(usage_service, valid_report())
    assert response.status == status
    assert response.getheader("Location") == "http://127.0.0.1:9/elsewhere"
    assert usage_service.reports == []
    [request] = usage_service.requests
    assert (request.verdict, request.status, request.report) == (200, status, valid_report())


def test_delay_before_answering(usage_service):
    usage_service.delay_s = 0.3
    started = time.monotonic()
    assert post_report(usage_service, valid_report()).status == 200
    assert time.monotonic() - started >= 0.3


def send_raw_post(client: socket.socket, service: UsageService) -> None:
    body = json.dumps(encrypt_payload(valid_report(), service.api_key)).encode()
    client.sendall(b"POST /api/usage HTTP/1.1\r\nHost: x\r\nX-Server-Api-Key: " + service.api_key.encode()
                   + b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


def test_hanging_service_makes_a_client_give_up_and_still_stops_promptly():
    with UsageService("k" * 20) as service:
        service.mode = Mode.HANG
        started = time.monotonic()
        with pytest.raises(TimeoutError):
            post_report(service, valid_report(), timeout=0.3)
        assert time.monotonic() - started < 2.0
        # a client that keeps waiting, and one that connects and says nothing
        with socket.create_connection(("127.0.0.1", service.port), timeout=2.0) as waiting, \
                socket.create_connection(("127.0.0.1", service.port)):
            send_raw_post(waiting, service)
            assert service.wait_for_requests(2, timeout=2.0)
            started = time.monotonic()
            service.stop()
            assert time.monotonic() - started < 1.0
            assert waiting.recv(100) == b""
    assert [request.status for request in service.requests] == [None, None] and service.reports == []


def test_dripping_service_sends_the_status_line_a_byte_at_a_time_and_stops_promptly():
    with UsageService("k" * 20) as service:
        service.mode = Mode.DRIP
        service.drip_interval_s = 0.2
        with socket.create_connection(("127.0.0.1", service.port), timeout=2.0) as client:
            send_raw_post(client, service)
            received = b""
            deadline = time.monotonic() + 1.0  # the client's own wall-clock limit
            while time.monotonic() < deadline:
                received += client.recv(1)
            assert b"HTTP/1.0 200".startswith(received) and 1 <= len(received) <= 7
            started = time.monotonic()
            service.stop()
            assert time.monotonic() - started < 1.0
            assert client.recv(100) == b""
    assert service.requests[0].status is None and service.reports == []


def test_drip_completes_when_left_alone(usage_service):
    usage_service.mode = Mode.DRIP
    usage_service.drip_interval_s = 0.001
    assert post_report(usage_service, valid_report()).status == 200
    assert usage_service.requests[0].status == 200


def test_service_never_logs_the_api_key(usage_service, caplog, capfd):
    caplog.set_level(logging.DEBUG)
    key = usage_service.api_key
    post_report(usage_service, valid_report())
    post_report(usage_service, valid_report(), key=key + "x")
    post_report(usage_service, valid_report(stale=True))
    post_report(usage_service, valid_report(), path="/api/validate")
    headers = {"X-Server-Api-Key": key, "Content-Length": "3"}
    post(usage_service.usage_url, b"{}}", headers)
    usage_service.stop()
    logged = "\n".join(caplog.messages + [r.exc_text or "" for r in caplog.records])
    out, err = capfd.readouterr()
    assert "refused with 401" in logged and "/api/usage" in logged  # the log does say things
    assert key not in logged and key not in out + err
    assert all(key not in value for request in usage_service.requests for _, value in request.headers)


# ---------------------------------------------------------------------------------- the fixtures

def test_make_app_feeds_the_tracker_switch_and_the_panel(make_app, rg_home, tmp_home):
    assert Path(rg_home._USAGE_DIR) == tmp_home / ".velmor" / "usage"
    app = make_app(telemetry=False, tracker=True)
    assert type(app.tracker) is rg_home.UsageTracker
    assert app.context.get_component("running_guard") is app.tracker
    app.tracker._reload_flags()
    assert app.tracker._enabled is False
    messages = [r["message"] for r in app.logger.get_recent_logs(count=10)]
    assert messages == ["Usage tracking disabled ([Telemetry] enabled=false)"]
    app.set_telemetry(True)
    app.tracker._reload_flags()
    assert app.tracker._enabled is True
