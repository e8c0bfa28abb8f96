"""Command-line tools of the stand-in host: the demo host run and the usage store inspector."""
