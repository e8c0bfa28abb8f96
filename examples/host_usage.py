"""How a host uses the usage tracker, typed as a host developer would write it.

The checks run `mypy --strict` over this file against the module's type stub
(velmor/core/running_guard.pyi). Importing it does nothing; `run_once` performs one host run
under the process's own home folder, so run it only where that is wanted.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any

from velmor.core import running_guard
from velmor.core.application import Application
from velmor.core.base_component import ComponentState
from velmor.core.config_manager import ConfigManager
from velmor.core.logger_component import LoggerComponent
from velmor.core.running_guard import UsageTracker, format_panel_logs, sanitize_log_text


# The host's components: the tracker depends on the config manager (for `[Telemetry] enabled`)
# and reads the logging panel through the logger component.
def assemble(config_path: Path) -> tuple[Application, UsageTracker]:
    application = Application()
    context = application.context
    application.add(ConfigManager(context, config_path))
    application.add(LoggerComponent(context))
    tracker = UsageTracker(context)
    application.add(tracker)
    return application, tracker


# One run: the framework calls `initialize` on entering and `cleanup` on leaving; the state the
# tracker reported at start-up comes back.
def run_once(config_path: Path, work: list[str]) -> ComponentState:
    application, tracker = assemble(config_path)
    with application:
        state = tracker.state
        for message in work:
            running_guard.log.info("host work: %s", message)
    return state


# What a line of the host's own log would look like once redacted for telemetry.
def preview_redaction(message: str) -> str:
    return sanitize_log_text(message)


# The panel records as the tracker renders and redacts them for a closed session row.
def preview_panel_text(records: list[dict[str, Any]]) -> str:
    return format_panel_logs(records)


# Where this process's tracker keeps its usage store, and how many rows it keeps.
def store_location() -> tuple[Path, int]:
    return running_guard._SESSIONS_FILE, running_guard._MAX_STORED
