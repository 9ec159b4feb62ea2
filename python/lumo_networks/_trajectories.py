"""Trajectories of groups through the space (being written)."""
from __future__ import annotations


class Trajectories:
    """Placeholder."""


def trajectories(*args: object, **kwargs: object) -> None:
    raise NotImplementedError
