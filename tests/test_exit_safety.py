"""The host process ends cleanly whatever the tracker's threads are doing when it exits.

At interpreter shutdown CPython ends every daemon thread that tries to take the interpreter lock
back after a blocking call; on Linux it does so with pthread_exit, whose forced unwind runs the
destructors of the native frames on that thread's stack. Each case below runs a host in a fresh
interpreter that exits while a tracker thread waits in such a call, many times over, and every
run must end with status 0 and nothing fatal on stderr.
"""

from __future__ import annotations

import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

RUNS_PER_CASE = 20

# One host run: the stand-in application with the tracker, then what `case` asks for, then a
# normal end of the interpreter.
CHILD = textwrap.dedent("""
    import sys, threading, time
    if sys.argv[1] == "tls-setup-at-exit" and sys.platform == "linux":
        # The C library runs its exit handlers in the reverse order of their registration; one
        # registered first, before any library's, runs last: this one keeps the process for a
        # second after the others have run (OpenSSL's clean-up among them), so a thread that is
        # still inside such a library then shows what it does with the state they freed.
        import ctypes
        libc = ctypes.CDLL(None)
        libc.__cxa_atexit(ctypes.cast(libc.sleep, ctypes.c_void_p), ctypes.c_void_p(1), None)
    from pathlib import Path
    from velmor.core.application import Application
    from velmor.core.config_manager import ConfigManager
    from velmor.core.logger_component import LoggerComponent
    from velmor.core import running_guard
    # The host's encryption service is loaded before the run, as a host that has already used it
    # has it. Its library (a Rust extension) aborts the process when a thread is ended inside it;
    # the exit waits a bounded time for a flush that is importing it or encrypting (the case
    # "encrypt-at-exit"), and a first import on a crowded machine can take longer than that.
    import velmor.core.payload_crypto

    case, home = sys.argv[1], Path(sys.argv[2])
    config = home / "app.ini"
    config.write_text("[Telemetry]\\nenabled = true\\n", encoding="utf-8")
    app = Application()
    app.add(ConfigManager(app.context, config))
    app.add(LoggerComponent(app.context))
    app.start()
    if case == "tls-setup-at-exit":
        # An HTTP client whose set-up never ends: every opener it builds makes a TLS context,
        # which loads CA certificates in OpenSSL with the interpreter lock released. This one
        # loads the system's bundle over and over, so the start-up flush is inside that native
        # work whenever the process ends; the C library's exit handlers include OpenSSL's
        # clean-up, which frees the library's global state. One load is what a real opener
        # does: a longer one (a bigger bundle, a slow or crowded machine) could outlast the
        # bounded wait at exit, which is then exposed by design.
        import ssl, urllib.request
        bundle = ssl.get_default_verify_paths().openssl_cafile
        in_setup = threading.Event()
        def slow_build_opener(*handlers):
            in_setup.set()
            while True:
                ssl.create_default_context(cafile=bundle)
        urllib.request.build_opener = slow_build_opener
    if case == "encrypt-at-exit":
        # The host's encryption, made slow as on a crowded machine: before it seals the report it
        # derives keys for 0.3 s of its thread's processor time, native library code that calls
        # back into Python (an isinstance check against an abstract class) on every derivation,
        # so the start-up flush spends that time inside the library's frames, which cannot be
        # unwound. Processor time, not the clock: an exit that waited without letting go of the
        # interpreter lock would stall the encryption, not see it end meanwhile.
        import velmor.core.payload_crypto as payload_crypto
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.kdf.hkdf import HKDF
        seal = payload_crypto.encrypt_payload
        encrypting = threading.Event()
        def slow_encrypt_payload(report, api_key):
            encrypting.set()
            until = time.thread_time() + 0.3
            while time.thread_time() < until:
                HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=b"slow").derive(b"key")
            return seal(report, api_key)
        payload_crypto.encrypt_payload = slow_encrypt_payload
    tracker = running_guard.UsageTracker(app.context)
    app.context.register_component(tracker)
    tracker.initialize()
    if case.startswith("daemon-write"):
        # A big store written over and over on a daemon thread: each write spends most of its
        # time in file I/O with the interpreter lock released. Wide text is escaped by helper
        # threads while the daemon thread writes.
        text = "x" * 20000 if case == "daemon-write" else "Zoë 山田 😀 " * 2000
        with tracker._lock:
            tracker._sessions.extend(
                {"session_id": f"row-{i}", "log_text": text, "flushed": True} for i in range(150))
        def write_forever():
            while True:
                tracker._persist()
        threading.Thread(target=write_forever, daemon=True).start()
        time.sleep(0.3)
    elif case == "startup-flush-in-flight":
        time.sleep(0.2)
    elif case == "encrypt-at-exit":
        encrypting.wait(30)
    elif case == "tls-setup-at-exit":
        # Once the worker has the interpreter lock back it starts a load, and the loads follow
        # each other without a pause: after this sleep it is inside one.
        in_setup.wait(30)
        time.sleep(0.05)
    else:
        tracker.cleanup()

    class SlowToFinalize:
        # A host object whose finalizer blocks for a moment at interpreter shutdown, as closing a
        # file or a socket may; the tracker's threads wake up meanwhile.
        def __del__(self):
            time.sleep(0.5)

    if case != "tls-setup-at-exit":  # there the process ends as soon as it can
        keep_until_shutdown = SlowToFinalize()
    print("host done", flush=True)
""")


