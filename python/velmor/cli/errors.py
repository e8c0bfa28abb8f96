"""The one error kind the commands report as a single line on stderr."""


class CommandError(Exception):
    """A failure the user can act on (a home that cannot be written, a port that cannot be bound)."""
