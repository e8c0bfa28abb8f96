"""Fuzz target: the three redaction scanners behind sanitize_log_text, against re.sub with the
module's own compiled patterns. The first byte picks how the rest becomes text: Latin-1 (the
host's one-byte strings), an alphabet of the characters the patterns care about (ASCII classes,
Unicode white space and word characters of every width), or UTF-8 with undecodable bytes kept
as lone surrogates; and the cap: the module's own, or a third of the text's length.
Run: python fuzz/redaction.py [libFuzzer options] [CORPUS...]"""

import importlib
import sys

import oracles

rg = importlib.import_module("velmor.core.running_guard")

ALPHABET = (
    "aZq09_-./\\:@%+ \t\n'\"<>|,;=()[]"
    "\u00e9\u00df\u00a0\u0085\u00aa\u00b2\u00bd"        # one-byte range: letter, space, ordinal, digit forms
    "\u0130\u0301\u0660\u1680\u2028\u2029\u3000\u4e2d\u212a\u2167\uff10\ufeff\u200b\u001c\u000b"
    "\U0001d7d8\U0001f600\U00010400\U0001e900"         # beyond the BMP: math digit, emoji, letters
)


def text_of(data: bytes) -> str:
    if not data:
        return ""
    mode, rest = data[0] % 3, data[1:]
    if mode == 0:
        return rest.decode("latin-1")
    if mode == 1:
        return "".join(ALPHABET[byte % len(ALPHABET)] for byte in rest)
    return rest.decode("utf-8", "surrogateescape")


def check(data: bytes) -> None:
    text = text_of(data)
    # Every other input is cut to a third of its length: the redaction then starts at white
    # space near the end, and goes further back when the tail is too short once redacted.
    cap = max(1, len(text) // 3) if data and data[0] // 3 % 2 else oracles.MAX_LOG_CHARS
    saved = rg._MAX_LOG_CHARS
    rg._MAX_LOG_CHARS = cap
    try:
        native = oracles.outcome(rg.sanitize_log_text, text)
    finally:
        rg._MAX_LOG_CHARS = saved
    host = oracles.outcome(oracles.sanitize, text, rg._PATH_RE, rg._EMAIL_RE, rg._TOKENISH_RE, cap)
    assert native == host, f"sanitize_log_text({text!r}) with the cap at {cap}:\n native {native}\n host   {host}"


def main():
    import atheris

    atheris.Setup(sys.argv, check)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