class SlowUsageService:
    """A loopback HTTP peer whose delay comes from the request path: ".../late/<seconds>/api/usage"
    answers 200 after that many seconds, ".../hang/api/usage" never answers."""

    def __init__(self) -> None:
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._stopping = threading.Event()
        self._open: list[socket.socket] = []
        threading.Thread(target=self._accept, name="slow-usage-service", daemon=True).start()

    def validation_url(self, delay: float | None) -> str:
        where = "hang" if delay is None else f"late/{delay:.3f}"
        return f"http://127.0.0.1:{self._listener.getsockname()[1]}/{where}/api/validate"

    def _accept(self) -> None:
        while not self._stopping.is_set():
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            self._open.append(connection)
            threading.Thread(target=self._answer, args=(connection,), daemon=True).start()

    def _answer(self, connection: socket.socket) -> None:
        with connection:
            request = b""
            while b"\r\n" not in request:
                chunk = connection.recv(4096)
                if not chunk:
                    return
                request += chunk
            late = re.match(rb"POST /late/([0-9.]+)/", request)
            if late is None or self._stopping.wait(float(late.group(1))):
                self._stopping.wait()
                return
            try:
                connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            except OSError:
                pass

    def stop(self) -> None:
        self._stopping.set()
        self._listener.close()
        for connection in self._open:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


@pytest.fixture
def slow_service():
    service = SlowUsageService()
    yield service
    service.stop()


