"""Log capture benchmark: the native sanitize_log_text and format_panel_logs beside the
straightforward standard-library Python doing the same (the module's patterns with re.sub,
datetime.fromtimestamp(...).strftime(...)), in one process, several rounds, medians.

Run from the repository root after scripts/dev_build.sh:
    PYTHONPATH=python python3 bench/bench_logcapture.py [--quick]
"""

import argparse
import contextlib
import os
import random
import statistics
import time
from datetime import datetime

import floors
import velmor.core.running_guard as rg


def python_sanitize(text):
    if not text:
        return ""
    text = rg._PATH_RE.sub("<path>", text)
    text = rg._EMAIL_RE.sub("<email>", text)
    text = rg._TOKENISH_RE.sub("<token>", text)
    return text[-rg._MAX_LOG_CHARS :] if len(text) > rg._MAX_LOG_CHARS else text


def python_format(records):
    lines = []
    for record in records[-rg._MAX_LOG_LINES :]:
        stamp = record.get("timestamp") or 0
        try:
            time_text = datetime.fromtimestamp(float(stamp)).strftime("%Y-%m-%d %H:%M:%S")
        except (TypeError, ValueError, OverflowError, OSError):
            time_text = ""
        level = str(record.get("level") or "INFO")
        message = str(record.get("message") or "")
        lines.append(f"{time_text} {level} {message}".strip())
    return python_sanitize("\n".join(lines))


def seconds_per_call(function, argument, min_time):
    """Time of one call, from repeating it for at least `min_time` seconds."""
    calls, start = 0, time.perf_counter()
    while True:
        function(argument)
        calls += 1
        elapsed = time.perf_counter() - start
        if elapsed >= min_time:
            return elapsed / calls


def medians_over_rounds(timers, rounds):
    """Runs the timers (each returns seconds) in turn, `rounds` times: the median time of each,
    and the median over rounds of each one's time over the first one's."""
    times = [[] for _ in timers]
    ratios = [[] for _ in timers]
    for _ in range(rounds):
        measured = [timer() for timer in timers]
        for i, seconds in enumerate(measured):
            times[i].append(seconds)
            ratios[i].append(seconds / measured[0])
    return [statistics.median(t) for t in times], [statistics.median(r) for r in ratios]


def side_by_side(first, second, argument, rounds, min_time):
    """Medians of both times over rounds that run the two in turn, and the median ratio."""
    firsts, seconds, ratios = [], [], []
    for _ in range(rounds):
        a = seconds_per_call(first, argument, min_time)
        b = seconds_per_call(second, argument, min_time)
        firsts.append(a)
        seconds.append(b)
        ratios.append(b / a)
    return statistics.median(firsts), statistics.median(seconds), statistics.median(ratios)


MESSAGES = [
    "Loaded configuration from /home/ann/.velmor/config.ini",
    "User ann.smith+work@example.co.uk signed in",
    "Session token 3f2a-91bc-77de-aa01 refreshed",
    "Rendering page 12 of 40 took 35 ms",
    "Worker pool started with 8 threads",
    "Saved report C:\\Users\\ann\\Documents\\report.pdf",
    "Cache hit ratio 0.93 over 1200 lookups",
    "Connection to api.velmor.io established (TLS 1.3)",
    "Retrying request 2/5 after timeout",
    "Plugin 'viewer' ready",
]


def panel_records(count, rng):
    return [
        {
            "timestamp": 1_700_000_000.0 + i * 1.37,
            "level": rng.choice(["INFO", "DEBUG", "WARNING", "ERROR"]),
            "message": rng.choice(MESSAGES),
        }
        for i in range(count)
    ]


def typical_panel_text(records):
    """The text format_panel_logs hands to the redaction: 400 rendered lines, not yet redacted."""
    lines = []
    for record in records[-400:]:
        moment = datetime.fromtimestamp(record["timestamp"]).strftime("%Y-%m-%d %H:%M:%S")
        lines.append(f"{moment} {record['level']} {record['message']}")
    return "\n".join(lines)


def fresh_panel_text(size, seed):
    """`size` characters of panel lines of the typical text's kind, each 400 of them drawn afresh:
    no stretch repeats another, as in the typical text repeated, whose branches the processor
    learns from one copy to the next."""
    rng = random.Random(seed)
    texts, total = [], 0
    while total < size:
        texts.append(typical_panel_text(panel_records(400, rng)))
        total += len(texts[-1]) + 1
    return "\n".join(texts)[:size]


