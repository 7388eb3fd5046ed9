"""The wire engine against an independent protobuf implementation.

The .proto files under tests/proto/ describe every message independently of the engine.
They are compiled for the Python protobuf package at test time; the native helper
pvl_wire_oracle (built with the native tests, found in $PVL_BUILD_DIR) stands for the engine.

- Ours to theirs: random messages of every type that the engine encodes parse in Python
  without unknown fields; Python's re-encoding decodes in the engine to an equal value; and
  where no oneof placement or map-entry layout differs, the bytes are identical.
- Theirs to ours: random messages that Python builds from the descriptors decode in the
  engine, and the engine's re-encoding parses in Python to an equal message.
"""
import importlib
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
PROTO_DIR = ROOT / "tests" / "proto"
SAMPLES_PER_TYPE = 12


@pytest.fixture(scope="module")
def oracle():
    build = os.environ.get("PVL_BUILD_DIR")
    if not build:
        pytest.fail("PVL_BUILD_DIR must name the CMake build directory that holds pvl_wire_oracle")
    path = Path(build).resolve() / "pvl_wire_oracle"
    if not path.is_file():
        pytest.fail(f"{path} is missing: configure with -DPVL_NATIVE_TESTS=ON and build it")

    def run(*args):
        done = subprocess.run([str(path), *map(str, args)], capture_output=True, text=True)
        assert done.returncode == 0, done.stdout[-6000:] + done.stderr[-2000:]
        return done.stdout

    return run


@pytest.fixture(scope="module")
def classes(tmp_path_factory):
    """Message classes by full proto name, generated from tests/proto/*.proto."""
    from grpc_tools import protoc

    out = tmp_path_factory.mktemp("pb2")
    protos = sorted(p.name for p in PROTO_DIR.glob("*.proto"))
    status = protoc.main(["protoc", f"-I{PROTO_DIR}", f"--python_out={out}", *protos])
    assert status == 0, "protoc failed on tests/proto"
    sys.path.insert(0, str(out))
    try:
        modules = [importlib.import_module(Path(p).stem + "_pb2") for p in protos]
    finally:
        sys.path.remove(str(out))
    found = {}
    for module in modules:
        for name, descriptor in module.DESCRIPTOR.message_types_by_name.items():
            found[descriptor.full_name] = getattr(module, name)
    return found


@pytest.fixture(scope="module")
def types(oracle, classes):
    """(engine name, proto class) of every message type the engine declares."""
    rows = [line.split("\t") for line in oracle("list").splitlines()]
    missing = [proto for _, proto in rows if proto not in classes]
    assert not missing, f"no .proto message for {missing}"
    unused = set(classes) - {proto for _, proto in rows}
    assert not unused, f".proto messages that the engine does not declare: {sorted(unused)}"
    return [(name, classes[proto]) for name, proto in rows]


def is_repeated(field):
    flag = getattr(field, "is_repeated", None)
    if flag is None:
        return field.label == field.LABEL_REPEATED
    return flag() if callable(flag) else flag


def is_map(field):
    return field.message_type is not None and field.message_type.GetOptions().map_entry


def submessages(message):
    for field, value in message.ListFields():
        if field.message_type is None:
            continue
        if is_map(field):
            value_field = field.message_type.fields_by_name["value"]
            if value_field.message_type is not None:
                yield from value.values()
        elif is_repeated(field):
            yield from value
        else:
            yield value


def unknown_field_count(message):
    from google.protobuf import unknown_fields

    return len(unknown_fields.UnknownFieldSet(message)) + sum(unknown_field_count(m) for m in submessages(message))


def layout_may_differ(descriptor, seen=None):
    """True when bytes may legitimately differ: the engine writes ComputeNode's oneof at its
    lowest member number (before field 5), and map entries may carry default keys or values."""
    seen = set() if seen is None else seen
    if descriptor.full_name in seen:
        return False
    seen.add(descriptor.full_name)
    if descriptor.full_name == "data_room.ComputeNode":
        return True
    for field in descriptor.fields:
        if is_map(field):
            return True
        if field.message_type is not None and layout_may_differ(field.message_type, seen):
            return True
    return False


def test_every_message_type_has_a_counterpart(types):
    assert len(types) == 147


def test_our_encodings_parse_there_to_the_same_content(oracle, types, tmp_path):
    ours = tmp_path / "ours"
    theirs = tmp_path / "theirs"
    ours.mkdir()
    theirs.mkdir()
    cls_of = dict(types)
    samples = [line.split("\t") for line in oracle("generate", ours, SAMPLES_PER_TYPE, 12345).splitlines()]
    assert len(samples) == len(types) * (SAMPLES_PER_TYPE + 1)
    manifest = []
    identical = 0
    for name, file in samples:
        cls = cls_of[name]
        data = Path(file).read_bytes()
        message = cls.FromString(data)
        assert unknown_field_count(message) == 0, f"{file}: fields that {cls.DESCRIPTOR.full_name} does not declare"
        again = message.SerializeToString(deterministic=True)
        if not layout_may_differ(cls.DESCRIPTOR):
            assert again == data, f"{file}: {again.hex()} != {data.hex()}"
            identical += 1
        target = theirs / Path(file).name
        target.write_bytes(again)
        manifest.append(f"{name}\t{file}\t{target}")
    (tmp_path / "manifest").write_text("\n".join(manifest) + "\n")
    report = oracle("compare", tmp_path / "manifest")
    assert f"compare: {len(samples)} lines, 0 failures" in report
    assert identical > len(samples) // 2


