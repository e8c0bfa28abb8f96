"""Child process for the crash-safety check: rewrites the usage store in a loop until killed.
  persist FOLDER GEN  - writes generation GEN, GEN+1, ... through UsageTracker._persist
  cleanup FOLDER GEN  - initialize once, then cleanup again and again, each with new panel text
Prints "ready" once the first write is done, so the kill lands inside the loop."""

import importlib
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))

import store_generations  # noqa: E402


def main():
    mode, folder, generation = sys.argv[1], pathlib.Path(sys.argv[2]), int(sys.argv[3])
    rg = importlib.import_module("velmor.core.running_guard")
    rg._USAGE_DIR = folder
    rg._SESSIONS_FILE = folder / "sessions.jsonl"
    if mode == "persist":
        tracker = rg.UsageTracker(None)
        while True:
            tracker._sessions = store_generations.rows(generation)
            tracker._persist()
            if generation == int(sys.argv[3]):
                print("ready", flush=True)
            generation += 1
    panel = store_generations.Panel(generation)
    tracker = rg.UsageTracker(store_generations.Context(panel))
    assert tracker.initialize() is True
    tracker.cleanup()
    print("ready", flush=True)
    while True:
        panel.generation += 1
        tracker.cleanup()


if __name__ == "__main__":
    main()