ADVERSARIAL_PIECES = ["a.", "abcd-", "/a", "a-", "x@", "@", " ", "w", "b.", "C:\\", "\\\\", "ab.cd", "é"]
SPECIALS = "a/\\:C@.-_ %+'\"<>|09Zk"


def adversarial_texts(n, rng):
    return {
        '"a." * n + "@"': "a." * (n // 2) + "@",
        '"abcd-" * n + "!"': "abcd-" * (n // 5) + "!",
        '"/a" * n + "/"': "/a" * (n // 2) + "/",
        '"x@" + "a-" * n': "x@" + "a-" * (n // 2),
        '"a@" + "b." * n': "a@" + "b." * (n // 2),
        "all white space": "".join(rng.choice(" \t\n") for _ in range(n)),
        "Unicode white space": "".join(rng.choice(" \u3000\x85\u2028") for _ in range(n)),
        "one long word": "w" * n,
        "random mix of the above": "".join(rng.choice(ADVERSARIAL_PIECES) for _ in range(n // 3))[:n],
        "random characters": "".join(rng.choice(SPECIALS) for _ in range(n)),
        "random characters, Unicode": "".join(rng.choice(SPECIALS + "é½Ωж\u3000\x85\xa0\u2028") for _ in range(n)),
    }


def against_floors(text, rounds, min_time):
    """Medians over rounds that time sanitize_log_text, str.replace of one character and the
    one-pass anchor scan in turn on `text`: the three times and the two ratios."""
    scan = floors.AnchorScan(text) if floors.native() else None
    replace = lambda t: t.replace("/", "|")  # noqa: E731
    natives, replaces, scans, over_replace, over_scan = [], [], [], [], []
    for _ in range(rounds):
        native = seconds_per_call(rg.sanitize_log_text, text, min_time)
        replaced = seconds_per_call(replace, text, min_time)
        natives.append(native)
        replaces.append(replaced)
        over_replace.append(native / replaced)
        if scan is not None:
            scanned = scan.seconds(min_time)
            scans.append(scanned)
            over_scan.append(native / scanned)
    median = lambda values: statistics.median(values) if values else float("nan")  # noqa: E731
    return median(natives), median(replaces), median(scans), median(over_replace), median(over_scan)


class uncapped:
    """Lifts _MAX_LOG_CHARS for a while: a text longer than the cap is redacted only from white
    space near its end, so the scanners' work over a whole long text shows only without it."""

    def __enter__(self):
        self.saved = rg._MAX_LOG_CHARS
        rg._MAX_LOG_CHARS = 1 << 40

    def __exit__(self, *exc):
        rg._MAX_LOG_CHARS = self.saved


def widened(text, char):
    """`text` in a wider storage: its first character replaced by `char`."""
    return char + text[1:]


def per_char_ratio(text, typical, rounds, min_time):
    """Median over rounds (typical and text timed in turn) of the time per character of `text`
    over that of `typical`, and the median time per character of `text`."""
    ratios, per_char = [], []
    for _ in range(rounds):
        base = seconds_per_call(rg.sanitize_log_text, typical, min_time) / len(typical)
        this = seconds_per_call(rg.sanitize_log_text, text, min_time) / len(text)
        ratios.append(this / base)
        per_char.append(this)
    return statistics.median(per_char), statistics.median(ratios)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a small smoke run")
    quick = parser.parse_args().quick
    rounds, min_time = (3, 0.01) if quick else (9, 0.1)
    size = 20_000 if quick else 1_000_000
    peer_sizes = (2_000, 4_000) if quick else (10_000, 20_000)
    rng = random.Random(7)
    os.environ.setdefault("TZ", "Europe/Berlin")
    time.tzset()

    records = panel_records(1000, rng)
    typical = typical_panel_text(records)
    assert rg.sanitize_log_text(typical) == python_sanitize(typical)
    native, peer, ratio = side_by_side(rg.sanitize_log_text, python_sanitize, typical, rounds, min_time)
    print(f"sanitize_log_text, typical panel text ({len(typical)} characters, 400 lines)")
    print(f"  native {native * 1e6:8.1f} us   re.sub x3 {peer * 1e6:8.1f} us   ratio {ratio:6.1f}x")
    print(f"  native {native / len(typical) * 1e9:.2f} ns per character")
    native, replaced, scanned, over_replace, over_scan = against_floors(typical, rounds, min_time)
    print(f"  floors: native {native * 1e6:.1f} us   str.replace of one character {replaced * 1e6:.1f} us "
          f"({over_replace:.1f}x)   one-pass anchor scan {scanned * 1e6:.1f} us ({over_scan:.1f}x)")

    long_text = (typical + "\n") * (size // (len(typical) + 1) + 1)
    long_text = long_text[:size]
    for capped in (True, False):
        print(f"sanitize_log_text, the typical text repeated to {size} characters, in each storage width"
              + (f" (cut to the last {rg._MAX_LOG_CHARS})" if capped else ", the cap lifted (the whole text redacted)"))
        for name, text in (("1-byte", long_text), ("2-byte", widened(long_text, "\u2014")),
                           ("4-byte", widened(long_text, "\U0001F600"))):
            assert rg.sanitize_log_text(text[:3000]) == python_sanitize(text[:3000])
            copy = floors.Memcpy(text) if floors.native() else None
            timers = [lambda: seconds_per_call(rg.sanitize_log_text, long_text, min_time),
                      lambda: seconds_per_call(rg.sanitize_log_text, text, min_time)]
            if copy is not None:
                timers.append(lambda: copy.seconds(min_time))
            with contextlib.nullcontext() if capped else uncapped():
                times, ratios = medians_over_rounds(timers, rounds)
            line = f"  {name}  native {times[1] * 1e3:7.3f} ms   {ratios[1]:5.2f}x the 1-byte text"
            if copy is not None:
                line += f"   memcpy of its storage {times[2] * 1e3:.3f} ms"
            print(line)

    fresh = fresh_panel_text(size, seed=11)
    assert rg.sanitize_log_text(fresh[:3000]) == python_sanitize(fresh[:3000])
    with uncapped():
        per_char, ratio = per_char_ratio(fresh, typical, rounds, min_time)
    print(f"sanitize_log_text, {size} characters of typical lines drawn afresh (no stretch repeated; the cap lifted)")
    print(f"  native {per_char * 1e9:.2f} ns per character   {ratio:.2f}x the typical text's")

    print(f"sanitize_log_text, adversarial texts of {size} characters (time per character, and over the typical text's;"
          " the cap lifted)")
    for name, text in adversarial_texts(size, rng).items():
        assert rg.sanitize_log_text(text[:3000]) == python_sanitize(text[:3000])
        with uncapped():
            per_char, ratio = per_char_ratio(text, typical, rounds, min_time)
        line = f"  {name:28s} {per_char * 1e9:6.2f} ns   {ratio:5.2f}x"
        if name in ('"a." * n + "@"', '"abcd-" * n + "!"', '"x@" + "a-" * n', '"a@" + "b." * n'):
            shorter = [adversarial_texts(k, rng)[name] for k in peer_sizes]
            timings = [seconds_per_call(python_sanitize, t, 0) for t in shorter]
            line += "   re.sub: " + ", ".join(f"{len(t)} chars {s * 1e3:.0f} ms" for t, s in zip(shorter, timings))
        print(line)

    assert rg.format_panel_logs(records) == python_format(records)
    native, peer, ratio = side_by_side(rg.format_panel_logs, python_format, records, rounds, min_time)
    print(f"format_panel_logs, 1000 records (TZ={os.environ['TZ']})")
    print(f"  native {native * 1e6:8.1f} us   Python {peer * 1e6:8.1f} us   ratio {ratio:6.1f}x")
    floor = fstring_floor(records)
    assert floor(records) == rg.format_panel_logs(records)
    times, ratios = medians_over_rounds([lambda: seconds_per_call(floor, records, min_time),
                                         lambda: seconds_per_call(rg.format_panel_logs, records, min_time)], rounds)
    print(f"  floor: the same lines from precomputed times with an f-string, then sanitize_log_text: "
          f"{times[0] * 1e6:.1f} us; native {ratios[1]:.2f}x the floor")


def fstring_floor(records):
    """The rendering with every time text computed beforehand: what is left is building the
    lines, joining them and the redaction."""
    times = {}
    for record in records:
        stamp = record["timestamp"]
        times[stamp] = datetime.fromtimestamp(stamp).strftime("%Y-%m-%d %H:%M:%S")
    limit = rg._MAX_LOG_LINES

    def render(records):
        return rg.sanitize_log_text("\n".join(
            [f"{times[r['timestamp']]} {r['level']} {r['message']}" for r in records[-limit:]]))

    return render


if __name__ == "__main__":
    main()