def start_host(case: str, home: Path, validation_url: str) -> subprocess.Popen[str]:
    home.mkdir(parents=True)
    env = {**os.environ, "HOME": str(home), "PYTHONPATH": os.pathsep.join(sys.path),
           "VELMOR_VALIDATION_URL": validation_url, "VELMOR_SERVER_API_KEY": "exit-safety-test-key"}
    return subprocess.Popen([sys.executable, "-c", CHILD, case, str(home)], env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


FATAL = re.compile(r"fatal|segmentation|sanitizer|runtime error|terminate called|core dumped", re.IGNORECASE)


# delay(i): the service's answer delay for run i, None for no answer at all.
@pytest.mark.parametrize("case, delay", [
    ("cleanup", lambda i: None),                       # the shutdown flush gives up on a silent service
    ("startup-flush-in-flight", lambda i: 0.25 + 0.25 * i / RUNS_PER_CASE),  # a short run without cleanup
    ("cleanup", lambda i: 2.0 + 1.5 * i / RUNS_PER_CASE),  # answers 2.0 to 3.5 s late
    ("daemon-write", lambda i: None),                  # a store write on a daemon thread at exit
    ("daemon-write-wide", lambda i: None),             # the same with wide text (escaping threads)
    ("tls-setup-at-exit", lambda i: None),             # the start-up flush in OpenSSL at exit
    ("encrypt-at-exit", lambda i: None),               # the start-up flush in the host's encryption
], ids=["silent-service", "startup-flush-in-flight", "late-answer", "daemon-write", "daemon-write-wide",
        "tls-setup-at-exit", "encrypt-at-exit"])
def test_host_exits_cleanly_while_a_tracker_thread_waits(tmp_path, slow_service, case, delay):
    if case == "tls-setup-at-exit" and not Path(ssl.get_default_verify_paths().openssl_cafile).is_file():
        pytest.skip("no system CA bundle to load (the ca-certificates package)")
    # The exit waits a bounded time (about a second) for a certificate load under way; more
    # children than cores (20 sanitized ones on 2 cores) would stretch each load past that, which
    # is the machine's load, not what the case is about: those run a core's worth at a time.
    wave = max(2, _cores()) if case == "tls-setup-at-exit" else RUNS_PER_CASE
    failures = []
    for first in range(0, RUNS_PER_CASE, wave):
        hosts = {i: start_host(case, tmp_path / f"run-{i}", slow_service.validation_url(delay(i)))
                 for i in range(first, min(first + wave, RUNS_PER_CASE))}
        for i, host in hosts.items():
            out, err = host.communicate(timeout=120)
            if host.returncode != 0 or out != "host done\n" or FATAL.search(err):
                failures.append(f"run {i}: status {host.returncode}, stdout {out!r}, stderr {err[-2000:]!r}")
    assert not failures, "\n".join(failures)


# -- host calls refused once the exit has begun ------------------------------------------------

# The stand-in host with telemetry on, logging at debug level; then (after a script's patches
# of the host's encryption) the host started with the tracker.
EXIT_HOST_SET_UP = textwrap.dedent("""
    import atexit, logging, os, sys, threading, warnings
    from pathlib import Path
    from velmor.core.application import Application
    from velmor.core.config_manager import ConfigManager
    from velmor.core import running_guard
    import velmor.core.payload_crypto as payload_crypto

    config = Path(sys.argv[1]) / "app.ini"
    config.write_text("[Telemetry]\\nenabled = true\\n", encoding="utf-8")
    logging.basicConfig(level=logging.DEBUG, format="%(message)s")
""")
EXIT_HOST_START = textwrap.dedent("""
    app = Application()
    app.add(ConfigManager(app.context, config))
    app.start()
    tracker = running_guard.UsageTracker(app.context)
    app.context.register_component(tracker)
    tracker.initialize()
""")
# A sub-interpreter `sub` that shares this one's state (as the tracker needs) and has loaded the
# tracker.
SUB_INTERPRETER_WITH_TRACKER = textwrap.dedent("""
    try:
        import _interpreters as interpreters
        sub = interpreters.create(interpreters.new_config("legacy"))
    except ImportError:
        import _xxsubinterpreters as interpreters
        try:
            sub = interpreters.create(isolated=False)
        except TypeError:
            sub = interpreters.create()
    assert interpreters.run_string(sub, "import logging; logging.basicConfig(level=logging.DEBUG, "
                                        "format='sub %(message)s'); from velmor.core import running_guard") is None
""")
JOIN_FLUSH = textwrap.dedent("""
    for thread in threading.enumerate():
        if thread.name == "velmor-usage-flush":
            thread.join()
""")
# The encryption counted by thread, or blocked until `release` is set, with `inside` set once
# it is under way.
COUNTED_ENCRYPTION = textwrap.dedent("""
    sealed = []
    seal = payload_crypto.encrypt_payload
    def counting_encrypt_payload(report, api_key):
        sealed.append(threading.current_thread().name)
        return seal(report, api_key)
    payload_crypto.encrypt_payload = counting_encrypt_payload
""")
BLOCKED_ENCRYPTION = textwrap.dedent("""
    told = []
    class Told(logging.Handler):
        def emit(self, record):
            if "under way" in record.getMessage():
                told.append(record.getMessage())
    logging.getLogger().addHandler(Told())
    inside, release = threading.Event(), threading.Event()
    seal = payload_crypto.encrypt_payload
    def blocking_encrypt_payload(report, api_key):
        inside.set()
        release.wait(60)
        return seal(report, api_key)
    payload_crypto.encrypt_payload = blocking_encrypt_payload
""")


def _has_sub_interpreters():
    try:
        import _interpreters  # noqa: F401
    except ImportError:
        try:
            import _xxsubinterpreters  # noqa: F401
        except ImportError:
            return False
    return True


def _run_exit_host(tmp_path, script, *args):
    """Runs `script` (its first argument the host's folder) with the service's port closed: every
    upload fails at once and the rows stay pending."""
    env = {**os.environ, "HOME": str(tmp_path), "PYTHONPATH": os.pathsep.join(sys.path),
           "VELMOR_VALIDATION_URL": "http://127.0.0.1:9/api/validate", "VELMOR_SERVER_API_KEY": "exit-test-key"}
    result = subprocess.run([sys.executable, "-c", script, str(tmp_path), *args], env=env, capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    return result


EXITING = EXIT_HOST_SET_UP + COUNTED_ENCRYPTION + EXIT_HOST_START + JOIN_FLUSH + textwrap.dedent("""
    if sys.argv[2] == "sub-interpreter-ends":
        # A sub-interpreter that has loaded the tracker, ended once this interpreter's exit has
        # begun (as a host's exit handler may end its sub-interpreters): its own exit runs the wait
        # again there, which must leave this interpreter's refusal standing.
""") + textwrap.indent(SUB_INTERPRETER_WITH_TRACKER, "    ") + textwrap.dedent("""
    atexit._run_exitfuncs()   # what the interpreter's exit runs first: the tracker's wait among it
    if sys.argv[2] == "sub-interpreter-ends":
        interpreters.destroy(sub)
    late = threading.Thread(target=tracker._flush, kwargs={"timeout": 1.0, "wait": True}, name="late-flush")
    late.start()
    late.join()
    tracker._flush(timeout=1.0, wait=True)
    print(sealed, [row.get("flushed") for row in tracker._sessions], flush=True)
""")


@pytest.mark.parametrize("meanwhile", ["alone", "sub-interpreter-ends"])
def test_once_the_exit_has_begun_only_the_exiting_thread_encrypts(tmp_path, meanwhile):
    if meanwhile == "sub-interpreter-ends" and not _has_sub_interpreters():
        pytest.skip("this interpreter has no module to run sub-interpreters with")
    result = _run_exit_host(tmp_path, EXITING, meanwhile)
    assert result.stdout == "['velmor-usage-flush', 'MainThread'] [False]\n", result.stderr[-3000:]
    assert "Usage flush left for the next run: the host is exiting" in result.stderr


# A process forked while the start-up flush is inside the host's encryption: the child has no
# such thread, so its exit has nothing to wait for; the parent's exit waits its bounded time
# for the flush and says that it went on without it.
FORKED = EXIT_HOST_SET_UP + BLOCKED_ENCRYPTION + EXIT_HOST_START + textwrap.dedent("""
    assert inside.wait(60)
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with other threads running
    child = os.fork()
    if child == 0:
        atexit._run_exitfuncs()
        os.write(1, f"child {told}\\n".encode())
        os._exit(0)
    os.waitpid(child, 0)
    atexit._run_exitfuncs()
    release.set()
""") + JOIN_FLUSH + 'print("parent", told, flush=True)\n'


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this platform")
def test_a_forked_child_does_not_wait_for_the_parents_host_calls(tmp_path):
    result = _run_exit_host(tmp_path, FORKED)
    assert result.stdout == ("child []\n"
                             "parent ['Exit went on with 1 tracker calls into the host under way']\n"), result.stderr[-3000:]


# A process forked by an atexit callback that runs after the exit's wait (one registered before
# the module is loaded): the child goes on with that exit, so a thread it starts is refused the
# host's encryption as in the parent, rather than being ended inside it.
FORKED_IN_EXIT = textwrap.dedent("""
    import atexit, os, threading
    def fork_in_exit():
        child = os.fork()
        if child == 0:
            flush = threading.Thread(target=tracker._flush, args=(0.1,), daemon=True)
            flush.start()
            flush.join(60)
            os.write(1, f"child {[m for m in told if 'exiting' in m]}\\n".encode())
            os._exit(0)
        os.waitpid(child, 0)
    atexit.register(fork_in_exit)
""") + EXIT_HOST_SET_UP + textwrap.dedent("""
    told = []
    class Told(logging.Handler):
        def emit(self, record):
            told.append(record.getMessage())
    logging.getLogger().addHandler(Told())
""") + EXIT_HOST_START + JOIN_FLUSH


@pytest.mark.skipif(not hasattr(os, "fork") or sys.version_info >= (3, 12),
                    reason="no fork on this platform, or none in atexit callbacks")
def test_a_child_forked_during_the_exit_refuses_host_calls_to_its_other_threads(tmp_path):
    result = _run_exit_host(tmp_path, FORKED_IN_EXIT)
    assert result.stdout == "child ['Usage flush left for the next run: the host is exiting']\n", result.stderr[-3000:]


# A sub-interpreter that loaded the module ends while the main interpreter's start-up flush is
# inside the host's encryption: that flush is not one of the ending interpreter's threads, so
# its exit has nothing to wait for and nothing to report; the main interpreter's exit still
# waits for it.
SUB_INTERPRETER = (EXIT_HOST_SET_UP + BLOCKED_ENCRYPTION + EXIT_HOST_START + "assert inside.wait(60)\n"
                   + SUB_INTERPRETER_WITH_TRACKER + textwrap.dedent("""
    interpreters.destroy(sub)
    atexit._run_exitfuncs()
    release.set()
""") + JOIN_FLUSH + 'print("main", told, flush=True)\n')


@pytest.mark.skipif(not _has_sub_interpreters(), reason="this interpreter has no module to run sub-interpreters with")
def test_an_ending_sub_interpreter_does_not_wait_for_the_main_interpreters_host_calls(tmp_path):
    result = _run_exit_host(tmp_path, SUB_INTERPRETER)
    assert "sub Exit went on" not in result.stderr, result.stderr[-3000:]
    assert result.stdout == "main ['Exit went on with 1 tracker calls into the host under way']\n", result.stderr[-3000:]


def _cores():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)


# -- another process holding the store's lock and stopped -------------------------------------

PEER = textwrap.dedent("""
    import fcntl, os, signal, sys
    fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT, 0o666)
    fcntl.flock(fd, fcntl.LOCK_EX)
    print("locked", flush=True)
    os.kill(os.getpid(), signal.SIGSTOP)
""")


@pytest.fixture
def stopped_peer_holding(tmp_path):
    """Starts a process that takes the exclusive lock on the given file and stops itself."""
    peers = []

    def start(path: Path) -> None:
        peer = subprocess.Popen([sys.executable, "-c", PEER, str(path)], stdout=subprocess.PIPE, text=True)
        peers.append(peer)
        assert peer.stdout.readline() == "locked\n"

    yield start
    for peer in peers:
        peer.kill()
        peer.wait()


def test_a_stopped_peer_holding_the_store_lock_never_holds_up_the_host(make_app, rg_home, stopped_peer_holding,
                                                                       caplog):
    tracker = make_app(telemetry=False, tracker=True).tracker
    store = rg_home._SESSIONS_FILE
    store.parent.mkdir(parents=True)
    earlier = '{"session_id":"earlier","started_at":"","ended_at":"","duration_s":0,"flushed":true}\n'
    store.write_text(earlier, encoding="utf-8")
    stopped_peer_holding(store.with_name("sessions.tmp"))
    caplog.set_level("DEBUG", logger=rg_home.__name__)

    started = time.monotonic()
    assert tracker.initialize() is True
    tracker.cleanup()
    elapsed = time.monotonic() - started

    # Each of the two writes gives up after its bounded wait (about a second); an unbounded
    # wait would never return while the peer is stopped.
    assert elapsed < 10
    assert store.read_text(encoding="utf-8") == earlier
    failures = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Could not persist usage store")]
    assert len(failures) == 2 and all("Errno" in message for message in failures), failures


# -- re-entrant hosts under a raised recursion limit ------------------------------------------

REENTRANT = textwrap.dedent("""
    import logging, sys
    from velmor.core.application import Application
    from velmor.core import running_guard

    class ReentrantConfig:
        name = "config_manager"
        def get_value(self, section, key, default=None):
            return tracker._reload_flags()   # calls get_value again, without end

    logging.basicConfig(level=logging.ERROR, format="%(message)s|%(exc_info)s")
    sys.setrecursionlimit(200000)
    app = Application()
    app.context.register_component(ReentrantConfig())
    tracker = running_guard.UsageTracker(app.context)
    print(tracker.initialize(), flush=True)
    try:
        tracker._reload_flags()
    except RecursionError as error:
        print("RecursionError", error, flush=True)
""")


def test_a_reentrant_host_gets_recursion_error_not_a_crash(tmp_path):
    env = {**os.environ, "HOME": str(tmp_path), "PYTHONPATH": os.pathsep.join(sys.path)}
    result = subprocess.run([sys.executable, "-c", REENTRANT], env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.splitlines() == ["True", "RecursionError maximum recursion depth exceeded"]
    assert "UsageTracker initialize failed; continuing without telemetry" in result.stderr
    assert "RecursionError" in result.stderr
