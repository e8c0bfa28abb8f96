"""Version of the installed application."""

from __future__ import annotations

from importlib import metadata

_DISTRIBUTION = "velmor-usage-tracker"


def get_version() -> str:
    """The installed distribution's version, or "unknown" when running from an uninstalled tree."""
    try:
        return metadata.version(_DISTRIBUTION)
    except metadata.PackageNotFoundError:
        return "unknown"
