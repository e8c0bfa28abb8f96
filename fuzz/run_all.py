"""Runs every fuzz target for a bounded time, one after another, each seeded from its
committed corpus (fuzz/corpus/TARGET, never written to) with new finds kept in the work
folder; prints executions, corpus sizes and any crash or mismatch with its input."""

import argparse
import pathlib
import re
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).parent
# Each target and the entry point it drives.
TARGETS = {"store_reader": "_load_store", "iso_reader": "_duration_s", "redaction": "sanitize_log_text"}


def run_target(target, seconds, work):
    folder = work / target
    found = folder / "corpus"
    found.mkdir(parents=True, exist_ok=True)
    seeds = HERE / "corpus" / target
    command = [sys.executable, str(HERE / f"{target}.py"), f"-max_total_time={seconds}", "-max_len=4096",
               "-timeout=30", "-rss_limit_mb=4096", "-print_final_stats=1", f"-artifact_prefix={folder}/",
               str(found), str(seeds)]
    started = time.monotonic()
    result = subprocess.run(command, capture_output=True, text=True, errors="replace", timeout=seconds + 600)
    (folder / "fuzz.log").write_text(result.stdout + result.stderr)
    executed = re.search(r"stat::number_of_executed_units: (\d+)", result.stderr)
    coverage = re.findall(r"cov: (\d+) ft: (\d+)", result.stderr)
    artifacts = sorted(p for p in folder.iterdir() if p.name.startswith(("crash-", "timeout-", "oom-", "leak-")))
    line = (f"{target}: {executed.group(1) if executed else '?'} inputs in {time.monotonic() - started:.0f}s, "
            f"coverage {coverage[-1][0] if coverage else '?'} edges, corpus {len(list(seeds.iterdir()))} seeds "
            f"+ {len(list(found.iterdir()))} found")
    ok = result.returncode == 0 and not artifacts
    if not ok:
        line += f", FAILED (exit {result.returncode})"
        print(result.stderr[-6000:], file=sys.stderr)
        for artifact in artifacts:
            print(f"{artifact.name}: {artifact.read_bytes()[:400]!r}", file=sys.stderr)
    return ok, line


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=60, help="time per target")
    parser.add_argument("--work", type=pathlib.Path, required=True)
    parser.add_argument("--summary", type=pathlib.Path)
    parser.add_argument("targets", nargs="*", default=TARGETS)
    options = parser.parse_args()
    lines, failures = [], 0
    for target in options.targets:
        ok, line = run_target(target, options.seconds, options.work)
        failures += not ok
        lines.append(line)
        print(line, flush=True)
    if options.summary:
        options.summary.write_text("; ".join(lines) + "\n")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
