"""One usage store shared by several trackers (copies of the application, or trackers in one
process): every write merges what others stored since, start-up marks only crashed runs stale,
and file states that once stopped tracking for good recover at the next run."""

from __future__ import annotations

import importlib
import json
import logging
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading

import pytest

from usage_store_support import StoreUnderTest, host_dumps
from velmor.core import running_guard

MODULE = "velmor.core.running_guard"
INIT_FAILED = "UsageTracker initialize failed; continuing without telemetry"


def lines_of(rows):
    return "".join(host_dumps(r) + "\n" for r in rows).encode("ascii")


def open_row(i, **more):
    return {"session_id": i, "started_at": "2026-01-01T00:00:00+00:00", "ended_at": "", "duration_s": 0,
            "ended_cleanly": False, "flushed": False, **more}


def closed_row(i, **more):
    return {**open_row(i), "ended_at": "2026-01-01T00:05:00+00:00", "ended_cleanly": True, "duration_s": 300,
            "log_text": "", **more}


def stale_row(i, **more):
    return {**open_row(i), "stale": True, **more}


@pytest.fixture
def store(tmp_path, monkeypatch):
    return StoreUnderTest(tmp_path, monkeypatch)


def replace_store(store, rows):
    """Another process writes the store: a new file renamed over it."""
    other = store.dir / "other.jsonl"
    other.write_bytes(lines_of(rows))
    os.replace(other, store.path)


# (stored when this tracker loaded, this tracker's rows at its write, stored meanwhile by
# another process, this tracker's own run id, the store after the write)
MERGES = {
    "rows another copy added are kept": (
        [open_row("a")], [open_row("a"), open_row("mine")], [open_row("a"), open_row("x")], "mine",
        [open_row("a"), open_row("x"), open_row("mine")]),
    "a close made there is kept": (
        [open_row("a")], [open_row("a"), open_row("mine")], [closed_row("a")], "mine",
        [closed_row("a"), open_row("mine")]),
    "stale marked here is kept": (
        [open_row("a")], [stale_row("a")], [open_row("a"), open_row("x")], "",
        [stale_row("a"), open_row("x")]),
    "a closed row never goes back to stale": (
        [open_row("a")], [stale_row("a")], [closed_row("a")], "", [closed_row("a")]),
    "nor to open": (
        [closed_row("a")], [open_row("a")], [closed_row("a", flushed=True)], "", [closed_row("a", flushed=True)]),
    "this run's own row in its own state": (
        [open_row("mine")], [closed_row("mine")], [stale_row("mine")], "mine", [closed_row("mine")]),
    "flushed there in the same state stays flushed": (
        [stale_row("a")], [stale_row("a")], [stale_row("a", flushed=True)], "", [stale_row("a", flushed=True)]),
    "both marked it stale, one had it accepted": (
        [open_row("a")], [stale_row("a")], [stale_row("a", flushed=True)], "", [stale_row("a", flushed=True)]),
    "flushed here in an older state: the newer state stays pending": (
        [open_row("a")], [open_row("a", flushed=True)], [closed_row("a")], "", [closed_row("a")]),
    "accepted here, unchanged there": (
        [closed_row("a")], [closed_row("a", flushed=True)], [closed_row("a"), open_row("x")], "",
        [closed_row("a", flushed=True), open_row("x")]),
    "a row trimmed there and unchanged here stays gone": (
        [open_row("old"), closed_row("a")], [open_row("old"), closed_row("a"), open_row("mine")], [closed_row("a")],
        "mine", [closed_row("a"), open_row("mine")]),
    "a row trimmed there but changed here is kept in its place": (
        [open_row("old"), closed_row("a")], [stale_row("old"), closed_row("a")], [closed_row("a")], "",
        [stale_row("old"), closed_row("a")]),
    "a row dropped here and unchanged there stays dropped": (
        [closed_row("a"), closed_row("b")], [closed_row("b")], [closed_row("a"), closed_row("b"), open_row("x")], "",
        [closed_row("b"), open_row("x")]),
    "two rows with one id pair up in order": (
        [open_row("d", n=1), open_row("d", n=2)], [open_row("d", n=1), stale_row("d", n=2)],
        [closed_row("d", n=1), open_row("d", n=2)], "", [closed_row("d", n=1), stale_row("d", n=2)]),
}


