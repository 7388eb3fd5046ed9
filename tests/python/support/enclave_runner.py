"""Plays the enclave for compiled data rooms, so tests run what the module really produces.

A room is the module's own output bytes (an encoded `DataRoom`, length-delimited or not);
it is decoded with the protobuf classes generated from tests/proto. Every node is found by
its configuration element's id, the name that dependencies, mounts and requests use.

    runner = EnclaveRunner(room_bytes, tmp_path, datasets={"matching": b"...csv..."})
    runner.set_dataset("segments", Path("segments.csv"))       # a leaf's content, any time
    runner.publish(publish_request_bytes, b"...")              # the same, from a compiled request,
                                                               # as its user (a data owner)
    execution = runner.execute(compiled_request_bytes)         # an execute-compute request, as its user
    runner.authorize(any_request_bytes)                        # PermissionDenied, or its user
    execution.result                                           # NodeResult of its node
    execution.response                                         # encoded gateway answer (job id)
    result = runner.run("compute_insights", parameters={"generate_audience.json": text})
    result.json("insights.json"); result.output                # the node's /output folder
    runner.run("x", check=False)                               # a NodeResult even on failure
    runner.run("x", user="adv@x")                              # only if the room grants it
    with runner.environment(RESULT_HASH_HASH=other_secret): ...  # the noisy nodes rerun

Nodes:
- static content: its bytes; a container that mounts it sees one file.
- leaf: the dataset the test gave (bytes, text or a Path); a missing dataset is an empty
  leaf, as an unset upload would be.
- parameter: the value a request carries (`parameters` of `run`, or the parameter files of
  the compiled request handed to `execute`); an absent parameter is an empty file.
- container: its task's command runs in a fresh sandbox folder holding input/ (every mount
  under "/input/<path>": a file for static, leaf and parameter nodes, a folder for
  containers), output/, tmp/ and scratch/, and the machine's memory limit where a worker
  shows its container's (sys/fs/cgroup/memory.max: bytes, or "max" for none), which the
  validation of inputs of 64 MiB and more sizes its chunks by. The work folder may be
  relative; the sandboxes lie below its absolute path. The scripts map their fixed paths below
  PVL_SANDBOX_ROOT, which the runner sets to that folder; arguments of other commands that
  name a path under /input, /output, /tmp or /scratch are mapped the same way, and the
  image's programs (PLATFORM_PROGRAMS: the validation program "/bin/validate") to their
  stand-ins.

How commands run:
- "python"/"python3" SCRIPT ARGS, and "bash"/"sh" ".../env_activation.sh" SCRIPT ARGS: the
  script runs in this test process (runpy), so Spark scripts share this worker's one Spark
  session (STAND_IN_SPARK_SHARED keeps the stand-in's session alive); the environment
  behind an activation script is this interpreter.
- environment creation ("python" ".../env_creation.py", with a "requirements.txt" mount)
  installs nothing: it writes a report naming the test interpreter.
- anything else (cp, sh -c ...) runs as a subprocess with the stand-in programs of
  tests/stand_ins/bin first on PATH.
Scripts see the stand-ins of tests/stand_ins/python (korvantix_util, kx_validation) on the
module path, RESULT_HASH_HASH set (the noise secret of the task; `env` may change it) and
their output folder as the only place to write. A node whose task enables logs gets its
captured log as "container.log" in its output, as the platform's log export nodes expect.

Every node runs at most once per distinct input: a node's fingerprint is a digest of its
configuration and the fingerprints of everything it depends on (dataset and parameter
contents included), and results are kept by fingerprint. So a flow can run each node of its
graph once per test module, and a new request reruns only the nodes its parameters reach.
The values of `env` (the noise secret) count only for the nodes that read them: a script's
reads of those variables are recorded when it runs (a program it starts with the inherited
environment counts as reading them all, but for ENV_BLIND_PROGRAMS; any other command reads
them all), so with another secret (`with runner.environment(RESULT_HASH_HASH=...)`) only the
nodes that draw noise, and what depends on them, run again.

Permissions: every request runs as its user, the e-mail address that the certificate in the
request's `user_auth` names (`user_auth(email)` builds such an identity, for the request
compilers' `user_auth_serialized` argument), and is checked against the room's user
permissions before anything runs: executing a node needs the user's execute permission on it
and, because the runner hands the result back, the permission to retrieve its result; a
dry run, a development computation and the room-level requests (retrieve the room, its status
or audit log, update its status, list the published datasets, ...) need the room-level
permission of their kind; publishing or unpublishing a dataset needs the leaf permission,
which only the leaf's data owners hold. Anything else raises PermissionDenied naming the user,
the node (when there is one) and the operation. `run` and `set_dataset` given a `user` check
the same; without one they act as the platform itself (for tests of the runner's own
mechanics and for datasets no request publishes). `runner.permissions` holds what each user
may do.

Failures: `run` raises NodeFailure naming the failed node (the target or one of its
dependencies), its exit status and its log; with `check=False` it returns that node's
NodeResult instead (`result.name` tells which node it was). `runner.results` lists every
node run so far, in order, with exit status and log; `runner.latest[name]` is the result a
node had in the latest run that reached it (e.g. the scores behind a lookalike request);
`runner.timings()` lists the seconds each container took.

`stand_ins` maps a node id to a callable (sandbox, node) -> int for a node a test must
stand in for itself; the sandbox is the node's folder, the return value its exit status.
A node of a kind the runner cannot run (an SQL worker, a sink) fails with status 127 unless
a stand-in is given for it.

Helpers: `user_auth(email)` gives an encoded identity; `message_class("data_room.DataRoom")`
gives a message class of tests/proto; `parse(full_name, data)` decodes (length-delimited or
not); `delimited` and `undelimited` convert between the two forms; `decode_room(room)` gives
the nodes by id (`Node`: kind, dependencies, static content or container task);
`decode_permissions(room)` the grants of each user.
"""
import contextlib
import hashlib
import importlib
import io
import json
import logging
import os
import re
import runpy
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Dict, List, Mapping, Optional, Sequence, Union

