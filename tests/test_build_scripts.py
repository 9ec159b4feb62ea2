"""The wheel build's scripts. Its sandbox (scripts/sandbox.py, scripts/enter_root.sh): whatever a command
mounts or registers with binfmt_misc inside it stays inside, and ends with it, also when its starter is
killed; the build enters its Debian roots only through it, so this is what keeps the host as it was. Its
tagging (scripts/tag_wheel.py): a wheel gets manylinux_2_17 or fails. And the helpers the scripts share: the
install stamps and the interpreter finder (scripts/common.sh), the sourced libraries, which find their
project by their own location, and the sdist's check."""

import base64
import hashlib
import importlib.util
import os
import platform
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SCRIPTS = ROOT / "scripts"
SANDBOX = SCRIPTS / "sandbox.py"

pytestmark = [
    pytest.mark.native,  # the build machine's scripts, not the module
    pytest.mark.skipif(os.environ.get("LUMO_INSTALLED_WHEEL") == "1" or not SANDBOX.exists(),
                       reason="needs the repository's scripts"),
]
needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="the build scripts' sandbox needs root")


def sandboxed(script, **kwargs):
    return subprocess.run([sys.executable, str(SANDBOX), "sh", "-c", script], capture_output=True, text=True,
                          timeout=60, **kwargs)


def host_binfmt_entries():
    """The host's binfmt_misc handlers, as a fresh mount of the host's instance lists them."""
    listing = subprocess.run(["unshare", "--mount", "sh", "-c",
                              "mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null; "
                              "ls /proc/sys/fs/binfmt_misc"], capture_output=True, text=True, timeout=60)
    return set(listing.stdout.split())


@needs_root
def test_mounts_and_binfmt_handlers_stay_inside(tmp_path):
    interpreter = tmp_path / "interpreter"
    interpreter.write_text('#!/bin/sh\necho "interpreted $1"\n')
    interpreter.chmod(0o755)
    program = tmp_path / "program"
    program.write_bytes(b"LUMOTEST")
    program.chmod(0o755)
    mounted = tmp_path / "mounted"
    mounted.mkdir()
    before = host_binfmt_entries()
    inside = sandboxed(
        f"mount -t tmpfs tmpfs {mounted} && touch {mounted}/inside && "
        "mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc && "
        f"printf '%s' ':lumo-test:M::LUMOTEST::{interpreter}:F' > /proc/sys/fs/binfmt_misc/register && "
        f"{program} && ls {mounted} && cat /proc/self/uid_map")
    assert inside.returncode == 0, inside.stderr
    assert f"interpreted {program}" in inside.stdout
    assert "inside" in inside.stdout.split()
    assert inside.stdout.split()[-3:] == ["0", "0", "65536"]
    # outside: nothing mounted, no handler
    assert not list(mounted.iterdir())
    assert "lumo-test" not in host_binfmt_entries()
    assert host_binfmt_entries() == before
    with open("/proc/self/mountinfo") as f:
        assert str(mounted) not in f.read()


@needs_root
def test_the_command_exit_status_is_the_sandbox_s():
    assert sandboxed("exit 7").returncode == 7
    assert sandboxed("kill -TERM $$").returncode == 128 + 15


@needs_root
def test_killing_the_starter_ends_everything_inside(tmp_path):
    marker = f"lumo-sandbox-test-{os.getpid()}"
    ready = tmp_path / "ready"
    starter = subprocess.Popen([sys.executable, str(SANDBOX), "sh", "-c",
                                f"touch {ready}; exec sleep 300 {marker}"])
    try:
        for _ in range(600):
            if ready.exists():
                break
            time.sleep(0.05)
        assert ready.exists()
        starter.kill()
        starter.wait(timeout=60)
        for _ in range(200):
            left = subprocess.run(["pgrep", "-f", marker], capture_output=True, text=True).stdout.split()
            if not left:
                break
            time.sleep(0.05)
        assert not left, "the sandbox's processes outlived its starter"
    finally:
        subprocess.run(["pkill", "-KILL", "-f", marker])


