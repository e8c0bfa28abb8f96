"""The demo's printout: the runs, the usage store's rows, and what the usage service received."""

from __future__ import annotations

import dataclasses
import logging
import os
import shutil
import sys
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any, TextIO

from velmor.cli.host_run import host_messages
from velmor.cli.rows import cell, count_rows, duration_cell, is_flushed, row_state
from velmor.cli.tables import format_table
from velmor.services.usage_service import ReceivedRequest

SHORT_ID = 8  # the demo shows session ids by their first characters
_IDENTITY_FIELDS = ("machine_id", "token_id", "plan", "app_version", "os", "tz")
_OK = 200


@dataclasses.dataclass(frozen=True)
class RunRecord:
    """What one host run did; which of the service's requests came during each of its flushes."""

    number: int
    session_id: str
    crashed: bool
    startup_flush_done: bool
    startup_requests: range  # indexes into the service's requests
    shutdown_requests: range


@dataclasses.dataclass(frozen=True)
class DemoResult:
    home: Path
    fresh_home: bool
    store_path: Path
    telemetry: bool
    usage_url: str
    runs: Sequence[RunRecord]
    store_rows: Sequence[Mapping[str, Any]]
    requests: Sequence[ReceivedRequest]
    tracker_messages: Sequence[logging.LogRecord]


def print_demo(out: TextIO, result: DemoResult) -> None:
    lines = [
        "Velmor usage tracker demo",
        "",
        *_setting_lines(result),
        "",
        "The host logs these messages in every run (here before redaction):",
        *(f"  {message}" for message in host_messages()),
        "",
        "Runs:",
        *(f"  {_run_line(run)}" for run in result.runs),
        "",
        *_store_lines(result.store_rows),
        "",
        *_received_lines(result),
        "",
        *_tracker_message_lines(result.tracker_messages),
        "",
        f"Look at the store again with: {python_command()} -m velmor usage-store --home {result.home}",
    ]
    out.write("\n".join(lines) + "\n")


def python_command() -> str:
    """How to start this interpreter again from here: "python3" when that is the first python3 on
    the path, else its path (a virtual environment's, say), relative when it lies below here."""
    if os.path.abspath(shutil.which("python3") or "") == os.path.abspath(sys.executable):
        return "python3"
    relative = os.path.relpath(sys.executable)
    return sys.executable if relative.startswith("..") else relative


def _setting_lines(result: DemoResult) -> list[str]:
    home_note = "a fresh temporary folder; --home DIR chooses one" if result.fresh_home else "chosen with --home"
    return [
        f"Home         {result.home} ({home_note})",
        f"Usage store  {result.store_path}",
        f"Service      {result.usage_url} (stand-in in this process, fresh random API key)",
        f"Telemetry    {'on' if result.telemetry else 'off ([Telemetry] enabled = false)'}",
    ]


def _run_line(run: RunRecord) -> str:
    ending = "crashed: ended without cleanup" if run.crashed else "clean close: the framework called cleanup"
    line = f"run {run.number}  session {_short(run.session_id)}  initialize, host work, {ending}"
    if not run.startup_flush_done:
        line += " (the start-up flush was still running when the run ended)"
    return line


def _store_lines(rows: Sequence[Mapping[str, Any]]) -> list[str]:
    counts = count_rows(rows)
    title = (f"Usage store: {_count(len(rows), 'row')} (open {counts.open}, closed {counts.closed}, "
             f"stale {counts.stale}; pending {counts.pending})")
    table = format_table(
        ["id", "started", "ended", "duration", "state", "flushed"],
        [[_short(row.get("session_id")), cell(row.get("started_at")), cell(row.get("ended_at")),
          duration_cell(row), row_state(row), "yes" if is_flushed(row) else "no"] for row in rows],
        indent="  ")
    return [title, *table]


