"""Session records: starting this run's row, finding it, marking rows left open stale."""

import re
import uuid
from collections.abc import MutableMapping

import pytest

import velmor.core.running_guard as rg

UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


class NoLock:
    """Stands in for _lock: taking it is a failure, since none of these operations may."""

    def acquire(self, *args, **kwargs):
        raise AssertionError("session record operations must not take _lock")

    __enter__ = acquire


class RecordingRow(MutableMapping):
    """A mapping that is not a dict and records every read and write."""

    def __init__(self, **fields):
        self.fields = dict(fields)
        self.log = []

    def __getitem__(self, key):
        self.log.append(("read", key))
        return self.fields[key]

    def __setitem__(self, key, value):
        self.log.append(("write", key, value))
        self.fields[key] = value

    def __delitem__(self, key):
        del self.fields[key]

    def __iter__(self):
        return iter(self.fields)

    def __len__(self):
        return len(self.fields)


@pytest.fixture
def tracker():
    t = rg.UsageTracker(None)
    t._lock = NoLock()
    return t


# -- _start_session ---------------------------------------------------------------------

def test_new_row_has_six_keys_in_order(tracker, monkeypatch):
    monkeypatch.setattr(rg, "_utcnow_iso", lambda: "2026-12-17T09:49:17+00:00")
    tracker._start_session()
    (row,) = tracker._sessions
    assert type(row) is dict
    assert list(row.items()) == [
        ("session_id", tracker._current_id),
        ("started_at", "2026-12-17T09:49:17+00:00"),
        ("ended_at", ""),
        ("duration_s", 0),
        ("ended_cleanly", False),
        ("flushed", False),
    ]
    assert type(row["duration_s"]) is int and row["ended_cleanly"] is False and row["flushed"] is False


def test_started_at_is_taken_through_the_module_before_the_id(tracker, monkeypatch):
    tracker._current_id = "earlier"
    seen = []
    monkeypatch.setattr(rg, "_utcnow_iso", lambda: seen.append(tracker._current_id) or "stamp")
    tracker._start_session()
    assert seen == ["earlier"] and tracker._sessions[-1]["started_at"] == "stamp"


def test_started_at_defaults_to_the_current_utc_stamp(tracker):
    tracker._start_session()
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00", tracker._sessions[0]["started_at"])


def test_ids_are_fresh_canonical_version_4_uuids(tracker):
    tracker._sessions = [{"session_id": "stored-row"}]
    ids = []
    for _ in range(2000):
        tracker._start_session()
        ids.append(tracker._current_id)
        assert tracker._sessions[-1]["session_id"] == ids[-1]
    assert len(set(ids)) == len(ids)
    for text in ids:
        assert UUID4.fullmatch(text) and str(uuid.UUID(text)) == text and uuid.UUID(text).version == 4
    # Every non-fixed bit varies: the 122 random bits are not stuck.
    values = [uuid.UUID(text).int for text in ids]
    fixed = (0xF << 76) | (0x3 << 62)
    ones = zeros = 0
    for v in values:
        ones |= v
        zeros |= ~v
    assert (ones & zeros) | fixed == (1 << 128) - 1


def test_rows_are_appended_and_never_trimmed(tracker):
    stored = [{"session_id": str(i)} for i in range(250)]
    tracker._sessions = stored
    tracker._start_session()
    assert tracker._sessions is stored and len(stored) == 251 and stored[:250] == [{"session_id": str(i)} for i in range(250)]


# -- _current_session -------------------------------------------------------------------

class AlwaysEqual:
    def __eq__(self, other):
        return True

    __hash__ = object.__hash__


class IdText(str):
    pass


CURRENT_CASES = [
    # (rows, current id, index of the expected row or None)
    ([{"session_id": "a"}, {"session_id": ""}], "", None),  # before _start_session: rows not looked at
    ([{"session_id": "a"}, {"session_id": "b"}], "a", 0),
    ([{"session_id": "a", "n": 1}, {"session_id": "b"}, {"session_id": "a", "n": 2}], "a", 2),  # later wins
    ([{"session_id": "a"}], "c", None),
    ([{}, {"other": "a"}, {"session_id": None}], "a", None),  # no session_id never matches
    ([{"session_id": AlwaysEqual()}, {"session_id": 1}], "1", None),  # exact text equality only
    ([{"session_id": IdText("a")}], "a", 0),
    ([{"session_id": "1"}], 1, None),  # a current id that is not text matches nothing
    ([RecordingRow(session_id="x"), RecordingRow(session_id="a")], "a", 1),  # any mapping
    ([], "a", None),
]


@pytest.mark.parametrize("rows, current_id, expected", CURRENT_CASES)
def test_current_session(tracker, rows, current_id, expected):
    tracker._sessions = rows
    tracker._current_id = current_id
    found = tracker._current_session()
    assert found is (None if expected is None else rows[expected])


