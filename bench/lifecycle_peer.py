"""The peer of the benchmark: a straightforward standard-library Python tracker doing the same
start-up and shutdown work as the native UsageTracker (store load and write, stale marking, the
session row, panel capture, the flushes through urllib and the host's encryption)."""

from __future__ import annotations

import datetime
import json
import logging
import os
import platform
import re
import threading
import urllib.request
import uuid
from pathlib import Path

from velmor.core.base_component import ApplicationComponent, ComponentState

log = logging.getLogger("bench.lifecycle_peer")

USAGE_DIR = Path.home() / ".velmor" / "usage"
SESSIONS_FILE = USAGE_DIR / "sessions.jsonl"
MAX_STORED = 200
MAX_LOG_CHARS = 48000
PATH_RE = re.compile(r"""(?:[A-Za-z]:\\|\\\\|/)(?:[^\s'\"<>|]+[/\\])+[^\s'\"<>|]+""")
EMAIL_RE = re.compile(r"""\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b""")
TOKENISH_RE = re.compile(r"""\b[A-Za-z0-9]{4}(?:-[A-Za-z0-9]{4}){2,}\b""")


def utcnow_iso() -> str:
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).isoformat()


def duration_s(started_at: str, ended_at: str) -> int:
    try:
        delta = datetime.datetime.fromisoformat(ended_at) - datetime.datetime.fromisoformat(started_at)
    except (TypeError, ValueError):
        return 0
    return max(0, int(delta.total_seconds()))


def sanitize(text: str) -> str:
    text = TOKENISH_RE.sub("<token>", EMAIL_RE.sub("<email>", PATH_RE.sub("<path>", text)))
    return text[-MAX_LOG_CHARS:]


def guarded(read, fallback):
    try:
        return read()
    except Exception:
        return fallback


def token_fields() -> tuple[str, str]:
    def read():
        from velmor.auth.plans import plan_label
        from velmor.auth.storage import load_token

        token = load_token()
        token_id = (token.token_id or "").strip()
        return token_id, (plan_label(token.token_type) if token_id else "free") or "free"

    return guarded(read, ("", "free"))


def app_version() -> str:
    from velmor.utils.package_info import get_version

    return str(get_version())[:64]


def local_tz_offset() -> str:
    offset = datetime.datetime.now().astimezone().utcoffset()
    if not offset:
        return "UTC"
    minutes = int(offset.total_seconds()) // 60
    sign = "+" if minutes >= 0 else "-"
    return f"{sign}{abs(minutes) // 60:02d}:{abs(minutes) % 60:02d}"


