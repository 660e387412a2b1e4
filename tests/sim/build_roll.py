#!/usr/bin/python3
"""Builds a phone's media tree (the AFC root) for the simulated phone.

  build_roll.py --out DIR [--rolls 2] [--files N] [--small] [--large-mb M]
                [--live-pairs K] [--edits E] [--seed S] [--no-media-tools] ...

Camera-roll folders DCIM/100APPLE, 101APPLE, ... hold HEIC, JPG, PNG and MOV
files named IMG_0001.HEIC and so on, with realistic modification times; Live
Photos are a HEIC and a MOV of the same stem taken within a few seconds; edits
live under PhotoData/Mutations; the phone's own thumbnails under
PhotoData/Thumbnails/V2 and video previews under PhotoData/Metadata; and
PhotoData/Photos.sqlite describes the library, written with the sqlite3
program. A manifest of everything goes to DIR/.roll.json (or stdout).

Real tools make the media (ImageMagick, heif-enc, ffmpeg). A handful of base
images and clips is made once per run and every file is a copy made unique
by a comment segment (JPEG), a text chunk (PNG) or a trailing 'free' box
(HEIC, MOV), which keeps each file valid; so tens of thousands of files cost
seconds. --small writes small synthetic files instead (content that only has
the right leading bytes), and --no-media-tools never runs a media tool.
"""

import argparse
import datetime
import hashlib
import json
import os
import plistlib
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

APPLE_EPOCH = 978307200  # 2001-01-01 UTC in Unix seconds

CONVERT_CANDIDATES = ("/usr/bin/convert", "/usr/bin/convert-im6.q16")


def find_convert():
    for c in CONVERT_CANDIDATES:
        if os.access(c, os.X_OK):
            return c
    return None


def run(cmd):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (cmd[0], p.returncode, p.stderr.decode(errors="replace")[-2000:]))


# ---- making files unique while keeping them valid ---------------------------

def jpeg_with_comment(data, text):
    assert data[:2] == b"\xff\xd8", "not a JPEG"
    com = text.encode()[:65000]
    return data[:2] + b"\xff\xfe" + struct.pack(">H", len(com) + 2) + com + data[2:]


def png_with_text(data, text):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    body = b"Comment\0" + text.encode()
    chunk = struct.pack(">I", len(body)) + b"tEXt" + body + struct.pack(">I", zlib.crc32(b"tEXt" + body) & 0xFFFFFFFF)
    iend = data.rfind(b"IEND") - 4
    return data[:iend] + chunk + data[iend:]


def bmff_free_box(payload_len, fill=b"\0"):
    """A top-level 'free' box (ISO base media files ignore it)."""
    if payload_len + 8 < (1 << 32):
        return struct.pack(">I", payload_len + 8) + b"free", payload_len
    return struct.pack(">I", 1) + b"free" + struct.pack(">Q", payload_len + 16), payload_len


def write_bmff_with_tail(path, base, text, pad_to=0, rng=None):
    """base + a 'free' box holding text (and padding up to pad_to bytes in all)."""
    tag = text.encode()
    hdr_len = 8 if pad_to < (1 << 32) else 16
    extra = max(0, pad_to - len(base) - hdr_len - len(tag)) if pad_to else 0
    hdr, _ = bmff_free_box(len(tag) + extra)
    with open(path, "wb") as f:
        f.write(base)
        f.write(hdr)
        f.write(tag)
        if extra:
            block = (rng or random).randbytes(1 << 20)
            left = extra
            while left > 0:
                n = min(left, len(block))
                f.write(block[:n])
                left -= n


# ---- base media -------------------------------------------------------------

