"""The Python examples of docs/api.md, of docs/requests.md (which continue api.md's session)
and of the README's quick start run against the module under test and print what the text
after each says they print; mypy accepts them against the module's type stubs, and the stubs
match the module (mypy's stubtest). The request reference's tables name every request of every
media kind, and each row's leaf or node, parameter files and senders are those of the request
compiled from its example and of the example room's permissions."""
import contextlib
import io
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import _pvl_py

ROOT = Path(__file__).resolve().parents[3]
API = ROOT / "docs" / "api.md"
REQUESTS = ROOT / "docs" / "requests.md"
README = ROOT / "README.md"
STUBS = ROOT / "src" / "module"

FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.M | re.S)


def examples(text):
    """(python source, expected output or None, line number) of every Python block, in order.
    A text block that follows a Python block, with no heading or other block between, is what
    that Python block prints."""
    found = []
    last_end = 0
    for match in FENCE.finditer(text):
        language, body = match.group(1), match.group(2)
        line = text.count("\n", 0, match.start()) + 1
        between = text[last_end:match.start()]
        if language == "python":
            found.append([body, None, line])
        elif language == "text" and found and found[-1][1] is None and "\n#" not in "\n" + between:
            found[-1][1] = body
        last_end = match.end()
    return found


def section(text, heading):
    start = text.index(heading + "\n")
    end = text.find("\n## ", start + len(heading))
    return text[start:end if end >= 0 else len(text)]


def quick_start():
    return examples(section(README.read_text(encoding="utf-8"), "## Quick start"))


def run(blocks, where, namespace=None):
    """Runs the blocks in order in one namespace (each may use the names of those before it;
    a namespace given is continued), from the repository root, and compares what each prints
    with its expected output. Returns the namespace."""
    namespace = {"__name__": "__docs__"} if namespace is None else namespace
    cwd = os.getcwd()
    os.chdir(ROOT)
    try:
        for source, expected, line in blocks:
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                exec(compile(source, f"{where}:{line}", "exec"), namespace)
            if expected is not None:
                assert out.getvalue() == expected, f"{where}:{line} printed\n{out.getvalue()}"
    finally:
        os.chdir(cwd)
    return namespace


def test_every_function_and_class_has_its_entry_and_example():
    text = API.read_text(encoding="utf-8")
    headings = re.findall(r"^### `(\w+)", text, re.M)
    assert sorted(headings) == sorted(_pvl_py.__all__)
    code = "\n".join(source for source, _, _ in examples(text))
    for name in _pvl_py.__all__:
        assert re.search(r"\b_pvl_py\.%s\b" % name, code), f"no example uses {name}"


def test_the_api_reference_examples_run_and_print_what_it_says():
    blocks = examples(API.read_text(encoding="utf-8"))
    assert len(blocks) > 37
    run(blocks, "docs/api.md")


@pytest.fixture(scope="module")
def reference_session():
    """The namespace of api.md's examples continued by those of requests.md, each checked."""
    namespace = run(examples(API.read_text(encoding="utf-8")), "docs/api.md")
    return run(examples(REQUESTS.read_text(encoding="utf-8")), "docs/requests.md", namespace)


def test_the_request_reference_examples_run_and_print_what_it_says(reference_session):
    assert len(examples(REQUESTS.read_text(encoding="utf-8"))) >= 8
    assert "mi_requests" in reference_session


# Per media kind: the heading of its requests in requests.md, its names in the examples, its
# request and room compilers.
REQUEST_KINDS = {
    "mi": ("## Media insights requests", _pvl_py.compile_media_insights_request_serialized,
           _pvl_py.compile_media_insights_dcr_serialized),
    "lal": ("## Lookalike media requests", _pvl_py.compile_lookalike_media_request_serialized,
            _pvl_py.compile_lookalike_media_data_room_serialized),
    "ab": ("## AB media requests", _pvl_py.compile_ab_media_request_serialized, _pvl_py.compile_ab_media_dcr_serialized),
}
ROW = re.compile(r"^\| `(\w+)` \| ([^|]*) \| ([^|]*) \| ([^|]*) \| ([^|]*) \|$", re.M)
ROLES = ("publisher", "advertiser", "agency", "observer")


def known_names(compile_request, tag="{\"zzz\": {}}"):
    """The names the module knows, in its order, from its error for a name it does not."""
    with pytest.raises(OSError) as error:
        compile_request(tag, b"\x00")
    return re.findall(r"`(\w+)`", str(error.value).split("expected one of", 1)[1])


def granted_roles(kind, request, grants, enclave_runner):
    """The roles of the example room that the room's permissions let send the compiled request."""
    roles = []
    for email, user in grants.items():
        role = email.split("@")[0]
        if role not in ROLES:
            continue
        if kind in enclave_runner.ROOM_LEVEL_REQUESTS:
            allowed = enclave_runner.ROOM_LEVEL_REQUESTS[kind][0] in user.room
        elif kind in ("publish_dataset_request", "unpublish_dataset_request"):
            allowed = request.leaf_id in user.publish
        else:
            allowed = all(node in user.run and node in user.read for node in request.compute_node_ids)
        if allowed:
            roles.append(role)
    return sorted(roles, key=ROLES.index)


