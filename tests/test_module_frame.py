"""Module surface, loading rules, construction and the telemetry switch."""

import importlib
import inspect
import logging
import os
import pathlib
import re
import subprocess
import sys
import textwrap
import threading
import types

import pytest

MODULE = "velmor.core.running_guard"
rg = importlib.import_module(MODULE)

DOC_LINES = [
    "Local-first Velmor usage tracking (opens + session runtime).",
    "",
    "Records process start and close only (no periodic heartbeat).  Pending rows",
    "are flushed to ``POST /api/usage`` in a background thread at startup and",
    "again on shutdown.  The JSON body is AES-256-GCM encrypted before upload.",
    "",
    "Session logs from the in-app logging panel are attached on a clean close.",
    "Telemetry never includes PHI by policy: paths and emails are redacted, and",
    "the payload is size-capped.  Client IP is captured server-side, never sent",
    "by the app.",
]

PATH_PATTERN = r"""(?:[A-Za-z]:\\|\\\\|/)(?:[^\s'\"<>|]+[/\\])+[^\s'\"<>|]+"""
EMAIL_PATTERN = r"""\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b"""
TOKENISH_PATTERN = r"""\b[A-Za-z0-9]{4}(?:-[A-Za-z0-9]{4}){2,}\b"""


def fresh_import(monkeypatch, home):
    """Import the module anew with HOME pointing at `home`; the old module comes back afterwards."""
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delitem(sys.modules, MODULE)
    return importlib.import_module(MODULE)


# -- surface ---------------------------------------------------------------------------------


def test_module_docstring_is_the_ten_lines():
    assert rg.__doc__ == "".join(line + "\n" for line in DOC_LINES)


def test_constants_and_functions_in_order():
    names = [n for n in vars(rg) if not n.startswith("__")]
    assert names == [
        "log", "_USAGE_DIR", "_SESSIONS_FILE", "_MAX_STORED", "_STARTUP_FLUSH_TIMEOUT",
        "_SHUTDOWN_FLUSH_TIMEOUT", "_MAX_LOG_CHARS", "_MAX_LOG_LINES", "_PATH_RE", "_EMAIL_RE",
        "_TOKENISH_RE", "_utcnow_iso", "_local_tz_offset", "_usage_url", "sanitize_log_text",
        "format_panel_logs", "_duration_s", "UsageTracker",
    ]


def test_constant_values_and_types():
    assert isinstance(rg.log, logging.Logger) and rg.log.name == MODULE
    assert rg.log is logging.getLogger(MODULE)
    assert rg._USAGE_DIR == pathlib.Path.home() / ".velmor" / "usage"
    assert rg._SESSIONS_FILE == rg._USAGE_DIR / "sessions.jsonl"
    assert isinstance(rg._USAGE_DIR, pathlib.Path) and isinstance(rg._SESSIONS_FILE, pathlib.Path)
    for name, value, kind in [
        ("_MAX_STORED", 200, int), ("_STARTUP_FLUSH_TIMEOUT", 3.0, float),
        ("_SHUTDOWN_FLUSH_TIMEOUT", 2.0, float), ("_MAX_LOG_CHARS", 48000, int), ("_MAX_LOG_LINES", 400, int),
    ]:
        assert type(getattr(rg, name)) is kind and getattr(rg, name) == value, name


@pytest.mark.parametrize(
    "name, text, length",
    [("_PATH_RE", PATH_PATTERN, 56), ("_EMAIL_RE", EMAIL_PATTERN, 52), ("_TOKENISH_RE", TOKENISH_PATTERN, 41)],
)
def test_patterns_are_host_compiled_with_exact_texts(name, text, length):
    pattern = getattr(rg, name)
    assert isinstance(pattern, re.Pattern)
    assert pattern.pattern == text and len(text) == length
    assert pattern.flags == re.UNICODE


def test_path_pattern_examples():
    assert rg._PATH_RE.search("see /home/ann/notes.txt now").group() == "/home/ann/notes.txt"
    assert rg._PATH_RE.search(r"at C:\Users\ann\x.log").group() == r"C:\Users\ann\x.log"
    assert rg._PATH_RE.search("a bare /tmp") is None


