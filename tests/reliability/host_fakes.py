"""Controllable host services for the reliability checks: the account, version, address and
encryption modules the tracker looks up at each use, and a loopback usage service that can be
slow or refuse. The envelope is the report itself wrapped in a mapping, so the service can
record exactly which row states it accepted."""

import contextlib
import http.server
import json
import subprocess
import sys
import threading
import time
import types

API_KEY = "reliability-key"

HOST_MODULES = ("velmor.auth", "velmor.auth.validator", "velmor.auth.storage", "velmor.auth.plans",
                "velmor.utils", "velmor.utils.package_info", "velmor.core.payload_crypto")


class Token:
    token_id = "  tok-123  "
    token_type = "pro"


def encrypt_payload(report, api_key):
    """Stand-in for the host's encryption: carries the report through unchanged."""
    return {"envelope": 1, "report": report}


def failing_encrypt_payload(report, api_key):
    raise RuntimeError("encryption unavailable")


@contextlib.contextmanager
def host_services(url, key=API_KEY, encrypt=encrypt_payload):
    """Install the host service modules pointing at `url`; the previous modules come back after."""
    modules = {name: types.ModuleType(name) for name in HOST_MODULES}
    validator = modules["velmor.auth.validator"]
    validator._DEFAULT_VALIDATION_URL = url
    validator._SERVER_API_KEY = key
    validator._get_machine_id = lambda: "machine-" + "m" * 200
    modules["velmor.auth.storage"].load_token = Token
    modules["velmor.auth.plans"].plan_label = lambda token_type: f"Plan {token_type}"
    modules["velmor.utils.package_info"].get_version = lambda: "9.9.9"
    modules["velmor.core.payload_crypto"].encrypt_payload = encrypt
    with host_modules_as(modules):
        yield validator


@contextlib.contextmanager
def host_modules_as(modules):
    """sys.modules[name] = modules[name] for each host service module during the block (None makes
    its import fail); the previous entries come back after it."""
    saved = {name: sys.modules.get(name) for name in HOST_MODULES}
    sys.modules.update(modules)
    try:
        yield
    finally:
        for name, module in saved.items():
            if module is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = module


class UsageService:
    """A loopback HTTP service for POST /api/usage. `status` is the answer (500 under the path
    prefix /refuse); `delay` seconds pass before it. Accepted reports are kept in `accepted`, in
    the order they were answered."""

    def __init__(self, status=200, delay=0.0, keep=True):
        self.status = status
        self.delay = delay
        self.keep = keep
        self.accepted = []
        self.requests = 0
        self._lock = threading.Lock()
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), self._handler_class())
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, name="usage-service", daemon=True)

    @property
    def validation_url(self):
        host, port = self._server.server_address
        return f"http://{host}:{port}/api/validate"

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=10)

    def accepted_rows(self):
        """session_id -> the last entry of that row the service accepted."""
        with self._lock:
            latest = {}
            for report in self.accepted:
                for entry in report["sessions"]:
                    latest[entry["session_id"]] = entry
            return latest

    def _handle(self, path, body, key):
        time.sleep(self.delay)
        with self._lock:
            self.requests += 1
            status = 500 if path.startswith("/refuse") else self.status
            if status == 200 and key == API_KEY:
                if self.keep:
                    self.accepted.append(json.loads(body)["report"])
            elif status == 200:
                status = 403
        return status

    def _handler_class(self):
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                status = service._handle(self.path, body, self.headers.get("X-Server-Api-Key"))
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        return Handler


class ServiceProcess:
    """A UsageService (keeping nothing) in a child process, so that measuring the heap of this
    process sees the tracker's allocations alone. Ends when this side closes its stdin."""

    def __enter__(self):
        self._child = subprocess.Popen([sys.executable, __file__], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       text=True)
        self.validation_url = self._child.stdout.readline().strip()
        assert self.validation_url.startswith("http://"), "loopback service did not start"
        return self

    def __exit__(self, *exc):
        self._child.stdin.close()
        self._child.wait(timeout=30)


def _serve_until_stdin_closes():
    with UsageService(keep=False) as service:
        print(service.validation_url, flush=True)
        sys.stdin.read()


if __name__ == "__main__":
    _serve_until_stdin_closes()