REPO = Path(__file__).resolve().parents[3]
PROTO_DIR = REPO / "tests" / "proto"
STAND_IN_PYTHON = REPO / "tests" / "stand_ins" / "python"
STAND_IN_BIN = REPO / "tests" / "stand_ins" / "bin"
# The noise secret a node sees unless the test gives another.
DEFAULT_RESULT_HASH = "0a1b2c3d" + "0" * 56
SANDBOX_FOLDERS = ("input", "output", "tmp", "scratch")
# Where a worker shows its container's memory limit ("max" for none), below the sandbox root.
CGROUP_MEMORY_LIMIT = "sys/fs/cgroup/memory.max"
HOST_MEMORY_LIMITS = ("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes")
# Packages that rooms carry in their archives; a script imports the one of its own room.
ROOM_PACKAGES = ("kx_media_dcr", "kx_media_dcr_api")
# Programs of the worker image, by their fixed paths, and the stand-ins that play them.
PLATFORM_PROGRAMS = {"/bin/validate": STAND_IN_BIN / "validate"}
# Programs of the image that scripts start and that read nothing of a task's `env`: the
# SQLite shell, and the shell that runs the validation pipeline (the validation program and
# the system's text tools).
ENV_BLIND_PROGRAMS = frozenset({"sqlite3", "bash", "sh", "nl", "cut"})
_MAPPED_PATH = re.compile(r"(?<![\w./-])/(input|output|tmp|scratch)(?=/|\b|$)")

Content = Union[bytes, str, Path]

_CLASSES: Dict[str, type] = {}


def message_class(full_name: str) -> type:
    """The protobuf class of a message of tests/proto, e.g. "data_room.DataRoom"."""
    if not _CLASSES:
        from grpc_tools import protoc

        protos = sorted(p.name for p in PROTO_DIR.glob("*.proto"))
        # The generated modules are needed only until they are imported: the folder goes with
        # them, so no test run leaves files behind.
        with tempfile.TemporaryDirectory(prefix="enclave-runner-pb2-") as out:
            if protoc.main(["protoc", f"-I{PROTO_DIR}", f"--python_out={out}", *protos]) != 0:
                raise RuntimeError("protoc failed on tests/proto")
            sys.path.insert(0, out)
            try:
                for proto in protos:
                    module = importlib.import_module(Path(proto).stem + "_pb2")
                    for name, descriptor in module.DESCRIPTOR.message_types_by_name.items():
                        _CLASSES[descriptor.full_name] = getattr(module, name)
            finally:
                sys.path.remove(out)
                importlib.invalidate_caches()
    return _CLASSES[full_name]


def _read_varint(data: bytes, position: int = 0):
    value = shift = 0
    while True:
        if position >= len(data) or shift > 63:
            raise ValueError("truncated varint")
        byte = data[position]
        position += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, position


def _varint(value: int) -> bytes:
    out = bytearray()
    while True:
        low = value & 0x7F
        value >>= 7
        out.append(low | (0x80 if value else 0))
        if not value:
            return bytes(out)


def delimited(body: bytes) -> bytes:
    """`body` in length-delimited form, as rooms store worker configurations."""
    return _varint(len(body)) + body


