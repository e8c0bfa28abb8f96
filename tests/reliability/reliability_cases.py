"""One call of every entry point, on each of its paths (success, fallbacks, every error reachable
from real inputs), as repeatable cases: each call leaves the state as it found it, so calling a
case many times must not grow the heap. Used by the reference-leak loops and the LSan driver."""

import contextlib
import dataclasses
import logging
import pathlib
import shutil
import threading
from typing import Callable

import host_fakes


# Calls before a case is measured for leaks (see leak_measure.measure). A case that makes an HTTP
# request on a thread of its own gets more: the interpreter's own threading, urllib and
# http.client, with no tracker, grow over their first thousand or so such exchanges, less in
# each round (about 340, 170, 80, 50, 30 traced allocations in rounds of 200 after 100 calls;
# within +-180 in rounds of 1000 after that), and more slowly on a crowded machine. So does a
# whole run's start and end with telemetry off (initialize and cleanup, which write the store
# and take the run's lock file each time): 350-410, 130-390, 36-80, 9-46, 8-23 with this module
# and the one before the last changes alike, once 101 at the least on a crowded machine.
WARMUP = 100
EXCHANGE_WARMUP = 1000


@dataclasses.dataclass
class Case:
    name: str
    call: Callable[[], object]
    warmup: int = WARMUP


class Expected(Exception):
    """Raised by a case whose call did not fail the way it should."""


def expect(error, fn, *args, **kwargs):
    """Call fn and require it to raise `error`."""
    try:
        fn(*args, **kwargs)
    except error:
        return
    raise Expected(f"{getattr(fn, '__name__', fn)} did not raise {error.__name__}")


class FormattingHandler(logging.Handler):
    """Formats every record, traceback included, and keeps nothing."""

    def emit(self, record):
        self.format(record)


@contextlib.contextmanager
def module_log_formatted_and_dropped(rg):
    """The module's messages at every level are formatted (so the traceback path runs) but kept
    nowhere, and do not reach the test runner's own capture, which would grow."""
    handler = FormattingHandler()
    saved = rg.log.level, rg.log.propagate
    rg.log.addHandler(handler)
    rg.log.setLevel(logging.DEBUG)
    rg.log.propagate = False
    try:
        yield
    finally:
        rg.log.removeHandler(handler)
        rg.log.setLevel(saved[0])
        rg.log.propagate = saved[1]


def fresh(error):
    """A new exception like `error`: raising one instance again would chain its tracebacks."""
    return type(error)(*error.args)


class Config:
    def __init__(self, value):
        self.value = value

    def get_value(self, section, key, default):
        if isinstance(self.value, Exception):
            raise fresh(self.value)
        return self.value


class PanelLogger:
    def __init__(self, records):
        self.records = records

    def get_recent_logs(self, count):
        if isinstance(self.records, Exception):
            raise fresh(self.records)
        return self.records


class Context:
    def __init__(self, enabled=True, records=()):
        self.components = {"config_manager": Config(enabled), "logger": PanelLogger(records)}

    def get_component(self, name):
        return self.components.get(name)


PANEL_RECORDS = [
    {"timestamp": 1700000000.9, "level": "WARNING", "message": "Disk low at /home/ann/data/x.db  \n"},
    {"timestamp": " 1700000001 ", "level": 20, "message": "mail ann.lee+x@example.co.uk now"},
    {"timestamp": "not a number", "level": "", "message": ""},
    {"timestamp": float("nan"), "message": "key abcd-efgh-ijkl-mnop \u00e9\u4e2d\U0001f600"},
    {"timestamp": float("inf")},
    {"timestamp": 1e300, "level": "ERROR", "message": "C:\\Users\\ann\\x.log"},
    {},
]

TEXTS = [
    "",
    "plain text with no matches at all",
    "see /var/log/app.txt and C:\\Users\\me\\file.txt and \\\\srv\\share\\dir, mail a.b+c@d.example.org.",
    "uuid 123e4567-e89b-42d3-a456-426614174000 token ABCD-1234-efgh-5678 short ab-cd",
    "\u00e9t\u00e9 /\u00e9/\u00e8/x caf\u00e9@ex.com \u3000/a/b\u3000" * 20,
    "\U0001f600 /\U0001f600/x/y \U0001d7d8abc@q.de abcd-efgh-ijkl" * 20,
    "x/" * 30000,
]

