"""Shared pieces of the fixture tools: sizes, deterministic file content, manifests and
the comparison of a volume's tree with a manifest."""

import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

# Content is produced in blocks of this size so that any byte range of a file can be
# generated without producing everything before it (sparse files write islands).
BLOCK = 64 * 1024

# Exit code of a tool that cannot run on this machine (no root, no FUSE, a program
# missing); CTest treats it as a skipped test.
EXIT_CANNOT_RUN = 77

_SIZE_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}


class FixtureError(Exception):
    """A failure the tool reports in one line and exits 1 for."""


class CannotRun(Exception):
    """The machine lacks what the tool needs; the tool exits EXIT_CANNOT_RUN."""


def parse_size(value):
    """Bytes of a size given as a number or a text such as "64M", "4K", "1.5G", "2GiB"."""
    if isinstance(value, bool):
        raise FixtureError(f"bad size {value!r}")
    if isinstance(value, int):
        if value < 0:
            raise FixtureError(f"negative size {value}")
        return value
    m = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*([KMGT]?)(?:i?B)?\s*", str(value), re.IGNORECASE)
    if not m:
        raise FixtureError(f"bad size {value!r}")
    return int(float(m.group(1)) * _SIZE_UNITS[m.group(2).upper()])


class ContentStream:
    """The bytes of one fixture file: SHAKE-256 of the file's path (and the
    description's seed) and the block number, so the same description always gives
    the same bytes and different paths give different bytes."""

    def __init__(self, path, seed=""):
        self._key = hashlib.sha256(f"quillon-fixture\0{seed}\0{path}".encode()).digest()

    def block(self, index):
        return hashlib.shake_256(self._key + index.to_bytes(8, "little")).digest(BLOCK)

    def read(self, offset, length):
        out = bytearray()
        while length > 0:
            index, skip = divmod(offset, BLOCK)
            piece = self.block(index)[skip:skip + length]
            out += piece
            offset += len(piece)
            length -= len(piece)
        return bytes(out)


def sha256_file(path):
    """(size, hex sha256) of a file's contents."""
    h = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                break
            size += len(chunk)
            h.update(chunk)
    return size, h.hexdigest()


def load_manifest(path):
    try:
        with open(path, encoding="utf-8") as f:
            entries = json.load(f)
    except (OSError, json.JSONDecodeError) as e:
        raise FixtureError(f"cannot read the manifest {path}: {e}")
    if not isinstance(entries, list):
        raise FixtureError(f"{path}: a manifest is a JSON list of entries")
    by_path = {}
    for e in entries:
        if not isinstance(e, dict) or "path" not in e or e.get("type") not in ("file", "dir"):
            raise FixtureError(f"{path}: bad manifest entry {e!r}")
        by_path[e["path"]] = e
    return by_path


def write_manifest(path, entries):
    ordered = sorted(entries, key=lambda e: e["path"])
    with open(path, "w", encoding="utf-8") as f:
        json.dump(ordered, f, ensure_ascii=False, indent=1)
        f.write("\n")


def _allowed_missing(path, allow_missing):
    return any(path == a or path.startswith(a + "/") for a in allow_missing)


