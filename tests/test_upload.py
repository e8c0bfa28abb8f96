"""The usage report, the flush and its HTTP exchange, against the stand-in usage service."""

import importlib
import logging
import platform
import socket
import sys
import threading
import time
import types

import pytest

from velmor.core import payload_crypto
from velmor.services.usage_service import Mode, UsageService

MODULE = "velmor.core.running_guard"
rg = importlib.import_module(MODULE)

FAILED = "Usage flush failed"
BAD_KEY = "abc\ndef"


class Host:
    """The host's identity services as modules in sys.modules and a recording wrapper around the
    real payload encryption; every call lands in `calls`, each report sent in `reports`."""

    def __init__(self, monkeypatch, service):
        self.calls = []
        self.reports = []
        self.token = types.SimpleNamespace(token_id=" tok-1 ", token_type="pro")
        self.version = "4.2.0"
        self.machine = "machine-abc"
        self.tracker = None
        self.monkeypatch = monkeypatch
        host = self

        def module(name, **names):
            mod = types.ModuleType(name)
            vars(mod).update(names)
            monkeypatch.setitem(sys.modules, name, mod)
            return mod

        def recorded(name, result):
            def service(*args):
                host.calls.append(name)
                host.check_lock_free(name)
                value = result() if callable(result) else result
                if isinstance(value, BaseException):
                    raise value
                return value

            return service

        self.validator = module(
            "velmor.auth.validator",
            _DEFAULT_VALIDATION_URL=service.validation_url,
            _SERVER_API_KEY=service.api_key,
            _get_machine_id=recorded("machine_id", lambda: host.machine),
        )
        module("velmor.auth.storage", load_token=recorded("load_token", lambda: host.token))
        module("velmor.auth.plans", plan_label=recorded("plan_label", lambda: "Pro"))
        module("velmor.utils.package_info", get_version=recorded("get_version", lambda: host.version))
        seal = payload_crypto.encrypt_payload

        def encrypt_payload(*args, **kwargs):
            host.calls.append("encrypt")
            host.check_lock_free("encrypt_payload")
            assert not kwargs and args[1] == host.validator._SERVER_API_KEY
            host.reports.append(args[0])
            return seal(*args)

        monkeypatch.setattr(payload_crypto, "encrypt_payload", encrypt_payload)
        monkeypatch.setattr(platform, "system", recorded("system", "Linux"))
        monkeypatch.setattr(platform, "release", recorded("release", "6.1.0"))
        monkeypatch.setattr(rg, "_local_tz_offset", recorded("tz", "+02:00"))

    def check_lock_free(self, name):
        if self.tracker is not None:
            assert not self.tracker._lock.locked(), f"_lock held during {name}"

    def point_at(self, base_url):
        self.monkeypatch.setattr(self.validator, "_DEFAULT_VALIDATION_URL", base_url + "/api/validate")


def row(session_id, **fields):
    base = {"session_id": session_id, "started_at": "2024-05-01T10:00:00+00:00", "ended_at": "",
            "duration_s": 0, "ended_cleanly": False, "flushed": False}
    base.update(fields)
    return base


class Tracker:
    """A tracker with rows in memory whose store writes are counted, not made."""

    def __new__(cls, rows, host=None):
        tracker = rg.UsageTracker(None)
        tracker._sessions = rows
        tracker.persisted = []

        def persist_unlocked():
            assert tracker._lock.locked(), "_persist_unlocked without _lock"
            tracker.persisted.append([dict(r) for r in tracker._sessions])

        tracker._persist_unlocked = persist_unlocked
        if host is not None:
            host.tracker = tracker
        return tracker


@pytest.fixture
def service(usage_service):
    return usage_service


@pytest.fixture
def host(monkeypatch, service):
    return Host(monkeypatch, service)


@pytest.fixture(autouse=True)
def records(caplog, usage_service):
    """Every log record of the test; none may carry an API key, raw or escaped."""
    caplog.set_level(logging.DEBUG)
    yield caplog
    formatter = logging.Formatter("%(message)s")
    for record in caplog.records:
        text = formatter.format(record)
        for form in (usage_service.api_key, BAD_KEY, repr(BAD_KEY)[1:-1]):
            assert form not in text, f"API key in log record: {text!r}"


def module_logs(caplog):
    return [(r.levelno, r.getMessage(), r.exc_info[0] if r.exc_info else None)
            for r in caplog.records if r.name == MODULE]