@pytest.mark.parametrize("loaded, mine, theirs, own, expected", MERGES.values(), ids=MERGES.keys())
def test_a_write_merges_what_another_copy_stored(store, loaded, mine, theirs, own, expected):
    store.load_bytes(lines_of(loaded))
    store.tracker._current_id = own
    store.tracker._sessions[:] = mine
    replace_store(store, theirs)
    held = store.tracker._sessions
    store.tracker._persist()
    assert store.path.read_bytes() == lines_of(expected)
    assert store.tracker._sessions is held and held == expected, "_sessions holds the merged rows"
    # Written and now known: the next write reads nothing new and changes nothing.
    store.tracker._persist()
    assert store.path.read_bytes() == lines_of(expected)


def test_an_unchanged_store_is_written_from_memory_alone(store):
    store.load_bytes(lines_of([open_row("a")]))
    store.tracker._sessions.append(open_row("b"))
    store.tracker._persist()
    store.tracker._sessions[:] = [closed_row("c")]
    assert store.persist(store.tracker._sessions) == lines_of([closed_row("c")])


def test_trackers_in_one_process_keep_each_others_runs(make_app, usage_service, tmp_home):
    apps = [make_app(tracker=True, telemetry=False) for _ in range(3)]
    for app in apps:
        assert app.tracker.initialize() is True
    ids = [app.tracker._current_id for app in apps]
    for app in reversed(apps):  # the last started quits first; none was taken for a crash
        app.tracker.cleanup()
    rows = [json.loads(line) for line in importlib.import_module(MODULE)._SESSIONS_FILE.read_text().splitlines()]
    assert [r["session_id"] for r in rows] == ids
    assert all(r["ended_cleanly"] is True and "stale" not in r for r in rows)
    assert not any((tmp_home / ".velmor" / "usage" / "running").iterdir()), "every run's lock file is gone"


def test_a_copy_left_open_while_others_start_and_quit(make_app, usage_service, tmp_home):
    """The first copy stays open while five others run one after the other; all six runs are
    recorded closed, and the crash of a seventh is found by the next start."""
    first = make_app(tracker=True, telemetry=False).tracker
    first.initialize()
    others = []
    for _ in range(5):
        other = make_app(tracker=True, telemetry=False).tracker
        other.initialize()
        other.cleanup()
        others.append(other._current_id)
    crashed = make_app(tracker=True, telemetry=False).tracker
    crashed.initialize()
    crashed._run_lock = None  # its process dies: the OS lets its lock go
    first.cleanup()
    later = make_app(tracker=True, telemetry=False).tracker
    later.initialize()
    later.cleanup()
    rows = {r["session_id"]: r for r in
            map(json.loads, importlib.import_module(MODULE)._SESSIONS_FILE.read_text().splitlines())}
    for run in [first._current_id, *others, later._current_id]:
        assert rows[run]["ended_cleanly"] is True and "stale" not in rows[run]
    assert rows[crashed._current_id]["stale"] is True


def test_lock_files_of_ended_runs_are_swept_at_start_up(make_app, usage_service, tmp_home):
    app = make_app(tracker=True, telemetry=False)
    running = importlib.import_module(MODULE)._USAGE_DIR / "running"
    running.mkdir(parents=True)
    ended = running / "0b7e3c1a-0000-4000-8000-000000000001.lock"  # its process died before its row was stored
    ended.write_text("")
    other = running / "notes.txt"
    other.write_text("not ours")
    app.tracker.initialize()
    live = running / f"{app.tracker._current_id}.lock"
    assert sorted(running.iterdir()) == sorted([live, other])
    app.tracker.cleanup()
    assert list(running.iterdir()) == [other]


