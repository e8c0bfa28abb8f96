"""Usage store benchmark: the native _persist_unlocked and _load_store side by side with the
straightforward standard-library Python doing the same steps, on two stores of 200 rows
(log-like text, about 3 MB; and 48 000 mostly non-ASCII characters per row), plus a leak
check over many load and persist cycles. "merge" is a persist after another writer replaced
the store (read, merge by session_id, write), against the peer's load and persist.

    PYTHONPATH=python python3 bench/bench_store.py [--quick] [--dir FOLDER]
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import random
import statistics
import sys
import tempfile
import time
from pathlib import Path

from velmor.core import running_guard

LEVELS = ["DEBUG", "INFO", "WARNING", "ERROR"]
WORDS = ["loaded", "study", "series", "viewer", "cache", "miss", "render", "took", "ms", "frame", "volume", "slice"]
# Alphabets of the non-ASCII text: words are drawn from one script at a time.
SCRIPTS = ["éèàüößçñøå", "ЖжЯяДдЛлПпРрСс", "ΩωπλΣσΔδ", "中文字体日本語漢字", "한국어글자", "→≤≥µ±°", "😀🧠🚀"]


def log_like_text(rng: random.Random, size: int) -> str:
    lines = []
    total = 0
    while total < size:
        words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 12)))
        line = (f"2024-05-{rng.randint(1, 28):02d} 12:{rng.randint(0, 59):02d}:{rng.randint(0, 59):02d} "
                f"[{rng.choice(LEVELS)}] velmor.viewer: {words} \"<path>\"\t{rng.random():.4f}")
        lines.append(line)
        total += len(line) + 1
    return "\n".join(lines)[:size]


def non_ascii_text(rng: random.Random, size: int) -> str:
    """Words of 2 to 9 characters, nearly all from the non-ASCII scripts, between spaces and line ends."""
    words = []
    total = 0
    while total < size:
        alphabet = rng.choice(SCRIPTS) if rng.random() < 0.9 else "abcdefxyz"
        word = "".join(rng.choice(alphabet) for _ in range(rng.randint(2, 9)))
        words.append(word + rng.choice("  \n"))
        total += len(word) + 1
    return "".join(words)[:size]


def make_rows(count: int, text_of) -> list[dict]:
    rows = []
    for n in range(count):
        rows.append({
            "session_id": f"{n:08x}-0000-4000-8000-000000000000",
            "started_at": "2024-05-01T10:00:00+00:00",
            "ended_at": "2024-05-01T11:00:00+00:00",
            "duration_s": 3600 + n,
            "ended_cleanly": True,
            "flushed": n % 2 == 0,
            "log_text": text_of(n),
        })
    return rows


def peer_persist(rows: list, usage_dir: Path, path: Path) -> None:
    usage_dir.mkdir(parents=True, exist_ok=True)
    text = "\n".join(json.dumps(r, separators=(",", ":")) for r in rows[-200:]) + "\n"
    tmp = path.with_suffix(".tmp")
    tmp.write_text(text, encoding="utf-8")
    os.replace(tmp, path)


def peer_load(path: Path) -> list:
    rows = []
    if not path.exists():
        return rows
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if not line:
            continue
        try:
            row = json.loads(line)
        except ValueError:
            continue
        if isinstance(row, dict) and row.get("session_id"):
            rows.append(row)
    return rows[-200:]


def floor_load(path: Path, rows: list):
    """The least a load must do: read the file in 1 MB blocks and create the output strings
    (each text member of every row copied into a new string of its final width)."""
    texts = [value for row in rows[-200:] for value in row.values() if isinstance(value, str)]
    block = bytearray(1 << 20)

    def run() -> None:
        with open(path, "rb", buffering=0) as f:
            while f.readinto(block):
                pass
        for text in texts:
            "".join((text, ""))  # a new string: allocated at its width and filled once

    return run


def floor_persist(path: Path, folder: Path) -> callable:
    """The least a persist must do: write the same bytes to a temporary file and rename it over
    the store's name. In a folder of its own: a floor that replaced the store the native side
    writes would make every native round a merge with another writer's store."""
    data = path.read_bytes()
    folder.mkdir(parents=True, exist_ok=True)
    target = folder / path.name
    target.write_bytes(data)
    tmp = target.with_suffix(".tmp")

    def run() -> None:
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, target)

    return run