def run_in_thread(function, **kwargs):
    thread = threading.Thread(target=function, kwargs=kwargs)
    thread.start()
    return thread


# -- the report ------------------------------------------------------------------------------


def test_report_fields_order_and_host_call_order(host, service):
    tracker = Tracker([row("a"), row("b", flushed=True)], host)
    tracker._flush()
    assert host.calls == ["load_token", "plan_label", "machine_id", "get_version", "system", "release", "tz",
                          "encrypt"]
    (report,) = host.reports
    assert list(report) == ["machine_id", "token_id", "plan", "app_version", "os", "tz", "sessions"]
    assert report == {"machine_id": "machine-abc", "token_id": "tok-1", "plan": "Pro", "app_version": "4.2.0",
                      "os": "Linux 6.1.0", "tz": "+02:00",
                      "sessions": [{"session_id": "a", "started_at": "2024-05-01T10:00:00+00:00", "ended_at": "",
                                    "duration_s": 0, "ended_cleanly": False}]}
    assert service.reports == [report]


ENTRY_CASES = [
    # (stored row, expected entry)
    ({"session_id": "s", "started_at": "t0", "ended_at": "t1", "duration_s": 12.9, "ended_cleanly": True,
      "log_text": "hello", "stale": False},
     {"session_id": "s", "started_at": "t0", "ended_at": "t1", "duration_s": 12, "ended_cleanly": True,
      "log_text": "hello"}),
    ({"flushed": 0}, {"session_id": "", "started_at": "", "ended_at": "", "duration_s": 0, "ended_cleanly": False}),
    ({"session_id": "s", "started_at": "t0", "ended_at": "", "duration_s": None, "ended_cleanly": "yes",
      "log_text": None, "stale": True},
     {"session_id": "s", "started_at": "t0", "ended_at": "", "duration_s": 0, "ended_cleanly": True}),
    ({"session_id": "s", "duration_s": " 7 ", "ended_cleanly": [], "log_text": ""},
     {"session_id": "s", "started_at": "", "ended_at": "", "duration_s": 7, "ended_cleanly": False}),
    ({"session_id": "s", "duration_s": True, "log_text": 404},
     {"session_id": "s", "started_at": "", "ended_at": "", "duration_s": 1, "ended_cleanly": False,
      "log_text": "404"}),
    ({"session_id": "s", "duration_s": -3.7, "log_text": ["x"]},
     {"session_id": "s", "started_at": "", "ended_at": "", "duration_s": -3, "ended_cleanly": False,
      "log_text": "['x']"}),
]


@pytest.mark.parametrize("stored, expected", ENTRY_CASES)
def test_session_entries(host, stored, expected):
    Tracker([stored], host)._flush()
    (entry,) = host.reports[0]["sessions"]
    assert entry == expected and list(entry) == list(expected)
    assert type(entry["duration_s"]) is int and type(entry["ended_cleanly"]) is bool


def test_log_text_keeps_its_first_max_log_chars_read_at_use(host, monkeypatch):
    text = "".join(chr(0x41 + i % 26) for i in range(50000)) + "\U0001F600"
    Tracker([row("a", log_text=text)], host)._flush()
    assert host.reports[-1]["sessions"][0]["log_text"] == text[:48000]
    monkeypatch.setattr(rg, "_MAX_LOG_CHARS", 3)
    Tracker([row("a", log_text="\U0001F600bcdef")], host)._flush()
    assert host.reports[-1]["sessions"][0]["log_text"] == "\U0001F600bc"


LEFT_OUT = "Usage flush left out %s rows that cannot be reported"
UNREPORTABLE = {
    "duration not a number": {"duration_s": "12s"},
    "duration a list": {"duration_s": [1]},
    "duration a mapping": {"duration_s": {"a": 1}},
    "duration infinite": {"duration_s": float("inf")},
    "duration NaN": {"duration_s": float("nan")},
    "id not text": {"session_id": 7},
    "id null": {"session_id": None},
    "start not text": {"started_at": 5},
    "end not text": {"ended_at": None},
}


