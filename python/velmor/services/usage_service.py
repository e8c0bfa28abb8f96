"""A stand-in usage service: a real HTTP server on loopback that receives usage reports.

POST /api/usage with the header "X-Server-Api-Key" and an encrypted envelope as its JSON body.
The service checks the key in constant time (401), decrypts the envelope (400), checks the
report (400) and keeps it (200); other paths get 404. Everything it received is kept in memory,
and accepted reports also go to a JSON-lines file when one is given.

Knobs for tests and the demo, settable at any time: `forced_status` (answer this status whatever
the checks said, with `redirect_location` as its Location header when set), `delay_s` (wait
before answering), and `mode`: answer normally, hang (read the request, never answer), or drip
(send the response a byte at a time, `drip_interval_s` apart).

The API key is never logged and never kept with the received headers.
"""

from __future__ import annotations

import dataclasses
import datetime
import enum
import hmac
import json
import logging
import socket
import threading
import time
import urllib.parse
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from types import TracebackType
from typing import Any

from velmor.core.payload_crypto import decrypt_payload
from velmor.services.report_check import report_problems

# Outside the "velmor" logger tree: the service stands for a remote server, so its messages
# must not land in the host's logging panel.
log = logging.getLogger("velmor_usage_service")

USAGE_PATH = "/api/usage"
VALIDATION_PATH = "/api/validate"
API_KEY_HEADER = "X-Server-Api-Key"
REDACTED = "<redacted>"
_MAX_BODY_BYTES = 64 * 1024 * 1024
_POLL_INTERVAL_S = 0.05


class Mode(enum.Enum):
    ANSWER = "answer"
    HANG = "hang"
    DRIP = "drip"


@dataclasses.dataclass
class ReceivedRequest:
    """One POST as the service saw it."""

    path: str
    headers: list[tuple[str, str]]  # in the order received; the API key's value is REDACTED
    client: str  # the client's network address, as a real service would capture it
    api_key_ok: bool
    verdict: int  # the status the service's checks gave
    problems: list[str]
    report: Any = None  # the decrypted report, when decryption succeeded
    status: int | None = None  # the status answered; None while (or when never) answered


