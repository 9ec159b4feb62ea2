"""Coded lines with planted structure: the examples' codebook, their two groups of units and the generator
that draws the lines.

The demonstration (demo.py) draws a few hundred lines in memory with `generate_lines`; the partitioned
corpus (corpus.py) draws millions, conversation by conversation, with the same `code_rates` and
`draw_line`. What is planted:

- the groups use the codes at different rates, and those rates drift over the turns of a conversation
  (differently in the two groups), so the groups separate and their trajectories differ;
- "Cost.Estimate" is marked only on lines that carry "Cost" (a nested code) and "Prototyping" always
  with "Testing" (a duplicate), so that the nesting step has something to find.

A corpus may widen the codebook with background codes (`codebook(extra)`), each marked at a fixed rate
of its own in both groups; with none, the lines are exactly the demonstration's.
"""

import numpy as np

CODES = ["Data", "Technical.Constraints", "Performance.Parameters", "Client.Requests", "Design.Reasoning",
         "Collaboration", "Prototyping", "Testing", "User.Needs", "Materials", "Cost", "Cost.Estimate"]
GROUPS = ("novices", "experts")
UNITS_PER_GROUP = 12
TURNS = 8
LINES_PER_TURN = 3

# Each group's rate per code at the first turn, and how far it has moved by the last turn.
BASE = {"novices": np.array([.5, .2, .2, .45, .2, .4, .3, 0, .3, .25, .2, 0]),
        "experts": np.array([.3, .45, .45, .15, .5, .2, .3, 0, .2, .3, .35, 0])}
DRIFT = {"novices": np.array([-.2, .25, .25, -.2, .2, 0, 0, 0, 0, 0, 0, 0]),
         "experts": np.array([0, -.1, .05, 0, .1, .1, 0, 0, .1, 0, 0, 0])}

_PROTOTYPING, _TESTING = CODES.index("Prototyping"), CODES.index("Testing")
_COST, _COST_ESTIMATE = CODES.index("Cost"), CODES.index("Cost.Estimate")


def codebook(extra=0):
    """The code names: the twelve planted codes, then `extra` background codes."""
    return CODES + [f"Topic.{k + 1:02d}" for k in range(extra)]


def code_rates(group, turn, turns=TURNS, extra_rates=()):
    """The chance of each code on a line of `group` at `turn` (0 … turns − 1), background codes last."""
    rates = np.clip(BASE[group] + DRIFT[group] * turn / (turns - 1), 0.02, 0.95)
    return np.concatenate([rates, extra_rates]) if len(extra_rates) else rates


def draw_line(rng, rates):
    """One coded line (0/1 per code) drawn with the given rates, the nested and duplicate codes planted."""
    line = (rng.random(len(rates)) < rates).astype(float)
    line[_TESTING] = line[_PROTOTYPING]
    line[_COST_ESTIMATE] = line[_COST] * (rng.random() < 0.7)
    return line


def generate_lines(rng):
    """The demonstration's coded lines of both groups: a 0/1 table, the unit of every line, its group and
    its turn. Every unit has LINES_PER_TURN lines at each of the TURNS turns."""
    rows, units, groups, turns = [], [], [], []
    for g, group in enumerate(GROUPS):
        for u in range(UNITS_PER_GROUP):
            unit = g * UNITS_PER_GROUP + u
            for turn in range(TURNS):
                rates = code_rates(group, turn)
                for _ in range(LINES_PER_TURN):
                    rows.append(draw_line(rng, rates))
                    units.append(unit)
                    groups.append(g)
                    turns.append(turn)
    return np.array(rows), np.array(units), np.array(groups), np.array(turns)


def nesting_findings(found, names):
    """One line of text per nested pair and per duplicate pair of a nesting_candidates result."""
    lines = [f"{names[sub]} is nested in {names[parent]} ({share:.0%} of its lines)"
             for (sub, parent), share in zip(found.pairs, found.containment)]
    lines += [f"{names[i]} and {names[j]} are marked on exactly the same lines" for i, j in found.duplicates]
    return lines