def test_a_flush_of_another_copy_is_not_undone(make_app, usage_service, tmp_home):
    """Copy B's start-up flush sends and marks A's open row; A's later write keeps B's rows and
    marks; A's close is sent by its own shutdown flush."""
    a_app = make_app(tracker=True, telemetry=False)
    a = a_app.tracker
    a.initialize()
    b = make_app(tracker=True).tracker
    b.initialize()
    for thread in threading.enumerate():
        if thread.name == "velmor-usage-flush":
            thread.join(10)
    module = importlib.import_module(MODULE)
    stored = {r["session_id"]: r for r in map(json.loads, module._SESSIONS_FILE.read_text().splitlines())}
    assert stored[a._current_id]["flushed"] is True and stored[b._current_id]["flushed"] is True
    a._persist()
    stored = {r["session_id"]: r for r in map(json.loads, module._SESSIONS_FILE.read_text().splitlines())}
    assert stored[b._current_id]["flushed"] is True and b._current_id in [r["session_id"] for r in a._sessions]
    b.cleanup()
    a_app.set_telemetry(True)
    a.cleanup()
    stored = {r["session_id"]: r for r in map(json.loads, module._SESSIONS_FILE.read_text().splitlines())}
    assert all(r["ended_cleanly"] is True and r["flushed"] is True for r in stored.values())
    sent = [e["session_id"] for report in usage_service.reports for e in report["sessions"] if e["ended_cleanly"]]
    assert sorted(sent) == sorted([a._current_id, b._current_id])


# -- file states that once stopped tracking ---------------------------------------------------


def store_lines(module):
    return [json.loads(line) for line in module._SESSIONS_FILE.read_text().splitlines()]


def two_normal_runs(make_app):
    ids = []
    for _ in range(2):
        app = make_app(tracker=True, telemetry=False)
        assert app.tracker.initialize() is True
        app.tracker.cleanup()
        ids.append(app.tracker._current_id)
    return ids


@pytest.mark.parametrize("kind", ["fifo", "device", "folder"])
def test_a_store_that_is_no_regular_file_fails_without_waiting_and_is_left_alone(make_app, usage_service, caplog,
                                                                                   tmp_home, kind):
    app = make_app(tracker=True, telemetry=False)
    module = importlib.import_module(MODULE)
    module._USAGE_DIR.mkdir(parents=True)
    if kind == "fifo":
        os.mkfifo(module._SESSIONS_FILE)
    elif kind == "device":
        module._SESSIONS_FILE.symlink_to("/dev/full")
    else:
        module._SESSIONS_FILE.mkdir()
    caplog.set_level(logging.DEBUG, logger=MODULE)
    assert app.tracker.initialize() is True  # returns: a FIFO would block a plain open
    [record] = [r for r in caplog.records if r.name == MODULE and r.levelno > logging.INFO]
    assert record.getMessage() == INIT_FAILED and isinstance(record.exc_info[1], OSError)
    app.tracker.cleanup()
    if kind == "device":
        assert module._SESSIONS_FILE.is_symlink() and os.readlink(module._SESSIONS_FILE) == "/dev/full"
    else:
        assert module._SESSIONS_FILE.is_fifo() if kind == "fifo" else module._SESSIONS_FILE.is_dir()
    # Once the path is a file again, runs are recorded as ever.
    if kind == "folder":
        module._SESSIONS_FILE.rmdir()
    else:
        module._SESSIONS_FILE.unlink()
    ids = two_normal_runs(make_app)
    assert [r["session_id"] for r in store_lines(module)] == ids