class PeerTracker(ApplicationComponent):
    def __init__(self, app_context):
        super().__init__("running_guard", app_context)
        self.dependencies = ["config_manager"]
        self._enabled = True
        self._lock = threading.Lock()
        self._sessions: list[dict] = []
        self._current_id = ""
        self._flush_lock = threading.Lock()

    def initialize(self) -> bool:
        try:
            self._reload_flags()
            USAGE_DIR.mkdir(parents=True, exist_ok=True)
            self._load_store()
            for row in self._sessions:
                if not row.get("ended_at") and not row.get("stale"):
                    row.update(ended_cleanly=False, duration_s=0, stale=True, flushed=False)
            self._current_id = str(uuid.uuid4())
            self._sessions.append({"session_id": self._current_id, "started_at": utcnow_iso(), "ended_at": "",
                                   "duration_s": 0, "ended_cleanly": False, "flushed": False})
            with self._lock:
                self._persist_unlocked()
            if self._enabled:
                threading.Thread(target=self._flush, kwargs={"timeout": 3.0, "wait": False},
                                 name="peer-usage-flush", daemon=True).start()
        except Exception:
            log.exception("initialize failed")
        self.set_state(ComponentState.INITIALIZED)
        return True

    def cleanup(self) -> None:
        try:
            self._reload_flags()
            with self._flush_lock:
                pass
            ended_at = utcnow_iso()
            with self._lock:
                row = next((r for r in reversed(self._sessions) if r.get("session_id") == self._current_id), None)
                if row is not None:
                    row.update(ended_at=ended_at, ended_cleanly=True,
                               duration_s=duration_s(row.get("started_at") or "", ended_at), flushed=False,
                               log_text=self._capture_logs())
                self._persist_unlocked()
            if self._enabled:
                self._flush(timeout=2.0, wait=True)
        except Exception:
            log.debug("cleanup failed", exc_info=True)

    def _reload_flags(self) -> None:
        config = self.app_context.get_component("config_manager") if self.app_context else None
        if config is not None:
            self._enabled = bool(config.get_value("Telemetry", "enabled", True))

    def _load_store(self) -> None:
        self._sessions = []
        try:
            text = SESSIONS_FILE.read_text(encoding="utf-8")
        except FileNotFoundError:
            return
        for line in text.splitlines():
            try:
                row = json.loads(line)
            except ValueError:
                continue
            if isinstance(row, dict):
                self._sessions.append(row)
        self._sessions = self._sessions[-MAX_STORED:]

    def _persist_unlocked(self) -> None:
        self._sessions = self._sessions[-MAX_STORED:]
        temporary = SESSIONS_FILE.with_suffix(".tmp")
        temporary.write_text("".join(json.dumps(r, separators=(",", ":")) + "\n" for r in self._sessions),
                             encoding="utf-8")
        os.replace(temporary, SESSIONS_FILE)

    def _capture_logs(self) -> str:
        logger = self.app_context.get_component("logger")
        records = logger.get_recent_logs(count=1000) or []
        lines = []
        for record in list(records)[-400:]:
            when = datetime.datetime.fromtimestamp(record.get("timestamp") or 0).strftime("%H:%M:%S")
            lines.append(f"{when} {record.get('level')} {record.get('message')}")
        return sanitize("\n".join(lines))

    def _flush(self, timeout: float = 3.0, wait: bool = False) -> None:
        if not self._flush_lock.acquire(blocking=wait):
            return
        try:
            with self._lock:
                snapshot = [dict(r) for r in self._sessions if not r.get("flushed")]
            if not snapshot:
                return
            from velmor.auth import validator
            from velmor.core.payload_crypto import encrypt_payload

            url = validator._DEFAULT_VALIDATION_URL.strip().replace("/api/validate", "/api/usage")
            key = validator._SERVER_API_KEY or ""
            if not url or not key:
                return
            token_id, plan = token_fields()
            sessions = [self._entry(r) for r in snapshot]
            report = {
                "machine_id": guarded(lambda: validator._get_machine_id()[:128], ""), "token_id": token_id,
                "plan": plan, "app_version": guarded(app_version, ""),
                "os": f"{platform.system()} {platform.release()}".strip()[:64], "tz": local_tz_offset(),
                "sessions": sessions,
            }
            body = json.dumps(encrypt_payload(report, key)).encode("utf-8")
            request = urllib.request.Request(url, data=body, method="POST", headers={
                "Content-Type": "application/json", "X-Server-Api-Key": key})
            with urllib.request.urlopen(request, timeout=timeout) as response:
                status = response.status
            if status != 200:
                log.debug("Usage flush HTTP %s", status)
                return
            sent = {r.get("session_id") for r in snapshot}
            with self._lock:
                for row in self._sessions:
                    if row.get("session_id") in sent:
                        row["flushed"] = True
                self._persist_unlocked()
        except Exception:
            log.debug("Usage flush failed", exc_info=True)
        finally:
            self._flush_lock.release()

    @staticmethod
    def _entry(row: dict) -> dict:
        entry = {"session_id": row.get("session_id", ""), "started_at": row.get("started_at", ""),
                 "ended_at": row.get("ended_at", ""), "duration_s": int(row.get("duration_s") or 0),
                 "ended_cleanly": bool(row.get("ended_cleanly"))}
        text = row.get("log_text") or ""
        if text:
            entry["log_text"] = str(text)[:MAX_LOG_CHARS]
        return entry
