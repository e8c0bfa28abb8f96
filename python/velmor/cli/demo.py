"""The demo: the stand-in usage service and a few host runs with the tracker, in one process.

The service listens on a loopback port with a fresh random API key. The host's settings point at
it through this process's environment, and HOME points at the demo home before the tracker
module is loaded, so the runs read and write nothing outside the demo home.
"""

from __future__ import annotations

import dataclasses
import logging
import os
import secrets
import tempfile
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from types import ModuleType
from typing import Any, TextIO

from velmor.auth import settings
from velmor.cli import demo_output
from velmor.cli.demo_output import DemoResult, RunRecord
from velmor.cli.errors import CommandError
from velmor.cli.host_run import HOST_LOGGER_NAME, HostRun
from velmor.cli.tracker_home import environment, import_tracker, usage_store_path
from velmor.services.usage_service import UsageService

_HOST_CONFIG_NAME = "demo-host.ini"
_LOOPBACK_HOSTS = "127.0.0.1,localhost"


@dataclasses.dataclass(frozen=True)
class DemoOptions:
    home: Path | None  # None: a fresh temporary folder
    runs: int
    crash: bool  # the last run ends without cleanup
    telemetry: bool
    port: int  # 0: any free port


def run_demo(options: DemoOptions, out: TextIO) -> int:
    """Run the demo and print what happened; the exit status."""
    home, fresh_home = _demo_home(options.home)
    _check_writable(home)
    config_path = _write_host_config(home, options.telemetry)
    service = _start_service(secrets.token_urlsafe(32), options.port)
    usage_url = service.usage_url
    try:
        with _host_environment(home, service), _tracker_messages() as messages:
            tracker_module = import_tracker(home)
            runs = [_one_run(tracker_module, config_path, service, number,
                             crash=options.crash and number == options.runs)
                    for number in range(1, options.runs + 1)]
            store_rows = _stored_rows(tracker_module)
    finally:
        service.stop()
    demo_output.print_demo(out, DemoResult(
        home=home, fresh_home=fresh_home, store_path=usage_store_path(home), telemetry=options.telemetry,
        usage_url=usage_url, runs=runs, store_rows=store_rows, requests=service.requests,
        tracker_messages=messages))
    return 0


# One host run; which of the service's requests came during its start-up and shutdown flushes.
def _one_run(tracker_module: ModuleType, config_path: Path, service: UsageService, number: int,
             crash: bool) -> RunRecord:
    run = HostRun(tracker_module, config_path)
    first = len(service.requests)
    startup_flush_done = run.start()
    middle = len(service.requests)
    if crash:
        run.crash()
    else:
        run.shut_down()
    return RunRecord(number=number, session_id=run.session_id, crashed=crash,
                     startup_flush_done=startup_flush_done, startup_requests=range(first, middle),
                     shutdown_requests=range(middle, len(service.requests)))


# The usage store's rows as the tracker's own loader reads them.
def _stored_rows(tracker_module: ModuleType) -> list[dict[str, Any]]:
    reader = tracker_module.UsageTracker(None)
    reader._load_store()
    return list(reader._sessions)


# The demo home and whether it is a fresh temporary folder.
def _demo_home(chosen: Path | None) -> tuple[Path, bool]:
    if chosen is not None:
        return chosen.expanduser().absolute(), False
    try:
        return Path(tempfile.mkdtemp(prefix="velmor-demo-")), True
    except OSError as error:
        raise CommandError(f"cannot create a temporary demo home: {_reason(error)}") from None


# Refuse, with one clear line, a home where the tracker could not keep its usage store.
def _check_writable(home: Path) -> None:
    usage_dir = usage_store_path(home).parent
    try:
        usage_dir.mkdir(parents=True, exist_ok=True)
        with tempfile.NamedTemporaryFile(dir=usage_dir, prefix=".write-check-"):
            pass
    except OSError as error:
        raise CommandError(f"cannot write to the demo home {home}: {_reason(error)}") from None


# The host's configuration file in the demo home, with the telemetry switch as asked.
def _write_host_config(home: Path, telemetry: bool) -> Path:
    path = home / ".velmor" / _HOST_CONFIG_NAME
    try:
        path.write_text(f"[Telemetry]\nenabled = {'true' if telemetry else 'false'}\n", encoding="utf-8")
    except OSError as error:
        raise CommandError(f"cannot write the host configuration {path}: {_reason(error)}") from None
    return path


def _start_service(api_key: str, port: int) -> UsageService:
    try:
        return UsageService(api_key, port=port).start()
    except OSError as error:
        raise CommandError(f"cannot listen on 127.0.0.1:{port}: {_reason(error)}") from None


# HOME at the demo home and the host's server settings at the service; loopback bypasses any
# proxy configured for this user.
@contextmanager
def _host_environment(home: Path, service: UsageService) -> Iterator[None]:
    values = {"HOME": str(home), settings.VALIDATION_URL_ENV: service.validation_url,
              settings.SERVER_API_KEY_ENV: service.api_key}
    for name in ("no_proxy", "NO_PROXY"):
        earlier = os.environ.get(name)
        values[name] = f"{earlier},{_LOOPBACK_HOSTS}" if earlier else _LOOPBACK_HOSTS
    with environment(values):
        yield


class _RecordList(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.records: list[logging.LogRecord] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)


# Collect, for the block, every message of the host's loggers other than the host's own work
# (the tracker's debug lines included), so the demo can show them instead of printing them.
@contextmanager
def _tracker_messages() -> Iterator[list[logging.LogRecord]]:
    host_tree = logging.getLogger("velmor")
    collector = _RecordList()
    collector.addFilter(lambda record: record.name != HOST_LOGGER_NAME)
    saved_level = host_tree.level
    host_tree.setLevel(logging.DEBUG)
    host_tree.addHandler(collector)
    try:
        yield collector.records
    finally:
        host_tree.removeHandler(collector)
        host_tree.setLevel(saved_level)


def _reason(error: OSError) -> str:
    return error.strerror or str(error)
