"""Builds and checks the usage tracker's wheel for a real Velmor host (run by scripts/dist.sh in
the project's environment).

1. Both distributions are built as wheels in pip's isolated build environments.
2. The tracker's source distribution holds what its build needs and none of the stand-in host,
   and builds the same wheel.
3. auditwheel names the oldest manylinux tag the tracker's wheel satisfies and retags it so.
4. The tracker's wheel holds the module, its stub and py.typed in velmor/core/ and nothing else
   (no velmor/__init__.py, no velmor/core/__init__.py), with complete metadata; the module links
   no C++ runtime of the system. The stand-in host's wheel is pure Python without those files.
5. In a fresh environment that already has a host's own velmor package (the stand-in host's
   wheel plays it), installing the tracker adds exactly its three files and changes none of the
   host's; the host then runs with the tracker; uninstalling the tracker leaves the host as it
   was.
"""

from __future__ import annotations

import argparse
import email.parser
import hashlib
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile
from pathlib import Path

from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile
from packaging.specifiers import SpecifierSet

ROOT = Path(__file__).resolve().parent.parent
WORK = ROOT / "build" / "dist"
DIST = ROOT / "dist"
SUPPORTED = ("3.11", "3.12", "3.13")
MODULE = "velmor/core/running_guard" + sysconfig.get_config_var("EXT_SUFFIX")
TRACKER_FILES = {MODULE, "velmor/core/running_guard.pyi", "velmor/core/py.typed"}

results: list[tuple[str, bool, str]] = []


def check(name: str, ok: bool, detail: str = "") -> bool:
    results.append((name, ok, detail))
    print(f"{'ok  ' if ok else 'FAIL'} {name}{': ' + detail if detail else ''}", flush=True)
    return ok


def run(*command: object, **options: object) -> subprocess.CompletedProcess[str]:
    return subprocess.run([str(part) for part in command], check=True, text=True, **options)  # type: ignore[call-overload]


def pinned(name: str) -> str:
    text = (ROOT / "requirements" / "constraints.txt").read_text()
    return re.search(rf"^{re.escape(name)}==(\S+)", text, re.M).group(1)  # type: ignore[union-attr]


def wheel_metadata(wheel: zipfile.ZipFile, name: str) -> tuple[str, email.message.Message]:
    [dist_info] = {n.split("/")[0] for n in wheel.namelist() if n.split("/")[0].endswith(".dist-info")}
    return dist_info, email.parser.Parser().parsestr(wheel.read(f"{dist_info}/{name}").decode())


def build_wheels() -> tuple[Path, Path]:
    raw = WORK / "raw"
    shutil.rmtree(raw, ignore_errors=True)
    # Isolated builds (the default): the build requirements come pinned through PIP_BUILD_CONSTRAINT.
    run(sys.executable, "-m", "pip", "wheel", "--quiet", "--no-deps", "--wheel-dir", raw,
        "-C", f"build-dir={WORK / 'build' / '{wheel_tag}'}", ROOT, ROOT / "python")
    [tracker] = raw.glob("velmor_usage_tracker-*.whl")
    [host] = raw.glob("velmor_standin_host-*.whl")
    return tracker, host


def wheel_payload(path: Path) -> set[str]:
    with zipfile.ZipFile(path) as wheel:
        return {n for n in wheel.namelist() if ".dist-info/" not in n and not n.endswith("/")}


