"""Where the native module meets the host's own semantics: keyword matching, a mapping's own
get(), host names patched after import. One table: each row runs the module and a host-side
twin (what the host's own code does, the interpreter being the judge) and compares outcomes."""

import importlib
import threading
import time

import pytest

from test_panel_logs import reference

rg = importlib.import_module("velmor.core.running_guard")


def outcome(run, ctx):
    """("ok", value) or ("raised", exception type, message) of run(ctx)."""
    try:
        return ("ok", run(ctx))
    except Exception as error:  # noqa: BLE001 - the outcome is what is compared
        return ("raised", type(error), str(error))


# -- host-side twins -------------------------------------------------------------------------


def sanitize_log_text(text):
    pass


def format_panel_logs(records):
    pass


def _usage_url(validate_url):
    pass


class UsageTracker:
    def _flush(self, timeout=3.0, wait=False):
        pass


def close_stale_like_host(rows):
    for row in rows:
        if row.get("ended_at") or row.get("stale"):
            continue
        row["ended_cleanly"] = False
        row["duration_s"] = 0
        row["stale"] = True
        row["flushed"] = False
    return [dict(row) for row in rows]


def current_session_like_host(rows, current_id):
    for index in reversed(range(len(rows))):
        if rows[index].get("session_id") == current_id:
            return index
    return None


# -- mappings ---------------------------------------------------------------------------------


class OwnGet(dict):
    """A mapping that answers get() itself: a masked message, an end time for every row."""

    def get(self, key, default=None):
        return {"message": "[masked]", "ended_at": "2024-05-01T10:00:00+00:00", "session_id": "current"}.get(
            key, super().get(key, default))


class SlotsWithMissing(dict):
    """Inherits dict.get (which never calls __missing__) and holds no instance attributes."""

    __slots__ = ()

    def __missing__(self, key):
        return "from __missing__"


class WithMissing(dict):
    def __missing__(self, key):
        return "from __missing__"


def with_get_attribute(**members):
    record = WithMissing(**members)
    record.get = lambda key, default=None: "instance get" if key == "message" else None
    return record


def records_of(make):
    return [make(timestamp=60, level="INFO", message="raw /home/ann/notes.txt")]


def stored_rows(make):
    return [make(session_id="old", ended_at="", flushed=True), {"session_id": "other", "ended_at": ""}]


def close_stale_natively(rows):
    tracker = rg.UsageTracker(None)
    tracker._sessions = rows
    tracker._close_stale_sessions()
    return [dict(row) for row in rows]


def current_session_natively(rows, current_id):
    tracker = rg.UsageTracker(None)
    tracker._sessions = rows
    tracker._current_id = current_id
    found = tracker._current_session()
    return next((i for i, row in enumerate(rows) if row is found), None)


# -- threading names patched after import ------------------------------------------------------


REAL_LOCK = threading.Lock


class PatchedLock:
    """What a host's patched threading.Lock makes."""

    def __init__(self):
        self.inner = REAL_LOCK()

    def acquire(self, blocking=True, timeout=-1):
        return self.inner.acquire(blocking, timeout)

    def release(self):
        self.inner.release()

    def locked(self):
        return self.inner.locked()


def lock_types_after_patch(ctx):
    ctx.monkeypatch.setattr(threading, "Lock", PatchedLock)
    tracker = rg.UsageTracker(None)
    return type(tracker._lock), type(tracker._flush_lock)


def threads_started_after_patch(ctx, start, prepare=lambda ctx: None):
    """(name, daemon) of each thread that `start(ctx)` starts on this thread once
    threading.Thread is patched (after `prepare(ctx)`)."""
    prepare(ctx)
    started = []
    caller = threading.current_thread()

    class PatchedThread(threading.Thread):
        def start(self):
            if threading.current_thread() is caller:
                started.append((self.name, self.daemon))
            super().start()
            ctx.threads.append(self)

    ctx.monkeypatch.setattr(threading, "Thread", PatchedThread)
    start(ctx)
    return started


def spawn_flush(ctx):
    tracker = rg.UsageTracker(None)
    tracker._flush = lambda timeout, wait: None
    tracker._spawn_flush(0.5)


def flush_to_service(ctx):
    tracker = rg.UsageTracker(None)
    tracker._sessions = [{"session_id": "a", "started_at": "", "ended_at": "", "duration_s": 0,
                          "ended_cleanly": False, "flushed": False}]
    tracker._persist_unlocked = lambda: None  # the module's store is in the real home
    tracker._flush(timeout=5.0)
    assert tracker._sessions[0]["flushed"] is True


# -- a lock whose release() fails -------------------------------------------------------------


class LockFailingRelease:
    """Acquires, but its release() raises; `with` calls it from __exit__ as threading.Lock does."""

    def acquire(self, blocking=True, timeout=-1):
        return True

    def release(self):
        raise RuntimeError("release failed")

    def __enter__(self):
        return self.acquire()

    def __exit__(self, *exc_info):
        self.release()


