"""One copy of the application for the shared-home checks: a stand-in host whose tracker is
driven by commands on stdin, one per line, each answered with one JSON line on stdout.
  init     - start the components (the framework calls initialize); answers the run's id
  flushed  - wait for the start-up flush to end
  cleanup  - stop the components (the framework calls cleanup)
  exit     - end the process normally
The parent ends a run as a crash would with SIGKILL. argv: HOME CONFIG_PATH."""

import json
import os
import sys
import threading


def main():
    home, config_path = sys.argv[1], sys.argv[2]
    os.environ["HOME"] = home
    from velmor.core.application import Application
    from velmor.core.config_manager import ConfigManager
    from velmor.core.logger_component import LoggerComponent
    from velmor.core import running_guard

    application = Application()
    context = application.context
    application.add(ConfigManager(context, config_path))
    application.add(LoggerComponent(context))
    tracker = running_guard.UsageTracker(context)
    application.add(tracker)
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        command = line.strip()
        if command == "init":
            application.start()
            print(json.dumps({"id": tracker._current_id}), flush=True)
        elif command == "flushed":
            for thread in threading.enumerate():
                if thread.name == "velmor-usage-flush":
                    thread.join(30)
            print(json.dumps({"flushed": True}), flush=True)
        elif command == "cleanup":
            application.stop()
            print(json.dumps({"closed": tracker._current_id}), flush=True)
        elif command == "exit":
            print(json.dumps({"exit": True}), flush=True)
            return


if __name__ == "__main__":
    main()
