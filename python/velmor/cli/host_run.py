"""One run of the stand-in host with the usage tracker, driven by the component framework.

The framework starts the config manager, the logger component (which feeds the logging panel)
and the tracker, whose `initialize` opens the run's session row and starts the start-up flush;
the host then does a little logged work; a clean shut-down has the framework call `cleanup`,
which closes the row with the panel's log text and runs the shutdown flush.
"""

from __future__ import annotations

import logging
import threading
import time
from pathlib import Path
from types import ModuleType
from typing import Any

from velmor.core.application import Application
from velmor.core.config_manager import ConfigManager
from velmor.core.logger_component import LoggerComponent

# Inside the "velmor" logger tree, so the logging panel records the host's work.
HOST_LOGGER_NAME = "velmor.app"
FLUSH_THREAD_NAME = "velmor-usage-flush"

# The host's work: messages holding a file path, an e-mail address and a token-like string,
# which must leave the machine only as placeholders.
HOST_WORK: tuple[tuple[str, tuple[Any, ...]], ...] = (
    ("Opened project %s", ("/home/ann/Documents/clinic/intake-notes.vproj",)),
    ("Signed in as %s", ("ann.berger@clinic.example.org",)),
    ("Licence key %s accepted", ("QX7P-M2KD-9RTA-4LZW",)),
    ("Exported report to %s", ("C:\\Users\\ann\\Desktop\\summary.pdf",)),
)


def host_messages() -> list[str]:
    """The host's messages as they were logged, before any redaction."""
    return [template % args for template, args in HOST_WORK]


class HostRun:
    """One run: `start()`, then either `shut_down()` (clean) or `crash()` (no cleanup at all)."""

    def __init__(self, tracker_module: ModuleType, config_path: Path) -> None:
        self.application = Application()
        context = self.application.context
        self.application.add(ConfigManager(context, config_path))
        self.logger = LoggerComponent(context)
        self.application.add(self.logger)
        self.tracker = tracker_module.UsageTracker(context)
        self.application.add(self.tracker)
        self._flush_wait_s = float(tracker_module._STARTUP_FLUSH_TIMEOUT) + 2.0

    @property
    def session_id(self) -> str:
        """The session id of this run's row ("" until `initialize` has started it)."""
        return str(self.tracker._current_id)

    def start(self) -> bool:
        """Start the components (the framework calls `initialize`), do the work, and let the start-up
        flush finish, as it would in a real session lasting longer than one upload. False when the
        flush was still running after its time-out and a margin.
        """
        self.application.start()
        work_log = logging.getLogger(HOST_LOGGER_NAME)
        for template, args in HOST_WORK:
            work_log.info(template, *args)
        return wait_for_startup_flush(self._flush_wait_s)

    def shut_down(self) -> None:
        """A clean shut-down: the framework calls `cleanup` on every component, the tracker first."""
        self.application.stop()

    def crash(self) -> None:
        """The process dies here: no component is cleaned up, so the tracker's row stays open. Only
        the panel is unhooked from logging, so a later run in this process starts with its own.
        """
        self.logger.detach()


def wait_for_startup_flush(timeout: float) -> bool:
    """Wait, at most `timeout` seconds in all, for the tracker's start-up flush threads to end;
    whether none is left running.
    """
    deadline = time.monotonic() + timeout
    flushes = [thread for thread in threading.enumerate() if thread.name == FLUSH_THREAD_NAME]
    for thread in flushes:
        thread.join(max(0.0, deadline - time.monotonic()))
    return not any(thread.is_alive() for thread in flushes)
