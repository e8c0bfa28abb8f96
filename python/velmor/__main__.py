"""`python -m velmor`: the stand-in host's command line (the demo run and the usage store inspector)."""

from velmor.cli.main import main

if __name__ == "__main__":
    raise SystemExit(main())
