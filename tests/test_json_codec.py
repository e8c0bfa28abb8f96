"""The store's JSON codec against the host's json: the writer byte for byte against
json.dumps(separators=(",", ":")), the reader against json.loads, reached through
_persist and _load_store on real files."""

from __future__ import annotations

import collections
import enum
import json
import random
import sys
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from usage_store_support import StoreUnderTest, assert_loads_like_host, canonical, host_dumps, host_load

CORPUS = Path(__file__).resolve().parents[1].parent / "shared" / "corpus" / "jsontestsuite"
BOUNDED = settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


@pytest.fixture
def store(tmp_path, monkeypatch):
    return StoreUnderTest(tmp_path, monkeypatch)


def wrapped(json_text: str) -> str:
    """A store line that is a row exactly when `json_text` is one JSON value."""
    return '{"session_id":"s","v":' + json_text + "}"


def assert_reads_like_host(store: StoreUnderTest, text: str) -> None:
    assert canonical(store.load_bytes(text.encode("utf-8"))) == canonical(host_load(text))


# Characters from every plane, lone surrogates, and the ones JSON treats specially.
characters = st.one_of(
    st.integers(0x20, 0x7E).map(chr),
    st.integers(0, 0x10FFFF).map(chr),
    st.integers(0xD800, 0xDFFF).map(chr),
    st.sampled_from('"\\/\b\f\n\r\t\x00\x1f\x7f\x80\xff\u0085\u2028\ufeff\U0001f600'),
)
texts = st.text(characters, max_size=20)
floats = st.one_of(
    st.floats(),
    st.sampled_from([0.0, -0.0, 1e16, 1e-07, 12.5, 1e22, 5e-324, 1.7976931348623157e308, float("nan"), float("inf")]),
)
integers = st.one_of(st.integers(), st.integers(-(10**80), 10**80), st.sampled_from([2**63 - 1, -(2**63), 2**63, -(2**63) - 1]))
scalars = st.one_of(st.none(), st.booleans(), integers, floats, texts)


def nested(leaves, keys):
    return st.recursive(
        leaves,
        lambda inner: st.one_of(
            st.lists(inner, max_size=4),
            st.lists(inner, max_size=3).map(tuple),
            st.dictionaries(keys, inner, max_size=4),
        ),
        max_leaves=25,
    )


writer_values = nested(scalars, st.one_of(texts, integers, floats, st.booleans(), st.none()))
reader_values = nested(scalars, texts)


# --- writer -----------------------------------------------------------------------------


@BOUNDED
@given(rows=st.lists(writer_values, max_size=4))
def test_writer_matches_json_dumps(store, rows):
    assert store.persist(rows) == "".join(host_dumps(row) + "\n" for row in rows).encode("ascii")


# Long texts are escaped only while the store is streamed out, through a chunk of bounded
# size: these cases reach that path, and stores larger than one chunk.
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(pieces=st.lists(texts.filter(bool), min_size=1, max_size=6),
       widest=st.sampled_from(["", "\xe9", "\u20ac", "\U0001f600"]), length=st.integers(3000, 20000))
