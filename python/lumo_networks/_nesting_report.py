"""Nested and duplicate codes (being written)."""
from __future__ import annotations


def nesting_report(*args: object, **kwargs: object) -> None:
    raise NotImplementedError


def merge_codes(*args: object, **kwargs: object) -> None:
    raise NotImplementedError
