"""Machine floors beside which the benchmarks place the module: the least work any
implementation of a step must do. The native ones (an anchor scan, memcpy) come from floors.c,
compiled here with the system's C compiler into a temporary folder and loaded with ctypes;
without a compiler they are reported as missing, and the rest still runs."""

from __future__ import annotations

import ctypes
import os
import shutil
import subprocess
import sysconfig
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
_library = None
_tried = False
_folder = None  # the folder the library is built in


def native():
    """The compiled floors (ctypes library), or None when no C compiler is available."""
    global _library, _tried
    if _tried:
        return _library
    _tried = True
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if compiler is None:
        return None
    # The library's folder goes when the interpreter exits (where the loaded library cannot be
    # removed, as on Windows, it stays).
    global _folder
    _folder = tempfile.TemporaryDirectory(prefix="bench-floors-", ignore_cleanup_errors=True)
    target = Path(_folder.name) / ("floors" + (sysconfig.get_config_var("SHLIB_SUFFIX") or ".so"))
    built = subprocess.run([compiler, "-O3", "-shared", "-fPIC", "-o", str(target), str(HERE / "floors.c")],
                           capture_output=True, text=True)
    if built.returncode != 0:
        return None
    library = ctypes.CDLL(str(target))
    library.anchor_scan_seconds.restype = ctypes.c_double
    library.anchor_scan_seconds.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int]
    library.memcpy_seconds.restype = ctypes.c_double
    library.memcpy_seconds.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    _library = library
    return library


def code_units(text: str) -> tuple[bytes, int]:
    """The text's code units in the width the host stores it in, and that width."""
    widest = max(map(ord, text), default=0)
    if widest < 256:
        return text.encode("latin-1"), 1
    if widest < 65536:
        return text.encode("utf-16-le"), 2
    return text.encode("utf-32-le"), 4


def _repeat_for(seconds_one: float, min_time: float) -> int:
    return max(1, int(min_time / max(seconds_one, 1e-9)))


class AnchorScan:
    """One pass over a text's code units for the anchor characters / \\ @ - of the redaction."""

    def __init__(self, text: str):
        self.units, self.width = code_units(text)
        self.length = len(text)
        self.buffer = ctypes.create_string_buffer(self.units, len(self.units))

    def seconds(self, min_time: float) -> float:
        library = native()
        address = ctypes.addressof(self.buffer)
        once = library.anchor_scan_seconds(address, self.length, self.width, 1)
        return library.anchor_scan_seconds(address, self.length, self.width, _repeat_for(once, min_time))


class Memcpy:
    """A copy of a text's code units (its storage) to another buffer."""

    def __init__(self, text: str):
        units, _ = code_units(text)
        self.size = max(1, len(units))
        self.source = ctypes.create_string_buffer(units, self.size)
        self.target = ctypes.create_string_buffer(self.size)

    def seconds(self, min_time: float) -> float:
        library = native()
        source, target = ctypes.addressof(self.source), ctypes.addressof(self.target)
        once = library.memcpy_seconds(target, source, self.size, 1)
        return library.memcpy_seconds(target, source, self.size, _repeat_for(once, min_time))