def compare_tree(expected, observed, allow_missing=()):
    """Findings (one text each) between a manifest {path: entry} and what a volume
    holds ({path: {"type", "size", "sha256", "dos_name"}}; size and sha256 only for
    files, dos_name when the reader knows short names). Equal path sets mean every
    directory lists exactly its manifest children."""
    allow = [a.strip("/") for a in allow_missing]
    findings = []
    for path in sorted(expected):
        want = expected[path]
        got = observed.get(path)
        if got is None:
            if not _allowed_missing(path, allow):
                findings.append(f"missing {want['type']}: {path}")
            continue
        if got["type"] != want["type"]:
            findings.append(f"type: {path}: expected {want['type']}, found {got['type']}")
            continue
        if want["type"] == "file":
            if got.get("error"):
                findings.append(f"unreadable: {path}: {got['error']}")
            elif got.get("size") != want["size"]:
                findings.append(f"size: {path}: expected {want['size']}, found {got.get('size')}")
            elif got.get("sha256") != want["sha256"]:
                findings.append(f"content: {path}: sha256 {got.get('sha256')} instead of {want['sha256']}")
        if "times" in want and "times" in got and got["times"] != want["times"]:
            findings.append(f"times: {path}: expected {want['times']}, found {got['times']}")
        want_dos = want.get("dos_name")
        if want_dos is not None and "dos_name" in got:
            have = got["dos_name"]
            if have is None or have.upper() != want_dos.upper():
                findings.append(f"short name: {path}: expected {want_dos}, found {have}")
    for path in sorted(set(observed) - set(expected)):
        parent = path.rpartition("/")[0] or "/"
        findings.append(f"extra {observed[path]['type']}: {path} (in {parent})")
    return findings


def require_programs(*names):
    missing = [n for n in names if shutil.which(n) is None]
    if missing:
        raise CannotRun("missing program(s): " + ", ".join(missing))


def run(cmd, **kwargs):
    """Runs a command, returning the CompletedProcess with text output; raises
    FixtureError with the command's own message when it fails."""
    check = kwargs.pop("check", True)
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       errors="replace", **kwargs)
    if check and p.returncode != 0:
        msg = (p.stderr.strip() or p.stdout.strip()).splitlines()
        raise FixtureError(f"{' '.join(cmd)} exited {p.returncode}" + (f": {msg[-1]}" if msg else ""))
    return p


