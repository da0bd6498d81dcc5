"""``python -m vusk_tolvane_nimbat_async`` and the ``nimbat`` script: the command line."""

from .cli import main

__all__ = ["main"]

if __name__ == "__main__":
    raise SystemExit(main())
