"""Account validation service settings and the machine identity.

`_DEFAULT_VALIDATION_URL` and `_SERVER_API_KEY` are read from the settings (velmor.auth.settings)
at every access, through the module's __getattr__; a value assigned to the module attribute
directly takes precedence until it is deleted.
"""

from __future__ import annotations

import hashlib
import hmac
import socket
import uuid
from pathlib import Path

from velmor.auth import settings

_MACHINE_ID_FILES = (Path("/etc/machine-id"), Path("/var/lib/dbus/machine-id"))
# Keys the digest so the identifier is specific to this application and the raw id never leaves.
_MACHINE_ID_CONTEXT = b"velmor usage machine id v1"

_SETTINGS = {
    "_DEFAULT_VALIDATION_URL": settings.validation_url,
    "_SERVER_API_KEY": settings.server_api_key,
}


def __getattr__(name: str) -> str:
    reader = _SETTINGS.get(name)
    if reader is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return reader()


def __dir__() -> list[str]:
    return sorted({*globals(), *_SETTINGS})


# A stable 64-hex-digit identifier of this machine for this application (HMAC-SHA256 of the
# operating system's machine id, or of host name and hardware address when there is none).
def _get_machine_id() -> str:
    return hmac.new(_raw_machine_id().encode("utf-8"), _MACHINE_ID_CONTEXT, hashlib.sha256).hexdigest()


def _raw_machine_id() -> str:
    for path in _MACHINE_ID_FILES:
        try:
            text = path.read_text(encoding="ascii").strip()
        except (OSError, UnicodeDecodeError):
            continue
        if text:
            return text
    return f"{socket.gethostname()}:{uuid.getnode():012x}"
