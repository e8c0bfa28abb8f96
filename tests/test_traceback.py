"""Traceback entries of native code: an error raised in the module, or logged by it with its
traceback, shows in a log the native function and the source line where it came from."""

from __future__ import annotations

import io
import logging
import re
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
ENTRY = re.compile(r'^  File "(?P<file>src/running_guard/[^"]+\.cpp)", line (?P<line>\d+), in (?P<name>\S+)$', re.M)


def formatted(record_or_call) -> str:
    """What a host's log handler with an ordinary Formatter writes for one record."""
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    handler.setFormatter(logging.Formatter("%(levelname)s %(name)s: %(message)s"))
    handler.handle(record_or_call)
    return stream.getvalue()


def native_entries(text: str) -> list[tuple[str, str, str]]:
    """(file, name, source line) of each native traceback entry, outermost first."""
    entries = []
    for match in ENTRY.finditer(text):
        lines = (REPO / match["file"]).read_text(encoding="utf-8").splitlines()
        entries.append((match["file"], match["name"], lines[int(match["line"]) - 1]))
    return entries


def record_of_raised(call) -> logging.LogRecord:
    try:
        call()
    except Exception as error:  # noqa: BLE001 - any error the call raises is the subject
        return logging.LogRecord("host", logging.ERROR, __file__, 0, "call failed", (), (type(error), error,
                                                                                            error.__traceback__))
    pytest.fail("the call did not raise")


@pytest.mark.parametrize(
    "call, error, entries",
    [
        (lambda rg: rg._duration_s(5, "x"), "TypeError: _duration_s() argument 'started_at' must be str or None",
         [("timeutil/duration_entry.cpp", "_duration_s", "PyError")]),
        (lambda rg: rg.format_panel_logs([object()]), "AttributeError",
         [("logcapture/panel_render_entry.cpp", "format_panel_logs", "lenient_get")]),
        (lambda rg: rg.UsageTracker(None)._spawn_flush(timeout=1.0, wait=True), "TypeError",
         []),  # an argument error happens before the function runs: no native entry, as in Python
    ],
)
def test_an_error_raised_in_native_code_names_the_function_and_line(rg_home, call, error, entries):
    text = formatted(record_of_raised(lambda: call(rg_home)))
    assert "Traceback (most recent call last):" in text
    assert error in text
    found = native_entries(text)
    assert [(file.removeprefix("src/running_guard/"), name) for file, name, _ in found] == \
        [(file, name) for file, name, _ in entries]
    for (_, _, source), (_, _, expected) in zip(found, entries):
        assert expected in source


def test_an_error_logged_by_the_module_carries_where_it_came_from(rg_home, caplog):
    rg_home._MAX_STORED = "many"  # _load_store cannot read it as a count
    tracker = rg_home.UsageTracker(None)
    with caplog.at_level(logging.DEBUG, logger=rg_home.__name__):
        assert tracker.initialize() is True
    [record] = [r for r in caplog.records if r.exc_info]
    text = formatted(record)
    assert text.startswith("ERROR velmor.core.running_guard: UsageTracker initialize failed; continuing without telemetry\n"
                           "Traceback (most recent call last):\n")
    assert text.rstrip().endswith("TypeError: 'str' object cannot be interpreted as an integer")
    # Outermost first: the guard of initialize() that caught it, then the member that raised.
    assert [(file.removeprefix("src/running_guard/"), name) for file, name, _ in native_entries(text)] == [
        ("tracker/lifecycle_entry.cpp", "start_run"),
        ("store/usage_store_entry.cpp", "UsageTracker._load_store"),
    ]
    guard_line, member_line = (source for _, _, source in native_entries(text))
    assert "st.member.load_store" in guard_line
    assert "max_stored_const" in member_line


def test_an_error_from_python_code_keeps_its_own_frames_below_the_native_ones(rg_home, caplog):
    class Failing(rg_home.UsageTracker):
        def _load_store(self):
            raise OSError("disk gone")

    with caplog.at_level(logging.DEBUG, logger=rg_home.__name__):
        Failing(None).initialize()
    [record] = [r for r in caplog.records if r.exc_info]
    text = formatted(record)
    native = text.index('lifecycle_entry.cpp", line')
    python = text.index(f'{Path(__file__).name}", line')
    assert native < python < text.index("OSError: disk gone")