@needs_root
def test_entering_a_root_from_the_host_s_namespaces_is_refused(tmp_path):
    entered = subprocess.run(["bash", str(ROOT / "scripts" / "enter_root.sh"), str(tmp_path), "x86_64",
                              str(ROOT), "-", "--", "true"], capture_output=True, text=True, timeout=60)
    assert entered.returncode == 2
    assert "refusing to mount in the host's namespaces" in entered.stderr
    assert not list(tmp_path.iterdir())


def probe_wheel(folder, source):
    """A wheel for this machine's CPython that holds one shared object compiled from C source by the host's
    gcc, against the host's glibc."""
    import zipfile

    tag = f"cp{sys.version_info[0]}{sys.version_info[1]}"
    c_file = folder / "probe.c"
    # A thread-local variable, as the module has: its address comes from the loader (__tls_get_addr), whose
    # file auditwheel needs among the shared object's libraries to tell which C library it was built for.
    c_file.write_text(source + "__thread int probe_local;\nint *probe_local_address(void) { return &probe_local; }\n")
    shared = folder / "_probe.so"
    subprocess.run(["gcc", "-shared", "-fPIC", "-O1", "-o", str(shared), str(c_file)], check=True)
    files = {
        "_probe.so": shared.read_bytes(),
        "probe-0.0.0.dist-info/METADATA": b"Metadata-Version: 2.1\nName: probe\nVersion: 0.0.0\n",
        "probe-0.0.0.dist-info/WHEEL": f"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: false\n"
                                       f"Tag: {tag}-{tag}-linux_x86_64\n".encode(),
    }
    record = "".join(f"{name},sha256={base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b'=').decode()},"
                     f"{len(data)}\n" for name, data in files.items()) + "probe-0.0.0.dist-info/RECORD,,\n"
    wheel = folder / f"probe-0.0.0-{tag}-{tag}-linux_x86_64.whl"
    with zipfile.ZipFile(wheel, "w") as archive:
        for name, data in files.items():
            archive.writestr(name, data)
        archive.writestr("probe-0.0.0.dist-info/RECORD", record)
    return wheel


@needs_root
@pytest.mark.skipif(platform.machine() != "x86_64" or not shutil.which("gcc") or
                    importlib.util.find_spec("auditwheel") is None,
                    reason="needs gcc and auditwheel (the set-up installs it) on x86_64")
@pytest.mark.parametrize("source, taggable", [
    # puts@GLIBC_2.2.5: what glibc 2.17 has
    ('#include <stdio.h>\nint probe(void) { return puts("probe"); }\n', True),
    # arc4random@GLIBC_2.36: a module built against a newer glibc than the tag allows
    ("#include <stdlib.h>\nunsigned probe(void) { return arc4random(); }\n", False),
], ids=["glibc 2.2.5", "glibc 2.36"])
def test_a_wheel_is_tagged_manylinux_2_17_or_not_at_all(tmp_path, source, taggable):
    wheel = probe_wheel(tmp_path, source)
    env = dict(os.environ, PATH=f"{Path(sys.executable).parent}{os.pathsep}{os.environ.get('PATH', '')}")
    tagged = subprocess.run([sys.executable, str(ROOT / "scripts" / "tag_wheel.py"), str(wheel), str(tmp_path / "out")],
                            capture_output=True, text=True, timeout=120, env=env)
    written = sorted(p.name for p in (tmp_path / "out").glob("*.whl"))
    if taggable:
        assert tagged.returncode == 0, tagged.stderr
        # the policy asked for, and the older ones that a module this modest also meets; none newer
        [name] = written
        platforms = name.removesuffix(".whl").rsplit("-", 1)[-1].split(".")
        assert {"manylinux2014_x86_64", "manylinux_2_17_x86_64"} <= set(platforms)
        floors = [tuple(map(int, re.fullmatch(r"manylinux_(\d+)_(\d+)_x86_64", p).groups())) for p in platforms
                  if p.startswith("manylinux_")]
        assert max(floors) == (2, 17)
    else:
        assert tagged.returncode != 0
        assert "too-recent versioned symbols" in tagged.stderr
        assert written == []


def bash(script, cwd=None, env=None):
    """Runs a bash script under `set -euo pipefail`, as the project's scripts run."""
    return subprocess.run(["bash", "-c", "set -euo pipefail\n" + script], capture_output=True, text=True,
                          timeout=60, cwd=cwd, env=env)


