"""The store contents the crash-safety child writes, so the parent can tell a whole generation
from a torn one: generation g has 1 + g % 9 rows of differing sizes (up to ~100 kB in all, so a
kill often lands inside a write), and the panel text of cleanup generation g names g."""

import re


def rows(generation):
    count = 1 + generation % 9
    return [
        {"session_id": f"g{generation}-{i}", "started_at": "2026-01-01T00:00:00+00:00", "ended_at": "",
         "duration_s": generation, "ended_cleanly": False, "flushed": bool(i % 2),
         "log_text": f"\u00e9\U0001f642 line {generation}/{i} " * (50 + (generation * 7 + i) % 400)}
        for i in range(count)
    ]


def generation_of(stored_rows):
    match = re.fullmatch(r"g(\d+)-0", str(stored_rows[0].get("session_id")))
    return int(match.group(1)) if match else None


def panel_records(generation):
    return [{"timestamp": 0, "level": "INFO", "message": f"cleanup {generation} line {i} " + "x" * (generation % 50)}
            for i in range(1 + generation % 20)]


def panel_generation_of(log_text):
    match = re.search(r"cleanup (\d+) line 0\b", log_text)
    return int(match.group(1)) if match else None


class Panel:
    def __init__(self, generation):
        self.generation = generation

    def get_recent_logs(self, count):
        return panel_records(self.generation)


class TelemetryOff:
    def get_value(self, section, key, default):
        return False


class Context:
    def __init__(self, panel):
        self.components = {"config_manager": TelemetryOff(), "logger": panel}

    def get_component(self, name):
        return self.components.get(name)


def marked_stale(stored_rows):
    """What start-up's stale marking makes of rows read back."""
    result = []
    for row in stored_rows:
        row = dict(row)
        if not row.get("ended_at") and not row.get("stale"):
            row.update(ended_cleanly=False, duration_s=0, stale=True, flushed=False)
        result.append(row)
    return result
