"""Threads under stress, against the stand-in usage service made slow: many trackers in one
process (each from its own instance of the module, with its own store), flushes started from
several threads at once, and cleanup racing the start-up flush. Every wait is bounded; at the
end no row is lost, and every row marked flushed was accepted by the service in exactly the
state it holds."""

import importlib
import importlib.util
import json
import random
import threading

import pytest

import summary

rg = importlib.import_module("velmor.core.running_guard")

TRACKERS = 6
FLUSH_THREADS = 4
FLUSHES_PER_THREAD = 4
RACES = 100
JOIN_TIMEOUT_S = 60


def fresh_module(home):
    """A new instance of the module (multi-phase initialisation gives each its own state), with
    its store under `home`."""
    spec = importlib.util.find_spec("velmor.core.running_guard")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module._USAGE_DIR = home / ".velmor" / "usage"
    module._SESSIONS_FILE = module._USAGE_DIR / "sessions.jsonl"
    return module


def sent_form(row):
    """The fields of a row that a report carries, as the report carries them."""
    entry = {key: row.get(key, "") for key in ("session_id", "started_at", "ended_at")}
    entry["duration_s"] = int(row.get("duration_s") or 0)
    entry["ended_cleanly"] = bool(row.get("ended_cleanly"))
    if row.get("log_text"):
        entry["log_text"] = str(row["log_text"])[:48000]
    return entry


def accepted_states(service):
    """session_id -> every state of that row the service accepted, oldest first."""
    states = {}
    for report in service.reports:
        for entry in report["sessions"]:
            states.setdefault(entry["session_id"], []).append(entry)
    return states


def assert_flushed_rows_were_accepted(tracker, service):
    accepted = accepted_states(service)
    for row in tracker._sessions:
        if row.get("flushed"):
            seen = accepted.get(row["session_id"], [])
            assert seen and seen[-1] == sent_form(row), (
                f"row {row['session_id']} marked flushed, but the service last accepted "
                f"{seen[-1] if seen else 'nothing'} for it, not {sent_form(row)}")


def stored_rows(module):
    text = module._SESSIONS_FILE.read_text(encoding="ascii")
    return [json.loads(line) for line in text.splitlines()]


def join_all(threads):
    for thread in threads:
        thread.join(JOIN_TIMEOUT_S)
    stuck = [thread.name for thread in threads if thread.is_alive()]
    assert not stuck, f"threads still running (deadlock?): {stuck}"


def join_flush_workers():
    join_all([t for t in threading.enumerate() if t.name == "velmor-usage-flush"])


@pytest.fixture
def app_factory(make_app):
    return make_app


@pytest.mark.reliability
def test_many_trackers_flushing_from_many_threads(app_factory, usage_service, tmp_path):
    usage_service.delay_s = 0.05
    trackers = []
    for index in range(TRACKERS):
        module = fresh_module(tmp_path / f"home{index}")
        app = app_factory(telemetry=True)
        trackers.append((module, module.UsageTracker(app.context)))
    for _, tracker in trackers:
        assert tracker.initialize() is True

    errors = []

    def hammer(tracker, seed):
        chooser = random.Random(seed)
        try:
            for _ in range(FLUSHES_PER_THREAD):
                if chooser.random() < 0.5:
                    tracker._flush(2.0, True)
                else:
                    tracker._flush()
        except BaseException as error:  # reported below; a thread must not die silently
            errors.append(error)

    threads = [threading.Thread(target=hammer, args=(tracker, n * 100 + k), name=f"hammer-{n}-{k}")
               for n, (_, tracker) in enumerate(trackers) for k in range(FLUSH_THREADS)]
    for thread in threads:
        thread.start()
    closers = [threading.Thread(target=tracker.cleanup, name=f"cleanup-{n}") for n, (_, tracker) in enumerate(trackers)]
    for closer in closers:
        closer.start()
    join_all(threads + closers)
    join_flush_workers()
    assert not errors, errors

    for module, tracker in trackers:
        assert not tracker._lock.locked() and not tracker._flush_lock.locked()
        current = tracker._current_session()
        assert current["ended_cleanly"] is True and current["flushed"] is True, current
        assert stored_rows(module) == tracker._sessions
        assert_flushed_rows_were_accepted(tracker, usage_service)
    summary.report(f"{TRACKERS} trackers x {FLUSH_THREADS} threads x {FLUSHES_PER_THREAD} flushes + cleanup: "
                   f"{len(usage_service.requests)} requests, no deadlock, every flushed row accepted as stored")


@pytest.mark.reliability
def test_cleanup_racing_the_startup_flush(app_factory, usage_service, tmp_path):
    module = fresh_module(tmp_path / "home")
    chooser = random.Random(3)
    lost = []
    for race in range(RACES):
        usage_service.delay_s = chooser.choice([0.0, 0.005, 0.02, 0.05])
        app = app_factory(telemetry=True)
        tracker = module.UsageTracker(app.context)
        assert tracker.initialize() is True
        if chooser.random() < 0.5:
            threading.Event().wait(chooser.uniform(0, 0.03))
        closer = threading.Thread(target=tracker.cleanup, name=f"cleanup-{race}")
        closer.start()
        join_all([closer])
        join_flush_workers()
        current = tracker._current_session()
        assert current["ended_cleanly"] is True
        assert_flushed_rows_were_accepted(tracker, usage_service)
        if not current["flushed"]:
            lost.append(race)
        assert stored_rows(module) == tracker._sessions[-200:]
    assert not lost, f"closed rows left unsent after a successful shutdown flush in races {lost}"
    summary.report(f"{RACES} cleanup-vs-start-up-flush races: every closed row accepted in its final state")


@pytest.mark.reliability
def test_trackers_sharing_one_store_never_tear_it(tmp_path):
    """Four trackers of one process writing one store at once: every read finds each writer's
    rows as one of its generations, whole."""
    module = fresh_module(tmp_path / "home")
    stop = threading.Event()
    errors = []

    def writer(tag):
        tracker = module.UsageTracker(None)
        try:
            for generation in range(10_000):
                if stop.is_set():
                    return
                tracker._sessions = [{"session_id": f"{tag}{generation}-{i}", "log_text": tag * 3000}
                                     for i in range(1 + generation % 7)]
                tracker._persist()
        except BaseException as error:
            errors.append(error)

    writers = [threading.Thread(target=writer, args=(tag,), name=f"writer-{tag}") for tag in "abcd"]
    for thread in writers:
        thread.start()
    torn = reads = 0
    deadline = threading.Event()
    timer = threading.Timer(3.0, deadline.set)
    timer.start()
    while not deadline.is_set() and any(thread.is_alive() for thread in writers):
        try:
            text = module._SESSIONS_FILE.read_text(encoding="ascii")
        except FileNotFoundError:
            continue
        reads += 1
        try:
            rows = [json.loads(line) for line in text.splitlines()]
            # The writers merge each other's rows in: each writer's rows are one generation, whole.
            generations = {}
            for row in rows:
                generations.setdefault(row["session_id"][0], set()).add(row["session_id"].split("-")[0])
            whole = text.endswith("\n") and all(len(g) == 1 for g in generations.values()) and all(
                sorted(r["session_id"] for r in rows if r["session_id"][0] == tag)
                == sorted(f"{gen}-{i}" for i in range(1 + int(gen[1:]) % 7))
                for tag, (gen,) in generations.items())
        except ValueError:
            whole = False
        torn += not whole
    stop.set()
    timer.cancel()
    join_all(writers)
    assert not errors, errors
    assert torn == 0, f"{torn} of {reads} reads found a torn or mixed store"