class MediaTools:
    def __init__(self, workdir, use_tools):
        self.dir = workdir
        self.convert = find_convert() if use_tools else None
        self.heif = shutil.which("heif-enc") if use_tools else None
        self.ffmpeg = shutil.which("ffmpeg") if use_tools else None
        self.cache = {}

    def have(self, what):
        return {"jpg": self.convert, "png": self.convert, "heic": self.convert and self.heif,
                "mov": self.ffmpeg}[what] is not None

    def prepare(self, jobs):
        """Makes base media in parallel: jobs are ("image", kind, w, h, variant) or ("video", w, h, s, variant)."""
        from concurrent.futures import ThreadPoolExecutor
        # PNG sources first: the JPEG and HEIC bases are converted from them.
        with ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
            list(pool.map(lambda j: self.image("png", *j[2:]), [j for j in jobs if j[0] == "image"]))
        with ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
            list(pool.map(lambda j: self.image(*j[1:]) if j[0] == "image" else self.video(*j[1:]), jobs))

    def image(self, kind, w, h, variant):
        key = (kind, w, h, variant)
        if key in self.cache:
            return self.cache[key]
        colors = ["skyblue-navy", "orange-firebrick", "palegreen-darkgreen", "khaki-sienna",
                  "plum-indigo", "lightgray-black"]
        grad = "gradient:" + colors[variant % len(colors)]
        src = os.path.join(self.dir, "base-%d-%dx%d.png" % (variant, w, h))
        if not os.path.exists(src):
            cx, cy, r = w * (2 + variant % 5) // 8, h // 2, max(4, min(w, h) // (3 + variant % 3))
            run([self.convert, "-size", "%dx%d" % (w, h), grad, "-swirl", str(30 + 40 * variant),
                 "-fill", "white", "-draw", "circle %d,%d %d,%d" % (cx, cy, cx + r, cy),
                 "-fill", "black", "-draw", "rectangle %d,%d %d,%d" % (w // 10, h // 10, w // 10 + r // 2, h // 10 + r // 3),
                 "-alpha", "off", src])
        out = os.path.join(self.dir, "base-%d-%dx%d.%s" % (variant, w, h, kind))
        if kind == "png":
            out = src
        elif kind == "jpg":
            run([self.convert, src, "-quality", "85", out])
        elif kind == "heic":
            run([self.heif, "-q", "50", "-t", "320", src, "-o", out])
        with open(out, "rb") as f:
            data = f.read()
        self.cache[key] = data
        return data

    def video(self, w, h, seconds, variant):
        key = ("mov", w, h, seconds, variant)
        if key in self.cache:
            return self.cache[key]
        out = os.path.join(self.dir, "base-%d-%dx%d-%gs.mov" % (variant, w, h, seconds))
        patterns = ["testsrc", "testsrc2", "smptebars", "rgbtestsrc"]
        run([self.ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "%s=size=%dx%d:rate=30" % (patterns[variant % len(patterns)], w, h),
             "-f", "lavfi", "-i", "sine=frequency=%d:sample_rate=44100" % (440 + 110 * variant),
             "-t", str(seconds), "-c:v", "libx265", "-tag:v", "hvc1", "-x265-params", "log-level=error",
             "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", out])
        with open(out, "rb") as f:
            data = f.read()
        self.cache[key] = data
        return data


def synthetic(kind, size, rng, text):
    """Small stand-in content with the right leading bytes (for --small and no tools)."""
    heads = {
        "jpg": b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00",
        "png": b"\x89PNG\r\n\x1a\n",
        "heic": b"\x00\x00\x00\x18ftypheic\x00\x00\x00\x00mif1heic",
        "mov": b"\x00\x00\x00\x14ftypqt  \x00\x00\x00\x00qt  ",
    }
    head = heads[kind] + text.encode()
    body = rng.randbytes(max(0, size - len(head) - (2 if kind == "jpg" else 0)))
    return head + body + (b"\xff\xd9" if kind == "jpg" else b"")


# ---- the roll ---------------------------------------------------------------

KIND_CYCLE = ["heic", "jpg", "mov", "heic", "png", "heic", "jpg", "heic", "mov", "heic",
              "heic", "jpg", "heic", "mov", "heic", "jpg", "heic", "png", "heic", "heic"]
EXT = {"heic": "HEIC", "jpg": "JPG", "png": "PNG", "mov": "MOV"}


def plan_items(args, rng):
    """The camera-roll items in capture order: kind, roll, number, time, extras."""
    start = datetime.datetime(2023, 6, 1, 9, 30, 0).timestamp() + rng.randint(0, 3600)
    n = args.files
    per_roll = max(1, -(-n // args.rolls))
    items = []
    t = start
    for i in range(n):
        kind = KIND_CYCLE[i % len(KIND_CYCLE)] if i < len(KIND_CYCLE) else rng.choices(
            ["heic", "jpg", "png", "mov"], weights=[55, 20, 10, 15])[0]
        roll = 100 + min(args.rolls - 1, i // per_roll)
        items.append({"index": i, "kind": kind, "roll": "%dAPPLE" % roll, "number": i + 1,
                      "time": t, "live": False, "edited": False, "favorite": rng.random() < 0.1,
                      "albums": []})
        t += rng.randint(20, 4000) + rng.random()
    stills = [it for it in items if it["kind"] in ("heic", "jpg")]
    for it in stills[:args.live_pairs]:
        it["live"] = True
    photos = [it for it in items if it["kind"] in ("heic", "jpg", "png")]
    # Edits go to the last photos so they differ from the Live Photos where possible.
    for it in photos[::-1][:args.edits]:
        it["edited"] = True
    movs = [it for it in items if it["kind"] == "mov"]
    for it in movs[:args.large_count if args.large_mb else 0]:
        it["large"] = True
    albums = ["Family", "Trip"]
    for j, it in enumerate(items[:: max(1, len(items) // 6 or 1)]):
        it["albums"] = albums[: 1 + j % 2]
    return items


def build(args):
    rng = random.Random(args.seed)
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="roll-base-", dir=out)
    use_tools = not args.small and not args.no_media_tools
    tools = MediaTools(work, use_tools)
    items = plan_items(args, rng)
    files = []
    dims = {"heic": (1008, 756), "jpg": (1024, 768), "png": (750, 1334), "mov": (480, 270)}
    thumb_jpeg = None
    preview_jpeg = None
    variants = 3
    if use_tools:
        jobs = []
        for k in ("jpg", "png", "heic"):
            if tools.have(k):
                jobs += [("image", k, dims[k][0], dims[k][1], v) for v in range(variants)]
        if tools.have("jpg"):
            jobs += [("image", "jpg", dims[k][0], dims[k][1], (v + 3) % 6) for k in ("heic", "jpg", "png")
                     for v in range(variants)]
            if not args.no_thumbs:
                jobs += [("image", "jpg", 256, 342, 7), ("image", "jpg", 480, 270, 8)]
        if tools.have("mov"):
            jobs += [("video", dims["mov"][0], dims["mov"][1], args.video_seconds, v) for v in range(variants)]
        tools.prepare(jobs)
    if tools.convert and not args.no_thumbs:
        thumb_jpeg = tools.image("jpg", 256, 342, 7)
        preview_jpeg = tools.image("jpg", 480, 270, 8)

    def put(rel, data=None, mtime=None, writer=None):
        if args.library_only:
            return len(data) if data is not None else 0  # the library describes the file; nothing written
        path = os.path.join(out, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if writer is not None:
            writer(path)
        else:
            with open(path, "wb") as f:
                f.write(data)
        if mtime is not None:
            os.utime(path, (mtime, mtime))
        return os.path.getsize(path)

    def media_bytes(kind, tag, variant, size_hint):
        if args.small or not tools.have(kind):
            lo, hi = (1 << 10, 12 << 10) if args.small else (size_hint // 2, size_hint)
            return synthetic(kind, rng.randint(lo, hi), rng, tag)
        w, h = dims[kind]
        if kind == "jpg":
            return jpeg_with_comment(tools.image("jpg", w, h, variant), tag)
        if kind == "png":
            return png_with_text(tools.image("png", w, h, variant), tag)
        if kind == "heic":
            return tools.image("heic", w, h, variant)
        return tools.video(w, h, args.video_seconds, variant)

    size_hints = {"heic": 1_800_000, "jpg": 2_500_000, "png": 900_000, "mov": 6_000_000}
    pk = 0
    assets = []
    for it in items:
        stem = "IMG_%04d" % it["number"]
        roll_rel = "DCIM/" + it["roll"]
        rel = "%s/%s.%s" % (roll_rel, stem, EXT[it["kind"]])
        tag = "lumenbox-sim %s seed=%d" % (rel, args.seed)
        variant = it["index"] % variants
        data = media_bytes(it["kind"], tag, variant, size_hints[it["kind"]])
        if it["kind"] in ("heic", "mov") and not args.small and tools.have(it["kind"]):
            pad = args.large_mb << 20 if it.get("large") else 0
            size = put(rel, mtime=it["time"], writer=lambda p, d=data, t=tag, pad=pad:
                       write_bmff_with_tail(p, d, t, pad, rng))
        elif it.get("large"):
            size = put(rel, mtime=it["time"], writer=lambda p, d=data:
                       _write_padded(p, d, args.large_mb << 20, rng))
        else:
            size = put(rel, data, it["time"])
        pk += 1
        w, h = dims[it["kind"]]
        entry = {"path": rel, "size": size, "mtime": it["time"], "kind": "video" if it["kind"] == "mov" else "photo",
                 "roll": it["roll"], "z_pk": pk, "width": w, "height": h, "favorite": it["favorite"],
                 "albums": it["albums"]}
        asset = {"pk": pk, "dir": roll_rel, "name": os.path.basename(rel), "kind": it["kind"], "w": w, "h": h,
                 "time": it["time"], "size": size, "fav": it["favorite"], "albums": it["albums"],
                 "duration": float(args.video_seconds) if it["kind"] == "mov" else 0.0,
                 "live": it["live"], "edited": it["edited"]}
        if it["live"]:
            mov_rel = "%s/%s.MOV" % (roll_rel, stem)
            mtag = "lumenbox-sim live %s" % mov_rel
            mdata = media_bytes("mov", mtag, variant, 2_500_000)
            mtime = it["time"] + 1.5 + rng.random() * 2  # the clip is written right after the still
            if not args.small and tools.have("mov"):
                msize = put(mov_rel, mtime=mtime, writer=lambda p, d=mdata, t=mtag: write_bmff_with_tail(p, d, t))
            else:
                msize = put(mov_rel, mdata, mtime)
            entry["live_pair"] = mov_rel
            files.append({"path": mov_rel, "size": msize, "mtime": mtime, "kind": "video", "roll": it["roll"],
                          "live_pair": rel, "width": dims["mov"][0], "height": dims["mov"][1]})
            asset["live_size"] = msize
        if it["edited"]:
            adj = "PhotoData/Mutations/%s/%s/Adjustments" % (roll_rel, stem)
            if tools.convert:
                edata = jpeg_with_comment(tools.image("jpg", w, h, (variant + 3) % 6), "edited " + rel)
            else:
                edata = synthetic("jpg", rng.randint(4 << 10, 64 << 10), rng, "edited " + rel)
            esize = put(adj + "/FullSizeRender.jpg", edata, it["time"] + 600)
            plist = plistlib.dumps({"adjustmentBaseVersion": 0, "adjustmentData": rng.randbytes(96),
                                    "adjustmentEditorBundleID": "com.apple.mobileslideshow",
                                    "adjustmentFormatIdentifier": "com.apple.photo",
                                    "adjustmentFormatVersion": "1.5", "adjustmentRenderTypes": 0,
                                    "adjustmentTimestamp": datetime.datetime.fromtimestamp(it["time"] + 600)})
            asize = put(adj + "/Adjustments.plist", plist, it["time"] + 600)
            entry["edited"] = {"path": adj + "/FullSizeRender.jpg", "size": esize}
            entry["adjustments"] = {"path": adj + "/Adjustments.plist", "size": asize}
            asset["edited_size"] = esize
        if thumb_jpeg is not None:
            trel = "PhotoData/Thumbnails/V2/%s/5005.JPG" % rel
            put(trel, jpeg_with_comment(thumb_jpeg, "thumb " + rel), it["time"])
            entry["thumbnail"] = trel
            if it["kind"] == "mov":
                prel = "PhotoData/Metadata/%s/%s.JPG" % (roll_rel, stem)
                put(prel, jpeg_with_comment(preview_jpeg, "preview " + rel), it["time"])
                entry["preview"] = prel
        files.append(entry)
        assets.append(asset)

    # Library items with no file on the phone: in the cloud, or in the trash.
    cloud, trashed = [], []
    t_last = items[-1]["time"] if items else 0
    for j in range(args.cloud + args.trashed):
        pk += 1
        u = "%08X-%04X-4%03X-8%03X-%012X" % (rng.getrandbits(32), rng.getrandbits(16), rng.getrandbits(12),
                                            rng.getrandbits(12), rng.getrandbits(48))
        is_trash = j >= args.cloud
        a = {"pk": pk, "dir": "DCIM/100APPLE", "name": u + ".HEIC", "kind": "heic", "w": 4032, "h": 3024,
             "time": t_last + 100 + j * 50, "size": 2_000_000 + j, "fav": False, "albums": [],
             "duration": 0.0, "live": False, "edited": False, "trashed": is_trash}
        assets.append(a)
        (trashed if is_trash else cloud).append({"key": a["dir"] + "/" + a["name"], "z_pk": pk,
                                                 "taken_ms": int(a["time"] * 1000)})

    # Folder times: a folder is as new as its newest entry.
    _stamp_folders(out, [os.path.join(out, "DCIM"), os.path.join(out, "PhotoData")])
    db_rel = "PhotoData/Photos.sqlite"
    if not args.no_sqlite:
        write_photos_sqlite(os.path.join(out, db_rel), assets, wal=args.wal)
    shutil.rmtree(work, ignore_errors=True)
    if args.sha256:
        for f in files:
            f["sha256"] = _sha256(os.path.join(out, f["path"]))
    files.sort(key=lambda f: f["path"])
    manifest = {
        "root": out,
        "seed": args.seed,
        "rolls": sorted({f["roll"] for f in files}),
        "files": files,
        "cloud_only": cloud,
        "trashed": trashed,
        "photos_sqlite": None if args.no_sqlite else db_rel,
        "media_tools": use_tools,
        "counts": {"files": len(files), "photos": sum(1 for f in files if f["kind"] == "photo"),
                   "videos": sum(1 for f in files if f["kind"] == "video"),
                   "live_pairs": sum(1 for f in files if f.get("live_pair") and f["kind"] == "photo"),
                   "edited": sum(1 for f in files if "edited" in f),
                   "bytes": sum(f["size"] for f in files)},
    }
    return manifest


def _write_padded(path, data, total, rng):
    with open(path, "wb") as f:
        f.write(data)
        left = total - len(data)
        block = rng.randbytes(1 << 20)
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


def _stamp_folders(root, tops):
    for top in tops:
        if not os.path.isdir(top):
            continue
        for dirpath, dirnames, filenames in os.walk(top, topdown=False):
            newest = 0
            for name in dirnames + filenames:
                try:
                    newest = max(newest, os.lstat(os.path.join(dirpath, name)).st_mtime)
                except OSError:
                    pass
            if newest:
                os.utime(dirpath, (newest, newest))


def _sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


# ---- Photos.sqlite ----------------------------------------------------------

SCHEMA = """
PRAGMA page_size=4096;
PRAGMA journal_mode=DELETE;
BEGIN;
CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER);
CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR(255), Z_PLIST BLOB);
CREATE TABLE ZASSET ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZAVALANCHEPICKTYPE INTEGER,
  ZCLOUDLOCALSTATE INTEGER, ZCOMPLETE INTEGER, ZDEFERREDPROCESSINGNEEDED INTEGER, ZFAVORITE INTEGER,
  ZHASADJUSTMENTS INTEGER, ZHEIGHT INTEGER, ZHIDDEN INTEGER, ZKIND INTEGER, ZKINDSUBTYPE INTEGER,
  ZORIENTATION INTEGER, ZPLAYBACKSTYLE INTEGER, ZPLAYBACKVARIATION INTEGER, ZSAVEDASSETTYPE INTEGER,
  ZTRASHEDSTATE INTEGER, ZVIDEOCPDURATIONTIMESCALE INTEGER, ZVIDEOCPDURATIONVALUE INTEGER, ZWIDTH INTEGER,
  ZADDITIONALATTRIBUTES INTEGER, ZADDEDDATE TIMESTAMP, ZDATECREATED TIMESTAMP, ZDURATION FLOAT,
  ZLASTSHAREDDATE TIMESTAMP, ZMODIFICATIONDATE TIMESTAMP, ZTRASHEDDATE TIMESTAMP, ZLATITUDE FLOAT,
  ZLONGITUDE FLOAT, ZDIRECTORY VARCHAR, ZFILENAME VARCHAR, ZUNIFORMTYPEIDENTIFIER VARCHAR, ZUUID VARCHAR );
CREATE TABLE ZINTERNALRESOURCE ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZDATASTORECLASSID INTEGER,
  ZDATASTORESUBTYPE INTEGER, ZLOCALAVAILABILITY INTEGER, ZRECIPEID INTEGER, ZREMOTEAVAILABILITY INTEGER,
  ZRESOURCETYPE INTEGER, ZUNORIENTEDHEIGHT INTEGER, ZUNORIENTEDWIDTH INTEGER, ZVERSION INTEGER,
  ZASSET INTEGER, ZDATALENGTH INTEGER, ZCOMPACTUTI VARCHAR, ZFINGERPRINT VARCHAR );
CREATE TABLE ZGENERICALBUM ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZKIND INTEGER,
  ZTRASHEDSTATE INTEGER, ZCACHEDCOUNT INTEGER, ZCREATIONDATE TIMESTAMP, ZTITLE VARCHAR, ZUUID VARCHAR );
CREATE TABLE Z_28ASSETS ( Z_28ALBUMS INTEGER, Z_3ASSETS INTEGER, Z_FOK_3ASSETS INTEGER,
  PRIMARY KEY (Z_28ALBUMS, Z_3ASSETS) );
CREATE INDEX ZASSET_ZDIRECTORY_ZFILENAME ON ZASSET (ZDIRECTORY, ZFILENAME);
CREATE INDEX ZINTERNALRESOURCE_ZASSET ON ZINTERNALRESOURCE (ZASSET);
"""

UTI = {"heic": "public.heic", "jpg": "public.jpeg", "png": "public.png", "mov": "com.apple.quicktime-movie"}


def _sql(v):
    if v is None:
        return "NULL"
    if isinstance(v, str):
        return "'" + v.replace("'", "''") + "'"
    if isinstance(v, float):
        return repr(v)
    return str(int(v))


def write_photos_sqlite(path, assets, wal=0):
    """Writes the library with the sqlite3 program from one SQL script. With
    `wal`, the last that many assets are written afterwards in WAL mode and
    left in the write-ahead log beside the file, as a phone leaves its
    latest changes until it checkpoints."""
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.unlink(path + suffix)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    wal = max(0, min(wal, len(assets)))
    main_assets = assets[:len(assets) - wal]
    lines = [SCHEMA]
    lines.append("INSERT INTO Z_PRIMARYKEY VALUES (3,'Asset',0,%d),(28,'GenericAlbum',0,2);" % len(assets))
    lines.append("INSERT INTO ZGENERICALBUM (Z_PK,Z_ENT,Z_OPT,ZKIND,ZTRASHEDSTATE,ZTITLE) VALUES "
                 "(1,28,1,2,0,'Family'),(2,28,1,2,0,'Trip'),(3,28,1,1000,0,'Recently Deleted'),"
                 "(4,28,1,1505,0,'Imports');")
    body, res_pk = _asset_rows_sql(main_assets, 0)
    lines += body
    lines.append("COMMIT;")
    p = subprocess.run(["sqlite3", path], input="\n".join(lines).encode(), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    if p.returncode != 0 or p.stderr.strip():
        raise RuntimeError("sqlite3 failed: %s" % p.stderr.decode(errors="replace")[-2000:])
    if wal:
        _write_in_wal(path, _asset_rows_sql(assets[len(assets) - wal:], res_pk)[0])


def _write_in_wal(path, lines):
    """Commits `lines` in WAL mode without a checkpoint and keeps the log: the
    files are copied while the connection is open (closing it would
    checkpoint) and put back after."""
    import sqlite3
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA wal_autocheckpoint=0")
    conn.executescript("BEGIN;\n" + "\n".join(lines) + "\nCOMMIT;")
    shutil.copyfile(path, path + ".keep")
    shutil.copyfile(path + "-wal", path + "-wal.keep")
    conn.close()
    os.replace(path + ".keep", path)
    os.replace(path + "-wal.keep", path + "-wal")
    if os.path.exists(path + "-shm"):
        os.unlink(path + "-shm")


def _asset_rows_sql(assets, res_pk):
    """INSERT statements for the assets, their resources and album links."""
    lines = []
    album_pk = {"Family": 1, "Trip": 2}
    rows, res, joins = [], [], []
    for a in assets:
        kind = 1 if a["kind"] == "mov" else 0
        subtype = 2 if a["live"] else (10 if a["kind"] == "png" else 0)
        play = 3 if a["live"] else (4 if kind == 1 else 1)
        created = a["time"] - APPLE_EPOCH
        trashed = (created + 86400) if a.get("trashed") else None
        cp = int(2.5e9) if a["live"] else 0
        values = [a["pk"], 3, 1, int(a["fav"]), int(a["edited"]), a["h"], kind, subtype, play,
                  1 if a.get("trashed") else 0, cp, 1000000000 if cp else 0, a["w"], created + 3,
                  a["duration"], created, created + 5, trashed, a["dir"], a["name"], UTI[a["kind"]],
                  "%08X-0000-4000-8000-%012X" % (a["pk"], a["pk"])]
        rows.append("(" + ",".join(_sql(v) for v in values) + ")")
        res_pk += 1
        res.append("(%d,%d,%d,%d,%d,%d,%d)" % (res_pk, 1, kind, 0, a["pk"], a["size"], 1))
        if a.get("edited_size"):
            res_pk += 1
            res.append("(%d,%d,%d,%d,%d,%d,%d)" % (res_pk, 2, 0, 2, a["pk"], a["edited_size"], 1))
        if a.get("live_size"):
            res_pk += 1
            res.append("(%d,%d,%d,%d,%d,%d,%d)" % (res_pk, 18, 3, 0, a["pk"], a["live_size"], 1))
        for t in a["albums"]:
            joins.append("(%d,%d,%d)" % (album_pk[t], a["pk"], a["pk"] * 1024))
    cols = ("Z_PK,Z_ENT,Z_OPT,ZFAVORITE,ZHASADJUSTMENTS,ZHEIGHT,ZKIND,ZKINDSUBTYPE,ZPLAYBACKSTYLE,ZTRASHEDSTATE,"
            "ZVIDEOCPDURATIONVALUE,ZVIDEOCPDURATIONTIMESCALE,ZWIDTH,ZADDEDDATE,ZDURATION,ZDATECREATED,"
            "ZMODIFICATIONDATE,ZTRASHEDDATE,ZDIRECTORY,ZFILENAME,ZUNIFORMTYPEIDENTIFIER,ZUUID")
    for i in range(0, len(rows), 500):
        lines.append("INSERT INTO ZASSET (%s) VALUES %s;" % (cols, ",".join(rows[i:i + 500])))
    for i in range(0, len(res), 500):
        lines.append("INSERT INTO ZINTERNALRESOURCE (Z_PK,ZDATASTORESUBTYPE,ZRESOURCETYPE,ZVERSION,ZASSET,"
                     "ZDATALENGTH,ZLOCALAVAILABILITY) VALUES %s;" % ",".join(res[i:i + 500]))
    # Clip sizes of Live Photos.
    lines.append("UPDATE ZINTERNALRESOURCE SET ZUNORIENTEDWIDTH=480, ZUNORIENTEDHEIGHT=270 WHERE ZRESOURCETYPE=3 "
                 "AND ZUNORIENTEDWIDTH IS NULL;")
    for i in range(0, len(joins), 500):
        lines.append("INSERT INTO Z_28ASSETS (Z_28ALBUMS,Z_3ASSETS,Z_FOK_3ASSETS) VALUES %s;" % ",".join(joins[i:i + 500]))
    return lines, res_pk


def main(argv=None):
    ap = argparse.ArgumentParser(description="Build a simulated phone's media tree.")
    ap.add_argument("--out", required=True, help="folder to fill (the phone's media root)")
    ap.add_argument("--rolls", type=int, default=2, help="number of roll folders (100APPLE, 101APPLE, ...)")
    ap.add_argument("--files", type=int, default=24, help="camera-roll items (a Live Photo's clip comes on top)")
    ap.add_argument("--small", action="store_true", help="small synthetic files; no media tools")
    ap.add_argument("--large-mb", type=int, default=0, help="pad some videos to this many MiB")
    ap.add_argument("--large-count", type=int, default=1, help="how many videos --large-mb pads")
    ap.add_argument("--live-pairs", type=int, default=2, help="stills that get a Live Photo clip")
    ap.add_argument("--edits", type=int, default=2, help="photos with an edited rendering")
    ap.add_argument("--cloud", type=int, default=0, help="library items with no file (in the cloud)")
    ap.add_argument("--trashed", type=int, default=0, help="library items in the trash, with no file")
    ap.add_argument("--video-seconds", type=float, default=1.0, help="length of generated clips")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--no-media-tools", action="store_true", help="never run ImageMagick, heif-enc or ffmpeg")
    ap.add_argument("--no-thumbs", action="store_true", help="no phone-side thumbnails or previews")
    ap.add_argument("--no-sqlite", action="store_true", help="no PhotoData/Photos.sqlite")
    ap.add_argument("--wal", type=int, default=0, help="the last N library items only in Photos.sqlite-wal")
    ap.add_argument("--library-only", action="store_true",
                    help="write Photos.sqlite (and the manifest) but no media files; implies --small --no-thumbs")
    ap.add_argument("--sha256", action="store_true", help="add each file's SHA-256 to the manifest")
    ap.add_argument("--manifest", default=None, help="where to write the manifest ('-' = stdout; "
                    "default DIR/.roll.json)")
    args = ap.parse_args(argv)
    if args.library_only:
        args.small = True
        args.no_thumbs = True
    if args.rolls < 1 or args.files < 0:
        ap.error("--rolls must be at least 1 and --files not negative")
    manifest = build(args)
    text = json.dumps(manifest, indent=2) + "\n"
    if args.manifest == "-":
        sys.stdout.write(text)
    else:
        path = args.manifest or os.path.join(args.out, ".roll.json")
        with open(path, "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
