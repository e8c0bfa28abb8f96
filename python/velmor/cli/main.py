"""`python -m velmor COMMAND`: argument parsing and the one-line report of a failed command."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence
from importlib import metadata
from pathlib import Path

from velmor.cli.demo import DemoOptions, run_demo
from velmor.cli.errors import CommandError
from velmor.cli.usage_store import run_usage_store

_COMMAND_FAILED = 2
_INTERNAL_ERROR = 3
_INTERRUPTED = 130

# What `--version` reports: the stand-in host's distribution and the tracker's own.
DISTRIBUTIONS = ("velmor-standin-host", "velmor-usage-tracker")


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    try:
        if args.command == "demo":
            return run_demo(DemoOptions(home=args.home, runs=args.runs, crash=args.crash,
                                        telemetry=args.telemetry == "on", port=args.port), sys.stdout)
        return run_usage_store(args.home, args.json, sys.stdout)
    except CommandError as error:
        print(f"velmor {args.command}: {error}", file=sys.stderr)
        return _COMMAND_FAILED
    except KeyboardInterrupt:
        print(f"velmor {args.command}: interrupted", file=sys.stderr)
        return _INTERRUPTED
    except Exception as error:  # the last guard: one line, never a traceback
        print(f"velmor {args.command}: unexpected error: {type(error).__name__}: {error}", file=sys.stderr)
        return _INTERNAL_ERROR


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m velmor", description="The stand-in Velmor host's tools.")
    parser.add_argument("--version", action="version", version=version_text(),
                        help="show the installed versions of the stand-in host and the usage tracker")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    demo = commands.add_parser(
        "demo", help="run the host with the usage tracker against a stand-in usage service",
        description="Start the stand-in usage service on a loopback port, run the host with the usage "
                    "tracker, then print the usage store and the decrypted reports the service received.")
    demo.add_argument("--home", type=Path, metavar="DIR",
                      help="home folder for the runs (default: a fresh temporary folder)")
    demo.add_argument("--runs", type=_positive, default=1, metavar="N", help="number of host runs (default 1)")
    demo.add_argument("--crash", action="store_true", help="the last run ends without cleanup, as a crash would")
    demo.add_argument("--telemetry", choices=("on", "off"), default="on",
                      help="the host's [Telemetry] enabled setting (default on)")
    demo.add_argument("--port", type=_port, default=0, metavar="PORT",
                      help="loopback port of the stand-in service (default: a free one)")

    store = commands.add_parser(
        "usage-store", help="show a usage store's rows and any damage, without changing it",
        description="Read a usage store with the tracker's own loader and show its rows, their states, "
                    "the counts and any lines the tracker skips. Exit status 1 when the store is missing "
                    "or damaged.")
    store.add_argument("--home", type=Path, metavar="DIR", help="home folder of the store (default: yours)")
    store.add_argument("--json", action="store_true", help="print the inspection as JSON")
    return parser


def version_text() -> str:
    """"velmor-standin-host 0.1.0, velmor-usage-tracker 0.1.0"; "not installed" for a
    distribution that is not (a run from the source tree)."""
    return ", ".join(f"{name} {_installed_version(name)}" for name in DISTRIBUTIONS)


def _installed_version(name: str) -> str:
    try:
        return metadata.version(name)
    except metadata.PackageNotFoundError:
        return "not installed"


def _positive(text: str) -> int:
    value = _integer(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text}")
    return value


def _port(text: str) -> int:
    value = _integer(text)
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"not a port number: {text}")
    return value


def _integer(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text}") from None
