"""Crash safety of the usage store: a child rewriting the store is killed with SIGKILL at
random moments; after every kill the store reads back whole (the old content or one complete
new generation, never a torn or mixed file) and a later start-up succeeds."""

import importlib
import json
import logging
import pathlib
import random
import select
import signal
import subprocess
import sys
import time

import pytest

import store_generations
import summary

rg = importlib.import_module("velmor.core.running_guard")
CHILD = pathlib.Path(__file__).with_name("store_writer_child.py")
KILLS = 200
MAX_DELAY_S = 0.03
TELEMETRY_OFF = "Usage tracking disabled ([Telemetry] enabled=false)"


class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def store(tmp_path, monkeypatch):
    folder = tmp_path / "usage"
    monkeypatch.setattr(rg, "_USAGE_DIR", folder)
    monkeypatch.setattr(rg, "_SESSIONS_FILE", folder / "sessions.jsonl")
    records = Records()
    rg.log.addHandler(records)
    monkeypatch.setattr(rg.log, "level", logging.DEBUG)
    yield folder, records
    rg.log.removeHandler(records)


def read_whole(file):
    """The rows of the store file, requiring every line whole and the file ending a line."""
    data = file.read_bytes()
    if not data:
        return []
    text = data.decode("ascii")  # the writer escapes everything outside printable ASCII
    assert text.endswith("\n"), f"store ends inside a line: ...{text[-80:]!r}"
    return [json.loads(line) for line in text[:-1].split("\n")]


def write_rows(file, rows):
    file.parent.mkdir(parents=True, exist_ok=True)
    file.write_text("".join(json.dumps(row, separators=(",", ":")) + "\n" for row in rows))


def start_child(mode, folder, generation):
    child = subprocess.Popen([sys.executable, str(CHILD), mode, str(folder), str(generation)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    ready, _, _ = select.select([child.stdout], [], [], 60)
    line = child.stdout.readline() if ready else ""
    if line != "ready\n":
        child.kill()
        pytest.fail(f"child did not start: {line!r} {child.communicate(timeout=30)[1]}")
    return child


def kill_at_random(child, rng):
    time.sleep(rng.uniform(0, MAX_DELAY_S))
    child.send_signal(signal.SIGKILL)
    child.communicate(timeout=30)
    assert child.returncode == -signal.SIGKILL, "child ended before it was killed"


def assert_loads_and_starts(folder, records, stored):
    """The module reads the store as it stands, and a start-up over it succeeds."""
    loader = rg.UsageTracker(None)
    loader._load_store()
    assert loader._sessions == stored
    tracker = rg.UsageTracker(store_generations.Context(store_generations.Panel(0)))
    records.records.clear()
    assert tracker.initialize() is True
    messages = [r.getMessage() for r in records.records]
    assert set(messages) <= {TELEMETRY_OFF}, messages
    assert tracker._sessions[:-1] == store_generations.marked_stale(stored)
    assert read_whole(folder / "sessions.jsonl") == tracker._sessions


@pytest.mark.reliability
def test_kill_while_persisting(store):
    folder, records = store
    file = folder / "sessions.jsonl"
    rng = random.Random(7)
    kept_old = tmp_left = 0
    previous = None
    for kill in range(KILLS):
        first = (kill + 1) * 1_000_000
        kill_at_random(start_child("persist", folder, first), rng)
        tmp_left += (folder / "sessions.tmp").exists()
        stored = read_whole(file)
        if stored == previous:
            kept_old += 1
        else:
            generation = store_generations.generation_of(stored)
            assert generation is not None and generation >= first, f"kill {kill}: unexpected rows"
            assert stored == store_generations.rows(generation), f"kill {kill}: generation {generation} torn"
        assert_loads_and_starts(folder, records, stored)
        previous = read_whole(file)
    summary.report(f"{KILLS} kills while persisting: all whole ({kept_old} old content, "
                   f"{tmp_left} with sessions.tmp left behind)")


@pytest.mark.reliability
def test_kill_during_cleanup(store):
    folder, records = store
    file = folder / "sessions.jsonl"
    rng = random.Random(11)
    baseline = store_generations.rows(5)
    tmp_left = 0
    for kill in range(KILLS):
        write_rows(file, baseline)
        kill_at_random(start_child("cleanup", folder, kill * 1000), rng)
        tmp_left += (folder / "sessions.tmp").exists()
        stored = read_whole(file)
        assert stored[:-1] == store_generations.marked_stale(baseline), f"kill {kill}: earlier rows changed"
        closed = stored[-1]
        assert list(closed) == ["session_id", "started_at", "ended_at", "duration_s", "ended_cleanly", "flushed",
                                "log_text"]
        assert closed["ended_at"] and closed["ended_cleanly"] is True and closed["flushed"] is False
        generation = store_generations.panel_generation_of(closed["log_text"])
        assert generation is not None and generation >= kill * 1000
        assert closed["log_text"] == rg.format_panel_logs(store_generations.panel_records(generation))
        assert_loads_and_starts(folder, records, stored)
    summary.report(f"{KILLS} kills during cleanup: all whole ({tmp_left} with sessions.tmp left behind)")


@pytest.mark.reliability
def test_processes_sharing_one_store_never_tear_it(tmp_path):
    """Two copies of the application writing one store at once: every read finds each writer's
    rows as one of its generations, whole (the writers merge each other's rows in)."""
    folder = tmp_path / "usage"
    file = folder / "sessions.jsonl"
    firsts = (1_000_000, 2_000_000)
    children = [start_child("persist", folder, first) for first in firsts]
    seen = set()
    reads = 0
    try:
        deadline = time.monotonic() + 3.0
        while time.monotonic() < deadline:
            stored = read_whole(file)
            for writer in {int(row["session_id"][1:].split("-")[0]) // 1_000_000 for row in stored}:
                own = [row for row in stored if int(row["session_id"][1:].split("-")[0]) // 1_000_000 == writer]
                generation = store_generations.generation_of(own)
                assert generation is not None and own == store_generations.rows(generation), f"read {reads}: torn"
                seen.add(writer)
            reads += 1
    finally:
        for child in children:
            child.kill()
            child.communicate(timeout=30)
    assert seen == {1, 2}, f"only writers {seen} were seen in {reads} reads"
    summary.report(f"2 processes writing one store: {reads} reads, all whole")


def test_leftover_tmp_from_a_crash_is_harmless(store):
    folder, records = store
    file = folder / "sessions.jsonl"
    baseline = store_generations.rows(3)
    write_rows(file, baseline)
    (folder / "sessions.tmp").write_text('{"session_id":"torn","log_text":"abc')
    tracker = rg.UsageTracker(store_generations.Context(store_generations.Panel(1)))
    assert tracker.initialize() is True
    assert {r.getMessage() for r in records.records} <= {TELEMETRY_OFF}
    assert tracker._sessions[:-1] == store_generations.marked_stale(baseline)
    assert read_whole(file) == tracker._sessions
    assert not (folder / "sessions.tmp").exists() or "torn" not in (folder / "sessions.tmp").read_text()