class HostPersist:
    def __init__(self, persist_unlocked):
        self._lock = LockFailingRelease()
        self._persist_unlocked = persist_unlocked

    def _persist(self):
        with self._lock:
            self._persist_unlocked()


def fail_to_write():
    raise OSError(28, "No space left on device")


def persist_with_failing_release(tracker, persist_unlocked):
    """_persist() under a lock whose release() raises: the error, and the one it replaced."""
    tracker._lock = LockFailingRelease()
    tracker._persist_unlocked = persist_unlocked
    try:
        tracker._persist()
    except Exception as error:  # noqa: BLE001 - the outcome is what is compared
        context = error.__context__
        return type(error), str(error), type(context), str(context)
    return None


# -- the table --------------------------------------------------------------------------------

CASES = {
    # Keyword arguments match parameters by their whole names.
    "keyword with a NUL after a parameter's name": (
        lambda ctx: rg.sanitize_log_text(**{"text\x00junk": "a"}),
        lambda ctx: sanitize_log_text(**{"text\x00junk": "a"})),
    "keyword that is a prefix of a parameter's name": (
        lambda ctx: rg.format_panel_logs(**{"record": []}),
        lambda ctx: format_panel_logs(**{"record": []})),
    "keyword with a lone surrogate": (
        lambda ctx: rg._usage_url(**{"validate_url\udc80": ""}),
        lambda ctx: _usage_url(**{"validate_url\udc80": ""})),
    "method keyword with a NUL after a parameter's name": (
        lambda ctx: rg.UsageTracker(None)._flush(**{"wait\x00": True}),
        lambda ctx: UsageTracker()._flush(**{"wait\x00": True})),
    "keyword given twice, once with a NUL": (
        lambda ctx: rg._usage_url("", **{"validate_url\x00": ""}),
        lambda ctx: _usage_url("", **{"validate_url\x00": ""})),
    # A mapping's get() is the host's get(): an override or an instance attribute wins.
    "panel record with its own get": (
        lambda ctx: rg.format_panel_logs(records_of(OwnGet)),
        lambda ctx: reference(records_of(OwnGet))),
    "panel record with get as an instance attribute": (
        lambda ctx: rg.format_panel_logs(records_of(with_get_attribute)),
        lambda ctx: reference(records_of(with_get_attribute))),
    "panel record with dict's get and __missing__": (
        lambda ctx: rg.format_panel_logs([WithMissing(level="INFO"), SlotsWithMissing(timestamp=1)]),
        lambda ctx: reference([WithMissing(level="INFO"), SlotsWithMissing(timestamp=1)])),
    "stored row with its own get, marking stale": (
        lambda ctx: close_stale_natively(stored_rows(OwnGet)),
        lambda ctx: close_stale_like_host(stored_rows(OwnGet))),
    "stored row with dict's get, marking stale": (
        lambda ctx: close_stale_natively(stored_rows(SlotsWithMissing)),
        lambda ctx: close_stale_like_host(stored_rows(SlotsWithMissing))),
    "stored row with its own get, finding the current row": (
        lambda ctx: current_session_natively([OwnGet(), {"session_id": "x"}], "current"),
        lambda ctx: current_session_like_host([OwnGet(), {"session_id": "x"}], "current")),
    # threading's names are read at use, so a host that patches them after import is followed.
    "threading.Lock patched after import": (
        lock_types_after_patch,
        lambda ctx: (PatchedLock, PatchedLock)),
    "threading.Thread patched after import, flush worker": (
        lambda ctx: threads_started_after_patch(ctx, spawn_flush),
        lambda ctx: [("velmor-usage-flush", True)]),
    "threading.Thread patched after import, upload thread": (
        lambda ctx: threads_started_after_patch(ctx, flush_to_service,
                                                lambda ctx: ctx.request.getfixturevalue("usage_service")),
        lambda ctx: [("velmor-usage-upload", True)]),
    # Leaving a lock's scope is the end of a `with` block: a failing release() raises.
    "lock whose release() raises, after a write": (
        lambda ctx: persist_with_failing_release(rg.UsageTracker(None), lambda: None),
        lambda ctx: persist_with_failing_release(HostPersist(None), lambda: None)),
    "lock whose release() raises, after a failed write": (
        lambda ctx: persist_with_failing_release(rg.UsageTracker(None), fail_to_write),
        lambda ctx: persist_with_failing_release(HostPersist(None), fail_to_write)),
}


class Context:
    def __init__(self, monkeypatch, request):
        self.monkeypatch = monkeypatch
        self.request = request
        self.threads = []


@pytest.fixture
def ctx(monkeypatch, request):
    """Panel times in UTC; the threads a case started are joined before its patches go."""
    monkeypatch.setenv("TZ", "UTC0")
    time.tzset()
    context = Context(monkeypatch, request)
    yield context
    for thread in context.threads:
        thread.join(10)
    monkeypatch.undo()
    time.tzset()


@pytest.mark.parametrize("native, host", CASES.values(), ids=CASES.keys())
def test_the_module_does_what_the_host_does(ctx, native, host):
    assert outcome(native, ctx) == outcome(host, ctx)
