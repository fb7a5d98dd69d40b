"""``python -m duziv_tools`` runs the ``oxa`` command line."""
import sys

from duziv_tools.cli import main

if __name__ == "__main__":
    sys.exit(main())