def test_a_stamped_command_runs_again_only_when_its_files_change(tmp_path):
    first, second = tmp_path / "first.toml", tmp_path / "second.sh"
    first.write_text("[project]\n")
    second.write_text("echo set up\n")
    stamp, runs = tmp_path / "stamp", tmp_path / "runs"
    stamped = (f"source {SCRIPTS / 'common.sh'}\n"
               f"count() {{ echo run >> {runs}; }}\n"
               f"run_unless_stamped {stamp} {first} {second} -- count\n")
    for _ in range(2):
        assert bash(stamped).returncode == 0
    assert runs.read_text().splitlines() == ["run"]
    # what the stamps of existing environments hold: the digest of the files one after the other
    assert stamp.read_text() == hashlib.sha256(first.read_bytes() + second.read_bytes()).hexdigest() + "\n"
    second.write_text("echo set up, differently\n")
    assert bash(stamped).returncode == 0
    assert runs.read_text().splitlines() == ["run", "run"]


def test_a_failed_stamped_command_stops_at_its_first_failure_and_is_not_recorded(tmp_path):
    watched, stamp = tmp_path / "pyproject.toml", tmp_path / "stamp"
    watched.write_text("[project]\n")
    failed = bash(f"source {SCRIPTS / 'common.sh'}\n"
                  "install() { false; echo after the failure; }\n"
                  f"run_unless_stamped {stamp} {watched} -- install\n"
                  "echo after the command\n")
    assert failed.returncode != 0
    assert "after" not in failed.stdout
    assert not stamp.exists()


def fake_python(folder, version):
    """An executable that stands for python<version> (it only has to run)."""
    folder.mkdir(parents=True)
    program = folder / f"python{version}"
    program.write_text("#!/bin/sh\nexit 0\n")
    program.chmod(0o755)
    return program


@pytest.mark.parametrize("on_path", [False, True], ids=["pyenv", "PATH"])
def test_host_python_finds_exactly_the_version_asked_for(tmp_path, on_path):
    pyenv = tmp_path / "pyenv"
    wanted = fake_python(pyenv / "versions" / "7.1.4" / "bin", "7.1")
    fake_python(pyenv / "versions" / "7.10.2" / "bin", "7.10")
    path = "/usr/bin:/bin"
    if on_path:
        wanted = fake_python(tmp_path / "bin", "7.1")
        path = f"{tmp_path / 'bin'}:{path}"
    env = {"PATH": path, "HOME": str(tmp_path), "PYENV_ROOT": str(pyenv)}
    found = bash(f"source {SCRIPTS / 'common.sh'}\nhost_python 7.1", env=env)
    assert (found.returncode, found.stdout) == (0, f"{wanted}\n")
    missing = bash(f"source {SCRIPTS / 'common.sh'}\nhost_python 7.2 || echo \"status $?\"", env=env)
    assert missing.stdout == "status 1\n"


@pytest.mark.parametrize("library, call, answer", [
    ("roots.sh", "root_path testing aarch64", "{project}/build/roots/testing-arm64"),
    ("roots.sh", "emulator aarch64", "{project}/build/tools/usr/bin/qemu-aarch64-static"),
    ("debian.sh", "private_apt arm64", "{project}/build/apt/arm64/apt.conf"),
    # the roots and the interpreter finder come with the wheel targets
    ("wheel_targets.sh", "emulator aarch64", "{project}/build/tools/usr/bin/qemu-aarch64-static"),
    ("wheel_targets.sh", "python_path 7.1", "/usr/bin/python7.1"),
], ids=["roots", "emulator", "debian", "targets' roots", "targets' interpreters"])
def test_a_library_needs_nothing_from_whoever_sources_it(tmp_path, library, call, answer):
    # a copy of the scripts, sourced alone from elsewhere, by a caller whose own $root is another folder
    project = tmp_path / "project"
    shutil.copytree(SCRIPTS, project / "scripts", ignore=shutil.ignore_patterns("*.py", "__pycache__"))
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    sourced = bash(f"root={elsewhere}\nsource {project / 'scripts' / library}\n{call}", cwd=elsewhere,
                   env={"PATH": "/usr/bin:/bin", "HOME": str(tmp_path)})
    assert sourced.returncode == 0, sourced.stderr
    assert sourced.stdout == answer.format(project=project) + "\n"
    assert not list(elsewhere.iterdir())


