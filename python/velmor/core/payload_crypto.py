"""Payload encryption for uploads: AES-256-GCM with a key derived from the server API key.

The envelope is a JSON-able mapping:
    {"version": 1, "algorithm": "AES-256-GCM", "nonce": <base64>, "ciphertext": <base64>}
The key is HKDF-SHA256 of the API key (UTF-8); every envelope has a fresh random 96-bit nonce, and
the version and algorithm are bound to the ciphertext as associated data. The plaintext is the
report as compact, ASCII-only JSON.
"""

from __future__ import annotations

import base64
import binascii
import json
import os
from collections.abc import Mapping
from typing import Any

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

ENVELOPE_VERSION = 1
ALGORITHM = "AES-256-GCM"
_NONCE_BYTES = 12
_KEY_BYTES = 32
_HKDF_INFO = b"velmor usage payload key v1"


class PayloadError(ValueError):
    """An envelope that cannot be opened: malformed, tampered with, or sealed with another key."""


def encrypt_payload(report: Any, api_key: str) -> dict[str, Any]:
    """Seal `report` (any JSON-able value) into an envelope for `api_key`."""
    plaintext = json.dumps(report, separators=(",", ":"), allow_nan=False).encode("ascii")
    nonce = os.urandom(_NONCE_BYTES)
    ciphertext = AESGCM(_derive_key(api_key)).encrypt(nonce, plaintext, _associated_data())
    return {
        "version": ENVELOPE_VERSION,
        "algorithm": ALGORITHM,
        "nonce": base64.b64encode(nonce).decode("ascii"),
        "ciphertext": base64.b64encode(ciphertext).decode("ascii"),
    }


def decrypt_payload(envelope: Any, api_key: str) -> Any:
    """Open an envelope sealed by encrypt_payload with the same key; PayloadError for anything else."""
    if not isinstance(envelope, Mapping):
        raise PayloadError("the envelope is not a mapping")
    version = envelope.get("version")
    if type(version) is not int or version != ENVELOPE_VERSION:
        raise PayloadError(f"unsupported envelope version {version!r}")
    if envelope.get("algorithm") != ALGORITHM:
        raise PayloadError("unsupported envelope algorithm")
    nonce = _decode_field(envelope, "nonce")
    if len(nonce) != _NONCE_BYTES:
        raise PayloadError("the nonce must be 12 bytes")
    ciphertext = _decode_field(envelope, "ciphertext")
    try:
        plaintext = AESGCM(_derive_key(api_key)).decrypt(nonce, ciphertext, _associated_data())
    except InvalidTag:
        raise PayloadError("the envelope failed authentication (wrong key or altered data)") from None
    try:
        return json.loads(plaintext.decode("ascii"))
    except (UnicodeDecodeError, ValueError) as error:
        raise PayloadError("the decrypted payload is not JSON") from error


# The 256-bit AES key for an API key; an empty or non-text key is refused.
def _derive_key(api_key: str) -> bytes:
    if not isinstance(api_key, str):
        raise TypeError("the API key must be text")
    if not api_key:
        raise ValueError("the API key is empty")
    hkdf = HKDF(algorithm=hashes.SHA256(), length=_KEY_BYTES, salt=None, info=_HKDF_INFO)
    return hkdf.derive(api_key.encode("utf-8"))


def _associated_data() -> bytes:
    return f"velmor-usage/{ENVELOPE_VERSION}/{ALGORITHM}".encode("ascii")


# The bytes of one base64 field of the envelope (strict alphabet, padding required).
def _decode_field(envelope: Mapping[str, Any], name: str) -> bytes:
    text = envelope.get(name)
    if not isinstance(text, str):
        raise PayloadError(f"the envelope's {name} is not text")
    try:
        return base64.b64decode(text.encode("ascii"), validate=True)
    except (UnicodeEncodeError, binascii.Error):
        raise PayloadError(f"the envelope's {name} is not base64") from None
