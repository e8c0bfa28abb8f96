"""Which entry points have landed: a placeholder raises NotImplementedError where a built entry
point rejects nine arguments with TypeError."""

import pytest


def not_built(rg, *names):
    tracker = rg.UsageTracker(None)
    missing = []
    for name in names:
        target = getattr(rg, name, None) or getattr(tracker, name)
        try:
            target(*[0] * 9)
        except NotImplementedError:
            missing.append(name)
        except TypeError:
            pass
    return missing


def require(rg, *names):
    missing = not_built(rg, *names)
    if missing:
        pytest.skip(f"not built yet: {', '.join(missing)}")