def undelimited(data: bytes) -> bytes:
    """The message of a length-delimited encoding; other bytes unchanged."""
    try:
        length, start = _read_varint(data)
    except ValueError:
        return data
    return data[start:] if start + length == len(data) else data


def parse(full_name: str, data: bytes, delimited: Optional[bool] = None):
    """Decodes `data` as the named message; `delimited` None accepts both forms."""
    message = message_class(full_name)()
    if delimited is None:
        body = undelimited(data)
        try:
            message.ParseFromString(body)
            return message
        except Exception:  # noqa: BLE001 - the plain form was meant after all
            message = message_class(full_name)()
            message.ParseFromString(data)
            return message
    message.ParseFromString(undelimited(data) if delimited else data)
    return message


def _exact(full_name: str, body: bytes):
    """The message when `body` decodes as it with no unknown field, else None."""
    try:
        message = message_class(full_name)()
        message.ParseFromString(body)
    except Exception:  # noqa: BLE001
        return None
    size = message.ByteSize()
    message.DiscardUnknownFields()
    return message if message.ByteSize() == size else None


# The room-level permission each request kind needs, and the words that say what was refused.
ROOM_LEVEL_REQUESTS = {
    "retrieve_data_room_request": ("retrieve_data_room_permission", "retrieve the data room"),
    "retrieve_current_data_room_configuration_request": ("retrieve_data_room_permission",
                                                         "retrieve the data room's configuration"),
    "retrieve_data_room_status_request": ("retrieve_data_room_status_permission", "retrieve the data room's status"),
    "update_data_room_status_request": ("update_data_room_status_permission", "update the data room's status"),
    "retrieve_audit_log_request": ("retrieve_audit_log_permission", "retrieve the audit log"),
    "retrieve_published_datasets_request": ("retrieve_published_datasets_permission",
                                            "list the published datasets"),
    "generate_merge_approval_signature_request": ("generate_merge_signature_permission",
                                                  "sign a configuration commit"),
    "merge_configuration_commit_request": ("merge_configuration_commit_permission", "merge a configuration commit"),
    "cas_auxiliary_state_request": ("cas_auxiliary_state_permission", "write the auxiliary state"),
    "read_auxiliary_state_request": ("read_auxiliary_state_permission", "read the auxiliary state"),
}


class PermissionDenied(Exception):
    """A request the room's permissions do not grant its user."""

    def __init__(self, user: str, operation: str, node: Optional[str] = None):
        where = f" node '{node}'" if node is not None else ""
        super().__init__(f"user '{user}' may not {operation}{where}: the room grants it no permission to")
        self.user, self.operation, self.node = user, operation, node


@dataclass
class Grants:
    """What one user may do in a room: run a node, read its result, publish to a leaf, and
    the room-level permissions by their field name (e.g. "dry_run_permission")."""
    run: set = field(default_factory=set)
    read: set = field(default_factory=set)
    publish: set = field(default_factory=set)
    room: set = field(default_factory=set)


def decode_permissions(room: bytes) -> Dict[str, Grants]:
    """Each participant's grants, by e-mail address, from the room's user permissions."""
    data_room = parse("data_room.DataRoom", room)
    grants: Dict[str, Grants] = {}
    for element in data_room.initial_configuration.elements:
        if element.WhichOneof("element") != "user_permission":
            continue
        user = grants.setdefault(element.user_permission.email, Grants())
        for permission in element.user_permission.permissions:
            kind = permission.WhichOneof("permission")
            if kind == "execute_compute_permission":
                user.run.add(permission.execute_compute_permission.compute_node_id)
            elif kind == "retrieve_compute_result_permission":
                user.read.add(permission.retrieve_compute_result_permission.compute_node_id)
            elif kind == "leaf_crud_permission":
                user.publish.add(permission.leaf_crud_permission.leaf_node_id)
            elif kind is not None:
                user.room.add(kind)
    return grants


_IDENTITIES: Dict[str, bytes] = {}


def user_auth(email: str) -> bytes:
    """An encoded UserAuth (length-delimited, as the request compilers take it) whose PKI
    certificate names `email`: the identity a participant's client sends with a request."""
    if email not in _IDENTITIES:
        import datetime

        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.x509.oid import NameOID

        key = ec.generate_private_key(ec.SECP256R1())
        name = x509.Name([x509.NameAttribute(NameOID.EMAIL_ADDRESS, email)])
        now = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
        certificate = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
                       .serial_number(x509.random_serial_number()).not_valid_before(now)
                       .not_valid_after(now + datetime.timedelta(days=3650)).sign(key, hashes.SHA256()))
        auth = message_class("identity_endorsement.UserAuth")()
        auth.pki.cert_chain_pem = certificate.public_bytes(serialization.Encoding.PEM)
        _IDENTITIES[email] = delimited(auth.SerializeToString())
    return _IDENTITIES[email]