def test_class_shape():
    from velmor.core.base_component import ApplicationComponent

    cls = rg.UsageTracker
    assert cls.__name__ == cls.__qualname__ == "UsageTracker"
    assert cls.__module__ == MODULE
    assert cls.__doc__ == "Record local open/close sessions and flush them to the usage endpoint."
    assert cls.__bases__ == (ApplicationComponent,)
    assert type(cls) is type(ApplicationComponent)
    members = [n for n in vars(cls) if not n.startswith("__") or n == "__init__"]
    members = [n for n in members if n not in ("_abc_impl",)]
    assert members == [
        "__init__", "initialize", "cleanup", "_reload_flags", "_load_store", "_persist", "_persist_unlocked",
        "_current_session", "_close_stale_sessions", "_start_session", "_capture_logs", "_spawn_flush",
        "_flush", "_machine_id", "_token_fields", "_app_version", "_endpoint",
    ]
    for static in ("_machine_id", "_token_fields", "_app_version", "_endpoint"):
        assert isinstance(inspect.getattr_static(cls, static), staticmethod)
    assert not getattr(cls, "__abstractmethods__", frozenset())
    assert cls._close_stale_sessions.__doc__ == (
        "Mark sessions left open after a crash. Runtime is unknown without a close."
    )
    assert rg.sanitize_log_text.__doc__ == "Redact paths, emails, and token-like strings from panel logs."
    assert rg.format_panel_logs.__doc__ == (
        "Render in-memory logger records the same way the logging panel stores them."
    )


SIGNATURES = [
    (lambda: rg._utcnow_iso, "()"),
    (lambda: rg._local_tz_offset, "()"),
    (lambda: rg._usage_url, "(validate_url)"),
    (lambda: rg.sanitize_log_text, "(text)"),
    (lambda: rg.format_panel_logs, "(records)"),
    (lambda: rg._duration_s, "(started_at, ended_at)"),
    (lambda: rg.UsageTracker.__init__, "(self, app_context)"),
    (lambda: rg.UsageTracker(None).initialize, "()"),
    (lambda: rg.UsageTracker(None)._spawn_flush, "(timeout)"),
    (lambda: rg.UsageTracker(None)._flush, "(timeout=3.0, wait=False)"),
    (lambda: rg.UsageTracker._endpoint, "()"),
    (lambda: rg.UsageTracker(None)._machine_id, "()"),
]


@pytest.mark.parametrize("get, expected", SIGNATURES)
def test_signatures(get, expected):
    assert str(inspect.signature(get())) == expected


# -- argument rules --------------------------------------------------------------------------

ARGUMENT_ERRORS = [
    (lambda t: rg._utcnow_iso(1), "_utcnow_iso() takes 0 positional arguments but 1 was given"),
    (lambda t: rg._local_tz_offset(x=1), "_local_tz_offset() got an unexpected keyword argument 'x'"),
    (lambda t: rg._duration_s("a"), "_duration_s() missing 1 required positional argument: 'ended_at'"),
    (lambda t: rg._duration_s(), "_duration_s() missing 2 required positional arguments: 'started_at' and 'ended_at'"),
    (lambda t: rg._usage_url("a", validate_url="b"), "_usage_url() got multiple values for argument 'validate_url'"),
    (lambda t: t._spawn_flush(), "UsageTracker._spawn_flush() missing 1 required positional argument: 'timeout'"),
    (lambda t: t._flush(1, 2, 3), "UsageTracker._flush() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda t: t.initialize(1), "UsageTracker.initialize() takes 1 positional argument but 2 were given"),
    (lambda t: t.cleanup(now=True), "UsageTracker.cleanup() got an unexpected keyword argument 'now'"),
    (lambda t: t._reload_flags(None), "UsageTracker._reload_flags() takes 1 positional argument but 2 were given"),
    (lambda t: t._machine_id(1), "UsageTracker._machine_id() takes 0 positional arguments but 1 was given"),
    (lambda t: rg.UsageTracker(), "UsageTracker.__init__() missing 1 required positional argument: 'app_context'"),
    (lambda t: rg.UsageTracker(1, 2), "UsageTracker.__init__() takes 2 positional arguments but 3 were given"),
]


@pytest.mark.parametrize("call, message", ARGUMENT_ERRORS)
def test_argument_errors_use_host_wording(call, message):
    tracker = rg.UsageTracker(None)
    with pytest.raises(TypeError) as info:
        call(tracker)
    assert str(info.value) == message


def test_constructor_accepts_context_by_name():
    ctx = object()
    assert rg.UsageTracker(app_context=ctx).app_context is ctx


# -- loading ---------------------------------------------------------------------------------


def run_python(code, home):
    env = {"HOME": str(home), "PATH": "/usr/bin:/bin", "PYTHONPATH": ":".join(sys.path)}
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=60)