ISO_PAIRS = [
    ("2026-12-17T10:00:00+00:00", "2026-12-17T10:00:59.999+00:00"),
    ("2026-12-17T10:00:00Z", "2026-12-17T11:00:00+00:00"),
    ("2026-W51-4T10:00", "20261217T110000,5+01:00"),
    ("", None),
    ("yesterday", "2026-12-17"),
    ("2026-02-30", "2026-12-17T10:00:00+24:00"),
]

VALIDATION_URLS = ["https://h.example/api/validate?x=1", "https://h.example/v1/", "  https://h/a/b  ", "", None]

STORE_LINES = (
    '{"session_id":"a","started_at":"2026-01-01T00:00:00+00:00","ended_at":"","duration_s":0,'
    '"ended_cleanly":false,"flushed":false}\n'
    "\n  not json\n[1,2]\n{}\n{\"session_id\":\"\"}\n"
    '{"session_id":"b","n":[1.5,-0.0,1e-07,NaN,Infinity,null,true,"\\u00e9\\ud83d\\ude00"],"big":123456789012345678901234567890}\r\n'
    '{"session_id":"c","ended_at":"2026-01-01T01:00:00+00:00","stale":true,"flushed":true}\n'
)


def row(session_id, **fields):
    base = {"session_id": session_id, "started_at": "2026-01-01T00:00:00+00:00", "ended_at": "",
            "duration_s": 0, "ended_cleanly": False, "flushed": False}
    base.update(fields)
    return base


class Store:
    """One usage folder of the workspace, set as the module's store while a case runs."""

    def __init__(self, rg, folder: pathlib.Path):
        self.rg = rg
        self.folder = folder
        self.file = folder / "sessions.jsonl"

    def use(self):
        self.rg._USAGE_DIR = self.folder
        self.rg._SESSIONS_FILE = self.file

    def reset(self, content=None):
        """Leave the folder holding exactly `content` (bytes or text), or nothing."""
        self.folder.mkdir(parents=True, exist_ok=True)
        for leftover in self.folder.iterdir():
            shutil.rmtree(leftover) if leftover.is_dir() else leftover.unlink()  # the runs' lock files too
        if content is not None:
            (self.file.write_bytes if isinstance(content, bytes) else self.file.write_text)(content)


def join_flush_workers(timeout=10.0):
    for thread in threading.enumerate():
        if thread.name == "velmor-usage-flush":
            thread.join(timeout)
            assert not thread.is_alive(), "flush worker did not end"