def test_current_session_scans_from_the_end_and_stops_at_the_match(tracker):
    rows = [RecordingRow(session_id="a"), RecordingRow(session_id="b"), RecordingRow(session_id="a")]
    tracker._sessions, tracker._current_id = rows, "a"
    assert tracker._current_session() is rows[2]
    assert [row.log for row in rows] == [[], [], [("read", "session_id")]]


def test_a_row_that_empties_the_list_mid_scan_ends_the_scan(tracker):
    class Emptying(RecordingRow):
        def __getitem__(self, key):
            tracker._sessions.clear()
            return super().__getitem__(key)

    tracker._sessions = [RecordingRow(session_id="a"), {"session_id": "x"}, Emptying(session_id="b")]
    tracker._current_id = "a"
    assert tracker._current_session() is None


def test_fields_are_read_through_the_instance_each_call(tracker):
    tracker._start_session()
    first = tracker._current_session()
    tracker._sessions = [dict(first)]
    assert tracker._current_session() is tracker._sessions[0]
    tracker._current_id = ""
    assert tracker._current_session() is None


def test_started_row_is_the_current_one_and_changes_land_in_the_list(tracker):
    tracker._sessions = [{"session_id": "old"}]
    tracker._start_session()
    tracker._current_session()["ended_at"] = "2026-12-17T10:00:00+00:00"
    assert tracker._sessions[-1]["ended_at"] == "2026-12-17T10:00:00+00:00"


# -- _close_stale_sessions --------------------------------------------------------------

STALE_WRITES = {"ended_cleanly": False, "duration_s": 0, "stale": True, "flushed": False}

STALE_CASES = [
    # (row before, row after)
    ({"session_id": "a"}, {"session_id": "a", **STALE_WRITES}),  # no ended_at key: open
    ({"session_id": "a", "ended_at": "", "duration_s": 42, "flushed": True},
     {"session_id": "a", "ended_at": "", "duration_s": 0, "flushed": False, "ended_cleanly": False, "stale": True}),
    ({"ended_at": None, "stale": False}, {"ended_at": None, "stale": True, "ended_cleanly": False, "duration_s": 0,
                                          "flushed": False}),
    ({"ended_at": 0, "stale": ""}, {"ended_at": 0, "stale": True, "ended_cleanly": False, "duration_s": 0,
                                    "flushed": False}),
    # closed, even uncleanly: never marked
    ({"ended_at": "2026-12-17T10:00:00+00:00", "ended_cleanly": False, "flushed": True},
     {"ended_at": "2026-12-17T10:00:00+00:00", "ended_cleanly": False, "flushed": True}),
    # already stale (any true value): flushed kept
    ({"ended_at": "", "stale": True, "flushed": True, "duration_s": 0},
     {"ended_at": "", "stale": True, "flushed": True, "duration_s": 0}),
    ({"stale": "yes", "flushed": True}, {"stale": "yes", "flushed": True}),
]


@pytest.mark.parametrize("before, after", STALE_CASES)
def test_close_stale_sessions(tracker, before, after):
    row = dict(before)
    tracker._sessions = [row]
    tracker._close_stale_sessions()
    assert tracker._sessions[0] is row
    # Keys in order (new ones in the order written) and values of the exact type: 0, not False.
    assert [(k, v, type(v)) for k, v in row.items()] == [(k, v, type(v)) for k, v in after.items()]


def test_stale_marking_reads_leniently_and_writes_in_order_on_any_mapping(tracker):
    open_row = RecordingRow(session_id="a")
    closed_row = RecordingRow(ended_at="2026-12-17T10:00:00+00:00")
    tracker._sessions = [open_row, closed_row]
    tracker._close_stale_sessions()
    assert open_row.log == [
        ("read", "ended_at"), ("read", "stale"), ("read", "session_id"),
        ("write", "ended_cleanly", False), ("write", "duration_s", 0), ("write", "stale", True),
        ("write", "flushed", False),
    ]
    assert closed_row.log == [("read", "ended_at")]  # a true ended_at: stale is not read


def test_every_row_is_walked_whatever_its_id(tracker):
    tracker._start_session()
    tracker._sessions.insert(0, {"session_id": "old", "ended_at": ""})
    tracker._close_stale_sessions()
    assert [row.get("stale") for row in tracker._sessions] == [True, True]


def test_an_error_stops_the_walk_with_earlier_rows_marked(tracker):
    first, last = {"session_id": "a"}, {"session_id": "c"}
    tracker._sessions = [first, 5, last]
    with pytest.raises(AttributeError):
        tracker._close_stale_sessions()
    assert first["stale"] is True and "stale" not in last


@pytest.mark.parametrize("name", ["_start_session", "_current_session", "_close_stale_sessions"])
def test_operations_take_no_arguments(tracker, name):
    with pytest.raises(TypeError, match=rf"^UsageTracker\.{name}\(\) takes 1 positional argument but 2 were given$"):
        getattr(tracker, name)(1)
    with pytest.raises(TypeError, match=rf"^UsageTracker\.{name}\(\) got an unexpected keyword argument 'x'$"):
        getattr(tracker, name)(x=1)
