"""Pictures (being written)."""
from __future__ import annotations


def plot_network(*args: object, **kwargs: object) -> None:
    raise NotImplementedError


def plot_difference(*args: object, **kwargs: object) -> None:
    raise NotImplementedError


def plot_points(*args: object, **kwargs: object) -> None:
    raise NotImplementedError


def plot_trajectories(*args: object, **kwargs: object) -> None:
    raise NotImplementedError


def plot_comparison(*args: object, **kwargs: object) -> None:
    raise NotImplementedError
