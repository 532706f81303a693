"""Chart primitives shared by every page: axes, ticks, numbers and the SVG frame.

Imports nothing of the package."""

from __future__ import annotations

import math
from html import escape
from typing import Any, List, Sequence

__all__ = ["Counts", "Linear", "coord", "nice", "number_text", "svg_open", "tick_text", "ticks"]


def coord(value: float) -> str:
    """A coordinate with at most two decimals and no trailing zeros."""
    text = f"{value:.2f}".rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


def number_text(value: Any) -> str:
    """A value as the pages print it: thin-space thousands, four significant digits, words for the rest."""
    if value is None:
        return "none"
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, int):
        return f"{value:,}".replace(",", "\u202f")
    if isinstance(value, float):
        if not math.isfinite(value):
            return "not finite"
        if value.is_integer() and abs(value) < 1e15:
            return f"{int(value):,}".replace(",", "\u202f")
        return f"{value:.4g}"
    return str(value)


def nice(value: float) -> float:
    if value <= 0:
        return 1.0
    magnitude = 10.0 ** math.floor(math.log10(value))
    for factor in (1.0, 2.0, 2.5, 5.0, 10.0):
        if value <= factor * magnitude * (1 + 1e-12):
            return factor * magnitude
    return 10.0 * magnitude


def ticks(low: float, high: float, count: int = 6) -> List[float]:
    if high <= low:
        return [low]
    step = nice((high - low) / count)
    first = math.ceil(low / step - 1e-9) * step
    out = []
    v = first
    while v <= high + step * 1e-9:
        out.append(round(v, 10))
        v += step
    return out


class Linear:
    def __init__(self, low: float, high: float, start: float, end: float) -> None:
        self.low, self.high, self.start, self.end = low, high, start, end

    def __call__(self, v: float) -> float:
        if self.high == self.low:
            return (self.start + self.end) / 2
        f = (v - self.low) / (self.high - self.low)
        return self.start + (self.end - self.start) * min(max(f, 0.0), 1.0)


class Counts:
    """The futures axis: linear, or log10(1 + count) when the counts span two decades."""

    def __init__(self, values: Sequence[float], top: float, bottom: float) -> None:
        positive = [v for v in values if v > 0]
        self.log = bool(positive) and max(positive) / min(positive) >= 100
        most = max(values, default=0.0)
        self.top, self.bottom = top, bottom
        if self.log:
            powers = max(1, math.ceil(math.log10(max(most, 1.0))))
            self.span = math.log10(10.0 ** powers + 1)
            self.ticks = [0.0] + [10.0 ** k for k in range(powers + 1)]
        else:
            self.span = nice(most)
            self.ticks = [self.span * i / 5 for i in range(6)]

    def __call__(self, v: float) -> float:
        f = math.log10(v + 1) / self.span if self.log else v / self.span
        return self.bottom + (self.top - self.bottom) * min(max(f, 0.0), 1.0)


def tick_text(v: float) -> str:
    if v >= 1e6 and math.isclose(v, 10 ** round(math.log10(v))):
        return f"1e{round(math.log10(v))}"
    return number_text(float(v))


def svg_open(width: int, height: int, title: str, css: str) -> str:
    return (f'<svg xmlns="http://www.w3.org/2000/svg" class="{css}" viewBox="0 0 {width} {height}" '
            f'width="{width}" height="{height}" role="img" '
            f'font-family="system-ui, -apple-system, Segoe UI, Roboto, sans-serif" font-size="13">'
            f"<title>{escape(title)}</title>"
            f'<rect x="0" y="0" width="{width}" height="{height}" fill="#ffffff"/>')