def check_sdist(tree_wheel: Path) -> None:
    out = WORK / "sdist"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    run(sys.executable, "-c", f"from scikit_build_core.build import build_sdist; build_sdist({str(out)!r})",
        cwd=ROOT, capture_output=True)
    [sdist] = out.glob("velmor_usage_tracker-*.tar.gz")
    with tarfile.open(sdist) as archive:
        names = {n.split("/", 1)[1] for n in archive.getnames() if "/" in n}
    # The module's sources and the CMake toolchain files that cross-build it.
    sources = {str(p.relative_to(ROOT)) for folder in ("src", "cmake") for p in (ROOT / folder).rglob("*")
               if p.is_file()}
    needed = {"CMakeLists.txt", "pyproject.toml", "LICENSE", "README.md", "python/velmor/core/running_guard.pyi",
              "python/velmor/core/py.typed"} | sources
    check("sdist holds the build's sources", needed <= names, ", ".join(sorted(needed - names)))
    extra = sorted(n for n in names - needed if n not in ("PKG-INFO", ".gitignore"))
    check("sdist holds nothing else (no stand-in host, tests or tooling)", not extra, ", ".join(extra[:10]))
    from_sdist = out / "wheel"
    run(sys.executable, "-m", "pip", "wheel", "--quiet", "--no-deps", "--wheel-dir", from_sdist,
        "-C", f"build-dir={WORK / 'build' / 'sdist-{wheel_tag}'}", sdist)
    [wheel] = from_sdist.glob("*.whl")
    check("the sdist builds the same wheel", wheel_payload(wheel) == wheel_payload(tree_wheel),
          ", ".join(sorted(wheel_payload(wheel) ^ wheel_payload(tree_wheel))))


def manylinux(raw: Path) -> Path | None:
    shown = run("auditwheel", "show", raw, capture_output=True).stdout
    match = re.search(r'platform tag:\s*"(manylinux_\d+_\d+_\w+)"', shown)
    if not check("auditwheel accepts a manylinux tag", match is not None, " ".join(shown.split())[:300]):
        return None
    tag = match.group(1)
    repaired = WORK / "repaired"
    shutil.rmtree(repaired, ignore_errors=True)
    run("auditwheel", "repair", "--plat", tag, "--wheel-dir", repaired, raw, capture_output=True)
    [wheel] = repaired.glob("*.whl")
    check("tracker wheel tagged", tag in wheel.name, wheel.name)
    return wheel


def check_tracker_wheel(path: Path) -> None:
    with zipfile.ZipFile(path) as wheel:
        dist_info, metadata = wheel_metadata(wheel, "METADATA")
        _, generator = wheel_metadata(wheel, "WHEEL")
        # Folder entries (auditwheel writes them) install nothing.
        payload = {n for n in wheel.namelist() if not n.startswith(dist_info + "/") and not n.endswith("/")}
        check("tracker wheel holds only the module, its stub and py.typed", payload == TRACKER_FILES,
              ", ".join(sorted(payload ^ TRACKER_FILES)) or ", ".join(sorted(payload)))
        check("tracker wheel carries the licence file",
              wheel.read(f"{dist_info}/licenses/LICENSE") == (ROOT / "LICENSE").read_bytes())
        with tempfile.TemporaryDirectory() as scratch:
            module = Path(wheel.extract(MODULE, scratch))
            with module.open("rb") as f:
                elf = ELFFile(f)
                needed = sorted(tag.needed for section in elf.iter_sections() if isinstance(section, DynamicSection)
                                for tag in section.iter_tags() if tag.entry.d_tag == "DT_NEEDED")
    check("module needs no C++ runtime of the system", not any("stdc++" in n for n in needed), ", ".join(needed))
    check("built by the pinned scikit-build-core", f"scikit-build-core {pinned('scikit-build-core')}" in
          generator.get("Generator", ""), generator.get("Generator", ""))
    classifiers = metadata.get_all("Classifier") or []
    versions = {c.rsplit(" ", 1)[1] for c in classifiers if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c)}
    expected = {
        "Name": ("velmor-usage-tracker", metadata["Name"]),
        "License-Expression": ("Apache-2.0", metadata["License-Expression"]),
        "License-File": ("LICENSE", metadata["License-File"]),
        "Requires-Python": (SpecifierSet(">=3.11,<3.14"), SpecifierSet(metadata["Requires-Python"] or "")),
        "Requires-Dist": (None, metadata["Requires-Dist"]),
        "Python versions in the classifiers": (set(SUPPORTED), versions),
    }
    for field, (want, got) in expected.items():
        check(f"tracker metadata {field}", want == got, f"{got!r}")
    check("tracker metadata names its authors", bool(metadata["Author"] or metadata["Author-email"]),
          str(metadata["Author"] or metadata["Author-email"]))
    check("tracker metadata has no licence classifier beside the expression",
          not any(c.startswith("License ::") for c in classifiers))


