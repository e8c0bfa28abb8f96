"""The stored account token: ~/.velmor/auth/token.json with "token_id" and "token_type"."""

from __future__ import annotations

import dataclasses
import json
import os
from pathlib import Path
from typing import Any


@dataclasses.dataclass(frozen=True)
class StoredToken:
    token_id: str
    token_type: str


def token_path() -> Path:
    """~/.velmor/auth/token.json of the current home folder."""
    return Path.home() / ".velmor" / "auth" / "token.json"


def load_token() -> StoredToken | None:
    """The stored token, or None when there is none or the file cannot be read as a token."""
    try:
        data: Any = json.loads(token_path().read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None
    if not isinstance(data, dict):
        return None
    token_id, token_type = data.get("token_id"), data.get("token_type")
    if not isinstance(token_id, str) or not isinstance(token_type, str):
        return None
    return StoredToken(token_id=token_id, token_type=token_type)


def save_token(token: StoredToken) -> None:
    """Write the token file (readable by the user only), replacing any earlier token in one step."""
    path = token_path()
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = path.with_suffix(".tmp")
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as out:
        json.dump(dataclasses.asdict(token), out)
    os.replace(temporary, path)
