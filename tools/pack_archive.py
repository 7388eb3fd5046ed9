#!/usr/bin/env python3
"""Packs files into a deterministic gzip-compressed POSIX tar archive.

    pack_archive.py OUTPUT.tar.gz SOURCE_DIR [MEMBER ...] [--gzip-name NAME] [--mtime N]
    pack_archive.py --manifest LINEAGE/archives.json [...]

Members are taken in the order given (all regular files below SOURCE_DIR, sorted by
path, when none is given). Every member has mode 0644, owner and group 0 with empty
names and the same modification time (--mtime, default 0). The gzip header carries the
file name NAME (default: the output name without ".gz"), modification time 0 and the
maximum-compression flag. The same inputs always give the same bytes with the same
zlib, so archives are built once, committed and then frozen.

A lineage of package revisions keeps its shared source once, in LINEAGE/base/, and each
revision only the files it changes or adds, in LINEAGE/<revision>/ (with a file DROPPED
listing, one per line, the base files it leaves out). A base or revision folder may also
hold a file SHARED whose lines "MEMBER SOURCE" take the member from a file of another
lineage (SOURCE relative to LINEAGE), so a module that two lineages ship unchanged is
stored once. LINEAGE/archives.json names the
archives built from them:

    {"format": "ustar", "uname": "root", "gname": "wheel",
     "archives": {"media/kx_v1.tar.gz": {"revision": "v1", "prefix": "kx-1.0/", "members": [...]}}}

Archive names are relative to assets/archives/. Per archive, "revision" (absent: the base
alone), "prefix" (prepended to every member name), "members" (the member order, as names
inside the revision; default sorted), "format" ("pax" or "ustar"), "uname", "gname" and
"mtime" are optional; top-level values are the defaults of every archive.
"""
import argparse
import gzip
import io
import json
import os
import sys
import tarfile

FORMATS = {"pax": tarfile.PAX_FORMAT, "ustar": tarfile.USTAR_FORMAT}
REVISION_DROPS = "DROPPED"
SHARED_FILES = "SHARED"


def tar_entries(entries, mtime=0, tar_format="pax", uname="", gname=""):
    """The uncompressed tar stream of (member name, source file) pairs, in the given order."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=FORMATS[tar_format]) as tar:
        for name, path in entries:
            with open(path, "rb") as f:
                data = f.read()
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            info.uid = info.gid = 0
            info.uname, info.gname = uname, gname
            info.mtime = mtime
            info.type = tarfile.REGTYPE
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def tar_bytes(source_dir, members, mtime=0, tar_format="pax", uname="", gname=""):
    """The uncompressed tar stream of `members` (paths relative to source_dir)."""
    entries = [(m.replace(os.sep, "/"), os.path.join(source_dir, m)) for m in members]
    return tar_entries(entries, mtime, tar_format, uname, gname)


def gzip_bytes(data, name):
    """`data` compressed at level 9 with a header naming `name` and mtime 0."""
    out = io.BytesIO()
    with gzip.GzipFile(filename=name, mode="wb", fileobj=out, compresslevel=9, mtime=0) as gz:
        gz.write(data)
    return out.getvalue()


def default_members(source_dir):
    members = []
    for root, dirs, files in os.walk(source_dir):
        dirs.sort()
        for name in files:
            members.append(os.path.relpath(os.path.join(root, name), source_dir))
    return sorted(members, key=lambda p: p.replace(os.sep, "/").encode("utf-8"))


def pack(output, source_dir, members=None, gzip_name=None, mtime=0):
    members = list(members) if members else default_members(source_dir)
    if gzip_name is None:
        base = os.path.basename(output)
        gzip_name = base[:-3] if base.endswith(".gz") else base
    data = gzip_bytes(tar_bytes(source_dir, members, mtime), gzip_name)
    with open(output, "wb") as f:
        f.write(data)
    return data


def source_files(directory):
    """The files of a source folder, less interpreter caches."""
    return [name for name in default_members(directory)
            if "__pycache__" not in name.split(os.sep) and not name.endswith(".pyc")]


def _folder_files(lineage_dir, folder):
    """{member name: source file} of one base or revision folder, its SHARED lines included."""
    directory = os.path.join(lineage_dir, folder)
    files = {name.replace(os.sep, "/"): os.path.join(directory, name) for name in source_files(directory)
             if name not in (REVISION_DROPS, SHARED_FILES)}
    shared = os.path.join(directory, SHARED_FILES)
    if os.path.exists(shared):
        with open(shared, encoding="utf-8") as f:
            for line in f:
                if line.strip():
                    member, source = line.split()
                    files[member] = os.path.normpath(os.path.join(lineage_dir, source))
    return files


def assemble(lineage_dir, revision=None):
    """{member name inside the revision: source file}: the base, overlaid by the revision's
    files, less the files its DROPPED list names."""
    files = _folder_files(lineage_dir, "base")
    if revision is None:
        return files
    revision_dir = os.path.join(lineage_dir, revision)
    files.update(_folder_files(lineage_dir, revision))
    drops = os.path.join(revision_dir, REVISION_DROPS)
    if os.path.exists(drops):
        with open(drops, encoding="utf-8") as f:
            for line in f:
                if line.strip():
                    files.pop(line.strip(), None)
    return files


def read_manifest(manifest_path):
    """[(archive name, settings)] of a lineage manifest, each with every default filled in."""
    with open(manifest_path, encoding="utf-8") as f:
        manifest = json.load(f)
    defaults = {"revision": None, "prefix": "", "members": None, "format": "pax", "uname": "", "gname": "",
                "mtime": 0}
    defaults.update({k: v for k, v in manifest.items() if k != "archives"})
    return [(name, {**defaults, **settings}) for name, settings in sorted(manifest["archives"].items())]


def manifest_tar_bytes(manifest_path, settings):
    """The tar stream of one manifest archive, assembled from its lineage's base and revision."""
    files = assemble(os.path.dirname(os.path.abspath(manifest_path)), settings["revision"])
    order = settings["members"] or sorted(files, key=lambda p: p.encode("utf-8"))
    missing = [name for name in order if name not in files]
    if missing or sorted(order) != sorted(files):
        raise ValueError("The member list does not match the revision's files: %s" % (missing or "extra files"))
    entries = [(settings["prefix"] + name, files[name]) for name in order]
    return tar_entries(entries, settings["mtime"], settings["format"], settings["uname"], settings["gname"])


def pack_manifest(manifest_path, archives_dir):
    """Builds every archive of a lineage manifest under archives_dir; returns their names."""
    names = []
    for name, settings in read_manifest(manifest_path):
        output = os.path.join(archives_dir, name)
        os.makedirs(os.path.dirname(output), exist_ok=True)
        data = gzip_bytes(manifest_tar_bytes(manifest_path, settings), os.path.basename(name)[:-3])
        with open(output, "wb") as f:
            f.write(data)
        names.append(name)
    return names


def main(argv):
    if argv[:1] == ["--manifest"]:
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        for manifest in argv[1:]:
            for name in pack_manifest(manifest, os.path.join(root, "assets", "archives")):
                print(name)
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("output")
    parser.add_argument("source_dir")
    parser.add_argument("members", nargs="*")
    parser.add_argument("--gzip-name")
    parser.add_argument("--mtime", type=int, default=0)
    args = parser.parse_args(argv)
    pack(args.output, args.source_dir, args.members, args.gzip_name, args.mtime)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