def test_loading_touches_nothing_and_reimport_reads_home_again(tmp_path):
    first, second = tmp_path / "first", tmp_path / "second"
    first.mkdir()
    second.mkdir()
    code = f"""
        import importlib, os, sys, threading
        before = threading.active_count()
        import velmor.core.running_guard as m
        assert threading.active_count() == before
        print(m._USAGE_DIR)
        os.environ["HOME"] = {str(second)!r}
        print(m._USAGE_DIR)
        del sys.modules["velmor.core.running_guard"]
        m2 = importlib.import_module("velmor.core.running_guard")
        print(m2._USAGE_DIR, m2 is not m, m2.UsageTracker is not m.UsageTracker)
        """
    result = run_python(code, first)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == lines[1] == str(first / ".velmor" / "usage")
    assert lines[2] == f"{second / '.velmor' / 'usage'} True True"
    assert list(first.iterdir()) == [] and list(second.iterdir()) == []


def test_an_unknown_home_fails_the_store_at_first_use_not_the_import(monkeypatch, caplog):
    def no_home(cls):
        raise RuntimeError("Could not determine home directory.")

    monkeypatch.setattr(pathlib.Path, "home", classmethod(no_home))
    monkeypatch.delitem(sys.modules, MODULE)
    module = importlib.import_module(MODULE)
    assert module._USAGE_DIR is None and module._SESSIONS_FILE is None
    caplog.set_level(logging.DEBUG, logger=MODULE)
    tracker = module.UsageTracker(None)
    for attempt in range(2):  # the same error at every use, never a changed one
        caplog.clear()
        assert tracker.initialize() is True
        [record] = caplog.records
        assert record.levelno == logging.ERROR
        assert record.getMessage() == "UsageTracker initialize failed; continuing without telemetry"
        assert isinstance(record.exc_info[1], RuntimeError) and str(record.exc_info[1]) == "Could not determine home directory."
    with pytest.raises(RuntimeError, match="home directory"):
        tracker._load_store()
    tracker.cleanup()
    assert tracker._sessions == [] and tracker._current_id == ""


def test_an_unknown_home_in_a_real_process_does_not_stop_the_host(tmp_path):
    # HOME unset and a user id that the password database does not know.
    script = (
        "import os, logging, pathlib, re, threading, platform, shutil, pwd\n"
        "import velmor.core.base_component\n"  # what loading needs, before the files may be out of reach
        "import linecache, tokenize, traceback\n"  # what formatting a traceback needs (3.13 loads it late)
        "os.environ.pop('HOME', None)\n"
        "os.setuid(54321) if os.getuid() == 0 else None\n"
        "try:\n    pwd.getpwuid(os.getuid()); print('known user')\nexcept KeyError:\n    pass\n"
        "logging.basicConfig(level=logging.DEBUG, format='%(levelname)s %(message)s')\n"
        "from velmor.core import running_guard as rg\n"
        "t = rg.UsageTracker(None)\n"
        "print('initialize', t.initialize())\n"
        "t.cleanup()\n"
        "print('done', rg._USAGE_DIR)\n"
    )
    env = {k: v for k, v in os.environ.items() if k != "HOME"}
    env["PYTHONPATH"] = str(pathlib.Path(importlib.import_module("velmor").__file__).parents[1])
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, cwd=tmp_path,
                            timeout=60)
    if "known user" in result.stdout:
        pytest.skip("this user is in the password database and cannot leave it")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-2:] == ["initialize True", "done None"]
    assert "ERROR UsageTracker initialize failed; continuing without telemetry" in result.stderr
    assert "RuntimeError: Could not determine home directory." in result.stderr
    assert list(tmp_path.iterdir()) == [], "nothing is made in the working folder"


@pytest.mark.parametrize("missing", ["ApplicationComponent", "ComponentState"])
def test_host_framework_names_are_required(monkeypatch, missing):
    import velmor.core.base_component as real

    fake = types.ModuleType("velmor.core.base_component")
    for name in ("ApplicationComponent", "ComponentState"):
        if name != missing:
            setattr(fake, name, getattr(real, name))
    monkeypatch.setitem(sys.modules, "velmor.core.base_component", fake)
    monkeypatch.delitem(sys.modules, MODULE)
    with pytest.raises(ImportError, match=f"cannot import name '{missing}'"):
        importlib.import_module(MODULE)


# -- construction ----------------------------------------------------------------------------


def test_construction_sets_fields_in_order():
    ctx = object()
    tracker = rg.UsageTracker(ctx)
    fields = list(vars(tracker))
    assert fields[-5:] == ["_enabled", "_lock", "_sessions", "_current_id", "_flush_lock"]
    assert tracker.name == "running_guard" and tracker.app_context is ctx
    assert tracker.dependencies == ["config_manager"]
    assert tracker._enabled is True and tracker._sessions == [] and tracker._current_id == ""
    lock_type = type(threading.Lock())
    assert type(tracker._lock) is lock_type and type(tracker._flush_lock) is lock_type
    assert tracker._lock is not tracker._flush_lock
    assert not tracker._lock.locked() and not tracker._flush_lock.locked()
    other = rg.UsageTracker(ctx)
    assert other._sessions is not tracker._sessions and other.dependencies is not tracker.dependencies


