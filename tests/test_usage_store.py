"""The usage store file: _load_store, _persist and _persist_unlocked on real files."""

from __future__ import annotations

import fcntl
import gc
import json
import logging
import os
import sys
import threading

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from usage_store_support import StoreUnderTest, assert_loads_like_host, canonical, host_dumps, host_load
from velmor.core import running_guard

LOGGER = "velmor.core.running_guard"


@pytest.fixture
def store(tmp_path, monkeypatch):
    return StoreUnderTest(tmp_path, monkeypatch)


def row(n: int) -> dict:
    return {"session_id": f"id-{n}", "started_at": "2024-01-01T00:00:00+00:00", "duration_s": n}


def lines_of(rows: list) -> bytes:
    return "".join(host_dumps(r) + "\n" for r in rows).encode("ascii")


A, B, C = {"session_id": "a"}, {"session_id": "b"}, {"session_id": "c"}
# Every code point str.strip removes that does not also end a line.
INLINE_SPACES = "".join(
    c for c in map(chr, range(sys.maxunicode + 1)) if c.isspace() and len(f"x{c}x".splitlines()) == 1
)

LOAD_CASES = {
    "zero-byte file": (b"", []),
    "250 rows keep the last 200": (lines_of([row(n) for n in range(250)]), [row(n) for n in range(50, 250)]),
    "bad lines skipped": (
        b'\n{"session_id":"a"}\nnot json\n[1]\n{}\n{"session_id":""}\n{"session_id":null}\n   \n{"session_id":"b"}\n',
        [A, B],
    ),
    "CR LF and white space": (b'  {"session_id":"a"} \t\r\n\t{"session_id":"b"}\r\n', [A, B]),
    "every line boundary": (
        b'{"session_id":"a"}\r{"session_id":"b"}\x0b{"session_id":"c"}\x0c{}\x1c{}\x1d{}\x1e{}\xc2\x85{}'
        b'\xe2\x80\xa8{}\xe2\x80\xa9{"session_id":"a"}',
        [A, B, C, A],
    ),
    "Unicode white space stripped": ('\u3000\u00a0{"session_id":"a"}\u2003\x1f'.encode(), [A]),
    "all in-line white space stripped, look-alikes kept": (
        f'{INLINE_SPACES}{{"session_id":"a"}}{INLINE_SPACES}\n\u200b{{"session_id":"b"}}\n{{"session_id":"c"}}\u180e'.encode(),
        [A],
    ),
    "a leading byte-order mark is ignored": (b'\xef\xbb\xbf{"session_id":"a"}\n{"session_id":"b"}\n', [A, B]),
    "a byte-order mark after the start spoils its line": (b'{"session_id":"a"}\n\xef\xbb\xbf{"session_id":"b"}\n', [A]),
    "lines that are not UTF-8 are skipped": (
        b'{"session_id":"a","t":"\xc3\x28"}\n{"session_id":"b"}\n\xff\n{"session_id":"c","t":"\xed\xa0\x80"}\r\n'
        b'{"session_id":"a"}\xc2\x85{"session_id":"\xf0\x9f"}',
        [B, A],
    ),
    "two rows with one id": (b'{"session_id":"a","n":1}\n{"session_id":"a","n":2}\n',
                             [{"session_id": "a", "n": 1}, {"session_id": "a", "n": 2}]),
    "escaped and raw e acute": ('{"session_id":"a","t":"\\u00e9"}\n{"session_id":"b","t":"é"}\n'.encode(),
                                [{"session_id": "a", "t": "é"}, {"session_id": "b", "t": "é"}]),
    "true-valued ids of any type": (b'{"session_id":1}\n{"session_id":0}\n{"session_id":[0]}\n{"session_id":false}\n',
                                    [{"session_id": 1}, {"session_id": [0]}]),
    "raw line separator inside a text splits the row": ('{"session_id":"a","t":"x\u2028y"}\n'.encode(), []),
}


@pytest.mark.parametrize("data, expected", LOAD_CASES.values(), ids=LOAD_CASES.keys())
def test_load_then_write_back(store, data, expected):
    loaded = store.load_bytes(data)
    assert canonical(loaded) == canonical(expected) == canonical(host_load(data.decode("utf-8", "surrogateescape")))
    # The next write keeps exactly the loaded rows.
    assert store.persist(loaded) == lines_of(expected)


BLOCK = 1 << 20  # the reader's block size: text that straddles it must read as the rest does
IN_A_TEXT = ["é", "😀", "\u2028", "\x85", "\\u00e9", b"\xff", b"\xe2\x80x", b"\xf0\x9f"]
BETWEEN_LINES = ["\r\n", "\r", "\n", "\u2028", "\x85", "\x0b"]


