"""Stand-in servers the host talks to, for the demo and the end-to-end tests."""
