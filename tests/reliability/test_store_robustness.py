"""Store inputs that once broke or could break the reader (cheap; part of the normal suite):
each must load like the host's own reader, without an error escaping or the process dying."""

import importlib
import logging

import pytest


rg = importlib.import_module("velmor.core.running_guard")


@pytest.fixture
def store_file(tmp_path, monkeypatch, caplog):
    folder = tmp_path / "usage"
    folder.mkdir()
    monkeypatch.setattr(rg, "_USAGE_DIR", folder)
    monkeypatch.setattr(rg, "_SESSIONS_FILE", folder / "sessions.jsonl")
    caplog.set_level(logging.DEBUG, logger=rg.log.name)
    return folder / "sessions.jsonl"


def test_store_that_cannot_be_read_raises_with_sessions_empty(store_file, caplog):
    # A store that exists but cannot be read must not pass for an empty one: start-up would
    # then replace the earlier runs' rows. The error reaches the caller instead.
    store_file.mkdir()
    tracker = rg.UsageTracker(None)
    tracker._sessions = [{"session_id": "old"}]
    with pytest.raises(IsADirectoryError):
        tracker._load_store()
    assert tracker._sessions == [] and caplog.records == []


@pytest.mark.parametrize("depth", [5_000, 100_000])
def test_deeply_nested_line_is_skipped_without_crashing(store_file, depth):
    store_file.write_text('{"session_id":"deep","x":' + "[" * depth + "]" * depth + '}\n{"session_id":"next"}\n')
    tracker = rg.UsageTracker(None)
    tracker._load_store()
    assert [row["session_id"] for row in tracker._sessions] == ["next"]
