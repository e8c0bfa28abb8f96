"""Panel log rendering (format_panel_logs) and capture (UsageTracker._capture_logs)."""

import collections
import gc
import logging
import math
import os
import time
from datetime import datetime

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import velmor.core.running_guard as rg

# POSIX rules need no zone files; named zones are used where the machine has them.
ZONES = [
    "UTC0",
    "CET-1CEST,M3.5.0,M10.5.0/3",
    "EST5EDT,M3.2.0,M11.1.0",
    "<+1345>-13:45<+1245>-12:45,M9.5.0/2:45,M4.1.0/3:45",
    "<-12>12",
]
NAMED_ZONES = ["America/New_York", "Australia/Lord_Howe", "Pacific/Kiritimati", "right/UTC"]
ZONES += [zone for zone in NAMED_ZONES if os.path.exists(os.path.join("/usr/share/zoneinfo", zone))]


@pytest.fixture
def local_zone():
    """Sets the process's local time zone for one test and restores it after."""
    saved = os.environ.get("TZ")

    def use(zone):
        os.environ["TZ"] = zone
        time.tzset()

    yield use
    if saved is None:
        os.environ.pop("TZ", None)
    else:
        os.environ["TZ"] = saved
    time.tzset()


def reference_line(record):
    """One panel line rendered the straightforward way, with the host's datetime."""
    stamp = record.get("timestamp") or 0
    try:
        moment = datetime.fromtimestamp(float(stamp))
        time_text = f"{moment.year:04d}-{moment:%m-%d %H:%M:%S}"
    except (TypeError, ValueError, OverflowError, OSError):
        time_text = ""
    level = str(record.get("level") or "INFO")
    message = str(record.get("message") or "")
    return f"{time_text} {level} {message}".strip()


def reference(records):
    lines = [reference_line(record) for record in list(records)[-rg._MAX_LOG_LINES :]]
    text = "\n".join(lines)
    for pattern, placeholder in ((rg._PATH_RE, "<path>"), (rg._EMAIL_RE, "<email>"), (rg._TOKENISH_RE, "<token>")):
        text = pattern.sub(placeholder, text)
    return text[-rg._MAX_LOG_CHARS :]


MOMENT = 1700000000.9  # 2023-11-14 22:13:20.9 UTC

RECORDS = [
    ({"timestamp": MOMENT, "level": "WARNING", "message": "Disk low  \n"}, "2023-11-14 22:13:20 WARNING Disk low"),
    ({}, "1970-01-01 00:00:00 INFO"),
    ({"message": "hello"}, "1970-01-01 00:00:00 INFO hello"),
    ({"timestamp": "soon", "level": 20, "message": ""}, "20"),
    ({"timestamp": " 1700000000\t", "level": ""}, "2023-11-14 22:13:20 INFO"),
    ({"timestamp": "1_700_000_000.5"}, "2023-11-14 22:13:20 INFO"),
    ({"timestamp": math.nan, "message": "x"}, "INFO x"),
    ({"timestamp": "-inf", "message": "x"}, "INFO x"),
    ({"timestamp": math.inf, "message": "x"}, "INFO x"),
    ({"timestamp": 10**30, "message": "x"}, "INFO x"),
    ({"timestamp": [1], "message": "x"}, "INFO x"),
    ({"timestamp": -0.5}, "1969-12-31 23:59:59 INFO"),
    ({"timestamp": 0.9999996}, "1970-01-01 00:00:01 INFO"),
    ({"timestamp": -30610310400}, "0999-12-31 00:00:00 INFO"),
    ({"timestamp": 253402300799.0}, "9999-12-31 23:59:59 INFO"),
    ({"timestamp": 253402300800.0}, "INFO"),
    ({"timestamp": -62135596800.0}, "INFO"),  # 0001-01-01: the host's day-earlier probe fails
    ({"timestamp": -62135510400.0}, "0001-01-02 00:00:00 INFO"),
    ({"message": "two\nlines\n"}, "1970-01-01 00:00:00 INFO two\nlines"),
    ({"message": "saved /home/ann/notes.txt for ann@example.com"}, "1970-01-01 00:00:00 INFO saved <path> for <email>"),
    ({"timestamp": 1.0, "level": " \u3000", "message": "\u3000"}, "1970-01-01 00:00:01"),
]


@pytest.mark.parametrize("record, line", RECORDS)
def test_record_lines_at_utc(local_zone, record, line):
    local_zone("UTC0")
    assert rg.format_panel_logs([record]) == line == reference([record])