def _received_lines(result: DemoResult) -> list[str]:
    if not result.requests:
        if not result.telemetry:
            return ["The usage service received nothing: with telemetry off the runs are only recorded",
                    "in the store, and a later run with telemetry on sends them."]
        return ["The usage service received nothing."]
    reports = sum(request.report is not None for request in result.requests)
    lines = [f"The usage service received {_count(reports, 'report')} (each decrypted with the shared key):"]
    flushes = _flushes_by_request(result.runs)
    states = {row.get("session_id"): row_state(row) for row in result.store_rows}
    first_identity: tuple[int, list[str]] | None = None
    for index, request in enumerate(result.requests):
        flush = flushes.get(index)
        label = f"{flush[0]} flush of run {flush[1].number}" if flush else "a flush"
        verdict = "accepted" if request.status == _OK else "refused: " + "; ".join(request.problems)
        lines += ["", f"Report {index + 1}: {label}, HTTP {request.status} {verdict}",
                  f"  from {request.client} (the service sees the address; the report does not carry it)"]
        report = request.report
        if not isinstance(report, Mapping):
            continue
        identity = _identity_lines(report)
        if first_identity is not None and identity == first_identity[1]:
            lines.append(f"  identity fields as in report {first_identity[0]}")
        else:
            first_identity = first_identity or (index + 1, identity)
            lines += identity
        own_id = flush[1].session_id if flush else None
        lines += _session_lines(report, own_id, states)
    return lines


# For each request index that arrived during a run's flush: ("start-up" or "shutdown", the run).
def _flushes_by_request(runs: Sequence[RunRecord]) -> dict[int, tuple[str, RunRecord]]:
    flushes: dict[int, tuple[str, RunRecord]] = {}
    for run in runs:
        flushes.update((index, ("start-up", run)) for index in run.startup_requests)
        flushes.update((index, ("shutdown", run)) for index in run.shutdown_requests)
    return flushes


def _identity_lines(report: Mapping[str, Any]) -> list[str]:
    width = max(len(name) for name in _IDENTITY_FIELDS)
    return [f"  {name.ljust(width)}  {_text(report.get(name))}" for name in _IDENTITY_FIELDS]


# The report's sessions as a table, then the log text of each that carries one. A session was
# sent closed when it has an end time, open when it is the sending run's own row, and otherwise
# as the row is now in the store (stale: marked as left open by a crash, a state it never leaves).
def _session_lines(report: Mapping[str, Any], own_id: str | None, states: Mapping[Any, str]) -> list[str]:
    sessions = [entry for entry in report.get("sessions") or [] if isinstance(entry, Mapping)]

    def sent_as(entry: Mapping[str, Any]) -> str:
        if entry.get("ended_at"):
            return "closed"
        if entry.get("session_id") == own_id:
            return "open"
        return states.get(entry.get("session_id"), "-")

    lines = [f"  sessions ({len(sessions)}):", *format_table(
        ["id", "started", "ended", "duration", "cleanly", "sent as"],
        [[_short(entry.get("session_id")), cell(entry.get("started_at")), cell(entry.get("ended_at")),
          duration_cell(entry), "yes" if entry.get("ended_cleanly") else "no", sent_as(entry)]
         for entry in sessions],
        indent="    ")]
    for entry in sessions:
        if entry.get("log_text"):
            lines.append(f"  log_text of {_short(entry.get('session_id'))} (redacted before it left the host):")
            lines += [f"    | {line}" for line in str(entry["log_text"]).split("\n")]
    return lines


def _tracker_message_lines(records: Sequence[logging.LogRecord]) -> list[str]:
    if not records:
        return ["Messages of the tracker and the framework: none."]
    return ["Messages of the tracker and the framework:", *(f"  {_record_line(record)}" for record in records)]


def _record_line(record: logging.LogRecord) -> str:
    line = f"{record.levelname:<7} {record.name}: {record.getMessage()}"
    if record.exc_info and record.exc_info[1] is not None:
        error = record.exc_info[1]
        line += f" ({type(error).__name__}: {error})"
    return line


def _short(session_id: Any) -> str:
    return cell(session_id)[:SHORT_ID] if isinstance(session_id, str) else cell(session_id)


# An identity field as shown: text as it is, empty text as "", anything else as its repr.
def _text(value: Any) -> str:
    if value == "":
        return '""'
    return value if isinstance(value, str) else repr(value)


def _count(number: int, noun: str) -> str:
    return f"{number} {noun}" + ("" if number == 1 else "s")
