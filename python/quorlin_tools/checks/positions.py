"""Where each value of a JSON text starts: one pass over the text gives a map
from the value's path (``actions[0].cost.fuel``, the notation of the checks)
to its line and column, so every finding can name its place."""

from __future__ import annotations

import json
import json.decoder
import re
from bisect import bisect_right
from typing import Callable, Dict, Iterator, List, Optional, Tuple

__all__ = ["PositionMap", "key_path"]

_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
# Strings are read by the json module's own scanner, in time and memory in proportion to their length; a
# regular expression such as "(?:[^"\\]|\\.)*" keeps one backtracking step per character (about 120 times
# the size of a long string in memory). The pattern below reads only what a string is not.
_OTHER = re.compile(r'[{}\[\]:,]|[^\s{}\[\]:,"]+')
_BLANKS = re.compile(r"\s*")
# A string the json scanner refuses (a bad escape): its end as the loosest reading finds it.
_LOOSE_STRING = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"')


def _tokens(text: str) -> Iterator[Tuple[str, int, Optional[str]]]:
    """(token, offset, the decoded text of a string token or None) for each token of ``text``."""
    scan: Callable[[str, int, bool], Tuple[str, int]] = getattr(json.decoder, "scanstring")

    at, end = 0, len(text)
    while True:
        at = _BLANKS.match(text, at).end()  # type: ignore[union-attr]
        if at >= end:
            return
        if text[at] == '"':
            try:
                decoded, after = scan(text, at + 1, False)
            except ValueError:
                loose = _LOOSE_STRING.match(text, at)
                if loose is None:  # unterminated: skip the quote, as a scan that cannot follow does
                    at += 1
                    continue
                decoded, after = None, loose.end()
            yield text[at:after], at, decoded
            at = after
            continue
        match = _OTHER.match(text, at)
        if match is None:  # pragma: no cover - every other character starts a token
            at += 1
            continue
        yield match.group(), at, None
        at = match.end()


def key_path(path: str, name: str) -> str:
    """``path`` extended by the member ``name``: ``.name``, or ``["name"]`` when it is no identifier."""
    step = f".{name}" if _IDENTIFIER.match(name) else f"[{json.dumps(name, ensure_ascii=False)}]"
    return (path + step) if path else step.lstrip(".")


def _line_starts(text: str) -> List[int]:
    """The offset of each line's first character (lines end at CR LF, CR or LF)."""
    if "\r" in text:
        return [0] + [m.end() for m in re.finditer(r"\r\n|\r|\n", text)]
    starts = [0]
    at = text.find("\n")
    while at >= 0:  # str.find, not a pattern: a long line costs no Python step per character
        starts.append(at + 1)
        at = text.find("\n", at + 1)
    return starts


class PositionMap:
    """Line and column (from 1, in characters) of every member and element of a JSON text.

    A member's position is that of its key, an element's that of its value.
    Text the scanner cannot follow simply leaves later paths unmapped.
    """

    def __init__(self, text: str) -> None:
        self.lines: List[str] = text.splitlines()
        self._starts: List[int] = _line_starts(text)
        self._offsets: Dict[str, int] = {}
        self._scan(text)

    def _scan(self, text: str) -> None:
        # Each frame: [path, is_object, index of the next element, key expected next]
        frames: List[List[object]] = []
        offsets = self._offsets
        for token, start, decoded in _tokens(text):
            frame = frames[-1] if frames else None
            if token in ("}", "]"):
                if frames:
                    frames.pop()
                continue
            if token == ":":
                continue
            if token == ",":
                if frame is not None:
                    if frame[1]:
                        frame[3] = True
                    else:
                        frame[2] = int(str(frame[2])) + 1
                continue
            if frame is not None and frame[1] and frame[3]:
                if decoded is None:
                    return
                name = decoded
                if not isinstance(name, str):
                    return
                path = key_path(str(frame[0]), name)
                offsets.setdefault(path, start)
                frame[3] = False
                frame.append(path)
                continue
            # A value: its path is the pending member's, the element's or the root.
            if frame is None:
                path = ""
            elif frame[1]:
                path = str(frame.pop()) if len(frame) > 4 else str(frame[0])
            else:
                path = f"{frame[0]}[{frame[2]}]"
            offsets.setdefault(path, start)
            if token == "{":
                frames.append([path, True, 0, True])
            elif token == "[":
                frames.append([path, False, 0, False])

    def position(self, offset: int) -> Tuple[int, int]:
        line = bisect_right(self._starts, offset)
        return line, offset - self._starts[line - 1] + 1

    def find(self, path: str) -> Tuple[int, int]:
        """(line, column) of ``path``, or of its nearest mapped parent; (1, 1) at worst."""
        while True:
            if path in self._offsets:
                return self.position(self._offsets[path])
            if not path:
                return 1, 1
            cut = max(path.rfind("."), path.rfind("["))
            path = path[:max(cut, 0)]

    def source_line(self, line: int) -> str:
        return self.lines[line - 1] if 0 < line <= len(self.lines) else ""