class UsageService:
    """The stand-in service on 127.0.0.1; start() binds a free port unless one is given."""

    def __init__(self, api_key: str, *, port: int = 0, store_path: str | Path | None = None) -> None:
        if not isinstance(api_key, str) or not api_key:
            raise ValueError("the service needs a non-empty API key")
        self._api_key = api_key
        self._port = port
        self.store_path = Path(store_path) if store_path is not None else None
        self.forced_status: int | None = None
        self.redirect_location: str | None = None
        self.delay_s = 0.0
        self.mode = Mode.ANSWER
        self.drip_interval_s = 0.5
        self._changed = threading.Condition()
        self._requests: list[ReceivedRequest] = []
        self._reports: list[Any] = []
        self._connections: dict[socket.socket, threading.Thread] = {}
        self._stopping = threading.Event()
        self._server: _Server | None = None
        self._serve_thread: threading.Thread | None = None

    @property
    def api_key(self) -> str:
        return self._api_key

    @property
    def port(self) -> int:
        """The port the running service listens on."""
        if self._server is None:
            raise RuntimeError("the usage service is not running")
        return int(self._server.server_address[1])

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def usage_url(self) -> str:
        return self.base_url + USAGE_PATH

    @property
    def validation_url(self) -> str:
        """The validation address a host is configured with; the tracker derives usage_url from it."""
        return self.base_url + VALIDATION_PATH

    @property
    def requests(self) -> list[ReceivedRequest]:
        """Copies of the list of requests received so far, oldest first."""
        with self._changed:
            return list(self._requests)

    @property
    def reports(self) -> list[Any]:
        """The accepted (decrypted, valid, answered 200) reports, oldest first."""
        with self._changed:
            return list(self._reports)

    def start(self) -> UsageService:
        if self._server is not None or self._stopping.is_set():
            raise RuntimeError("a usage service starts once")
        self._server = _Server(("127.0.0.1", self._port), self)
        self._serve_thread = threading.Thread(
            target=self._server.serve_forever, kwargs={"poll_interval": _POLL_INTERVAL_S},
            name="velmor-usage-service", daemon=True)
        self._serve_thread.start()
        log.info("Usage service listening on %s", self.base_url)
        return self

    def stop(self, timeout: float = 2.0) -> None:
        """Stop listening, release every waiting or hanging exchange and join the threads, within
        about `timeout` seconds; a handler still running after that is left to end as a daemon.
        """
        server = self._server
        if server is None:
            return
        self._stopping.set()
        server.shutdown()
        server.server_close()
        with self._changed:
            connections = dict(self._connections)
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        deadline = time.monotonic() + timeout
        assert self._serve_thread is not None, "a started service has a serving thread"
        for thread in [self._serve_thread, *connections.values()]:
            thread.join(max(0.0, deadline - time.monotonic()))
        self._server = None
        log.info("Usage service stopped")

    def __enter__(self) -> UsageService:
        return self.start()

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.stop()

    def wait_for_requests(self, count: int, timeout: float) -> bool:
        """Wait until at least `count` requests arrived; False when `timeout` passed first."""
        with self._changed:
            return self._changed.wait_for(lambda: len(self._requests) >= count, timeout)

    def wait_for_reports(self, count: int, timeout: float) -> bool:
        """Wait until at least `count` reports were accepted; False when `timeout` passed first."""
        with self._changed:
            return self._changed.wait_for(lambda: len(self._reports) >= count, timeout)

    def _track(self, connection: socket.socket) -> None:
        with self._changed:
            self._connections[connection] = threading.current_thread()

    def _untrack(self, connection: socket.socket) -> None:
        with self._changed:
            self._connections.pop(connection, None)

    # One POST: read it whole, judge it, record it, then answer as the knobs say.
    def _serve_post(self, handler: _Handler) -> None:
        body = _read_body(handler)
        provided = handler.headers.get(API_KEY_HEADER)
        # Header text arrives as Latin-1; its bytes are the bytes that were sent.
        key_ok = provided is not None and hmac.compare_digest(
            provided.encode("latin-1", "replace"), self._api_key.encode("utf-8"))
        request = ReceivedRequest(
            path=handler.path,
            headers=[(name, REDACTED if name.lower() == API_KEY_HEADER.lower() else value)
                     for name, value in handler.headers.items()],
            client=handler.client_address[0],
            api_key_ok=key_ok,
            verdict=HTTPStatus.OK,
            problems=[],
        )
        self._judge(request, body)
        with self._changed:
            self._requests.append(request)
            self._changed.notify_all()
        if request.verdict != HTTPStatus.OK:
            log.debug("Usage request refused with %s: %s", request.verdict, "; ".join(request.problems))

        status = self.forced_status if self.forced_status is not None else request.verdict
        if self.delay_s > 0 and self._stopping.wait(self.delay_s):
            return
        if self.mode is Mode.HANG:
            self._stopping.wait()
            return
        answer = self._answer_bytes(status, request.problems)
        if self.mode is Mode.DRIP:
            self._drip(handler, request, status, answer)
            return
        if status == HTTPStatus.OK and request.verdict == HTTPStatus.OK:
            self._keep(request)
        self._write_last(handler, request, status, answer)
        log.debug("Usage service %s POST %s -> %s", request.client, request.path, status)

    # Fill in the verdict, the problems and (when it decrypts) the report of one request.
    def _judge(self, request: ReceivedRequest, body: bytes | None) -> None:
        if urllib.parse.urlsplit(request.path).path != USAGE_PATH:
            request.verdict, request.problems = HTTPStatus.NOT_FOUND, ["no such path"]
            return
        if body is None:
            request.verdict, request.problems = HTTPStatus.BAD_REQUEST, ["missing, invalid or too large body length"]
            return
        if not request.api_key_ok:
            request.verdict, request.problems = HTTPStatus.UNAUTHORIZED, ["missing or wrong API key"]
            return
        try:
            request.report = decrypt_payload(json.loads(body), self._api_key)
        except ValueError as error:  # bad JSON, bad envelope, failed authentication
            request.verdict, request.problems = HTTPStatus.BAD_REQUEST, [f"envelope: {error}"]
            return
        problems = report_problems(request.report)
        if problems:
            request.verdict, request.problems = HTTPStatus.BAD_REQUEST, problems

    def _keep(self, request: ReceivedRequest) -> None:
        with self._changed:
            if self.store_path is not None:
                line = {"received_at": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
                        "client": request.client, "report": request.report}
                self.store_path.parent.mkdir(parents=True, exist_ok=True)
                with self.store_path.open("a", encoding="utf-8") as out:
                    out.write(json.dumps(line, separators=(",", ":")) + "\n")
            self._reports.append(request.report)
            self._changed.notify_all()

    # The whole answer: status line, headers and a small JSON body.
    def _answer_bytes(self, status: int, problems: list[str]) -> bytes:
        body = json.dumps({"status": status, "problems": problems}).encode("ascii")
        lines = [f"HTTP/1.0 {status} {_reason_phrase(status)}", f"Server: {_Handler.server_version}",
                 "Content-Type: application/json", f"Content-Length: {len(body)}"]
        if self.forced_status is not None and self.redirect_location:
            lines.append(f"Location: {self.redirect_location}")
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body

    # Send the answer's last bytes; the request shows its status from just before they go out,
    # so a client that has the answer always finds it recorded.
    def _write_last(self, handler: _Handler, request: ReceivedRequest, status: int, data: bytes) -> None:
        with self._changed:
            request.status = status
            self._changed.notify_all()
        try:
            handler.wfile.write(data)
        except OSError:
            request.status = None

    # The answer a byte at a time, drip_interval_s apart, until it is out or the service stops.
    def _drip(self, handler: _Handler, request: ReceivedRequest, status: int, answer: bytes) -> None:
        for index in range(len(answer) - 1):
            try:
                handler.wfile.write(answer[index:index + 1])
            except OSError:
                return
            if self._stopping.wait(self.drip_interval_s):
                return
        self._write_last(handler, request, status, answer[-1:])


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def __init__(self, address: tuple[str, int], service: UsageService) -> None:
        self.service = service
        super().__init__(address, _Handler)

    def handle_error(self, request: Any, client_address: Any) -> None:
        """A client that went away mid-exchange is routine here: note it, print nothing."""
        log.debug("Usage service exchange with %s ended with an error", client_address, exc_info=True)


class _Handler(BaseHTTPRequestHandler):
    server: _Server
    protocol_version = "HTTP/1.0"
    server_version = "VelmorUsageStandIn/1.0"
    timeout = 10.0  # a silent client cannot hold a handler thread for long

    def setup(self) -> None:
        super().setup()
        self.server.service._track(self.connection)

    def finish(self) -> None:
        try:
            super().finish()
        finally:
            self.server.service._untrack(self.connection)

    def do_POST(self) -> None:
        self.server.service._serve_post(self)

    def log_message(self, format: str, *args: Any) -> None:
        """The standard request lines (request line and status, never headers) go to the debug log."""
        log.debug("%s " + format, self.address_string(), *args)


# The request body by its Content-Length; None when the length is missing, invalid, too large
# or the client sent less than it announced.
def _read_body(handler: _Handler) -> bytes | None:
    try:
        length = int(handler.headers.get("Content-Length", ""))
    except ValueError:
        return None
    if length < 0 or length > _MAX_BODY_BYTES:
        return None
    body = handler.rfile.read(length)
    return body if len(body) == length else None


def _reason_phrase(status: int) -> str:
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return ""
