"""The in-app logging panel: a bounded, thread-safe store of recent log records."""

from __future__ import annotations

import collections
import logging
import threading
from typing import Any

_MESSAGE_FORMAT = logging.Formatter("%(message)s")


class LoggingPanel:
    """The newest `capacity` records, each {"timestamp", "level", "message"}."""

    def __init__(self, capacity: int = 2000) -> None:
        if capacity < 1:
            raise ValueError("the panel must hold at least one record")
        self._records: collections.deque[dict[str, Any]] = collections.deque(maxlen=capacity)
        self._lock = threading.Lock()

    def add(self, record: dict[str, Any]) -> None:
        with self._lock:
            self._records.append(record)

    def recent(self, count: int) -> list[dict[str, Any]]:
        """Copies of the newest `count` records, oldest first."""
        if count <= 0:
            return []
        with self._lock:
            newest = list(self._records)[-count:]
        return [dict(record) for record in newest]


class PanelHandler(logging.Handler):
    """Feeds the records of the host's logging into a LoggingPanel."""

    def __init__(self, panel: LoggingPanel, level: int = logging.NOTSET) -> None:
        super().__init__(level)
        self.panel = panel
        self.setFormatter(_MESSAGE_FORMAT)

    def emit(self, record: logging.LogRecord) -> None:
        """The message with its arguments applied (and a traceback when one is attached)."""
        try:
            message = self.format(record)
        except Exception:
            self.handleError(record)
            return
        self.panel.add({"timestamp": record.created, "level": record.levelname, "message": message})
