"""The stand-in host's component framework, into which the native module is dropped as running_guard."""
