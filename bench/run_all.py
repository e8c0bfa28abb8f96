"""Runs every benchmark in this folder, each side by side with its peer, one after another.

Usage: python3 bench/run_all.py [--quick]   (run against the module that `import velmor` finds:
the installed package, or the working tree with PYTHONPATH=python after scripts/dev_build.sh)
"""

import pathlib
import subprocess
import sys

BENCHMARKS = ["bench_logcapture.py", "bench_store.py", "bench_lifecycle.py"]


def main() -> int:
    here = pathlib.Path(__file__).parent
    extra = sys.argv[1:]
    failed = 0
    for name in BENCHMARKS:
        print(f"== {name}", flush=True)
        failed += subprocess.run([sys.executable, str(here / name), *extra]).returncode != 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
