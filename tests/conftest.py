"""Shared fixtures: the stand-in host, a fresh tracker module in a temporary home, the usage service.

Every test starts with both server settings set to "" in the environment, so nothing a developer
configured (environment or ~/.velmor/settings.ini) reaches a test; a test that wants the settings
file read deletes the variables itself.
"""

from __future__ import annotations

import dataclasses
import importlib
import logging
import secrets
import sys
from collections.abc import Callable, Iterator
from pathlib import Path
from types import ModuleType
from typing import Any

import pytest

from velmor.auth import settings, validator
from velmor.core.application import Application
from velmor.core.config_manager import ConfigManager
from velmor.core.logger_component import LoggerComponent
from velmor.services.usage_service import UsageService

TRACKER_MODULE = "velmor.core.running_guard"
_VALIDATOR_SETTINGS = ("_DEFAULT_VALIDATION_URL", "_SERVER_API_KEY")


@pytest.fixture(autouse=True)
def _isolated_server_settings() -> Iterator[None]:
    """Server settings "" (no address, no key) in the environment; after the test, values a test
    assigned to the validator's settings attributes are dropped again, so the next test reads the
    settings anew."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv(settings.VALIDATION_URL_ENV, "")
        patch.setenv(settings.SERVER_API_KEY_ENV, "")
        yield
    for name in _VALIDATOR_SETTINGS:
        validator.__dict__.pop(name, None)


@pytest.fixture
def tmp_home(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """A new empty home folder, `tmp_path / "home"`, with HOME pointing at it for the test."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    return home


@pytest.fixture
def rg_home(tmp_home: Path) -> Iterator[ModuleType]:
    """A fresh import of velmor.core.running_guard made while HOME is `tmp_home`, so its
    `_USAGE_DIR` is `tmp_home/.velmor/usage`. The module imported before is put back afterwards."""
    package = importlib.import_module("velmor.core")
    saved_module = sys.modules.pop(TRACKER_MODULE, None)
    saved_attribute = package.__dict__.get("running_guard")
    try:
        yield importlib.import_module(TRACKER_MODULE)
    finally:
        sys.modules.pop(TRACKER_MODULE, None)
        if saved_module is not None:
            sys.modules[TRACKER_MODULE] = saved_module
        if saved_attribute is not None:
            package.running_guard = saved_attribute
        else:
            package.__dict__.pop("running_guard", None)


@dataclasses.dataclass
class StandInApp:
    """One assembled stand-in host (see `make_app`)."""

    application: Application
    config: ConfigManager
    logger: LoggerComponent
    config_path: Path
    tracker: Any = None  # a UsageTracker of the fresh module, when asked for

    @property
    def context(self) -> Any:
        return self.application.context

    # Switch telemetry on or off in the INI file and in the running config manager.
    def set_telemetry(self, enabled: bool) -> None:
        self.config.set_value("Telemetry", "enabled", "true" if enabled else "false")


@pytest.fixture
def make_app(tmp_path: Path, request: pytest.FixtureRequest) -> Iterator[Callable[..., StandInApp]]:
    """Factory: `make_app(telemetry=True, tracker=False, config_text=None, panel_level=logging.INFO)`.

    Builds an application context with a config manager over `tmp_path/config/app_<n>.ini`
    ("[Telemetry] enabled" set from `telemetry`, or the file holds `config_text` verbatim when it
    is given) and a logger component whose panel records the "velmor" loggers at `panel_level`
    and above. Both are started (the panel is attached). With `tracker=True` a UsageTracker of a
    fresh module (the `rg_home` fixture) is constructed with the context and registered in it;
    its initialize/cleanup are left to the test. Teardown stops the started components."""
    built: list[StandInApp] = []

    def build(telemetry: bool = True, tracker: bool = False, config_text: str | None = None,
              panel_level: int = logging.INFO) -> StandInApp:
        config_path = tmp_path / "config" / f"app_{len(built)}.ini"
        config_path.parent.mkdir(parents=True, exist_ok=True)
        if config_text is None:
            config_text = f"[Telemetry]\nenabled = {'true' if telemetry else 'false'}\n"
        config_path.write_text(config_text, encoding="utf-8")
        application = Application()
        config = application.add(ConfigManager(application.context, config_path))
        logger = application.add(LoggerComponent(application.context, level=panel_level))
        application.start()
        app = StandInApp(application=application, config=config, logger=logger, config_path=config_path)
        built.append(app)
        if tracker:
            module = request.getfixturevalue("rg_home")
            app.tracker = module.UsageTracker(application.context)
            application.context.register_component(app.tracker)
        return app

    yield build
    for app in reversed(built):
        app.application.stop()


@pytest.fixture
def usage_service(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[UsageService]:
    """A started stand-in usage service with a fresh random API key (`usage_service.api_key`).

    The host's settings point at it: `_DEFAULT_VALIDATION_URL` is
    `http://127.0.0.1:PORT/api/validate` and `_SERVER_API_KEY` is the key. Accepted reports are
    in `.reports` (decrypted) and in `tmp_path/usage_service/received.jsonl`; every request with
    its headers in the order received (names as the client spelled them, urllib writes
    "X-server-api-key"; the key's value is replaced by "<redacted>") is in `.requests`. Knobs: `.forced_status`, `.redirect_location`,
    `.delay_s`, `.mode` (Mode.ANSWER/HANG/DRIP), `.drip_interval_s`. Stopped at teardown."""
    service = UsageService(secrets.token_urlsafe(32), store_path=tmp_path / "usage_service" / "received.jsonl")
    service.start()
    try:
        monkeypatch.setenv(settings.VALIDATION_URL_ENV, service.validation_url)
        monkeypatch.setenv(settings.SERVER_API_KEY_ENV, service.api_key)
        yield service
    finally:
        service.stop()
