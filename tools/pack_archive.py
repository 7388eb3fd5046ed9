#!/usr/bin/env python3
"""Packs files into a deterministic gzip-compressed POSIX pax tar archive.

    pack_archive.py OUTPUT.tar.gz SOURCE_DIR [MEMBER ...] [--gzip-name NAME] [--mtime N]

Members are taken in the order given (all regular files below SOURCE_DIR, sorted by
path, when none is given). Every member has mode 0644, owner and group 0 with empty
names and the same modification time (--mtime, default 0). The gzip header carries the
file name NAME (default: the output name without ".gz"), modification time 0 and the
maximum-compression flag. The same inputs always give the same bytes with the same
zlib, so archives are built once, committed and then frozen.
"""
import argparse
import gzip
import io
import os
import sys
import tarfile


def tar_bytes(source_dir, members, mtime=0):
    """The uncompressed pax tar stream of `members` (paths relative to source_dir)."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for member in members:
            with open(os.path.join(source_dir, member), "rb") as f:
                data = f.read()
            info = tarfile.TarInfo(member.replace(os.sep, "/"))
            info.size = len(data)
            info.mode = 0o644
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            info.mtime = mtime
            info.type = tarfile.REGTYPE
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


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


def main(argv):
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
