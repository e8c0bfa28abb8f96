"""initialize() and cleanup(): whole runs of the stand-in host against the stand-in usage service."""

import datetime
import importlib
import json
import logging
import threading
import time

import pytest

from velmor.core.base_component import ComponentState
from velmor.services.usage_service import Mode

MODULE = "velmor.core.running_guard"
INIT_FAILED = "UsageTracker initialize failed; continuing without telemetry"
CLEANUP_FAILED = "UsageTracker cleanup flush failed"
PANEL_LINE = "opened /home/ann/notes/plan.txt for ann@example.com"


@pytest.fixture(autouse=True)
def records(caplog, usage_service):
    """Every log record of the test; none may carry the service's API key."""
    caplog.set_level(logging.DEBUG)
    yield caplog
    formatter = logging.Formatter("%(message)s")
    for record in caplog.records:
        assert usage_service.api_key not in formatter.format(record), record.getMessage()


def tracker_logs(caplog):
    return [(r.levelno, r.getMessage(), r.exc_info[0] if r.exc_info else None)
            for r in caplog.records if r.name == MODULE]


def store_rows(app=None):
    path = importlib.import_module(MODULE)._SESSIONS_FILE
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


def wait_for_flush_worker(timeout=5.0):
    for thread in threading.enumerate():
        if thread.name == "velmor-usage-flush":
            thread.join(timeout)
            assert not thread.is_alive(), "the start-up flush did not end"


def sessions_sent(service, index):
    return service.reports[index]["sessions"]


def stamp(text):
    return datetime.datetime.fromisoformat(text)


# -- whole runs ------------------------------------------------------------------------------


def test_a_run_sends_the_open_row_then_the_closed_row(make_app, usage_service):
    app = make_app(tracker=True)
    tracker = app.tracker
    assert tracker.initialize() is True
    assert tracker.state is ComponentState.INITIALIZED
    assert usage_service.wait_for_reports(1, 5)
    wait_for_flush_worker()
    (opened,) = sessions_sent(usage_service, 0)
    assert opened["session_id"] == tracker._current_id
    assert opened["ended_at"] == "" and opened["duration_s"] == 0 and opened["ended_cleanly"] is False
    assert "log_text" not in opened

    logging.getLogger("velmor.app").info(PANEL_LINE)
    tracker.cleanup()
    assert len(usage_service.reports) == 2
    (closed,) = sessions_sent(usage_service, 1)
    assert closed["session_id"] == opened["session_id"] and closed["ended_cleanly"] is True
    assert stamp(closed["ended_at"]) >= stamp(closed["started_at"])
    assert "for " in closed["log_text"]
    assert "/home/ann" not in closed["log_text"] and "ann@example.com" not in closed["log_text"]
    rows = store_rows(app)
    assert [r["session_id"] for r in rows] == [tracker._current_id]
    assert rows[0]["flushed"] is True and rows[0]["ended_cleanly"] is True
    assert rows[0]["log_text"] == closed["log_text"]
    report = usage_service.reports[1]
    assert list(report) == ["machine_id", "token_id", "plan", "app_version", "os", "tz", "sessions"]
    headers = [name for name, _ in usage_service.requests[1].headers]
    assert headers.index("Content-Type") < headers.index("X-Server-Api-Key")


def crash(tracker):
    """What the operating system does for a run whose process dies: the run's lock is let go.
    (The tracker object lives on in this test process, which would keep its run live.)"""
    tracker._run_lock = None


def test_a_crashed_run_is_sent_stale_by_the_next_run(make_app, usage_service):
    crashed = make_app(tracker=True, telemetry=False).tracker
    crashed.initialize()
    crashed_id = crashed._current_id
    crash(crashed)
    module = importlib.import_module(MODULE)

    tracker = module.UsageTracker(make_app().context)
    tracker.initialize()
    assert usage_service.wait_for_reports(1, 5)
    wait_for_flush_worker()
    stale, new = sessions_sent(usage_service, 0)
    assert stale == {"session_id": crashed_id, "started_at": stale["started_at"], "ended_at": "",
                     "duration_s": 0, "ended_cleanly": False}
    assert new["session_id"] == tracker._current_id and new["ended_at"] == ""
    rows = store_rows(None)
    assert rows[0]["stale"] is True and rows[0]["flushed"] is True
    assert rows[1]["ended_at"] == "" and rows[1]["flushed"] is True


