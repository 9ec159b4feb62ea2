"""The wheel build's sandbox (scripts/sandbox.py, scripts/enter_root.sh): whatever a command mounts or
registers with binfmt_misc inside it stays inside, and ends with it, also when its starter is killed. The
build enters its Debian roots only through it, so this is what keeps the host as it was."""

import os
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