@pytest.mark.skipif("right/UTC" not in ZONES, reason="no leap-second zone file")
def test_leap_second_shows_as_the_last_second_of_its_minute(local_zone):
    local_zone("right/UTC")
    records = [{"timestamp": 1483228800 + offset} for offset in range(20, 32)]  # around 2016-12-31 23:59:60
    assert rg.format_panel_logs(records) == reference(records)
    assert rg.format_panel_logs(records).count("23:59:59") == 2


def test_no_records_give_empty_text():
    assert rg.format_panel_logs([]) == ""


def test_only_the_newest_records_are_rendered_in_order(local_zone):
    local_zone("UTC0")
    records = [{"timestamp": 60 * i, "message": f"m{i}"} for i in range(1000)]
    lines = rg.format_panel_logs(records).split("\n")
    assert len(lines) == 400
    assert lines[0].endswith(" INFO m600") and lines[-1].endswith(" INFO m999")
    assert lines == reference(records).split("\n")


def test_any_sequence_of_records_is_accepted():
    records = [{"message": "a"}, {"message": "b"}]
    assert rg.format_panel_logs(tuple(records)) == rg.format_panel_logs(iter(records)) == reference(records)


def test_record_without_get_raises_as_record_get_does():
    with pytest.raises(AttributeError, match="'int' object has no attribute 'get'"):
        rg.format_panel_logs([{"message": "a"}, 5])


class ListDroppingRecord:
    """A panel record whose first get() empties every list that holds it (the caller's and any
    the renderer made), as host code can through gc.get_referrers; it notes each read and its
    own end in `events`."""

    def __init__(self, events, **members):
        self.events = events
        self.members = members

    def get(self, key, default=None):
        if not self.events:
            for holder in gc.get_referrers(self):
                if isinstance(holder, list):
                    holder.clear()
        self.events.append(key)
        return self.members.get(key, default)

    def __del__(self):
        self.events.append("freed")


def test_a_record_that_empties_the_lists_holding_it_is_read_whole_first(local_zone):
    local_zone("UTC0")
    texts, events, reference_events = [], [], []
    for seen in (events, reference_events):
        records = [ListDroppingRecord(seen, timestamp=60, level="WARNING", message="last"), {"message": "gone"}]
        texts.append(rg.format_panel_logs(records) if seen is events else reference(records))
        del records
    # Like the host's loop over its own slice: the record stays alive while it is read, and the
    # emptied list ends the loop.
    assert texts[0] == texts[1] == "1970-01-01 00:01:00 WARNING last"
    assert events == reference_events == ["timestamp", "level", "message", "freed"]


class Interrupting:
    def __float__(self):
        raise KeyboardInterrupt


def test_an_interrupt_while_reading_a_time_stamp_passes():
    with pytest.raises(KeyboardInterrupt):
        rg.format_panel_logs([{"timestamp": Interrupting()}])


def test_module_values_are_read_at_each_call(local_zone, monkeypatch):
    local_zone("UTC0")
    monkeypatch.setattr(rg, "_MAX_LOG_LINES", 2)
    monkeypatch.setattr(rg, "sanitize_log_text", lambda text: f"<{text}>")
    rendered = rg.format_panel_logs([{"message": m} for m in "abc"])
    assert rendered == "<1970-01-01 00:00:00 INFO b\n1970-01-01 00:00:00 INFO c>"


stamps = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-(10**13), 10**13),
    st.integers(-(2**70), 2**70),
    st.floats(allow_nan=True, allow_infinity=True),
    st.floats(-1e12, 1e12),
    st.integers(-(10**10), 10**10).map(lambda s: s + 0.9999995),
    st.integers(-(10**10), 10**10).map(lambda s: s - 0.0000005),
    st.floats(-62135596800.0 - 3 * 86400, -62135596800.0 + 3 * 86400),
    st.floats(253402300800.0 - 3 * 86400, 253402300800.0 + 86400),
    st.integers(-(10**11), 10**11).map(lambda s: f" {s}\n"),
    st.floats(-1e11, 1e11).map(repr),
    st.sampled_from(["", "nan", "-inf", "1_000", "1e3", "x", "0x10", " "]),
)
values = st.one_of(st.none(), st.text(max_size=12), st.integers(-5, 50), st.sampled_from(["", "  \n", "a\nb"]))
records = st.lists(
    st.fixed_dictionaries({}, optional={"timestamp": stamps, "level": values, "message": values}), max_size=6
)


@pytest.mark.parametrize("zone", ZONES)
@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(records=records)
def test_matches_datetime_rendering(local_zone, zone, records):
    local_zone(zone)
    assert rg.format_panel_logs(records) == reference(records)


