import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("QUORLIN_BUILD_DIR", os.path.join(ROOT, "build", "release"))
if BUILD_DIR not in sys.path:
    sys.path.insert(0, BUILD_DIR)
PYTHON_DIR = os.path.join(ROOT, "python")
if PYTHON_DIR not in sys.path:
    sys.path.insert(0, PYTHON_DIR)
