"""Coded lines with planted structure: the example table of the tutorial and the demonstration, and the
generator that draws them (also of the synthetic corpora of any size that the scale-out example writes).

What is planted:

- two groups of speakers, novices and experts, use the codes at different rates, and those rates drift
  over the turns of a conversation (differently in the two groups), so the groups separate and their
  trajectories differ;
- "Cost.Estimate" is marked only on lines that carry "Cost" (a nested code) and "Prototyping" always with
  "Testing" (a duplicate), so that the nesting report has something to find.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import pandas as pd

EXAMPLE_CODES = ["Data", "Technical.Constraints", "Performance.Parameters", "Client.Requests",
                 "Design.Reasoning", "Collaboration", "Prototyping", "Testing", "User.Needs", "Materials", "Cost",
                 "Cost.Estimate"]
GROUPS = ("novices", "experts")
TURNS = 8
LINES_PER_TURN = 3

# Each group's rate per code at the first turn, and how far it has moved by the last turn.
BASE = {"novices": np.array([.5, .2, .2, .45, .2, .4, .3, 0, .3, .25, .2, 0]),
        "experts": np.array([.3, .45, .45, .15, .5, .2, .3, 0, .2, .3, .35, 0])}
DRIFT = {"novices": np.array([-.2, .25, .25, -.2, .2, 0, 0, 0, 0, 0, 0, 0]),
         "experts": np.array([0, -.1, .05, 0, .1, .1, 0, 0, .1, 0, 0, 0])}

_PROTOTYPING, _TESTING = EXAMPLE_CODES.index("Prototyping"), EXAMPLE_CODES.index("Testing")
_COST, _COST_ESTIMATE = EXAMPLE_CODES.index("Cost"), EXAMPLE_CODES.index("Cost.Estimate")


def codebook(extra: int = 0) -> list[str]:
    """The code names: the twelve planted codes, then `extra` background codes."""
    return EXAMPLE_CODES + [f"Topic.{k + 1:02d}" for k in range(extra)]


def code_rates(group: str, turn: int, turns: int = TURNS, extra_rates: Sequence[float] = ()) -> np.ndarray:
    """The chance of each code on a line of `group` at `turn` (0 ... turns - 1), background codes last."""
    rates = np.clip(BASE[group] + DRIFT[group] * turn / (turns - 1), 0.02, 0.95)
    return np.concatenate([rates, extra_rates]) if len(extra_rates) else rates


def draw_line(rng: np.random.Generator, rates: np.ndarray) -> np.ndarray:
    """One coded line (0/1 per code) drawn with the given rates, the nested and duplicate codes planted."""
    line = (rng.random(len(rates)) < rates).astype(float)
    line[_TESTING] = line[_PROTOTYPING]
    line[_COST_ESTIMATE] = line[_COST] * (rng.random() < 0.7)
    return line


def example_table(seed: int = 2026, *, speakers_per_group: int = 12, speakers_per_conversation: int = 3,
                  turns: int = TURNS, lines_per_turn: int = LINES_PER_TURN) -> pd.DataFrame:
    """A table of coded lines with planted structure, the same for the same arguments on every machine.

    Two groups of speakers, novices and experts, talk in conversations of `speakers_per_conversation`
    speakers of their own group. A conversation runs over `turns` turns; at each turn its speakers take
    `lines_per_turn` rounds, one line each, in a fixed order. The groups mark the twelve codes of
    ``EXAMPLE_CODES`` at different rates, which drift over the turns; "Cost.Estimate" is nested in "Cost"
    and "Prototyping" duplicates "Testing".

    Parameters
    ----------
    seed : int, default 2026
        The seed of NumPy's PCG64 generator that draws the codes.
    speakers_per_group : int, default 12
        A multiple of `speakers_per_conversation`.
    speakers_per_conversation : int, default 3
    turns : int, default 8
    lines_per_turn : int, default 3

    Returns
    -------
    pandas.DataFrame
        One row per line, in time order within each conversation: ``group`` and ``speaker`` (strings such
        as ``"N01"`` and ``"E12"``), ``conversation`` (``"N1"``, ...), ``turn`` (1 ... turns), ``line`` (1 ...
        within the conversation), then one 0/1 column per code.

    Examples
    --------
    >>> import lumo_networks as ln
    >>> table = ln.example_table()
    >>> table.shape
    (576, 17)
    >>> table.iloc[:4, :5]
         group speaker conversation  turn  line
    0  novices     N01           N1     1     1
    1  novices     N02           N1     1     2
    2  novices     N03           N1     1     3
    3  novices     N01           N1     1     4
    """
    if speakers_per_conversation < 1 or speakers_per_group % speakers_per_conversation:
        raise ValueError(f"speakers_per_group ({speakers_per_group}) must be a multiple of "
                         f"speakers_per_conversation ({speakers_per_conversation})")
    rng = np.random.default_rng(seed)
    rows: list[np.ndarray] = []
    keys: list[tuple[str, str, str, int, int]] = []
    for group in GROUPS:
        prefix = group[0].upper()
        for c in range(speakers_per_group // speakers_per_conversation):
            speakers = [f"{prefix}{c * speakers_per_conversation + s + 1:02d}"
                        for s in range(speakers_per_conversation)]
            line = 0
            for turn in range(turns):
                rates = code_rates(group, turn, turns)
                for _ in range(lines_per_turn):
                    for speaker in speakers:
                        line += 1
                        rows.append(draw_line(rng, rates))
                        keys.append((group, speaker, f"{prefix}{c + 1}", turn + 1, line))
    table = pd.DataFrame(keys, columns=["group", "speaker", "conversation", "turn", "line"])
    codes = pd.DataFrame(np.array(rows, dtype=np.int64), columns=EXAMPLE_CODES)
    return pd.concat([table, codes], axis=1)
