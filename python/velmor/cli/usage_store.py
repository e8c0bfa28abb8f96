"""The usage store inspector: a usage store's rows, their states and any damage, read-only.

The rows come from the tracker's own loader, so they are exactly what the next host run starts
with. The loader skips bad lines silently; the inspector goes over the lines itself to name them.
"""

from __future__ import annotations

import dataclasses
import json
from pathlib import Path
from types import ModuleType
from typing import Any, TextIO

from velmor.cli.errors import CommandError
from velmor.cli.rows import cell, count_rows, duration_cell, is_flushed, row_state
from velmor.cli.tables import format_table
from velmor.cli.tracker_home import environment, import_tracker


@dataclasses.dataclass(frozen=True)
class SkippedLine:
    line: int  # 1-based, counting every line boundary the loader splits at
    reason: str


@dataclasses.dataclass(frozen=True)
class StoreInspection:
    path: Path
    exists: bool
    size_bytes: int = 0
    line_count: int = 0
    rows: list[dict[str, Any]] = dataclasses.field(default_factory=list)  # as the tracker loaded them
    row_lines: list[int | None] = dataclasses.field(default_factory=list)  # each row's line, when known
    skipped: list[SkippedLine] = dataclasses.field(default_factory=list)
    beyond_cap: int = 0  # valid rows older than the newest the tracker keeps
    loader_mismatch: str | None = None  # the loader kept another number of rows than the lines show

    @property
    def damaged(self) -> bool:
        return bool(self.skipped or self.loader_mismatch)


def run_usage_store(home: Path | None, as_json: bool, out: TextIO) -> int:
    """Inspect the usage store under `home` and print it; 0 for a store read whole, 1 for a missing
    or damaged one.
    """
    inspection = inspect_store(home if home is not None else Path.home())
    out.write(json.dumps(inspection_json(inspection), indent=2) + "\n" if as_json else
              "\n".join(inspection_lines(inspection)) + "\n")
    return 0 if inspection.exists and not inspection.damaged else 1


def inspect_store(home: Path) -> StoreInspection:
    home = home.expanduser().absolute()
    with environment({"HOME": str(home)}):
        tracker_module = import_tracker(home)
    path = Path(tracker_module._SESSIONS_FILE)
    try:
        if not path.exists():
            return StoreInspection(path=path, exists=False)
        data = path.read_bytes()
    except OSError as error:
        raise CommandError(f"cannot read the usage store {path}: {error.strerror or error}") from None
    reader = tracker_module.UsageTracker(None)
    reader._load_store()
    return _with_lines(path, data, list(reader._sessions), tracker_module)


# The inspection of a store the loader has read: its lines named, its rows matched to lines.
def _with_lines(path: Path, data: bytes, rows: list[dict[str, Any]], tracker_module: ModuleType) -> StoreInspection:
    # As the loader reads it: a leading byte-order mark ignored, and a line holding bytes that
    # are not UTF-8 skipped like any other bad line (surrogateescape keeps them visible).
    text = data.decode("utf-8", "surrogateescape").removeprefix("\ufeff")
    offset = len(data) - len(text.encode("utf-8", "surrogateescape"))
    lines = text.splitlines(keepends=True)
    skipped: list[SkippedLine] = []
    valid_lines: list[int] = []
    for number, line in enumerate(lines, start=1):
        reason = _undecodable_reason(line, offset) or _skip_reason(line)
        offset += len(line.encode("utf-8", "surrogateescape"))
        if reason is None:
            valid_lines.append(number)
        else:
            skipped.append(SkippedLine(number, reason))
    kept = valid_lines[-int(tracker_module._MAX_STORED):]
    mismatch = None
    row_lines: list[int | None] = list(kept)
    if len(kept) != len(rows):
        mismatch = f"the tracker's loader kept {len(rows)} rows, where {len(kept)} lines look like rows"
        row_lines = [None] * len(rows)
    return StoreInspection(path=path, exists=True, size_bytes=len(data), line_count=len(lines), rows=rows,
                           row_lines=row_lines, skipped=skipped, beyond_cap=len(valid_lines) - len(kept),
                           loader_mismatch=mismatch)


# For a line (decoded with surrogateescape, starting at byte `offset` of the file) that holds
# bytes that are not UTF-8: the first of them and its offset; None for a readable line.
def _undecodable_reason(line: str, offset: int) -> str | None:
    for index, char in enumerate(line):
        if "\udc80" <= char <= "\udcff":
            at = offset + len(line[:index].encode("utf-8", "surrogateescape"))
            return f"not valid UTF-8: byte 0x{ord(char) - 0xDC00:02x} at offset {at}"
    return None


# Why the loader skips a line (by its own rules), or None for a line it keeps.
def _skip_reason(line: str) -> str | None:
    text = line.strip()
    if not text:
        return "blank"
    try:
        value = json.loads(text)
    except json.JSONDecodeError as error:
        return f"not JSON ({error.msg} at column {error.colno})"
    except (ValueError, RecursionError) as error:
        return f"not JSON ({error})"
    if not isinstance(value, dict):
        return f"not a JSON object but {type(value).__name__}"
    if not value.get("session_id"):
        return "no session_id"
    return None


def inspection_lines(inspection: StoreInspection) -> list[str]:
    if not inspection.exists:
        return [f"No usage store at {inspection.path} (nothing has been recorded under this home)."]
    lines = [f"Usage store  {inspection.path}",
             f"Size         {inspection.size_bytes} bytes, {inspection.line_count} lines"]
    counts = count_rows(inspection.rows)
    lines.append(f"Rows         {len(inspection.rows)} (open {counts.open}, closed {counts.closed}, "
                 f"stale {counts.stale}; pending {counts.pending})")
    lines += ["", *format_table(
        ["line", "id", "started", "ended", "duration", "state", "flushed"],
        [[cell(line), cell(row.get("session_id")), cell(row.get("started_at")), cell(row.get("ended_at")),
          duration_cell(row), row_state(row), "yes" if is_flushed(row) else "no"]
         for line, row in zip(inspection.row_lines, inspection.rows)])]
    if inspection.skipped:
        lines += ["", f"Skipped lines ({len(inspection.skipped)}; the tracker ignores them and its next write drops them):",
                  *(f"  line {skipped.line}: {skipped.reason}" for skipped in inspection.skipped)]
    if inspection.beyond_cap:
        lines += ["", f"{inspection.beyond_cap} older rows lie beyond the newest the tracker keeps."]
    if inspection.loader_mismatch:
        lines += ["", f"Note: {inspection.loader_mismatch}."]
    return lines


def inspection_json(inspection: StoreInspection) -> dict[str, Any]:
    counts = count_rows(inspection.rows)
    return {
        "path": str(inspection.path),
        "exists": inspection.exists,
        "size_bytes": inspection.size_bytes,
        "line_count": inspection.line_count,
        "counts": dataclasses.asdict(counts),
        "rows": [{"line": line, "state": row_state(row), "flushed": is_flushed(row), "row": row}
                 for line, row in zip(inspection.row_lines, inspection.rows)],
        "skipped_lines": [dataclasses.asdict(skipped) for skipped in inspection.skipped],
        "rows_beyond_cap": inspection.beyond_cap,
        "loader_mismatch": inspection.loader_mismatch,
        "damaged": inspection.damaged,
    }
