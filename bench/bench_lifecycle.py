"""Wall time of one run's lifecycle, initialize() then cleanup(), over a usage store of 200 rows
(about 3 MB): the native UsageTracker side by side with a straightforward Python peer
(bench/lifecycle_peer.py), with telemetry off and against the local stand-in usage service;
then initialize() alone against a service that answers only after 2 s.

    PYTHONPATH=python python3 bench/bench_lifecycle.py [--quick] [--rounds N]
"""

from __future__ import annotations

import argparse
import os
import secrets
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

HOME = tempfile.mkdtemp(prefix="bench-lifecycle-")
os.environ["HOME"] = HOME  # both trackers resolve the usage folder from it at import

sys.path.insert(0, str(Path(__file__).resolve().parent))

import json  # noqa: E402
import logging  # noqa: E402

from lifecycle_peer import PeerTracker  # noqa: E402
from velmor.auth import settings  # noqa: E402
from velmor.core import running_guard  # noqa: E402
from velmor.core.application import Application  # noqa: E402
from velmor.core.config_manager import ConfigManager  # noqa: E402
from velmor.core.logger_component import LoggerComponent  # noqa: E402
from velmor.services.usage_service import UsageService  # noqa: E402

ROWS = 200
LOG_CHARS = 15000  # per row: 200 rows of about 15 KB make a store of about 3 MB


def store_bytes(pending: bool) -> bytes:
    """200 closed rows with panel text, all pending or all accepted, and a last row left open."""
    lines = []
    for i in range(ROWS):
        text = "".join(f"12:00:{i % 60:02d} INFO step {j} of run {i} done\n" for j in range(LOG_CHARS // 32))
        row = {"session_id": f"{i:08d}-0000-4000-8000-000000000000", "started_at": "2024-05-01T10:00:00+00:00",
               "ended_at": "2024-05-01T11:00:00+00:00", "duration_s": 3600, "ended_cleanly": True,
               "flushed": not pending, "log_text": text[:LOG_CHARS]}
        if i == ROWS - 1:
            row.update(ended_at="", duration_s=0, ended_cleanly=False)
            row.pop("log_text")
        lines.append(json.dumps(row, separators=(",", ":")) + "\n")
    return "".join(lines).encode("utf-8")


class Problems(logging.Handler):
    """Collects what a tracker logs when start-up, shutdown or a flush went wrong: such a run
    measures nothing useful, so the benchmark stops."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.seen = []

    def emit(self, record):
        message = record.getMessage()
        if record.levelno >= logging.ERROR or "failed" in message or message.startswith("Usage flush HTTP"):
            self.seen.append(f"{record.name}: {message}")


PROBLEMS = Problems()
for _name in ("velmor.core.running_guard", "bench.lifecycle_peer"):
    logging.getLogger(_name).addHandler(PROBLEMS)
    logging.getLogger(_name).setLevel(logging.DEBUG)


def run_once(make_tracker, telemetry: bool, store: bytes, root: Path, service=None,
             delay_s: float = 0.0) -> tuple[float, float]:
    usage_dir = Path(HOME) / ".velmor" / "usage"
    usage_dir.mkdir(parents=True, exist_ok=True)
    (usage_dir / "sessions.jsonl").write_bytes(store)
    config_path = root / "app.ini"
    config_path.write_text(f"[Telemetry]\nenabled = {'true' if telemetry else 'false'}\n", encoding="utf-8")
    app = Application()
    app.add(ConfigManager(app.context, config_path))
    app.add(LoggerComponent(app.context))
    app.start()
    try:
        tracker = make_tracker(app.context)
        if service is not None:
            service.delay_s = delay_s
        started = time.perf_counter()
        tracker.initialize()
        initialized = time.perf_counter()
        if service is not None:
            service.delay_s = 0.0  # the start-up flush already waits for its delayed answer
        tracker.cleanup()
        ended = time.perf_counter()
    finally:
        app.stop()
    for thread in threading.enumerate():  # a start-up flush that lost the race ends here, untimed
        if thread.name in ("velmor-usage-flush", "peer-usage-flush"):
            thread.join(10)
    if PROBLEMS.seen:
        raise SystemExit("a run went wrong, nothing measured: " + "; ".join(PROBLEMS.seen))
    return initialized - started, ended - initialized


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a small smoke run")
    parser.add_argument("--rounds", type=int, default=None)
    options = parser.parse_args()
    rounds = options.rounds or (2 if options.quick else 9)

    service = UsageService(secrets.token_urlsafe(32)).start()
    os.environ[settings.VALIDATION_URL_ENV] = service.validation_url
    os.environ[settings.SERVER_API_KEY_ENV] = service.api_key
    root = Path(HOME) / "bench"
    root.mkdir()
    scenarios = [
        ("telemetry off", False, store_bytes(pending=False)),
        ("local service, earlier rows accepted", True, store_bytes(pending=False)),
        ("local service, all 200 rows pending", True, store_bytes(pending=True)),
    ]
    implementations = [("native", running_guard.UsageTracker), ("python", PeerTracker)]
    print(f"store: {ROWS} rows, {len(scenarios[2][2]) / 1e6:.1f} MB; {rounds} rounds; medians in ms")
    print(f"{'scenario':40} {'impl':7} {'initialize':>10} {'cleanup':>9} {'total':>9}")
    try:
        for name, telemetry, store in scenarios:
            totals = {}
            for impl, make_tracker in implementations:
                times = [run_once(make_tracker, telemetry, store, root) for _ in range(rounds)]
                init = statistics.median(t[0] for t in times) * 1e3
                clean = statistics.median(t[1] for t in times) * 1e3
                totals[impl] = statistics.median(t[0] + t[1] for t in times) * 1e3
                print(f"{name:40} {impl:7} {init:10.2f} {clean:9.2f} {totals[impl]:9.2f}")
            print(f"{'':40} {'ratio':7} {'':10} {'':9} {totals['python'] / totals['native']:8.2f}x  (python / native)")
        print("initialize() alone, empty store, the service answering after 2 s (medians in ms):")
        for impl, make_tracker in implementations:
            times = [run_once(make_tracker, True, b"", root, service, 2.0) for _ in range(max(1, rounds // 3))]
            print(f"{'':40} {impl:7} {statistics.median(t[0] for t in times) * 1e3:10.2f}")
    finally:
        service.stop()
    print(f"reports accepted by the service: {len(service.reports)}")


if __name__ == "__main__":
    main()
