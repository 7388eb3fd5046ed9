"""Every room script that unpacks a package archive fails closed when the unpacking itself fails.

Each room below is created and compiled by the module; every container node of it that runs a
script which unpacks an archive runs as its own process, over the static files the room mounts
(its package archives among them), under a file size limit of one byte a file from the start
(RLIMIT_FSIZE, as on a nearly full disk): the first file the unpacking writes fails with EFBIG.
The node must end with the safe error that says what failed and leave nothing in its output,
never a bare traceback of the operating system's error. The rooms together must run every such
script of every kind.

Each process is a fork of the test process that runs the script as its main program, as a fresh
interpreter would (its module path, working folder, environment and arguments, the interpreter's
default warnings and logging, and its exit status and error stream): a fresh interpreter would
spend most of each run on its own start, for a script that fails at its first file."""
import io
import json
import logging
import os
import resource
import select
import signal
import subprocess
import re
import sys
import tarfile
import time
import warnings
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import _pvl_py as m
from ab_rooms import create_input as ab_create_input
from enclave_runner import STAND_IN_PYTHON, decode_room
from script_assets import script_bytes

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "packages" / "spark"))
from sandbox import main_status  # noqa: E402

ASSETS = Path(__file__).resolve().parents[3] / "assets"
SAFE_ERROR = "Safe error: The computation failed: a file size limit was reached"
_ENCLAVE = {"attestationProtoBase64": "AA==", "workerProtocol": 1}
DRIVER, PYTHON = dict(_ENCLAVE, id="driver"), dict(_ENCLAVE, id="python", workerProtocol=2)
EVALUATION = {"preScopeMerge": ["ROC_CURVE"], "postScopeMerge": ["ROC_CURVE"]}
PEOPLE = {"mainPublisherEmail": "pub@x", "mainAdvertiserEmail": "adv@x", "publisherEmails": ["pub@x"],
          "advertiserEmails": ["adv@x"], "observerEmails": [], "agencyEmails": []}
COMMON = {"authenticationRootCertificatePem": "ROOT PEM", "driverEnclaveSpecification": DRIVER,
          "pythonEnclaveSpecification": PYTHON}


def _lookalike_flat(version):
    return {version: {"id": "lal", "name": "Lookalike", **PEOPLE, "enableDownloadByPublisher": True,
                      "enableDownloadByAdvertiser": True, "enableDownloadByAgency": False,
                      "enableOverlapInsights": True, "enableAuditLogRetrieval": False, "enableDevComputations": False,
                      **COMMON, "matchingIdFormat": "STRING", "hashMatchingIdWith": None}}


def _lookalike_compute(version):
    record = {"id": "lal", "name": "Lookalike", **PEOPLE, "enableAuditLogRetrieval": False,
              "enableDevComputations": False}
    if version >= 1:
        record.update(enableDebugMode=False, modelEvaluation=EVALUATION)
    record.update(enableRateLimitingOnPublishDataset=None, rateLimitPublishDataWindowSeconds=None,
                  rateLimitPublishDataNumPerWindow=None, **COMMON, matchingIdFormat="STRING", hashMatchingIdWith=None)
    return {"v3": {f"v{version}": record}}


def lookalike_room(create):
    document = m.create_lookalike_media_data_room_serialized(json.dumps(create))
    return m.compile_lookalike_media_data_room_serialized(document)


MI_FEATURES = ["ENABLE_LOOKALIKE", "ENABLE_INSIGHTS", "ENABLE_RETARGETING", "ENABLE_MODEL_PERFORMANCE_EVALUATION",
               "ENABLE_ADVERTISER_AUDIENCE_DOWNLOAD", "ENABLE_DATA_PARTNER", "ENABLE_EXCLUSION_TARGETING"]
MI_VERSION_KEYS = {"v0": {}, "v1": {"hideAbsoluteValuesFromInsights": False}}
MI_VERSION_KEYS["v2"] = dict(MI_VERSION_KEYS["v1"], enableDataPartner=False)
MI_VERSION_KEYS.update({v: dict(MI_VERSION_KEYS["v2"], enableExclusionTargeting=False) for v in ("v3", "v4", "v5")})


def media_insights_room(version):
    create = {"id": "mi", "name": "Media", **PEOPLE, "enableDebugMode": False, "enableInsights": True,
              "enableLookalike": True, "enableRetargeting": True, **COMMON, "matchingIdFormat": "EMAIL",
              **MI_VERSION_KEYS[version]}
    document = json.loads(m.create_media_insights_dcr_serialized(json.dumps({version: create})))
    # Every feature the version knows, so that the room holds every node the version has.
    document["v0"]["features"] = MI_FEATURES[:{"v0": 4, "v1": 4, "v2": 6}.get(version, len(MI_FEATURES))]
    if version not in ("v0", "v1"):
        document["v0"]["compute"][version]["dataPartnerEmails"] = ["pub@x"]
    document["v0"]["compute"][version]["modelEvaluation"] = EVALUATION
    return m.compile_media_insights_dcr_serialized(json.dumps(document))


