"""Message classes generated from tests/proto, as the independent decoder of the tests."""
import importlib
import sys
import tempfile
from pathlib import Path

PROTO_DIR = Path(__file__).resolve().parents[2] / "proto"
_CLASSES = {}


def message(full_name):
    if not _CLASSES:
        from grpc_tools import protoc
        out = tempfile.mkdtemp(prefix="pb2-")
        protos = sorted(p.name for p in PROTO_DIR.glob("*.proto"))
        assert protoc.main(["protoc", f"-I{PROTO_DIR}", f"--python_out={out}", *protos]) == 0
        sys.path.insert(0, out)
        try:
            for proto in protos:
                module = importlib.import_module(Path(proto).stem + "_pb2")
                for name, descriptor in module.DESCRIPTOR.message_types_by_name.items():
                    _CLASSES[descriptor.full_name] = getattr(module, name)
        finally:
            sys.path.remove(out)
    return _CLASSES[full_name]


def varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def delimited(msg):
    body = msg.SerializeToString()
    return varint(len(body)) + body


def undelimit(data):
    shift = length = i = 0
    while True:
        byte = data[i]
        length |= (byte & 0x7F) << shift
        shift += 7
        i += 1
        if not byte & 0x80:
            break
    assert len(data) == i + length
    return data[i:]


def parse(full_name, data):
    msg = message(full_name)()
    msg.ParseFromString(undelimit(data))
    return msg
