"""A small demonstration of lumo's native core on generated coded data.

Coded lines (one row per line, one column per code) become connection vectors over code pairs; the
pairs are named and the strongest connections of the whole data set are printed.
"""

import numpy as np

from _lumo import adjacency

CODES = ["Data", "Technical.Constraints", "Performance.Parameters", "Client.Requests",
         "Design.Reasoning", "Collaboration"]


def generated_lines(rng, n_lines=300):
    # Each code is marked on a line with its own rate; two codes tend to be marked together.
    rates = np.array([0.35, 0.25, 0.3, 0.15, 0.4, 0.2])
    lines = (rng.random((n_lines, len(CODES))) < rates).astype(float)
    lines[:, 2] = np.maximum(lines[:, 2], lines[:, 0] * (rng.random(n_lines) < 0.6))
    return lines


def main():
    rng = np.random.default_rng(2026)
    lines = generated_lines(rng)
    names = adjacency.connection_names(CODES)
    network = sum(adjacency.code_connections(line) for line in lines)

    print(f"{len(lines)} coded lines, {len(CODES)} codes, {adjacency.n_connections(len(CODES))} connections")
    print("strongest connections:")
    for position in np.argsort(network)[::-1][:5]:
        print(f"  {names[position]:<45} {network[position]:5.0f}")


if __name__ == "__main__":
    main()
