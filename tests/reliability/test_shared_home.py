"""Copies of the application sharing one home, as real processes in random interleavings
(see shared_home.py): no run is lost, no run that is still going or closed cleanly is stored
stale, every killed run is stale after a later start-up, and no row is marked flushed in a
state the usage service did not accept. A few interleavings run in the normal suite; the
heavy check runs hundreds."""

import dataclasses

import pytest

import shared_home
import summary


def check(outcome, label):
    assert outcome.problems == [], outcome.problems[:10]
    assert outcome.lost == outcome.live_stale == outcome.crash_not_stale == outcome.flushed_wrongly == 0
    assert outcome.killed > 0 and outcome.clean > 0
    figures = {k: v for k, v in dataclasses.asdict(outcome).items() if k not in ("problems", "stale_ids")}
    return f"{label}: {figures}"


@pytest.mark.parametrize("online", [True, False], ids=["online", "offline"])
def test_a_few_interleavings(tmp_path, online):
    check(shared_home.run_interleavings(6, seed=3, workdir=tmp_path, online=online), "few")


def test_telemetry_off(tmp_path):
    check(shared_home.run_interleavings(4, seed=4, workdir=tmp_path, online=False, telemetry=False), "off")


@pytest.mark.reliability
def test_hundreds_of_interleavings(tmp_path):
    lines = []
    for online, telemetry, count in [(True, True, 200), (False, True, 100), (False, False, 100)]:
        outcome = shared_home.run_interleavings(count, seed=11, workdir=tmp_path, online=online, telemetry=telemetry)
        lines.append(check(outcome, f"{count} interleavings {'online' if online else 'offline'}"
                                    f"{'' if telemetry else ', telemetry off'}"))
    summary.report("; ".join(lines))
