"""Time stamps, the local UTC offset and durations, against the host's own datetime."""

import os
import re
import subprocess
import sys
import textwrap
import time
from datetime import datetime, timedelta, timezone

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

import velmor.core.running_guard as rg

BOUNDED = settings(max_examples=400, deadline=None)


# -- the reference: _duration_s written on the host's datetime ----------------------------

def reference_parse(value):
    if not value:
        return None
    try:
        parsed = datetime.fromisoformat(value.replace("Z", "+00:00"))
    except ValueError:
        return None
    return parsed if parsed.tzinfo is not None else parsed.replace(tzinfo=timezone.utc)


def reference_duration(started_at, ended_at):
    start, end = reference_parse(started_at), reference_parse(ended_at)
    if start is None or end is None:
        return 0
    seconds = int((end - start).total_seconds())
    return seconds if seconds > 0 else 0


# The earliest and latest instants any accepted text can name: a duration from EARLIEST and
# one to LATEST give a text's instant (to the second) and whether it was read at all.
EARLIEST = "0001-01-01T00:00:00+23:59:59.999999"
LATEST = "9999-12-31T23:59:59.999999-23:59:59.999999"


def assert_reads_like_host(text):
    assert rg._duration_s(EARLIEST, text) == reference_duration(EARLIEST, text), text
    assert rg._duration_s(text, LATEST) == reference_duration(text, LATEST), text


# -- generated texts in every form the reader knows, and near misses ----------------------

@st.composite
def field(draw, width, low, high):
    """A digit field: mostly in range, sometimes just outside it or of the wrong width."""
    kind = draw(st.sampled_from(["in range"] * 6 + ["outside", "wrong width"]))
    if kind == "wrong width":
        return draw(st.text("0123456789", min_size=width - 1, max_size=width + 1).filter(lambda t: len(t) != width))
    if kind == "outside":
        value = draw(st.sampled_from([n for n in (low - 1, high + 1, 10**width - 1) if n >= 0]))
    else:
        value = draw(st.integers(low, high))
    return str(value).zfill(width)


def mostly(usual, *others):
    """`usual` three times in four, else one of `others`."""
    return st.sampled_from([usual, usual, usual, *others])


@st.composite
def dates(draw):
    year = draw(field(4, 1, 9999))
    dash = draw(st.sampled_from(["-", ""]))
    second_dash = draw(mostly(dash, "-", ""))
    form = draw(st.sampled_from(["calendar", "calendar", "week_day", "week"]))
    if form == "calendar":
        return year + dash + draw(field(2, 1, 12)) + second_dash + draw(field(2, 1, 31))
    week = "W" + draw(field(2, 1, 53))
    if form == "week":
        return year + dash + week
    return year + dash + week + second_dash + draw(field(1, 1, 7))


@st.composite
def clocks(draw):
    """HH, HH:MM, HH:MM:SS, HHMM or HHMMSS, sometimes with a fraction of 0 to 12 digits."""
    colon = draw(st.sampled_from([":", ""]))
    text = draw(field(2, 0, 23))
    for top in (59, 59)[: draw(st.integers(0, 2))]:
        text += draw(mostly(colon, ":", "")) + draw(field(2, 0, top))
    if draw(st.booleans()):
        text += draw(st.sampled_from(".,")) + draw(st.text("0123456789", max_size=12))
    return text


separators = st.sampled_from(["usual", "usual", "odd", "any"]).flatmap(lambda kind: {
    "usual": st.sampled_from("T "),
    "odd": st.sampled_from(["t", "-", "0", "\x00", "\u00e9", "\u2000", "\U0001f600", "\ud800", "\udfff"]),
    "any": st.characters(),  # any code point, surrogates included
}[kind])
offsets = st.one_of(st.sampled_from(["", "Z"]), st.tuples(st.sampled_from("+-"), clocks()).map("".join))
NOISE = "0123456789-:+.,WTZ \x00\u00e9\ud800x"


@st.composite
def mutated(draw, texts):
    """A text with a few characters inserted, dropped or replaced."""
    chars = list(draw(texts))
    for _ in range(draw(st.integers(1, 3))):
        at = draw(st.integers(0, len(chars)))
        char = draw(st.one_of(st.sampled_from(NOISE), st.characters()))
        action = draw(st.sampled_from(["insert", "drop", "replace"]))
        if action == "insert" or not chars:
            chars.insert(at, char)
        elif action == "drop":
            del chars[min(at, len(chars) - 1)]
        else:
            chars[min(at, len(chars) - 1)] = char
    return "".join(chars)


