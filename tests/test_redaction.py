"""Log redaction: sanitize_log_text against the host's own re.sub with the module's patterns."""

import itertools
import os
import random
import re
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import velmor.core.running_guard as rg

PATTERN_TEXTS = {
    "_PATH_RE": r"(?:[A-Za-z]:\\|\\\\|/)(?:[^\s'\"<>|]+[/\\])+[^\s'\"<>|]+",
    "_EMAIL_RE": r"\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b",
    "_TOKENISH_RE": r"\b[A-Za-z0-9]{4}(?:-[A-Za-z0-9]{4}){2,}\b",
}
PLACEHOLDERS = (("_PATH_RE", "<path>"), ("_EMAIL_RE", "<email>"), ("_TOKENISH_RE", "<token>"))


def reference(text):
    """The redaction done the straightforward way, with the host's re."""
    if not text:
        return ""
    for name, placeholder in PLACEHOLDERS:
        text = getattr(rg, name).sub(placeholder, text)
    if len(text) > rg._MAX_LOG_CHARS:
        text = text[-rg._MAX_LOG_CHARS :]
    return text


def test_oracle_patterns_are_the_module_patterns():
    for name, text in PATTERN_TEXTS.items():
        pattern = getattr(rg, name)
        assert (pattern.pattern, pattern.flags) == (text, 32)  # re.UNICODE only


# Characters that the patterns care about, letters and digits of other scripts, word
# characters that are numeric only, and white space beyond ASCII.
SPECIAL = "/\\:'\"<>|@.-_%+"
ASCII_WORD = "aZk09C"
OTHER_WORD = "é\u00bdΩж٣\u2167\u4e00ß"
SPACES = " \t\n\x1c\x85\xa0\u2028\u3000"
NON_WORD = "!,;#\u00b7\u2014"
CHARS = SPECIAL + ASCII_WORD + OTHER_WORD + SPACES + NON_WORD
# Pieces that make paths, addresses and tokens likely.
PIECES = ["abcd", "a1B2", "ab", "x.yz", "co", "-", "@", ".", "/", "\\", "C:\\", "\\\\", "_", "é", " ", "\u3000", "'"]
# Whole matches, so that they often stand next to each other and to the pieces above.
WHOLE = ["a@b.cc", "x.y+z@dd.ee.ff", "abcd-efgh-ijkl", "/a/b", "C:\\x\\y", "\\\\s\\t\\u"]


texts = st.one_of(
    st.text(alphabet=CHARS, max_size=60),
    st.lists(st.sampled_from(PIECES), max_size=25).map("".join),
    st.lists(st.sampled_from(PIECES + WHOLE + list(OTHER_WORD + SPACES + NON_WORD)), max_size=12).map("".join),
    st.lists(st.one_of(st.sampled_from(PIECES), st.text(alphabet=CHARS, max_size=3)), max_size=25).map("".join),
    st.text(max_size=40),
)


@settings(max_examples=400, deadline=None)
@given(texts)
def test_matches_re_sub_on_generated_text(text):
    assert rg.sanitize_log_text(text) == reference(text)


# Long texts: the scanners work on blocks of 64 code units, and evaluate a block on bit masks
# where the separators in it are many, one run at a time where they are few.
long_texts = st.one_of(
    st.text(alphabet=CHARS, min_size=60, max_size=400),
    st.lists(st.sampled_from(PIECES + WHOLE + list(CHARS)), min_size=20, max_size=200).map("".join),
    st.lists(st.sampled_from(["/", "\\", ":", "C", "a", " ", "'", "\u3000", "\U0001f600"]), max_size=300).map("".join),
)


@settings(max_examples=300, deadline=None)
@given(long_texts)
def test_matches_re_sub_on_long_generated_text(text):
    assert rg.sanitize_log_text(text) == reference(text)


def assert_matches_re_placed(core, filler, offsets, tails, prefixes):
    """`core` after the first `offset` units of `filler` (so across a block edge), then each
    tail, behind each prefix (which sets the storage width): redacted as re redacts it."""
    for offset in offsets:
        for tail in tails:
            for prefix in prefixes:
                text = prefix + filler[:offset] + core + tail
                assert rg.sanitize_log_text(text) == reference(text), text