def test_base_initialiser_gets_name_and_context_and_errors_reach_caller(monkeypatch):
    calls = []

    class Base(rg.UsageTracker.__bases__[0]):
        pass

    def recording_init(self, name, app_context):
        calls.append((name, app_context))
        self.app_context = app_context

    class Probe(rg.UsageTracker):
        pass

    monkeypatch.setattr(rg.UsageTracker.__bases__[0], "__init__", recording_init)
    Probe("ctx")
    assert calls == [("running_guard", "ctx")]

    def failing_init(self, name, app_context):
        raise ValueError("base refused")

    monkeypatch.setattr(rg.UsageTracker.__bases__[0], "__init__", failing_init)
    with pytest.raises(ValueError, match="base refused"):
        rg.UsageTracker(None)


def test_subclass_overrides_are_honoured():
    class Custom(rg.UsageTracker):
        def _reload_flags(self):
            self.reloaded = True

        def _load_store(self):
            self._sessions = ["x"]

    tracker = Custom(None)
    tracker._reload_flags()
    assert tracker.reloaded is True
    assert isinstance(tracker, rg.UsageTracker)


def test_abstract_base_still_enforced_for_incomplete_components():
    base = rg.UsageTracker.__bases__[0]

    class Incomplete(base):
        pass

    with pytest.raises(TypeError):
        Incomplete("x", None)


# -- telemetry switch ------------------------------------------------------------------------


class Config:
    def __init__(self, value):
        self.value = value
        self.calls = []

    def get_value(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class Context:
    def __init__(self, components, truth=True):
        self.components = components
        self.truth = truth
        self.asked = []

    def __bool__(self):
        return self.truth

    def get_component(self, *args, **kwargs):
        self.asked.append((args, kwargs))
        return self.components.get(args[0])


DISABLED = "Usage tracking disabled ([Telemetry] enabled=false)"


@pytest.mark.parametrize(
    "value, enabled",
    [(False, False), (0, False), (None, False), ("", False), ([], False),
     (True, True), ("yes", True), (["x"], True), ("false", True), (1.5, True)],
)
def test_switch_reads_truth_of_config_value(caplog, value, enabled):
    config = Config(value)
    ctx = Context({"config_manager": config})
    tracker = rg.UsageTracker(ctx)
    with caplog.at_level(logging.DEBUG, logger=MODULE):
        tracker._reload_flags()
        tracker._reload_flags()
    assert tracker._enabled is enabled
    assert ctx.asked == [(("config_manager",), {})] * 2
    assert config.calls == [(("Telemetry", "enabled", True), {})] * 2
    messages = [(r.levelno, r.getMessage(), r.exc_info) for r in caplog.records if r.name == MODULE]
    assert messages == ([] if enabled else [(logging.INFO, DISABLED, None)] * 2)


@pytest.mark.parametrize("ctx", [None, Context({}, truth=False), Context({})])
def test_switch_without_context_or_config_keeps_value(caplog, ctx):
    tracker = rg.UsageTracker(ctx)
    tracker._enabled = False
    with caplog.at_level(logging.DEBUG, logger=MODULE):
        tracker._reload_flags()
    assert tracker._enabled is False
    assert not caplog.records
    if isinstance(ctx, Context) and not ctx.truth:
        assert ctx.asked == []


class BadTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize("error_value", [LookupError("config broken"), KeyboardInterrupt()])
def test_switch_errors_reach_caller_and_keep_value(error_value):
    tracker = rg.UsageTracker(Context({"config_manager": Config(error_value)}))
    tracker._enabled = "sentinel"
    with pytest.raises(type(error_value)):
        tracker._reload_flags()
    assert tracker._enabled == "sentinel"


def test_switch_truth_test_error_keeps_value():
    tracker = rg.UsageTracker(Context({"config_manager": Config(BadTruth())}))
    with pytest.raises(ZeroDivisionError):
        tracker._reload_flags()
    assert tracker._enabled is True


def test_switch_get_component_error_reaches_caller():
    class Broken:
        def get_component(self, name):
            raise RuntimeError("no registry")

    with pytest.raises(RuntimeError, match="no registry"):
        rg.UsageTracker(Broken())._reload_flags()
