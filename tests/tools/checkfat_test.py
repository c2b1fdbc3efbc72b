#!/usr/bin/env python3
"""checkfat against a FAT32 image that mkfs.fat and mcopy made from a fixture's tree:
it accepts the image as made (also as a partition inside a disk image, with a hard
link left out or an entry renamed when told so, and with a Chinese label) and
rejects, naming the fault, each planted one.

Usage: checkfat_test.py CASE   (one CTest test per case; see CASES)"""

import json
import os
import struct
import sys

import toolstest as t

DESCRIPTION = {
    "size": "64M", "cluster": 4096, "label": "Fotos",
    "files": [
        {"path": "a/b/report 2024 final.docx", "size": 12345},
        {"path": "x.txt", "content": "hello", "times": {"created": "2001-02-03T04:05:06.789Z",
                                                        "modified": "2021-03-28T01:00:01Z",
                                                        "accessed": "1975-01-01T00:00:00Z"}},
        {"path": "Long name.txt", "dos_name": "LONGNA~1.TXT", "size": 3000},
        {"path": "照片/北京 夏天.jpg", "size": 70000},
        {"dir": "empty dir"},
        {"link": "a/second link.docx", "target": "a/b/report 2024 final.docx"},
    ],
}


class Fixture:
    def __init__(self, d):
        self.dir = d
        self.ntfs = os.path.join(d, "fixture.img")
        self.manifest = os.path.join(d, "fixture.manifest.json")
        self.fat = os.path.join(d, "fat.img")
        rc, out = t.tool("mkfixture", "--inline", json.dumps(DESCRIPTION), self.ntfs)
        t.expect(rc == 0, f"mkfixture failed:\n{out}")
        # FAT32 made by the reference tools from the same tree.
        with open(self.fat, "wb") as f:
            f.truncate(64 << 20)
        t.sh("mkfs.fat", "-F", "32", "-n", "FOTOS", self.fat)
        mnt = os.path.join(d, "mnt")
        os.mkdir(mnt)
        t.sh("ntfs-3g", "-o", "ro", self.ntfs, mnt)
        try:
            for name in sorted(os.listdir(mnt)):
                t.sh("mcopy", "-s", "-i", self.fat, os.path.join(mnt, name), "::/", env=t.mtools_env())
        finally:
            t.sh("umount", mnt)
            t.fixturelib.wait_released(self.ntfs)

    def check(self, *extra, image=None, manifest=None):
        return t.tool("checkfat", image or self.fat, manifest or self.manifest, *extra)

    def mtools(self, *cmd):
        t.sh(*cmd[:1], "-i", self.fat, *cmd[1:], env=t.mtools_env())

    def fat_layout(self):
        boot = open(self.fat, "rb").read(512)
        reserved, = struct.unpack_from("<H", boot, 14)
        fat_sectors, = struct.unpack_from("<I", boot, 36)
        return reserved * 512, fat_sectors * 512

    def patch(self, offset, data):
        with open(self.fat, "r+b") as f:
            f.seek(offset)
            f.write(data)


def accepts_matching_image(fx):
    rc, out = fx.check("--label", "FOTOS")
    t.expect(rc == 0, f"rejected the image mcopy made:\n{out}")


def accepts_partition_at_offset(fx):
    disk = os.path.join(fx.dir, "disk.img")
    with open(disk, "wb") as out, open(fx.fat, "rb") as fat:
        out.truncate(1 << 20)
        out.seek(1 << 20)
        out.write(fat.read())
    rc, out = fx.check("--offset", str(1 << 20), image=disk)
    t.expect(rc == 0, f"rejected the partition at 1 MiB:\n{out}")


def accepts_link_left_out_only_when_allowed(fx):
    fx.mtools("mdel", "::/a/second link.docx")
    rc, out = fx.check()
    t.expect(rc == 1 and "missing file: a/second link.docx" in out, f"missing link not reported:\n{out}")
    rc, out = fx.check("--allow-missing", "a/second link.docx")
    t.expect(rc == 0, f"rejected an allowed missing link:\n{out}")


def rejects_changed_byte(fx):
    # The file's own bytes, found in the image and changed in place: the directory
    # entries and the FATs stay valid, so only the checksum shows it.
    from fixturelib import ContentStream
    head = ContentStream("照片/北京 夏天.jpg").read(0, 64)
    image = open(fx.fat, "rb").read()
    at = image.find(head)
    t.expect(at >= 0, "the file's data is not in the image")
    fx.patch(at + 10, bytes([image[at + 10] ^ 0xFF]))
    rc, out = fx.check()
    t.expect(rc == 1 and "content: 照片/北京 夏天.jpg" in out, f"changed byte not reported:\n{out}")


def rejects_missing_file(fx):
    fx.mtools("mdel", "::/x.txt")
    rc, out = fx.check()
    t.expect(rc == 1 and "missing file: x.txt" in out, f"missing file not reported:\n{out}")


def rejects_extra_file(fx):
    extra = os.path.join(fx.dir, "stray.txt")
    with open(extra, "w") as f:
        f.write("not in the manifest")
    fx.mtools("mcopy", extra, "::/a/b/stray.txt")
    rc, out = fx.check()
    t.expect(rc == 1 and "extra file: a/b/stray.txt" in out, f"extra file not reported:\n{out}")


def rejects_fats_that_differ(fx):
    fat_start, fat_bytes = fx.fat_layout()
    fx.patch(fat_start + fat_bytes + 4 * 100, struct.pack("<I", 0x0FFFFFF7))  # a bad-cluster mark in FAT 2 only
    rc, out = fx.check()
    t.expect(rc == 1 and "fsck.fat" in out, f"differing FATs not reported:\n{out}")