@pytest.mark.parametrize("kind", sorted(REQUEST_KINDS))
def test_every_request_has_its_row_and_the_row_is_what_the_module_compiles(kind, reference_session):
    pytest.importorskip("grpc_tools", reason="the test requirements install grpcio-tools")
    import enclave_runner

    heading, compile_request, compile_room = REQUEST_KINDS[kind]
    rows = ROW.findall(section(REQUESTS.read_text(encoding="utf-8"), heading))
    requests = reference_session[kind + "_requests"]
    names = known_names(compile_request)
    assert [row[0] for row in rows] == names == list(requests)
    grants = enclave_runner.decode_permissions(compile_room(reference_session[kind + "_request_room"]))
    for name, fields, asks, who, _ in rows:
        payload = requests[name]
        assert re.findall(r"`(\w+)`", fields) == list(payload), name
        message = enclave_runner.parse("orx.OrxRequest", compile_request(json.dumps({name: payload}), b"\x00"))
        kind_of = message.WhichOneof("orx_request")
        request = getattr(message, kind_of)
        if kind_of in ("publish_dataset_request", "unpublish_dataset_request"):
            assert re.findall(r'leaf "([^"]+)"', asks) == [request.leaf_id], name
        elif kind_of == "execute_compute_request":
            assert re.match(r'runs "(\w+)"', asks).group(1) == list(request.compute_node_ids)[0], name
            files = re.findall(r'"([\w.]+\.json)"', asks.split(":", 1)[0])
            assert files == sorted(request.parameters), name
        if kind_of == "create_data_room_request":
            assert who == "whoever creates the room"
        else:
            stated = [role for role in re.findall(r"\w+", who.split(":", 1)[0]) if role in ROLES]
            assert stated == granted_roles(kind_of, request, grants, enclave_runner), name
            assert stated or who.startswith("none of the four roles"), name


def test_the_create_examples_cover_every_version(reference_session):
    creates = (("lab_inputs", _pvl_py.create_data_lab_serialized, "{\"v99\": {}}"),
               ("mi_inputs", _pvl_py.create_media_insights_dcr_serialized, "{\"v99\": {}}"),
               ("ab_inputs", _pvl_py.create_ab_media_dcr_serialized, "{\"v99\": {}}"))
    for name, create, unknown in creates:
        assert list(reference_session[name]) == known_names(lambda text, _: create(text), unknown), name
    lookalike = reference_session["lal_inputs"]
    create_lookalike = _pvl_py.create_lookalike_media_data_room_serialized
    assert list(lookalike) == known_names(lambda text, _: create_lookalike(text))
    assert list(lookalike["v3"]) == known_names(lambda text, _: create_lookalike(text), "{\"v3\": {\"v99\": {}}}")


def test_the_quick_start_runs_and_prints_what_the_readme_says():
    blocks = quick_start()
    assert len(blocks) == 1 and blocks[0][1] is not None
    run(blocks, "README.md")


def mypy_env():
    """The environment of a mypy run: the stubs from the source, the module under test where the
    suite imports it from. The checks are static: they run once, in the test command's first
    pass (the other interpreters' passes install no mypy, the sanitized pass repeats nothing)."""
    pytest.importorskip("mypy", reason="the test requirements install mypy")
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the stubs and examples are checked in the unsanitized pass")
    path = os.pathsep.join([str(Path(_pvl_py.__file__).parent), os.environ.get("PYTHONPATH", "")])
    return dict(os.environ, MYPYPATH=str(STUBS), PYTHONPATH=path)


def mypy_config(folder):
    """A configuration of mypy's defaults, so that no configuration of the machine's applies."""
    path = folder / "mypy.ini"
    path.write_text("[mypy]\n", encoding="utf-8")
    return str(path)


def test_the_stubs_match_the_module(tmp_path):
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "_pvl_py", "--mypy-config-file", mypy_config(tmp_path)],
                            env=mypy_env(), capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_accepts_the_examples_against_the_stubs(tmp_path):
    reference = examples(API.read_text(encoding="utf-8")) + examples(REQUESTS.read_text(encoding="utf-8"))
    for name, blocks in (("api_examples.py", reference),
                         ("quick_start.py", quick_start())):
        (tmp_path / name).write_text("\n".join(source for source, _, _ in blocks), encoding="utf-8")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", mypy_config(tmp_path), "--strict", "--cache-dir", str(tmp_path / "cache"),
         str(tmp_path / "api_examples.py"), str(tmp_path / "quick_start.py")],
        env=mypy_env(), capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
