"""Reference-leak loops in an interpreter of their own: builds every entry-point case, measures
the heap growth over repeated calls of each, and writes the figures as JSON. The loops run here,
outside the test runner, so nothing a runner or its plugins keep (captured log records, reports,
assertion rewriting caches) can count as growth."""

import argparse
import importlib
import json
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).parent))

import host_fakes  # noqa: E402
import leak_measure  # noqa: E402
import reliability_cases  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", type=pathlib.Path, required=True, help="JSON file for the figures")
    options = parser.parse_args()
    rg = importlib.import_module("velmor.core.running_guard")
    figures = {}
    with tempfile.TemporaryDirectory() as scratch, host_fakes.ServiceProcess() as service, \
            reliability_cases.module_log_formatted_and_dropped(rg):
        for case in reliability_cases.build_cases(rg, pathlib.Path(scratch), service.validation_url):
            case.call()
            growth = leak_measure.measure(case.call, warmup=case.warmup)
            figures[case.name] = {"leaking": growth.leaking(), "growth": growth.describe()}
    options.out.write_text(json.dumps({"module": rg.__file__, "cases": figures}, indent=1))


if __name__ == "__main__":
    main()
