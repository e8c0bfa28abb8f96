"""LeakSanitizer driver: calls every entry-point case many times and exits; run under the
sanitized build with detect_leaks=1, any leak report at exit fails the check. The interpreter
itself leaves nothing unreachable at exit under PYTHONMALLOC=malloc, so no suppressions are
needed; objects the cycle collector tracks stay reachable through its lists and are left to
the reference-leak loops."""

import argparse
import importlib
import pathlib
import sys
import tempfile
import threading

sys.path.insert(0, str(pathlib.Path(__file__).parent))

import host_fakes  # noqa: E402
import reliability_cases  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=20)
    parser.add_argument("--summary", type=pathlib.Path)
    options = parser.parse_args()
    rg = importlib.import_module("velmor.core.running_guard")
    ran = []
    with tempfile.TemporaryDirectory() as scratch, host_fakes.ServiceProcess() as service, \
            reliability_cases.module_log_formatted_and_dropped(rg):
        for case in reliability_cases.build_cases(rg, pathlib.Path(scratch), service.validation_url):
            for _ in range(options.calls):
                case.call()
            ran.append(case.name)
    # The leak check at exit runs once every thread the cases started (flush workers, uploads)
    # has ended, so it sees no thread half-way through its end.
    for thread in threading.enumerate():
        if thread is not threading.main_thread():
            thread.join(30)
    summary = f"{len(ran)} cases x {options.calls} calls; leaks are reported at exit"
    print(summary)
    if options.summary:
        options.summary.write_text(summary + "\n")


if __name__ == "__main__":
    main()