def seconds(run) -> float:
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def compare(name: str, native, peer, rounds: int) -> None:
    """Alternates native and peer rounds so that both meet the same machine load."""
    native()
    peer()  # warm both
    native_times, peer_times = [], []
    for _ in range(rounds):
        native_times.append(seconds(native))
        peer_times.append(seconds(peer))
    native_s = statistics.median(native_times)
    peer_s = statistics.median(peer_times)
    print(f"  {name:8s} native {native_s * 1e3:8.2f} ms   peer {peer_s * 1e3:8.2f} ms   ratio {peer_s / native_s:6.1f}x")


def compare_floor(name: str, native, floor, rounds: int) -> None:
    """Native and its floor in turn, each round; medians and the median of the ratios."""
    native()
    floor()
    native_times, floor_times, ratios = [], [], []
    for _ in range(rounds):
        a, b = seconds(native), seconds(floor)
        native_times.append(a)
        floor_times.append(b)
        ratios.append(a / b)
    print(f"  {name:8s} native {statistics.median(native_times) * 1e3:8.2f} ms   floor "
          f"{statistics.median(floor_times) * 1e3:8.2f} ms   native {statistics.median(ratios):5.2f}x the floor")


def bench_store(title: str, rows: list, folder: Path, rounds: int) -> None:
    usage_dir = folder / "usage"
    path = usage_dir / "sessions.jsonl"
    running_guard._USAGE_DIR = usage_dir
    running_guard._SESSIONS_FILE = path
    tracker = running_guard.UsageTracker(None)
    tracker._sessions = rows

    tracker._persist_unlocked()
    native_bytes = path.read_bytes()
    peer_persist(rows, usage_dir, path)
    assert native_bytes == path.read_bytes(), "native and peer stores differ"
    tracker._load_store()
    assert tracker._sessions == peer_load(path) == rows, "native and peer loads differ"

    print(f"{title}: {len(rows)} rows, {sum(len(r['log_text']) for r in rows):,} characters of log_text, "
          f"file {len(native_bytes) / 1e6:.1f} MB, median of {rounds} rounds")
    tracker._sessions = rows
    tracker._persist_unlocked()
    # The peer writes a store of its own: a store that another writer replaced is read and
    # merged before the next native write, which is the shared-store case measured below.
    peer_dir = folder / "peer"
    compare("persist", tracker._persist_unlocked, lambda: peer_persist(rows, peer_dir, peer_dir / path.name), rounds)
    compare("merge", lambda: (os.utime(path, ns=(0, 0)), tracker._persist_unlocked()),
            lambda: (peer_load(peer_dir / path.name), peer_persist(rows, peer_dir, peer_dir / path.name)), rounds)
    compare("load", tracker._load_store, lambda: peer_load(path), rounds)
    print("  floors: persist = write + rename of the same bytes; load = streamed read + creating the output strings")
    compare_floor("persist", tracker._persist_unlocked, floor_persist(path, folder / "floor"), rounds)
    tracker._persist_unlocked()
    compare_floor("load", tracker._load_store, floor_load(path, rows), rounds)


def leak_check(folder: Path, cycles: int) -> None:
    usage_dir = folder / "leak"
    running_guard._USAGE_DIR = usage_dir
    running_guard._SESSIONS_FILE = usage_dir / "sessions.jsonl"
    tracker = running_guard.UsageTracker(None)
    rng = random.Random(7)
    tracker._sessions = make_rows(20, lambda n: log_like_text(rng, 500) + non_ascii_text(rng, 100))

    def cycle():
        tracker._persist()
        tracker._load_store()

    for _ in range(100):
        cycle()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(cycles):
        cycle()
    gc.collect()
    print(f"leak check: {cycles} load+persist cycles, allocated blocks {before} -> {sys.getallocatedblocks()} "
          f"({sys.getallocatedblocks() - before:+d})")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small smoke run")
    parser.add_argument("--dir", help="where the stores are written (default: a temporary folder)")
    options = parser.parse_args()
    rounds, count, cycles = (3, 20, 200) if options.quick else (21, 200, 10_000)
    rng = random.Random(1)
    with tempfile.TemporaryDirectory(dir=options.dir) as folder:
        log_rows = make_rows(count, lambda n: log_like_text(rng, rng.randint(2_000, 30_000)))
        bench_store("log-like text", log_rows, Path(folder), rounds)
        wide_rows = make_rows(count, lambda n: non_ascii_text(rng, 48_000))
        bench_store("non-ASCII text", wide_rows, Path(folder), rounds)
        leak_check(Path(folder), cycles)


if __name__ == "__main__":
    main()