DENSE = "".join(random.Random(5).choice("a/\\:C@.-_ %+'\"<>|09Zk") for _ in range(200))
# Pieces of paths, addresses and tokens, placed across the edge of a block.
CORES = [
    '\\\\a\\b',
    'C:\\a\\b',
    '/a/b',
    'a\\\\.\\l',
    '|\\\\.\\l',
    '|C:\\a/',
    'x@y.zz',
    'abcd-efgh-ijkl',
    ' /a/b c:\\x\\y ',
]


@pytest.mark.parametrize(
    "filler", [DENSE, "w" * 200, "/" * 200, "\\" * 200, "a:" * 100], ids=["dense", "word", "slashes", "backslashes", "colons"]
)
@pytest.mark.parametrize("core", CORES)
def test_matches_re_sub_across_block_edges(filler, core):
    assert_matches_re_placed(core, filler, range(52, 76), ("", " ", filler), ("", "\u3000"))


def blocks_of_mixed_density(rng, blocks, wide):
    """Text of `blocks` stretches of 64 characters, each with its own number of separators
    (none to sixteen), so that the path scan goes from blocks decided run by run to blocks
    evaluated on masks and back, at every kind of block edge, with runs and roots across it;
    some stretches hold no white space or other stop, so that runs go on through them.
    `wide` (which sets the storage width) is one of the other characters."""
    others = ["aC:.-_%09Z '\"<>|" + wide, "aC:.-_%09Z" + ("" if wide.isspace() else wide)]
    stretches = []
    for _ in range(blocks):
        kind = rng.choice(others)
        units = [rng.choice(kind) for _ in range(64)]
        for at in rng.sample(range(64), rng.choice([0, 0, 1, 2, 3, 4, 5, 6, 8, 16])):
            units[at] = rng.choice("/\\")
        stretches.append("".join(units))
    return "".join(stretches)


@pytest.mark.parametrize("wide", ["", "\u00e9", "\u3000", "\U0001f600"], ids=["ascii", "latin-1", "2-byte", "4-byte"])
def test_matches_re_sub_where_separator_density_changes_from_block_to_block(wide):
    rng = random.Random(17)
    for _ in range(300):
        # A short start moves the stretches off the block edges.
        text = "a" * rng.randrange(64) + blocks_of_mixed_density(rng, rng.randrange(1, 12), wide)
        assert rg.sanitize_log_text(text) == reference(text), text


# Long random text dense in separators: the path scan evaluates it on masks in batches of
# blocks, with runs, roots and matches across the edges of those batches and of the anchor
# pass's windows; without stops, runs go on through many blocks.
@pytest.mark.parametrize("wide", ["", "\u00e9", "\u2028", "\U0001f600"], ids=["ascii", "latin-1", "2-byte", "4-byte"])
@pytest.mark.parametrize("stops", [True, False], ids=["with-stops", "no-stops"])
def test_matches_re_sub_on_long_text_dense_in_separators(wide, stops):
    rng = random.Random(29)
    alphabet = "a/\\:C@.-_%+09Zk" + (" '\"<>|\u3000\x85" if stops else "")
    for _ in range(30):
        text = wide + "".join(rng.choice(alphabet) for _ in range(rng.randrange(1000, 6000)))
        assert rg.sanitize_log_text(text) == reference(text), text


