"""A backlog of pending rows drained over a slow uplink: a loopback proxy in front of the
stand-in usage service passes the client's bytes on at a fixed rate (the answer comes back
unthrottled), and host runs follow one another (start, start-up flush, clean shutdown with
its flush) until no row is pending.

  python tests/reliability/backlog.py [--rows 60] [--mbit 2] [--max-runs 15]
with the module under test on PYTHONPATH; prints the runs it took and how often the service
accepted each row."""

from __future__ import annotations

import argparse
import collections
import json
import os
import pathlib
import random
import secrets
import socket
import string
import sys
import tempfile
import threading
import time

LOG_CHARS = 48000


class ThrottledProxy:
    """127.0.0.1:<port> forwarding to `target_port`; client-to-service bytes at `bytes_per_s`."""

    def __init__(self, target_port: int, bytes_per_s: float) -> None:
        self.target_port = target_port
        self.bytes_per_s = bytes_per_s
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        threading.Thread(target=self._accept, daemon=True, name="throttled-proxy").start()

    def _accept(self) -> None:
        while not self.stopping.is_set():
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            service = socket.create_connection(("127.0.0.1", self.target_port))
            threading.Thread(target=self._pipe, args=(client, service, True), daemon=True).start()
            threading.Thread(target=self._pipe, args=(service, client, False), daemon=True).start()

    def _pipe(self, source: socket.socket, sink: socket.socket, throttled: bool) -> None:
        started = time.monotonic()
        sent = 0
        try:
            while True:
                data = source.recv(4096 if throttled else 65536)
                if not data:
                    break
                if throttled:
                    sent += len(data)
                    delay = started + sent / self.bytes_per_s - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for sock in (source, sink):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def stop(self) -> None:
        self.stopping.set()
        self.listener.close()


def backlog_rows(count: int, rng: random.Random) -> list[dict]:
    rows = []
    for i in range(count):
        text = "".join(rng.choices(string.ascii_letters + " ", k=LOG_CHARS))
        rows.append({"session_id": f"backlog-{i:03d}", "started_at": "2026-01-01T00:00:00+00:00",
                     "ended_at": "2026-01-01T00:10:00+00:00", "duration_s": 600, "ended_cleanly": True,
                     "flushed": False, "log_text": text})
    return rows


def pending(store: pathlib.Path) -> int:
    return sum(not json.loads(line).get("flushed") for line in store.read_text().splitlines())


def drain(rows: int, mbit: float, max_runs: int, home: pathlib.Path) -> dict:
    """Runs until nothing is pending (or `max_runs`); the figures of the drain."""
    os.environ["HOME"] = str(home)
    from velmor.auth import settings
    from velmor.core.application import Application
    from velmor.core.config_manager import ConfigManager
    from velmor.core.logger_component import LoggerComponent
    from velmor.services.usage_service import UsageService

    sys.modules.pop("velmor.core.running_guard", None)
    import velmor.core.running_guard as rg

    rg._USAGE_DIR.mkdir(parents=True, exist_ok=True)
    rg._SESSIONS_FILE.write_text("".join(json.dumps(r, separators=(",", ":")) + "\n"
                                         for r in backlog_rows(rows, random.Random(1))))
    config = home / "app.ini"
    config.write_text("[Telemetry]\nenabled = true\n")
    service = UsageService(secrets.token_urlsafe(32)).start()
    proxy = ThrottledProxy(service.port, mbit * 1_000_000 / 8)
    os.environ[settings.VALIDATION_URL_ENV] = f"http://127.0.0.1:{proxy.port}/api/validate"
    os.environ[settings.SERVER_API_KEY_ENV] = service.api_key
    runs = []
    try:
        while pending(rg._SESSIONS_FILE) > 0 and len(runs) < max_runs:
            application = Application()
            context = application.context
            application.add(ConfigManager(context, config))
            application.add(LoggerComponent(context))
            application.add(rg.UsageTracker(context))
            application.start()
            for thread in threading.enumerate():
                if thread.name == "velmor-usage-flush":
                    thread.join(30)
            application.stop()
            runs.append(pending(rg._SESSIONS_FILE))
    finally:
        proxy.stop()
        service.stop()
    accepted = collections.Counter(e["session_id"] for r in service.reports for e in r["sessions"]
                                   if e["session_id"].startswith("backlog-"))
    return {"rows": rows, "mbit": mbit, "runs": len(runs), "pending_after_each_run": runs,
            "drained": runs[-1] == 0 if runs else True, "backlog_rows_accepted": len(accepted),
            "most_acceptances_of_one_row": max(accepted.values(), default=0), "requests": len(service.requests)}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=60)
    parser.add_argument("--mbit", type=float, default=2.0)
    parser.add_argument("--max-runs", type=int, default=15)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as home:
        print(json.dumps(drain(args.rows, args.mbit, args.max_runs, pathlib.Path(home))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
