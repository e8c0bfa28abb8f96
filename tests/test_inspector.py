"""The usage store inspector (`python -m velmor usage-store`) on healthy, damaged and missing stores."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

from velmor_cli import run_velmor

OPEN = {"session_id": "a1", "started_at": "2026-01-02T10:00:00+00:00", "ended_at": "", "duration_s": 0,
        "ended_cleanly": False, "flushed": True}
CLOSED = {"session_id": "b2", "started_at": "2026-01-02T11:00:00+00:00", "ended_at": "2026-01-02T11:05:00+00:00",
          "duration_s": 300, "ended_cleanly": True, "flushed": False, "log_text": "x"}
STALE = {"session_id": "c3", "started_at": "2026-01-01T09:00:00+00:00", "ended_at": "", "duration_s": 0,
         "ended_cleanly": False, "flushed": False, "stale": True}


def line_of(row: dict) -> bytes:
    return json.dumps(row, separators=(",", ":")).encode("ascii") + b"\n"


def write_store(home: Path, data: bytes) -> Path:
    path = home / ".velmor" / "usage" / "sessions.jsonl"
    path.parent.mkdir(parents=True)
    path.write_bytes(data)
    return path


def inspect(home: Path, *args: str):
    result = run_velmor("usage-store", *args, home=home)
    assert "Traceback" not in result.stderr
    return result


def test_healthy_store_rows_states_counts_and_size(tmp_path: Path) -> None:
    store = write_store(tmp_path, line_of(STALE) + line_of(OPEN) + line_of(CLOSED))
    before = (store.read_bytes(), store.stat().st_mtime_ns)

    text = inspect(tmp_path)
    report = json.loads(inspect(tmp_path, "--json").stdout)

    assert (store.read_bytes(), store.stat().st_mtime_ns) == before, "the inspector never writes the store"
    assert not (store.parent / "sessions.tmp").exists()
    assert text.returncode == 0
    assert f"{store.stat().st_size} bytes, 3 lines" in text.stdout
    assert "Rows         3 (open 1, closed 1, stale 1; pending 2)" in text.stdout
    assert report["size_bytes"] == store.stat().st_size and report["damaged"] is False
    assert report["counts"] == {"open": 1, "closed": 1, "stale": 1, "pending": 2}
    assert [(row["line"], row["row"]["session_id"], row["state"], row["flushed"]) for row in report["rows"]] == [
        (1, "c3", "stale", False), (2, "a1", "open", True), (3, "b2", "closed", False)]


def test_damaged_store_names_the_skipped_lines(tmp_path: Path) -> None:
    lines = [line_of(OPEN), b"{not json\n", b"[1, 2]\n", b"{}\n", b'{"session_id":""}\n', b"   \n",
             b'{"session_id":"d4"} trailing\n', line_of(CLOSED)]
    write_store(tmp_path, b"".join(lines))

    text = inspect(tmp_path)
    report = json.loads(inspect(tmp_path, "--json").stdout)

    assert text.returncode == 1
    assert "Skipped lines (6;" in text.stdout
    skipped = {entry["line"]: entry["reason"] for entry in report["skipped_lines"]}
    assert sorted(skipped) == [2, 3, 4, 5, 6, 7]
    assert skipped[2].startswith("not JSON") and skipped[7].startswith("not JSON")
    assert skipped[3] == "not a JSON object but list"
    assert skipped[4] == skipped[5] == "no session_id" and skipped[6] == "blank"
    assert [(row["line"], row["row"]["session_id"]) for row in report["rows"]] == [(1, "a1"), (8, "b2")]
    assert report["loader_mismatch"] is None, "the tracker's loader kept the same rows"


def test_a_line_that_is_not_utf8_is_named_and_the_rest_is_shown(tmp_path: Path) -> None:
    first = line_of(OPEN)
    write_store(tmp_path, b"\xef\xbb\xbf" + first + b'{"session_id":"\xff"}\n' + line_of(CLOSED))
    result = inspect(tmp_path)
    report = json.loads(inspect(tmp_path, "--json").stdout)
    assert result.returncode == 1
    assert f"line 2: not valid UTF-8: byte 0xff at offset {3 + len(first) + 15}" in result.stdout
    assert [(row["line"], row["row"]) for row in report["rows"]] == [(1, OPEN), (3, CLOSED)]
    assert report["loader_mismatch"] is None, "the tracker's loader kept the same rows"


@pytest.mark.parametrize("args", [[], ["--json"]])
def test_missing_store_is_reported_as_missing(tmp_path: Path, args: list[str]) -> None:
    result = inspect(tmp_path, *args)
    assert result.returncode == 1
    assert not (tmp_path / ".velmor").exists(), "inspecting creates nothing"
    if args:
        assert json.loads(result.stdout)["exists"] is False
    else:
        assert result.stdout.startswith(f"No usage store at {tmp_path / '.velmor' / 'usage' / 'sessions.jsonl'}")


def test_home_option_chooses_the_store(tmp_path: Path) -> None:
    other = tmp_path / "other"
    write_store(other, line_of(CLOSED))
    result = inspect(tmp_path, "--home", str(other))
    assert result.returncode == 0 and str(other / ".velmor" / "usage" / "sessions.jsonl") in result.stdout