# Text dense in "@", where the e-mail scan takes only the "@" before a dot and two letters
# (and sparse text around it, where each "@" is checked on its own): addresses and near
# misses across the edges of blocks, domain runs through several blocks, the letter of a
# drive ending a domain run, word characters of other scripts at the ends, in each width.
AT_DENSE = "".join(random.Random(11).choice("a@.b-C_%+9Z") for _ in range(300))
AT_SPARSE = "".join(random.Random(12).choice("ab .-@ ") for _ in range(300))
EMAIL_CORES = [
    "x@y.zz",
    "a@b.cc@d.ee",
    "a.b@c.dd.e",
    ".d@e.ff",
    "a@b.ccC:\\x\\y",
    "a@b.cC:\\x\\y",
    "a@" + "b." * 50 + "cc",
    "a@" + "b-" * 50 + "c.dd_",
    "a@" + "b.cc" * 30 + "9",
    "a@b.cc.d\u00e9",
    "\u00e9@b.cc",
    "a\u00e9@b.cc",
    "a@b.cc\u00e9",
    "a@b.cc\u00bd",
    "a@b.cc\u3000",
    "\u0436a@b.cc\u0436",
    "\U0001d400a@b.cc\U0001d400",
    "a@b.cc.\U0001d400",
]
# Local parts and domains of every length around the reach of the look at the units near an
# "@" (beyond it the walks decide), ending in a letter, a digit or another class.
EMAIL_CORES += [
    local + "@" + domain
    for length in range(28, 36)
    for local, domain in [
        ("a" * length, "b.cc"),
        ("a." * (length // 2) + "-" * (length % 2), "b.cc"),
        ("x", "b" * (length - 3) + ".cc"),
        ("x", "b" * (length - 4) + ".cc9"),
        ("x", "b.c" * (length // 3) + "c" * (length % 3)),
        ("%", "b" * (length - 3) + ".cc_"),
    ]
]


@pytest.mark.parametrize("wide", ["", "\u3000", "\U0001f600"], ids=["1-byte", "2-byte", "4-byte"])
@pytest.mark.parametrize("filler", [AT_DENSE, AT_SPARSE], ids=["dense", "sparse"])
@pytest.mark.parametrize("core", EMAIL_CORES)
def test_addresses_in_text_dense_in_at_signs(core, filler, wide):
    assert_matches_re_placed(core, filler, range(40, 140), ("", " ", filler, filler[::-1]), (wide,))


def pair_free_filler(seed, length):
    """Text without a dot, dense in "@" in two blocks of 64 code units out of three and with one
    "@" in the third (so both ways of handing out "@" take turns), as a filler before a pair."""
    rng = random.Random(seed)
    blocks = []
    for k in range(length // 64 + 1):
        if k % 3 == 2:
            block = [rng.choice("ab-C_%+9Z ") for _ in range(64)]
            block[rng.randrange(64)] = "@"
        else:
            block = [rng.choice("a@b-C_%+9Z@ ") for _ in range(64)]
        blocks.append("".join(block))
    return "".join(blocks)[:length]


PAIR_FREE = pair_free_filler(17, 1200)


# Where "@" are dense, the e-mail scan looks for the first end an address may have (the letters
# after a dot in the domain run of an "@", on masks of eight blocks of 64 code units at a time)
# and takes the last "@" before it: the dot on each side of the edges of blocks and of those
# windows, near its "@" and far from it (back over blocks without "@", or with white space in
# between), after each kind of block.
@pytest.mark.parametrize("wide", ["", "\u3000", "\U0001f600"], ids=["1-byte", "2-byte", "4-byte"])
@pytest.mark.parametrize("gap", ["", " ", "@", "b", "b" * 150, " " + "b" * 150, "@.@", "."])
def test_dot_and_two_letters_across_block_and_window_edges(wide, gap):
    cores = ["x@b.cc", "@b.cc", "x@b.c", "x@b.cc9", "x@b.cC:\\y", "x@.cc", "x@b..cc", "x@b.c.dd", ".cc", "x@b.c\u00e9"]
    for edge in (64, 128, 512, 576, 1024):
        for shift in range(-4, 4):
            for core in cores:
                offset = edge + shift - len(wide) - len(gap) - core.index(".")
                if offset < 0:
                    continue
                text = wide + PAIR_FREE[:offset] + gap + core + " " + PAIR_FREE[:100]
                assert rg.sanitize_log_text(text) == reference(text), text


def pair_dense_filler(seed, length):
    """Text dense in "@" and in dots followed by two letters (most of them in no domain run of an
    "@"), as a filler before an address."""
    rng = random.Random(seed)
    pieces = ["@", "a", "b.cd", "-", "%", "/x.yz", "ab.cd", "x@", " ", "\\\\", "C:\\"]
    return "".join(rng.choice(pieces) for _ in range(length))[:length]


PAIR_DENSE = pair_dense_filler(19, 1300)


# Where the dots followed by two letters are dense too (most of them in no domain run of an
# "@"), the last "@" before each end is taken: the "@" and its dot on each side of the edges of
# blocks and of the windows of eight blocks, a domain run through a window's edge, in each width.
@pytest.mark.parametrize("wide", ["", "\u3000", "\U0001f600"], ids=["1-byte", "2-byte", "4-byte"])
@pytest.mark.parametrize("gap", ["", " ", "@", "b", "b.cc "])
def test_addresses_across_window_edges_where_pairs_are_dense(wide, gap):
    cores = ["x@b.cc", "@b.cc", "x@b.c", "x@b.cc9", "x@.cc", "x@b.c.dd", "x@" + "b-" * 40 + "c.dd", "x@b" + "." * 70 + "cc"]
    for edge in (512, 576, 1024, 1088):
        for shift in range(-6, 6):
            for core in cores:
                for anchor in ("@", "."):
                    offset = edge + shift - len(wide) - len(gap) - core.index(anchor)
                    text = wide + PAIR_DENSE[:offset] + gap + core + " " + PAIR_DENSE[:100]
                    assert rg.sanitize_log_text(text) == reference(text), text


at_dense_texts = st.one_of(
    st.text(alphabet="a@.b-C_%+9Z /\\:\u00e9\u3000", min_size=60, max_size=600),
    st.lists(st.sampled_from(["a@", "@", "b.", ".cc", "x.y", "-", "_", "@b.cc", "C:\\", "\u00e9", " "]), max_size=200).map(
        "".join
    ),
    st.tuples(st.sampled_from(["", "\u3000", "\U0001f600"]), st.text(alphabet="a@.C9", min_size=60, max_size=600)).map(
        "".join
    ),
    st.lists(st.sampled_from(["a@", "@", "b.", "ab.cd", "x.y", "-", "@b.cc", "/a", "C:\\", "\u00e9", " "]), max_size=900).map(
        "".join
    ),
)


# An address that ends with a text of whole blocks of 64 code units: where "@" are dense, the
# e-mail scan finds its end in the carry out of the last block. Short and long domain runs and
# none that can end an address, in each width.
@pytest.mark.parametrize("wide", ["", "\u3000", "\U0001f600"], ids=["1-byte", "2-byte", "4-byte"])
@pytest.mark.parametrize("filler", [PAIR_FREE, PAIR_DENSE, "a@" * 600], ids=["pair-free", "pair-dense", "at-pairs"])
def test_addresses_that_end_with_a_text_of_whole_blocks(wide, filler):
    for length in (64, 128, 512, 576, 1024):
        for core in ("x@b.cc", "@b.cc", "x@b.c", "x@b.cc9", "x@" + "b" * 70 + ".cc", "x@" + "b.c" * 30 + "c"):
            fill = length - len(wide) - len(core)
            if fill < 0:
                continue
            text = wide + filler[:fill] + core
            assert rg.sanitize_log_text(text) == reference(text), text


@settings(max_examples=300, deadline=None)
@given(at_dense_texts)
def test_matches_re_sub_on_text_dense_in_at_signs(text):
    assert rg.sanitize_log_text(text) == reference(text)


# Long domain runs, which the e-mail scan takes a few blocks of 64 code units at a time from
# the "@" on: dots, letter runs and their ends on each side of the edges of those blocks, the
# run ending at an edge, with the text or before a path.
@pytest.mark.parametrize("wide", ["", "\u3000", "\U0001f600"], ids=["1-byte", "2-byte", "4-byte"])
@pytest.mark.parametrize("tail", ["", " ", "_", "\u00e9", "\u00bd", "9", ".", "-x", "/a/b", "C:\\x\\y"])
def test_long_domain_runs_across_block_edges(wide, tail):
    for edge in (64, 128, 256, 512):
        for length in range(edge - 4, edge + 4):
            for domain in (
                "b" * (length - 3) + ".cc",
                "b" * (length - 1) + ".cc",
                "b" * (length - 2) + ".c" + "c" * 5,
                "b." * (length // 2) + "cc",
                "b.c9" * (length // 4) + ".cc",
            ):
                text = wide + "x@" + domain + tail
                assert rg.sanitize_log_text(text) == reference(text), text


# Long local parts, taken back from the "@" and then forward to their first word boundary a few
# blocks at a time: the run's start and its first boundary on each side of those blocks' edges,
# after the text's start, white space, a word character of another script, an address.
@pytest.mark.parametrize("wide", ["", "\u3000", "\U0001f600"], ids=["1-byte", "2-byte", "4-byte"])
@pytest.mark.parametrize("head", ["", " ", "\u00e9", "\u0436", "y@b.cc", "/a/b ", "'"])
def test_long_local_parts_across_block_edges(wide, head):
    for edge in (64, 128, 256, 512):
        for length in range(edge - 4, edge + 4):
            for local in (
                "a" * length,
                "%" * length,
                "%" * (length - 1) + "a",
                "+" * (length - 2) + "a.",
                "a." * (length // 2),
                "_" * length,
            ):
                text = wide + head + local + "@b.cc"
                assert rg.sanitize_log_text(text) == reference(text), text


@pytest.mark.parametrize("wide", ["", "\u3000", "\U0001f600"], ids=["1-byte", "2-byte", "4-byte"])
@pytest.mark.parametrize("filler", ["", " ", "x@" * 40], ids=["none", "space", "at-dense"])
def test_shortest_addresses_at_the_ends_of_segments(wide, filler):
    # An address takes six units at least; the rest of a segment shorter than that is not
    # searched. Addresses of five to seven units at the text's start or end, right before a
    # path or after one, or next to another address; the wider unit at either end.
    for address in ("x@y.z", "x@y.zz", "x@y.zzz", "xy@z.ab", "@y.zz", "x@.zz", "x@y.z1"):
        for head in ("", "a", "é", "/a/b", "/a/b ", "a@b.cc", "a@b.cc.", "@"):
            for tail in ("", "z", "é", "/a/b", " /a/b", "@", ".", "a@b.cc"):
                core = filler + head + address + tail
                for text in (wide + core, core + wide):
                    assert rg.sanitize_log_text(text) == reference(text), text


@pytest.mark.parametrize(
    "alphabet, max_length",
    [
        (list("a/\\:C@.-_ "), 5),
        (["abcd", "ab", "-", "@", ".", "x.yz", "/", "é", "_", " ", "1"], 4),
        (["abcd", "-", "a", "é", "\u3000", "@", ".", "_"], 5),
    ],
    ids=["characters", "pieces", "boundaries"],
)
def test_matches_re_sub_on_every_short_text(alphabet, max_length):
    for length in range(max_length + 1):
        for pieces in itertools.product(alphabet, repeat=length):
            text = "".join(pieces)
            assert rg.sanitize_log_text(text) == reference(text), text


@pytest.mark.parametrize("filler", [" ", "w", "\u3000", "\U0001f600"], ids=["space", "word", "two-byte", "four-byte"])
def test_matches_re_sub_at_every_word_alignment(filler):
    # The scanners test several code units at a time; short texts placed at every offset within
    # a word, in text of each storage width, reach both the word-wide and the one-by-one tests.
    for length in range(4):
        for pieces in itertools.product(["abcd", "-", "a/", "\\", ":", "@", ".x", " "], repeat=length):
            core = "".join(pieces)
            for offset in range(9):
                text = filler * offset + core + filler * (9 - offset)
                assert rg.sanitize_log_text(text) == reference(text), text


def probe(c):
    """A text that puts `c` next to each boundary of an address and a token, and inside a path."""
    return f"{c}a@b.cd{c} {c}a1b2-c3d4-e5f6{c} /x{c}/y{c} "


def test_every_code_point_is_classed_as_re_classes_it(monkeypatch):
    monkeypatch.setattr(rg, "_MAX_LOG_CHARS", sys.maxsize)
    ascii_text = "".join(map(probe, map(chr, range(128))))
    assert rg.sanitize_log_text(ascii_text) == reference(ascii_text)

    # Above ASCII a code point is in none of the patterns' ASCII classes, so re treats its
    # probe by whether \w or \s matches it, as it treats a stand-in of the same sort.
    others = "".join(map(chr, range(128, sys.maxunicode + 1)))
    words, spaces = set(re.findall(r"\w", others)), set(re.findall(r"\s", others))
    stand_ins = {"word": "é", "space": "\u3000", "other": "\u00b7"}
    redacted = {sort: reference(probe(c)) for sort, c in stand_ins.items()}

    def expected(c):
        sort = "word" if c in words else "space" if c in spaces else "other"
        return redacted[sort].replace(stand_ins[sort], c)

    native, host = rg.sanitize_log_text("".join(map(probe, others))), "".join(map(expected, others))
    if native != host:  # a plain assert would diff millions of characters
        at = len(os.path.commonprefix([native, host]))
        pytest.fail(f"differs from re at {host[max(0, at - 30) : at + 30]!r}")


# (text, redacted): each case is checked against re as well.
EDGE_CASES = [
    ("/var/log/app.txt", "<path>"),
    ("C:\\Users\\me\\file.txt", "<path>"),
    ("\\\\server\\share\\dir", "<path>"),
    ("/tmp and C:\\data", "/tmp and C:\\data"),
    ("open '/home/ann/notes.txt' or \"C:\\a\\b\"", "open '<path>' or \"<path>\""),
    ("a/b/c", "a<path>"),
    ("see scheme://host/page or scheme://host", "see scheme:<path> or scheme://host"),
    ("01/02/2024", "01<path>"),
    ("/a/b|c/d", "<path>|c/d"),
    ("/home/ann@example.com/x", "<path>"),
    ("mail ann.b+x@mail.example.co.uk.", "mail <email>."),
    ("a@b.cc-x@d.ee", "<email><email>"),
    ("3f2a-91bc-77de and 3f2a-91bc and abcd-efgh-ijklm", "<token> and 3f2a-91bc and abcd-efgh-ijklm"),
    ("550e8400-e29b-41d4-a716-446655440000", "550e8400-<token>-446655440000"),
    ("", ""),
]


@pytest.mark.parametrize("text, redacted", EDGE_CASES)
def test_edge_cases(text, redacted):
    assert rg.sanitize_log_text(text) == redacted == reference(text)


@pytest.mark.parametrize("value", [None, 0, [], b""])
def test_absent_or_empty_input_gives_empty_text(value):
    assert rg.sanitize_log_text(value) == ""


@pytest.mark.parametrize("value", [5, b"/a/b/c", ["/a/b/c"]])
def test_other_input_is_refused_as_re_refuses_it(value):
    with pytest.raises(TypeError) as native:
        rg.sanitize_log_text(value)
    with pytest.raises(TypeError) as host:
        reference(value)
    assert str(native.value) == str(host.value)


def test_cap_keeps_the_newest_characters():
    exact = "x" * 48000
    assert rg.sanitize_log_text(exact) == exact
    assert rg.sanitize_log_text("y" + exact) == exact


def test_redaction_comes_before_the_cap():
    text = "/a/bb/cc/d " * 5000  # 55000 characters, 35000 once redacted
    assert rg.sanitize_log_text(text) == "<path> " * 5000


@pytest.mark.parametrize("wide", ["é", "\u3000", "\U0001f600"])
def test_cut_result_is_an_ordinary_string(wide):
    # The cut drops the only wide character: the result must be the plain ASCII string (a
    # wider storage would compare unequal and take more memory).
    result = rg.sanitize_log_text(wide + "x" * 48000)
    assert result == "x" * 48000
    assert sys.getsizeof(result) == sys.getsizeof("x" * 48000)


def test_cap_is_read_from_the_module_at_each_call(monkeypatch):
    monkeypatch.setattr(rg, "_MAX_LOG_CHARS", 5)
    assert rg.sanitize_log_text("abc /a/b/c") == "path>"


# A text longer than the cap is redacted from a point near its end: white space splits the
# substitutions, so only a tail that starts at white space and is at least the cap long once
# redacted is looked at, a longer one when the redaction shrinks it below the cap.
capped_texts = st.one_of(
    texts,
    long_texts,
    st.lists(st.sampled_from(WHOLE + ["/" + "a" * 30, "abcd-" * 6 + "abcd", " ", "\n", "\t", "w", "é"]), max_size=40).map(
        "".join
    ),
)


@settings(max_examples=400, deadline=None)
@given(text=capped_texts, cap=st.integers(1, 80))
def test_matches_re_sub_then_the_cap_on_generated_text(text, cap):
    saved = rg._MAX_LOG_CHARS
    try:
        rg._MAX_LOG_CHARS = cap
        assert rg.sanitize_log_text(text) == reference(text)
    finally:
        rg._MAX_LOG_CHARS = saved


@pytest.mark.parametrize(
    "text, cap",
    [
        # The first tail tried is too short once redacted: the next one is twice as long.
        ((" /" + "a" * 40) * 30, 20),
        ((" abcd" + "-abcd" * 20) * 30, 30),
        # No white space near the end: the whole text is redacted.
        ("x /a/b " + "w" * 5000 + "/c/d", 10),
        ("x /a/b " + "w" * 5000 + " /c/d", 10),
        # White space only at the very start, or only far back.
        (" " + "/a" * 3000, 100),
        ("ab@cd.ef " + "é" * 3000 + " q@r.st", 8),
        # Each storage width, and a wide character only in the part cut off.
        ("\U0001f600 " + "/a/b " * 2000, 40),
        ("\u3000" + "ab12-cd34-ef56 " * 2000, 40),
        ("é\t" + "C:\\x\\y\n" * 2000, 40),
        # Redaction that shrinks the text to under half: the first tail tried is short enough
        # for the anchor masks kept on the stack, the longer ones that follow are not.
        (("/" + "a" * 12 + ",b/c ") * 6000, 20000),
    ],
)
def test_cap_on_long_text_with_tails_of_every_kind(monkeypatch, text, cap):
    monkeypatch.setattr(rg, "_MAX_LOG_CHARS", cap)
    assert rg.sanitize_log_text(text) == reference(text)


@pytest.mark.parametrize(
    "text",
    [
        "".join(random.Random(11).choice(CHARS) for _ in range(300)),
        "".join(random.Random(12).choice(PIECES + WHOLE) for _ in range(120)),
        "".join(random.Random(13).choice(["/a,b", "c:\\d", "e@f.gh", "ab-cd", "é", " ", "\t", "|"]) for _ in range(100)),
        # Redaction that shrinks the text to a fifth: the tails tried grow until one is long enough.
        "".join(random.Random(14).choice(["/" + "a" * 12 + ",b/c", "ab12" + "-cd34" * 5, "x,y", " ", "\n"]) for _ in range(80)),
    ],
    ids=["characters", "pieces", "paths", "shrinking"],
)
def test_cap_at_every_length(monkeypatch, text):
    # Every cap puts the first tail's start somewhere else in the text.
    for cap in range(1, len(text) + 2):
        monkeypatch.setattr(rg, "_MAX_LOG_CHARS", cap)
        assert rg.sanitize_log_text(text) == reference(text), cap


def test_cap_at_the_default_on_long_text():
    rng = random.Random(3)
    pieces = [p for p in WHOLE + PIECES if p.isascii()] + ["/home/ann/.velmor/config.ini", "\n", "    "]
    text = "".join(rng.choice(pieces) for _ in range(40000))
    assert len(text) > 2 * rg._MAX_LOG_CHARS
    assert rg.sanitize_log_text(text) == reference(text)
    for wide in ("é", "\u3000", "\U0001f600"):
        # The wide character lies in the part cut off: the result is stored as ASCII.
        result = rg.sanitize_log_text(wide + text)
        assert result == reference(wide + text)
        assert sys.getsizeof(result) == sys.getsizeof(result.encode("ascii").decode("ascii"))
        # Kept, it decides the width.
        kept = rg.sanitize_log_text(text + wide)
        assert kept == reference(text + wide)
        assert sys.getsizeof(kept) == sys.getsizeof(reference(text + wide))


# Patterns a host might put in place of the module's: wider or narrower, or the same text
# compiled with a flag. Each replaces one, two or all three of the module's patterns.
HOST_PATTERNS = {
    "_PATH_RE": re.compile(r"(?:[A-Za-z]:\\|/)[^\s]+"),
    "_EMAIL_RE": re.compile(r"[\w.+-]+@[\w-]+(?:\.[\w-]+)+", re.ASCII),
    "_TOKENISH_RE": re.compile(r"\b[A-Fa-f0-9]{4}(?:-[A-Fa-f0-9]{4}){1,}\b"),
}
REPLACED = [names for k in (1, 2, 3) for names in itertools.combinations(HOST_PATTERNS, k)]
HOST_TEXTS = [
    "/tmp and C:\\data, ann@mail.example, dead-beef and /a/b/c, ops@host.c9",
    "x.y@host-1.example.org/path 3f2a-91bc-77de-aa01 ab12-cd34",
    "é/é Ωmail@ж.co 😀 /u/v\u3000w@x.yz",
]


@pytest.mark.parametrize("names", REPLACED, ids=["+".join(n[1:-3].lower() for n in names) for names in REPLACED])
def test_a_pattern_the_host_puts_in_place_is_used_as_the_host_uses_it(monkeypatch, names):
    for name in names:
        monkeypatch.setattr(rg, name, HOST_PATTERNS[name])
    for text in HOST_TEXTS:
        assert rg.sanitize_log_text(text) == reference(text), text


@settings(max_examples=150, deadline=None)
@given(text=texts, replaced=st.sampled_from(REPLACED))
def test_a_pattern_the_host_puts_in_place_on_generated_text(text, replaced):
    saved = {name: getattr(rg, name) for name in HOST_PATTERNS}
    try:
        for name in replaced:
            setattr(rg, name, HOST_PATTERNS[name])
        assert rg.sanitize_log_text(text) == reference(text)
    finally:
        for name, pattern in saved.items():
            setattr(rg, name, pattern)


class CountingPattern:
    """Stands in for a compiled pattern and records the calls to its sub()."""

    def __init__(self, pattern):
        self.pattern, self.calls = pattern, []

    def sub(self, replacement, text):
        self.calls.append((replacement, text))
        return self.pattern.sub(replacement, text)


def test_the_host_pattern_sees_the_text_of_the_step_before(monkeypatch):
    # The host runs the three substitutions in order: its own email pattern gets the text with
    # the paths already replaced, and the token step works on its result.
    email = CountingPattern(HOST_PATTERNS["_EMAIL_RE"])
    monkeypatch.setattr(rg, "_EMAIL_RE", email)
    text = "mail ann@x.example from /home/ann/box ab12-cd34-ef56"
    assert rg.sanitize_log_text(text) == "mail <email> from <path> <token>"
    assert email.calls == [("<email>", "mail ann@x.example from <path> ab12-cd34-ef56")]


def test_the_module_patterns_put_back_are_served_again(monkeypatch):
    original = rg._PATH_RE
    monkeypatch.setattr(rg, "_PATH_RE", HOST_PATTERNS["_PATH_RE"])
    assert rg.sanitize_log_text("/tmp") == "<path>"  # the host's wider pattern
    monkeypatch.setattr(rg, "_PATH_RE", original)
    assert rg.sanitize_log_text("/tmp") == "/tmp"
