"""Shared inputs and helpers of the media insights suites.

Goldens live under tests/golden/media_insights/; run with PVL_REGEN_GOLDEN=1 to rewrite
them (review the diff against the room's description before committing: asset bytes
may change while the package archives are being built).
"""
import base64
import copy
import functools
import hashlib
import importlib
import json
import os
import sys
from pathlib import Path

import pytest

import _pvl_py as m
from script_assets import script_bytes

ROOT = Path(__file__).resolve().parents[3]
GOLDEN = ROOT / "tests" / "golden" / "media_insights"
PROTO_DIR = ROOT / "tests" / "proto"
ASSETS = ROOT / "assets"

# An empty AttestationSpecification, length-delimited.
EMPTY_ATTESTATION = base64.b64encode(b"\x00").decode()

BASE_CREATE = {
    "id": "room-1",
    "name": "Media room",
    "mainPublisherEmail": "pub@x",
    "mainAdvertiserEmail": "adv@x",
    "publisherEmails": ["pub@x"],
    "advertiserEmails": ["adv@x"],
    "observerEmails": ["obs@x"],
    "agencyEmails": ["agency@x"],
    "enableDebugMode": False,
    "enableInsights": False,
    "enableLookalike": False,
    "enableRetargeting": False,
    "authenticationRootCertificatePem": "ROOT PEM",
    "driverEnclaveSpecification": {"id": "driver", "attestationProtoBase64": EMPTY_ATTESTATION,
                                   "workerProtocol": 1},
    "pythonEnclaveSpecification": {"id": "python", "attestationProtoBase64": EMPTY_ATTESTATION,
                                   "workerProtocol": 2},
    "matchingIdFormat": "EMAIL",
}

# Keys each creation version adds to the v0 input (required ones only).
VERSION_KEYS = {
    "v0": {},
    "v1": {"hideAbsoluteValuesFromInsights": False},
    "v2": {"hideAbsoluteValuesFromInsights": False, "enableDataPartner": False},
}
for _version in ("v3", "v4", "v5"):
    VERSION_KEYS[_version] = dict(VERSION_KEYS["v2"], enableExclusionTargeting=False)


def create_input(version="v0", **fields):
    body = copy.deepcopy(BASE_CREATE)
    body.update(VERSION_KEYS[version])
    body.update(fields)
    return {version: body}


def create(version="v0", **fields):
    return json.loads(m.create_media_insights_dcr_serialized(json.dumps(create_input(version, **fields))))


def document(features=(), compute_version="v0", required=None, **compute_fields):
    """A document with the given features whose compute is the created compute of a version."""
    doc = create(compute_version)
    compute = doc["v0"]["compute"][compute_version]
    compute.update(compute_fields)
    doc["v0"]["features"] = list(features)
    if required is not None:
        doc["v0"]["consumes"]["required"] = required
    return doc


def raises(fn, *args):
    with pytest.raises(OSError) as err:
        fn(*args)
    return str(err.value)


def check_golden(name, text):
    path = GOLDEN / name
    if os.environ.get("PVL_REGEN_GOLDEN") == "1":
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    assert path.is_file(), f"{path} is missing: run with PVL_REGEN_GOLDEN=1 and review it"
    assert text == path.read_text()


@pytest.fixture(scope="session")
def pb(tmp_path_factory):
    """The message classes generated from tests/proto, by file stem."""
    from grpc_tools import protoc

    out = tmp_path_factory.mktemp("mi_pb2")
    protos = sorted(p.name for p in PROTO_DIR.glob("*.proto"))
    assert protoc.main(["protoc", f"-I{PROTO_DIR}", f"--python_out={out}", *protos]) == 0
    sys.path.insert(0, str(out))
    try:
        return {Path(p).stem: importlib.import_module(Path(p).stem + "_pb2") for p in protos}
    finally:
        sys.path.remove(str(out))


def length_delimited(data):
    """The message bytes after the varint length prefix, checked to fill the rest."""
    size, shift, i = 0, 0, 0
    while True:
        byte = data[i]
        size |= (byte & 0x7F) << shift
        shift += 7
        i += 1
        if byte < 0x80:
            break
    assert len(data) == i + size
    return data[i:]


def parse_room(pb, data):
    room = pb["data_room"].DataRoom()
    room.ParseFromString(length_delimited(data))
    return room


