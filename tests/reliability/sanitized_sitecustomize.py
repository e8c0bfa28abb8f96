"""Installed as sitecustomize.py in the sanitized tree. A child interpreter that a test starts
with a scrubbed environment would load the sanitized module without the sanitizer runtime
(which must come first in the process); this restores the sanitizer environment recorded in
sanitizer_env.json beside it and starts the interpreter again, once."""

import json
import os
import pathlib
import sys


def _restart_with_sanitizer_runtime():
    wanted = json.loads((pathlib.Path(__file__).parent / "sanitizer_env.json").read_text())
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        return
    assert os.environ.get("RG_SANITIZER_RESTARTED") != "1", "sanitizer runtime did not load after a restart"
    env = {**os.environ, **wanted, "RG_SANITIZER_RESTARTED": "1"}
    os.execve(sys.executable, sys.orig_argv, env)


_restart_with_sanitizer_runtime()