def request_user(message) -> str:
    """The e-mail address of the certificate in a request's identity; "" when it has none."""
    pem = message.user_auth.pki.cert_chain_pem
    if not pem:
        return ""
    from cryptography import x509
    from cryptography.x509.oid import NameOID

    try:
        certificate = x509.load_pem_x509_certificate(pem)
    except ValueError:
        return ""
    names = certificate.subject.get_attributes_for_oid(NameOID.EMAIL_ADDRESS)
    return str(names[0].value) if names else ""


@dataclass
class Node:
    id: str
    kind: str  # "static", "leaf", "parameter", "container", or the branch's unknown kind "branch"
    dependencies: List[str] = field(default_factory=list)
    content: bytes = b""  # static content
    task: object = None  # ContainerTask of a container
    config: bytes = b""


@dataclass
class NodeResult:
    """What one node left: exit status, log, and its output (a folder for a container, the
    bytes of `content` for static, leaf and parameter nodes)."""
    name: str
    code: int
    log: str
    output: Optional[Path] = None
    content: Optional[bytes] = None
    fingerprint: str = ""
    seconds: float = 0.0

    @property
    def ok(self) -> bool:
        return self.code == 0

    def path(self, name: str) -> Path:
        return self.output / name

    def bytes(self, name: str) -> bytes:
        return (self.output / name).read_bytes()

    def text(self, name: str) -> str:
        return (self.output / name).read_text()

    def json(self, name: str):
        import json

        return json.loads(self.text(name))

    def files(self) -> List[str]:
        """The output's files, relative paths in sorted order."""
        return sorted(str(p.relative_to(self.output)) for p in self.output.rglob("*") if p.is_file())

    @property
    def safe_error(self) -> Optional[str]:
        for line in self.log.splitlines():
            if line.startswith("Safe error: "):
                return line[len("Safe error: "):]
        return None


class NodeFailure(AssertionError):
    def __init__(self, result: NodeResult, target: str):
        needed = "" if result.name == target else f" (needed by '{target}')"
        super().__init__(f"node '{result.name}'{needed} failed with exit status {result.code}; its log:\n"
                         f"{result.log[-8000:]}")
        self.result = result


@dataclass
class Execution:
    """An executed compute request: the node it named, its result and the gateway's answer."""
    node: str
    result: NodeResult
    response: bytes


def _as_bytes(content: Content) -> bytes:
    if isinstance(content, Path):
        return content.read_bytes()
    return content.encode() if isinstance(content, str) else bytes(content)


def decode_room(room: bytes) -> Dict[str, Node]:
    """Nodes of an encoded DataRoom by element id, in element order."""
    data_room = parse("data_room.DataRoom", room)
    nodes: Dict[str, Node] = {}
    for element in data_room.initial_configuration.elements:
        if element.WhichOneof("element") != "compute_node":
            continue
        compute = element.compute_node
        kind = compute.WhichOneof("node")
        if kind == "leaf":
            nodes[element.id] = Node(element.id, "leaf")
        elif kind == "parameter":
            nodes[element.id] = Node(element.id, "parameter")
        elif kind == "branch":
            nodes[element.id] = _branch(element.id, compute.branch)
        else:
            nodes[element.id] = Node(element.id, kind or "none")
    return nodes


def _branch(node_id: str, branch) -> Node:
    body = undelimited(branch.config)
    dependencies = list(branch.dependencies)
    container = _exact("worker_configs.ContainerWorkerConfiguration", body)
    if container is not None and container.HasField("task") and container.task.command:
        return Node(node_id, "container", dependencies, task=container.task, config=branch.config)
    static = _exact("worker_configs.StaticContentConfiguration", body)
    if static is not None and static.WhichOneof("source") is not None:
        return Node(node_id, "static", dependencies, content=static.data.content, config=branch.config)
    return Node(node_id, "branch", dependencies, config=branch.config)


def _mapped_config(mount_path: str, content: bytes, root: Path) -> bytes:
    """A mounted JSON configuration file whose texts name paths of the container (the
    dataset paths of a data lab's configuration) with those paths mapped into the sandbox,
    as command arguments are; any other file unchanged."""
    if not mount_path.endswith(".json"):
        return content
    try:
        value = json.loads(content)
    except ValueError:
        return content

    def mapped(item):
        if isinstance(item, dict):
            return {key: mapped(inner) for key, inner in item.items()}
        if isinstance(item, list):
            return [mapped(inner) for inner in item]
        if isinstance(item, str) and _MAPPED_PATH.match(item):
            return _map_argument(item, root)
        return item

    changed = mapped(value)
    return content if changed == value else json.dumps(changed).encode()


