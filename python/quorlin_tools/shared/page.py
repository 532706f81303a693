"""The frame every page of the companion shares: a self-contained HTML
document whose policy lets nothing be fetched, with its own styles inline."""

from __future__ import annotations

from html import escape
from typing import Iterable

__all__ = ["html_page"]


def html_page(title: str, css: str, body: Iterable[str]) -> str:
    """The whole document: ``title`` is escaped here, ``body`` holds HTML."""
    return "\n".join([
        "<!DOCTYPE html>",
        '<html lang="en">',
        "<head>",
        '<meta charset="utf-8">',
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
        "img-src data:\">",
        f"<title>{escape(title)}</title>",
        f"<style>{css}</style>",
        "</head>",
        "<body><main>",
        *body,
        "</main></body>",
        "</html>",
        "",
    ])
