"""Display labels of the account plans."""

from __future__ import annotations

from typing import Any

_PLAN_LABELS = {
    "free": "Free",
    "trial": "Trial",
    "pro": "Pro",
    "team": "Team",
    "enterprise": "Enterprise",
}


def plan_label(token_type: Any) -> str:
    """The label of a plan type (any case, surrounding spaces ignored); "" for an unknown type."""
    if not isinstance(token_type, str):
        return ""
    return _PLAN_LABELS.get(token_type.strip().lower(), "")