@pytest.mark.parametrize("bad", UNREPORTABLE.values(), ids=UNREPORTABLE.keys())
def test_a_row_that_cannot_be_reported_is_left_out_and_blocks_no_other(host, service, records, bad):
    tracker = Tracker([row("old"), {**row("bad"), **bad}, row("new")], host)
    for _ in range(2):  # and again at the next flush: it never blocks the others
        tracker._flush()
        assert [r for r in module_logs(records)] == [(logging.DEBUG, LEFT_OUT % 1, None)]
        records.clear()
        tracker._sessions.append(row(f"later-{len(service.reports)}"))
    assert [[e["session_id"] for e in r["sessions"]] for r in service.reports] == [["old", "new"], ["later-1"]]
    assert [r["flushed"] for r in tracker._sessions] == [True, False, True, True, False]


def sent_ids(service):
    return [[e["session_id"] for e in r["sessions"]] for r in service.reports]


# 100 000 bytes of report per second of the time-out: 0.3 s -> 30 000 bytes.
BUDGET_CASES = {
    "oldest first, as many as fit": ([10_000] * 5, [["r0", "r1"], ["r2", "r3"], ["r4"]]),
    "a row larger than the budget goes alone": ([1_000, 40_000, 1_000], [["r0"], ["r1"], ["r2"]]),
    "the next row waits even when a later one would fit": ([20_000, 20_000, 10, 10], [["r0"], ["r1", "r2", "r3"]]),
    "small rows all in one": ([100] * 50, [[f"r{i}" for i in range(50)]]),
}


@pytest.mark.parametrize("sizes, expected", BUDGET_CASES.values(), ids=BUDGET_CASES.keys())
def test_a_flush_sends_the_oldest_pending_rows_within_its_budget(host, service, sizes, expected):
    tracker = Tracker([row(f"r{i}", log_text="x" * size) for i, size in enumerate(sizes)], host)
    for _ in expected:
        tracker._flush(timeout=0.3)
    assert sent_ids(service) == expected
    assert all(r["flushed"] for r in tracker._sessions)
    tracker._flush(timeout=0.3)
    assert len(service.requests) == len(expected), "nothing left to send"


def test_the_budget_grows_with_the_time_out(host, service):
    tracker = Tracker([row(f"r{i}", log_text="x" * 48_000) for i in range(12)], host)
    tracker._flush(timeout=3.0)
    tracker._flush(timeout=2.0)
    assert [len(ids) for ids in sent_ids(service)] == [6, 4]


def test_only_rows_that_cannot_be_reported_make_no_request(host, service, records):
    tracker = Tracker([{**row("a"), "duration_s": "x"}, {**row("b"), "started_at": 1}], host)
    tracker._flush()
    assert module_logs(records) == [(logging.DEBUG, LEFT_OUT % 2, None)]
    assert service.requests == [] and host.calls == []


def test_os_field_joins_trims_and_caps(host, monkeypatch):
    monkeypatch.setattr(platform, "system", lambda: "")
    monkeypatch.setattr(platform, "release", lambda: " 6.1 ")
    Tracker([row("a")], host)._flush()
    monkeypatch.setattr(platform, "system", lambda: "S" * 60)
    monkeypatch.setattr(platform, "release", lambda: 12345)
    Tracker([row("a")], host)._flush()
    assert [e["os"] for e in host.reports] == ["6.1", "S" * 60 + " 123"]


def test_platform_or_tz_failure_fails_the_flush(host, service, records, monkeypatch):
    monkeypatch.setattr(rg, "_local_tz_offset", lambda: 1 / 0)
    Tracker([row("a")], host)._flush()
    assert module_logs(records) == [(logging.DEBUG, FAILED, ZeroDivisionError)]
    assert service.requests == []


# -- identity fields -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "machine, expected",
    [("m" * 200, "m" * 128), ("short", "short"), (None, ""), (RuntimeError("no id"), ""), (list(range(200)),
                                                                                          list(range(128)))],
)
def test_machine_id(host, machine, expected):
    host.machine = machine
    assert rg.UsageTracker._machine_id() == expected


@pytest.mark.parametrize(
    "version, expected",
    [("v" * 70, "v" * 64), (None, "None"), (3.5, "3.5"), (LookupError("no version"), "")],
)
def test_app_version(host, version, expected):
    host.version = version
    assert rg.UsageTracker._app_version() == expected


