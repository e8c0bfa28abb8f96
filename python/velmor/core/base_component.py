"""Component base class and component states of the host's component framework."""

from __future__ import annotations

import abc
import enum
from typing import Any


class ComponentState(enum.Enum):
    CREATED = "created"
    INITIALIZED = "initialized"
    FAILED = "failed"
    STOPPED = "stopped"


class ApplicationComponent(abc.ABC):
    """A named part of the application, initialised and cleaned up by the framework."""

    def __init__(self, name: str, app_context: Any = None) -> None:
        self.name = name
        self.app_context = app_context
        self.dependencies: list[str] = []
        self.state = ComponentState.CREATED

    def set_state(self, state: ComponentState) -> None:
        self.state = state

    @abc.abstractmethod
    def initialize(self) -> bool:
        """Start the component; return whether it is ready."""

    @abc.abstractmethod
    def cleanup(self) -> None:
        """Release what the component holds."""