date_times = st.tuples(dates(), separators, clocks(), offsets).map("".join)
time_stamps = st.sampled_from(["date", "date-time", "date-time", "date-time", "mutated", "mutated", "text"]).flatmap(
    lambda kind: {
        "date": dates(),
        "date-time": date_times,
        "mutated": mutated(st.one_of(date_times, dates())),
        "text": st.text(max_size=40),
    }[kind])


@BOUNDED
@given(time_stamps)
@example("2026-12-17T09:49:17+00:00")
@example("2020-01-01\u00e912:00")  # separators of 2, 3 and 4 UTF-8 bytes, and a surrogate
@example("2020-01-01\u200012:00")
@example("2020-01-01\U0001f60012:00")
@example("20200101\udc0012")
@example("2020W01123")  # YYYYWww, "1" as separator: the digit run's parity decides
@example("2020W011123")
@example("2020-01-01T12:3456")  # colons used once must be used throughout
@example("2020-01-01T12:00:00.123456x+05:00")  # the host ignores what the clock left when an offset follows
@example("2020-01-01T12:00:00.123456\x00junk")  # the host's reader stops at a NUL after six fraction digits
@example("2020-01-01T12:00+00:00:00.5")  # zero whole seconds of offset: UTC, fraction dropped
@example("2020-W01-1230")  # "-" as separator when a digit follows the week day
@example("0000-W52-7")  # week dates of year 0 fall before 0001-01-01
@example("9999-W52-6")  # past 9999-12-31
def test_reader_accepts_and_reads_like_the_host(text):
    assert_reads_like_host(text)


