"""The deterministic archive packer, and every committed archive against its source."""
import gzip
import io
import json
import os
import struct
import sys
import tarfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import pack_archive  # noqa: E402

ARCHIVES = os.path.join(ROOT, "assets", "archives")
PACKAGES = os.path.join(ROOT, "assets", "packages")


def gzip_header(data):
    """(flags, mtime, extra flags, file name) of a gzip member header."""
    assert data[:3] == b"\x1f\x8b\x08"
    flags, mtime, xfl = data[3], struct.unpack("<I", data[4:8])[0], data[8]
    name = None
    if flags & 0x08:
        end = data.index(b"\x00", 10)
        name = data[10:end].decode("latin-1")
    return flags, mtime, xfl, name


def committed_archives():
    return sorted(f for f in os.listdir(ARCHIVES) if f.endswith(".tar.gz"))


def test_packer_is_deterministic_and_normalises_members(tmp_path):
    src = tmp_path / "src"
    (src / "pkg").mkdir(parents=True)
    (src / "pkg" / "b.py").write_bytes(b"B = 2\n")
    (src / "pkg" / "a.py").write_bytes(b"A = 1\n")
    os.chmod(src / "pkg" / "a.py", 0o755)
    first = pack_archive.pack(str(tmp_path / "x.tar.gz"), str(src), ["pkg/b.py", "pkg/a.py"])
    os.utime(src / "pkg" / "a.py", (1234567, 1234567))
    second = pack_archive.pack(str(tmp_path / "y.tar.gz"), str(src), ["pkg/b.py", "pkg/a.py"],
                               gzip_name="x.tar")
    assert first == second
    flags, mtime, xfl, name = gzip_header(first)
    assert (mtime, xfl, name) == (0, 2, "x.tar")
    with tarfile.open(fileobj=io.BytesIO(first)) as tar:
        members = tar.getmembers()
        assert [m.name for m in members] == ["pkg/b.py", "pkg/a.py"]
        for m in members:
            assert (m.mode, m.uid, m.gid, m.uname, m.gname, m.mtime) == (0o644, 0, 0, "", "", 0)
        assert tar.extractfile("pkg/a.py").read() == b"A = 1\n"
    # The tar stream is the pax format: a ustar magic in the first header.
    assert gzip.decompress(first)[257:263] == b"ustar\x00"


def test_default_member_order_is_sorted_paths(tmp_path):
    for rel in ["z.txt", "a/b.txt", "a/a.txt"]:
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text(rel)
    assert pack_archive.default_members(str(tmp_path)) == ["a/a.txt", "a/b.txt", "z.txt"]


@pytest.mark.parametrize("archive", committed_archives())
def test_committed_archive_matches_its_source(archive):
    """Source and archive cannot drift: the tar stream rebuilt from the package source,
    in the archive's own member order, equals the committed one byte for byte."""
    with open(os.path.join(ARCHIVES, archive), "rb") as f:
        data = f.read()
    _, mtime, xfl, name = gzip_header(data)
    assert (mtime, xfl) == (0, 2)
    stream = gzip.decompress(data)
    with tarfile.open(fileobj=io.BytesIO(stream)) as tar:
        members = [m.name for m in tar.getmembers()]
        member_mtime = tar.getmembers()[0].mtime
    source = os.path.join(PACKAGES, archive[: -len(".tar.gz")])
    assert sorted(members) == sorted(pack_archive.default_members(source)), "files added or removed"
    assert pack_archive.tar_bytes(source, members, member_mtime) == stream


def lineage_manifests():
    found = []
    for root, dirs, files in os.walk(PACKAGES):
        dirs.sort()
        if "archives.json" in files:
            found.append(os.path.join(root, "archives.json"))
    return found


def manifest_archives():
    return [(manifest, name, settings) for manifest in lineage_manifests()
            for name, settings in pack_archive.read_manifest(manifest)]


