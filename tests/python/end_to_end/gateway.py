"""A participant's side of a room of the media kinds, spoken only through the module's own
request compiler and response decompiler.

Every dataset upload and every computation is compiled into the gateway request a client
would send; the enclave runner is fed from that request (the leaf a dataset goes to, the
node to run, its parameter files), and the gateway's answer is decompiled to check that the
client reads back what it asked for. Every request carries its sender's identity, and the
runner refuses what the room does not grant that sender.
"""
import csv
import json
from pathlib import Path
from typing import Callable, List, Mapping, Optional

from enclave_runner import EnclaveRunner, NodeResult, PermissionDenied, delimited, message_class, parse, user_auth

ROOM_ID = bytes.fromhex("0a0b0c")
SCOPE_HEX = "5c09e0"


class Gateway:
    """The requests of one room kind: `compile_request(text, auth)` and
    `decompile_response(text, response)` are the module's functions of that kind; `senders`
    names the participant who sends each request (by its tag)."""

    def __init__(self, compile_request: Callable, decompile_response: Callable, senders: Mapping[str, str]):
        self.compile_request = compile_request
        self.decompile_response = decompile_response
        self.senders = dict(senders)
        self.room_hex = ROOM_ID.hex()
        self.runner: EnclaveRunner = None

    def _compile(self, tag: str, body: dict, sender: Optional[str] = None):
        text = json.dumps({tag: body})
        return text, self.compile_request(text, user_auth(sender or self.senders[tag]))

    def publish_room(self, document: dict, work_dir: Path, **runner_options) -> bytes:
        """Publishes the document and starts the runner on the room the gateway received;
        returns that room's bytes."""
        text, request = self._compile("publishDataRoom", {"dataRoom": document, "showOrganizationLogo": False,
                                                          "requirePassword": False})
        create = parse("orx.OrxRequest", request).create_data_room_request
        assert json.loads(create.high_level_representation) == document
        answer = message_class("orx.OrxResponse")()
        answer.create_data_room_response.data_room_id = ROOM_ID
        assert json.loads(self.decompile_response(text, delimited(answer.SerializeToString()))) == {
            "publishDataRoom": {"dataRoomId": self.room_hex}}
        room = delimited(create.data_room.SerializeToString())
        self.runner = EnclaveRunner(room, work_dir, **runner_options)
        return room

    def publish_dataset(self, tag: str, content, sender: Optional[str] = None) -> str:
        """Uploads a dataset with the request `tag`, as its sender (or `sender`); returns the
        leaf it went to."""
        text, request = self._compile(tag, {"dataRoomIdHex": self.room_hex, "datasetHashHex": "ab" * 32,
                                            "encryptionKeyHex": "cd" * 32, "scopeIdHex": SCOPE_HEX}, sender)
        self.runner.publish(request, content)
        answer = message_class("orx.OrxResponse")()
        answer.publish_dataset_response.SetInParent()
        assert json.loads(self.decompile_response(text, delimited(answer.SerializeToString()))) == {tag: {}}
        return parse("orx.OrxRequest", request).publish_dataset_request.leaf_id

    def compute(self, tag: str, check: bool = True, sender: Optional[str] = None, **fields) -> NodeResult:
        """Runs the computation of request `tag` (with its extra request fields, such as a
        requested audience) as its sender (or `sender`); returns the result of the node the
        request named."""
        text, request = self._compile(tag, {"dataRoomIdHex": self.room_hex, "scopeIdHex": SCOPE_HEX, **fields},
                                      sender)
        execution = self.runner.execute(request, check=check)
        if not execution.result.ok:
            return execution.result
        job = parse("orx.OrxResponse", execution.response).execute_compute_response.job_id
        assert json.loads(self.decompile_response(text, execution.response)) == {
            tag: {"computeNodeName": execution.node, "jobIdHex": job.hex()}}
        return execution.result


    def refused_then_granted(self, tag: str, fields: dict, owner: str, other: str, node: str, operation: str) -> None:
        """Request `tag` from `other` is refused, naming that user, `node` and `operation`;
        the same request from `owner` runs."""
        try:
            self.compute(tag, sender=other, **fields)
        except PermissionDenied as refused:
            assert (refused.user, refused.node, refused.operation) == (other, node, operation)
        else:
            raise AssertionError(f"{other} was not refused {tag}")
        assert self.compute(tag, sender=owner, **fields).ok


def csv_column(path: Path, column: int = 0) -> List[str]:
    with open(path, newline="") as f:
        return [row[column] for row in csv.reader(f) if row]
