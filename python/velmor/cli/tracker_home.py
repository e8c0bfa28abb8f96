"""Loading the tracker module for a chosen home folder.

The tracker resolves the home folder once, when it loads, so HOME has to point at the chosen
folder before the import; a fresh import is made every time so an earlier import under another
home never answers.
"""

from __future__ import annotations

import contextlib
import importlib
import os
import sys
from collections.abc import Iterator, Mapping
from pathlib import Path
from types import ModuleType

from velmor.cli.errors import CommandError

TRACKER_MODULE = "velmor.core.running_guard"


def usage_store_path(home: Path) -> Path:
    """The usage store of a home folder, where the tracker keeps it."""
    return home / ".velmor" / "usage" / "sessions.jsonl"


@contextlib.contextmanager
def environment(values: Mapping[str, str]) -> Iterator[None]:
    """Set the environment variables in `values` for the block; the earlier values come back after it."""
    saved = {name: os.environ.get(name) for name in values}
    os.environ.update(values)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def import_tracker(home: Path) -> ModuleType:
    """A fresh import of the tracker module made while HOME is `home` (the caller keeps HOME set for
    as long as the host's own services should see the same home).
    """
    assert os.environ.get("HOME") == str(home), "HOME must point at the home before the import"
    sys.modules.pop(TRACKER_MODULE, None)
    try:
        module = importlib.import_module(TRACKER_MODULE)
    except ImportError as error:
        raise CommandError(f"cannot load the tracker module {TRACKER_MODULE} ({error}); "
                           "build it first (scripts/dev_build.sh, or pip install .)") from None
    if Path(module._SESSIONS_FILE) != usage_store_path(home):
        raise CommandError(f"the tracker module keeps its store at {module._SESSIONS_FILE}, "
                           f"not under the home {home}")
    return module