def ab_room(version):
    return m.compile_ab_media_dcr_serialized(m.create_ab_media_dcr_serialized(
        ab_create_input(version, enableAdvertiserAudienceDownload=True)))


def data_lab_room(version):
    record = {"id": "lab", "name": "Lab", "publisherEmail": "pub@x"}
    if version >= 2:
        record["hasSegments"] = True
    record.update(hasDemographics=True, hasEmbeddings=True, numEmbeddings=3, matchingIdFormat="EMAIL",
                  matchingIdHashingAlgorithm=None, **COMMON)
    lab = json.loads(m.create_data_lab_serialized(json.dumps({f"v{version}": record})))
    # Each compute's archives ship only with an attestation of the enclave that runs them.
    for key in ("driverEnclaveSpecification", "pythonEnclaveSpecification"):
        lab["v0"]["compute"][f"v{version}"][key]["attestationProtoBase64"] = "BxoFEgNwY3I="
    lab["v0"]["features"] = ["COMPUTE_STATISTICS", "VALIDATE_MATCHING"]
    return m.compile_data_lab_serialized(json.dumps(lab))


ROOMS = {
    **{f"lookalike room {v}": (lookalike_room, _lookalike_flat(v)) for v in ("v0", "v1", "v2")},
    **{f"lookalike compute v{v}": (lookalike_room, _lookalike_compute(v)) for v in range(4)},
    **{f"media insights {v}": (media_insights_room, v) for v in ("v0", "v1", "v2", "v3", "v4", "v5")},
    **{f"ab media v{v}": (ab_room, v) for v in range(8)},
    **{f"data lab v{v}": (data_lab_room, v) for v in range(16)},
}


def _unpacking_nodes(room: bytes):
    """(node id, script bytes, {mount path: static bytes}) of every container node whose
    script is mounted from a static node and unpacks an archive."""
    nodes = decode_room(room)
    found = []
    for node in nodes.values():
        if node.kind != "container":
            continue
        statics = {mount.path.lstrip("/"): nodes[mount.dependency].content for mount in node.task.mounts
                   if nodes[mount.dependency].kind == "static"}
        scripts = [statics[path] for path in statics if path.endswith(".py")
                   and any(path in argument for argument in node.task.command)]
        for script in scripts:
            if b"tarfile" in script:
                found.append((node.id, script, statics))
    return found


def _limited():
    resource.setrlimit(resource.RLIMIT_FSIZE, (1, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))


def _environment(root: Path) -> dict:
    return dict(os.environ, PVL_SANDBOX_ROOT=str(root), PYTHONPATH=str(STAND_IN_PYTHON), PYTHONDONTWRITEBYTECODE="1")


@pytest.fixture(scope="module")
def interpreter_path(tmp_path_factory):
    """The module path of a fresh interpreter started as the nodes are (the stand-ins on
    PYTHONPATH), without the folder of its script, which comes first."""
    root = tmp_path_factory.mktemp("interpreter")
    done = subprocess.run([sys.executable, "-c", "import json, sys; print(json.dumps(sys.path[1:]))"], cwd=root,
                          env=_environment(root), capture_output=True, text=True, check=True, timeout=120)
    return json.loads(done.stdout)


def _forget_loaded_scripts() -> None:
    """Modules this test process loaded from outside the interpreter's own libraries (the
    stand-ins, packages of unpacked archives, the tests' own): a fresh interpreter has none."""
    own = (sys.prefix, sys.base_prefix, sys.exec_prefix)
    for name, module in list(sys.modules.items()):
        path = getattr(module, "__file__", None)
        if path and not os.path.abspath(path).startswith(own):
            del sys.modules[name]


