"""Running `python -m velmor` in a subprocess, as a user would, for the command-line tests."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest

import velmor

# The folder holding the velmor package these tests import, so the subprocess runs the same copy.
PACKAGE_ROOT = Path(velmor.__file__).resolve().parent.parent


# `python -m velmor ARGS` with HOME at `home` (the user's home, as the command sees it).
def run_velmor(*args: str, home: Path, **env: str) -> subprocess.CompletedProcess[str]:
    environment = {**os.environ, "PYTHONPATH": str(PACKAGE_ROOT), "HOME": str(home), **env}
    return subprocess.run([sys.executable, "-m", "velmor", *args], capture_output=True, text=True,
                          env=environment, timeout=120)


# The rows of a usage store file, one JSON object per line.
def stored_rows(home: Path) -> list[dict[str, Any]]:
    text = (home / ".velmor" / "usage" / "sessions.jsonl").read_text(encoding="utf-8")
    return [json.loads(line) for line in text.splitlines()]