TOKENS = [
    (types.SimpleNamespace(token_id=" tok ", token_type="pro"), "Pro", ("tok", "Pro"), True),
    (types.SimpleNamespace(token_id="tok", token_type="pro"), "", ("tok", "free"), True),
    (types.SimpleNamespace(token_id="tok", token_type="pro"), None, ("tok", "free"), True),
    (types.SimpleNamespace(token_id=" \t ", token_type="pro"), "Pro", ("", "free"), False),
    (types.SimpleNamespace(token_id=None, token_type="pro"), "Pro", ("", "free"), False),
    (types.SimpleNamespace(token_id=7, token_type="pro"), "Pro", ("", "free"), False),
    (types.SimpleNamespace(token_id="tok"), "Pro", ("", "free"), False),
    (None, "Pro", ("", "free"), False),
    (OSError("no token store"), "Pro", ("", "free"), False),
    (types.SimpleNamespace(token_id="tok", token_type="x"), ValueError("unknown plan"), ("", "free"), True),
]


@pytest.mark.parametrize("token, label, expected, label_called", TOKENS)
def test_token_fields(host, monkeypatch, token, label, expected, label_called):
    host.token = token
    asked = []

    def plan_label(token_type):
        asked.append(token_type)
        if isinstance(label, BaseException):
            raise label
        return label

    monkeypatch.setattr(sys.modules["velmor.auth.plans"], "plan_label", plan_label)
    assert rg.UsageTracker._token_fields() == expected
    assert bool(asked) is label_called


@pytest.mark.parametrize("missing, method, fallback", [
    ("velmor.auth.validator", "_machine_id", ""),
    ("velmor.auth.plans", "_token_fields", ("", "free")),
    ("velmor.auth.storage", "_token_fields", ("", "free")),
    ("velmor.utils.package_info", "_app_version", ""),
])
def test_missing_host_module_gives_fallback_then_recovers(host, monkeypatch, missing, method, fallback):
    real = sys.modules[missing]
    monkeypatch.setitem(sys.modules, missing, None)
    assert getattr(rg.UsageTracker, method)() == fallback
    monkeypatch.setitem(sys.modules, missing, real)
    assert getattr(rg.UsageTracker, method)() != fallback


def test_identity_lets_interrupts_through(host):
    host.machine = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        rg.UsageTracker._machine_id()


def test_missing_package_info_still_flushes(host, service, monkeypatch):
    monkeypatch.setitem(sys.modules, "velmor.utils.package_info", None)
    tracker = Tracker([row("a")], host)
    tracker._flush()
    assert host.reports[0]["app_version"] == "" and tracker._sessions[0]["flushed"] is True


# -- the request and the marking ---------------------------------------------------------------


def test_request_headers_and_acceptance(host, service, records):
    tracker = Tracker([row("a"), row("b", flushed=True), row("c", stale=True, ended_at="")], host)
    tracker._flush(timeout=2.0)
    (request,) = service.requests
    assert request.path == "/api/usage" and request.api_key_ok and request.status == 200
    names = [name for name, _ in request.headers]
    assert names.index("Content-Type") < names.index("X-Server-Api-Key")
    assert dict(request.headers)["Content-Type"] == "application/json"
    assert [s["session_id"] for s in service.reports[0]["sessions"]] == ["a", "c"]
    assert [r["flushed"] for r in tracker._sessions] == [True, True, True]
    assert len(tracker.persisted) == 1 and all(r["flushed"] for r in tracker.persisted[0])
    assert module_logs(records) == []
    assert not tracker._lock.locked() and not tracker._flush_lock.locked()


def test_every_unchanged_sent_row_is_marked_even_sharing_an_id(host, service):
    tracker = Tracker([row("a"), row("a", ended_at="t1"), row("b")], host)
    tracker._flush()
    assert [r["flushed"] for r in tracker._sessions] == [True, True, True]


@pytest.mark.parametrize("status", [500, 204, 307])
def test_other_status_leaves_rows_pending(host, service, records, status):
    tracker = Tracker([row("a")], host)
    service.forced_status = status
    tracker._flush()
    assert module_logs(records) == [(logging.DEBUG, f"Usage flush HTTP {status}", None)]
    assert records.records[-1].args == (status,)
    assert tracker._sessions[0]["flushed"] is False and tracker.persisted == []
    service.forced_status = None
    tracker._flush()
    assert len(service.requests) == 2 and tracker._sessions[0]["flushed"] is True


def test_redirect_is_never_followed(host, service, records):
    with UsageService(service.api_key) as target:
        service.forced_status = 302
        service.redirect_location = target.usage_url
        tracker = Tracker([row("a")], host)
        tracker._flush()
        assert target.requests == [] and len(service.requests) == 1
        assert module_logs(records) == [(logging.DEBUG, "Usage flush HTTP 302", None)]
        assert tracker._sessions[0]["flushed"] is False