PERMISSION_NAMES = {
    "execute_compute_permission": lambda p: "execute " + p.compute_node_id,
    "retrieve_compute_result_permission": lambda p: "result " + p.compute_node_id,
    "leaf_crud_permission": lambda p: "leaf " + p.leaf_node_id,
}


def permission_text(permission):
    kind = permission.WhichOneof("permission")
    body = getattr(permission, kind)
    if kind in PERMISSION_NAMES:
        return PERMISSION_NAMES[kind](body)
    return kind


@functools.lru_cache(maxsize=None)
def asset_names():
    """Asset path below assets/ by the SHA-256 of its embedded bytes (read once a process)."""
    found = {}
    for path in sorted(ASSETS.rglob("*")):
        if path.is_file() and not {"packages", "fragments"} & set(path.relative_to(ASSETS).parts):
            found.setdefault(hashlib.sha256(script_bytes(path)).hexdigest(), str(path.relative_to(ASSETS)))
    return found


def dump_room(pb, data):
    """A reviewable listing of a compiled room, decoded by the independent decoder. Static
    content that is an asset file is named by its path, so that the listing stays valid
    while asset bytes change; small texts are shown."""
    room = parse_room(pb, data)
    assets = asset_names()
    lines = [f"room id={room.id!r} name={room.name!r} description={room.description!r} "
             f"governance={room.governance_protocol.WhichOneof('policy')}"]
    for element in room.initial_configuration.elements:
        kind = element.WhichOneof("element")
        head = f"{element.id}:"
        if kind == "compute_node":
            node = element.compute_node
            assert node.node_name == element.id
            rate = ""
            if node.HasField("rate_limiting"):
                w = node.rate_limiting.window
                rate = f" rate_limit={w.time_window_seconds}/{w.num_max_executions}"
            which = node.WhichOneof("node")
            if which == "leaf":
                lines.append(f"{head} leaf required={node.leaf.is_required}{rate}")
            elif which == "parameter":
                lines.append(f"{head} parameter required={node.parameter.is_required}{rate}")
            else:
                branch = node.branch
                where = f"{branch.attestation_specification_id}@{branch.protocol.version} format={branch.output_format}"
                config = length_delimited(branch.config)
                container = pb["worker_configs"].ContainerWorkerConfiguration()
                static = pb["worker_configs"].StaticContentConfiguration()
                if branch.output_format == 1:
                    container.ParseFromString(config)
                    task = container.task
                    resources = ""
                    if task.HasField("minimumContainerMemorySize"):
                        resources += f" memory={task.minimumContainerMemorySize}"
                    if task.HasField("extraChunkCacheSizeToAvailableMemoryRatio"):
                        resources += f" ratio={task.extraChunkCacheSizeToAvailableMemoryRatio}"
                    mounts = ", ".join(f"{x.path}<-{x.dependency}" for x in task.mounts)
                    lines.append(f"{head} container {where}{rate} deps={list(branch.dependencies)}")
                    lines.append(f"    command={list(task.command)} out={task.outputPath} "
                                 f"logs={task.enableLogsOnError}/{task.enableLogsOnSuccess}{resources}")
                    lines.append(f"    mounts=[{mounts}]")
                else:
                    static.ParseFromString(config)
                    content = static.data.content
                    assert not branch.dependencies
                    digest = hashlib.sha256(content).hexdigest()
                    if digest in assets:
                        shown = "asset " + assets[digest]
                    elif len(content) <= 300 and content.isascii():
                        shown = content.decode()
                    else:
                        shown = f"sha256 {digest[:16]} size {len(content)}"
                    lines.append(f"{head} static {where}{rate} {shown}")
        elif kind == "attestation_specification":
            lines.append(f"{head} attestation {element.attestation_specification.SerializeToString().hex()}")
        elif kind == "authentication_method":
            auth = element.authentication_method
            lines.append(f"{head} authentication fields={[f.name for f, _ in auth.ListFields()]} "
                         f"root={auth.kx_pki.root_certificate_pem!r}")
        else:
            user = element.user_permission
            lines.append(f"{head} user {user.email} auth={user.authentication_method_id}")
            for permission in user.permissions:
                lines.append(f"    {permission_text(permission)}")
    return "\n".join(lines) + "\n"
