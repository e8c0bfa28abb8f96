"""Fuzz target: the usage store's JSON reader and writer. The bytes become the store file; the
module's load must give the rows the host's json.loads gives (lines that are not UTF-8 skipped), and
writing those rows back must give exactly the host's json.dumps text.
Run: python fuzz/store_reader.py [libFuzzer options] [CORPUS...]"""

import importlib
import os
import pathlib
import sys
import tempfile

import oracles

rg = importlib.import_module("velmor.core.running_guard")
_scratch = pathlib.Path(tempfile.mkdtemp(prefix="rg-fuzz-store-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None))


def _use_scratch_store():
    rg._USAGE_DIR = _scratch
    rg._SESSIONS_FILE = _scratch / "sessions.jsonl"
    return rg._SESSIONS_FILE


def check(data: bytes) -> None:
    store = _use_scratch_store()
    store.write_bytes(data)
    tracker = rg.UsageTracker(None)
    native = oracles.outcome(lambda: (tracker._load_store(), tracker._sessions)[1])
    if oracles.nesting_depth(oracles.store_text(data)) > oracles.DEEP_NESTING:
        return
    host = oracles.outcome(oracles.load_rows, data)
    assert native == host, f"load differs:\n native {native}\n host   {host}"
    if native[0] != "result":
        return
    tracker._persist_unlocked()
    written = store.read_bytes()
    expected = oracles.dump_rows(oracles.load_rows(data)).encode("ascii")
    assert written == expected, f"write differs:\n native {written[:2000]!r}\n host   {expected[:2000]!r}"


def main():
    import atheris

    atheris.Setup(sys.argv, check)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