def straddling(prefix: str, construct, suffix: str, shift: int) -> bytes:
    """prefix + construct + suffix with the construct starting `shift` bytes before BLOCK."""
    construct = construct if isinstance(construct, bytes) else construct.encode()
    pad = BLOCK - shift - len(prefix.encode())
    return (prefix + "x" * pad).encode() + construct + suffix.encode()


@pytest.mark.parametrize("shift", range(5))
@pytest.mark.parametrize(
    "prefix, construct, suffix",
    [('{"session_id":"a","pad":"', c, '"}\n{"session_id":"b"}\n') for c in IN_A_TEXT]
    + [('{"session_id":"a","pad":"', '"}' + c, '{"session_id":"b"}\n') for c in BETWEEN_LINES],
)
def test_text_across_the_readers_block_boundary(store, prefix, construct, suffix, shift):
    assert_loads_like_host(store, straddling(prefix, construct, suffix, shift))


def test_lines_longer_than_a_block_and_many_blocks(store):
    rows = [{"session_id": f"id-{n}", "pad": "y" * (BLOCK * 2 + n if n % 50 == 0 else 9000)} for n in range(230)]
    assert canonical(store.load_bytes(lines_of(rows))) == canonical(rows[-200:])


def test_no_file_loads_empty_touches_nothing_and_the_next_write_creates_it(store, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    store.tracker._sessions = [A]
    store.tracker._load_store()
    assert store.tracker._sessions == [] and caplog.records == []
    assert not store.dir.exists()
    assert store.persist([A, B]) == b'{"session_id":"a"}\n{"session_id":"b"}\n'


@pytest.mark.parametrize("layout", ["parent is a file", "dangling link", "link loop"])
def test_store_paths_that_do_not_exist(store, monkeypatch, layout):
    store.dir.mkdir(parents=True)
    if layout == "parent is a file":
        (store.dir / "plain").write_text("x")
        monkeypatch.setattr(running_guard, "_SESSIONS_FILE", store.dir / "plain" / "sessions.jsonl")
    elif layout == "dangling link":
        store.path.symlink_to(store.dir / "nowhere")
    else:
        store.path.symlink_to(store.path)
    store.tracker._load_store()
    assert store.tracker._sessions == []


def test_empty_list_writes_a_zero_byte_file(store):
    assert store.persist([]) == b""


def test_only_the_newest_rows_are_written_and_the_list_is_not_shortened(store):
    rows = [row(n) for n in range(201)]
    assert store.persist(rows) == lines_of(rows[1:])
    assert len(store.tracker._sessions) == 201


@pytest.mark.parametrize("max_stored", [3, 0, -2])
def test_max_stored_is_read_at_the_time_of_use(store, monkeypatch, max_stored):
    rows = [row(n) for n in range(6)]
    monkeypatch.setattr(running_guard, "_MAX_STORED", max_stored)
    assert store.persist(rows) == lines_of(rows[-max_stored:])
    store.path.write_bytes(lines_of(rows))
    store.tracker._load_store()
    assert store.tracker._sessions == host_load(lines_of(rows).decode(), max_stored)


def test_text_paths_work_like_path_objects(store, monkeypatch):
    monkeypatch.setattr(running_guard, "_USAGE_DIR", str(store.dir))
    monkeypatch.setattr(running_guard, "_SESSIONS_FILE", str(store.path))
    assert store.persist([A]) == b'{"session_id":"a"}\n'
    store.tracker._load_store()
    assert store.tracker._sessions == [A]


def test_folder_blocked_by_a_plain_file_logs_once_and_changes_nothing(store, caplog):
    store.dir.parent.mkdir(parents=True, exist_ok=True)
    store.dir.write_bytes(b"blocker")
    with pytest.raises(OSError) as host_error:
        os.makedirs(store.dir, exist_ok=True)
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    rows = [A]
    store.tracker._sessions = rows
    store.tracker._persist()
    [record] = caplog.records
    assert record.levelno == logging.DEBUG and record.msg == "Could not persist usage store: %s"
    assert isinstance(record.args[0], OSError)
    assert record.getMessage() == f"Could not persist usage store: {host_error.value}"
    assert store.dir.read_bytes() == b"blocker" and store.tracker._sessions is rows and rows == [A]


def test_rename_refused_logs_the_hosts_error_and_leaves_the_store(store, caplog):
    store.path.mkdir(parents=True)  # a folder in place of the store: rename(2) refuses
    (store.path / "keep").write_text("x")
    store.tmp.write_bytes(b"longer text left behind by an earlier failed write\n")
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    store.tracker._sessions = [A]
    store.tracker._persist()
    with pytest.raises(OSError) as host_error:
        os.replace(store.tmp, store.path)
    [record] = caplog.records
    assert record.getMessage() == f"Could not persist usage store: {host_error.value}"
    assert store.tmp.read_bytes() == b'{"session_id":"a"}\n' and (store.path / "keep").exists()


@pytest.mark.parametrize("text", ["short", "long é" * 2000])
def test_unserialisable_row_raises_before_any_file_is_touched(store, text):
    store.persist([A])
    with pytest.raises(TypeError, match="Object of type object is not JSON serializable"):
        store.persist([{**B, "log_text": text}, {"session_id": "c", "bad": object()}])
    assert store.path.read_bytes() == b'{"session_id":"a"}\n' and not store.tmp.exists()


def test_unreadable_store_raises_the_hosts_error_with_the_list_empty(store):
    store.path.mkdir(parents=True)  # a folder where the file should be
    with pytest.raises(OSError) as host_error:
        store.path.read_text(encoding="utf-8")
    store.tracker._sessions = [A]
    with pytest.raises(type(host_error.value)) as error:
        store.tracker._load_store()
    assert str(error.value) == str(host_error.value) and error.value.errno == host_error.value.errno
    assert store.tracker._sessions == []


def test_a_store_with_lines_that_are_not_utf8_is_kept_once_beside_it_before_they_are_dropped(store):
    damaged = b'{"session_id":"a"}\n{"session_id":"\xc3\x28"}\n{"session_id":"b"}\n'
    backup = store.dir / "sessions.jsonl.damaged"
    assert store.load_bytes(damaged) == [A, B]
    assert not backup.exists(), "loading writes nothing"
    assert store.persist([A, B, C]) == lines_of([A, B, C])
    assert backup.read_bytes() == damaged
    assert store.persist([A, B]) == lines_of([A, B])
    assert backup.read_bytes() == damaged
    # A later damage with a backup present leaves the first backup as it was.
    assert store.load_bytes(b'\xff\n{"session_id":"c"}\n') == [C]
    assert store.persist([C]) == lines_of([C]) and backup.read_bytes() == damaged


def test_a_damaged_store_that_another_writer_replaced_is_kept_before_the_merge_drops_its_bad_line(store):
    store.persist([A])
    # Another writer (a copy of an older version, say) renames a damaged store into place.
    other = store.dir / "other.jsonl"
    other.write_bytes(b'{"session_id":"a"}\n\xff\xfe\n{"session_id":"c"}\n')
    os.replace(other, store.path)
    assert store.persist([A, B]) == lines_of([A, C, B])
    assert (store.dir / "sessions.jsonl.damaged").read_bytes() == b'{"session_id":"a"}\n\xff\xfe\n{"session_id":"c"}\n'


class Marker(Exception):
    pass


@pytest.mark.parametrize("fails", [False, True])
def test_persist_holds_the_lock_around_the_late_bound_unlocked_write(store, fails):
    seen = []

    def unlocked():
        seen.append(store.tracker._lock.locked())
        if fails:
            raise Marker

    store.tracker._persist_unlocked = unlocked
    if fails:
        with pytest.raises(Marker):
            store.tracker._persist()
    else:
        store.tracker._persist()
    assert seen == [True] and not store.tracker._lock.locked()


def test_persist_waits_for_the_lock(store):
    store.tracker._lock.acquire()
    writer = threading.Thread(target=store.persist, args=([A],))
    writer.start()
    writer.join(0.2)
    assert writer.is_alive() and not store.path.exists()
    store.tracker._lock.release()
    writer.join()
    assert store.path.read_bytes() == b'{"session_id":"a"}\n'


def test_a_writer_waits_for_the_temporary_files_lock_and_leaves_a_renamed_one_alone(store):
    """Another writer (thread or process) holds sessions.tmp locked, then renames it over the
    store: the waiting writer must not empty or write that file, which is now the store."""
    store.persist([A])
    with open(store.tmp, "w") as other:
        fcntl.flock(other, fcntl.LOCK_EX)
        writer = threading.Thread(target=store.persist, args=([B],))
        writer.start()
        writer.join(0.2)
        assert writer.is_alive() and store.path.read_bytes() == b'{"session_id":"a"}\n'
        other.write('{"session_id":"c"}\n')
        other.flush()
        os.replace(store.tmp, store.path)
        renamed = open(store.path, "rb")
    writer.join(10)
    with renamed:
        assert renamed.read() == b'{"session_id":"c"}\n'
    # The other writer's row is merged in, not overwritten.
    assert not writer.is_alive() and store.path.read_bytes() == b'{"session_id":"c"}\n{"session_id":"b"}\n'


def test_rows_changed_by_another_thread_while_the_store_is_written_are_written_as_one_state(store):
    """The file is written while the interpreter lock is released, so other threads run; what
    they change must not reach the file half way."""
    texts = [str(k) * 1_500_000 for k in range(2)]  # each larger than one write
    row = {"session_id": "s", "n": 0, "log_text": texts[0]}
    stop = threading.Event()

    def change_the_row():
        k = 0
        while not stop.is_set():
            k ^= 1
            row.update({"n": k, "log_text": texts[k]})  # one step for the other threads

    changer = threading.Thread(target=change_the_row)
    changer.start()
    try:
        for _ in range(20):
            written = json.loads(store.persist([row]))
            assert written["log_text"] == texts[written["n"]]
    finally:
        stop.set()
        changer.join()


store_lines = st.one_of(
    st.builds(lambda n, extra: host_dumps({"session_id": f"id-{n}", **extra}), st.integers(0, 5),
              st.dictionaries(st.sampled_from(["t", "n", "é"]), st.one_of(st.text(max_size=5), st.integers()))),
    st.sampled_from(["", "   ", "{}", "[1]", "null", '{"session_id":""}', "{bad", '{"session_id":"x"} trailing']),
)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    lines=st.lists(st.tuples(st.sampled_from(["", " ", "\t", "\u00a0"]), store_lines), max_size=8),
    ends=st.lists(st.sampled_from(["\n", "\r\n", "\r", "\x0b", "\x0c", "\x1c", "\x85", "\u2028", "\n\n"]), min_size=8,
                  max_size=8),
)
def test_whole_store_text_loads_as_the_host_reads_it(store, lines, ends):
    text = "".join(pad + line + pad + end for (pad, line), end in zip(lines, ends))
    assert canonical(store.load_bytes(text.encode("utf-8"))) == canonical(host_load(text))