# Instants a few hours before a change of offset in one of the zones above (or a leap second,
# for right/UTC), so that a run of records crosses it.
CHANGES = [
    "2023-03-26T00:00:00", "2023-10-29T00:00:00",  # CET
    "2023-03-12T05:00:00", "2023-11-05T04:00:00",  # EST5EDT, America/New_York
    "2023-04-01T12:00:00", "2023-09-30T12:00:00",  # Australia/Lord_Howe: half an hour
    "2023-09-23T11:00:00", "2023-04-01T11:00:00",  # <+1345>, quarter hours
    "2016-12-31T20:00:00",                         # a leap second
    "1995-01-01T08:00:00",                         # Pacific/Kiritimati skips a day
]


@pytest.mark.parametrize("zone", ZONES)
@pytest.mark.parametrize("change", CHANGES)
def test_runs_of_records_across_a_change_of_offset(local_zone, zone, change):
    # Many records per hour, as a logging panel holds them: each hour's offset is worked out
    # once, and hours that hold a change are converted stamp by stamp.
    local_zone(zone)
    start = datetime.fromisoformat(change + "+00:00").timestamp()
    stamps = [start + k * 97.37 for k in range(400)]
    stamps += [start + 3600 * h - 0.0000004 for h in range(1, 8)] + [start + 3600 * h + 0.9999996 for h in range(1, 8)]
    records = [{"timestamp": stamp, "message": str(k)} for k, stamp in enumerate(stamps)]
    assert rg.format_panel_logs(records[-400:]) == reference(records[-400:])
    assert rg.format_panel_logs(records[:400]) == reference(records[:400])


class FakeLogger:
    """A logger component whose get_recent_logs returns `result` or raises `error`."""

    def __init__(self, result=None, error=None):
        self.result, self.error, self.calls = result, error, []

    def get_recent_logs(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return self.result


class FakeContext:
    def __init__(self, **components):
        self.components = components

    def get_component(self, name):
        return self.components.get(name)


def capture(context):
    return rg.UsageTracker(context)._capture_logs()


def test_capture_renders_the_records_asked_for_by_name(local_zone):
    local_zone("UTC0")
    records = collections.deque([{"timestamp": MOMENT, "level": "ERROR", "message": "boom"}])
    logger = FakeLogger(result=records)
    assert capture(FakeContext(logger=logger)) == "2023-11-14 22:13:20 ERROR boom"
    assert logger.calls == [((), {"count": 1000})]


@pytest.mark.parametrize(
    "context",
    [None, FakeContext(), FakeContext(logger=object()), FakeContext(logger=FakeLogger(result=None)),
     FakeContext(logger=FakeLogger(result=[]))],
    ids=["no context", "no logger", "no get_recent_logs", "None records", "no records"],
)
def test_capture_without_records_gives_empty_text(context, caplog):
    with caplog.at_level(logging.DEBUG, logger=rg.log.name):
        assert capture(context) == ""
    assert caplog.records == []


def test_failed_read_is_logged_with_its_traceback(caplog):
    error = RuntimeError("panel gone")
    with caplog.at_level(logging.DEBUG, logger=rg.log.name):
        assert capture(FakeContext(logger=FakeLogger(error=error))) == ""
    [entry] = caplog.records
    assert (entry.levelno, entry.getMessage()) == (logging.DEBUG, "Could not read logging panel records")
    assert entry.exc_info[1] is error and entry.exc_info[2] is not None


@pytest.mark.parametrize(
    "context, error",
    [
        (FakeContext(logger=FakeLogger(error=KeyboardInterrupt())), KeyboardInterrupt),
        (FakeContext(logger=FakeLogger(result=5)), TypeError),
        (FakeContext(logger=FakeLogger(result=[7])), AttributeError),
    ],
    ids=["interrupt passes", "result not iterable", "record not a mapping"],
)
def test_errors_outside_the_read_reach_the_caller(context, error):
    with pytest.raises(error):
        capture(context)


def test_capture_uses_the_module_format_function(monkeypatch):
    seen = []
    monkeypatch.setattr(rg, "format_panel_logs", lambda records: seen.append(records) or "rendered")
    assert capture(FakeContext(logger=FakeLogger(result=({"message": "a"},)))) == "rendered"
    assert seen == [[{"message": "a"}]]


def test_capture_from_the_stand_in_logging_panel(make_app, local_zone):
    local_zone("UTC0")
    app = make_app(tracker=True)
    logging.getLogger("velmor.demo").warning("Saved /home/ann/report.txt for %s", "ann@example.com")
    captured = app.tracker._capture_logs()
    assert captured.endswith(" WARNING Saved <path> for <email>")
    assert captured == reference(app.logger.get_recent_logs(count=1000))