def test_telemetry_off_at_start_on_at_shutdown(make_app, usage_service, records):
    app = make_app(tracker=True, telemetry=False)
    app.tracker.initialize()
    assert not any(t.name == "velmor-usage-flush" for t in threading.enumerate())
    assert usage_service.requests == []
    assert store_rows(app)[0]["flushed"] is False
    app.set_telemetry(True)
    app.tracker.cleanup()
    (closed,) = sessions_sent(usage_service, 0)
    assert closed["ended_cleanly"] is True and store_rows(app)[0]["flushed"] is True
    disabled = (logging.INFO, "Usage tracking disabled ([Telemetry] enabled=false)", None)
    assert tracker_logs(records) == [disabled]


def test_telemetry_on_at_start_off_at_shutdown_then_a_later_run_sends(make_app, usage_service):
    app = make_app(tracker=True)
    app.tracker.initialize()
    assert usage_service.wait_for_reports(1, 5)
    wait_for_flush_worker()
    app.set_telemetry(False)
    app.tracker.cleanup()
    assert len(usage_service.requests) == 1
    (row,) = store_rows(app)
    assert row["ended_cleanly"] is True and row["flushed"] is False

    later = importlib.import_module(MODULE).UsageTracker(make_app().context)
    later.initialize()
    assert usage_service.wait_for_reports(2, 5)
    wait_for_flush_worker()
    sent = sessions_sent(usage_service, 1)
    assert [s["session_id"] for s in sent] == [row["session_id"], later._current_id]
    assert sent[0]["ended_cleanly"] is True


@pytest.mark.parametrize("status", [500, 404, 201, 302])
def test_refusing_service_leaves_rows_pending(make_app, usage_service, records, status):
    usage_service.forced_status = status
    usage_service.redirect_location = usage_service.base_url + "/elsewhere"
    app = make_app(tracker=True)
    app.tracker.initialize()
    wait_for_flush_worker()
    app.tracker.cleanup()
    assert len(usage_service.requests) == 2
    assert [r.path for r in usage_service.requests] == ["/api/usage", "/api/usage"]
    assert tracker_logs(records) == [(logging.DEBUG, f"Usage flush HTTP {status}", None)] * 2
    assert store_rows(app)[0]["flushed"] is False


def test_service_down(make_app, usage_service, records):
    usage_service.stop()
    app = make_app(tracker=True)
    app.tracker.initialize()
    wait_for_flush_worker()
    app.tracker.cleanup()
    logs = tracker_logs(records)
    assert [m[:2] for m in logs] == [(logging.DEBUG, "Usage flush failed")] * 2
    assert all(issubclass(m[2], OSError) for m in logs)
    assert store_rows(app)[0]["flushed"] is False


@pytest.mark.parametrize("mode", [Mode.HANG, Mode.DRIP])
def test_dead_network_never_holds_shutdown(make_app, usage_service, records, monkeypatch, mode):
    usage_service.mode = mode
    usage_service.drip_interval_s = 0.05
    app = make_app(tracker=True)
    module = importlib.import_module(MODULE)
    monkeypatch.setattr(module, "_STARTUP_FLUSH_TIMEOUT", 0.6)
    monkeypatch.setattr(module, "_SHUTDOWN_FLUSH_TIMEOUT", 0.4)
    started = time.monotonic()
    app.tracker.initialize()
    assert usage_service.wait_for_requests(1, 5)
    app.tracker.cleanup()
    elapsed = time.monotonic() - started
    assert 0.95 < elapsed < 1.6
    assert tracker_logs(records) == [(logging.DEBUG, "Usage flush failed", TimeoutError)] * 2
    assert store_rows(app)[0]["flushed"] is False


