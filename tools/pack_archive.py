#!/usr/bin/env python3
"""Packs files into a deterministic gzip-compressed POSIX tar archive.

    pack_archive.py OUTPUT.tar.gz SOURCE_DIR [MEMBER ...] [--gzip-name NAME] [--mtime N]
    pack_archive.py --revision REVISION_DIR [REVISION_DIR ...]

Members are taken in the order given (all regular files below SOURCE_DIR, sorted by
path, when none is given). Every member has mode 0644, owner and group 0 with empty
names and the same modification time (--mtime, default 0). The gzip header carries the
file name NAME (default: the output name without ".gz"), modification time 0 and the
maximum-compression flag. The same inputs always give the same bytes with the same
zlib, so archives are built once, committed and then frozen.

Package revisions. A package lineage is a folder holding "base/" (the lineage's shared
source) and one folder per revision that holds only the files the revision changes or
adds, plus its "revision.json":
    parent         "base" or another revision of the lineage, whose files it starts from
    drop           paths of the parent's tree that the revision removes (optional)
    extend         paths of the revision's own files that are appended to the parent's
                   file of the same path instead of replacing it (optional): the member is
                   the parent's text, two blank lines, then the revision's text, so a
                   revision that wraps a few functions of a module holds only the wrappers
    archive        the archive's path below assets/archives
    gzip_name      the file name in the gzip header (default: the archive name without ".gz")
    prefix         folder placed before every member path, e.g. "pkg-1.0/" (default none)
    members        the member order, paths without the prefix (default: sorted paths);
                   it must name exactly the revision's files
    pax_mtime      when given, every member but the plain ones is preceded by a pax
                   header carrying this modification time text (for example "0.0")
    plain_members  members written without a pax header (optional)
    format         "pax" (default) or "ustar"
    uname, gname   owner and group names of every member (default empty)
Interpreter caches (__pycache__, .pyc) in a source folder are never members.
--revision assembles each named revision and writes its archive.
"""
import argparse
import gzip
import io
import json
import os
import sys
import tarfile

REVISION_FILE = "revision.json"
BASE = "base"
ARCHIVES_ROOT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "assets", "archives")
MAX_PARENT_DEPTH = 32
FORMATS = {"pax": tarfile.PAX_FORMAT, "ustar": tarfile.USTAR_FORMAT}


def tar_stream(entries, mtime=0, pax_mtime=None, plain=(), tar_format="pax", uname="", gname=""):
    """The uncompressed tar stream of (member name, bytes) entries, in order."""
    plain = set(plain)
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=FORMATS[tar_format]) as tar:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            info.uid = info.gid = 0
            info.uname, info.gname = uname, gname
            info.mtime = mtime
            info.type = tarfile.REGTYPE
            if pax_mtime is not None and name not in plain:
                info.pax_headers = {"mtime": pax_mtime}
            tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def tar_entries(entries, mtime=0, tar_format="pax", uname="", gname=""):
    """The uncompressed tar stream of (member name, source file) pairs, in the given order."""
    return tar_stream([(name, read_file(path)) for name, path in entries], mtime, None, (), tar_format, uname, gname)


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


def read_revision_manifest(revision_dir):
    with open(os.path.join(revision_dir, REVISION_FILE), encoding="utf-8") as f:
        manifest = json.load(f)
    if not isinstance(manifest, dict) or not isinstance(manifest.get("parent"), str):
        raise ValueError(f"{revision_dir}: {REVISION_FILE} needs a \"parent\"")
    return manifest


def _own_files(folder):
    return {
        path.replace(os.sep, "/"): os.path.join(folder, path)
        for path in default_members(folder)
        if path != REVISION_FILE and "__pycache__" not in path.split(os.sep) and not path.endswith(".pyc")
    }


def revision_sources(revision_dir):
    """{path: [file, ...]} of a revision: its parent chain's files, each revision dropping
    what it lists, adding or replacing its own, and appending those it extends; a member's
    text is its files' texts joined by two blank lines."""
    chain = []
    folder = os.path.normpath(revision_dir)
    lineage = os.path.dirname(folder)
    while os.path.basename(folder) != BASE:
        if len(chain) == MAX_PARENT_DEPTH or folder in chain:
            raise ValueError(f"{revision_dir}: the parent chain does not end in {BASE}/")
        chain.append(folder)
        parent = read_revision_manifest(folder)["parent"]
        if os.path.basename(parent) != parent or parent in ("", ".", ".."):
            raise ValueError(f"{folder}: the parent must be a folder of the same lineage")
        folder = os.path.join(lineage, parent)
    sources = {path: [file] for path, file in _own_files(folder).items()}
    for revision in reversed(chain):
        manifest = read_revision_manifest(revision)
        for path in manifest.get("drop", []):
            if sources.pop(path, None) is None:
                raise ValueError(f"{revision}: drops {path}, which its parent does not have")
        own = _own_files(revision)
        extended = manifest.get("extend", [])
        for path in extended:
            if path not in own or path not in sources:
                raise ValueError(f"{revision}: extends {path}, which it and its parent must both have")
            if not read_file(sources[path][-1]).endswith(b"\n"):
                raise ValueError(f"{revision}: extends {path}, whose parent text does not end a line")
        for path, file in own.items():
            sources[path] = sources[path] + [file] if path in extended else [file]
    return sources


def revision_files(revision_dir):
    """{path: file} of a revision whose members are whole files (no extended ones)."""
    files = {}
    for path, parts in revision_sources(revision_dir).items():
        if len(parts) != 1:
            raise ValueError(f"{revision_dir}: {path} is assembled from several files")
        files[path] = parts[0]
    return files


def read_member(parts):
    """The text of a member assembled from `parts`, joined by two blank lines."""
    return b"\n\n".join(read_file(part) for part in parts)


def revision_form(revision_dir):
    """(archive path, gzip name, tar stream) of a revision, from its source."""
    manifest = read_revision_manifest(revision_dir)
    sources = revision_sources(revision_dir)
    members = manifest.get("members") or sorted(sources, key=lambda p: p.encode("utf-8"))
    if sorted(members) != sorted(sources):
        raise ValueError(f"{revision_dir}: the member list and the files differ")
    prefix = manifest.get("prefix", "")
    entries = [(prefix + member, read_member(sources[member])) for member in members]
    plain = [prefix + member for member in manifest.get("plain_members", [])]
    stream = tar_stream(entries, 0, manifest.get("pax_mtime"), plain, manifest.get("format", "pax"),
                        manifest.get("uname", ""), manifest.get("gname", ""))
    archive = manifest["archive"]
    base = os.path.basename(archive)
    gzip_name = manifest.get("gzip_name", base[:-3] if base.endswith(".gz") else base)
    return archive, gzip_name, stream


def pack_revision(revision_dir, archives_root=ARCHIVES_ROOT):
    """Assembles the revision and writes its archive below `archives_root`."""
    archive, gzip_name, stream = revision_form(revision_dir)
    output = os.path.join(archives_root, archive)
    os.makedirs(os.path.dirname(output), exist_ok=True)
    data = gzip_bytes(stream, gzip_name)
    with open(output, "wb") as f:
        f.write(data)
    return output


def find_revisions(packages_root):
    """Every revision folder (one holding a revision.json) below `packages_root`."""
    found = []
    for root, dirs, files in os.walk(packages_root):
        dirs.sort()
        if REVISION_FILE in files:
            found.append(root)
    return found


def main(argv):
    if argv[:1] == ["--revision"]:
        for revision_dir in argv[1:]:
            print(pack_revision(revision_dir))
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
