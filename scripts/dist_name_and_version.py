"""Prints the distribution's name as its wheel and sdist files spell it (lumo-networks: lumo_networks) and its
version, both from pyproject.toml, on one line:
    python scripts/dist_name_and_version.py
"""

import re
import tomllib
from pathlib import Path

with open(Path(__file__).resolve().parent.parent / "pyproject.toml", "rb") as f:
    project = tomllib.load(f)["project"]
print(re.sub(r"[-_.]+", "_", project["name"]).lower(), project["version"])
