"""Shared helpers for the usage store and JSON codec tests: a tracker whose store lives in a
temporary folder, and the host's own way of reading a store, used as the oracle."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

import pytest

from velmor.core import running_guard


class StoreUnderTest:
    """A tracker with `_USAGE_DIR` and `_SESSIONS_FILE` pointed into a temporary folder."""

    def __init__(self, folder: Path, monkeypatch: Any) -> None:
        self.dir = folder / "usage"
        self.path = self.dir / "sessions.jsonl"
        self.tmp = self.dir / "sessions.tmp"
        monkeypatch.setattr(running_guard, "_USAGE_DIR", self.dir)
        monkeypatch.setattr(running_guard, "_SESSIONS_FILE", self.path)
        self.tracker = running_guard.UsageTracker(None)

    def load_bytes(self, data: bytes) -> list:
        """Writes `data` as the store file and returns what `_load_store` makes of it."""
        self.dir.mkdir(parents=True, exist_ok=True)
        self.path.write_bytes(data)
        self.tracker._load_store()
        return self.tracker._sessions

    def persist(self, rows: list) -> bytes:
        """Runs `_persist` over `rows` and returns the store file's bytes."""
        self.tracker._sessions = rows
        self.tracker._persist()
        return self.path.read_bytes()


def host_line(line: str) -> Any:
    """json.loads on one stripped store line; None when the host refuses it."""
    try:
        return json.loads(line)
    except (ValueError, RecursionError):
        return None


def host_load(text: str, max_stored: int = 200) -> list:
    """The rows the host's json, str.splitlines and str.strip make of a store text (decoded
    with surrogateescape, so a line holding bytes that are not UTF-8 shows them as lone
    surrogates and is skipped); a leading byte-order mark is no part of the first line."""
    rows = []
    for line in text.removeprefix("\ufeff").splitlines():
        if any("\udc80" <= char <= "\udcff" for char in line):
            continue
        line = line.strip()
        if not line:
            continue
        row = host_line(line)
        if isinstance(row, dict) and row.get("session_id"):
            rows.append(row)
    return rows[-max_stored:]


def host_dumps(value: Any) -> str:
    return json.dumps(value, separators=(",", ":"))


def canonical(value: Any) -> str:
    """A comparable form that keeps what == hides: member order, -0.0, NaN, int against float."""
    return json.dumps(value)


def assert_loads_like_host(store: StoreUnderTest, data: bytes) -> None:
    """The store file `data` loads as the host's own text reading and line rules would load it,
    lines that are not UTF-8 skipped."""
    assert canonical(store.load_bytes(data)) == canonical(host_load(data.decode("utf-8", "surrogateescape")))