def test_load_and_persist_cycles_do_not_leak(store):
    rows = [{**row(n), "log_text": "line é\n" * 50, "nested": [1.5, None, {"k": [True]}], "big": 10**30}
            for n in range(20)]
    store.persist(rows)
    bad = [{"session_id": "x", "v": object()}]

    def cycle():
        store.tracker._load_store()
        store.tracker._persist()
        store.tracker._sessions = bad
        try:
            store.tracker._persist()
        except TypeError:
            pass
        store.tracker._sessions = rows

    for _ in range(200):
        cycle()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(2000):
        cycle()
    gc.collect()
    assert sys.getallocatedblocks() - before < 500


# A store of wide text is escaped a chunk ahead on a helper thread while the chunk before is
# written. A write that fails partway (here the file size limit, EFBIG) ends the persist as any
# write failure does: logged, the store as it was, and the next persist writes it whole. In a
# child process, since the limit applies to the whole process.
FAILING_WRITE = r"""
import json, logging, os, resource, signal, sys
from pathlib import Path
from velmor.core import running_guard

folder = Path(sys.argv[1])
running_guard._USAGE_DIR = folder
running_guard._SESSIONS_FILE = folder / "sessions.jsonl"
messages = []
handler = logging.Handler()
handler.emit = lambda record: messages.append(record.getMessage())
logging.getLogger(running_guard.__name__).addHandler(handler)
logging.getLogger(running_guard.__name__).setLevel(logging.DEBUG)
tracker = running_guard.UsageTracker(None)
old = [{"session_id": "old", "log_text": "kept"}]
tracker._sessions = old
tracker._persist()
before = running_guard._SESSIONS_FILE.read_bytes()
rows = [{"session_id": str(n), "log_text": ("\u20ac\U0001f600 \u0416\n" * 60_000)[n:]} for n in range(3)]
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, (3 << 20, hard))
tracker._sessions = list(rows)
tracker._persist()
resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
assert running_guard._SESSIONS_FILE.read_bytes() == before, "the store changed"
assert any(m.startswith("Could not persist usage store: ") for m in messages), messages
tracker._sessions = list(rows)
tracker._persist()
expected = "".join(json.dumps(row, separators=(",", ":")) + "\n" for row in rows).encode("ascii")
assert len(expected) > 4 << 20 and running_guard._SESSIONS_FILE.read_bytes() == expected
print("ok")
"""


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX file size limit")
def test_a_write_failing_partway_through_a_wide_store_keeps_the_store(tmp_path):
    import subprocess

    done = subprocess.run([sys.executable, "-c", FAILING_WRITE, str(tmp_path)], capture_output=True, text=True,
                          timeout=120, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr[-2000:]
