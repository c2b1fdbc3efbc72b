"""Helpers of the fixture tools' self-tests: skipping where ntfs-3g cannot mount,
unique work folders, running the tools, and failing with a readable message."""

import contextlib
import os
import shutil
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
TOOLS = os.path.join(REPO, "tools")
SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests

sys.path.insert(0, TOOLS)
import fixturelib  # noqa: E402,F401  (re-exported for the tests)


def skip_unless_mountable(*programs):
    """Exits with the skip code when this machine cannot run the test."""
    reasons = []
    if os.geteuid() != 0:
        reasons.append("not root")
    if not os.path.exists("/dev/fuse"):
        reasons.append("no /dev/fuse")
    for p in ("ntfs-3g", "mkntfs") + programs:
        if shutil.which(p) is None:
            reasons.append(f"no {p}")
    if reasons:
        print("SKIP: " + ", ".join(reasons))
        sys.exit(SKIP)


@contextlib.contextmanager
def workdir():
    d = tempfile.mkdtemp(prefix="quillon-tools-test-")
    try:
        yield d
    finally:
        # A mount left behind by a failed step must not keep the folder alive.
        for root, dirs, _ in os.walk(d):
            for name in dirs:
                p = os.path.join(root, name)
                if os.path.ismount(p):
                    subprocess.run(["umount", p], check=False)
        shutil.rmtree(d, ignore_errors=True)


def tool(name, *args, env=None):
    """Runs tools/NAME; returns (exit code, stdout + stderr)."""
    p = subprocess.run([os.path.join(TOOLS, name), *args], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, env=env)
    return p.returncode, p.stdout


def sh(*cmd, env=None):
    p = subprocess.run(list(cmd), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    if p.returncode != 0:
        fail(f"{' '.join(cmd)} exited {p.returncode}:\n{p.stdout}")
    return p.stdout


def mtools_env():
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", LC_ALL="C.UTF-8")
    return env


def fail(message):
    print(f"FAIL: {message}")
    sys.exit(1)


def expect(condition, message):
    if not condition:
        fail(message)
