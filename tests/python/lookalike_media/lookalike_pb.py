"""Message classes generated from tests/proto, as the independent decoder of the tests.

The classes and the length-delimited form come from the shared enclave runner's decoder;
these tests also insist that every worker configuration is in the delimited form.
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import enclave_runner  # noqa: E402

message = enclave_runner.message_class


def delimited(msg):
    return enclave_runner.delimited(msg.SerializeToString())


def undelimit(data):
    body = enclave_runner.undelimited(data)
    assert len(body) < len(data), "not a length-delimited message"
    return body


def parse(full_name, data):
    msg = message(full_name)()
    msg.ParseFromString(undelimit(data))
    return msg
