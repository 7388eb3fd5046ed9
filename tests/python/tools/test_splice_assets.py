"""The fragments that room scripts splice: each written once, every copy in the scripts a
marker, and the embedded text of a script the text it had written out in full."""
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
ASSETS = os.path.join(ROOT, "assets")
sys.path.insert(0, os.path.join(ROOT, "tools"))
import embed_assets  # noqa: E402
import splice_assets as sa  # noqa: E402

GUARD = b"with guard():\n    try:\n#@body\n    except OSError:\n        fail()\n"
UNPACK = (b"def unpack(archive):\n    check(archive)\n    open_it(archive)\n    extract(archive)\n    close_it(archive)\n"
          b"    return archive\n")


def tree(tmp_path, scripts, pieces=None):
    (tmp_path / "fragments").mkdir(parents=True)
    for name, data in (pieces or {"guard.py": GUARD, "unpack.py": UNPACK}).items():
        (tmp_path / "fragments" / name).write_bytes(data)
    for name, data in scripts.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(data)
    return str(tmp_path)


def test_no_asset_carries_a_copy_of_a_fragment_outside_its_splice():
    assert sa.stale_copies(ASSETS) == []


def test_every_fragment_is_spliced_and_every_marker_names_one():
    pieces = sa.fragments(ASSETS)
    used, unspliced = set(), []
    for relative in sa.asset_files(ASSETS):
        sa.spliced_asset(ASSETS, relative, pieces)  # raises on a marker that names no fragment
        with open(os.path.join(ASSETS, relative), "rb") as source:
            named = {line[len(sa.MARKER):].rstrip(b"\n").decode() for line in source if line.startswith(sa.MARKER)}
        used |= named
        if named and not relative.endswith(sa.SPLICED):
            unspliced.append(relative)
    assert used == set(pieces) and unspliced == []
    # The unpacking guard and the views' reader are each one source.
    assert {"package_guard.py", "activated_audiences_reader.py"} <= used


def test_every_spliced_script_compiles():
    pieces = sa.fragments(ASSETS)
    spliced = 0
    for relative in sa.asset_files(ASSETS):
        with open(os.path.join(ASSETS, relative), "rb") as source:
            written = source.read()
        if relative.endswith(sa.SPLICED) and sa.MARKER in written:
            compile(sa.spliced_asset(ASSETS, relative, pieces), relative, "exec")
            spliced += 1
    assert spliced > 150


def test_the_embedder_writes_the_spliced_bytes(tmp_path):
    script = b"import x\n#@splice unpack.py\n#@splice guard.py\n#@splice call.py\n#@end\nmain()\n"
    root = tree(tmp_path / "assets", {"kind/node.py": script},
                {"guard.py": GUARD, "unpack.py": UNPACK, "call.py": b"        unpack(a)\n"})
    embed_assets.embed_one(root, "kind/node.py", 7, str(tmp_path / "asset_7.cc"))
    generated = (tmp_path / "asset_7.cc").read_text()
    whole = b"import x\n" + UNPACK + b"with guard():\n    try:\n        unpack(a)\n    except OSError:\n        fail()\nmain()\n"
    assert "".join(embed_assets.literal_lines(whole)) in generated.replace("\n", "")
    assert sa.asset_files(root) == ["kind/node.py"]


@pytest.mark.parametrize("script, error", [
    (b"#@splice missing.py\n", "no fragment 'missing.py'"),
    (b"#@splice guard.py\n        body()\n", "not closed by #@end"),
    (b"#@splice guard.py\n#@splice guard.py\n        x()\n#@end\n#@end\n", "holds a marker that wraps lines"),
    (b"#@splice guard.py\n#@body\n#@end\n", "holds a marker that wraps lines"),
    (b"code()\n#@end\n", "stands outside a splice"),
    (b"#@body\n", "stands outside a splice"),
    (b"#@splice unpack.py", "no fragment"),
])
def test_a_malformed_splice_is_refused(tmp_path, script, error):
    root = tree(tmp_path, {"node.py": script})
    with pytest.raises(sa.SpliceError, match=error):
        sa.spliced_asset(root, "node.py")


@pytest.mark.parametrize("piece", [b"x = 1", b"#@body\nx = 1\n", b"x = 1\n#@body\n", b"a\n#@body\n#@body\nb\n",
                                   b"a\n#@splice other.py\n", b"a\n#@end\n"])
def test_a_malformed_fragment_is_refused(tmp_path, piece):
    with pytest.raises(sa.SpliceError):
        sa.fragments(tree(tmp_path, {}, {"bad.py": piece}))


def test_convert_replaces_every_copy_and_splices_back(tmp_path):
    written = (b"import os\n" + UNPACK + b"\n\nwith guard():\n    try:\n        unpack(a)\n        import kx\n"
               b"    except OSError:\n        fail()\n\n" + UNPACK.replace(b"def unpack", b"def other") + b"main()\n")
    pieces = {"guard.py": GUARD, "unpack.py": UNPACK, "call.py": b"        unpack(a)\n"}
    root = tree(tmp_path, {"a/node.py": written, "b/plain.py": b"print(1)\n"}, pieces)
    assert sa.convert(root) == ["a/node.py"]
    converted = (tmp_path / "a" / "node.py").read_bytes()
    assert converted.startswith(b"import os\n#@splice unpack.py\n\n\n#@splice guard.py\n#@splice call.py\n"
                                b"        import kx\n#@end\n\n")
    assert sa.spliced_asset(root, "a/node.py") == written
    assert sa.convert(root) == []
    # The renamed copy is not the fragment, but it is a copy of its lines: the check finds it.
    assert sa.stale_copies(root) == [("a/node.py", 11, "unpack.py")]


@pytest.mark.parametrize("stale", [
    UNPACK.replace(b"extract(archive)", b"extract_all(archive)"),
    UNPACK.replace(b"    return archive\n", b""),
    b"with guard():\n    try:\n        unpack(a)\n    except OSError:\n        fail_old()\n",
])
def test_a_stale_copy_of_a_fragment_is_found(tmp_path, stale):
    root = tree(tmp_path, {"node.py": b"x = 1\n#@splice unpack.py\ny = 2\n" + stale})
    assert [(path, name) for path, _, name in sa.stale_copies(root)] == [
        ("node.py", "guard.py" if b"guard" in stale else "unpack.py")]
