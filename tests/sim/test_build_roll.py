#!/usr/bin/python3
"""Tests of the camera-roll builder: the tree, the manifest and Photos.sqlite."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import build_roll  # noqa: E402

APPLE_EPOCH = 978307200


def sqlite(db, query):
    out = subprocess.run(["sqlite3", "-json", db, query], capture_output=True, text=True, check=True).stdout
    return json.loads(out) if out.strip() else []


def build(*args):
    out = tempfile.mkdtemp(prefix="roll-test-")
    subprocess.run(["/usr/bin/python3", os.path.join(HERE, "build_roll.py"), "--out", out] + list(args),
                   check=True, capture_output=True)
    with open(os.path.join(out, ".roll.json")) as f:
        return out, json.load(f)


class RealMediaRollTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out, cls.m = build("--files", "14", "--rolls", "2", "--live-pairs", "2", "--edits", "2",
                               "--cloud", "2", "--trashed", "1", "--large-mb", "3", "--sha256")
        cls.db = os.path.join(cls.out, "PhotoData", "Photos.sqlite")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    def test_tree_and_names(self):
        self.assertEqual(self.m["rolls"], ["100APPLE", "101APPLE"])
        exts = {os.path.splitext(f["path"])[1] for f in self.m["files"]}
        self.assertEqual(exts, {".HEIC", ".JPG", ".PNG", ".MOV"})
        for f in self.m["files"]:
            with self.subTest(path=f["path"]):
                self.assertRegex(f["path"], r"^DCIM/10[01]APPLE/IMG_\d{4}\.(HEIC|JPG|PNG|MOV)$")
                st = os.stat(os.path.join(self.out, f["path"]))
                self.assertEqual(st.st_size, f["size"])
                self.assertAlmostEqual(st.st_mtime, f["mtime"], places=3)
                self.assertEqual(len(f["sha256"]), 64)

    def test_files_are_real_media(self):
        magic = {".JPG": b"\xff\xd8", ".PNG": b"\x89PNG", ".HEIC": b"ftypheic", ".MOV": b"ftypqt"}
        for f in self.m["files"]:
            ext = os.path.splitext(f["path"])[1]
            with open(os.path.join(self.out, f["path"]), "rb") as fh:
                head = fh.read(16)
            with self.subTest(path=f["path"]):
                self.assertIn(magic[ext], head)
        heic = next(f for f in self.m["files"] if f["path"].endswith(".HEIC"))
        info = subprocess.run(["heif-info", os.path.join(self.out, heic["path"])], capture_output=True, text=True)
        self.assertIn("thumbnail", info.stdout)
        mov = next(f for f in self.m["files"] if f["path"].endswith(".MOV"))
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                os.path.join(self.out, mov["path"])], capture_output=True, text=True)
        self.assertIn("hevc", probe.stdout)

    def test_unique_contents(self):
        shas = [f["sha256"] for f in self.m["files"]]
        self.assertEqual(len(shas), len(set(shas)))

    def test_large_video_is_padded_and_still_parses(self):
        big = [f for f in self.m["files"] if f["size"] >= 3 << 20]
        self.assertEqual(len(big), 1)
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                os.path.join(self.out, big[0]["path"])], capture_output=True, text=True)
        self.assertEqual(probe.returncode, 0)
        self.assertGreater(float(probe.stdout), 0)

    def test_live_pairs_share_stem_and_time(self):
        stills = [f for f in self.m["files"] if f["kind"] == "photo" and f.get("live_pair")]
        self.assertEqual(len(stills), 2)
        by_path = {f["path"]: f for f in self.m["files"]}
        for s in stills:
            clip = by_path[s["live_pair"]]
            self.assertEqual(os.path.splitext(clip["path"])[0], os.path.splitext(s["path"])[0])
            self.assertLessEqual(abs(clip["mtime"] - s["mtime"]), 10)
            self.assertEqual(clip["live_pair"], s["path"])

    def test_edits_under_mutations(self):
        edited = [f for f in self.m["files"] if "edited" in f]
        self.assertEqual(len(edited), 2)
        for f in edited:
            roll, name = f["path"].split("/")[1:]
            stem = os.path.splitext(name)[0]
            folder = os.path.join(self.out, "PhotoData/Mutations/DCIM", roll, stem, "Adjustments")
            self.assertEqual(sorted(os.listdir(folder)), ["Adjustments.plist", "FullSizeRender.jpg"])
            self.assertEqual(os.path.getsize(os.path.join(folder, "FullSizeRender.jpg")), f["edited"]["size"])

    def test_phone_thumbnails_and_previews(self):
        for f in self.m["files"]:
            if "thumbnail" not in f:
                continue
            path = os.path.join(self.out, "PhotoData/Thumbnails/V2", f["path"], "5005.JPG")
            ident = subprocess.run(["/usr/bin/identify", "-format", "%w %h", path], capture_output=True, text=True)
            self.assertEqual(ident.stdout, "256 342")
        videos = [f for f in self.m["files"] if f["kind"] == "video" and "preview" in f]
        self.assertTrue(videos)
        for v in videos:
            self.assertTrue(os.path.exists(os.path.join(self.out, v["preview"])))

    def test_photos_library_rows(self):
        rows = sqlite(self.db, "SELECT Z_PK, ZDIRECTORY, ZFILENAME, ZWIDTH, ZHEIGHT, ZDATECREATED, ZKINDSUBTYPE, "
                               "ZPLAYBACKSTYLE, ZHASADJUSTMENTS, ZTRASHEDDATE, ZVIDEOCPDURATIONVALUE, ZDURATION "
                               "FROM ZASSET ORDER BY Z_PK")
        # one row per camera-roll item (Live clips are resources) plus cloud and trashed items
        items = [f for f in self.m["files"] if not (f["kind"] == "video" and f.get("live_pair"))]
        self.assertEqual(len(rows), len(items) + 3)
        by_key = {r["ZDIRECTORY"] + "/" + r["ZFILENAME"]: r for r in rows}
        for f in items:
            r = by_key[f["path"]]
            with self.subTest(path=f["path"]):
                self.assertAlmostEqual(r["ZDATECREATED"] + APPLE_EPOCH, f["mtime"], places=3)
                self.assertEqual((r["ZWIDTH"], r["ZHEIGHT"]), (f["width"], f["height"]))
                self.assertEqual(r["ZKINDSUBTYPE"] == 2, bool(f.get("live_pair")))
                self.assertEqual(r["ZHASADJUSTMENTS"], 1 if "edited" in f else 0)
                if f.get("live_pair"):
                    self.assertEqual(r["ZVIDEOCPDURATIONVALUE"] // 1000000, 2500)
        trashed = [r for r in rows if r["ZTRASHEDDATE"]]
        self.assertEqual([t["Z_PK"] for t in trashed], [t["z_pk"] for t in self.m["trashed"]])

    def test_resource_sizes_and_albums(self):
        res = sqlite(self.db, "SELECT a.ZDIRECTORY||'/'||a.ZFILENAME AS k, r.ZRESOURCETYPE AS t, r.ZVERSION AS v, "
                              "r.ZDATASTORESUBTYPE AS s, r.ZDATALENGTH AS n FROM ZINTERNALRESOURCE r "
                              "JOIN ZASSET a ON a.Z_PK = r.ZASSET")
        by_path = {f["path"]: f for f in self.m["files"]}
        for r in res:
            f = by_path.get(r["k"])
            if f is None:
                continue  # library items with no file
            with self.subTest(key=r["k"], type=r["t"], version=r["v"]):
                if r["v"] == 0 and r["s"] == 1:
                    self.assertEqual(r["n"], f["size"])
                elif r["v"] == 2:
                    self.assertEqual((r["t"], r["s"], r["n"]), (0, 2, f["edited"]["size"]))
                elif r["t"] == 3:
                    self.assertEqual(r["n"], by_path[f["live_pair"]]["size"])
        albums = sqlite(self.db, "SELECT g.ZTITLE AS title, j.Z_3ASSETS AS asset FROM Z_28ASSETS j "
                                 "JOIN ZGENERICALBUM g ON g.Z_PK = j.Z_28ALBUMS WHERE g.ZKIND = 2")
        self.assertEqual({a["title"] for a in albums}, {"Family", "Trip"})


class SmallRollTest(unittest.TestCase):
    def test_many_small_files_fast_path(self):
        out, m = build("--files", "300", "--rolls", "3", "--small", "--live-pairs", "20", "--edits", "5",
                       "--seed", "7")
        try:
            self.assertEqual(m["rolls"], ["100APPLE", "101APPLE", "102APPLE"])
            self.assertEqual(m["counts"]["files"], 320)
            self.assertFalse(m["media_tools"])
            self.assertTrue(all(f["size"] <= 16 << 10 for f in m["files"]))
            n = sqlite(os.path.join(out, "PhotoData/Photos.sqlite"), "SELECT count(*) AS n FROM ZASSET")[0]["n"]
            self.assertEqual(n, 300)
            # the same seed gives the same tree
            out2, m2 = build("--files", "300", "--rolls", "3", "--small", "--live-pairs", "20", "--edits", "5",
                             "--seed", "7")
            self.assertEqual([(f["path"], f["size"], f["mtime"]) for f in m["files"]],
                             [(f["path"], f["size"], f["mtime"]) for f in m2["files"]])
            shutil.rmtree(out2, ignore_errors=True)
        finally:
            shutil.rmtree(out, ignore_errors=True)

    def test_latest_items_only_in_the_write_ahead_log(self):
        out, m = build("--files", "30", "--small", "--no-thumbs", "--live-pairs", "2", "--wal", "5")
        try:
            db = os.path.join(out, "PhotoData/Photos.sqlite")
            self.assertTrue(os.path.exists(db + "-wal"))
            # A copy of the main file alone lacks the last five; sqlite3 reads
            # the log too (and checkpoints it when it closes, so it goes last).
            alone = os.path.join(out, "alone.sqlite")
            shutil.copyfile(db, alone)
            self.assertEqual(sqlite(alone, "SELECT count(*) AS n FROM ZASSET")[0]["n"], 25)
            self.assertEqual(sqlite(db, "SELECT count(*) AS n FROM ZASSET")[0]["n"], 30)
            self.assertEqual(len(m["files"]), 32)
        finally:
            shutil.rmtree(out, ignore_errors=True)

    def test_library_only_writes_no_media(self):
        out, m = build("--files", "500", "--library-only")
        try:
            self.assertFalse(os.path.exists(os.path.join(out, "DCIM")))
            db = os.path.join(out, "PhotoData/Photos.sqlite")
            self.assertEqual(sqlite(db, "SELECT count(*) AS n FROM ZASSET")[0]["n"], 500)
            self.assertEqual(len(m["files"]), 502)
        finally:
            shutil.rmtree(out, ignore_errors=True)

    def test_valid_markers_keep_files_decodable(self):
        jpg = build_roll.jpeg_with_comment(b"\xff\xd8\xff\xd9", "x")
        self.assertEqual(jpg, b"\xff\xd8\xff\xfe\x00\x03x\xff\xd9")
        hdr, n = build_roll.bmff_free_box(10)
        self.assertEqual(hdr, b"\x00\x00\x00\x12free")
        hdr, n = build_roll.bmff_free_box(1 << 32)
        self.assertEqual(hdr[:8], b"\x00\x00\x00\x01free")


if __name__ == "__main__":
    unittest.main()
