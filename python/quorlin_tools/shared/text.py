"""Text helpers shared by the terminal summary and the page, and the reading of large JSON texts."""

from __future__ import annotations

import json
import re
from typing import Any, Dict, List, Tuple, Union

_CONTROL = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f]")
_CONTROL_OR_LINE_FEED = re.compile("[\x00-\x1f\x7f-\x9f]")


def _escape(match: "re.Match[str]") -> str:
    return "\\x%02x" % ord(match.group())


def printable(text: str) -> str:
    """``text`` with every control character but the line feed escaped (``\\x1b``): what a message
    shows of names and values taken from a file can neither move the cursor nor recolour the terminal."""
    return _CONTROL.sub(_escape, text)


def one_line(text: str) -> str:
    """``text`` on one line: every control character escaped, the line feed too."""
    return _CONTROL_OR_LINE_FEED.sub(_escape, text)

#: From this size on a JSON text is read so that Ctrl-C is answered while it is read.
LARGE_JSON = 8 << 20


def _members(pairs: List[Tuple[str, Any]]) -> Dict[str, Any]:
    return dict(pairs)


def loads_answering_signals(text: Union[str, bytes]) -> Any:
    """``json.loads(text)``; a large text is read with a Python hook after each object, where the
    interpreter runs pending signal handlers, so Ctrl-C ends even the reading of a 500 MB report within a
    fraction of a second (json.loads alone answers only at its end)."""
    if len(text) < LARGE_JSON:
        return json.loads(text)
    return json.loads(text, object_pairs_hook=_members)


def clip(text: str, limit: int) -> str:
    """``text``, or its first ``limit`` characters and how many more there are."""
    if len(text) <= limit:
        return text
    return f"{text[:limit]}\u2026 ({len(text) - limit:,} more characters)"
