"""Version of the installed application."""

from __future__ import annotations

from importlib import metadata

# The stand-in host's own distribution: the application whose version the reports carry.
_DISTRIBUTION = "velmor-standin-host"


def get_version() -> str:
    """The installed distribution's version, or "unknown" when running from an uninstalled tree."""
    try:
        return metadata.version(_DISTRIBUTION)
    except metadata.PackageNotFoundError:
        return "unknown"
