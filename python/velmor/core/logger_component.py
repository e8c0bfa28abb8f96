"""The logger component: attaches the logging panel to the host's logging while it runs."""

from __future__ import annotations

import logging
from typing import Any

from velmor.core.base_component import ApplicationComponent, ComponentState
from velmor.core.logging_panel import LoggingPanel, PanelHandler


class LoggerComponent(ApplicationComponent):
    """Keeps the in-app logging panel fed from the logger `logger_name` and its children.

    While attached, that logger's own level is DEBUG so that every record is produced and the
    handlers (the panel's at `level`, a test's capture) decide what they keep; detaching restores it.
    """

    def __init__(self, app_context: Any, level: int = logging.INFO, capacity: int = 2000,
                 logger_name: str = "velmor") -> None:
        super().__init__("logger", app_context)
        self.panel = LoggingPanel(capacity)
        self._handler = PanelHandler(self.panel, level)
        self._logger = logging.getLogger(logger_name)
        self._saved_level: int | None = None

    def initialize(self) -> bool:
        self.attach()
        self.set_state(ComponentState.INITIALIZED)
        return True

    def cleanup(self) -> None:
        self.detach()

    def attach(self) -> None:
        if self._saved_level is not None:
            return
        self._saved_level = self._logger.level
        self._logger.setLevel(logging.DEBUG)
        self._logger.addHandler(self._handler)

    def detach(self) -> None:
        if self._saved_level is None:
            return
        self._logger.removeHandler(self._handler)
        self._logger.setLevel(self._saved_level)
        self._saved_level = None

    def get_recent_logs(self, count: int = 100) -> list[dict[str, Any]]:
        """The newest `count` panel records, oldest first: {"timestamp": epoch seconds, "level", "message"}.
        """
        return self.panel.recent(count)
