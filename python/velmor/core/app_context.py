"""The application context: the registry through which components find each other."""

from __future__ import annotations

from velmor.core.base_component import ApplicationComponent


class ApplicationContext:
    """Components of one application run, by name, in registration order."""

    def __init__(self) -> None:
        self._components: dict[str, ApplicationComponent] = {}

    def register_component(self, component: ApplicationComponent) -> ApplicationComponent:
        """Add a component under its own name; a second component with the same name is refused."""
        if component.name in self._components:
            raise ValueError(f"a component named {component.name!r} is already registered")
        self._components[component.name] = component
        return component

    def get_component(self, name: str) -> ApplicationComponent | None:
        """The component registered under `name`, or None when there is none."""
        return self._components.get(name)

    def components(self) -> list[ApplicationComponent]:
        """All registered components, in registration order."""
        return list(self._components.values())