def test_a_write_that_finds_a_fifo_in_place_keeps_it(store, caplog):
    store.persist([open_row("a")])
    store.path.unlink()
    os.mkfifo(store.path)
    caplog.set_level(logging.DEBUG, logger=MODULE)
    store.tracker._sessions = [open_row("a"), open_row("b")]
    store.tracker._persist()
    [record] = caplog.records
    assert record.getMessage().startswith("Could not persist usage store: ") and "Not a regular file" in record.getMessage()
    assert store.path.is_fifo()


def test_a_symlinked_store_keeps_its_link_and_its_target_is_updated(make_app, usage_service, tmp_home, tmp_path):
    make_app(tracker=True, telemetry=False)
    module = importlib.import_module(MODULE)
    module._USAGE_DIR.mkdir(parents=True)
    target = tmp_path / "elsewhere" / "kept.jsonl"
    target.parent.mkdir()
    target.write_bytes(lines_of([closed_row("old")]))
    module._SESSIONS_FILE.symlink_to(target)
    ids = two_normal_runs(make_app)
    assert module._SESSIONS_FILE.is_symlink() and module._SESSIONS_FILE.resolve() == target
    assert [r["session_id"] for r in store_lines(module)] == ["old", *ids]
    assert [r["session_id"] for r in map(json.loads, target.read_text().splitlines())] == ["old", *ids]


def test_a_leading_byte_order_mark_loses_no_row(make_app, usage_service, tmp_home):
    make_app(tracker=True, telemetry=False)
    module = importlib.import_module(MODULE)
    module._USAGE_DIR.mkdir(parents=True)
    module._SESSIONS_FILE.write_bytes(b"\xef\xbb\xbf" + lines_of([closed_row("first"), closed_row("second")]))
    ids = two_normal_runs(make_app)
    assert [r["session_id"] for r in store_lines(module)] == ["first", "second", *ids]




def test_a_temporary_file_that_cannot_be_opened_but_can_be_removed_is_made_afresh(store, caplog, request,
                                                                                  monkeypatch):
    store.persist([open_row("a")])
    caplog.set_level(logging.DEBUG, logger=MODULE)
    if os.getuid() != 0:
        store.tmp.write_text("left by a run with other rights")
        store.tmp.chmod(0o400)
        assert store.persist([open_row("a"), open_row("b")]) == lines_of([open_row("a"), open_row("b")])
        assert caplog.records == []
        return
    # As root every file opens: let a user who owns the folder, but not sessions.tmp, write.
    uid = 54321
    folder = pathlib.Path(tempfile.mkdtemp())
    request.addfinalizer(lambda: shutil.rmtree(folder))
    folder.chmod(0o755)
    store.dir.rename(folder / "usage")
    store = StoreUnderTest(folder, monkeypatch)
    os.chown(store.dir, uid, uid)
    store.tmp.write_text("left by root")
    store.tmp.chmod(0o600)
    script = (
        "import os, sys, logging, json, pathlib, threading, shutil\n"
        "folder = pathlib.Path(sys.argv[1])\n"
        "from velmor.core import running_guard as rg\n"
        "rg._USAGE_DIR, rg._SESSIONS_FILE = folder, folder / 'sessions.jsonl'\n"
        "logging.basicConfig(level=logging.DEBUG, format='%(message)s')\n"
        "t = rg.UsageTracker(None)\n"
        "t._load_store()\n"
        "os.setgid(int(sys.argv[2])); os.setuid(int(sys.argv[2]))\n"
        "try:\n    open(folder / 'sessions.tmp', 'a')\nexcept PermissionError:\n    print('refused')\n"
        "t._sessions.append({'session_id': 'b'})\n"
        "t._persist()\n"
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    result = subprocess.run([sys.executable, "-c", script, str(store.dir), str(uid)], capture_output=True, text=True,
                            env=env, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "refused\n" and result.stderr == ""
    assert store.path.read_bytes() == lines_of([open_row("a"), {"session_id": "b"}])