def test_row_changed_during_upload_stays_pending(host, service):
    tracker = Tracker([row("a"), row("b")], host)
    service.delay_s = 0.4
    upload = run_in_thread(tracker._flush)
    assert service.wait_for_requests(1, 5)
    assert tracker._flush_lock.locked() and not tracker._lock.locked()
    with tracker._lock:
        tracker._sessions[1]["ended_at"] = "2024-05-01T11:00:00+00:00"
        tracker._sessions.append(row("c"))
    upload.join(5)
    assert [r["flushed"] for r in tracker._sessions] == [True, False, False]
    assert len(tracker.persisted) == 1
    service.delay_s = 0.0
    tracker._flush()
    assert [e["session_id"] for e in host.reports[1]["sessions"]] == ["b", "c"]
    assert all(r["flushed"] for r in tracker._sessions)


def test_service_down(host, records):
    port_holder = socket.create_server(("127.0.0.1", 0))
    port = port_holder.getsockname()[1]
    port_holder.close()
    host.point_at(f"http://127.0.0.1:{port}")
    tracker = Tracker([row("a")], host)
    tracker._flush()
    (log,) = module_logs(records)
    assert log[:2] == (logging.DEBUG, FAILED) and issubclass(log[2], OSError)
    assert tracker._sessions[0]["flushed"] is False


@pytest.mark.parametrize("mode", [Mode.HANG, Mode.DRIP])
def test_exchange_is_bounded_by_the_timeout(host, service, records, mode):
    service.mode = mode
    service.drip_interval_s = 0.05
    tracker = Tracker([row("a")], host)
    started = time.monotonic()
    tracker._flush(timeout=0.6)
    elapsed = time.monotonic() - started
    assert 0.55 < elapsed < 1.2
    assert module_logs(records) == [(logging.DEBUG, FAILED, TimeoutError)]
    assert tracker._sessions[0]["flushed"] is False and not tracker._flush_lock.locked()


def test_late_answer_is_ignored(host, service, records):
    service.delay_s = 0.8
    tracker = Tracker([row("a")], host)
    tracker._flush(timeout=0.3)
    deadline = time.monotonic() + 3
    while service.requests[0].status is None and time.monotonic() < deadline:
        time.sleep(0.02)
    assert service.requests[0].status == 200
    time.sleep(0.2)
    assert tracker._sessions[0]["flushed"] is False and tracker.persisted == []
    assert module_logs(records) == [(logging.DEBUG, FAILED, TimeoutError)]


def test_interpreter_stays_free_while_the_exchange_waits(host, service):
    service.mode = Mode.HANG
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    tracker = Tracker([row("a")], host)
    side = run_in_thread(ticker)
    tracker._flush(timeout=0.5)
    stop.set()
    side.join()
    assert len(ticks) > 20


@pytest.mark.parametrize("key", ["", None])
def test_no_key_means_no_request_and_no_identity_call(host, service, records, monkeypatch, key):
    monkeypatch.setattr(host.validator, "_SERVER_API_KEY", key)
    tracker = Tracker([row("a")], host)
    tracker._flush()
    assert host.calls == [] and service.requests == [] and module_logs(records) == []
    assert tracker._sessions[0]["flushed"] is False


def test_no_url_means_no_request(host, service, monkeypatch):
    monkeypatch.setattr(host.validator, "_DEFAULT_VALIDATION_URL", "  ")
    Tracker([row("a")], host)._flush()
    assert host.calls == [] and service.requests == []


def test_no_pending_rows_calls_no_host_service(host, service, records):
    tracker = Tracker([row("a", flushed=True)], host)
    consulted = []
    for name in ("_endpoint", "_token_fields", "_machine_id", "_app_version"):
        setattr(tracker, name, lambda name=name: consulted.append(name))
    tracker._flush()
    Tracker([], host)._flush()
    assert consulted == [] and host.calls == [] and service.requests == [] and module_logs(records) == []


def test_missing_http_client_fails_each_flush(host, service, records, monkeypatch):
    monkeypatch.setitem(sys.modules, "urllib.request", None)
    tracker = Tracker([row("a")], host)
    tracker._flush()
    assert module_logs(records) == [(logging.DEBUG, FAILED, ModuleNotFoundError)]
    assert service.requests == [] and "encrypt" not in host.calls


