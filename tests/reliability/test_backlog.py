"""A backlog of pending rows larger than one upload drains over a slow uplink (see
backlog.py): each flush sends the oldest rows that fit its budget, the service accepts each
row once, and the store ends with nothing pending. Each drain runs in its own process, since
it imports the tracker for a home of its own."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

import summary

SCRIPT = pathlib.Path(__file__).with_name("backlog.py")


def drain(rows, mbit, max_runs):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    result = subprocess.run([sys.executable, str(SCRIPT), "--rows", str(rows), "--mbit", str(mbit), "--max-runs",
                             str(max_runs)], capture_output=True, text=True, env=env, timeout=600)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_a_backlog_of_full_rows_drains_at_2_mbit():
    figures = drain(rows=12, mbit=2, max_runs=4)
    assert figures["drained"] and figures["runs"] <= 2, figures
    assert figures["backlog_rows_accepted"] == 12 and figures["most_acceptances_of_one_row"] == 1, figures


@pytest.mark.reliability
def test_a_backlog_of_60_rows_drains_within_a_few_runs_at_2_mbit():
    figures = drain(rows=60, mbit=2, max_runs=15)
    assert figures["drained"] and figures["runs"] <= 7, figures
    assert figures["backlog_rows_accepted"] == 60 and figures["most_acceptances_of_one_row"] == 1, figures
    summary.report(f"60 rows of 48 000 characters at 2 Mbit/s: drained in {figures['runs']} runs "
                   f"({figures['pending_after_each_run']} pending after each), each row accepted once")