def processes_holding(path):
    """Ids of processes with a descriptor open on `path` (compared by device and inode,
    so any name of the file counts). /proc entries we may not read are skipped."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return []
    target = (st.st_dev, st.st_ino)
    holders = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        fd_dir = f"/proc/{pid}/fd"
        try:
            fds = os.listdir(fd_dir)
        except OSError:
            continue
        for fd in fds:
            try:
                s = os.stat(f"{fd_dir}/{fd}")
            except OSError:
                continue
            if (s.st_dev, s.st_ino) == target:
                holders.append(int(pid))
                break
    return holders


def wait_released(path, timeout=10.0):
    """Waits until no process holds `path` open. ntfs-3g on an image file returns from
    umount before its daemon has written the last metadata and closed the image, so
    the image is only complete once the daemon is gone."""
    deadline = time.monotonic() + timeout
    while True:
        holders = processes_holding(path)
        if not holders:
            return
        if time.monotonic() >= deadline:
            raise FixtureError(f"{path} still open by process(es) {holders} after {timeout:.0f} s")
        time.sleep(0.05)


class NtfsMount:
    """An ntfs-3g mount of an image on a fresh folder, for a `with` block. Leaving the
    block unmounts, waits until ntfs-3g has let go of the image and removes the
    folder, also when the block failed."""

    def __init__(self, image, read_only=False, options=None):
        self.image = image
        self.read_only = read_only
        self.options = options
        self.point = None

    def __enter__(self):
        self.point = tempfile.mkdtemp(prefix="quillon-fixture-mnt-")
        options = ",".join(o for o in (("ro" if self.read_only else None), self.options) if o)
        cmd = ["ntfs-3g"] + (["-o", options] if options else []) + [self.image, self.point]
        try:
            run(cmd)
        except BaseException:
            os.rmdir(self.point)
            raise
        return self.point

    def __exit__(self, *exc):
        self.unmount()
        return False

    def unmount(self):
        if self.point is None:
            return
        if os.path.ismount(self.point):
            os.sync()
            for _ in range(20):
                if run(["umount", self.point], check=False).returncode == 0:
                    break
                time.sleep(0.1)  # a process still in the tree; retry before giving up
            else:
                run(["umount", "-l", self.point], check=False)
        wait_released(self.image)
        os.rmdir(self.point)
        self.point = None


# ntfs-3g's view of named data streams as "FILE:NAME" paths; with it a stream of any
# size is written and read like a file (its xattr view stops at 64 KiB).
STREAMS_MOUNT_OPTIONS = "streams_interface=windows"


def check_ntfs_image(image, manifest, allow_missing=()):
    """Mounts the image read-only and compares every entry with the manifest, and the
    named data streams it records ({"name", "size", "sha256"} under "streams")."""
    with_streams = [e for e in manifest.values() if e.get("streams")]
    with NtfsMount(image, read_only=True, options=STREAMS_MOUNT_OPTIONS if with_streams else None) as mnt:
        findings = compare_tree(manifest, read_tree(mnt, dos_names=True, times=True), allow_missing)
        for entry in with_streams:
            if not os.path.isfile(os.path.join(mnt, entry["path"])):
                continue  # compare_tree names it, or it may be missing
            for stream in entry["streams"]:
                where = f"{entry['path']}:{stream['name']}"
                try:
                    size, digest = sha256_file(os.path.join(mnt, where))
                except OSError as e:
                    findings.append(f"stream: {where}: cannot be read: {e.strerror}")
                    continue
                if (size, digest) != (stream["size"], stream["sha256"]):
                    findings.append(f"stream: {where}: {size} bytes, sha256 {digest}; "
                                    f"the manifest says {stream['size']} bytes, {stream['sha256']}")
    return findings


def ntfs_times(path):
    """{"created", "modified", "accessed"}: an entry's NTFS times (100 ns units since
    1601-01-01 UTC) from ntfs-3g's system.ntfs_times, whose 64-bit values are the
    creation, last data change, last access and last MFT change time."""
    created, modified, accessed, _ = struct.unpack("<4Q", os.getxattr(path, "system.ntfs_times"))
    return {"created": created, "modified": modified, "accessed": accessed}


def read_tree(root, dos_names=False, times=False):
    """{path: entry} of a mounted tree: files with size and sha256, directories, and
    with `dos_names` the NTFS DOS name of each entry (ntfs-3g's
    system.ntfs_dos_name; None when the entry has none), with `times` its NTFS
    times. Mount it read-only for the times: reading a file changes its access
    time otherwise."""
    observed = {}
    def unlistable(e):
        raise FixtureError(f"cannot list {os.path.relpath(e.filename, root)}: {e.strerror}")

    for dirpath, dirnames, filenames in os.walk(root, onerror=unlistable):
        rel_dir = os.path.relpath(dirpath, root)
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = name if rel_dir == "." else f"{rel_dir}/{name}"
            if os.path.islink(full):
                observed[rel] = {"type": "symlink"}
                continue
            if name in dirnames:
                entry = {"type": "dir"}
            else:
                try:
                    size, digest = sha256_file(full)
                    entry = {"type": "file", "size": size, "sha256": digest}
                except OSError as e:
                    entry = {"type": "file", "error": e.strerror}
            if dos_names:
                try:
                    entry["dos_name"] = os.getxattr(full, "system.ntfs_dos_name").decode()
                except OSError:
                    entry["dos_name"] = None
            if times:
                entry["times"] = ntfs_times(full)
            observed[rel] = entry
    return observed


def require_fuse_mount():
    """What an ntfs-3g mount needs: root, /dev/fuse and the programs."""
    if os.geteuid() != 0:
        raise CannotRun("ntfs-3g mounts of image files need root")
    if not os.path.exists("/dev/fuse"):
        raise CannotRun("/dev/fuse is missing")
    require_programs("ntfs-3g", "umount")


def main_wrapper(tool, body):
    """Runs a tool's main with the exit codes every tool shares: 0 success, 1 failure
    (FixtureError), EXIT_CANNOT_RUN when the machine cannot run it."""
    try:
        sys.exit(body())
    except CannotRun as e:
        print(f"{tool}: cannot run here: {e}", file=sys.stderr)
        sys.exit(EXIT_CANNOT_RUN)
    except FixtureError as e:
        print(f"{tool}: {e}", file=sys.stderr)
        sys.exit(1)
