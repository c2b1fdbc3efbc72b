#!/usr/bin/env python3
"""mkfixture's layout options do what later tests rely on: "fragment" leaves files
in about as many pieces as appends and a $MFT in several runs, "fill_percent"
fills the volume to the figure, and the image still reads back as its manifest."""

import json
import os
import re

import toolstest as t

DESCRIPTION = {
    "size": "64M", "cluster": 4096,
    "files": [{"path": "kept.txt", "content": "still here"}],
    "fragment": {"files": 6, "pieces": 5, "mft_records": 400},
    "fill_percent": 85,
}


def runs_of(image, *selector):
    """Data runs (holes included) of a file's first $DATA attribute, from ntfsinfo."""
    out = t.sh("ntfsinfo", "-v", *selector, image)
    data = out[out.index("Dumping attribute $DATA"):]
    data = re.split(r"Dumping attribute |End of inode", data[1:], maxsplit=1)[0]
    return len(re.findall(r"^\s+0x[0-9a-f]+\s+(?:0x[0-9a-f]+|<HOLE>)\s+0x[0-9a-f]+\s*$", data, re.M))


def main():
    t.skip_unless_mountable("ntfsinfo")
    with t.workdir() as d:
        image = os.path.join(d, "layout.img")
        rc, out = t.tool("mkfixture", "--inline", json.dumps(DESCRIPTION), image, "--verify")
        t.expect(rc == 0, f"mkfixture failed:\n{out}")
        manifest = {e["path"]: e for e in json.load(open(os.path.join(d, "layout.manifest.json")))}

        kept = sorted(p for p in manifest if p.startswith("fragmented/frag-"))
        t.expect(kept == ["fragmented/frag-000.bin", "fragmented/frag-002.bin", "fragmented/frag-004.bin"],
                 f"every other fragmented file should be deleted, kept {kept}")
        t.expect(all(manifest[p]["size"] == 5 * 4 * 4096 for p in kept), "fragmented files have the wrong size")
        records = [p for p in manifest if p.startswith("fragmented/mft/rec-")]
        t.expect(len(records) == 400, f"{len(records)} MFT record files instead of 400")
        t.expect(not any(".mkfixture-tmp" in p for p in manifest), "temporary files left in the manifest")

        for p in kept:
            runs = runs_of(image, "-F", "/" + p)
            t.expect(runs >= 4, f"{p} has {runs} runs; interleaved appends should give about 5")
        mft_runs = runs_of(image, "-i", "0")
        t.expect(mft_runs >= 3, f"$MFT has {mft_runs} runs; it should have grown into the holes")

        mnt = os.path.join(d, "mnt")
        os.mkdir(mnt)
        t.sh("ntfs-3g", "-o", "ro", image, mnt)
        try:
            st = os.statvfs(mnt)
            tmp_left = os.path.exists(os.path.join(mnt, ".mkfixture-tmp"))
        finally:
            t.sh("umount", mnt)
            t.fixturelib.wait_released(image)
        used = 100 * (1 - st.f_bfree / st.f_blocks)
        t.expect(85 <= used < 92, f"volume {used:.1f} % full instead of about 85 %")
        t.expect(not tmp_left, "the temporary folder is still on the volume")
    print("PASS")


if __name__ == "__main__":
    main()
