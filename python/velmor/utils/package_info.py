"""Version of the installed application."""

from __future__ import annotations

from importlib import metadata

_DISTRIBUTION = "velmor-usage-tracker"


# The installed distribution's version, or "unknown" when running from an uninstalled tree.
def get_version() -> str:
    try:
        return metadata.version(_DISTRIBUTION)
    except metadata.PackageNotFoundError:
        return "unknown"
