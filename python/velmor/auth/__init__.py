"""Account services of the stand-in host: server settings, machine identity, stored token, plans."""
