"""Copies of the application sharing one home, in random interleavings: each copy is a real
process (shared_home_child.py) that starts its run, maybe waits for its start-up flush, and
either shuts down cleanly or is killed with SIGKILL, in an order drawn at random. After every
step the store is read as it stands; at the end a last run starts and stops, so that every
killed run has been seen by a later start-up.

Counted per interleaving:
- lost: a run that started (its row was stored) and is missing from the final store, or whose
  clean close is not in it;
- live stale: a run that was still going, or had closed cleanly, found stored stale;
- crash not stale: a killed run that is not stale at the end;
- flushed wrongly: a stored row marked flushed in a state the usage service never accepted.

Usable from a test (`run_interleavings`) and on its own:
  python tests/reliability/shared_home.py [--count N] [--seed S] [--online]
with the module under test on PYTHONPATH."""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import pathlib
import random
import secrets
import select
import signal
import subprocess
import sys
import tempfile

CHILD = pathlib.Path(__file__).with_name("shared_home_child.py")
ANSWER_TIMEOUT_S = 60


class Copy:
    """One copy of the application, started and waiting for its first command."""

    def __init__(self, home: pathlib.Path, config: pathlib.Path, env: dict[str, str]) -> None:
        self.process = subprocess.Popen([sys.executable, str(CHILD), str(home), str(config)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.id = ""
        self.state = "waiting"  # waiting, live, flushed (live), closed, killed

    def wait_ready(self) -> None:
        self._answer()

    def _answer(self) -> dict:
        ready, _, _ = select.select([self.process.stdout], [], [], ANSWER_TIMEOUT_S)
        line = self.process.stdout.readline() if ready else ""
        if not line:
            self.process.kill()
            raise RuntimeError(f"copy gave no answer: {self.process.communicate(timeout=30)[1][-2000:]}")
        return json.loads(line)

    def send(self, command: str) -> dict:
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self._answer()

    def start(self) -> None:
        self.id = self.send("init")["id"]
        self.state = "live"

    def wait_flush(self) -> None:
        self.send("flushed")
        self.state = "flushed"

    def shut_down(self) -> None:
        self.send("cleanup")
        self.send("exit")
        self.process.communicate(timeout=30)
        self.state = "closed"

    def kill(self) -> None:
        self.process.send_signal(signal.SIGKILL)
        self.process.communicate(timeout=30)
        self.state = "killed"


@dataclasses.dataclass
class Outcome:
    runs: int = 0
    clean: int = 0
    killed: int = 0
    lost: int = 0
    live_stale: int = 0
    crash_not_stale: int = 0
    flushed_wrongly: int = 0
    rows_flushed: int = 0
    observations: int = 0
    problems: list[str] = dataclasses.field(default_factory=list)
    stale_ids: set[str] = dataclasses.field(default_factory=set)

    def add(self, other: Outcome) -> None:
        for field in dataclasses.fields(self):
            if field.name == "problems":
                self.problems += other.problems
            elif field.name == "stale_ids":
                self.stale_ids |= other.stale_ids
            else:
                setattr(self, field.name, getattr(self, field.name) + getattr(other, field.name))


def stored_rows(home: pathlib.Path) -> list[dict]:
    path = home / ".velmor" / "usage" / "sessions.jsonl"
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_bytes().decode("ascii").splitlines()]


def check_live(copies: list[Copy], rows: list[dict], outcome: Outcome, where: str) -> None:
    by_id = {row["session_id"]: row for row in rows}
    for copy in copies:
        row = by_id.get(copy.id)
        if copy.state in ("live", "flushed", "closed") and row is not None and row.get("stale"):
            if copy.id not in outcome.stale_ids:
                outcome.stale_ids.add(copy.id)
                outcome.live_stale += 1
            outcome.problems.append(f"{where}: {copy.state} run {copy.id[:8]} stored stale")


def accepted_states(service) -> set[tuple]:
    if service is None:
        return set()
    return {(entry["session_id"], entry["ended_at"], entry["duration_s"], entry["ended_cleanly"])
            for report in service.reports for entry in report["sessions"]}


def one_interleaving(rng: random.Random, workdir: pathlib.Path, env: dict[str, str], service, telemetry: bool) -> Outcome:
    home = pathlib.Path(tempfile.mkdtemp(dir=workdir))
    config = home / "app.ini"
    config.write_text(f"[Telemetry]\nenabled = {'true' if telemetry else 'false'}\n")
    outcome = Outcome()
    copies = [Copy(home, config, env) for _ in range(rng.randint(2, 4))]
    for copy in copies:
        copy.wait_ready()
    # Each copy's steps in order; the copies' steps interleave at random.
    steps = []
    for index, copy in enumerate(copies):
        plan = ["start"] + (["flush"] if telemetry and rng.random() < 0.5 else [])
        plan.append("kill" if rng.random() < 0.3 else "shut_down")
        steps += [(index, step) for step in plan]
    done = {i: 0 for i in range(len(copies))}
    pending = [list(s for s in steps if s[0] == i) for i in range(len(copies))]
    for _ in range(len(steps)):  # each step a random copy's next one
        index = rng.choice([i for i in range(len(copies)) if done[i] < len(pending[i])])
        step = pending[index][done[index]][1]
        done[index] += 1
        copy = copies[index]
        {"start": copy.start, "flush": copy.wait_flush, "kill": copy.kill, "shut_down": copy.shut_down}[step]()
        outcome.observations += 1
        check_live(copies, stored_rows(home), outcome, f"after {step} of copy {index}")
    # A later run, so that every killed run has been seen by a start-up.
    last = Copy(home, config, env)
    last.wait_ready()
    last.start()
    last.wait_flush() if telemetry else None
    last.shut_down()
    rows = stored_rows(home)
    check_live(copies + [last], rows, outcome, "at the end")
    by_id = {row["session_id"]: row for row in rows}
    accepted = accepted_states(service)
    for copy in copies:
        outcome.runs += 1
        row = by_id.get(copy.id)
        if copy.state == "closed":
            outcome.clean += 1
            if row is None or not row.get("ended_at") or row.get("ended_cleanly") is not True:
                outcome.lost += 1
                outcome.problems.append(f"clean run {copy.id[:8]}: {row}")
        else:
            outcome.killed += 1
            if row is None:
                outcome.lost += 1
                outcome.problems.append(f"killed run {copy.id[:8]} missing")
            elif not row.get("stale"):
                outcome.crash_not_stale += 1
                outcome.problems.append(f"killed run {copy.id[:8]} not stale: {row}")
    for row in rows:
        state = (row["session_id"], row.get("ended_at", ""), row.get("duration_s", 0), bool(row.get("ended_cleanly")))
        outcome.rows_flushed += bool(row.get("flushed"))
        if row.get("flushed") and state not in accepted:
            outcome.flushed_wrongly += 1
            outcome.problems.append(f"row {row['session_id'][:8]} flushed in a state never accepted: {row}")
    return outcome


def run_interleavings(count: int, seed: int, workdir: pathlib.Path, online: bool, telemetry: bool = True) -> Outcome:
    """`count` interleavings; online against a stand-in usage service started here, offline
    with no service at all (telemetry on, so every flush fails to connect) or telemetry off."""
    from velmor.auth import settings
    from velmor.services.usage_service import UsageService

    env = dict(os.environ)
    service = None
    if online:
        service = UsageService(secrets.token_urlsafe(32)).start()
        env[settings.VALIDATION_URL_ENV] = service.validation_url
        env[settings.SERVER_API_KEY_ENV] = service.api_key
    else:
        env[settings.VALIDATION_URL_ENV] = "http://127.0.0.1:9/api/validate"  # nothing listens there
        env[settings.SERVER_API_KEY_ENV] = "offline-key"
    rng = random.Random(seed)
    total = Outcome()
    try:
        for _ in range(count):
            total.add(one_interleaving(rng, workdir, env, service, telemetry))
    finally:
        if service is not None:
            service.stop()
    return total


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--online", action="store_true")
    parser.add_argument("--telemetry-off", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as workdir:
        outcome = run_interleavings(args.count, args.seed, pathlib.Path(workdir), args.online,
                                    telemetry=not args.telemetry_off)
    summary = {k: v for k, v in dataclasses.asdict(outcome).items() if k not in ("problems", "stale_ids")}
    print(json.dumps(summary))
    for problem in outcome.problems[:20]:
        print("  " + problem)
    return 0


if __name__ == "__main__":
    sys.exit(main())