def test_revision_assembly_overlays_and_drops(tmp_path):
    for rel, text in [("base/pkg/a.py", "A"), ("base/pkg/b.py", "B"), ("base/pkg/c.py", "C"),
                      ("r1/pkg/b.py", "B1"), ("r1/pkg/d.py", "D"), ("r1/DROPPED", "pkg/c.py\n"),
                      ("base/pkg/__pycache__/a.cpython-311.pyc", "x")]:
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text(text)
    files = pack_archive.assemble(str(tmp_path), "r1")
    assert sorted(files) == ["pkg/a.py", "pkg/b.py", "pkg/d.py"]
    # A module shipped unchanged by another lineage is taken from there.
    (tmp_path / "other" / "pkg").mkdir(parents=True)
    (tmp_path / "other" / "pkg" / "e.py").write_text("E")
    (tmp_path / "r2" / "pkg").mkdir(parents=True)
    (tmp_path / "r2" / "SHARED").write_text("pkg/e.py other/pkg/e.py\n")
    shared = pack_archive.assemble(str(tmp_path), "r2")
    assert sorted(shared) == ["pkg/a.py", "pkg/b.py", "pkg/c.py", "pkg/e.py"]
    assert open(shared["pkg/e.py"]).read() == "E"
    assert open(files["pkg/b.py"]).read() == "B1" and open(files["pkg/a.py"]).read() == "A"
    (tmp_path / "archives.json").write_text(json.dumps({
        "format": "ustar", "uname": "root", "gname": "wheel",
        "archives": {"x/r1.tar.gz": {"revision": "r1", "prefix": "top/", "members": ["pkg/d.py", "pkg/a.py", "pkg/b.py"]},
                     "x/base.tar.gz": {"format": "pax"}}}))
    built = pack_archive.pack_manifest(str(tmp_path / "archives.json"), str(tmp_path / "out"))
    assert built == ["x/base.tar.gz", "x/r1.tar.gz"]
    with tarfile.open(tmp_path / "out" / "x" / "r1.tar.gz") as tar:
        assert [(m.name, m.uname, m.gname, m.mode, m.mtime) for m in tar.getmembers()] == [
            (f"top/pkg/{n}.py", "root", "wheel", 0o644, 0) for n in "dab"]
    with tarfile.open(tmp_path / "out" / "x" / "base.tar.gz") as tar:
        assert [m.name for m in tar.getmembers()] == ["pkg/a.py", "pkg/b.py", "pkg/c.py"]
    # A member list that leaves a file out is refused rather than shipping a partial package.
    _, settings = pack_archive.read_manifest(str(tmp_path / "archives.json"))[1]
    with pytest.raises(ValueError):
        pack_archive.manifest_tar_bytes(str(tmp_path / "archives.json"), {**settings, "members": ["pkg/d.py"]})


@pytest.mark.parametrize("manifest,name,settings", manifest_archives(),
                         ids=[name for _, name, _ in manifest_archives()])
def test_assembled_archive_matches_its_revision_source(manifest, name, settings):
    """Each archive of a package lineage is its base plus its revision, packed byte for byte."""
    with open(os.path.join(ARCHIVES, name), "rb") as f:
        data = f.read()
    _, mtime, xfl, gz_name = gzip_header(data)
    assert (mtime, xfl, gz_name) == (0, 2, os.path.basename(name)[:-3])
    stream = gzip.decompress(data)
    assert pack_archive.manifest_tar_bytes(manifest, settings) == stream
    with tarfile.open(fileobj=io.BytesIO(stream)) as tar:
        for member in tar.getmembers():
            assert member.isfile() and not member.name.startswith("/") and ".." not in member.name.split("/")


def test_every_archive_in_a_subfolder_has_a_manifest():
    listed = {name for _, name, _ in manifest_archives()}
    for root, _, files in os.walk(ARCHIVES):
        for file in files:
            rel = os.path.relpath(os.path.join(root, file), ARCHIVES).replace(os.sep, "/")
            if "/" in rel:
                assert rel in listed, rel
