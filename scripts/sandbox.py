"""Runs a command as root of a user namespace of its own, with its own mount and process namespaces:
    python3 scripts/sandbox.py COMMAND [ARG...]
The user namespace maps its users and groups 0 to 65535 onto the host's same ones, so files made inside
belong to whom they would belong to outside. Everything the command mounts, and any binfmt_misc handler
that it registers in a binfmt_misc instance mounted inside (the kernel gives each user namespace its own),
exists only in these namespaces: the kernel takes it all down when the last process inside ends, however
that end comes (a failure, an interrupt, SIGKILL). The host's mounts and handlers are never touched.

Needs root on the host (to map more than one user) and a kernel that lets root make user namespaces. The
command's exit status is this program's; a command killed by a signal exits with 128 + the signal's number.
"""

import ctypes
import os
import signal
import sys

# The users and groups that the namespace maps: enough for the system users of a Debian root.
MAPPED = 65536


PR_SET_PDEATHSIG = 1


def die_with_parent():
    """Has the kernel kill this process when its parent ends: a sandbox whose starter is killed (SIGKILL
    included) ends too, with everything in it."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG)")
    if os.getppid() == 1:  # the parent ended before the request (in a new process namespace it reads 0)
        os._exit(128 + signal.SIGKILL)


def fail(message):
    print(f"sandbox: {message}", file=sys.stderr)
    sys.exit(125)


def exit_status(status):
    code = os.waitstatus_to_exitcode(status)
    return 128 - code if code < 0 else code


def inside(ready, go, command):
    """The child: enters new user and mount namespaces, waits for its maps, then starts the sandbox's init
    as the first process of a new process namespace."""
    die_with_parent()
    os.unshare(os.CLONE_NEWUSER | os.CLONE_NEWNS)
    os.write(ready, b"u")
    if os.read(go, 1) != b"m":
        os._exit(125)
    os.setresgid(0, 0, 0)
    os.setresuid(0, 0, 0)
    os.unshare(os.CLONE_NEWPID)
    # The first process of the new process namespace is a small init of this program's own: it starts the
    # command, hands it the signals that end a run, and reaps whatever the namespace orphans. When it ends
    # with the command, the kernel ends every process left in the namespace, and with the last of them
    # the namespaces and all that they hold. (The command itself as process 1 would ignore every signal it
    # has no handler for.)
    first = os.fork()
    if first == 0:
        die_with_parent()
        os._exit(init(command))
    forward_signals_to(first)
    os._exit(exit_status(os.waitpid(first, 0)[1]))


def init(command):
    """Process 1 of the sandbox: runs the command and returns its exit status."""
    child = os.fork()
    if child == 0:
        try:
            os.execvp(command[0], command)
        except OSError as error:
            print(f"sandbox: cannot run {command[0]}: {error}", file=sys.stderr)
            os._exit(127)
    forward_signals_to(child)
    while True:  # orphans of the namespace become this process's children
        pid, status = os.wait()
        if pid == child:
            return exit_status(status)


def forward_signals_to(pid):
    """Passes the signals that end a run on to process pid. The waits go on after a handler has run: Python
    retries a system call that a signal interrupted."""
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda received, _frame: os.kill(pid, received))


def main():
    command = sys.argv[1:]
    if not command:
        fail("usage: python3 scripts/sandbox.py COMMAND [ARG...]")
    if os.geteuid() != 0:
        fail("needs root: it maps the host's users 0 to 65535 into a user namespace")
    ready_read, ready_write = os.pipe()
    go_read, go_write = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(ready_read)
        os.close(go_write)
        try:
            inside(ready_write, go_read, command)
        except OSError as error:
            print(f"sandbox: cannot make the namespaces: {error}", file=sys.stderr)
            os._exit(125)
    os.close(ready_write)
    os.close(go_read)
    # Only a process outside the new user namespace, with CAP_SETUID there, may map more than its own user.
    if os.read(ready_read, 1) != b"u":
        sys.exit(exit_status(os.waitpid(child, 0)[1]))
    try:
        for name in ("uid_map", "gid_map"):
            with open(f"/proc/{child}/{name}", "w") as f:
                f.write(f"0 0 {MAPPED}\n")
    except OSError as error:
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
        fail(f"cannot map the users of the new user namespace: {error}")
    os.write(go_write, b"m")
    forward_signals_to(child)
    sys.exit(exit_status(os.waitpid(child, 0)[1]))


if __name__ == "__main__":
    main()