@settings(max_examples=200, deadline=None)
@given(date_times, st.one_of(date_times, st.just("")), st.sampled_from(["", "5", "9", ".999999", "Z", "+01"]))
def test_durations_between_generated_texts_match_the_host(first, other, tail):
    # Pairs close together (a text and a variant of it) test the truncation to whole seconds.
    second = other or first[: len(first) // 2 + 3] + tail
    assert rg._duration_s(first, second) == reference_duration(first, second)
    assert rg._duration_s(second, first) == reference_duration(second, first)


def test_every_week_date_of_year_zero_is_rejected_as_the_host_does():
    for week in range(100):
        for day in range(10):
            assert_reads_like_host(f"0000-W{week:02d}-{day}")


@pytest.mark.parametrize("text", [
    "2020-02-30", "2021-02-29", "2020-13-01", "2020-00-10", "0000-01-01", "2020-01-01T24:00",
    "2020-01-01T23:60", "2020-01-01T23:59:60", "2020-01-01T00:00+24:00", "2020-01-01T00:00-24:00",
    "2015-W54-1", "2021-W53-1", "2020-W01-8", "2020-W00-1", " 2020-01-01", "2020-01-01 ", "2020-01",
    "2020", "2020-001", "yesterday", "2020-01-01T", "2020-01-01T12:00:00.", "2020-01-0\ud8001",
])
def test_out_of_range_and_unreadable_texts_read_as_the_host_reads_them(text):
    assert reference_parse(text) is None
    assert_reads_like_host(text)


@pytest.mark.parametrize("end", ["9999-12-31T23:59:59", "0600-01-01"])
def test_long_intervals_round_through_a_float_as_the_host_does(end):
    # A microsecond short of a whole number of seconds after centuries: the host's float
    # seconds round up to the whole second before truncation.
    start = "0001-01-01T00:00:00.000001"
    exact = (reference_parse(end) - reference_parse(start)) // timedelta(seconds=1)
    assert rg._duration_s(start, end) == reference_duration(start, end) == exact + 1


# -- durations: the cases that matter ---------------------------------------------------

@pytest.mark.parametrize("started_at, ended_at, expected", [
    ("2026-12-17T10:00:00+00:00", "2026-12-17T10:00:59.999+00:00", 59),
    ("2026-12-17T10:00:01.5+00:00", "2026-12-17T10:00:00+00:00", 0),
    ("", "2026-12-17T10:00:00+00:00", 0),
    ("2026-12-17T10:00:00+00:00", None, 0),
    ("yesterday", "2026-12-17T10:00:00+00:00", 0),
    ("2026-12-17T10:00:00Z", "2026-12-17T10:00:00+00:00", 0),
    ("2026-12-17T10:00:00Z", "2026-12-17T11:00:00+00:00", 3600),
    ("2026-12-17T10:00:00+00:00", "2026-12-17T11:00:00Z", 3600),
    ("2026-12-17T10:00:00Z", "2026-12-17T11:00:00Z", 3600),
    ("2026-12-17T10:00:00", "2026-12-17T11:00:00+01:00", 0),
    ("2026-12-17", "2026-12-18", 86400),
    ("2026-12-17T10:00:00Z", "2026-12-17T10:00:00.999999Z", 0),
    ("2026-12-17T10:00:00-05:30", "2026-12-17T15:30:01+00:00", 1),
    (0, "2026-12-17", 0),
    ([], "2026-12-17", 0),
])
def test_duration_cases(started_at, ended_at, expected):
    assert rg._duration_s(started_at, ended_at) == expected
    assert rg._duration_s(started_at=started_at, ended_at=ended_at) == expected


class Stamp(str):
    pass


def test_text_subclasses_are_read_as_text():
    assert rg._duration_s(Stamp("2026-12-17T10:00:00Z"), Stamp("2026-12-17T10:00:05Z")) == 5


@pytest.mark.parametrize("started_at, ended_at, name", [
    (5, "2026-12-17", "started_at"),
    ("2026-12-17", b"2026-12-18", "ended_at"),
    # The end is read even when the start was unreadable, so its error still reaches the caller.
    ("yesterday", 1.5, "ended_at"),
])
def test_a_true_value_that_is_not_text_raises_type_error(started_at, ended_at, name):
    with pytest.raises(TypeError, match=rf"^_duration_s\(\) argument '{name}' must be str or None, not "):
        rg._duration_s(started_at, ended_at)


# -- _utcnow_iso ------------------------------------------------------------------------------

STAMP = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00")


def test_utcnow_iso_is_the_current_second_written_as_the_host_writes_it():
    before = datetime.now(timezone.utc).replace(microsecond=0)
    text = rg._utcnow_iso()
    after = datetime.now(timezone.utc)
    assert len(text) == 25 and STAMP.fullmatch(text)
    assert text == datetime.fromisoformat(text).isoformat()
    assert before <= datetime.fromisoformat(text) <= after


def test_utcnow_iso_drops_the_fraction():
    # Sampled many times, the stamp never runs ahead of the host's clock (a rounded one would
    # half of the time).
    for _ in range(200):
        text = rg._utcnow_iso()
        now = datetime.now(timezone.utc)
        assert datetime.fromisoformat(text) <= now < datetime.fromisoformat(text) + timedelta(seconds=2)


# -- _local_tz_offset under time-zone settings ---------------------------------------------

def offset_under(tz):
    """_local_tz_offset() in a fresh interpreter whose TZ is `tz`, with the host's own offset."""
    code = textwrap.dedent("""
        import datetime, time
        import velmor.core.running_guard as rg
        try:
            host = datetime.datetime.now().astimezone().strftime("%z")
        except ValueError as error:
            host = "ValueError"
        try:
            ours = rg._local_tz_offset()
        except ValueError as error:
            ours = "ValueError"
        print(ours, host)
    """)
    env = dict(os.environ, TZ=tz, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    ours, host = out.stdout.split()
    return ours, host


@pytest.mark.parametrize("tz, expected", [
    ("UTC", "+00:00"),
    ("Asia/Kolkata", "+05:30"),
    ("America/Sao_Paulo", "-03:00"),
    ("IST-5:30", "+05:30"),  # the same two as POSIX rules, for machines without zone files
    ("BRT3", "-03:00"),
    ("XXX-0:30:15", "UTC"),  # POSIX signs are inverted: +00:30:15, an offset with seconds
    ("XXX+0:30:15", "UTC"),
    ("XXX+5:45", "-05:45"),
    ("XXX-24:30", "ValueError"),  # a day or more: the host's timezone() refuses it too
])
def test_local_tz_offset_under_tz(tz, expected):
    if "/" in tz and not os.path.exists(os.path.join("/usr/share/zoneinfo", tz)):
        pytest.skip(f"no zone file for {tz}")
    ours, host = offset_under(tz)
    assert ours == expected
    if host != "ValueError":
        assert host[:3] + ":" + host[3:] == ours or (len(host) != 5 and ours == "UTC")
    else:
        assert ours == host


def test_local_tz_offset_follows_tzset_in_process():
    saved = os.environ.get("TZ")
    try:
        os.environ["TZ"] = "IST-5:30"
        time.tzset()
        assert rg._local_tz_offset() == "+05:30"
        os.environ["TZ"] = "UTC"
        time.tzset()
        assert rg._local_tz_offset() == "+00:00"
    finally:
        if saved is None:
            os.environ.pop("TZ", None)
        else:
            os.environ["TZ"] = saved
        time.tzset()