def fill(message, rng, depth):
    """Random content for a message, from its descriptor alone."""
    descriptor = message.DESCRIPTOR
    oneof_choice = {o.name: rng.choice([None, *o.fields]) for o in descriptor.oneofs if not o.name.startswith("_")}
    for field in descriptor.fields:
        oneof = field.containing_oneof
        synthetic = oneof is not None and oneof.name.startswith("_")
        if oneof is not None and not synthetic:
            if oneof_choice[oneof.name] is not field or (field.message_type and depth > 6):
                continue
        elif synthetic and rng.random() < 0.4:
            continue
        if is_map(field):
            value_field = field.message_type.fields_by_name["value"]
            target = getattr(message, field.name)
            for _ in range(rng.randrange(3) if depth < 5 else 0):
                key = random_text(rng)
                if value_field.message_type is not None:
                    fill(target[key], rng, depth + 1)
                else:
                    target[key] = random_scalar(value_field, rng)
        elif is_repeated(field):
            target = getattr(message, field.name)
            for _ in range(rng.randrange(3) if depth < 5 else 0):
                if field.message_type is not None:
                    fill(target.add(), rng, depth + 1)
                else:
                    target.append(random_scalar(field, rng))
        elif field.message_type is not None:
            if oneof is not None or (depth < 6 and rng.random() < 0.6):
                sub = getattr(message, field.name)
                sub.SetInParent()
                fill(sub, rng, depth + 1)
        elif oneof is not None or rng.random() < 0.8:
            setattr(message, field.name, random_scalar(field, rng))


TEXT_ALPHABET = ["a", "b", "z", " ", '"', "\\", "\n", "\0", "é", "€", "\u0301", "😀", "\u200b"]


def random_text(rng):
    return "".join(rng.choice(TEXT_ALPHABET) for _ in range(rng.randrange(6)))


def random_scalar(field, rng):
    t = field.type
    if t == field.TYPE_STRING:
        return random_text(rng)
    if t == field.TYPE_BYTES:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(8)))
    if t == field.TYPE_BOOL:
        return rng.random() < 0.5
    if t == field.TYPE_FLOAT:
        return rng.randrange(-4000, 4000) / 8.0
    if t in (field.TYPE_INT32, field.TYPE_ENUM):
        return rng.choice([0, 1, 2, 7, -1, -(2**31), 2**31 - 1])
    if t == field.TYPE_INT64:
        return rng.choice([0, 5, -1, -(2**63), 2**63 - 1])
    if t == field.TYPE_UINT32:
        return rng.choice([0, 1, 300, 2**32 - 1])
    if t == field.TYPE_UINT64:
        return rng.choice([0, 1, 2**35, 2**64 - 1])
    raise AssertionError(f"no random values for field type {t} ({field.full_name})")


def test_their_encodings_decode_here_to_equal_values(oracle, types, tmp_path):
    rng = random.Random(424242)
    manifest = []
    originals = []
    for name, cls in types:
        for i in range(SAMPLES_PER_TYPE):
            message = cls()
            if i > 0:
                fill(message, rng, 0)
            source = tmp_path / f"{name}.{i}.in"
            target = tmp_path / f"{name}.{i}.out"
            source.write_bytes(message.SerializeToString())
            manifest.append(f"{name}\t{source}\t{target}")
            originals.append((message, target))
    (tmp_path / "manifest").write_text("\n".join(manifest) + "\n")
    report = oracle("reencode", tmp_path / "manifest")
    assert f"reencode: {len(manifest)} lines, 0 failures" in report
    for message, target in originals:
        back = type(message).FromString(target.read_bytes())
        assert back == message, f"{target}: {back} != {message}"


def test_oneof_placement_and_map_layout_are_the_engines_own(classes, oracle, tmp_path):
    """The two places where the engine's bytes differ from Python's by design."""
    node = classes["data_room.ComputeNode"](node_name="n")
    node.airlock.quota_bytes = 1024
    node.airlock.airlocked_dependency = "d"
    node.rate_limiting.window.time_window_seconds = 60
    node.rate_limiting.window.num_max_executions = 5
    request = classes["orx.ExecuteComputeRequest"]()
    request.parameters["k"] = b""
    request.parameters[""] = b"v"
    request.keyed_pairs["a"].SetInParent()
    cases = [
        ("ComputeNode", node, "0a016e3206088008120164" "2a060a04083c1005"),
        ("ExecuteComputeRequest", request, "2a031201762a030a016b" "32030a0161"),
    ]
    manifest = []
    for name, message, _ in cases:
        (tmp_path / f"{name}.in").write_bytes(message.SerializeToString())
        manifest.append(f"{name}\t{tmp_path / (name + '.in')}\t{tmp_path / (name + '.out')}")
    (tmp_path / "manifest").write_text("\n".join(manifest) + "\n")
    oracle("reencode", tmp_path / "manifest")
    for name, message, expected in cases:
        ours = (tmp_path / f"{name}.out").read_bytes()
        assert ours.hex() == expected
        assert type(message).FromString(ours) == message
