"""The application runner: starts components in dependency order and stops them in reverse."""

from __future__ import annotations

import logging
from types import TracebackType

from velmor.core.app_context import ApplicationContext
from velmor.core.base_component import ApplicationComponent, ComponentState

log = logging.getLogger(__name__)


class Application:
    """Owns an application context and runs the lifecycle of the components registered in it."""

    def __init__(self, context: ApplicationContext | None = None) -> None:
        self.context = context if context is not None else ApplicationContext()
        self._started: list[ApplicationComponent] = []

    def add(self, component: ApplicationComponent) -> ApplicationComponent:
        """Register a component in the context and hand it back (so construction reads as one line)."""
        return self.context.register_component(component)

    def start(self) -> None:
        """Initialise every registered component, each after the components it depends on.

        When one raises, the ones already started are cleaned up and the error goes to the caller.
        """
        if self._started:
            raise RuntimeError("the application is already started")
        for component in start_order(self.context.components()):
            try:
                ready = component.initialize()
            except BaseException:
                component.set_state(ComponentState.FAILED)
                self.stop()
                raise
            self._started.append(component)
            if not ready:
                log.warning("Component %s did not become ready", component.name)

    def stop(self) -> None:
        """Clean up the started components in reverse start order; one failure does not stop the rest."""
        while self._started:
            component = self._started.pop()
            try:
                component.cleanup()
            except Exception:
                log.exception("Component %s failed to clean up", component.name)
            component.set_state(ComponentState.STOPPED)

    def __enter__(self) -> Application:
        self.start()
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.stop()


def start_order(components: list[ApplicationComponent]) -> list[ApplicationComponent]:
    """Components ordered so that each comes after its dependencies; otherwise registration order.

    An unknown dependency or a cycle is an error of the application's assembly.
    """
    by_name = {component.name: component for component in components}
    ordered: list[ApplicationComponent] = []
    placed: set[str] = set()
    visiting: set[str] = set()

    def place(component: ApplicationComponent) -> None:
        if component.name in placed:
            return
        if component.name in visiting:
            raise ValueError(f"dependency cycle through component {component.name!r}")
        visiting.add(component.name)
        for dependency in component.dependencies:
            if dependency not in by_name:
                raise ValueError(f"component {component.name!r} depends on unknown component {dependency!r}")
            place(by_name[dependency])
        visiting.discard(component.name)
        placed.add(component.name)
        ordered.append(component)

    for component in components:
        place(component)
    return ordered
