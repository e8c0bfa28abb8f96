"""Fuzz target: the ISO-8601 reader behind _duration_s. The bytes give two stamps (split at the
first "|"); every duration the module computes from them, against each other and against fixed
far-away stamps, must equal the host's, built on datetime.fromisoformat.
Run: python fuzz/iso_reader.py [libFuzzer options] [CORPUS...]"""

import importlib
import sys

import oracles

rg = importlib.import_module("velmor.core.running_guard")

EARLIEST = "0001-01-01T00:00:00+00:00"
LATEST = "9999-12-31T23:59:59.999999+00:00"


def stamps(data: bytes):
    first, _, second = data.partition(b"|")
    return first.decode("utf-8", "surrogateescape"), second.decode("utf-8", "surrogateescape")


def check(data: bytes) -> None:
    first, second = stamps(data)
    for started_at, ended_at in ((first, second), (second, first), (first, LATEST), (EARLIEST, first),
                                 (first, first + "1")):
        native = oracles.outcome(rg._duration_s, started_at, ended_at)
        host = oracles.outcome(oracles.duration_s, started_at, ended_at)
        assert native == host, f"_duration_s({started_at!r}, {ended_at!r}): native {native}, host {host}"


def main():
    import atheris

    atheris.Setup(sys.argv, check)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