def _as_main(script: Path, root: Path, path: list, limited: bool = True) -> int:
    """In a forked child: runs `script` as the main program of a fresh interpreter would, the
    limit set from the start where `limited`; the exit status."""
    environment = _environment(root)
    os.chdir(root)
    os.environ.clear()
    os.environ.update(environment)
    sys.dont_write_bytecode = True
    sys.argv = [str(script)]
    sys.path[:] = [str(script.parent)] + path
    _forget_loaded_scripts()
    sys.stdout = open(1, "w", closefd=False)
    sys.stderr = open(2, "w", buffering=1, errors="backslashreplace", closefd=False)
    logging.root.handlers.clear()
    logging.root.setLevel(logging.WARNING)
    # The interpreter's default warning filters.
    warnings.resetwarnings()
    for category in (ResourceWarning, ImportWarning, PendingDeprecationWarning, DeprecationWarning):
        warnings.filterwarnings("ignore", category=category)
    warnings.filterwarnings("default", category=DeprecationWarning, module="__main__")
    if limited:
        _limited()
    return main_status(script)


def _run_limited(root: Path, script: bytes, statics, path: list, timeout: float = 120,
                 limited: bool = True) -> subprocess.CompletedProcess:
    for folder in ("input", "output", "tmp", "scratch"):
        (root / folder).mkdir(parents=True)
    for name, content in statics.items():
        target = root / "input" / name
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(content)
    (root / "script.py").write_bytes(script)
    # The error stream is a pipe, which the file size limit does not reach.
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read_end)
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1):
                os.dup2(null, fd)
            os.dup2(write_end, 2)
            # Nothing else of the test process stays open, pipes of other runs neither.
            os.closerange(3, resource.getrlimit(resource.RLIMIT_NOFILE)[0])
            code = _as_main(root / "script.py", root, path, limited)
            sys.stdout.flush()
            sys.stderr.flush()
        finally:
            os._exit(code)
    os.close(write_end)
    stderr, deadline = b"", time.monotonic() + timeout
    try:
        while True:
            ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                raise subprocess.TimeoutExpired([str(root / "script.py")], timeout)
            chunk = os.read(read_end, 65536)
            if not chunk:
                break
            stderr += chunk
    finally:
        os.close(read_end)
    _, status = os.waitpid(pid, 0)
    return subprocess.CompletedProcess([sys.executable, str(root / "script.py")], os.waitstatus_to_exitcode(status),
                                       "", stderr.decode(errors="backslashreplace"))


@pytest.fixture(scope="module")
def compiled():
    """Every unpacking node of every room: {script bytes: (room, node, mounted statics)}, one run per script."""
    scripts = {}
    for room, (compile_room, argument) in ROOMS.items():
        for node, script, statics in _unpacking_nodes(compile_room(argument)):
            scripts.setdefault(script, (room, node, statics))
    return scripts


def test_the_rooms_run_every_script_that_unpacks(compiled):
    kinds = [ASSETS / "lookalike_media", ASSETS / "media_insights", ASSETS / "ab_media", ASSETS / "data_lab"]
    unpacking = {path.relative_to(ASSETS) for kind in kinds for path in kind.rglob("*.py")
                 if b"tarfile" in script_bytes(path)}
    run = {path.relative_to(ASSETS) for kind in kinds for path in kind.rglob("*.py") if script_bytes(path) in compiled}
    assert len(unpacking) > 100
    assert sorted(map(str, unpacking - run)) == []


@pytest.mark.parametrize("kind", ["lookalike", "media insights", "ab media", "data lab"])
def test_a_failed_unpacking_ends_in_a_safe_error_and_leaves_nothing(compiled, interpreter_path, kind, tmp_path):
    cases = [(script, room, node, statics) for script, (room, node, statics) in compiled.items()
             if room.startswith(kind)]
    assert cases

    def failure(index, case):
        script, room, node, statics = case
        root = tmp_path / str(index)
        done = _run_limited(root, script, statics, interpreter_path)
        left = sorted(str(p.relative_to(root / "output")) for p in (root / "output").rglob("*"))
        if done.returncode != 1 or done.stderr.strip() != SAFE_ERROR or left:
            return f"{room} {node}: status {done.returncode}, left {left}, {done.stderr.strip()[-300:]}"
        return None

    # A few nodes run at once: each mostly waits on its files.
    with ThreadPoolExecutor(max_workers=4) as pool:
        failures = [f for f in pool.map(failure, range(len(cases)), cases) if f is not None]
    assert failures == []


# ---------------------------------------------------------------- damaged archives

