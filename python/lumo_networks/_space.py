"""The space of unit networks (being written)."""
from __future__ import annotations


class Space:
    """Placeholder."""
