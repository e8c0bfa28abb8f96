"""The usage service's check of a decrypted usage report: its keys and the types of its values."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

# Report text fields and their length caps (None: no cap).
_TEXT_FIELDS: dict[str, int | None] = {
    "machine_id": 128,
    "token_id": None,
    "plan": None,
    "app_version": 64,
    "os": 64,
    "tz": None,
}
_REPORT_KEYS = frozenset({*_TEXT_FIELDS, "sessions"})
_SESSION_TYPES: dict[str, type] = {
    "session_id": str,
    "started_at": str,
    "ended_at": str,
    "duration_s": int,
    "ended_cleanly": bool,
}
_SESSION_KEYS = frozenset(_SESSION_TYPES)
_MAX_LOG_CHARS = 48000


def report_problems(report: Any) -> list[str]:
    """What is wrong with a report, one text per fault; an empty list for a valid report."""
    if not isinstance(report, Mapping):
        return ["the report is not a mapping"]
    problems = _key_problems("report", report, _REPORT_KEYS, _REPORT_KEYS)
    for key, cap in _TEXT_FIELDS.items():
        if key in report:
            problems += _text_problems(key, report[key], cap)
    sessions = report.get("sessions")
    if "sessions" in report and not isinstance(sessions, list):
        problems.append("sessions is not a list")
    elif isinstance(sessions, list):
        for index, session in enumerate(sessions):
            problems += _session_problems(f"sessions[{index}]", session)
    return problems


def _session_problems(where: str, session: Any) -> list[str]:
    if not isinstance(session, Mapping):
        return [f"{where} is not a mapping"]
    problems = _key_problems(where, session, _SESSION_KEYS, _SESSION_KEYS | {"log_text"})
    for key, expected in _SESSION_TYPES.items():
        # bool is an int to Python, but true/false is not a duration.
        if key in session and (type(session[key]) is not expected):
            problems.append(f"{where}.{key} is not {expected.__name__}")
    if "log_text" in session:
        problems += _text_problems(f"{where}.log_text", session["log_text"], _MAX_LOG_CHARS)
    return problems


def _key_problems(where: str, mapping: Mapping[str, Any], required: frozenset[str],
                  allowed: frozenset[str]) -> list[str]:
    missing = sorted(required - mapping.keys())
    unexpected = sorted(str(key) for key in mapping.keys() - allowed)
    problems = [f"{where} lacks {key}" for key in missing]
    problems += [f"{where} has unexpected {key}" for key in unexpected]
    return problems


def _text_problems(where: str, value: Any, cap: int | None) -> list[str]:
    if not isinstance(value, str):
        return [f"{where} is not text"]
    if cap is not None and len(value) > cap:
        return [f"{where} is longer than {cap} characters"]
    return []