# An archive as a failed transfer or a wrong file leaves it: each is refused as damaged, never a
# traceback of the reader's (an EOFError, a tarfile.ReadError, a zlib.error).
DAMAGED = {
    "truncated": lambda data: data[:len(data) // 2],
    "empty": lambda data: b"",
    "not gzip": lambda data: b"user_id,segment\nu1,shoes\n" * 20,
    "corrupt stream": lambda data: data[:40] + bytes(byte ^ 0x5A for byte in data[40:80]) + data[80:],
}
DAMAGED_ERROR = "Safe error: The package archive is damaged and cannot be unpacked"
# The unpacking forms: the fragment each script splices to unpack its archives.
FORMS = ("unpack.py", "unpack_package.py", "extract_package.py", "extract_package_dir.py")
SOUND_ARCHIVE = ASSETS / "archives" / "media_insights" / "kx_media_dcr_v5.tar.gz"


def _unpacking_scripts():
    """(path, embedded bytes, form) of every room script that unpacks an archive, from the
    sources (their fragments spliced as the module embeds them)."""
    kinds = [ASSETS / "lookalike_media", ASSETS / "media_insights", ASSETS / "ab_media", ASSETS / "data_lab"]
    found = []
    for path in sorted(path for kind in kinds for path in kind.rglob("*.py")):
        data = script_bytes(path)
        if b"tarfile" in data:
            source = path.read_bytes()
            forms = [form for form in FORMS if b"#@splice " + form.encode() + b"\n" in source]
            found.append((path, data, forms[0] if len(forms) == 1 else None))
    return found


def _archive_names(script: bytes):
    """The archives a script unpacks, by their names under input/."""
    text = script.decode()
    package = re.search(r'^PACKAGE = "([^"]+)"', text, re.M)
    names = set(re.findall(r'/input/([\w.{}-]+\.tar\.gz)', text))
    return sorted(name.replace("{PACKAGE}", package.group(1) if package else "{PACKAGE}") for name in names)


def _refusal(root: Path, script: bytes, statics, path: list, expected: str):
    done = _run_limited(root, script, statics, path, limited=False)
    left = sorted(str(p.relative_to(root / "output")) for p in (root / "output").rglob("*"))
    if done.returncode != 1 or done.stderr.strip() != expected or left:
        return f"status {done.returncode}, left {left}, {done.stderr.strip()[-300:]}"
    return None


def test_a_damaged_archive_ends_in_a_safe_error_in_every_unpacking_form(interpreter_path, tmp_path):
    """Every script that unpacks, each of them over one of the damaged archives in turn (so that
    every form meets every damage): the safe error that says the archive is damaged, status 1,
    nothing in the output."""
    scripts = _unpacking_scripts()
    assert len(scripts) > 100 and all(form is not None for _, _, form in scripts)
    sound, damages = SOUND_ARCHIVE.read_bytes(), sorted(DAMAGED)
    runs = [(path, script, damages[index % len(damages)]) for index, (path, script, _) in enumerate(scripts)]
    met = {(form, damages[index % len(damages)]) for index, (_, _, form) in enumerate(scripts)}
    assert met == {(form, damage) for form in FORMS for damage in damages}

    def failure(index, run):
        path, script, damage = run
        statics = {name: DAMAGED[damage](sound) for name in _archive_names(script)}
        problem = _refusal(tmp_path / str(index), script, statics, interpreter_path, DAMAGED_ERROR)
        return None if problem is None else f"{path.relative_to(ASSETS)} ({damage}): {problem}"

    with ThreadPoolExecutor(max_workers=4) as pool:
        failures = [f for f in pool.map(failure, range(len(runs)), runs) if f is not None]
    assert failures == []


def _archive_of(name: str, link: bool) -> bytes:
    stream = io.BytesIO()
    with tarfile.open(fileobj=stream, mode="w:gz") as tar:
        info = tarfile.TarInfo(name)
        if link:
            info.type, info.linkname = tarfile.SYMTYPE, "/etc/passwd"
            tar.addfile(info)
        else:
            info.size = 4
            tar.addfile(info, io.BytesIO(b"x=1\n"))
    return stream.getvalue()


@pytest.mark.parametrize("script", ["data_lab/publisher_data_statistics_v13.py", "ab_media/family_v7/overlap.py"])
@pytest.mark.parametrize("member, link, expected", [
    ("../escaped.py", False, "Refusing to extract an archive member outside the package directory"),
    ("kx_media_dcr/link.py", True, "Refusing to extract an archive member that is not a file or directory"),
], ids=["dot-dot", "symlink"])
def test_an_unsafe_member_is_a_safe_error_where_unpack_reads_it(interpreter_path, tmp_path, script, member, link,
                                                                 expected):
    """The unpacking of `unpack.py` refuses a member outside its folder or a link with a safe
    error (it raised a bare RuntimeError), and extracts nothing."""
    data = script_bytes(ASSETS / script)
    statics = {name: _archive_of(member, link) for name in _archive_names(data)}
    assert _refusal(tmp_path / "node", data, statics, interpreter_path, f"Safe error: {expected}") is None
    assert not (tmp_path / "escaped.py").exists() and not list(tmp_path.rglob("link.py"))
