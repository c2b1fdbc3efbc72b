#!/usr/bin/env python3
"""mkfixture round trip: an image built from a description mounts read-only and reads
back, entry for entry, as its manifest says (names with Chinese letters and spaces,
DOS names, a subdirectory, an empty directory, a hard link, a sparse file, named
data streams); the same
description gives the same manifest; checkntfs accepts the image and names a changed
checksum and an entry the manifest lacks."""

import hashlib
import json
import os
import struct
import subprocess

import toolstest as t

DESCRIPTION = {
    "size": "64M", "cluster": 2048, "label": "Fotos",
    "files": [
        {"path": "a/b/report 2024 final.docx", "size": 12345},
        {"path": "x.txt", "content": "hello"},
        {"path": "DOSNAME.TXT", "size": 700},
        {"path": "Long name.txt", "dos_name": "LONGNA~1.TXT", "size": 4096},
        {"path": "照片/北京 夏天.jpg", "size": 70000},
        {"dir": "Long directory", "dos_name": "LONGDI~1"},
        {"dir": "empty dir"},
        {"path": "sparse.bin", "size": "3M", "sparse_holes": True},
        {"path": "many/f{i:02}.txt", "count": 3, "size": 1},
        {"link": "a/second link.docx", "target": "a/b/report 2024 final.docx"},
        {"path": "streams.txt", "content": "main",
         "streams": [{"name": "Zone.Identifier", "content": "[ZoneTransfer]"}, {"name": "big", "size": "100K"}]},
    ],
}

EXPECTED_PATHS = {
    "a", "a/b", "a/b/report 2024 final.docx", "a/second link.docx", "x.txt", "DOSNAME.TXT",
    "Long name.txt", "照片", "照片/北京 夏天.jpg", "Long directory", "empty dir", "sparse.bin",
    "many", "many/f00.txt", "many/f01.txt", "many/f02.txt", "streams.txt",
}


