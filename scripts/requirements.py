"""Prints requirement lists of pyproject.toml, one requirement a line, for the scripts' pip installs:
    python scripts/requirements.py TABLE.KEY...
each argument a dotted path to a list in pyproject.toml: build-system.requires, dependency-groups.wheel,
project.optional-dependencies.scale. Lists named one after the other are printed one after the other."""

import sys
import tomllib
from pathlib import Path

with open(Path(__file__).resolve().parent.parent / "pyproject.toml", "rb") as f:
    project = tomllib.load(f)
for path in sys.argv[1:]:
    value = project
    for key in path.split("."):
        value = value[key]
    print("\n".join(value))
