"""Plain-text tables for terminal output."""

from __future__ import annotations

from collections.abc import Sequence

_GAP = "  "


def format_table(headers: Sequence[str], rows: Sequence[Sequence[str]], indent: str = "") -> list[str]:
    """The lines of a left-aligned table: the header, a rule under it, then one line per row."""
    widths = [len(header) for header in headers]
    for row in rows:
        assert len(row) == len(headers), "every row has one cell per column"
        widths = [max(width, len(cell)) for width, cell in zip(widths, row)]

    def line(cells: Sequence[str]) -> str:
        return (indent + _GAP.join(cell.ljust(width) for cell, width in zip(cells, widths))).rstrip()

    return [line(headers), line(["-" * width for width in widths]), *(line(row) for row in rows)]
