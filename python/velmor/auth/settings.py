"""Server settings of the host, read anew at each use.

Each setting comes from its environment variable when that is set (an empty value included, which
switches the setting off), else from the [server] section of ~/.velmor/settings.ini, else it is "".
No address or key is built into the code.
"""

from __future__ import annotations

import configparser
import os
from pathlib import Path

VALIDATION_URL_ENV = "VELMOR_VALIDATION_URL"
SERVER_API_KEY_ENV = "VELMOR_SERVER_API_KEY"
_SECTION = "server"


def settings_path() -> Path:
    """~/.velmor/settings.ini of the current home folder."""
    return Path.home() / ".velmor" / "settings.ini"


def validation_url() -> str:
    """The address of the account validation service ("" when not configured)."""
    return _setting(VALIDATION_URL_ENV, "validation_url")


def server_api_key() -> str:
    """The key the server expects from this application ("" when not configured)."""
    return _setting(SERVER_API_KEY_ENV, "api_key")


def _setting(env_name: str, file_key: str) -> str:
    from_env = os.environ.get(env_name)
    if from_env is not None:
        return from_env
    parser = configparser.ConfigParser(interpolation=None)
    parser.read(settings_path(), encoding="utf-8")
    return parser.get(_SECTION, file_key, fallback="")