def build_cases(rg, root: pathlib.Path, service_url: str):
    """Every case, for module `rg`, with usage folders under `root` and a usage service whose
    validation address is `service_url` (answering 200)."""
    cases = []

    def add(name, call, warmup=WARMUP):
        cases.append(Case(name, call, warmup))

    def store(name):
        return Store(rg, root / name)

    # -- module functions --------------------------------------------------------------------
    add("utcnow_iso", lambda: rg._utcnow_iso())
    add("local_tz_offset", lambda: rg._local_tz_offset())
    add("usage_url", lambda: [rg._usage_url(url) for url in VALIDATION_URLS])
    add("usage_url-not-text", lambda: expect(Exception, rg._usage_url, 5))
    add("sanitize_log_text", lambda: [rg.sanitize_log_text(text) for text in TEXTS + [None]])
    add("sanitize_log_text-not-text", lambda: expect(TypeError, rg.sanitize_log_text, 5))
    add("format_panel_logs", lambda: rg.format_panel_logs(PANEL_RECORDS * 70))
    add("format_panel_logs-empty", lambda: rg.format_panel_logs([]))
    add("format_panel_logs-not-a-mapping", lambda: expect(Exception, rg.format_panel_logs, [{}, 5]))
    add("duration_s", lambda: [rg._duration_s(a, b) for a, b in ISO_PAIRS])
    add("duration_s-not-text", lambda: expect(Exception, rg._duration_s, 5, "2026-01-01"))

    def argument_errors():
        tracker = rg.UsageTracker(None)
        for call in (lambda: rg._utcnow_iso(1), lambda: rg._local_tz_offset(x=1), lambda: rg._duration_s("a"),
                     lambda: rg._usage_url("a", validate_url="b"), lambda: rg.sanitize_log_text(),
                     lambda: rg.format_panel_logs([], []), lambda: tracker._spawn_flush(),
                     lambda: tracker._flush(1, 2, 3), lambda: tracker._flush(wait=True, nope=1),
                     lambda: tracker.initialize(1), lambda: tracker.cleanup(now=True),
                     lambda: tracker._machine_id(1), lambda: rg.UsageTracker(), lambda: rg.UsageTracker(1, 2)):
            expect(TypeError, call)

    add("argument-errors", argument_errors)

    # -- construction and the switch ---------------------------------------------------------
    add("construct", lambda: rg.UsageTracker(Context()))
    add("construct-by-name", lambda: rg.UsageTracker(app_context=None))
    for label, value in (("on", True), ("off", False), ("raises", LookupError("config broken"))):
        def reload_flags(value=value):
            tracker = rg.UsageTracker(Context(enabled=value))
            if isinstance(value, Exception):
                expect(LookupError, tracker._reload_flags)
            else:
                tracker._reload_flags()
        add(f"reload_flags-{label}", reload_flags)

    # -- session records ---------------------------------------------------------------------
    def session_records():
        tracker = rg.UsageTracker(None)
        tracker._sessions = [row("old"), row("closed", ended_at="x"), {"no_id": 1}, row("s", stale=True)]
        tracker._current_session()
        tracker._close_stale_sessions()
        tracker._start_session()
        assert tracker._current_session() is tracker._sessions[-1]

    add("session-records", session_records)

    def stale_marking_error():
        tracker = rg.UsageTracker(None)
        tracker._sessions = [row("a"), 5]
        expect(Exception, tracker._close_stale_sessions)

    add("close_stale_sessions-bad-row", stale_marking_error)

    # -- the usage store ---------------------------------------------------------------------
    load_cases = {
        "missing": None,
        "good-and-bad-lines": STORE_LINES,
        "250-rows": "".join(f'{{"session_id":"r{i}","x":{i}}}\n' for i in range(250)),
        "invalid-utf8": b'{"session_id":"a"}\n\xff\xfe\n',
        "bom": b'\xef\xbb\xbf{"session_id":"a"}\n{"session_id":"b"}\n',
    }
    for label, content in load_cases.items():
        folder = store(f"load-{label}")
        folder.reset(content)

        def load(folder=folder):
            folder.use()
            rg.UsageTracker(None)._load_store()  # lines that are not UTF-8 are skipped

        add(f"load_store-{label}", load)

    deep = store("load-deep-nesting")
    deep.reset('{"session_id":"a","x":' + "[" * 50000 + "]" * 50000 + '}\n{"session_id":"b"}\n')

    def load_deep():
        deep.use()
        with contextlib.suppress(RecursionError):  # the host's own reader gives up the same way
            rg.UsageTracker(None)._load_store()

    add("load_store-deep-nesting", load_deep)

    unreadable = store("load-unreadable")
    unreadable.reset()
    unreadable.file.mkdir()

    def load_unreadable():
        unreadable.use()
        with contextlib.suppress(OSError):  # read errors are to be absorbed; test_store_robustness holds that
            rg.UsageTracker(None)._load_store()

    add("load_store-read-error", load_unreadable)

    persisted = store("persist")
    rows = [row(f"p{i}", log_text="\u00e9\U0001f600\x00\x7f\"\\/" * 5, n=[1.5, float("nan"), 10**30]) for i in range(230)]

    def persist():
        persisted.use()
        tracker = rg.UsageTracker(None)
        tracker._sessions = list(rows)
        tracker._persist()
        tracker._persist_unlocked()

    add("persist", persist)

    blocked = store("persist-blocked")
    blocked.folder.parent.mkdir(parents=True, exist_ok=True)
    blocked.folder.write_text("a plain file where the usage folder should be")

    def persist_os_error():
        blocked.use()
        tracker = rg.UsageTracker(None)
        tracker._sessions = [row("a")]
        tracker._persist()

    add("persist-os-error", persist_os_error)

    unserialisable = store("persist-unserialisable")

    def persist_unserialisable():
        unserialisable.use()
        tracker = rg.UsageTracker(None)
        tracker._sessions = [row("a", bad=object())]
        expect(TypeError, tracker._persist)
        assert not tracker._lock.locked()

    add("persist-unserialisable", persist_unserialisable)

    # -- panel capture -----------------------------------------------------------------------
    for label, context in (("no-context", None), ("records", Context(records=PANEL_RECORDS * 10)),
                           ("none", Context(records=None)), ("raises", Context(records=RuntimeError("panel")))):
        add(f"capture_logs-{label}", lambda context=context: rg.UsageTracker(context)._capture_logs())

    # -- host service look-ups (fallbacks) ---------------------------------------------------
    def static_lookups():
        rg.UsageTracker._machine_id()
        rg.UsageTracker._token_fields()
        rg.UsageTracker._app_version()
        rg.UsageTracker._endpoint()

    add("host-lookups", lambda: _with_services(service_url, static_lookups))
    add("host-lookups-missing", lambda: _without_services(static_lookups))

    # -- flushes -----------------------------------------------------------------------------
    flush_store = store("flush")

    def flush_with(url, key=host_fakes.API_KEY, encrypt=host_fakes.encrypt_payload, pending=True, wait=True):
        def call():
            flush_store.use()
            tracker = rg.UsageTracker(None)
            tracker._sessions = [row("f1", log_text="x" * 100), row("f2", flushed=pending is False)]
            with host_fakes.host_services(url, key, encrypt):
                tracker._flush(2.0, wait)
        return call

    add("flush-accepted", flush_with(service_url), EXCHANGE_WARMUP)
    add("flush-no-pending", flush_with(service_url, pending=False))
    add("flush-no-key", flush_with(service_url, key=""))
    add("flush-encrypt-raises", flush_with(service_url, encrypt=host_fakes.failing_encrypt_payload))
    add("flush-refused", flush_with(service_url.replace("/api/validate", "/refuse/api/validate")), EXCHANGE_WARMUP)
    add("flush-unreachable", flush_with("http://127.0.0.1:9/api/validate"), EXCHANGE_WARMUP)
    add("flush-lock-held", _flush_lock_held(rg))

    def spawn_flush():
        flush_store.use()
        tracker = rg.UsageTracker(None)
        tracker._sessions = [row("s1")]
        with host_fakes.host_services(service_url):
            tracker._spawn_flush(2.0)
            join_flush_workers()

    add("spawn_flush", spawn_flush, EXCHANGE_WARMUP)

    # -- lifecycle ---------------------------------------------------------------------------
    for label, content in (("no-store", None), ("with-store", STORE_LINES)):
        for enabled in (False, True):
            folder = store(f"life-{label}-{enabled}")

            def lifecycle(folder=folder, content=content, enabled=enabled):
                folder.reset(content)
                folder.use()
                tracker = rg.UsageTracker(Context(enabled=enabled, records=PANEL_RECORDS))
                with host_fakes.host_services(service_url):
                    assert tracker.initialize() is True
                    join_flush_workers()
                    tracker.cleanup()

            add(f"initialize-cleanup-{label}-{'on' if enabled else 'off'}", lifecycle, EXCHANGE_WARMUP)

    def initialize_fails():
        blocked.use()
        tracker = rg.UsageTracker(Context(enabled=True))
        assert tracker.initialize() is True
        tracker.cleanup()

    add("initialize-fails-cleanup", initialize_fails)

    def cleanup_fails():
        folder = store("cleanup-fails")
        folder.use()
        tracker = rg.UsageTracker(Context(enabled=True, records=[5]))
        tracker._current_id = "x"
        tracker._sessions = [row("x")]
        tracker.cleanup()
        assert not tracker._lock.locked()

    add("cleanup-guarded-error", cleanup_fails)
    return cases


def _with_services(url, fn):
    with host_fakes.host_services(url):
        fn()


def _without_services(fn):
    with host_fakes.host_modules_as(dict.fromkeys(host_fakes.HOST_MODULES)):  # a failed import, each time
        fn()


def _flush_lock_held(rg):
    def call():
        tracker = rg.UsageTracker(None)
        tracker._sessions = [row("a")]
        with tracker._flush_lock:
            tracker._flush(1.0, False)

    return call
