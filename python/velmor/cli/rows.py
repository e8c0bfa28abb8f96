"""How a usage store row reads to a person: its state, its flushed flag, and counts of both.

The tests are the tracker's own: a value counts when it is true-valued, and a missing key reads
as None.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Iterable, Mapping
from typing import Any

OPEN = "open"
CLOSED = "closed"
STALE = "stale"


def row_state(row: Mapping[str, Any]) -> str:
    """closed: it has an end time; stale: marked as left open by a crash; open: neither (yet)."""
    if row.get("ended_at"):
        return CLOSED
    if row.get("stale"):
        return STALE
    return OPEN


def is_flushed(row: Mapping[str, Any]) -> bool:
    """Whether the usage service has accepted the row in its present state."""
    return bool(row.get("flushed"))


@dataclasses.dataclass(frozen=True)
class RowCounts:
    open: int
    closed: int
    stale: int
    pending: int  # rows of any state the service has not accepted yet


def count_rows(rows: Iterable[Mapping[str, Any]]) -> RowCounts:
    states = {OPEN: 0, CLOSED: 0, STALE: 0}
    pending = 0
    for row in rows:
        states[row_state(row)] += 1
        pending += not is_flushed(row)
    return RowCounts(open=states[OPEN], closed=states[CLOSED], stale=states[STALE], pending=pending)


def cell(value: Any) -> str:
    """A row's value as table text: "-" for a missing or empty value, printable text as it is, the
    rest (text with line breaks or control characters included) as repr, so a row stays one line.
    """
    if value is None or value == "":
        return "-"
    if isinstance(value, str) and value.isprintable():
        return value
    return repr(value)


def duration_cell(row: Mapping[str, Any]) -> str:
    """A row's duration as table text ("12 s"); "-" when the row has none."""
    value = row.get("duration_s")
    if value is None or isinstance(value, bool):
        return cell(value)
    return f"{value} s" if isinstance(value, (int, float)) else cell(value)