def test_writer_matches_json_dumps_on_long_texts(store, pieces, widest, length):
    unit = "".join(pieces) + widest
    text = (unit * (length // len(unit) + 1))[:length]
    rows = [{"session_id": "s", "log_text": text, "after": [text[:50], 1.5]}, {"session_id": "t", text: text[:9]}]
    assert store.persist(rows) == "".join(host_dumps(row) + "\n" for row in rows).encode("ascii")


@pytest.mark.parametrize("alphabet", ['ascii "\\/\t\n\x00\x7f', "\xe9\x80\xff\x1f", "\u20ac\ud800\udfff\uffff",
                                      "\U0001f600\U0010ffff\ud83d\xe9"], ids=["ascii", "latin-1", "bmp", "astral"])
def test_writer_matches_json_dumps_on_a_store_larger_than_its_chunk(store, alphabet):
    chooser = random.Random(7)
    text = "".join(chooser.choice(alphabet + "abc ") for _ in range(200_000))
    rows = [{"session_id": str(n), "log_text": text[n * 7:], "n": n} for n in range(4)]
    assert store.persist(rows) == "".join(host_dumps(row) + "\n" for row in rows).encode("ascii")


@pytest.mark.parametrize("end", [0x100, 0x10000, 0x110000], ids=["latin-1", "bmp", "every code point"])
def test_writer_escapes_every_character_as_json_dumps_does(store, end):
    every = "".join(map(chr, range(end)))
    rows = [{"session_id": "s", "long": every, "short": [every[i:i + 40] for i in range(0, 0x100, 40)]}]
    assert store.persist(rows) == (host_dumps(rows[0]) + "\n").encode("ascii")


class Colour(enum.IntEnum):
    RED = 5


class LoudFloat(float):
    def __repr__(self):
        return "loud"


class LoudInt(int):
    def __repr__(self):
        return "loud"


class LoudStr(str):
    def __str__(self):
        return "loud"


class ItemsDict(dict):
    def items(self):
        return [("from_items", 1)]


class IterList(list):
    def __iter__(self):
        return iter(["from_iter"])


Point = collections.namedtuple("Point", "x y")


@pytest.mark.parametrize(
    "value",
    [
        Colour.RED,
        LoudFloat(2.5),
        LoudInt(7),
        LoudStr("text"),
        collections.OrderedDict([("b", 1), ("a", 2)]),
        ItemsDict(real=1),
        ItemsDict(),  # empty storage: json writes {} without asking items()
        IterList([1, 2]),
        IterList(),  # empty storage, but iteration decides
        Point(1, 2),
        {Colour.RED: 1, 2.5: 2, True: 3, None: 4, float("nan"): 5, -0.0: 6, 10**40: 7, False: 8},
        {"same": [1], "other": [1]},
    ],
    ids=repr,
)
def test_writer_treats_subclasses_and_keys_as_json_does(store, value):
    assert store.persist([value]) == (host_dumps(value) + "\n").encode("ascii")


def cyclic_list():
    items = [1]
    items.append(items)
    return items


def cyclic_dict():
    members = {}
    members["self"] = [members]
    return members


def deeply_nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


class BadItems(dict):
    def items(self):
        return [("a", 1, 2)]


@pytest.mark.parametrize(
    "make",
    [
        object,
        set,
        lambda: b"bytes",
        lambda: 1j,
        lambda: {(1,): 2},
        lambda: {"a": [object()]},
        cyclic_list,
        cyclic_dict,
        lambda: BadItems(a=1),
        lambda: 10**5000,
        lambda: deeply_nested(100_000),
    ],
    ids=["object", "set", "bytes", "complex", "tuple key", "nested object", "cyclic list", "cyclic dict",
         "items not pairs", "int beyond digit limit", "deep nesting"],
)
def test_writer_raises_what_json_dumps_raises(store, make):
    with pytest.raises(Exception) as host_error:
        host_dumps(make())
    with pytest.raises(type(host_error.value)) as error:
        store.persist([{"session_id": "s", "v": make()}])
    assert str(error.value) == str(host_error.value)


def test_deep_nesting_is_refused_without_crashing_when_the_recursion_limit_is_raised(store):
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(10**6)
    try:
        with pytest.raises(RecursionError):
            store.persist([deeply_nested(200_000)])
        deep_line = wrapped("[" * 200_000 + "]" * 200_000)
        assert store.load_bytes(f'{{"session_id":"ok"}}\n{deep_line}\n'.encode()) == [{"session_id": "ok"}]
    finally:
        sys.setrecursionlimit(limit)


# --- reader -----------------------------------------------------------------------------


@BOUNDED
@given(
    value=reader_values,
    ensure_ascii=st.booleans(),
    separators=st.sampled_from([(",", ":"), (", ", ": "), (" ,\t", "\t: ")]),
)
def test_reader_matches_json_loads(store, value, ensure_ascii, separators):
    text = json.dumps(value, ensure_ascii=ensure_ascii, separators=separators)
    if not ensure_ascii and any(0xD800 <= ord(c) <= 0xDFFF for c in text):
        text = json.dumps(value, separators=separators)  # raw lone surrogates have no UTF-8 form
    assert_reads_like_host(store, wrapped(text))


json_alphabet = '{}[]":,.-+0123456789eEtrufalsnNIiybxu\\/ \t\x00\x1f\x7f\xe9\u2028'


@BOUNDED
@given(fragment=st.text(json_alphabet, max_size=30))
def test_reader_refuses_what_json_loads_refuses(store, fragment):
    for line in (wrapped(fragment), wrapped(f'"{fragment}"'), '{"session_id":"s"' + fragment):
        assert_reads_like_host(store, line)


@BOUNDED
@given(value=reader_values, data=st.data())
def test_reader_on_damaged_lines(store, value, data):
    line = wrapped(json.dumps(value))
    at = data.draw(st.integers(0, len(line)))
    damage = data.draw(st.sampled_from(["delete", "insert", "cut"]))
    if damage == "delete":
        line = line[:at] + line[at + 1 :]
    elif damage == "insert":
        line = line[:at] + data.draw(st.sampled_from(json_alphabet)) + line[at:]
    else:
        line = line[:at]
    assert_reads_like_host(store, line)


@pytest.mark.parametrize(
    "json_text",
    [
        "9" * 4300,
        "-" + "9" * 4300,
        "9" * 4301,
        "1" + "0" * 400 + ".5e-400",
        "1e400",
        "-1e-400",
        "123456789012345678",
        "1234567890123456789",
        "-9223372036854775809",
        "-0",
        "-0.0",
        '"\\ud83d\\ude00\\ud800\\udc00x\\udc00\\ud800"',
        '"\\ud800\\u0041"',
        '"\\ud800\\uzzzz"',
        '{"a":1,"b":2,"a":3}',
        "[" * 400 + "]" * 400,
        "[" * 100_000 + "]" * 100_000,
        '{"a":' * 100_000 + "1" + "}" * 100_000,
    ],
    ids=lambda text: text[:40],
)
def test_reader_edge_values(store, json_text):
    assert_reads_like_host(store, wrapped(json_text))


def test_reader_follows_the_hosts_integer_digit_limit(store):
    limit = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        assert_reads_like_host(store, wrapped("7" * 5000))
        assert store.tracker._sessions[0]["v"] == int("7" * 5000)
    finally:
        sys.set_int_max_str_digits(limit)


def corpus_names():
    return sorted(path.name for path in CORPUS.glob("*.json")) if CORPUS.is_dir() else []


@pytest.mark.skipif(not CORPUS.is_dir(), reason="conformance corpus not beside the repository")
@pytest.mark.parametrize("name", corpus_names())
def test_reader_on_the_conformance_corpus(store, name):
    data = (CORPUS / name).read_bytes()
    # The whole file as the store reads it, then each of its lines as a member value.
    assert_loads_like_host(store, data)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return
    for line in text.splitlines():
        assert_reads_like_host(store, wrapped(line.strip()))


# --- long string bodies ------------------------------------------------------------------
# The reader decodes runs of \uXXXX escapes several at a time, surrogate pairs two at a time,
# plain runs block by block, and each string straight into a str of the width seen so far
# (widened when a wider character comes, grown when full): bodies long enough for those
# paths, built from pieces of string text as any writer may have written them.


def escape_of(code: int, upper: bool) -> str:
    return ("\\u%04X" if upper else "\\u%04x") % code


def pair_of(code: int, upper: bool) -> str:
    code -= 0x10000
    return escape_of(0xD800 + (code >> 10), upper) + escape_of(0xDC00 + (code & 0x3FF), upper)


code_points = st.one_of(
    st.integers(0x20, 0x7F), st.integers(0x80, 0xFF), st.integers(0x100, 0xD7FF), st.integers(0xE000, 0xFFFF),
    st.integers(0x10000, 0x10FFFF),
)
body_pieces = st.one_of(
    st.builds(lambda code, upper: pair_of(code, upper) if code > 0xFFFF else escape_of(code, upper),
              code_points, st.booleans()),
    st.builds(lambda codes, upper: "".join(pair_of(c, upper) if c > 0xFFFF else escape_of(c, upper) for c in codes),
              st.lists(code_points, min_size=2, max_size=9), st.booleans()),
    st.text(st.characters(min_codepoint=0x20, max_codepoint=0x7E, blacklist_characters='"\\'), min_size=1, max_size=40),
    st.text(st.characters(min_codepoint=0x80, blacklist_categories=("Cs",)), min_size=1, max_size=4),
    st.sampled_from([
        "\\n", "\\t", '\\"', "\\\\", "\\/", "\\b", "\\f", "\\r", " ",
        "\\\\u0041", "\\\\\\u00e9", "\\ud800", "\\udfff", "\\udc00\\ud800", "\\ud83d\\u0041", "\\ud83d\\ud83d\\ude00",
        "\\ud83d\\uZZ00", "\\u12", "\\u00g9", "\\x41", "\\U0041", "\x01", "\x1f", '"',
    ]),
)


def assert_string_loads_like_host(store: StoreUnderTest, body: str) -> None:
    line = wrapped('"' + body + '"')
    loaded = store.load_bytes(line.encode("utf-8"))
    wanted = host_load(line)
    assert canonical(loaded) == canonical(wanted)
    # == on str compares the storage width first: a str made wider than its widest
    # character needs would differ here.
    assert [row["v"] for row in loaded] == [row["v"] for row in wanted]


@BOUNDED
@given(pieces=st.lists(body_pieces, max_size=80))
def test_reader_matches_json_loads_on_long_string_bodies(store, pieces):
    assert_string_loads_like_host(store, "".join(pieces))


@pytest.mark.parametrize("widest", ["", "\\u00e9", "\\u20ac", "\\ud83d\\ude00", "\\ud800", "\xe9", "\U0001f600"])
@pytest.mark.parametrize("filler", ["\\u0041", "ab\\n", "\\u00e9\\u00e8 ", "\\u0436\\u0416\\u042f\\u0434 "])
@pytest.mark.parametrize("count", [5, 70_000], ids=["short", "past-first-room"])
def test_reader_widens_when_the_widest_character_comes_last(store, widest, filler, count):
    assert_string_loads_like_host(store, filler * count + widest)


# --- the vector block decoder ------------------------------------------------------------
# Where the processor has the vector extensions for it, 2- and 4-byte strings are decoded by
# blocks of 64 bytes first (AVX-512: one every 52 bytes from where the string reached its
# width), and anything the blocks do not take stops them at the block that holds it; with
# AVX2 they are decoded by runs of escapes and plain text, from any byte. Each awkward piece
# is put at every byte offset over two blocks' span, between runs of text the blocks take,
# and also at the very end of the string.

AWKWARD_PIECES = [
    "\\ud800", "\\udbff", "\\udc00", "\\udfff", "\\udc00\\ud800", "\\ud83dx", "\\ud83d\\u0041", "\\ud83d\\ud83d\\ude00",
    "\\u12g4", "\\u00e", "\\uD83D\\uDE00", "\\u00E9\\u20AC\\uFFFF", "\\\\", "\\\\u0041", '\\"', "\\/", "\\n\\t\\b\\f\\r",
    "\xe9", "\u20ac", "\U0001f600", "\x01", "x",
]
# Runs the blocks take: escapes of each case, surrogate pairs (4-byte strings only), words
# between plain and two-character escape separators.
BMP_RUN = ["\\u0436", "\\u00E9", " ", "\\u4e2d", "\\n", "ab", "\\uFFFD", "\\u0041", "\\u20ac"]
WIDE_RUN = ["\\ud83d\\ude00", "\\u0436", " ", "\\uD83E\\uDDE0", "\\n", "ab", "\\u00e9", "\\udbff\\udfff", "\\u4E2D"]


def run_of(pieces: list[str], size: int) -> str:
    """Exactly `size` bytes of the run's pieces in turn (the last ones plain letters)."""
    out, used, k = [], 0, 0
    while True:
        piece = pieces[k % len(pieces)]
        k += 1
        if used + len(piece) > size:
            break
        out.append(piece)
        used += len(piece)
    return "".join(out) + "q" * (size - used)


@pytest.mark.parametrize("lead, run", [("\\u20ac", BMP_RUN), ("\\ud83d\\ude00", WIDE_RUN)], ids=["2-byte", "4-byte"])
@pytest.mark.parametrize("piece", AWKWARD_PIECES)
def test_reader_matches_json_loads_with_a_piece_at_every_block_offset(store, lead, run, piece):
    lines = []
    for offset in range(120):
        for tail in (run_of(run, 150), ""):
            lines.append(wrapped('"' + lead + run_of(run, offset) + piece + tail + '"'))
    for start in range(0, len(lines), 200):
        chunk = "\n".join(lines[start:start + 200]) + "\n"
        loaded = store.load_bytes(chunk.encode("utf-8"))
        wanted = host_load(chunk)
        assert canonical(loaded) == canonical(wanted)
        assert [row["v"] for row in loaded] == [row["v"] for row in wanted]  # widths too


common_pieces = st.one_of(
    st.builds(lambda codes, upper: "".join(pair_of(c, upper) if c > 0xFFFF else escape_of(c, upper) for c in codes),
              st.lists(code_points, min_size=1, max_size=9), st.booleans()),
    st.sampled_from([" ", "\\n", "\\t", "\\/", '\\"', "a", "word"]),
)


@BOUNDED
@given(pieces=st.lists(common_pieces, min_size=20, max_size=120),
       awkward=st.lists(st.tuples(st.integers(0, 120), st.sampled_from(AWKWARD_PIECES)), max_size=3),
       lead=st.sampled_from(["", "\\u00e9", "\\u20ac", "\\ud83d\\ude00"]))
def test_reader_matches_json_loads_on_long_runs_with_rare_awkward_pieces(store, pieces, awkward, lead):
    for at, piece in awkward:
        pieces.insert(min(at, len(pieces)), piece)
    assert_string_loads_like_host(store, lead + "".join(pieces))