def test_initialize_never_waits_for_the_network(make_app, usage_service):
    usage_service.delay_s = 2.0
    app = make_app(tracker=True)
    started = time.monotonic()
    app.tracker.initialize()
    assert time.monotonic() - started < 0.5
    assert usage_service.wait_for_requests(1, 5)
    usage_service.delay_s = 0.0


def test_cleanup_waits_for_the_uploading_startup_flush(make_app, usage_service):
    usage_service.delay_s = 1.2
    app = make_app(tracker=True)
    started_at = time.time()
    app.tracker.initialize()
    assert usage_service.wait_for_requests(1, 5)
    app.tracker.cleanup()
    assert usage_service.requests[0].status == 200
    (row,) = store_rows(app)
    upload_ended = datetime.datetime.fromtimestamp(started_at + 1.2, datetime.timezone.utc)
    assert stamp(row["ended_at"]) >= upload_ended.replace(microsecond=0)
    assert len(usage_service.reports) == 2 and sessions_sent(usage_service, 1)[0]["ended_cleanly"] is True
    assert row["flushed"] is True


# -- failures --------------------------------------------------------------------------------


def test_a_store_line_that_is_not_utf8_is_skipped_and_the_damaged_file_kept(make_app, usage_service, records,
                                                                           tmp_home):
    make_app(tracker=True)  # the module of a fresh home
    module = importlib.import_module(MODULE)
    module._USAGE_DIR.mkdir(parents=True)
    content = b'{"session_id":"x","ended_at":""}\n\xff\xfe not text\n{"session_id":"y","ended_at":"t"}\n'
    module._SESSIONS_FILE.write_bytes(content)
    for run in range(2):  # the damaged file, then a normal run after it
        app = make_app(tracker=True)
        assert app.tracker.initialize() is True
        wait_for_flush_worker()
        app.tracker.cleanup()
        assert [r for r in tracker_logs(records) if r[0] > logging.DEBUG] == []
        assert [row["session_id"] for row in store_rows()][:2] == ["x", "y"]
        assert len(store_rows()) == 3 + run and all(row["flushed"] for row in store_rows())
    assert store_rows()[0]["stale"] is True
    assert (module._USAGE_DIR / "sessions.jsonl.damaged").read_bytes() == content


def test_usage_folder_blocked_by_a_file(make_app, usage_service, records):
    app = make_app(tracker=True)
    module = importlib.import_module(MODULE)
    module._USAGE_DIR.parent.mkdir(parents=True)
    module._USAGE_DIR.write_text("not a folder")
    assert app.tracker.initialize() is True
    assert app.tracker.state is ComponentState.INITIALIZED
    (log,) = tracker_logs(records)
    assert log[:2] == (logging.ERROR, INIT_FAILED) and issubclass(log[2], OSError)
    assert app.tracker._current_id == "" and app.tracker._sessions == []
    app.tracker.cleanup()
    assert module._USAGE_DIR.read_text() == "not a folder"
    assert usage_service.requests == [] and len(tracker_logs(records)) == 1


def test_error_inside_the_locked_part_of_cleanup(make_app, usage_service, records):
    app = make_app(tracker=True)
    app.tracker.initialize()
    wait_for_flush_worker()

    def broken_capture():
        assert app.tracker._lock.locked()
        raise RuntimeError("panel gone")

    app.tracker._capture_logs = broken_capture
    app.tracker.cleanup()
    assert tracker_logs(records) == [(logging.DEBUG, CLEANUP_FAILED, RuntimeError)]
    assert records.records[-1].exc_info[2] is not None
    assert not app.tracker._lock.locked() and not app.tracker._flush_lock.locked()
    assert len(usage_service.requests) == 1


# -- orchestration ---------------------------------------------------------------------------


