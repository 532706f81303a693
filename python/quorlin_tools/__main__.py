"""``python -m quorlin_tools``: the same as the ``quorlin`` command."""

import sys

from .cli import main

sys.exit(main())
