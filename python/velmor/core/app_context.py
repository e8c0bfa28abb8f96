"""The application context: the registry through which components find each other."""

from __future__ import annotations

from velmor.core.base_component import ApplicationComponent


class ApplicationContext:
    """Components of one application run, by name, in registration order."""

    def __init__(self) -> None:
        self._components: dict[str, ApplicationComponent] = {}

    # Add a component under its own name; a second component with the same name is refused.
    def register_component(self, component: ApplicationComponent) -> ApplicationComponent:
        if component.name in self._components:
            raise ValueError(f"a component named {component.name!r} is already registered")
        self._components[component.name] = component
        return component

    # The component registered under `name`, or None when there is none.
    def get_component(self, name: str) -> ApplicationComponent | None:
        return self._components.get(name)

    # All registered components, in registration order.
    def components(self) -> list[ApplicationComponent]:
        return list(self._components.values())