def read_back(mnt):
    """Walks the mount with nothing from the tools: sizes, sha256 and DOS names as
    getfattr reports them."""
    seen = {}
    for dirpath, dirs, files in os.walk(mnt):
        for name in dirs + files:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, mnt)
            p = subprocess.run(["getfattr", "--only-values", "-n", "system.ntfs_dos_name", full],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            dos = p.stdout.decode() if p.returncode == 0 else None
            if name in dirs:
                seen[rel] = ("dir", None, None, dos)
            else:
                data = open(full, "rb").read()
                seen[rel] = ("file", len(data), hashlib.sha256(data).hexdigest(), dos)
    return seen


def main():
    t.skip_unless_mountable("getfattr", "ntfslabel")
    with t.workdir() as d:
        desc_path = os.path.join(d, "desc.json")
        with open(desc_path, "w", encoding="utf-8") as f:
            json.dump(DESCRIPTION, f, ensure_ascii=False)
        image = os.path.join(d, "fixture.img")
        rc, out = t.tool("mkfixture", desc_path, image, "--verify")
        t.expect(rc == 0, f"mkfixture failed:\n{out}")
        manifest_path = os.path.join(d, "fixture.manifest.json")
        manifest = {e["path"]: e for e in json.load(open(manifest_path, encoding="utf-8"))}

        t.expect(set(manifest) == EXPECTED_PATHS,
                 f"manifest paths differ: extra {set(manifest) - EXPECTED_PATHS}, "
                 f"missing {EXPECTED_PATHS - set(manifest)}")
        t.expect(manifest["x.txt"]["sha256"] == hashlib.sha256(b"hello").hexdigest(),
                 "literal content has the wrong checksum")
        t.expect(manifest["a/b/report 2024 final.docx"]["size"] == 12345, "size not as described")
        t.expect(manifest["Long name.txt"].get("dos_name") == "LONGNA~1.TXT", "dos_name not recorded")
        link_group = ["a/b/report 2024 final.docx", "a/second link.docx"]
        t.expect(manifest["a/second link.docx"].get("links") == link_group and
                 manifest["a/b/report 2024 final.docx"].get("links") == link_group,
                 "hard links not recorded on both names")
        t.expect(len({manifest[p]["sha256"] for p in ("many/f00.txt", "many/f01.txt", "many/f02.txt",
                                                         "DOSNAME.TXT")}) == 4,
                 "different paths got the same content")

        # Geometry and label as described.
        boot = open(image, "rb").read(512)
        bytes_per_sector, sectors_per_cluster = struct.unpack_from("<HB", boot, 11)
        t.expect(boot[3:11] == b"NTFS    ", "not an NTFS boot sector")
        t.expect(bytes_per_sector * sectors_per_cluster == 2048, "cluster size not as described")
        t.expect(os.path.getsize(image) == 64 << 20, "image size not as described")
        t.expect(t.sh("ntfslabel", image).strip() == "Fotos", "label not as described")

        # Read back independently of the tools.
        mnt = os.path.join(d, "mnt")
        os.mkdir(mnt)
        t.sh("ntfs-3g", "-o", "ro", image, mnt)
        try:
            seen = read_back(mnt)
            sparse_blocks = os.stat(os.path.join(mnt, "sparse.bin")).st_blocks
        finally:
            t.sh("umount", mnt)
            t.fixturelib.wait_released(image)
        t.expect(set(seen) == EXPECTED_PATHS, f"mounted tree differs: {sorted(set(seen) ^ EXPECTED_PATHS)}")
        for path, e in manifest.items():
            kind, size, digest, dos = seen[path]
            t.expect(kind == e["type"], f"{path}: {kind} instead of {e['type']}")
            if kind == "file":
                t.expect((size, digest) == (e["size"], e["sha256"]), f"{path}: reads back differently")
            if "dos_name" in e:
                t.expect(dos == e["dos_name"], f"{path}: DOS name {dos!r} instead of {e['dos_name']!r}")
        t.expect(sparse_blocks * 512 < 3 << 20, "sparse.bin has no holes")
        streams = {s["name"]: s for s in manifest["streams.txt"].get("streams", [])}
        t.expect(set(streams) == {"Zone.Identifier", "big"} and streams["big"]["size"] == 100 << 10,
                 f"streams not recorded: {streams}")
        t.expect(streams["Zone.Identifier"]["sha256"] == hashlib.sha256(b"[ZoneTransfer]").hexdigest(),
                 "stream content has the wrong checksum")
        # The streams are there for a reader without the tools (ntfs-3g's xattr view).
        t.sh("ntfs-3g", "-o", "ro,streams_interface=xattr", image, mnt)
        try:
            zone = t.sh("getfattr", "--absolute-names", "--only-values", "-n", "user.Zone.Identifier", os.path.join(mnt, "streams.txt"))
        finally:
            t.sh("umount", mnt)
            t.fixturelib.wait_released(image)
        t.expect(zone == "[ZoneTransfer]", f"Zone.Identifier reads back as {zone!r}")

        # Same description, same manifest.
        rc, out = t.tool("mkfixture", "--inline", json.dumps(DESCRIPTION), os.path.join(d, "again.img"))
        t.expect(rc == 0, f"second mkfixture failed:\n{out}")
        t.expect(open(os.path.join(d, "again.manifest.json"), encoding="utf-8").read() ==
                 open(manifest_path, encoding="utf-8").read(), "the same description gave another manifest")

        # checkntfs: accepts the image, names what differs.
        rc, out = t.tool("checkntfs", image, manifest_path)
        t.expect(rc == 0, f"checkntfs rejected a good image:\n{out}")
        bad = [dict(e) for e in manifest.values() if e["path"] != "empty dir"]
        for e in bad:
            if e["path"] == "DOSNAME.TXT":
                e["sha256"] = "0" * 64
            if e["path"] == "streams.txt":
                e["streams"] = [dict(s, sha256="0" * 64) if s["name"] == "big" else s for s in e["streams"]]
        bad_path = os.path.join(d, "bad.manifest.json")
        t.fixturelib.write_manifest(bad_path, bad)
        rc, out = t.tool("checkntfs", image, bad_path)
        t.expect(rc == 1 and "content: DOSNAME.TXT" in out and "extra dir: empty dir" in out and
                 "stream: streams.txt:big" in out and "Zone.Identifier" not in out,
                 f"checkntfs did not name the differences:\n{out}")
    print("PASS")


if __name__ == "__main__":
    main()
