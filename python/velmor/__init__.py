"""Stand-in Velmor host: the pieces of the desktop application the usage tracker talks to."""
