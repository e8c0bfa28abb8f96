"""The host's own behaviour for each fuzzed routine, written plainly with the standard library
(json, datetime, re): what the native code must agree with."""

import datetime
import json

MAX_STORED = 200
MAX_LOG_CHARS = 48000

# Nesting this deep sits near the host's recursion limit, where the host's own reader gives up
# at a depth that depends on the caller's stack; such inputs are only checked for not crashing.
DEEP_NESTING = 400


def nesting_depth(text):
    """Deepest bracket nesting outside strings (close enough to the reader's own count)."""
    depth = deepest = 0
    in_string = escaped = False
    for char in text:
        if in_string:
            escaped = not escaped and char == "\\"
            in_string = escaped or char != '"'
        elif char == '"':
            in_string = True
        elif char in "[{":
            depth += 1
            deepest = max(deepest, depth)
        elif char in "]}":
            depth -= 1
    return deepest


def store_text(data):
    """The store file's bytes as the tracker reads them: UTF-8 with bytes that are not UTF-8 kept
    as lone surrogates (surrogateescape), a leading byte-order mark dropped, CR LF and CR read
    as LF."""
    text = data.decode("utf-8", "surrogateescape").removeprefix("\ufeff")
    return text.replace("\r\n", "\n").replace("\r", "\n")


def load_rows(data):
    """The rows the tracker's start-up reads from store bytes: the host's json.loads of each
    stripped line; a line holding bytes that are not UTF-8 is skipped."""
    rows = []
    for line in store_text(data).splitlines():
        if any("\udc80" <= char <= "\udcff" for char in line):
            continue
        line = line.strip()
        if not line:
            continue
        try:
            value = json.loads(line)
        except (ValueError, RecursionError):
            continue
        if isinstance(value, dict) and value.get("session_id"):
            rows.append(value)
    return rows[-MAX_STORED:]


def dump_rows(rows):
    """The store text the host writes for `rows`."""
    return "".join(json.dumps(row, separators=(",", ":")) + "\n" for row in rows[-MAX_STORED:])


def canonical(value):
    """A comparable form that tells apart what == does not (1, 1.0 and True; -0.0 and 0.0;
    key order) and lets NaN equal NaN."""
    if isinstance(value, bool) or value is None:
        return (type(value).__name__, value)
    if isinstance(value, float):
        return ("float", "nan" if value != value else value.hex())
    if isinstance(value, (int, str)):
        return (type(value).__name__, value)
    if isinstance(value, list):
        return ("list", tuple(canonical(item) for item in value))
    if isinstance(value, dict):
        return ("dict", tuple((key, canonical(item)) for key, item in value.items()))
    return ("other", repr(value))


def outcome(call, *args):
    """What a call gives: its result in canonical form, or the type of error it raises."""
    try:
        return ("result", canonical(call(*args)))
    except Exception as error:  # the kind of failure is part of what must agree
        return ("raises", type(error).__name__)


def parse_stamp(value):
    """A time stamp as the host's duration reads it: aware date-time or None."""
    if not value:
        return None
    try:
        parsed = datetime.datetime.fromisoformat(value.replace("Z", "+00:00"))
    except ValueError:
        return None
    return parsed if parsed.tzinfo is not None else parsed.replace(tzinfo=datetime.timezone.utc)


def duration_s(started_at, ended_at):
    start, end = parse_stamp(started_at), parse_stamp(ended_at)
    if start is None or end is None:
        return 0
    seconds = int((end - start).total_seconds())
    return seconds if seconds > 0 else 0


def sanitize(text, path_re, email_re, tokenish_re, cap=MAX_LOG_CHARS):
    """Redaction with the host's re.sub over the module's own compiled patterns, then the cap
    to the last `cap` (at least 1) characters."""
    text = text or ""
    text = path_re.sub("<path>", text)
    text = email_re.sub("<email>", text)
    text = tokenish_re.sub("<token>", text)
    return text[-cap:] if len(text) > cap else text