def _map_argument(argument: str, root: Path) -> str:
    program = PLATFORM_PROGRAMS.get(argument)
    if program is not None:
        return str(program)
    return _MAPPED_PATH.sub(lambda match: str(root) + match.group(0), argument)


class EnclaveRunner:
    def __init__(self, room: bytes, work_dir: Path, datasets: Optional[Mapping[str, Content]] = None,
                 env: Optional[Mapping[str, str]] = None,
                 stand_ins: Optional[Mapping[str, Callable[[Path, Node], int]]] = None):
        self.nodes = decode_room(room)
        self.permissions = decode_permissions(room)
        # Scripts run from their sandbox folder, so every sandbox path must be absolute.
        self.work_dir = Path(work_dir).resolve()
        self.work_dir.mkdir(parents=True, exist_ok=True)
        self.env = {"RESULT_HASH_HASH": DEFAULT_RESULT_HASH, **(env or {})}
        self.stand_ins = dict(stand_ins or {})
        self.datasets: Dict[str, bytes] = {}
        for name, content in (datasets or {}).items():
            self.set_dataset(name, content)
        self.results: List[NodeResult] = []
        self.latest: Dict[str, NodeResult] = {}
        self._cache: Dict[str, NodeResult] = {}
        # The variables of `env` that a node read when it ran, by its fingerprint without env.
        self._env_reads: Dict[str, tuple] = {}

    # --- inputs -------------------------------------------------------------------------

    def set_dataset(self, leaf: str, content: Content, user: Optional[str] = None) -> None:
        """Sets a leaf's content; with `user`, only as one of the leaf's data owners."""
        node = self.nodes.get(leaf)
        if node is None or node.kind != "leaf":
            raise KeyError(f"the room has no leaf '{leaf}'")
        if user is not None:
            self.check(user, "publish", leaf)
        self.datasets[leaf] = _as_bytes(content)

    def publish(self, request: bytes, content: Content) -> None:
        """Uploads `content` to the leaf that a compiled publish-dataset request names, as the
        request's user."""
        message = parse("orx.OrxRequest", request)
        if message.WhichOneof("orx_request") != "publish_dataset_request":
            raise ValueError("not a publish-dataset request")
        self.set_dataset(message.publish_dataset_request.leaf_id, content, user=request_user(message))

    # --- permissions --------------------------------------------------------------------

    def check(self, user: str, operation: str, node: str) -> None:
        """Raises PermissionDenied unless `user` may `operation` ("run", "read", "publish",
        "unpublish") the node."""
        grants = self.permissions.get(user, Grants())
        held = {"run": grants.run, "read": grants.read, "publish": grants.publish, "unpublish": grants.publish}
        if node not in held[operation]:
            raise PermissionDenied(user, operation, node)

    def check_room_level(self, user: str, permission: str, operation: str) -> None:
        if permission not in self.permissions.get(user, Grants()).room:
            raise PermissionDenied(user, operation)

    def authorize(self, request: bytes) -> str:
        """Checks a compiled gateway request against the room's permissions, as the enclave
        does before it acts on one; returns the request's user. Creating a room needs no
        permission in it."""
        message = parse("orx.OrxRequest", request)
        kind = message.WhichOneof("orx_request")
        user = request_user(message)
        if kind in ROOM_LEVEL_REQUESTS:
            self.check_room_level(user, *ROOM_LEVEL_REQUESTS[kind])
        elif kind == "publish_dataset_request":
            self.check(user, "publish", message.publish_dataset_request.leaf_id)
        elif kind == "unpublish_dataset_request":
            self.check(user, "unpublish", message.unpublish_dataset_request.leaf_id)
        elif kind in ("execute_compute_request", "execute_development_compute_request"):
            inner = getattr(message, kind)
            if kind == "execute_development_compute_request":
                self.check_room_level(user, "execute_development_compute_permission", "run a development computation")
            if inner.dry_run:
                self.check_room_level(user, "dry_run_permission", "dry-run a computation")
            for node in inner.compute_node_ids:
                self.check(user, "run", node)
                self.check(user, "read", node)
        elif kind != "create_data_room_request":
            raise ValueError(f"the runner does not take a request of kind '{kind}'")
        return user

    # --- running ------------------------------------------------------------------------

    def execute(self, request: bytes, check: bool = True) -> Execution:
        """Runs the node of a compiled execute-compute request with the request's parameter
        files; the response is the gateway's encoded answer naming a job, which the response
        decompilers read."""
        message = parse("orx.OrxRequest", request)
        if message.WhichOneof("orx_request") != "execute_compute_request":
            raise ValueError("not an execute-compute request")
        self.authorize(request)
        inner = message.execute_compute_request
        if len(inner.compute_node_ids) != 1:
            raise ValueError("an execute-compute request of the media rooms names one node")
        node = inner.compute_node_ids[0]
        parameters = {name: bytes(value) for name, value in inner.parameters.items()}
        result = self.run(node, parameters=parameters, check=check)
        answer = message_class("orx.OrxResponse")()
        answer.execute_compute_response.job_id = hashlib.sha256(result.fingerprint.encode()).digest()[:16]
        return Execution(node, result, delimited(answer.SerializeToString()))

    def run(self, node: str, parameters: Optional[Mapping[str, Content]] = None, check: bool = True,
            user: Optional[str] = None) -> NodeResult:
        """Runs `node` after every node it depends on (each once per distinct input); with
        `user`, only when the user may run the node and read its result."""
        if node not in self.nodes:
            raise KeyError(f"the room has no node '{node}'")
        if user is not None:
            self.check(user, "run", node)
            self.check(user, "read", node)
        values = {name: _as_bytes(value) for name, value in (parameters or {}).items()}
        unknown = [name for name in values if self.nodes.get(name) is None or self.nodes[name].kind != "parameter"]
        if unknown:
            raise KeyError(f"the room has no parameter node {unknown[0]!r}")
        fingerprints: Dict[str, str] = {}
        for name in self._order(node):
            result = self._result(name, values, fingerprints)
            self.latest[name] = result
            if not result.ok:
                if check:
                    raise NodeFailure(result, node)
                return result
        return self._cache[fingerprints[node]]

    @contextlib.contextmanager
    def environment(self, **values: str):
        """Runs what the block asks for with these `env` values (e.g. another noise secret);
        nodes that read none of them keep their results."""
        saved = dict(self.env)
        self.env.update(values)
        try:
            yield self
        finally:
            self.env.clear()
            self.env.update(saved)

    def timings(self) -> str:
        """One line per container run so far: seconds, exit status and node."""
        return "\n".join(f"{r.seconds:7.2f}s  {r.code:3d}  {r.name}" for r in self.results if r.output is not None)

    def _order(self, target: str) -> List[str]:
        """Dependencies before dependants; a loop or a missing node is refused."""
        order: List[str] = []
        state: Dict[str, int] = {}
        stack = [(target, iter(self.nodes[target].dependencies))]
        state[target] = 1
        while stack:
            name, pending = stack[-1]
            child = next(pending, None)
            if child is None:
                stack.pop()
                state[name] = 2
                order.append(name)
                continue
            if child not in self.nodes:
                raise KeyError(f"node '{name}' depends on '{child}', which the room does not hold")
            if state.get(child) == 1:
                raise ValueError(f"the dependencies of '{child}' form a loop")
            if child not in state:
                state[child] = 1
                stack.append((child, iter(self.nodes[child].dependencies)))
        return order

    def _fingerprint(self, node: Node, values: Mapping[str, bytes], fingerprints: Mapping[str, str]) -> str:
        digest = hashlib.sha256()
        for part in (node.id, node.kind):
            digest.update(part.encode() + b"\0")
        if node.kind == "leaf":
            digest.update(hashlib.sha256(self.datasets.get(node.id, b"")).digest())
        elif node.kind == "parameter":
            digest.update(hashlib.sha256(values.get(node.id, b"")).digest())
        else:
            digest.update(hashlib.sha256(node.config).digest())
        for name in node.dependencies:
            digest.update(fingerprints[name].encode())
        return digest.hexdigest()

    def _with_env(self, base: str, read: Sequence[str]) -> str:
        """The fingerprint of a node that read the `env` variables `read`."""
        if not read:
            return base
        values = repr([(key, self.env.get(key)) for key in sorted(read)])
        return hashlib.sha256((base + values).encode()).hexdigest()

    def _result(self, name: str, values: Mapping[str, bytes], fingerprints: Dict[str, str]) -> NodeResult:
        node = self.nodes[name]
        base = self._fingerprint(node, values, fingerprints)
        if base in self._env_reads:
            fingerprint = fingerprints[name] = self._with_env(base, self._env_reads[base])
            cached = self._cache.get(fingerprint)
            if cached is not None:
                return cached
        read: Sequence[str] = ()
        if node.kind == "leaf":
            result = NodeResult(name, 0, "", content=self.datasets.get(name, b""))
        elif node.kind == "parameter":
            result = NodeResult(name, 0, "", content=values.get(name, b""))
        elif node.kind == "static":
            result = NodeResult(name, 0, "", content=node.content)
        elif node.kind == "container":
            started = time.monotonic()
            result, read = self._run_container(node, base, fingerprints)
            result.seconds = time.monotonic() - started
        else:
            result = NodeResult(name, 127, f"the runner cannot run a node of kind '{node.kind}'")
        self._env_reads[base] = tuple(sorted(read))
        fingerprint = fingerprints[name] = self._with_env(base, read)
        result.fingerprint = fingerprint
        self._cache[fingerprint] = result
        self.results.append(result)
        return result

    # --- containers ---------------------------------------------------------------------

    def _sandbox(self, node: Node, fingerprint: str, fingerprints: Mapping[str, str]) -> Path:
        secret = hashlib.sha256(repr(sorted(self.env.items())).encode()).hexdigest()[:8]
        root = self.work_dir / f"{node.id}-{fingerprint[:12]}-{secret}"
        if root.exists():
            shutil.rmtree(root)
        for folder in SANDBOX_FOLDERS:
            (root / folder).mkdir(parents=True)
        # The container's memory limit where the worker shows it, for the scripts that size
        # their work by it (the validation of inputs of 64 MiB and more).
        limit = root / CGROUP_MEMORY_LIMIT
        limit.parent.mkdir(parents=True)
        limit.write_text(_memory_limit() + "\n")
        for mount in node.task.mounts:
            source = self._cache[fingerprints[mount.dependency]]
            target = root / "input" / mount.path.lstrip("/")
            target.parent.mkdir(parents=True, exist_ok=True)
            if source.output is not None:
                shutil.copytree(source.output, target, dirs_exist_ok=True)
            else:
                target.write_bytes(_mapped_config(mount.path, source.content, root))
        return root

    def _run_container(self, node: Node, fingerprint: str, fingerprints: Mapping[str, str]) -> tuple:
        """(result, the `env` variables the node read)."""
        root = self._sandbox(node, fingerprint, fingerprints)
        command = list(node.task.command)
        stand_in = self.stand_ins.get(node.id)
        read = set(self.env)
        if stand_in is not None:
            log = io.StringIO()
            with contextlib.redirect_stdout(log), contextlib.redirect_stderr(log):
                code = int(stand_in(root, node) or 0)
            log = log.getvalue()
        elif _is_environment_creation(command, node):
            code, log = _create_environment(root)
            read = set()
        else:
            script = _python_script(command)
            if script is not None:
                code, log, read = self._run_python(root, script[0], script[1])
            else:
                code, log = self._run_program(root, command)
        task = node.task
        if (task.enableLogsOnSuccess and code == 0) or (task.enableLogsOnError and code != 0):
            (root / "output" / "container.log").write_text(log)
        output = root / "output" if not task.outputPath or task.outputPath == "/output" else \
            Path(_map_argument(task.outputPath, root))
        return NodeResult(node.id, code, log, output=output), read

    def _environment(self, root: Path) -> Dict[str, str]:
        """What a node's process sees beside the test process's own environment: the sandbox
        root, the shared Spark session, the stand-in programs first on the search path and
        the stand-in packages on the module path (also for programs a script starts)."""
        python_path = os.environ.get("PYTHONPATH")
        return {"PVL_SANDBOX_ROOT": str(root), "STAND_IN_SPARK_SHARED": "1",
                "PATH": f"{STAND_IN_BIN}{os.pathsep}{os.environ.get('PATH', '')}",
                "PYTHONPATH": os.pathsep.join(p for p in (str(STAND_IN_PYTHON), python_path) if p), **self.env}

    def _run_python(self, root: Path, script: str, arguments: Sequence[str]) -> tuple:
        """Runs a script as the main program of this process, restoring what it may change;
        gives (exit status, log, the `env` variables it read)."""
        settings = self._environment(root)
        saved_env = {key: os.environ.get(key) for key in settings}
        saved_path, saved_argv, saved_cwd = list(sys.path), list(sys.argv), os.getcwd()
        saved_modules = set(sys.modules)
        saved_handlers = list(logging.root.handlers)
        saved_level = logging.root.level
        saved_loggers = set(logging.root.manager.loggerDict)
        log = io.StringIO()
        code = 0
        path = _map_argument(script, root)
        _forget_modules(set(), None)
        try:
            os.environ.update(settings)
            sys.path.insert(0, str(STAND_IN_PYTHON))
            sys.argv = [path, *(_map_argument(a, root) for a in arguments)]
            os.chdir(root)
            with contextlib.redirect_stdout(log), contextlib.redirect_stderr(log), \
                    _tracking_reads(set(self.env)) as read:
                try:
                    runpy.run_path(path, run_name="__main__")
                except SystemExit as exit_:
                    code = exit_.code if isinstance(exit_.code, int) else (0 if exit_.code is None else 1)
                    if not isinstance(exit_.code, (int, type(None))):
                        print(exit_.code, file=sys.stderr)
                except BaseException:  # noqa: BLE001 - an uncaught error ends the container with 1
                    import traceback

                    traceback.print_exc()
                    code = 1
        finally:
            os.chdir(saved_cwd)
            sys.path[:] = saved_path
            sys.argv = saved_argv
            for key, value in saved_env.items():
                if value is None:
                    os.environ.pop(key, None)
                else:
                    os.environ[key] = value
            _forget_modules(saved_modules, root)
            logging.root.handlers[:] = saved_handlers
            logging.root.setLevel(saved_level)
            for name in set(logging.root.manager.loggerDict) - saved_loggers | {"kx-media-dcr"}:
                logger = logging.root.manager.loggerDict.get(name)
                if isinstance(logger, logging.Logger):
                    logger.handlers.clear()
        return code, log.getvalue(), read

    def _run_program(self, root: Path, command: Sequence[str]) -> tuple:
        env = dict(os.environ, **self._environment(root))
        arguments = [_map_argument(a, root) for a in command]
        done = subprocess.run(arguments, cwd=root, env=env, capture_output=True, text=True, timeout=900)
        return done.returncode, done.stdout + done.stderr


