"""The wheel build's scripts. Its sandbox (scripts/sandbox.py, scripts/enter_root.sh): whatever a command
mounts or registers with binfmt_misc inside it stays inside, and ends with it, also when its starter is
killed; the build enters its Debian roots only through it, so this is what keeps the host as it was. And its
tagging (scripts/tag_wheel.py): a wheel gets manylinux_2_17 or fails."""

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
SANDBOX = ROOT / "scripts" / "sandbox.py"

pytestmark = [
    pytest.mark.native,  # the build machine's scripts, not the module
    pytest.mark.skipif(os.environ.get("LUMO_INSTALLED_WHEEL") == "1" or os.geteuid() != 0 or not SANDBOX.exists(),
                       reason="the build scripts' sandbox needs root, and the repository's scripts"),
]


def sandboxed(script, **kwargs):
    return subprocess.run([sys.executable, str(SANDBOX), "sh", "-c", script], capture_output=True, text=True,
                          timeout=60, **kwargs)


def host_binfmt_entries():
    """The host's binfmt_misc handlers, as a fresh mount of the host's instance lists them."""
    listing = subprocess.run(["unshare", "--mount", "sh", "-c",
                              "mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null; "
                              "ls /proc/sys/fs/binfmt_misc"], capture_output=True, text=True, timeout=60)
    return set(listing.stdout.split())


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


def test_the_command_exit_status_is_the_sandbox_s():
    assert sandboxed("exit 7").returncode == 7
    assert sandboxed("kill -TERM $$").returncode == 128 + 15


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