def rejects_finding_with_exit_0(fx):
    # fsck.fat -n exits 0 when only the backup boot sector differs, but prints it.
    fx.patch(6 * 512 + 71, b"X")
    probe = t.sh("sh", "-c", f"fsck.fat -n '{fx.fat}'; echo rc=$?")
    t.expect("rc=0" in probe, f"fsck.fat no longer exits 0 for this fault:\n{probe}")
    rc, out = fx.check()
    t.expect(rc == 1 and "fsck.fat: There are differences between boot sector and its backup" in out,
             f"finding not reported:\n{out}")


def rejects_wrong_short_name(fx):
    entries = json.load(open(fx.manifest, encoding="utf-8"))
    for e in entries:
        if e["path"] == "Long name.txt":
            e["dos_name"] = "LONGNA~2.TXT"
    bad = os.path.join(fx.dir, "bad.manifest.json")
    t.fixturelib.write_manifest(bad, entries)
    rc, out = fx.check(manifest=bad)
    t.expect(rc == 1 and "short name: Long name.txt: expected LONGNA~2.TXT, found LONGNA~1.TXT" in out,
             f"wrong short name not reported:\n{out}")


def accepts_renamed_entries_only_when_told(fx):
    # A directory renamed as a conversion renames a case-insensitive duplicate: its
    # files move with it.
    fx.mtools("mren", "::/a/b", "::/a/b (2)")
    rc, out = fx.check()
    t.expect(rc == 1 and "missing dir: a/b" in out and "extra dir: a/b (2)" in out,
             f"renamed directory not reported:\n{out}")
    rc, out = fx.check("--rename", "a/b=a/b (2)")
    t.expect(rc == 0, f"rejected a renamed directory it was told of:\n{out}")
    rc, out = fx.check("--rename", "a/c=a/b (2)")
    t.expect(rc == 1 and "the manifest has no entry a/c" in out, f"a rename of nothing passed:\n{out}")


def judges_cp936_label_itself(fx):
    # fsck.fat 4.2 calls every label with bytes from 0x80 on invalid; checkfat then
    # checks the bytes itself: accepted when the root directory and both boot
    # sectors hold the same valid label, rejected when the boot sector differs.
    label = "数据盘".encode("cp936").ljust(11, b" ")
    image = open(fx.fat, "rb").read()
    entry = image.find(b"FOTOS      \x08")
    t.expect(entry >= 0, "no label entry FOTOS in the image")
    fx.patch(entry, label)
    for sector in (0, 6):
        fx.patch(sector * 512 + 71, label)
    rc, out = fx.check("--label", "数据盘", "--codepage", "936")
    t.expect(rc == 0, f"rejected a CP936 label:\n{out}")
    rc, out = fx.check("--label", "数据盘")
    t.expect(rc == 1 and "label: expected '数据盘'" in out, f"label read without its code page passed:\n{out}")
    for sector in (0, 6):
        fx.patch(sector * 512 + 71, b"FOTOS      ")
    rc, out = fx.check("--label", "数据盘", "--codepage", "936")
    t.expect(rc == 1 and "in the boot sector" in out, f"boot sector label that differs not reported:\n{out}")


def checks_times_against_the_manifest(fx):
    # x.txt's times as FAT keeps them in Berlin, worked out by hand: created
    # 2001-02-03 05:05:06.78 CET, written 2021-03-28 03:00:01 CEST (kept as 03:00:00),
    # accessed in 1975 (kept as 1980-01-01).
    berlin = dict(os.environ, TZ="CET-1CEST,M3.5.0,M10.5.0/3")
    image = open(fx.fat, "rb").read()
    at = next((i for i in range(0, len(image), 32) if image[i:i + 11] == b"X       TXT"), -1)
    t.expect(at >= 0, "no short entry X.TXT in the image")
    fx.patch(at + 13, struct.pack("<BHHH", 78, 0x28A3, 0x2A43, 0x0021))  # creation, access
    fx.patch(at + 22, struct.pack("<HH", 0x1800, 0x527C))  # write
    rc, out = t.tool("checkfat", fx.fat, fx.manifest, "--times", env=berlin)
    t.expect(rc == 0, f"rejected the times worked out by hand:\n{out}")
    fx.patch(at + 22, struct.pack("<H", 0x1801))
    rc, out = t.tool("checkfat", fx.fat, fx.manifest, "--times", env=berlin)
    t.expect(rc == 1 and "times: x.txt: write 2021-03-28 03:00:02, expected 2021-03-28 03:00:00" in out,
             f"a write time 2 s off not reported:\n{out}")
    fx.patch(at + 22, struct.pack("<H", 0x1800))
    rc, out = t.tool("checkfat", fx.fat, fx.manifest, "--times", env=dict(os.environ, TZ="UTC0"))
    t.expect(rc == 1 and "times: x.txt: creation 2001-02-03 05:05:06.78, expected 2001-02-03 04:05:06.78" in out,
             f"times read in another zone passed:\n{out}")


CASES = {f.__name__: f for f in (
    accepts_matching_image, accepts_partition_at_offset, accepts_link_left_out_only_when_allowed,
    rejects_changed_byte, rejects_missing_file, rejects_extra_file, rejects_fats_that_differ,
    rejects_finding_with_exit_0, rejects_wrong_short_name, accepts_renamed_entries_only_when_told,
    judges_cp936_label_itself, checks_times_against_the_manifest)}


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in CASES:
        print(f"usage: checkfat_test.py {{{'|'.join(CASES)}}}")
        sys.exit(2)
    t.skip_unless_mountable("mkfs.fat", "fsck.fat", "mcopy", "mdel")
    with t.workdir() as d:
        CASES[sys.argv[1]](Fixture(d))
    print("PASS")


if __name__ == "__main__":
    main()
