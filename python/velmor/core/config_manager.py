"""The config manager component: typed reads of the application's INI settings file."""

from __future__ import annotations

import configparser
from pathlib import Path
from typing import Any

from velmor.core.base_component import ApplicationComponent, ComponentState

_FALSE_WORDS = frozenset({"false", "off", "no", "0"})
_TRUE_WORDS = frozenset({"true", "on", "yes", "1"})


class ConfigManager(ApplicationComponent):
    """Settings from one INI file; switch words read as booleans, everything else as text."""

    def __init__(self, app_context: Any, config_path: str | Path) -> None:
        super().__init__("config_manager", app_context)
        self.config_path = Path(config_path)
        self._parser = self._read()

    def initialize(self) -> bool:
        self._parser = self._read()
        self.set_state(ComponentState.INITIALIZED)
        return True

    def cleanup(self) -> None:
        pass

    def get_value(self, section: str, key: str, default: Any = None) -> Any:
        """The setting `key` of `section`: a bool for the switch words, else its text; `default` when unset.
        """
        if not self._parser.has_option(section, key):
            return default
        return typed_value(self._parser.get(section, key))

    def set_value(self, section: str, key: str, value: Any) -> None:
        """Change one setting and write the whole file, so a later reload sees it too."""
        if not self._parser.has_section(section):
            self._parser.add_section(section)
        self._parser.set(section, key, str(value))
        self.config_path.parent.mkdir(parents=True, exist_ok=True)
        with self.config_path.open("w", encoding="utf-8") as out:
            self._parser.write(out)

    # A fresh parse of the file; a missing file reads as no settings, a malformed one raises.
    def _read(self) -> configparser.ConfigParser:
        parser = configparser.ConfigParser(interpolation=None)
        parser.read(self.config_path, encoding="utf-8")
        return parser


def typed_value(text: str) -> bool | str:
    """The value of one setting's text: the switch words (any case) as bools, other text unchanged."""
    word = text.strip().lower()
    if word in _FALSE_WORDS:
        return False
    if word in _TRUE_WORDS:
        return True
    return text