@contextlib.contextmanager
def _tracking_reads(keys: set):
    """Records which of `keys` the process reads from its environment in the block: by
    os.environ (and so os.getenv), or by starting a program that inherits the environment."""
    read: set = set()
    get_item = os._Environ.__getitem__
    popen_init = subprocess.Popen.__init__

    def tracked_get_item(environ, key):
        if key in keys:
            read.add(key)
        return get_item(environ, key)

    def tracked_popen_init(popen, args, *rest, **options):
        program = args if isinstance(args, (str, bytes, os.PathLike)) else (args[0] if args else "")
        if options.get("env") is None and os.path.basename(os.fsdecode(program)) not in ENV_BLIND_PROGRAMS:
            read.update(keys)
        popen_init(popen, args, *rest, **options)

    os._Environ.__getitem__ = tracked_get_item
    subprocess.Popen.__init__ = tracked_popen_init
    try:
        yield read
    finally:
        os._Environ.__getitem__ = get_item
        subprocess.Popen.__init__ = popen_init


def _memory_limit() -> str:
    """This machine's memory limit as a worker shows it: the cgroup limit in bytes where one
    is set, else "max"."""
    for path in HOST_MEMORY_LIMITS:
        try:
            text = Path(path).read_text().strip()
        except OSError:
            continue
        if text.isdigit() or text == "max":
            return text
    return "max"


