"""Writes the module-definition file of an import library for python3XX.dll.

Reads the undefined symbols of the module's object files (the output of `nm -u`) on standard
input and keeps those the interpreter provides: every one must be declared for export in the
interpreter's headers (PyAPI_FUNC or PyAPI_DATA), or this fails, naming it; a symbol the module
needs but the DLL does not export would otherwise only show when Windows loads the module.
Usage: python_def.py INCLUDE_DIR DLL_NAME < nm-output > python3XX.def
"""

import pathlib
import re
import sys

FUNC = re.compile(r"PyAPI_FUNC\s*\((?:[^()]|\([^()]*\))*\)\s*(\w+)\s*\(")
DATA = re.compile(r"PyAPI_DATA\s*\((?:[^()]|\([^()]*\))*\)\s*(\w+)")


def exported(include_dir):
    functions, data = set(), set()
    for header in pathlib.Path(include_dir).rglob("*.h"):
        text = header.read_text(encoding="utf-8", errors="replace")
        functions.update(FUNC.findall(text))
        data.update(DATA.findall(text))
    return functions, data


def main():
    include_dir, dll = sys.argv[1], sys.argv[2]
    functions, data = exported(include_dir)
    needed = set()
    for line in sys.stdin:
        fields = line.split()
        if not fields:
            continue
        name = fields[-1]
        if name.startswith("__imp_"):
            name = name[len("__imp_"):]
        if re.match(r"_?Py", name):
            needed.add(name)
    missing = sorted(needed - functions - data)
    if missing:
        sys.exit(f"not exported by {dll} (no PyAPI_FUNC/PyAPI_DATA declaration): {' '.join(missing)}")
    print(f"LIBRARY {dll}")
    print("EXPORTS")
    for name in sorted(needed):
        print(f"    {name} DATA" if name in data else f"    {name}")
    print(f"{len(needed)} symbols from {dll}", file=sys.stderr)


if __name__ == "__main__":
    main()