@pytest.mark.parametrize("failure", ["missing", "raises"])
def test_encryption_failure_fails_the_flush(host, service, records, monkeypatch, failure):
    if failure == "missing":
        monkeypatch.setitem(sys.modules, "velmor.core.payload_crypto", None)
        expected = ModuleNotFoundError
    else:
        monkeypatch.setattr(payload_crypto, "encrypt_payload", lambda report, key: 1 / 0)
        expected = ZeroDivisionError
    tracker = Tracker([row("a")], host)
    tracker._flush()
    assert module_logs(records) == [(logging.DEBUG, FAILED, expected)]
    assert service.requests == [] and tracker._sessions[0]["flushed"] is False


def test_key_that_is_no_header_value_is_never_quoted(host, service, records, monkeypatch):
    monkeypatch.setattr(host.validator, "_SERVER_API_KEY", BAD_KEY)
    tracker = Tracker([row("a")], host)
    tracker._flush()
    assert module_logs(records) == [(logging.DEBUG, FAILED, ValueError)]
    assert service.requests == []


def test_write_error_after_acceptance_keeps_rows_marked(host, service, records):
    tracker = Tracker([row("a")], host)

    def broken_persist():
        raise RuntimeError("disk gone")

    tracker._persist_unlocked = broken_persist
    tracker._flush()
    assert module_logs(records) == [(logging.DEBUG, FAILED, RuntimeError)]
    assert tracker._sessions[0]["flushed"] is True and not tracker._lock.locked()


# -- locks -----------------------------------------------------------------------------------


def test_flush_without_wait_gives_up_when_a_flush_runs(host, service, records):
    tracker = Tracker([row("a")], host)
    with tracker._flush_lock:
        tracker._flush()
    assert service.requests == [] and host.calls == [] and module_logs(records) == []


def test_flush_with_wait_waits_for_the_running_flush(host, service):
    tracker = Tracker([row("a")], host)
    tracker._flush_lock.acquire()
    waiter = run_in_thread(tracker._flush, timeout=2.0, wait=True)
    time.sleep(0.2)
    assert waiter.is_alive() and service.requests == []
    tracker._flush_lock.release()
    waiter.join(5)
    assert not waiter.is_alive() and len(service.requests) == 1


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_interrupt_passes_through_and_frees_the_locks(host, service, monkeypatch, records, error):
    def interrupted(report, key):
        raise error()

    monkeypatch.setattr(payload_crypto, "encrypt_payload", interrupted)
    tracker = Tracker([row("a")], host)
    with pytest.raises(error):
        tracker._flush()
    assert not tracker._flush_lock.locked() and not tracker._lock.locked()
    assert module_logs(records) == []


def test_bad_rows_fail_the_flush_and_free_the_locks(host, records):
    tracker = Tracker([row("a"), None], host)
    tracker._flush()
    assert module_logs(records) == [(logging.DEBUG, FAILED, AttributeError)]
    assert not tracker._flush_lock.locked() and not tracker._lock.locked()


def test_two_startup_flushes_back_to_back(host, service, records):
    service.delay_s = 0.4
    tracker = Tracker([row("a")], host)
    tracker._spawn_flush(2.0)
    tracker._spawn_flush(2.0)
    workers = [t for t in threading.enumerate() if t.name == "velmor-usage-flush"]
    assert len(workers) >= 1 and all(t.daemon for t in workers)
    for worker in workers:
        worker.join(5)
    assert len(service.requests) == 1 and module_logs(records) == []
    assert tracker._sessions[0]["flushed"] is True


def test_spawn_flush_passes_timeout_and_wait_by_name():
    tracker = rg.UsageTracker(None)
    seen = []
    done = threading.Event()

    def flush(*args, **kwargs):
        seen.append((args, kwargs, threading.current_thread().name, threading.current_thread().daemon))
        done.set()

    tracker._flush = flush
    assert tracker._spawn_flush(timeout=1.25) is None
    assert done.wait(5)
    assert seen == [((), {"timeout": 1.25, "wait": False}, "velmor-usage-flush", True)]


def test_flush_defaults(host, service, monkeypatch):
    seen = []
    real_wait = threading.Event.wait

    def recording_wait(self, timeout=None):
        seen.append(timeout)
        return real_wait(self, timeout)

    monkeypatch.setattr(threading.Event, "wait", recording_wait)
    Tracker([row("a")], host)._flush()
    assert [t for t in seen if t is not None] == [3.0]  # thread start-up waits without a limit
