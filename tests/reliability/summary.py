"""Figures a heavy check reports for the run's summary (the file named by RG_SUMMARY)."""

import os


def report(text):
    print(text)
    path = os.environ.get("RG_SUMMARY")
    if path:
        with open(path, "a", encoding="utf-8") as out:
            out.write(text + "; ")
