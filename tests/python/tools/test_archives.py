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


def package_revisions():
    return [os.path.relpath(path, PACKAGES) for path in pack_archive.find_revisions(PACKAGES)]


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


@pytest.mark.parametrize("revision", package_revisions())
def test_revision_archive_matches_its_source(revision):
    """A package revision (its lineage's base, its parents' changes and its own),
    assembled and packed again, gives the committed archive's gzip name and tar
    stream byte for byte."""
    archive, gzip_name, stream = pack_archive.revision_form(os.path.join(PACKAGES, revision))
    with open(os.path.join(ARCHIVES, archive), "rb") as f:
        data = f.read()
    _, mtime, xfl, name = gzip_header(data)
    assert (mtime, xfl, name) == (0, 2, gzip_name)
    assert gzip.decompress(data) == stream


def _tree(tmp_path, files):
    for rel, text in files.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def test_revision_assembly_follows_parents_drops_and_member_order(tmp_path):
    manifest = '{"parent": "%s", "archive": "x/%s.tar.gz", "prefix": "p/", %s}'
    _tree(tmp_path, {
        "base/pkg/a.py": "A = 0\n", "base/pkg/b.py": "B = 0\n", "base/README.md": "",
        "r1/revision.json": manifest % ("base", "r1", '"pax_mtime": "0.0", "plain_members": ["README.md"]'),
        "r1/pkg/a.py": "A = 1\n",
        "r2/revision.json": manifest % ("r1", "r2", '"drop": ["pkg/b.py"], "members": ["pkg/c.py", "pkg/a.py", "README.md"]'),
        "r2/pkg/c.py": "C = 2\n",
    })
    files = pack_archive.revision_files(str(tmp_path / "r2"))
    assert {k: open(v).read() for k, v in files.items()} == {"README.md": "", "pkg/a.py": "A = 1\n", "pkg/c.py": "C = 2\n"}
    archive, gzip_name, stream = pack_archive.revision_form(str(tmp_path / "r2"))
    assert (archive, gzip_name) == ("x/r2.tar.gz", "r2.tar")
    with tarfile.open(fileobj=io.BytesIO(stream)) as tar:
        assert tar.getnames() == ["p/pkg/c.py", "p/pkg/a.py", "p/README.md"]
    _, _, stream = pack_archive.revision_form(str(tmp_path / "r1"))
    with tarfile.open(fileobj=io.BytesIO(stream)) as tar:
        headers = {m.name: m.pax_headers for m in tar.getmembers()}
    assert headers == {"p/README.md": {}, "p/pkg/a.py": {"mtime": "0.0"}, "p/pkg/b.py": {"mtime": "0.0"}}


def test_revision_assembly_appends_the_files_a_revision_extends(tmp_path):
    """An extended file is its parent's text, two blank lines, then the revision's own; the
    extensions of a chain accumulate, and a later revision may replace the file whole."""
    manifest = '{"parent": "%s", "archive": "x/%s.tar.gz", "extend": %s}'
    _tree(tmp_path, {
        "base/pkg/a.py": "A = 0\n", "base/pkg/b.py": "B = 0\n", "base/pkg/c.py": "C = 0",
        "r1/revision.json": manifest % ("base", "r1", '["pkg/a.py"]'), "r1/pkg/a.py": "A += 1\n",
        "r1/pkg/b.py": "B = 1\n",
        "r2/revision.json": manifest % ("r1", "r2", '["pkg/a.py"]'), "r2/pkg/a.py": "A += 2\n",
        "r3/revision.json": manifest % ("r2", "r3", "[]"), "r3/pkg/a.py": "A = 3\n",
        "r4/revision.json": manifest % ("base", "r4", '["pkg/c.py"]'), "r4/pkg/c.py": "C += 1\n",
    })

    def texts(revision):
        with tarfile.open(fileobj=io.BytesIO(pack_archive.revision_form(str(tmp_path / revision))[2])) as tar:
            return {m.name: tar.extractfile(m).read().decode() for m in tar.getmembers()}

    assert texts("r1") == {"pkg/a.py": "A = 0\n\n\nA += 1\n", "pkg/b.py": "B = 1\n", "pkg/c.py": "C = 0"}
    assert texts("r2")["pkg/a.py"] == "A = 0\n\n\nA += 1\n\n\nA += 2\n"
    assert texts("r3")["pkg/a.py"] == "A = 3\n"
    with pytest.raises(ValueError, match="r1: pkg/a.py is assembled from several files"):
        pack_archive.revision_files(str(tmp_path / "r1"))
    with pytest.raises(ValueError, match="extends pkg/c.py, whose parent text does not end a line"):
        pack_archive.revision_form(str(tmp_path / "r4"))


@pytest.mark.parametrize(
    "manifests, message",
    [
        ({"r1": '{"parent": "r1", "archive": "a.tar.gz"}'}, "does not end in base"),
        ({"r1": '{"parent": "../base", "archive": "a.tar.gz"}'}, "same lineage"),
        ({"r1": '{"parent": "base", "archive": "a.tar.gz", "drop": ["none.py"]}'}, "drops none.py"),
        ({"r1": '{"parent": "base", "archive": "a.tar.gz", "members": ["a.py", "b.py"]}'}, "member list"),
        ({"r1": '{"archive": "a.tar.gz"}'}, "needs a"),
        ({"r1": '{"parent": "base", "archive": "a.tar.gz", "extend": ["a.py"]}'}, "extends a.py, which it and"),
    ],
)
def test_revision_assembly_refuses_broken_manifests(tmp_path, manifests, message):
    _tree(tmp_path, {"base/a.py": ""})
    _tree(tmp_path, {f"{name}/revision.json": text for name, text in manifests.items()})
    with pytest.raises(ValueError, match=message):
        pack_archive.revision_form(str(tmp_path / "r1"))


def test_every_archive_in_a_folder_has_a_source():
    """Every archive in a subfolder is built from a package revision."""
    claimed = {pack_archive.revision_form(os.path.join(PACKAGES, r))[0] for r in package_revisions()}
    for root, _, files in os.walk(ARCHIVES):
        for name in files:
            rel = os.path.relpath(os.path.join(root, name), ARCHIVES).replace(os.sep, "/")
            if "/" in rel:
                assert rel in claimed, f"{rel} has no package source"


def test_revision_archive_form_can_be_ustar_with_owner_names(tmp_path):
    _tree(tmp_path, {"base/pkg/a.py": "A = 0\n", "base/pkg/__pycache__/a.cpython-311.pyc": "x",
                     "v1/revision.json": json.dumps({"parent": "base", "archive": "x/v1.tar.gz", "format": "ustar",
                                                     "uname": "root", "gname": "wheel"})})
    _, _, stream = pack_archive.revision_form(str(tmp_path / "v1"))
    assert stream[257:265] == b"ustar\x0000"
    with tarfile.open(fileobj=io.BytesIO(stream)) as tar:
        assert [(m.name, m.uname, m.gname, m.uid, m.gid, m.mode, m.mtime) for m in tar.getmembers()] == [
            ("pkg/a.py", "root", "wheel", 0, 0, 0o644, 0)]
