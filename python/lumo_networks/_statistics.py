"""Group comparisons as labelled tables (being written)."""
from __future__ import annotations


def compare_groups(*args: object, **kwargs: object) -> None:
    raise NotImplementedError


def compare_connections(*args: object, **kwargs: object) -> None:
    raise NotImplementedError


def adjust_pvalues(*args: object, **kwargs: object) -> None:
    raise NotImplementedError
