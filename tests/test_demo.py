"""The demo host run (`python -m velmor demo`) end to end, in a subprocess as a user runs it."""

from __future__ import annotations

import os
import re
import shlex
import socket
import subprocess
from pathlib import Path

import pytest

from velmor.cli.host_run import HOST_WORK
from velmor_cli import PACKAGE_ROOT, run_velmor, stored_rows

SECRETS = [args[0] for _, args in HOST_WORK]  # the path, e-mail, token and path the host logs
PLACEHOLDERS = ["<path>", "<email>", "<token>"]


def report_blocks(output: str) -> list[str]:
    """The printed reports, each from its "Report N:" line to the next blank line before a report."""
    return re.findall(r"^Report \d+:.*?(?=^Report \d+:|^Messages of the tracker)", output, re.M | re.S)


def log_text_lines(output: str) -> list[str]:
    return [line.split("| ", 1)[1] for line in output.splitlines() if line.startswith("    | ")]


def test_demo_shows_both_flushes_and_the_redacted_log(tmp_path: Path) -> None:
    user_home = tmp_path / "user"
    user_home.mkdir()
    result = run_velmor("demo", home=user_home, TMPDIR=str(tmp_path))
    assert result.returncode == 0, result.stderr
    output = result.stdout

    demo_home = Path(re.search(r"^Home\s+(\S+) \(a fresh temporary folder", output, re.M).group(1))
    assert demo_home.parent == tmp_path, "the default home is a fresh temporary folder"
    assert list(user_home.iterdir()) == [], "the user's own home is left alone"

    assert "The usage service received 2 reports" in output
    startup, shutdown = report_blocks(output)
    assert startup.startswith("Report 1: start-up flush of run 1, HTTP 200 accepted")
    assert shutdown.startswith("Report 2: shutdown flush of run 1, HTTP 200 accepted")

    [row] = stored_rows(demo_home)
    assert row["ended_at"] and row["ended_cleanly"] is True and row["flushed"] is True
    short_id = row["session_id"][:8]
    assert re.search(rf"^  {short_id} .* closed  yes$", output, re.M), "the store table shows it closed, flushed"
    assert re.search(rf"^    {short_id} .* open$", startup, re.M), "the start-up flush sent the open row"
    assert re.search(rf"^    {short_id} .* yes +closed$", shutdown, re.M), "the shutdown flush sent it closed"

    logged = "\n".join(log_text_lines(shutdown))
    assert all(placeholder in logged for placeholder in PLACEHOLDERS), logged
    assert not any(secret in logged or secret in row["log_text"] for secret in SECRETS)
    assert logged == row["log_text"], "the printed log text is the stored row's"


def test_a_crashed_run_leaves_a_stale_row_that_the_next_run_sends(tmp_path: Path) -> None:
    home = tmp_path / "demo"
    crashed = run_velmor("demo", "--home", str(home), "--crash", home=tmp_path)
    assert crashed.returncode == 0, crashed.stderr
    [left_open] = stored_rows(home)
    assert not left_open["ended_at"] and "stale" not in left_open

    result = run_velmor("demo", "--home", str(home), home=tmp_path)
    assert result.returncode == 0, result.stderr
    stale, closed = stored_rows(home)
    assert stale["session_id"] == left_open["session_id"]
    assert stale["stale"] is True and stale["flushed"] is True
    assert closed["ended_cleanly"] is True and closed["flushed"] is True
    startup = report_blocks(result.stdout)[0]
    assert re.search(rf"^    {stale['session_id'][:8]} .* no +stale$", startup, re.M), startup


def test_the_closing_hint_is_a_command_that_shows_the_store(tmp_path: Path) -> None:
    home = tmp_path / "demo"
    result = run_velmor("demo", "--home", str(home), home=tmp_path)
    assert result.returncode == 0, result.stderr
    prefix = "Look at the store again with: "
    hint = result.stdout.splitlines()[-1]
    assert hint.startswith(prefix), hint
    shown = subprocess.run(shlex.split(hint[len(prefix):]), capture_output=True, text=True, timeout=60,
                           env={**os.environ, "PYTHONPATH": str(PACKAGE_ROOT), "HOME": str(tmp_path)})
    assert shown.returncode == 0, shown.stderr
    assert "Rows         1 (open 0, closed 1, stale 0; pending 0)" in shown.stdout, shown.stdout


def test_with_telemetry_off_runs_are_recorded_but_not_sent(tmp_path: Path) -> None:
    home = tmp_path / "demo"
    result = run_velmor("demo", "--home", str(home), "--telemetry", "off", home=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "The usage service received nothing" in result.stdout
    [row] = stored_rows(home)
    assert row["ended_cleanly"] is True and row["flushed"] is False


@pytest.fixture
def busy_port() -> int:
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        yield listener.getsockname()[1]


@pytest.mark.parametrize("case", ["home under a plain file", "port in use"])
def test_errors_are_one_clear_line(tmp_path: Path, case: str, request: pytest.FixtureRequest) -> None:
    if case == "home under a plain file":
        (tmp_path / "file").write_text("not a folder")
        args, expected = ["--home", str(tmp_path / "file" / "home")], "cannot write to the demo home"
    else:
        port = request.getfixturevalue("busy_port")
        args, expected = ["--home", str(tmp_path / "demo"), "--port", str(port)], f"cannot listen on 127.0.0.1:{port}"
    result = run_velmor("demo", *args, home=tmp_path)
    assert result.returncode == 2
    assert result.stdout == ""
    [line] = result.stderr.splitlines()
    assert line.startswith(f"velmor demo: {expected}")