class Recording:
    """Stands in for the tracker's sibling operations and records each call with the locks' state."""

    def __init__(self, tracker, module, monkeypatch):
        self.calls = []
        self.tracker = tracker
        self.row = {"session_id": "now", "started_at": "t0", "ended_at": "", "flushed": True}
        for name in ("_reload_flags", "_load_store", "_close_stale_sessions", "_start_session", "_persist",
                     "_persist_unlocked"):
            setattr(tracker, name, self.recorder(name))
        tracker._spawn_flush = self.recorder("_spawn_flush")
        tracker._flush = self.recorder("_flush")
        tracker._current_session = self.recorder("_current_session", lambda: self.row)
        tracker._capture_logs = self.recorder("_capture_logs", lambda: "panel text")
        monkeypatch.setattr(module, "_utcnow_iso", self.recorder("_utcnow_iso", lambda: "t1"))
        monkeypatch.setattr(module, "_duration_s", self.recorder("_duration_s", lambda a, b: 42))

    def recorder(self, name, result=None):
        def operation(*args, **kwargs):
            locks = ("lock" if self.tracker._lock.locked() else "")
            locks += ("+flush_lock" if self.tracker._flush_lock.locked() else "")
            self.calls.append((name, args, kwargs, locks))
            return result(*args) if result else None

        return operation


def test_initialize_and_cleanup_call_order(make_app, usage_service, monkeypatch):
    app = make_app(tracker=True)
    module = importlib.import_module(MODULE)
    recording = Recording(app.tracker, module, monkeypatch)
    assert app.tracker.initialize() is True
    assert module._USAGE_DIR.is_dir()
    assert recording.calls == [
        ("_reload_flags", (), {}, ""), ("_load_store", (), {}, ""), ("_close_stale_sessions", (), {}, ""),
        ("_start_session", (), {}, ""), ("_persist", (), {}, ""), ("_spawn_flush", (3.0,), {}, ""),
    ]
    recording.calls.clear()
    app.tracker._current_id = "now"
    app.tracker.cleanup()
    assert recording.calls == [
        ("_reload_flags", (), {}, ""), ("_utcnow_iso", (), {}, ""), ("_current_session", (), {}, "lock"),
        ("_duration_s", ("t0", "t1"), {}, "lock"), ("_capture_logs", (), {}, "lock"),
        ("_persist_unlocked", (), {}, "lock"), ("_flush", (), {"timeout": 2.0, "wait": True}, ""),
    ]
    assert recording.row == {"session_id": "now", "started_at": "t0", "ended_at": "t1", "flushed": False,
                             "ended_cleanly": True, "duration_s": 42, "log_text": "panel text"}


def test_cleanup_without_a_run_writes_nothing_but_still_flushes(make_app, usage_service, monkeypatch):
    app = make_app(tracker=True)
    recording = Recording(app.tracker, importlib.import_module(MODULE), monkeypatch)
    app.tracker.cleanup()
    assert [c[0] for c in recording.calls] == ["_reload_flags", "_flush"]


def test_cleanup_waits_for_flush_lock_before_the_close_time(make_app, usage_service, monkeypatch):
    app = make_app(tracker=True)
    recording = Recording(app.tracker, importlib.import_module(MODULE), monkeypatch)
    app.tracker._current_id = "now"
    app.tracker._flush_lock.acquire()
    worker = threading.Thread(target=app.tracker.cleanup)
    worker.start()
    time.sleep(0.2)
    assert [c[0] for c in recording.calls] == ["_reload_flags"]
    app.tracker._flush_lock.release()
    worker.join(5)
    assert [c[0] for c in recording.calls][1:3] == ["_utcnow_iso", "_current_session"]


def test_state_is_set_outside_the_guard_and_interrupts_pass(make_app, usage_service, monkeypatch):
    app = make_app(tracker=True)
    tracker = app.tracker

    def interrupted():
        raise KeyboardInterrupt

    tracker._reload_flags = interrupted
    with pytest.raises(KeyboardInterrupt):
        tracker.initialize()
    assert tracker.state is not ComponentState.INITIALIZED
    with pytest.raises(KeyboardInterrupt):
        tracker.cleanup()

    def refused(state):
        raise RuntimeError("state refused")

    del tracker._reload_flags
    tracker._spawn_flush = lambda timeout: None
    tracker.set_state = refused
    with pytest.raises(RuntimeError, match="state refused"):
        tracker.initialize()