def check_host_wheel(path: Path) -> None:
    with zipfile.ZipFile(path) as wheel:
        dist_info, metadata = wheel_metadata(wheel, "METADATA")
        payload = {n for n in wheel.namelist() if not n.startswith(dist_info + "/")}
    check("stand-in host wheel is pure Python", path.name.endswith("-py3-none-any.whl"), path.name)
    check("stand-in host wheel leaves the tracker's files out", not payload & TRACKER_FILES and
          not any("running_guard" in n for n in payload), ", ".join(sorted(n for n in payload if "running_guard" in n)))
    check("stand-in host wheel is the velmor package", {"velmor/__init__.py", "velmor/core/__init__.py"} <= payload)
    check("stand-in host is marked not for upload", "Private :: Do Not Upload" in (metadata.get_all("Classifier") or []))


def tree(folder: Path) -> dict[str, str]:
    return {str(p.relative_to(folder)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(folder.rglob("*")) if p.is_file() and "__pycache__" not in p.parts}


def check_install_beside_a_host(tracker: Path, host: Path) -> None:
    env = WORK / "host-env"
    shutil.rmtree(env, ignore_errors=True)
    run(sys.executable, "-m", "venv", "--without-pip", env)
    python = env / "bin" / "python"
    pip = [sys.executable, "-m", "pip", "--python", python, "install", "--quiet"]
    site = Path(run(python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))",
                    capture_output=True).stdout.strip())
    run(*pip, host)  # the host's own velmor package, with its dependencies (pinned)
    before = tree(site / "velmor")
    run(*pip, "--no-deps", tracker)
    after = tree(site / "velmor")
    added = {"velmor/" + name for name in after.keys() - before.keys()}
    check("installing the tracker adds exactly its three files", added == TRACKER_FILES, ", ".join(sorted(added)))
    check("installing the tracker changes none of the host's files",
          all(after.get(name) == digest for name, digest in before.items()))
    environment = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV")}
    with tempfile.TemporaryDirectory() as home:
        environment["HOME"] = home
        loaded = run(python, "-c", "import velmor.core.running_guard as rg; print(rg.__file__)",
                     capture_output=True, env=environment, cwd=home).stdout.strip()
        check("the host imports the installed tracker", Path(loaded) == site / MODULE, loaded)
        version = run(python, "-m", "velmor", "--version", capture_output=True, env=environment, cwd=home).stdout.strip()
        check("python -m velmor --version", version == "velmor-standin-host 0.1.0, velmor-usage-tracker 0.1.0", version)
        demo = subprocess.run([str(python), "-m", "velmor", "demo", "--home", str(Path(home) / "demo")],
                              capture_output=True, text=True, env=environment, cwd=home, timeout=120)
        check("the demo runs on the installed wheels",
              demo.returncode == 0 and "The usage service received 2 reports" in demo.stdout,
              f"exit {demo.returncode} {demo.stderr.strip()[-300:]}")
    run(sys.executable, "-m", "pip", "--python", python, "uninstall", "--quiet", "--yes", "velmor-usage-tracker")
    check("uninstalling the tracker leaves the host as it was", tree(site / "velmor") == before)


def main() -> int:
    argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter).parse_args()
    WORK.mkdir(parents=True, exist_ok=True)
    raw_tracker, host = build_wheels()
    check_sdist(raw_tracker)
    tracker = manylinux(raw_tracker)
    if tracker is not None:
        check_tracker_wheel(tracker)
        check_host_wheel(host)
        check_install_beside_a_host(tracker, host)
        DIST.mkdir(exist_ok=True)
        shutil.copy2(tracker, DIST / tracker.name)
        print(f"wheel for a real host: {(DIST / tracker.name).relative_to(ROOT)}")
    failed = sum(not ok for _, ok, _ in results)
    print(f"dist: {len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