def load_script(name):
    found = importlib.util.spec_from_file_location(name.removesuffix(".py"), SCRIPTS / name)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.mark.parametrize("files, tracked, problems", [
    (["README.md", "scripts/setup.sh"], ["README.md", "scripts/setup.sh", ".ci/run", ".gitignore"], []),
    (["README.md", "build/wheel/x.whl", "src/__pycache__/a.cpython-312.pyc", "_lumo.so", "build-sanitize/r",
      ".venv/bin/python", "examples/out/figure.png"], None,
     ["holds .venv/bin/python", "holds _lumo.so", "holds build-sanitize/r", "holds build/wheel/x.whl",
      "holds examples/out/figure.png", "holds src/__pycache__/a.cpython-312.pyc"]),
    (["README.md"], ["README.md", "tools/numerics/gauss_legendre.py"], ["lacks tools/numerics/gauss_legendre.py"]),
    # outside a git work tree nothing is known to be missing
    (["README.md"], None, []),
], ids=["complete", "generated", "incomplete", "no git"])
def test_the_sdist_holds_every_tracked_file_and_nothing_generated(tmp_path, files, tracked, problems):
    import tarfile

    archive = tmp_path / "p-1.0.tar.gz"
    with tarfile.open(archive, "w:gz") as tar:
        for name in files:
            source = tmp_path / "content"
            source.write_text(name)
            tar.add(source, arcname=f"p-1.0/{name}")
    assert load_script("make_sdist.py").sdist_problems(archive, "p-1.0", tracked) == problems


@pytest.mark.parametrize("pyconfig, arch_copy, found", [
    # Debian's: only the include of the architecture's own
    ("#  include <aarch64-linux-gnu/python3.13/pyconfig.h>\n", True, True),
    ("#  include <aarch64-linux-gnu/python3.13/pyconfig.h>\n", False, False),
    ("#define HAVE_UNISTD_H 1\n", False, False),
], ids=["debian", "missing", "self-contained"])
def test_the_architecture_s_pyconfig_is_found_where_debian_puts_it(tmp_path, pyconfig, arch_copy, found):
    include = tmp_path / "include" / "python3.13"
    include.mkdir(parents=True)
    (include / "pyconfig.h").write_text(pyconfig)
    folder = tmp_path / "include" / "aarch64-linux-gnu" / "python3.13"
    if arch_copy:
        folder.mkdir(parents=True)
        (folder / "pyconfig.h").write_text("#define SIZEOF_VOID_P 8\n")
    printed = subprocess.run([sys.executable, str(SCRIPTS / "multiarch_pyconfig.py"), str(include)],
                             capture_output=True, text=True, check=True).stdout
    assert printed == (f"aarch64-linux-gnu/python3.13\t{folder}\n" if found else "")


def test_a_wheel_s_test_environment_with_a_part_of_the_build_is_refused(tmp_path):
    environment = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(environment)], check=True, timeout=120)
    python = environment / "bin" / "python"
    check = [str(python), str(SCRIPTS / "check_no_build_packages.py")]
    clean = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    assert subprocess.run(check, capture_output=True, text=True, env=clean).returncode == 0
    planted = tmp_path / "planted" / "nanobind"
    planted.mkdir(parents=True)
    (planted / "__init__.py").write_text("")
    refused = subprocess.run(check, capture_output=True, text=True, env=dict(clean, PYTHONPATH=str(planted.parent)))
    assert refused.returncode == 1
    assert "holds parts of the build: nanobind" in refused.stderr


def test_the_wheel_files_spell_the_distribution_s_name_as_packaging_does():
    import tomllib

    from packaging.utils import canonicalize_name

    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    printed = subprocess.run([sys.executable, str(SCRIPTS / "dist_name_and_version.py")], capture_output=True,
                             text=True, check=True).stdout
    assert printed == f"{canonicalize_name(project['name']).replace('-', '_')} {project['version']}\n"