def _python_script(command: Sequence[str]):
    """(script, arguments) of a command that runs a Python script, directly or through the
    activation script of a room's Python environment; None for other commands."""
    program = os.path.basename(command[0])
    if re.fullmatch(r"python(3(\.\d+)?)?", program) and len(command) >= 2 and not command[1].startswith("-"):
        return command[1], list(command[2:])
    if program in ("bash", "sh") and len(command) >= 3 and command[1].endswith("env_activation.sh"):
        return command[2], list(command[3:])
    return None


def _is_environment_creation(command: Sequence[str], node: Node) -> bool:
    script = _python_script(command)
    mounts = {m.path for m in node.task.mounts}
    return script is not None and script[0].endswith("env_creation.py") and "requirements.txt" in mounts


def _create_environment(root: Path) -> tuple:
    """Stands in for building a room's Python environment: the test interpreter is the
    environment, so nothing is installed; the report says so."""
    import json

    requirements = (root / "input" / "requirements.txt").read_text() if (root / "input" / "requirements.txt").exists() \
        else ""
    report = {"standIn": True, "python": sys.executable,
              "requirements": [line for line in requirements.splitlines() if line.strip()]}
    (root / "output" / "report.json").write_text(json.dumps(report))
    return 0, "environment stand-in: the test interpreter\n"


def _forget_modules(before: set, root: Optional[Path]) -> None:
    """Drops the packages that rooms carry in archives and every module a script imported
    from its sandbox, so each node imports the package of its own archive."""
    prefix = str(root) + os.sep if root is not None else None
    for name in list(sys.modules):
        module = sys.modules.get(name)
        location = getattr(module, "__file__", None) or ""
        ours = name.split(".")[0] in ROOM_PACKAGES
        if ours or (prefix is not None and name not in before and location.startswith(prefix)):
            del sys.modules[name]
