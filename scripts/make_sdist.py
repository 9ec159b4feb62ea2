"""Makes the sdist, and fails unless it holds every tracked file but the CI and git settings (when the
project is a git work tree) and nothing generated:
    .venv/bin/python scripts/make_sdist.py OUT_DIR
prints the sdist's path. scikit-build-core (the build backend, in .venv) writes it, from pyproject.toml's
sdist settings.
"""

import contextlib
import os
import subprocess
import sys
import tarfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# What a build, a run or a test leaves in the work tree.
GENERATED_FOLDERS = ("build/", "build-", ".venv/", "dist/", "examples/out/", "bench/out/", ".pytest_cache/",
                     ".hypothesis/")
# The repository's own settings, which only its CI and git read.
NOT_SHIPPED = (".ci/", ".git")


def sdist_problems(archive, top, tracked):
    """What is wrong with sdist `archive`, whose files sit in folder `top`: the generated files that it holds,
    and the files of `tracked` (None: not known) that it lacks."""
    with tarfile.open(archive) as tar:
        members = {m.name.removeprefix(top + "/") for m in tar.getmembers() if m.isfile()}
    problems = [f"holds {name}" for name in sorted(members)
                if name.startswith(GENERATED_FOLDERS) or "__pycache__/" in name or name.endswith((".so", ".pyc"))]
    if tracked is not None:
        wanted = {name for name in tracked if not name.startswith(NOT_SHIPPED)}
        problems += [f"lacks {name}" for name in sorted(wanted - members)]
    return problems


def tracked_files():
    """The files that git tracks in the project, or None outside a git work tree."""
    listed = subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True)
    return listed.stdout.splitlines() if listed.returncode == 0 else None


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_sdist.py OUT_DIR")
    from scikit_build_core.build import build_sdist

    out = Path(sys.argv[1]).resolve()
    out.mkdir(parents=True, exist_ok=True)
    # The backend builds the project of the working directory, and announces itself on stdout, which is
    # this program's answer.
    os.chdir(ROOT)
    with open(os.devnull, "w") as quiet, contextlib.redirect_stdout(quiet):
        name = build_sdist(str(out))
    archive = out / name
    problems = sdist_problems(archive, name.removesuffix(".tar.gz"), tracked_files())
    for problem in problems:
        print(f"make_sdist: the sdist {problem}", file=sys.stderr)
    if problems:
        sys.exit(1)
    print(archive)


if __name__ == "__main__":
    main()
